// EM re-estimation of the Gaussian mixtures of a state over its stored frames.
#include "em.h"
#include "likelihood.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <vector>

namespace {

// When a stream never meets the convergence test, the loop runs out and this value itself becomes
// the returned iteration, so a caller can tell 100 from a converged fit.
constexpr int kMaxIterations = 100;
// Absolute drop in the total cost summed over all frames of a stream, not a per-frame average, so
// long frame stores are held to a tighter test.
constexpr double kConvergence = 0.001;
constexpr int kMinFramesPerComponent = 3;

}  // namespace

// Soft EM (hard = 0): posteriors p[n][m] from lobsprob0Normalize, then
//   wt[m] = sum_n p[n][m] / N, mn[c][m] = sum_n p[n][m] x[n][c] / sum_n p[n][m],
//   var[c][m] = max(sum_n p[n][m] (x[n][c] - mn[c][m])^2 / sum_n p[n][m], vFloor).
// Hard EM: p[n][m] is 1 for the best component of obsFindMixture2, 0 elsewhere.
int ExpectMaxReestimateState(HMMSET *hmm, HMSTATE *state, int hard, double *llOut, int stopEarly)
{
    if (hmm == nullptr || state == nullptr || state->stat == nullptr || state->frames == nullptr)
        return 0;

    int F = 0, C = 0;
    for (int s = 0; s < hmm->nStream; s++) {
        if (hmm->stream[s].type != STREAM_CONTINUOUS)
            continue;
        F = std::max(F, state->frames[s].count);
        C = std::max(C, state->stat[s].ncoe);
    }
    if (F < 1)
        return 0;

    // The buffers are sized once for the largest stream and shared by all. Rows of post are M
    // apart and rows of first and second are C apart, even when a stream has fewer components or
    // coefficients.
    const int M = std::max(1, hmstateGetMaxMixtures(hmm, state));
    std::vector<double> post(static_cast<size_t>(F) * M);
    std::vector<double> occ(M);
    std::vector<int> counts(M);
    std::vector<double> first(static_cast<size_t>(M) * C);
    std::vector<double> second(static_cast<size_t>(M) * C);
    const double vfloor = getFloorVariance();

    double L = 0.0;
    int result = 0;
    for (int s = 0; s < hmm->nStream; s++) {
        if (hmm->stream[s].type != STREAM_CONTINUOUS)
            continue;
        CSTAT *st = &state->stat[s];
        FRAMESTORE *fs = &state->frames[s];
        const int nfr = fs->count;
        const int nmix = st->nmix;
        const int ncoe = st->ncoe;
        if (nfr < 1 || nmix < 1)
            continue;  // nothing to fit on
        if (fs->ncoe < ncoe || nmix > M) {
            fprintf(stderr, "ExpectMaxReestimateState: stream %d frames have %d coefficients, statistics %d\n",
                    s, fs->ncoe, ncoe);
            continue;
        }
        float **x = fs->data;

        double prevL = 0.0;
        int iter = 0;
        for (; iter < kMaxIterations; iter++) {
            // On a stream's first pass this still holds the previous stream's total, which is why
            // the convergence test below waits for iter > 0.
            prevL = L;
            L = 0.0;
            std::fill(occ.begin(), occ.begin() + nmix, 0.0);
            std::fill(counts.begin(), counts.begin() + nmix, 0);
            std::fill(first.begin(), first.begin() + static_cast<size_t>(nmix) * C, 0.0);
            std::fill(second.begin(), second.begin() + static_cast<size_t>(nmix) * C, 0.0);

            for (int n = 0; n < nfr; n++) {
                double *p = &post[static_cast<size_t>(n) * M];
                const float *xn = x[n];
                if (!hard) {
                    // The cost belongs to the parameters as they stood before this pass's update,
                    // so the L reported at the end is one update behind the stored mixtures.
                    L += lobsprob0Normalize(x, n, st, p);
                    int best = 0;
                    for (int m = 0; m < nmix; m++) {
                        occ[m] += p[m];
                        double *fm = &first[static_cast<size_t>(m) * C];
                        for (int c = 0; c < ncoe; c++)
                            fm[c] += p[m] * xn[c];
                        if (p[m] > p[best])
                            best = m;
                    }
                    // Soft mode also credits each frame whole to its likeliest component, the
                    // lower index on a tie, so that the stopEarly test counts frames rather than
                    // fractions.
                    counts[best]++;
                } else {
                    int b = 0;
                    double cost = obsFindMixture2(x, n, st, &b);
                    // DBL_MAX means no component could score the frame. Adding it would swamp L,
                    // so the cost is left out, but the frame still counts towards component 0.
                    if (cost != DBL_MAX)
                        L += cost;
                    else
                        b = 0;
                    for (int m = 0; m < nmix; m++)
                        p[m] = (m == b) ? 1.0 : 0.0;
                    occ[b] += 1.0;
                    counts[b]++;
                    double *fb = &first[static_cast<size_t>(b) * C];
                    for (int c = 0; c < ncoe; c++)
                        fb[c] += xn[c];
                }
            }

            // This comes before the updates, so a stop on the first pass leaves this stream's
            // mixtures as they were. Updates from earlier passes and earlier streams stay in
            // place.
            if (stopEarly) {
                for (int m = 0; m < nmix; m++) {
                    if (counts[m] < kMinFramesPerComponent) {
                        if (llOut)
                            *llOut = L;
                        return 0;
                    }
                }
            }

            // Which components get new parameters: hard mode needs one frame; a component
            // whose posteriors all underflowed (zero occupancy) keeps its parameters.
            auto updated = [&](int m) { return hard ? occ[m] >= 1.0 : occ[m] > 0.0; };

            // Means must be finished before the next loop, which measures deviations from the new
            // means. With one component and frames 1, 2 and 6, the mean becomes 3, the squared
            // deviations sum to 4 + 1 + 9 = 14 and the variance is 14 / 3.
            for (int m = 0; m < nmix; m++) {
                if (!updated(m))
                    continue;
                const double *fm = &first[static_cast<size_t>(m) * C];
                for (int c = 0; c < ncoe; c++)
                    st->mn[c][m] = fm[c] / occ[m];
            }
            for (int n = 0; n < nfr; n++) {
                const double *p = &post[static_cast<size_t>(n) * M];
                const float *xn = x[n];
                for (int m = 0; m < nmix; m++) {
                    if (p[m] == 0.0)
                        continue;
                    double *sm = &second[static_cast<size_t>(m) * C];
                    for (int c = 0; c < ncoe; c++) {
                        double d = xn[c] - st->mn[c][m];
                        sm[c] += p[m] * d * d;
                    }
                }
            }
            for (int m = 0; m < nmix; m++) {
                if (!updated(m))
                    continue;
                // A component holding 30 of 40 frames gets weight 0.75.
                st->wt[m] = occ[m] / nfr;
                const double *sm = &second[static_cast<size_t>(m) * C];
                for (int c = 0; c < ncoe; c++)
                    st->var[c][m] = std::max(sm[c] / occ[m], vfloor);
                // The constant depends on both the weight and the variances, so it is recomputed
                // after them; otherwise the next pass would score with stale values. It covers
                // nuse coefficients, although all ncoe are re-estimated.
                st->lconst[m] = calcIndepll(st->var, st->nuse, m, st->wt[m]);
            }

            // A rise in cost also ends the loop, because the difference is then negative. A fall
            // from 1250.0 to 1249.9995 stops it, and the earliest possible stop is at iter 1,
            // after two updates.
            if (iter > 0 && prevL - L <= kConvergence)
                break;
        }
        result = iter;
    }

    // L is restarted on each pass, so this is the cost of the last stream fitted, not a sum over
    // streams; it is 0 when none was fitted.
    if (llOut)
        *llOut = L;
    return result;
}

int ExpectMaxReestimate(HMMSET *hmm)
{
    if (hmm == nullptr)
        return 0;
    for (int i = 0; i < hmm->nModel; i++) {
        HMMMODEL *mod = &hmm->model[i];
        // Slots 0 and nState - 1 are the entry and exit states, which carry no statistics to fit.
        for (int j = 1; j < mod->nState - 1; j++)
            ExpectMaxReestimateState(hmm, mod->state[j], 1, nullptr, 0);
    }
    return hmm->nModel;
}
