// Cost-domain sums, Gaussian helpers and observation costs of feature frames.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_likelihood_fixture.h"

using fixture::Features;
using fixture::TestSet;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

void expectRel(long double expected, double actual, double tol, const std::string &what)
{
    // The difference is taken in long double so that the reference keeps its extra precision. The
    // lower bound on the scale avoids a division by zero when the expected value is 0.
    long double diff = std::fabs(static_cast<long double>(actual) - expected);
    long double scale = std::max<long double>(std::fabs(expected), 1e-300L);
    EXPECT_LE(diff / scale, tol) << what << ": expected " << static_cast<double>(expected) << " got " << actual;
}

// -ln(sum_i exp(-v_i)) summed directly in long double (whose range holds exp(-11000)).
long double directSumLL(const std::vector<double> &v)
{
    long double s = 0.0L;
    // Infinities, both DBL_MAX limits and NaN all fail this test and are skipped, as sumProbLL is
    // expected to do. If nothing is left, the result is infinity rather than DBL_MAX, so callers
    // here pass at least one usable cost.
    for (double x : v)
        if (x > -DBL_MAX && x < DBL_MAX)
            s += std::exp(-static_cast<long double>(x));
    return -std::log(s);
}

// -ln(sum_m wt[m] prod_{c<nuse} N(x_c; mn[c][m], var[c][m])) in long double, directly.
long double directMixtureCost(const float *x, const CSTAT &d)
{
    const long double pi = 3.14159265358979323846264338327950288L;
    long double s = 0.0L;
    // The density is rebuilt from means and variances without touching lconst, so a wrong stored
    // constant shows up as a difference. Only the first nuse coefficients take part.
    for (int m = 0; m < d.nmix; m++) {
        long double p = d.wt[m];
        for (int c = 0; c < d.nuse; c++) {
            long double z = static_cast<long double>(x[c]) - d.mn[c][m];
            long double v = d.var[c][m];
            p *= std::exp(-z * z / (2.0L * v)) / std::sqrt(2.0L * pi * v);
        }
        s += p;
    }
    return -std::log(s);
}

}  // namespace

TEST(SumProbLL, TableOfCases)
{
    struct Case {
        std::vector<double> v;
        double expected;
    };
    const Case cases[] = {
        {{5.0}, 5.0},
        {{DBL_MAX, kNaN}, DBL_MAX},
        {{1.0, 1.0}, 1.0 - std::log(2.0)},
        {{2.0, DBL_MAX, 3.0}, -std::log(std::exp(-2.0) + std::exp(-3.0))},
        {{kInf, 7.0, -DBL_MAX, kNaN, -kInf}, 7.0},
        {{}, DBL_MAX},
        {{-kInf, -DBL_MAX}, DBL_MAX},
        {{-3.0, 4.0}, -3.0 - std::log1p(std::exp(-7.0))},
    };
    for (const Case &c : cases) {
        // For costs 2 and 3 the sum is 2 - ln(1 + exp(-1)) = 1.6867, lower than either input
        // because probabilities add up. Negative costs are valid input, and an empty list costs
        // DBL_MAX, the value for zero probability.
        double got = sumProbLL(c.v.data(), static_cast<int>(c.v.size()));
        // With one usable entry or none there is nothing to add, so the result must be exact. Real
        // sums get a rounding tolerance.
        if (c.expected == DBL_MAX || c.v.size() == 1 || c.expected == 7.0)
            EXPECT_EQ(got, c.expected);
        else
            EXPECT_NEAR(got, c.expected, 1e-14 * std::fabs(c.expected) + 1e-15);
    }
    // Doubling a probability lowers its cost by ln 2, about 0.6931. At 1e5 the plain exponential
    // would be zero in a double, so the result has to come from the difference of the costs.
    for (double c : {0.0, 1.5, 300.0, -50.0, 1e5})
        EXPECT_NEAR(addProbLL(c, c), c - std::log(2.0), 1e-12 * std::max(1.0, std::fabs(c)));
    EXPECT_EQ(addProbLL(DBL_MAX, 12.0), 12.0);
}

TEST(SumProbLL, MatchesLongDoubleSumIncludingLargeCosts)
{
    // A fixed seed makes any failing trial repeatable.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> base(0.0, 900.0), spread(0.0, 40.0);
    std::uniform_int_distribution<int> len(2, 40);
    for (int trial = 0; trial < 500; trial++) {
        // Costs in the hundreds: exp(-cost) underflows a double beyond about 745.
        double b = base(rng);
        std::vector<double> v(len(rng));
        for (double &x : v)
            x = b + spread(rng);
        // Every fifth trial mixes in an impossible entry. The length is at least 2, so a usable
        // cost always remains for the reference sum.
        if (trial % 5 == 0)
            v[trial % v.size()] = DBL_MAX;
        expectRel(directSumLL(v), sumProbLL(v.data(), static_cast<int>(v.size())), 1e-9, "sumProbLL");
    }
}

TEST(LlRatio, PowExpForm)
{
    // A first argument of zero gives 0 whatever the second is; the exponential form would give
    // exp(5), about 148.
    EXPECT_EQ(llRatio(0.0, 5.0), 0.0);
    EXPECT_EQ(llRatio(0.0, -1.0), 0.0);
    // In the other cases the result is exp(second - first), here exp(2) = 7.389, and swapping the
    // arguments gives the reciprocal.
    EXPECT_NEAR(llRatio(1.0, 3.0), std::exp(2.0), 1e-12);
    EXPECT_NEAR(llRatio(3.0, 1.0), std::exp(-2.0), 1e-15);
    EXPECT_NEAR(llRatio(-2.0, -1.0), std::exp(1.0), 1e-12);
}

TEST(Gaussians, DensitiesAndMoments)
{
    const double sqrt2pi = 2.5066282746310002;
    struct Case {
        double x, mean, sd;
    };
    for (Case c : {Case{0, 0, 1}, Case{1.5, -0.5, 2.0}, Case{-3, 2, 0.25}}) {
        // ldnorm returns the log density itself, not a cost, so its sign is opposite to that of
        // the observation costs. For x = 1.5, mean -0.5 and deviation 2, z is 1 and the density is
        // 0.6065 / 5.0133 = 0.1210.
        double z = (c.x - c.mean) / c.sd;
        EXPECT_NEAR(dnorm(c.x, c.mean, c.sd), std::exp(-0.5 * z * z) / (sqrt2pi * c.sd), 1e-15);
        EXPECT_NEAR(ldnorm(c.x, c.mean, c.sd), -std::log(sqrt2pi * c.sd) - 0.5 * z * z, 1e-12);
    }
    // Fewer than two samples give 0 instead of a division by zero.
    EXPECT_EQ(stdev(1, 4.0, 16.0), 0.0);
    EXPECT_EQ(stdev(0, 0.0, 0.0), 0.0);
    // Arguments are count, sum and sum of squares, and the divisor is n - 1: (10 - 4 * 4 / 2) / 1
    // = 2.
    EXPECT_NEAR(stdev(2, 4.0, 10.0), std::sqrt(2.0), 1e-15);

    // sd2ss turns mean and stdev back into the sum of squares.
    std::mt19937 rng(3);
    std::normal_distribution<double> g(2.0, 3.0);
    for (int n : {2, 3, 10, 101}) {
        double sum = 0, ss = 0;
        for (int i = 0; i < n; i++) {
            double x = g(rng);
            sum += x;
            ss += x * x;
        }
        // The identity behind this is ss = (n - 1) * sd * sd + n * mean * mean. The tolerance
        // scales with ss because the sum grows with n.
        EXPECT_NEAR(sd2ss(n, sum / n, stdev(n, sum, ss)), ss, 1e-9 * ss);
    }
}

TEST(Gaussians, StdevOfConstantDataIsZeroNotNaN)
{
    // Constant data whose naive radicand rounds below zero.
    struct Case {
        double v;
        int n;
    };
    for (Case c : {Case{0.1, 3}, Case{0.7, 5}, Case{3.3, 7}, Case{0.001, 10}}) {
        double sum = 0, ss = 0;
        for (int i = 0; i < c.n; i++) {
            sum += c.v;
            ss += c.v * c.v;
        }
        // The case is only useful if rounding really makes the radicand negative. This check stops
        // the test from passing quietly on arithmetic that rounds differently.
        ASSERT_LT(ss - sum * sum / c.n, 0.0) << "case no longer exercises the rounding";
        // The square root of that negative radicand would be NaN, which compares unequal to 0.
        EXPECT_EQ(stdev(c.n, sum, ss), 0.0) << c.v << " x " << c.n;
    }
}

TEST(Settings, FloorVarianceAndSmoothing)
{
    EXPECT_EQ(getFloorVariance(), 0.0001);
    // The setter returns the value it replaces. The variance floor is global, so the second call
    // both checks this and puts the default back for later tests.
    EXPECT_EQ(setFloorVariance(0.5), 0.0001);
    EXPECT_EQ(getFloorVariance(), 0.5);
    EXPECT_EQ(setFloorVariance(0.0001), 0.5);
    InitSmoothFact(0.0f);  // nothing reads it; the call must simply be accepted
    InitSmoothFact(0.9f);
}

TEST(ObservationCosts, SingleComponentValues)
{
    CSTAT d = fixture::makeCstat(STREAM_CONTINUOUS, 1, 1);
    d.mn[0][0] = 0.75;
    fixture::refreshConstants(d);
    float **obs = fixture::newFrames(1, 1);
    obs[0][0] = 0.75f;
    // The frame sits on the mean, so the squared term is zero and the cost is ln(sqrt(2 pi)) =
    // 0.9189. 0.75 is exact as a float, which allows so tight a tolerance.
    EXPECT_NEAR(lobsprobMixture2(obs, 0, &d, 0), std::log(2.5066282746310002), 1e-15);
    EXPECT_NEAR(lobsprobMixture(obs, 0, &d, 0, 0), std::log(2.5066282746310002), 1e-15);
    obs[0][0] = 2.75f;
    // A distance of 2 with unit variance adds 2 * 2 / 2 = 2 to that cost.
    EXPECT_NEAR(lobsprobMixture(obs, 0, &d, 0, 0), 2.0 + std::log(2.5066282746310002), 1e-14);

    // The stored constant is left as it was and is still finite, so the result must come from a
    // check of the variance itself.
    d.var[0][0] = 0.0;
    EXPECT_EQ(lobsprobMixture(obs, 0, &d, 0, 0), DBL_MAX);
    testing::internal::CaptureStderr();
    EXPECT_EQ(lobsprobMixture2(obs, 0, &d, 0), DBL_MAX);
    // The text is compared whole, so exactly one message may appear.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lobsprobMixture2: variance[0][0] = 0.000000, returning DBL_MAX.\n");
    free2d(reinterpret_cast<void **>(obs));
    fixture::freeCstat(d);
}

TEST(ObservationCosts, Lobsprob0MatchesLongDoubleMixture)
{
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> ncoeD(1, 39), nmixD(1, 16);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> g(0.0, 1.0);
    int largeCosts = 0;
    for (int trial = 0; trial < 300; trial++) {
        const int ncoe = ncoeD(rng), nmix = nmixD(rng);
        CSTAT d = fixture::makeCstat(STREAM_CONTINUOUS, ncoe, nmix);
        // nuse falls between 1 and ncoe: with ncoe = 39 and a draw of 0.5 it is 1 + 19 = 20. The
        // remainder keeps it in range even if the product rounds up to ncoe.
        d.nuse = 1 + static_cast<int>(u(rng) * ncoe) % ncoe;
        double wsum = 0;
        for (int m = 0; m < nmix; m++)
            wsum += (d.wt[m] = 0.05 + u(rng));
        // Dividing needs the complete total, hence a second loop. The 0.05 offsets keep every
        // weight and variance away from zero.
        for (int m = 0; m < nmix; m++) {
            d.wt[m] /= wsum;
            for (int c = 0; c < ncoe; c++) {
                d.mn[c][m] = 3.0 * g(rng);
                d.var[c][m] = 0.05 + 2.0 * u(rng);
            }
        }
        // This runs once weights and variances are final, because the constant term depends on
        // both.
        fixture::refreshConstants(d);
        // Near frames and frames far out in the tails (costs in the hundreds to thousands).
        float **obs = fixture::newFrames(2, ncoe);
        const double far = 2.0 + 10.0 * u(rng);
        for (int c = 0; c < ncoe; c++) {
            obs[0][c] = static_cast<float>(g(rng));
            obs[1][c] = static_cast<float>(far * (1.0 + g(rng)) * (c % 2 ? 1 : -1));
        }
        // The caller supplies the scratch space, one slot per component.
        std::vector<double> work(nmix);
        for (int f = 0; f < 2; f++) {
            long double ref = directMixtureCost(obs[f], d);
            double got = lobsprob0(obs, f, &d, work.data());
            // Counts how often the tail range was reached, where adding plain exponentials in a
            // double would lose accuracy or underflow.
            if (got > 100.0)
                largeCosts++;
            expectRel(ref, got, 1e-9, "lobsprob0");
            // The log likelihoods left in work are those of the single components.
            for (int m = 0; m < nmix; m++)
                EXPECT_EQ(work[m], -lobsprobMixture2(obs, f, &d, m));
            // lobsprob0Normalize: same cost, posteriors summing to 1.
            EXPECT_EQ(lobsprob0Normalize(obs, f, &d, work.data()), got);
            // lobsprob0Normalize has by now replaced the log likelihoods in work with posteriors,
            // so the component check above must come before it.
            double psum = 0;
            for (double p : work)
                psum += p;
            EXPECT_NEAR(psum, 1.0, 1e-12);
        }
        free2d(reinterpret_cast<void **>(obs));
        fixture::freeCstat(d);
    }
    // 300 trials of two frames give 600 costs. Requiring more than 100 large ones proves that the
    // far frames do test the tails.
    EXPECT_GT(largeCosts, 100);
}

TEST(ObservationCosts, NonPositiveVarianceAndNonFiniteSumsAreReported)
{
    CSTAT d = fixture::makeCstat(STREAM_CONTINUOUS, 2, 2);
    fixture::refreshConstants(d);
    // The constants were computed before this change and stay finite, so only the variance check
    // can reject the component.
    d.var[1][1] = -1.0;  // component 1 is impossible
    float **obs = fixture::newFrames(1, 2);
    obs[0][0] = 0.5f;
    obs[0][1] = -0.5f;
    std::vector<double> work(2);
    testing::internal::CaptureStderr();
    double cost = lobsprob0(obs, 0, &d, work.data());
    // The indices in the message are coefficient first, then component.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lobsprobMixture2: variance[1][1] = -1.000000, returning DBL_MAX.\n");
    // An impossible component adds no probability, so the total is the cost of component 0 alone.
    // The rejected one stays visible in work as -DBL_MAX, a negated cost.
    EXPECT_NEAR(cost, lobsprobMixture2(obs, 0, &d, 0), 1e-12);
    EXPECT_EQ(work[1], -DBL_MAX);

    // An infinite coefficient: every component's sum becomes infinite.
    d.var[1][1] = 1.0;
    fixture::refreshConstants(d);
    obs[0][1] = std::numeric_limits<float>::infinity();
    testing::internal::CaptureStderr();
    cost = lobsprob0(obs, 0, &d, work.data());
    std::string err = testing::internal::GetCapturedStderr();
    // Infinite data gives an infinite cost, unlike a bad variance, which gives DBL_MAX. Callers
    // that test for failure have to expect both values.
    EXPECT_EQ(cost, kInf);
    EXPECT_NE(err.find("lobsprobMixture2: ll=inf, c=1, m=0, z=inf, var=1.000000\n"), std::string::npos) << err;
    EXPECT_NE(err.find("lobsprobMixture2: ll=inf, c=1, m=1, z=inf, var=1.000000\n"), std::string::npos) << err;
    // The check ends before the llmax number, so its printed form is left open.
    EXPECT_NE(err.find("lobsprob0: s2=-inf, s=0.000000, llmax="), std::string::npos) << err;
    EXPECT_NE(err.find(", wk=-inf -inf \n"), std::string::npos) << err;
    free2d(reinterpret_cast<void **>(obs));
    fixture::freeCstat(d);
}

TEST(ObservationCosts, BestComponentSearches)
{
    CSTAT d = fixture::makeCstat(STREAM_CONTINUOUS, 1, 3);
    float **obs = fixture::newFrames(1, 1);
    obs[0][0] = 1.0f;
    // Components 0 and 2 are equally near; component 1 is far.
    d.mn[0][0] = 0.0;
    d.mn[0][1] = 5.0;
    d.mn[0][2] = 2.0;
    fixture::refreshConstants(d);
    int best = -1;
    // Components 0 and 2 are both at distance 1 and cost the same, so the lower index must win.
    // Starting best at -1 shows that the call writes it.
    EXPECT_NEAR(obsFindMixture(obs, 0, &d, 0, &best), lobsprobMixture(obs, 0, &d, 0, 0), 1e-15);
    EXPECT_EQ(best, 0);
    // Adding ln(weight) cancels the -ln(weight) contained in the component cost.
    EXPECT_NEAR(obsFindMixture2(obs, 0, &d, &best), lobsprobMixture2(obs, 0, &d, 0) + std::log(d.wt[0]), 1e-15);
    EXPECT_EQ(best, 0);

    // obsFindMixture2 takes the weight out: a narrow light component wins over a
    // heavy one whose weighted cost is lower.
    d.wt[0] = 0.98;
    d.wt[1] = 0.01;
    d.wt[2] = 0.01;
    d.mn[0][2] = 1.0;
    d.var[0][2] = 0.5;
    fixture::refreshConstants(d);
    // Weighted, component 0 costs 0.0202 + 0.9189 + 0.5 = 1.4391 and component 2 costs 4.6052 +
    // 0.9189 - 0.3466 = 5.1775. Without the weights these become 1.4189 and 0.5724, so the order
    // reverses.
    ASSERT_LT(lobsprobMixture2(obs, 0, &d, 0), lobsprobMixture2(obs, 0, &d, 2));
    obsFindMixture2(obs, 0, &d, &best);
    EXPECT_EQ(best, 2);
    obsFindMixture(obs, 0, &d, 0, &best);
    EXPECT_EQ(best, 0);

    // Coefficient sum without weights and constants.
    std::vector<double> work(3);
    // The three terms add up to 0.6065 + 0.0003 + 1 = 1.6069, so the cost is about -0.4743. It can
    // be negative because without weights and constants this is no longer a normalised density.
    double expected = -std::log(std::exp(-0.5) + std::exp(-0.5 * 16.0) + std::exp(-0.0));
    EXPECT_NEAR(lobsprobCoeff(obs, 0, &d, 0, work.data()), expected, 1e-14);

    // No component usable.
    for (int m = 0; m < 3; m++)
        d.var[0][m] = 0.0;
    // A start value that is no valid index shows that best is set to 0 even when the search fails.
    // The caller has to look at the returned cost, not the index, to notice the failure.
    best = 7;
    testing::internal::CaptureStderr();
    EXPECT_EQ(obsFindMixture(obs, 0, &d, 0, &best), DBL_MAX);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "obsFindMixture: bl=DBL_MAX m=3\n");
    EXPECT_EQ(best, 0);
    best = 7;
    testing::internal::CaptureStderr();
    EXPECT_EQ(obsFindMixture2(obs, 0, &d, &best), DBL_MAX);
    std::string err = testing::internal::GetCapturedStderr();
    // This is a search, not a full comparison, so other lines may stand next to the message.
    EXPECT_NE(err.find("obsFindMixture2: bl=DBL_MAX m=3\n"), std::string::npos) << err;
    EXPECT_EQ(best, 0);
    EXPECT_EQ(lobsprobCoeff(obs, 0, &d, 0, work.data()), DBL_MAX);
    free2d(reinterpret_cast<void **>(obs));
    fixture::freeCstat(d);
}

TEST(PeakMatching, MatchPeakTable)
{
    const double peaks[] = {100, 50, 200, 60, 400, 70};
    struct Case {
        int n;
        double f;
        int expected;
    };
    const Case cases[] = {
        {6, 50, 0},  {6, 100, 0}, {6, 150, 0},  {6, 151, 2},  {6, 300, 2},
        {6, 301, 4}, {6, 400, 4}, {6, 1e4, 4},  {2, 1e4, 0},  {2, -5, 0},
        {4, 150, 0}, {4, 190, 2},
    };
    // Frequencies sit at even offsets, and the result is such an offset, not a pair number. 150 is
    // halfway between 100 and 200 and goes to the lower peak, 151 to the upper. n counts values,
    // so n = 2 offers only the first peak.
    for (const Case &c : cases)
        EXPECT_EQ(matchPeak(c.n, peaks, c.f), c.expected) << "n=" << c.n << " f=" << c.f;
    // Fewer than one pair: nothing is read.
    EXPECT_EQ(matchPeak(1, nullptr, 10.0), 0);
    // The result 0 is also a valid offset, so it does not tell the caller that the list was empty.
    EXPECT_EQ(matchPeak(0, nullptr, 10.0), 0);
}

TEST(PeakMatching, Lobsprob1PairsAndOddRows)
{
    // Peak list (frequency, bandwidth) in column 0 of a two-component state.
    CSTAT d = fixture::makeCstat(STREAM_FBPAIRS, 4, 2);
    const double mn[] = {500, 80, 1500, 120};
    const double var[] = {100, 4, 400, 9};
    for (int k = 0; k < 4; k++) {
        d.mn[k][0] = mn[k];
        d.var[k][0] = var[k];
        d.mn[k][1] = 1e6;  // other components play no part
    }
    float **obs = fixture::newFrames(1, 4);
    const float row[] = {520, 70, 900, 100};  // both observed pairs nearest to peak 0
    std::memcpy(obs[0], row, sizeof row);
    // 900 is 400 away from peak 500 but 600 from peak 1500, so two observed pairs may share one
    // peak. The terms are 4 + 25 + 1600 + 100, and with the offset of 1e-5 the result is
    // 1729.00001. No factor of one half is applied at this level.
    double expected = 1e-5 + (20.0 * 20 / 100 + 10.0 * 10 / 4) + (400.0 * 400 / 100 + 20.0 * 20 / 4);
    EXPECT_NEAR(lobsprob1(obs, 0, &d), expected, 1e-9);
    free2d(reinterpret_cast<void **>(obs));
    fixture::freeCstat(d);

    // Five values per row: the trailing value has no partner and is not read as one.
    CSTAT d5 = fixture::makeCstat(STREAM_FBPAIRS, 5, 1);
    for (int k = 0; k < 4; k++) {
        d5.mn[k][0] = mn[k];
        d5.var[k][0] = var[k];
    }
    // The fifth mean differs from the observed 3, so the pairs alone must explain the result.
    d5.mn[4][0] = 7;
    float **obs5 = fixture::newFrames(1, 5);  // exactly five floats: a sixth read overruns
    const float row5[] = {1400, 110, 1600, 125, 3};
    std::memcpy(obs5[0], row5, sizeof row5);
    // Both pairs match the peak at 1500: 25 + 11.1111 + 25 + 2.7778, plus the offset, gives about
    // 63.8889.
    expected = 1e-5 + (100.0 * 100 / 400 + 10.0 * 10 / 9) + (100.0 * 100 / 400 + 5.0 * 5 / 9);
    EXPECT_NEAR(lobsprob1(obs5, 0, &d5), expected, 1e-9);
    free2d(reinterpret_cast<void **>(obs5));
    fixture::freeCstat(d5);
}

namespace {

// One model "aa" of 5 states over a continuous (2 coefficients, 2 components), a
// discrete (3 levels) and an fbpairs (2 values) stream, and two frames.
struct ThreeStreams {
    TestSet ts{{{STREAM_CONTINUOUS, 2, 2}, {STREAM_DISCRETE, 3, 1}, {STREAM_FBPAIRS, 2, 1}}};
    Features fea;
    // The parentheses matter: they make two elements, one per component of the largest mixture,
    // where a braced 2 would make a single element holding the value 2.
    std::vector<double> work = std::vector<double>(2);

    ThreeStreams()
    {
        ts.addModel("aa", 5);
        // The discrete stream stores one label per frame, so its count is 1 although the model has
        // 3 levels.
        const int ncoe[] = {2, 1, 2};
        fea.reset(allocHMMFEATURES(3, 2, ncoe, 0));
        fea->step = 10.0f;
        // lobsprob picks the scoring method from the type in the features, so it has to agree with
        // the type in the model set.
        fea->dstream[2].type = STREAM_FBPAIRS;
        short *labels = fixture::makeDiscrete(fea.get(), 1);
        labels[0] = 2;
        labels[1] = 0;
        float **x = fixture::rows(fea.get(), 0);
        x[0][0] = 0.5f;
        x[0][1] = -1.0f;
        x[1][0] = 2.0f;
        x[1][1] = 0.25f;
        float **fb = fixture::rows(fea.get(), 2);
        fb[0][0] = 510;
        fb[0][1] = 60;
        fb[1][0] = 480;
        fb[1][1] = 40;
        // Of the five states only 1 to 3 receive values; 0 and 4 are the ends of the model.
        for (int j = 1; j <= 3; j++)
            setState(ts.state(0, j), j);
    }

    // State j gets its own values so that the state used can be told apart.
    static void setState(HMSTATE *st, int j)
    {
        CSTAT &c = st->stat[0];
        for (int k = 0; k < 2; k++)
            for (int m = 0; m < 2; m++) {
                // For state 2, coefficient 1 and component 1 the mean is 0.1 * 2 * 2 - 1 = -0.6.
                c.mn[k][m] = 0.1 * j * (k + 1) - m;
                c.var[k][m] = 0.5 + 0.25 * j + m;
            }
        c.wt[0] = 0.3;
        c.wt[1] = 0.7;
        fixture::refreshConstants(c);
        CSTAT &l = st->stat[1];
        // The level probabilities are 1/6, 2/6 and 3/6, stored as costs. Adding j shifts them per
        // state, so label 0 of state 2 costs 1.7918 + 2 = 3.7918.
        for (int k = 0; k < 3; k++)
            l.mn[k][0] = p2ll((k + 1) / 6.0) + j;
        CSTAT &f = st->stat[2];
        f.mn[0][0] = 500;
        f.mn[1][0] = 50 + j;
        f.var[0][0] = 25;
        f.var[1][0] = 16;
    }

    double expected(HMSTATE *st, int frame, bool withDiscrete = true)
    {
        // The reference is put together from the per-stream functions tested above, so these tests
        // check how lobsprob combines streams, not the densities again.
        double s = lobsprob0(fixture::rows(fea.get(), 0), frame, &st->stat[0], work.data());
        // The label of the frame directly selects the row of mn.
        if (withDiscrete)
            s += st->stat[1].mn[static_cast<short *>(fea->dstream[1].data)[frame]][0];
        // The pair distance enters with half its value. For state 1 and frame 0 it is 10 * 10 / 25
        // + 9 * 9 / 16 = 9.0625 plus the offset, which adds about 4.5313.
        s += 0.5 * lobsprob1(fixture::rows(fea.get(), 2), frame, &st->stat[2]);
        return s;
    }
};

}  // namespace

TEST(Lobsprob, SumsStreamsFollowsTiesSkipsIgnored)
{
    ThreeStreams t;
    HMMSET *hmm = t.ts.set();
    // A nonzero call counter keeps the trace of the first call off.
    nlobsprob = 1;  // no trace here
    for (int frame = 0; frame < 2; frame++)
        for (int j = 1; j <= 3; j++)
            EXPECT_NEAR(lobsprob(frame, t.fea.get(), 0, j, hmm, t.work.data()),
                        t.expected(t.ts.state(0, j), frame), 1e-12);

    // State 1 tied to state 2, which is tied to state 3: state 3 scores.
    t.ts.state(0, 1)->tie = t.ts.state(0, 2);
    t.ts.state(0, 2)->tie = t.ts.state(0, 3);
    // The chain is followed to its end; stopping after one tie would score state 2 and give a
    // different value.
    EXPECT_NEAR(lobsprob(0, t.fea.get(), 0, 1, hmm, t.work.data()), t.expected(t.ts.state(0, 3), 0), 1e-12);

    // A stream flagged ignore contributes nothing; stream weights do not enter.
    hmm->stream[1].ignore = 1;
    // Weights of 5 and 0 would change the total clearly if they were applied.
    hmm->stream[0].weight = 5.0f;
    hmm->stream[2].weight = 0.0f;
    EXPECT_NEAR(lobsprob(1, t.fea.get(), 0, 3, hmm, t.work.data()), t.expected(t.ts.state(0, 3), 1, false), 1e-12);
    int32_t before = nlobsprob;
    lobsprob(1, t.fea.get(), 0, 3, hmm, t.work.data());
    EXPECT_EQ(nlobsprob, before + 1);
}

TEST(Lobsprob, OutOfRangeLabelCostsTheFloor)
{
    ThreeStreams t;
    HMMSET *hmm = t.ts.set();
    nlobsprob = 1;
    short *labels = static_cast<short *>(t.fea->dstream[1].data);
    HMSTATE *st = t.ts.state(0, 2);
    // The labels cover one past the last level, a negative index and the largest short.
    for (short bad : {short(3), short(-1), short(32767)}) {
        labels[0] = bad;
        testing::internal::CaptureStderr();
        double got = lobsprob(0, t.fea.get(), 0, 2, hmm, t.work.data());
        std::string err = testing::internal::GetCapturedStderr();
        // The valid label must be back before the reference is computed, since expected() indexes
        // mn without a range check.
        labels[0] = 0;
        double withLabel0 = t.expected(st, 0);
        // Swapping the label 0 cost for the floor cost leaves the other two streams unchanged, so
        // the bad label affects only its own stream.
        EXPECT_NEAR(got, withLabel0 - st->stat[1].mn[0][0] + floorprobLL, 1e-9) << bad;
        EXPECT_NE(err.find("lobsprob: label " + std::to_string(bad)), std::string::npos) << err;
    }
}

TEST(Lobsprob, InvalidTypeAndNonFiniteSumMessages)
{
    ThreeStreams t;
    HMMSET *hmm = t.ts.set();
    nlobsprob = 1;
    // Only the type in the features is changed; the model set still holds the valid one.
    t.fea->dstream[2].type = 7;
    testing::internal::CaptureStderr();
    double got = lobsprob(0, t.fea.get(), 0, 1, hmm, t.work.data());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid stream type!\n");
    HMSTATE *st = t.ts.state(0, 1);
    // The stream with the unknown type adds nothing and the call carries on. Frame 0 has label 2,
    // hence row 2 of the discrete costs.
    EXPECT_NEAR(got,
                lobsprob0(fixture::rows(t.fea.get(), 0), 0, &st->stat[0], t.work.data()) + st->stat[1].mn[2][0],
                1e-12);

    t.fea->dstream[2].type = STREAM_FBPAIRS;
    st->stat[1].mn[2][0] = kInf;
    testing::internal::CaptureStderr();
    got = lobsprob(0, t.fea.get(), 0, 1, hmm, t.work.data());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, kInf);
    EXPECT_NE(err.find("lobsprob: frame 0 in aa.1 stream 1 gave inf!\n"), std::string::npos) << err;
    // The running total is checked after each stream, so stream 2 is reported too although its own
    // cost is finite. The first report names the stream that caused it.
    EXPECT_NE(err.find("lobsprob: frame 0 in aa.1 stream 2 gave inf!\n"), std::string::npos) << err;
}

TEST(Lobsprob, FirstCallPrintsTraceOnce)
{
    TestSet ts({{STREAM_CONTINUOUS, 2, 1}});
    ts.addModel("bb", 3);
    CSTAT &c = ts.state(0, 1)->stat[0];
    c.mn[0][0] = 0.5;
    c.mn[1][0] = -1.0;
    c.var[0][0] = 2.0;
    c.var[1][0] = 0.25;
    fixture::refreshConstants(c);
    const int ncoe[] = {2};
    Features fea(allocHMMFEATURES(1, 4, ncoe, 0));
    fea->step = 10.0f;
    float **x = fixture::rows(fea.get(), 0);
    // Frame 3 is the last of four, so the header line also shows that the frame index counts from
    // zero.
    x[3][0] = 1.5f;
    x[3][1] = -2.0f;
    std::vector<double> work(1);

    // The call counter doubles as the trace switch: at zero the next call prints its inputs.
    nlobsprob = 0;
    testing::internal::CaptureStdout();
    double p = lobsprob(3, fea.get(), 0, 1, ts.set(), work.data());
    std::string out = testing::internal::GetCapturedStdout();
    char head[128];
    // With a single stream the value printed for it is the same as the returned total, so p can be
    // used in the expected text.
    snprintf(head, sizeof head, "phone=0, mID=1, frame=3/4, stream=0, p=%f\n", p);
    EXPECT_EQ(out, std::string(head) +
                       "  obs=1.500000 -2.000000 \n"
                       "  mn=0.500000 -1.000000 \n"
                       "  var=2.000000 0.250000 \n");
    // The traced call is counted as well, which is what silences the next one.
    EXPECT_EQ(nlobsprob, 1);

    testing::internal::CaptureStdout();
    lobsprob(3, fea.get(), 0, 1, ts.set(), work.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // Reset by the caller: another trace.
    nlobsprob = 0;
    testing::internal::CaptureStdout();
    lobsprob(0, fea.get(), 0, 1, ts.set(), work.data());
    // rfind with position 0 matches only at the start of the text, so this checks the header and
    // leaves the cost open.
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("phone=0, mID=1, frame=0/4, stream=0, p=", 0), 0u);
}

TEST(Lobsprob, TraceOfDiscreteStreamShowsLabelAndCost)
{
    ThreeStreams t;
    nlobsprob = 0;
    testing::internal::CaptureStdout();
    lobsprob(0, t.fea.get(), 0, 1, t.ts.set(), t.work.data());
    std::string out = testing::internal::GetCapturedStdout();
    char line[64];
    // Frame 0 carries label 2, and the cost shown must be the one stored for that level. Both
    // sides print six decimals.
    snprintf(line, sizeof line, "  label=2, cost=%f\n", t.ts.state(0, 1)->stat[1].mn[2][0]);
    // The trace has a header for each stream, so the ones after the first must appear as well.
    EXPECT_NE(out.find("stream=1, p="), std::string::npos) << out;
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_NE(out.find("stream=2, p="), std::string::npos) << out;
}
