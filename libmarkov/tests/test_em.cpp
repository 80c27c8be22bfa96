// EM re-estimation of state mixtures over stored frames.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

#include "test_likelihood_fixture.h"

using fixture::TestSet;

namespace {

// Components come first here, while CSTAT keeps mn and var with the coefficient first, so
// loadMixture swaps the two indices when it copies.
struct Mixture {
    std::vector<double> w;
    std::vector<std::vector<double>> mu, var;  // [m][c]
};

using Frames = std::vector<std::vector<double>>;

// Plain soft EM in double precision: E-step by log-sum-exp of the component log
// densities, M-step with the two-pass variance around the new mean, floored.
// Runs the same schedule as the library (at most 100 iterations, stop when the
// total cost falls by at most 0.001) and records the total cost of each iteration.
struct ReferenceEM {
    // The caller sets this to the start values before run(); afterwards it holds the result of the
    // last M-step.
    Mixture p;
    // The parameters left by the final M-step are not in this list; they are only in p.
    std::vector<Mixture> history;  // parameters at the start of each iteration
    // costs[i] belongs to history[i], because each cost is summed before that iteration's M-step
    // changes p.
    std::vector<double> costs;
    // Index of the iteration that met the stop rule, counted from 0, so a value of 2 means three
    // passes were made.
    int iterations = 0;

    // Log of weight times diagonal Gaussian density. With one coefficient, weight 1, variance 1
    // and x on the mean, the result is -0.9189.
    double frameLogLik(const std::vector<double> &x, int m) const
    {
        const double lnSqrt2Pi = 0.5 * std::log(2.0 * M_PI);
        double l = std::log(p.w[m]);
        for (size_t c = 0; c < x.size(); c++) {
            double z = x[c] - p.mu[m][c];
            l -= lnSqrt2Pi + 0.5 * std::log(p.var[m][c]) + 0.5 * z * z / p.var[m][c];
        }
        return l;
    }

    // X must hold at least one frame, since the coefficient count is read from X[0]. The stop test
    // comes after the M-step, so the stopping iteration still updates p.
    void run(const Frames &X, double vfloor)
    {
        const size_t M = p.w.size(), C = X[0].size(), N = X.size();
        double prev = 0;
        for (int it = 0; it < 100; it++) {
            history.push_back(p);
            std::vector<std::vector<double>> post(N, std::vector<double>(M));
            double L = 0;
            for (size_t n = 0; n < N; n++) {
                // The largest log density is taken out before exponentiating, which keeps s at 1
                // or more. For logs of -1000 and -1001 a direct exp gives 0 twice, while here s =
                // 1 + 0.3679 and lse = -999.687.
                double mx = -INFINITY;
                for (size_t m = 0; m < M; m++)
                    mx = std::max(mx, post[n][m] = frameLogLik(X[n], static_cast<int>(m)));
                double s = 0;
                for (size_t m = 0; m < M; m++)
                    s += std::exp(post[n][m] - mx);
                double lse = mx + std::log(s);
                // L is the negative log-likelihood of all frames, so a better fit makes it fall.
                L -= lse;
                for (size_t m = 0; m < M; m++)
                    post[n][m] = std::exp(post[n][m] - lse);
            }
            costs.push_back(L);
            // The M-step reads only post and X, so overwriting p one component at a time does not
            // disturb the components still to come.
            for (size_t m = 0; m < M; m++) {
                double occ = 0;
                std::vector<double> mean(C, 0.0), v(C, 0.0);
                for (size_t n = 0; n < N; n++) {
                    occ += post[n][m];
                    for (size_t c = 0; c < C; c++)
                        mean[c] += post[n][m] * X[n][c];
                }
                for (size_t c = 0; c < C; c++)
                    mean[c] /= occ;
                for (size_t n = 0; n < N; n++)
                    for (size_t c = 0; c < C; c++)
                        v[c] += post[n][m] * (X[n][c] - mean[c]) * (X[n][c] - mean[c]);
                for (size_t c = 0; c < C; c++)
                    p.var[m][c] = std::max(v[c] / occ, vfloor);
                p.mu[m] = mean;
                // The posteriors of each frame sum to 1, so the occupancies sum to N and the new
                // weights to 1.
                p.w[m] = occ / N;
            }
            // Iteration 0 has no earlier cost to compare with. For costs 100, 90 and 89.9995 the
            // gain at iteration 2 is 0.0005, so iterations becomes 2. A cost that rises also ends
            // the loop.
            if (it > 0 && prev - L <= 0.001) {
                iterations = it;
                return;
            }
            prev = L;
        }
        iterations = 100;
    }
};

void loadMixture(CSTAT &c, const Mixture &p)
{
    for (size_t m = 0; m < p.w.size(); m++) {
        c.wt[m] = p.w[m];
        for (size_t k = 0; k < p.mu[m].size(); k++) {
            c.mn[k][m] = p.mu[m][k];
            c.var[k][m] = p.var[m][k];
        }
    }
    // Has to follow the copying, because the stored per-component constants depend on the weights
    // and variances just written.
    fixture::refreshConstants(c);
}

// Stores frames (rounded to float, as frame stores hold them) and returns them as doubles.
Frames storeFrames(FRAMESTORE &fs, const Frames &X)
{
    // All frames must be as wide as the first one, and X must not be empty.
    Frames stored(X.size(), std::vector<double>(X[0].size()));
    for (size_t n = 0; n < X.size(); n++)
        for (size_t c = 0; c < X[n].size(); c++) {
            // The reference has to see the same rounded values as the library; a double such as
            // 0.1 changes by about 1.5e-9 here, far more than the 1e-12 tolerance used in the hard
            // EM test.
            fs.data[n][c] = static_cast<float>(X[n][c]);
            stored[n][c] = fs.data[n][c];
        }
    // Writing starts at row 0 and the count is replaced, so a second call on the same store
    // discards the earlier frames.
    fs.count = static_cast<int>(X.size());
    return stored;
}

// Sums the soft cost of frames 0 to n-1 under fixed parameters; work gives lobsprob0 one slot per
// component.
double totalCost(float **x, int n, const CSTAT &c)
{
    std::vector<double> work(c.nmix);
    double L = 0;
    for (int i = 0; i < n; i++)
        L += lobsprob0(x, i, &c, work.data());
    return L;
}

// The error is measured relative to the expected value: 200 with tol 1e-6 may be off by 2e-4. The
// 1e-12 keeps the bound above zero when the expected value is 0.
void expectRel(double expected, double actual, double tol, const char *what)
{
    EXPECT_LE(std::fabs(actual - expected), tol * std::max(std::fabs(expected), 1e-12))
        << what << ": expected " << expected << " got " << actual;
}

}  // namespace

TEST(ExpectMax, SoftEMMatchesReferenceAndRecoversThreeComponents)
{
    // Frames drawn from a known two-dimensional three-component diagonal mixture.
    const Mixture truth{{0.5, 0.3, 0.2},
                        {{-4.0, 0.0}, {3.0, 2.0}, {0.0, 6.0}},
                        {{1.0, 0.25}, {0.49, 1.44}, {2.25, 0.64}}};
    const int N = 3000;
    // The fixed seed makes runs repeatable, but standard libraries may turn the same generator
    // output into different samples, so the recovery bounds further down are statistical.
    std::mt19937 rng(2024);
    std::discrete_distribution<int> pick(truth.w.begin(), truth.w.end());
    std::normal_distribution<double> g(0.0, 1.0);
    Frames X(N, std::vector<double>(2));
    for (auto &x : X) {
        int m = pick(rng);
        for (int c = 0; c < 2; c++)
            x[c] = truth.mu[m][c] + std::sqrt(truth.var[m][c]) * g(rng);
    }

    TestSet ts({{STREAM_CONTINUOUS, 2, 3}});
    ts.addModel("aa", 3, N);
    HMSTATE *st = ts.state(0, 1);
    const Frames stored = storeFrames(st->frames[0], X);
    // Each start mean lies nearest the true mean with the same index, so the components keep their
    // order and can be compared with truth index by index.
    const Mixture start{{1.0 / 3, 1.0 / 3, 1.0 / 3}, {{-3.0, 1.0}, {2.0, 1.0}, {1.0, 5.0}}, {{1, 1}, {1, 1}, {1, 1}}};
    loadMixture(st->stat[0], start);

    ReferenceEM ref;
    ref.p = start;
    ref.run(stored, getFloorVariance());

    double ll = 0;
    // The third argument selects hard assignment when it is 1, and the last one enables the early
    // stop for components with few frames; both are off here.
    int iters = ExpectMaxReestimateState(ts.set(), st, 0, &ll, 0);
    EXPECT_EQ(iters, ref.iterations);
    // The run must end by the cost rule after real progress, not by reaching the limit of 100.
    ASSERT_GT(iters, 1);
    ASSERT_LT(iters, 100);
    const CSTAT &c = st->stat[0];
    for (int m = 0; m < 3; m++) {
        expectRel(ref.p.w[m], c.wt[m], 1e-6, "weight");
        for (int k = 0; k < 2; k++) {
            expectRel(ref.p.mu[m][k], c.mn[k][m], 1e-6, "mean");
            expectRel(ref.p.var[m][k], c.var[k][m], 1e-6, "variance");
        }
        EXPECT_NEAR(c.lconst[m], calcIndepll(c.var, 2, m, c.wt[m]), 1e-12);
    }
    // The reported cost comes from the last E-step, so it belongs to the parameters before the
    // final update.
    expectRel(ref.costs.back(), ll, 1e-6, "last total cost");

    // The generating parameters come back within sampling error.
    for (int m = 0; m < 3; m++) {
        // Expected number of frames per component: 1500, 900 and 600.
        const double nm = N * truth.w[m];
        // Four standard errors of a proportion; for weight 0.5 that is 4 * 0.0091 = 0.037.
        EXPECT_NEAR(c.wt[m], truth.w[m], 4.0 * std::sqrt(truth.w[m] * (1 - truth.w[m]) / N)) << m;
        for (int k = 0; k < 2; k++) {
            // For component 0 and coefficient 0 the bound is 4 * 0.0258 + 0.02 = 0.123.
            EXPECT_NEAR(c.mn[k][m], truth.mu[m][k], 4.0 * std::sqrt(truth.var[m][k] / nm) + 0.02) << m;
            // The relative standard error of a variance is sqrt(2 / nm), so for component 0 the
            // estimate may be off by 17.6 percent.
            EXPECT_NEAR(c.var[k][m], truth.var[m][k], truth.var[m][k] * (4.0 * std::sqrt(2.0 / nm) + 0.03)) << m;
        }
    }

    // The total cost, scored by the library at every iteration's parameters, never rises.
    double prev = INFINITY;
    for (const Mixture &p : ref.history) {
        // A separate CSTAT is filled for each parameter set, so the fitted state in c stays as it
        // is for the last check.
        CSTAT tmp = fixture::makeCstat(STREAM_CONTINUOUS, 2, 3);
        loadMixture(tmp, p);
        double L = totalCost(st->frames[0].data, N, tmp);
        EXPECT_LE(L, prev + 1e-9 * std::fabs(prev));
        prev = L;
        fixture::freeCstat(tmp);
    }
    // The final update is missing from history, so its cost is compared here with that of the last
    // recorded set.
    EXPECT_LE(totalCost(st->frames[0].data, N, c), prev + 1e-9 * std::fabs(prev));
}

TEST(ExpectMax, HardEMOnTwoSeparatedClusters)
{
    // 20 values around -5 and 30 around 5; components start at -1 and 1.
    Frames X;
    double sumA = 0, sumB = 0;
    for (int i = 0; i < 20; i++) {
        X.push_back({-5.0 + 0.1 * (i % 7) - 0.3});
        // The cast repeats the rounding of the frame store, so the means below can match to 1e-12.
        sumA += static_cast<float>(X.back()[0]);
    }
    for (int i = 0; i < 30; i++) {
        X.push_back({5.0 + 0.05 * (i % 11) - 0.25});
        sumB += static_cast<float>(X.back()[0]);
    }
    TestSet ts({{STREAM_CONTINUOUS, 1, 2}});
    ts.addModel("aa", 3, 64);
    HMSTATE *st = ts.state(0, 1);
    const Frames stored = storeFrames(st->frames[0], X);
    // Equal weights and variances put the boundary halfway between the means, at 0, so the first
    // pass already splits the frames 20 to 30.
    loadMixture(st->stat[0], Mixture{{0.5, 0.5}, {{-1.0}, {1.0}}, {{1.0}, {1.0}}});

    double ll = 0;
    // Iteration 0 assigns the clusters and moves the components onto them; iteration 1
    // still improves the cost; iteration 2 changes nothing and stops.
    EXPECT_EQ(ExpectMaxReestimateState(ts.set(), st, 1, &ll, 0), 2);
    const CSTAT &c = st->stat[0];
    const double meanA = sumA / 20, meanB = sumB / 30;
    double varA = 0, varB = 0;
    for (int i = 0; i < 20; i++)
        varA += (stored[i][0] - meanA) * (stored[i][0] - meanA);
    for (int i = 20; i < 50; i++)
        varB += (stored[i][0] - meanB) * (stored[i][0] - meanB);
    EXPECT_NEAR(c.mn[0][0], meanA, 1e-12);
    EXPECT_NEAR(c.mn[0][1], meanB, 1e-12);
    // The variance divides by the number of frames owned, not by that number less one.
    EXPECT_NEAR(c.var[0][0], std::max(varA / 20, getFloorVariance()), 1e-12);
    EXPECT_NEAR(c.var[0][1], std::max(varB / 30, getFloorVariance()), 1e-12);
    EXPECT_DOUBLE_EQ(c.wt[0], 0.4);
    EXPECT_DOUBLE_EQ(c.wt[1], 0.6);
    // The hard cost is the weightless best-component cost of every frame.
    double expected = 0;
    for (int n = 0; n < 50; n++) {
        int b;
        expected += obsFindMixture2(st->frames[0].data, n, &c, &b);
    }
    EXPECT_NEAR(ll, expected, 1e-9 * std::fabs(expected));
}

TEST(ExpectMax, HardEMLeavesUnusedComponentAndWeightsAsTheyAre)
{
    // Component 2 owns no frame: it keeps its parameters and weight, so the
    // weights no longer sum to 1.
    Frames X;
    for (int i = 0; i < 12; i++)
        X.push_back({i < 6 ? -3.0 + 0.1 * i : 3.0 + 0.1 * i});
    TestSet ts({{STREAM_CONTINUOUS, 1, 3}});
    ts.addModel("aa", 3, 16);
    HMSTATE *st = ts.state(0, 1);
    storeFrames(st->frames[0], X);
    loadMixture(st->stat[0], Mixture{{0.25, 0.25, 0.5}, {{-3.0}, {3.0}, {100.0}}, {{1.0}, {1.0}, {0.5}}});
    ExpectMaxReestimateState(ts.set(), st, 1, nullptr, 0);
    const CSTAT &c = st->stat[0];
    // Exact comparison, because the component must be left alone and not merely recomputed to a
    // close value.
    EXPECT_EQ(c.mn[0][2], 100.0);
    EXPECT_EQ(c.var[0][2], 0.5);
    EXPECT_EQ(c.wt[2], 0.5);
    // Each used component owns 6 of 12 frames and gets 0.5; with the kept 0.5 the three weights
    // add up to 1.5.
    EXPECT_DOUBLE_EQ(c.wt[0] + c.wt[1], 1.0);
}

// With two coefficients, a component that owns two frames stops the run before any update, and
// three frames are enough to let it go on.
TEST(ExpectMax, StopEarlyWhenAComponentOwnsFewFrames)
{
    Frames X;
    for (int i = 0; i < 10; i++)
        X.push_back({0.1 * i, -0.2 * i});
    X.push_back({10.0, 10.0});
    X.push_back({10.5, 9.5});
    TestSet ts({{STREAM_CONTINUOUS, 2, 2}});
    ts.addModel("aa", 3, 16);
    HMSTATE *st = ts.state(0, 1);
    storeFrames(st->frames[0], X);
    const Mixture start{{0.5, 0.5}, {{0.0, 0.0}, {10.0, 10.0}}, {{1.0, 1.0}, {1.0, 1.0}}};
    loadMixture(st->stat[0], start);
    // The second mode needs no reload, since the first must leave every parameter at its start
    // value.
    for (int hard : {0, 1}) {
        // The cost has to be written even though the call returns 0, so this negative value must
        // be gone afterwards.
        double ll = -1;
        EXPECT_EQ(ExpectMaxReestimateState(ts.set(), st, hard, &ll, 1), 0);
        const CSTAT &c = st->stat[0];
        for (int m = 0; m < 2; m++) {
            EXPECT_EQ(c.wt[m], start.w[m]);
            for (int k = 0; k < 2; k++) {
                EXPECT_EQ(c.mn[k][m], start.mu[m][k]);
                EXPECT_EQ(c.var[k][m], start.var[m][k]);
            }
        }
        if (!hard)
            EXPECT_NEAR(ll, totalCost(st->frames[0].data, 12, c), 1e-9);
        else
            EXPECT_GT(ll, 0.0);
    }
    // Three frames each: EM runs.
    X.push_back({9.5, 10.5});
    storeFrames(st->frames[0], X);
    EXPECT_GT(ExpectMaxReestimateState(ts.set(), st, 0, nullptr, 1), 0);
}

TEST(ExpectMax, ComponentWithUnderflowingPosteriorsIsLeftUnchanged)
{
    Frames X;
    std::mt19937 rng(5);
    std::normal_distribution<double> g(0.0, 1.0);
    for (int i = 0; i < 200; i++)
        X.push_back({g(rng) + (i % 2 ? 3 : -3)});
    TestSet ts({{STREAM_CONTINUOUS, 1, 3}});
    ts.addModel("aa", 3, 256);
    HMSTATE *st = ts.state(0, 1);
    storeFrames(st->frames[0], X);
    // Component 2 sits so far out that its posterior underflows to 0 on every frame.
    loadMixture(st->stat[0], Mixture{{0.4, 0.4, 0.2}, {{-2.0}, {2.0}, {1e4}}, {{1.0}, {1.0}, {1.0}}});
    // Taken before the run, to show that the constant of the skipped component is not recomputed
    // either.
    const double lconst2 = st->stat[0].lconst[2];
    ExpectMaxReestimateState(ts.set(), st, 0, nullptr, 0);
    const CSTAT &c = st->stat[0];
    // At a distance near 10000 the log density is about -5e7, and exp of anything below about -745
    // is 0 in double precision. The occupancy is therefore 0, and dividing by it would give NaN.
    EXPECT_EQ(c.mn[0][2], 1e4);
    EXPECT_EQ(c.var[0][2], 1.0);
    EXPECT_EQ(c.wt[2], 0.2);
    EXPECT_EQ(c.lconst[2], lconst2);
    for (int m = 0; m < 2; m++) {
        EXPECT_TRUE(std::isfinite(c.mn[0][m]));
        EXPECT_TRUE(std::isfinite(c.var[0][m]));
        // Each cluster has 100 frames of deviation 1, so 0.4 is about four standard errors of its
        // mean.
        EXPECT_NEAR(std::fabs(c.mn[0][m]), 3.0, 0.4);
    }
}

TEST(ExpectMax, VarianceFloorAndStatesWithoutFrames)
{
    TestSet ts({{STREAM_CONTINUOUS, 2, 1}, {STREAM_DISCRETE, 4, 1}});
    ts.addModel("aa", 4, 8);
    ts.addModel("bb", 3, 8);
    // State 1 of aa: the second coefficient is constant.
    HMSTATE *st = ts.state(0, 1);
    storeFrames(st->frames[0], Frames{{1.0, 2.0}, {2.0, 2.0}, {4.0, 2.0}, {5.0, 2.0}});
    // The floor is shared by later calls, so the old value is kept and put back once the checks
    // are done.
    const double old = setFloorVariance(0.01);
    double ll = 0;
    int iters = ExpectMaxReestimateState(ts.set(), st, 0, &ll, 0);
    EXPECT_EQ(iters, 2);  // one component: iteration 1 repeats the fit, 2 sees no gain
    // The values 1, 2, 4 and 5 have mean 3 and variance (4 + 1 + 1 + 4) / 4 = 2.5.
    EXPECT_DOUBLE_EQ(st->stat[0].mn[0][0], 3.0);
    EXPECT_DOUBLE_EQ(st->stat[0].var[0][0], 2.5);
    EXPECT_DOUBLE_EQ(st->stat[0].mn[1][0], 2.0);
    EXPECT_EQ(st->stat[0].var[1][0], 0.01);
    setFloorVariance(old);

    // No stored frames: nothing changes, result 0.
    HMSTATE *empty = ts.state(0, 2);
    empty->stat[0].mn[0][0] = 42.0;
    // Without frames the cost argument is not written, unlike the early stop, which still reports
    // a cost.
    ll = -7;
    EXPECT_EQ(ExpectMaxReestimateState(ts.set(), empty, 0, &ll, 0), 0);
    EXPECT_EQ(empty->stat[0].mn[0][0], 42.0);
    EXPECT_EQ(ll, -7);

    // Whole set: every emitting state in hard mode; returns the number of models.
    storeFrames(ts.state(1, 1)->frames[0], Frames{{-1.0, 0.0}, {1.0, 4.0}});
    EXPECT_EQ(ExpectMaxReestimate(ts.set()), 2);
    EXPECT_DOUBLE_EQ(ts.state(1, 1)->stat[0].mn[0][0], 0.0);
    EXPECT_DOUBLE_EQ(ts.state(1, 1)->stat[0].mn[1][0], 2.0);
    EXPECT_DOUBLE_EQ(ts.state(1, 1)->stat[0].var[1][0], 4.0);
    // The pass over the whole set must also skip the state without frames.
    EXPECT_EQ(empty->stat[0].mn[0][0], 42.0);
}
