/*
 * Checks calcDelta, which fills y with the local slope of the track x over a window of theta
 * frames on each side. Known straight lines and a random track compared with a double-precision
 * sum cover the normal path. The death tests cover input for which the function prints a message
 * and exits with status 1.
 */
#include "deltas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

TEST(ToolboxDeltas, LinearTracksGiveTheirSlope)
{
    // An empty t stands for a null pointer and unit spacing. A negative t[0] makes t[1] the common
    // spacing, so a rise of 1 per frame over 10 gives 0.1. Otherwise t holds one time per frame: x
    // = 2t gives slope 2 although the gaps differ.
    const struct {
        const char *what;
        std::vector<float> x, t;
        int theta;
        float slope;
    } cases[] = {
        {"unit spacing", {0, 1, 2, 3, 4}, {}, 2, 1},
        {"unit spacing, wide window", {0, -2, -4, -6}, {}, 5, -2},
        {"spacing from t[1]", {0, 1, 2, 3, 4, 5}, {-1, 10}, 2, 0.1f},
        {"per-frame times", {0, 2, 6, 12, 20}, {0, 1, 3, 6, 10}, 2, 2},
        {"per-frame times, theta 1", {5, 5.5f, 6.5f}, {0, 1, 3}, 1, 0.5f},
    };
    for (const auto &c : cases) {
        // The -99 fill makes a frame that calcDelta left unwritten fail the comparison.
        std::vector<float> y(c.x.size(), -99);
        calcDelta(static_cast<int>(c.x.size()), c.x.data(), y.data(), c.t.empty() ? nullptr : c.t.data(),
                  c.theta);
        for (size_t i = 0; i < y.size(); i++)
            EXPECT_FLOAT_EQ(y[i], c.slope) << c.what << ", frame " << i;
    }
}

// Interior frames give the regression slope sum j (x[i+j] - x[i-j]) / (2 dt sum j^2);
// the end frames repeat the first or last frame.
TEST(ToolboxDeltas, MatchesRegressionFormula)
{
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> u(-5, 5);
    const int n = 40, theta = 3;
    const float dt = 2.5f;
    std::vector<float> x(n), y(n);
    for (float &v : x)
        v = u(gen);
    const float t[2] = {-1, dt};
    calcDelta(n, x.data(), y.data(), t, theta);
    for (int i = 0; i < n; i++) {
        double num = 0, den = 0;
        for (int j = 1; j <= theta; j++) {
            // Neighbours are clamped to the track, and the denominator uses the clamped distance l
            // - k. At frame 0 it is (1 + 4 + 9) * 2.5 = 35, half the interior value of 70.
            int k = std::max(i - j, 0), l = std::min(i + j, n - 1);
            num += j * (double{x[static_cast<size_t>(l)]} - x[static_cast<size_t>(k)]);
            den += j * (l - k) * double{dt};
        }
        if (i >= theta && i < n - theta) {
            EXPECT_NEAR(den, 2 * dt * (1 + 4 + 9), 1e-9);
        }
        EXPECT_NEAR(y[static_cast<size_t>(i)], num / den, 1e-5) << "frame " << i;
    }
}

TEST(ToolboxDeltasDeath, ZeroDenominatorEndsTheProcess)
{
    const float x[5] = {0, 1, 2, 3, 4};
    float y[5];
    EXPECT_EXIT(calcDelta(5, x, y, nullptr, 0), testing::ExitedWithCode(1),
                "libtoolbox/deltas/calcDelta: division by 0 error \\(den=0.000000, nfr=5, frame # 0, "
                "theta=0\\)");
    // With a single frame both clamped neighbours are frame 0, so their distance is 0 for any
    // theta.
    EXPECT_EXIT(calcDelta(1, x, y, nullptr, 2), testing::ExitedWithCode(1),
                "division by 0 error \\(den=0.000000, nfr=1, frame # 0, theta=2\\)");
    const float same[3] = {4, 4, 4};  // per-frame times that do not advance
    EXPECT_EXIT(calcDelta(3, x, y, same, 1), testing::ExitedWithCode(1),
                "division by 0 error \\(den=0.000000, nfr=3, frame # 0, theta=1\\)");
}

TEST(ToolboxDeltasDeath, NanResultEndsTheProcess)
{
    // Frame 0 already fails: its right neighbour is the NaN, while the denominator is a valid 1 *
    // (1 - 0) = 1.
    const float x[4] = {0, std::numeric_limits<float>::quiet_NaN(), 2, 3};
    float y[4];
    EXPECT_EXIT(calcDelta(4, x, y, nullptr, 1), testing::ExitedWithCode(1),
                "libtoolbox/deltas/calcDelta: y\\[0\\]=nan \\(den=1.000000, nfr=4, theta=1\\)");
}

} // namespace
