// Frame cost of a 39-coefficient, 16-component state: lobsprob and lobsprob0 next to
// a bare loop doing the same arithmetic over contiguous arrays.
#include <benchmark/benchmark.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

#include "../tests/test_likelihood_fixture.h"

namespace {

// Compares the library's per-frame scoring functions with hand-written loops over the same
// numbers. One shared Bench, built on first use, fills a single state and 1024 random frames
// through the test fixture, then copies them into flat arrays in two layouts. Each benchmark
// iteration scores all the frames and keeps the sum alive, so the work cannot be optimized away.
// report() turns the iteration count into time per frame and per component.
constexpr int kCoe = 39;
constexpr int kMix = 16;
constexpr int kFrames = 1024;

struct Bench {
    fixture::TestSet ts{{{STREAM_CONTINUOUS, kCoe, kMix}}};
    fixture::Features fea;
    // Scratch space handed to lobsprob() and lobsprob0(), one double per component.
    std::vector<double> work = std::vector<double>(kMix);
    // The same state and frames as plain contiguous arrays.
    std::vector<double> mnCM, varCM;  // [c][m]
    std::vector<double> mnMC, varMC;  // [m][c]
    std::vector<double> lconst = std::vector<double>(kMix);
    std::vector<float> x;             // [frame][c]

    Bench()
    {
        ts.addModel("aa", 3);
        CSTAT &c = ts.state(0, 1)->stat[0];
        std::mt19937 rng(1);
        std::normal_distribution<double> g(0.0, 1.0);
        std::uniform_real_distribution<double> u(0.2, 2.0);
        for (int k = 0; k < kCoe; k++)
            for (int m = 0; m < kMix; m++) {
                c.mn[k][m] = g(rng);
                // The lower bound of 0.2 keeps the variances well away from zero, as the bare
                // loops divide by them.
                c.var[k][m] = u(rng);
            }
        // Has to run after the means and variances are filled and before lconst is copied below,
        // so the bare loops use the same constants as the library.
        fixture::refreshConstants(c);
        const int ncoe[] = {kCoe};
        fea.reset(allocHMMFEATURES(1, kFrames, ncoe, 0));
        fea->step = 10.0f;
        for (int n = 0; n < kFrames; n++)
            for (int k = 0; k < kCoe; k++) {
                // Rounded to float once and stored in both places, so the library and the bare
                // loops see identical observations. Appending in this loop order puts coefficient
                // k of frame n at x[n * kCoe + k].
                float v = static_cast<float>(g(rng));
                fixture::rows(fea.get(), 0)[n][k] = v;
                x.push_back(v);
            }
        mnCM.resize(kCoe * kMix);
        varCM.resize(kCoe * kMix);
        mnMC.resize(kCoe * kMix);
        varMC.resize(kCoe * kMix);
        for (int k = 0; k < kCoe; k++)
            for (int m = 0; m < kMix; m++) {
                // Both layouts are filled from the same element: for k = 2 and m = 3 the mean goes
                // to mnCM[35] (2 * 16 + 3) and mnMC[119] (3 * 39 + 2).
                mnCM[k * kMix + m] = mnMC[m * kCoe + k] = c.mn[k][m];
                varCM[k * kMix + m] = varMC[m * kCoe + k] = c.var[k][m];
            }
        for (int m = 0; m < kMix; m++)
            lconst[m] = c.lconst[m];
        nlobsprob = 1;  // no first-call trace
    }
};

Bench &bench()
{
    // Built at the first call. The benchmarks call bench() ahead of their timed loop, so the setup
    // is not measured.
    static Bench b;
    return b;
}

void report(benchmark::State &state)
{
    // kIsRate divides the count by the elapsed time and kInvert flips the result into seconds per
    // item. For example, 1000 iterations are 1,024,000 frames; in 0.5 s that is about 488 ns per
    // frame and 30.5 ns per component.
    const double frames = static_cast<double>(state.iterations()) * kFrames;
    state.counters["per_frame"] = benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["per_gaussian"] =
        benchmark::Counter(frames * kMix, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

double logSumExpCost(const double *l)
{
    // Negative log of the summed exponentials. Subtracting the maximum first makes the largest
    // term exp(0) = 1, so the sum cannot underflow to zero: two components at -1000 with the rest
    // far lower would each give exp(-1000) = 0, but shifted they sum to 2 and the cost is 1000 -
    // 0.693 = 999.307.
    double mx = -DBL_MAX;
    for (int m = 0; m < kMix; m++)
        mx = l[m] > mx ? l[m] : mx;
    double s = 0;
    for (int m = 0; m < kMix; m++)
        s += std::exp(l[m] - mx);
    return -(mx + std::log(s));
}

void BM_lobsprob(benchmark::State &state)
{
    Bench &b = bench();
    for (auto _ : state) {
        double sum = 0;
        for (int n = 0; n < kFrames; n++)
            sum += lobsprob(n, b.fea.get(), 0, 1, b.ts.set(), b.work.data());
        benchmark::DoNotOptimize(sum);
    }
    report(state);
}

void BM_lobsprob0(benchmark::State &state)
{
    Bench &b = bench();
    // The state and the row pointers are looked up once here, outside the timed loop, because
    // lobsprob0() takes them directly.
    const CSTAT *c = &b.ts.state(0, 1)->stat[0];
    float **obs = fixture::rows(b.fea.get(), 0);
    for (auto _ : state) {
        double sum = 0;
        for (int n = 0; n < kFrames; n++)
            sum += lobsprob0(obs, n, c, b.work.data());
        benchmark::DoNotOptimize(sum);
    }
    report(state);
}

// Bare floor, coefficient-major arrays: components summed side by side.
void BM_bare_coefficient_major(benchmark::State &state)
{
    Bench &b = bench();
    double q[kMix];
    for (auto _ : state) {
        double sum = 0;
        for (int n = 0; n < kFrames; n++) {
            const float *xn = &b.x[n * kCoe];
            for (int m = 0; m < kMix; m++)
                q[m] = 0;
            for (int k = 0; k < kCoe; k++) {
                const double xk = xn[k];
                const double *mn = &b.mnCM[k * kMix];
                const double *var = &b.varCM[k * kMix];
                // Each component has its own accumulator, so this loop can be vectorized without
                // changing the order of any floating-point sum.
                for (int m = 0; m < kMix; m++) {
                    double z = xk - mn[m];
                    q[m] += 0.5 * z * z / var[m];
                }
            }
            // Turns the accumulated half squared distances into log densities, as logSumExpCost()
            // expects.
            for (int m = 0; m < kMix; m++)
                q[m] = b.lconst[m] - q[m];
            sum += logSumExpCost(q);
        }
        benchmark::DoNotOptimize(sum);
    }
    report(state);
}

// Bare floor, component-major arrays: one component after the other.
void BM_bare_component_major(benchmark::State &state)
{
    Bench &b = bench();
    double q[kMix];
    for (auto _ : state) {
        double sum = 0;
        for (int n = 0; n < kFrames; n++) {
            const float *xn = &b.x[n * kCoe];
            for (int m = 0; m < kMix; m++) {
                const double *mn = &b.mnMC[m * kCoe];
                const double *var = &b.varMC[m * kCoe];
                double s = 0;
                // All terms go into the single sum s, whose additions must stay in order under
                // strict floating-point rules; this limits vectorization compared with the
                // coefficient-major loop.
                for (int k = 0; k < kCoe; k++) {
                    double z = xn[k] - mn[k];
                    s += 0.5 * z * z / var[k];
                }
                q[m] = b.lconst[m] - s;
            }
            sum += logSumExpCost(q);
        }
        benchmark::DoNotOptimize(sum);
    }
    report(state);
}

}  // namespace

BENCHMARK(BM_lobsprob);
BENCHMARK(BM_lobsprob0);
BENCHMARK(BM_bare_coefficient_major);
BENCHMARK(BM_bare_component_major);
BENCHMARK_MAIN();
