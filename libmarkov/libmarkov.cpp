/*
 * Turns feature frames into costs, which are negative natural logs of probabilities, and prepares
 * the frames and the model set for that. A feature record is built by allocHMMFEATURES, read_fea
 * or the region functions, checked against a model set and normalised in place by
 * hmmsetProcessFeatures, and then scored frame by frame by lobsprob, which adds one cost per
 * stream that is not ignored. The probability floor, variance floor, error texts and the call
 * counter nlobsprob are process-wide variables changed without locking. Records own their arrays
 * and are released with freeHMMFEATURES, also when only partly built.
 */
#include "libmarkov.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// Costs, floors and error channels
// ---------------------------------------------------------------------------

extern "C" {

// The two floors belong together: -ln(1e-96) = 96 x 2.302585 = 221.0482. They are separate
// variables, so code that sets one directly must set the other as well.
QUORVEL_API double floorprob = 1e-96;
QUORVEL_API double floorprobLL = 221.0482;
QUORVEL_API int64_t nFloor = 0;

}

namespace {

constexpr size_t kErrBufSize = 1024;
char errBuf[kErrBufSize];
// Counts one more per message than is stored: "abc" writes four characters (with its line feed)
// but adds 5. It is therefore an upper bound on the text length and must be reset together with
// errBuf.
size_t errRunningLen = 0;  // grows by message length + 2 per message kept

int lastErrCode = 0;
char lastErrStr[256];

}  // namespace

// p > floorprob: -ln p, else the floor cost.
extern "C" double p2ll(double p)
{
    // A zero, negative or NaN p fails the comparison and also gets the floor cost, so the
    // logarithm sees only values above the floor.
    return p > floorprob ? -std::log(p) : floorprobLL;
}

// exp(-c)
extern "C" double ll2p(double c)
{
    return std::exp(-c);
}

// Hands out the floor cost and counts the request in nFloor; p2ll and lobsprob use floorprobLL
// directly and are not counted.
extern "C" double floorll(void)
{
    nFloor++;
    return floorprobLL;
}

// The logarithm is taken in double and then rounded to float. A float cannot hold 1e-96, which
// becomes 0 when passed in and so takes the zero branch: floorprob is then 0, and p2ll floors only
// values that are not positive, still at a cost of about 221.0482.
extern "C" void InitFloorProb(float f)
{
    if (f != 0.0f) {
        floorprob = f;
        floorprobLL = static_cast<float>(-std::log(static_cast<double>(f)));
    } else {
        floorprob = 0.0;
        floorprobLL = static_cast<float>(221.0482);
    }
}

// ln w - n ln sqrt(2 pi) - 0.5 sum_{i<n} ln var[i][m]
extern "C" double calcIndepll(double **var, int n, int m, double w)
{
    // The result is the part of a component's log density that does not depend on the observation.
    // For n = 1, a variance of 1 and w = 1 it is -0.9189. The variances and w must be positive for
    // it to be finite.
    const double lnSqrt2Pi = std::log(2.5066282746310002);
    double s = 0.0;
    for (int i = 0; i < n; i++)
        s += std::log(var[i][m]);
    return std::log(w) - n * lnSqrt2Pi - 0.5 * s;
}

// Appends the message and a line feed to the pending text. A message that does not fit is dropped
// whole rather than cut, while a shorter one may still be added later; into an empty buffer the
// longest that fits has 1021 characters.
extern "C" void hmmerr(const char *message)
{
    if (!message)
        return;
    size_t n = std::strlen(message);
    if (errRunningLen + n + 2 >= kErrBufSize)
        return;
    // The running length never falls below the text length, so this fits.
    size_t used = std::strlen(errBuf);
    std::memcpy(errBuf + used, message, n);
    errBuf[used + n] = '\n';
    errBuf[used + n + 1] = '\0';
    errRunningLen += n + 2;
}

// Hands the collected text over and starts afresh, so a second call straight after returns an
// empty string. The caller owns the copy and releases it with free.
extern "C" char *gethmmerr(void)
{
    char *copy = strdup(errBuf);
    errBuf[0] = '\0';
    errRunningLen = 0;
    return copy;
}

extern "C" int hmstateLastErrCode(void)
{
    return lastErrCode;
}

// The pointer leads to the static buffer itself: it must not be freed, and the next
// hmstateSetLastErr changes the text behind it.
extern "C" const char *hmstateLastErrStr(void)
{
    return lastErrStr;
}

// A negative code keeps the previous code and replaces only the text; a null text clears the text.
void hmstateSetLastErr(int code, const char *text)
{
    if (code >= 0)
        lastErrCode = code;
    if (!text)
        text = "";
    std::strncpy(lastErrStr, text, sizeof lastErrStr - 1);
    // strncpy writes no terminator when the text fills the space, so it is set here. Longer texts
    // are cut to 255 characters.
    lastErrStr[sizeof lastErrStr - 1] = '\0';
}

// ---------------------------------------------------------------------------
// Likelihood settings, Gaussian helpers and observation costs
// ---------------------------------------------------------------------------

#include "likelihood.h"

#include <cfloat>
#include <cstdio>

extern "C" {

// Number of finished lobsprob calls. While it is 0 lobsprob prints its inputs, so setting it back
// to 0 makes the next call print them again.
QUORVEL_API int32_t nlobsprob = 0;

}

namespace {

double vFloor = 0.0001;
double smoothfactmult = 0.95;

constexpr double kSqrt2Pi = 2.5066282746310002;

// stdev with the count as a double (the pooled count ncoe x frames may exceed an int).
double stdevN(double N, double sum, double sumsq)
{
    // Written as a negated test so that a NaN count also returns 0.
    if (!(N > 1.0))
        return 0.0;
    // Sample variance from running sums. The values 1, 2, 3 give N = 3, sum = 6 and sumsq = 14, so
    // r = (14 - 36 / 3) / 2 = 1.
    double r = (sumsq - sum * sum / N) / (N - 1.0);
    return std::sqrt(r < 0.0 ? 0.0 : r);
}

// Even index of the peak nearest to f among n values laid out as (frequency,
// bandwidth) pairs; peak(i) gives value i. Shared by matchPeak and lobsprob1,
// which reads its peak list from column 0 of a matrix.
template <class Peak>
int nearestPeak(int n, Peak peak, double f)
{
    // Frequencies must ascend and n must be even, or n - 2 would not be the index of a frequency.
    // With frequencies 500, 1500, 2500 (n = 6) and f = 1900, the loop stops at i = 4; 1900 is 400
    // above 1500 and 600 below 2500, so the result is index 2. A tie goes to the lower peak.
    if (n < 2)
        return 0;
    // This test also bounds the loop below: once f is under the last frequency, the search stops
    // there at the latest and needs no index check.
    if (f >= peak(n - 2))
        return n - 2;
    // With a single pair there is no value at index 2, so the search must not start.
    if (peak(0) >= f || n < 3)
        return 0;
    int i = 2;
    while (f > peak(i))
        i += 2;
    return (f - peak(i - 2) > peak(i) - f) ? i : i - 2;
}

}  // namespace

// Zero selects the default. It is stored as the float 0.95f, so it differs from the initial double
// 0.95 in the far digits.
extern "C" void InitSmoothFact(float f)
{
    smoothfactmult = (f != 0.0f) ? f : 0.95f;
}

// Returns the previous value, so a caller can change the floor for a while and put it back.
extern "C" double setFloorVariance(double v)
{
    double old = vFloor;
    vFloor = v;
    return old;
}

extern "C" double getFloorVariance(void)
{
    return vFloor;
}

// exp(-(x - mean)^2 / (2 sd^2)) / (sqrt(2 pi) sd)
extern "C" double dnorm(double x, double mean, double sd)
{
    // sd is a standard deviation, not a variance, and must not be zero.
    double z = x - mean;
    return 1.0 / (kSqrt2Pi * sd) * std::exp(-(z * z) / (2.0 * sd * sd));
}

// ln(1 / (sqrt(2 pi) sd)) - (x - mean)^2 / (2 sd^2)
extern "C" double ldnorm(double x, double mean, double sd)
{
    // The exponent is never passed through exp, so far values stay usable: at 40 standard
    // deviations with sd = 1, dnorm underflows to 0 while this gives about -800.92.
    double z = x - mean;
    return std::log(1.0 / (kSqrt2Pi * sd)) - (z * z) / (2.0 * sd * sd);
}

// sqrt((sumsq - sum^2 / N) / (N - 1)) for N > 1, else 0. The radicand can round
// slightly below zero for constant data; it is clamped there rather than giving NaN.
extern "C" double stdev(int n, double sum, double sumsq)
{
    return stdevN(n, sum, sumsq);
}

// (N - 1) sd^2 + N mean^2
extern "C" double sd2ss(int n, double mean, double sd)
{
    // Inverse of stdev: gives back the sum of squares from the count, mean and standard deviation.
    // N = 3, mean 2 and sd 1 give 2 + 12 = 14, the sumsq of 1, 2, 3. accumulateFeatures relies on
    // this pair to resume its sums.
    double N = n;
    return (N - 1.0) * sd * sd + mean * mean * N;
}

// 0.5 (x - mn[c][m])^2 / var[c][m] - lconst[m]
extern "C" double lobsprobMixture(float **obs, int frame, const CSTAT *dist, int c, int m)
{
    double v = dist->var[c][m];
    // The negated test also catches a NaN variance. DBL_MAX is the highest finite cost, so such a
    // component loses every comparison for the lowest one.
    if (!(v > 0.0))
        return DBL_MAX;
    double z = static_cast<double>(obs[frame][c]) - dist->mn[c][m];
    return 0.5 * z * z / v - dist->lconst[m];
}

// sum_{c<nuse} 0.5 (x_c - mn[c][m])^2 / var[c][m] - lconst[m]
extern "C" double lobsprobMixture2(float **obs, int frame, const CSTAT *dist, int m)
{
    const float *x = obs[frame];
    double q = 0.0;
    // Runs over nuse coefficients, which is the count quadraticBlock uses too; the two must agree
    // because mixtureCost switches between them.
    for (int c = 0; c < dist->nuse; c++) {
        double v = dist->var[c][m];
        if (!(v > 0.0)) {
            fprintf(stderr, "lobsprobMixture2: variance[%d][%d] = %f, returning DBL_MAX.\n", c, m, v);
            fflush(stderr);
            return DBL_MAX;
        }
        double z = static_cast<double>(x[c]) - dist->mn[c][m];
        q += 0.5 * z * z / v;
        // A sum that is not finite is reported but does not end the loop, so the message can
        // repeat for the coefficients that follow, and the returned cost is not finite either.
        if (!std::isfinite(q)) {
            fprintf(stderr, "lobsprobMixture2: ll=%f, c=%d, m=%d, z=%f, var=%f\n", q, c, m, z, v);
            fflush(stderr);
        }
    }
    return q - dist->lconst[m];
}

// Looks at coefficient c alone and returns the lowest component cost, with its index in best when
// best is not null. Equal costs keep the lower index. When no component qualifies, the result is
// DBL_MAX with index 0 and a message.
extern "C" double obsFindMixture(float **obs, int frame, const CSTAT *dist, int c, int *best)
{
    int b = 0;
    double bl = DBL_MAX;
    double x = obs[frame][c];
    for (int m = 0; m < dist->nmix; m++) {
        double v = dist->var[c][m];
        if (!(v > 0.0))
            continue;
        double z = x - dist->mn[c][m];
        double l = 0.5 * z * z / v - dist->lconst[m];
        if (l < bl) {
            bl = l;
            b = m;
        }
    }
    if (bl == DBL_MAX)
        fprintf(stderr, "obsFindMixture: bl=DBL_MAX m=%d\n", dist->nmix);
    if (best)
        *best = b;
    return bl;
}

// Scores whole rows through lobsprobMixture2, where obsFindMixture looks at one coefficient. Equal
// costs keep the lower index here too.
extern "C" double obsFindMixture2(float **obs, int frame, const CSTAT *dist, int *best)
{
    int b = 0;
    double bl = DBL_MAX;
    for (int m = 0; m < dist->nmix; m++) {
        double l = lobsprobMixture2(obs, frame, dist, m) + std::log(dist->wt[m]);
        if (l < bl) {
            bl = l;
            b = m;
        }
    }
    if (bl == DBL_MAX)
        fprintf(stderr, "obsFindMixture2: bl=DBL_MAX m=%d\n", dist->nmix);
    if (best)
        *best = b;
    return bl;
}

// sumProbLL over m of 0.5 (x_c - mn[c][m])^2 / var[c][m]
extern "C" double lobsprobCoeff(float **obs, int frame, const CSTAT *dist, int c, double *work)
{
    // work must have room for nmix values and is overwritten with the cost of each component.
    // lconst is not subtracted, so these are bare quadratic terms.
    double x = obs[frame][c];
    for (int m = 0; m < dist->nmix; m++) {
        double v = dist->var[c][m];
        if (v > 0.0) {
            double z = x - dist->mn[c][m];
            work[m] = 0.5 * z * z / v;
        } else {
            work[m] = DBL_MAX;
        }
    }
    return sumProbLL(work, dist->nmix);
}

namespace {

// Quadratic sums q[j] = sum_{c<nuse} 0.5 (x_c - mn[c][m0+j])^2 / var[c][m0+j] of N
// neighbouring components, coefficient by coefficient (the rows of mn and var run
// over components, so the N terms of a coefficient lie side by side). Each sum still
// adds its terms in coefficient order. Returns false when a variance is not positive
// or a sum is not finite; those components are redone by lobsprobMixture2. A zero
// variance leaves a sum that is not finite, a negative one (or -0) sets a sign bit:
// collecting sign bits, unlike a running minimum, keeps the loop vectorised.
template <int N>
bool quadraticBlock(const float *x, const CSTAT *dist, int m0, double *q)
{
    double acc[N];
    uint64_t signs[N];  // sign bits of the variances seen
    for (int j = 0; j < N; j++) {
        acc[j] = 0.0;
        signs[j] = 0;
    }
    for (int c = 0; c < dist->nuse; c++) {
        const double xc = x[c];
        const double *mn = dist->mn[c] + m0;
        const double *var = dist->var[c] + m0;
        for (int j = 0; j < N; j++) {
            const double v = var[j];
            const double z = xc - mn[j];
            acc[j] += 0.5 * z * z / v;
            signs[j] |= std::bit_cast<uint64_t>(v);
        }
    }
    // The sums are stored even when the block fails; the caller then recomputes them. isfinite
    // also catches a NaN variance, whose sum is NaN. These tests need IEEE infinities and NaN, so
    // compiler options that assume finite arithmetic would disable them.
    bool ok = true;
    for (int j = 0; j < N; j++) {
        q[j] = acc[j];
        ok = ok && !(signs[j] >> 63) && std::isfinite(acc[j]);
    }
    return ok;
}

}  // namespace

// -ln sum_m exp(work[m]), work[m] = lconst[m] - sum_{c<nuse} 0.5 (x_c - mn[c][m])^2 / var[c][m],
// summed as ln(sum_m exp(work[m] - llmax)) + llmax. Values equal those of lobsprobMixture2.
namespace {

double mixtureCost(float **obs, int frame, const CSTAT *dist, double *work)
{
    // The components are covered by blocks of 16 and then at most one block each of 8, 4, 2 and 1:
    // nmix = 23 is split as 16 + 4 + 2 + 1. work needs room for nmix values.
    const int nmix = dist->nmix;
    const float *x = obs[frame];
    bool ok = true;
    int m = 0;
    for (; m + 16 <= nmix; m += 16)
        ok = quadraticBlock<16>(x, dist, m, work + m) && ok;
    if (m + 8 <= nmix) {
        ok = quadraticBlock<8>(x, dist, m, work + m) && ok;
        m += 8;
    }
    if (m + 4 <= nmix) {
        ok = quadraticBlock<4>(x, dist, m, work + m) && ok;
        m += 4;
    }
    if (m + 2 <= nmix) {
        ok = quadraticBlock<2>(x, dist, m, work + m) && ok;
        m += 2;
    }
    if (m < nmix)
        ok = quadraticBlock<1>(x, dist, m, work + m) && ok;

    // The largest term is factored out because exp of a large negative number underflows. For
    // terms -1000 and -1001 both exponentials would be 0; shifted, s = 1 + 0.3679, and the cost is
    // 1000 - ln 1.3679 = 999.6867.
    double llmax = -DBL_MAX;
    for (m = 0; m < nmix; m++) {
        // One refused block sends all components through lobsprobMixture2, which names the
        // coefficient at fault. A component with a bad variance then has the term -DBL_MAX and
        // adds nothing next to an ordinary one. work changes here from costs to log terms, which
        // lobsprob0Normalize needs.
        double l = ok ? -(work[m] - dist->lconst[m]) : -lobsprobMixture2(obs, frame, dist, m);
        work[m] = l;
        if (l > llmax)
            llmax = l;
    }
    double s = 0.0;
    for (m = 0; m < nmix; m++)
        s += std::exp(work[m] - llmax);
    double s2 = llmax + std::log(s);
    // An empty mixture also ends up here: s is 0, its logarithm is minus infinity, and the
    // returned cost is infinite.
    if (!std::isfinite(s2)) {
        fprintf(stderr, "lobsprob0: s2=%f, s=%f, llmax=%f, wk=", s2, s, llmax);
        for (m = 0; m < nmix; m++)
            fprintf(stderr, "%f ", work[m]);
        fprintf(stderr, "\n");
    }
    return -s2;
}

}  // namespace

extern "C" double lobsprob0(float **obs, int frame, const CSTAT *dist, double *work)
{
    return mixtureCost(obs, frame, dist, work);
}

// Turns the log terms left in work by lobsprob0 into each component's share of the frame, which
// add up to 1. Terms -1000 and -1001 with cost 999.6867 become 0.731 and 0.269. The cost itself is
// returned unchanged.
extern "C" double lobsprob0Normalize(float **obs, int frame, const CSTAT *dist, double *work)
{
    double cost = lobsprob0(obs, frame, dist, work);
    for (int m = 0; m < dist->nmix; m++)
        work[m] = std::exp(work[m] + cost);
    return cost;
}

// The result is an index into peaks, not a pair number: the frequency is at that index and its
// bandwidth at the next one.
extern "C" int matchPeak(int n, const double *peaks, double f)
{
    return nearestPeak(n, [peaks](int i) { return peaks[i]; }, f);
}

// 1e-5 + sum over pairs (f, b) of (f - P_k)^2 / V_k + (b - P_{k+1})^2 / V_{k+1}, with
// P = column 0 of mn, V = column 0 of var and k the nearest peak. An odd trailing value
// of the row has no partner and is left out.
extern "C" double lobsprob1(float **obs, int frame, const CSTAT *dist)
{
    const float *row = obs[frame];
    const int n = dist->ncoe & ~1;
    double **mn = dist->mn;
    double **var = dist->var;
    auto peak = [mn](int i) { return mn[i][0]; };
    double s = 1e-5;
    for (int i = 0; i + 1 < n; i += 2) {
        double f = row[i];
        double b = row[i + 1];
        // Each observed pair is matched on its own by frequency alone, so two pairs may choose the
        // same model peak and another peak may stay unmatched. The bandwidth is then compared with
        // that of the chosen peak.
        int k = nearestPeak(n, peak, f);
        double df = f - mn[k][0];
        double db = b - mn[k + 1][0];
        s += df * df / var[k][0] + db * db / var[k + 1][0];
    }
    return s;
}

namespace {

// sum is the running total of lobsprob up to and including this stream, not the cost of the stream
// alone. Means and variances are printed for component 0 only.
void traceFrame(int phone, int mID, int frame, const HMMFEASTREAM *fs, int stream, double sum,
                const CSTAT *dist)
{
    printf("phone=%d, mID=%d, frame=%d/%d, stream=%d, p=%f\n", phone, mID, frame, fs->nfr, stream, sum);
    if (fs->type == STREAM_DISCRETE) {
        int label = static_cast<const short *>(fs->data)[frame];
        double cost = (label >= 0 && label < dist->ncoe) ? dist->mn[label][0] : floorprobLL;
        printf("  label=%d, cost=%f\n", label, cost);
        return;
    }
    const float *x = static_cast<float **>(fs->data)[frame];
    printf("  obs=");
    for (int c = 0; c < fs->ncoe; c++)
        printf("%f ", x[c]);
    printf("\n  mn=");
    for (int c = 0; c < dist->ncoe; c++)
        printf("%f ", dist->mn[c][0]);
    printf("\n  var=");
    for (int c = 0; c < dist->ncoe; c++)
        printf("%f ", dist->var[c][0]);
    printf("\n");
}

}  // namespace

// sum over streams not ignored of the stream cost: lobsprob0 (continuous),
// 0.5 lobsprob1 (fbpairs) or the label's stored cost (discrete).
extern "C" double lobsprob(int frame, HMMFEATURES *fea, int phone, int mID, HMMSET *hmm, double *work)
{
    const HMMMODEL *model = &hmm->model[phone];
    const HMSTATE *st = model->state[mID];
    // A tied state borrows the statistics of another, possibly through several links, so the chain
    // must end in an untied state or this loop would not finish.
    while (st->tie)
        st = st->tie;
    double sum = 0.0;
    for (int i = 0; i < fea->nStream; i++) {
        // Index i addresses the model's stream, the frame data and the state's statistics alike,
        // so all three must have the same stream order.
        if (hmm->stream[i].ignore)
            continue;
        const HMMFEASTREAM *fs = &fea->dstream[i];
        const CSTAT *dist = &st->stat[i];
        // The cost formula follows the type in the feature record, not the one in the model set.
        switch (fs->type) {
        case STREAM_CONTINUOUS:
            // work is shared by the streams and needs room for the largest mixture; afterwards it
            // holds the terms of the last continuous stream only.
            sum += mixtureCost(static_cast<float **>(fs->data), frame, dist, work);
            break;
        case STREAM_FBPAIRS:
            sum += 0.5 * lobsprob1(static_cast<float **>(fs->data), frame, dist);
            break;
        case STREAM_DISCRETE: {
            int label = static_cast<const short *>(fs->data)[frame];
            // dist->ncoe is the number of levels here, and mn[label][0] is added as a cost just as
            // it is stored. A label outside the levels costs the floor, so the frame can still be
            // scored.
            if (label >= 0 && label < dist->ncoe) {
                sum += dist->mn[label][0];
            } else {
                fprintf(stderr, "lobsprob: label %d of frame %d outside the %d levels of stream %d\n",
                        label, frame, dist->ncoe, i);
                sum += floorprobLL;
            }
            break;
        }
        default:
            fprintf(stderr, "Invalid stream type!\n");
            break;
        }
        if (!std::isfinite(sum))
            fprintf(stderr, "lobsprob: frame %d in %s.%d stream %d gave %f!\n", frame, model->name, mID, i,
                    sum);
        if (nlobsprob == 0 && fs->type >= STREAM_CONTINUOUS && fs->type <= STREAM_FBPAIRS)
            traceFrame(phone, mID, frame, fs, i, sum, dist);
    }
    nlobsprob++;
    return sum;
}

// ---------------------------------------------------------------------------
// Feature frames: HMMFEATURES records, FEA input, regions, time conversions,
// checking and normalisation against a model set, name lookups
// ---------------------------------------------------------------------------

#include "hmmfeatures.h"
#include "allocsp.h"
#include "deltas.h"
#include "feaio.h"
#include "textfn.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Releases the data of streams 0..n-1 (labels with free, rows with free2d).
void freeStreams(HMMFEASTREAM *ds, int n)
{
    // Entries without data are skipped, which lets a caller hand over an array it has filled only
    // in part. The type must be right whenever data is set, since it selects how the data is
    // released.
    for (int i = 0; i < n; i++) {
        if (!ds[i].data)
            continue;
        if (ds[i].type == STREAM_DISCRETE)
            free(ds[i].data);
        else
            free2d(static_cast<void **>(ds[i].data));
    }
}

float **newRows(int nfr, int ncoe)
{
    return reinterpret_cast<float **>(alloc2d(static_cast<uint64_t>(nfr), static_cast<uint64_t>(ncoe),
                                              sizeof(float)));
}

// Lets FeaHandle close the file on whichever path read_fea returns.
struct FeaCloser {
    void operator()(FEAFILE *f) const { closefea(f); }
};
using FeaHandle = std::unique_ptr<FEAFILE, FeaCloser>;

// Shared failure exit of read_fea: reports, releases what was built and returns null. fea may be
// null, as it is before the record exists.
HMMFEATURES *readFeaFail(HMMFEATURES *fea)
{
    fprintf(stderr, "read_fea: Error return 2\n");
    fflush(stderr);
    freeHMMFEATURES(fea);
    return nullptr;
}

}  // namespace

extern "C" HMMFEATURES *allocHMMFEATURES(int nstream, int nfr, const int *ncoe, int withTimes)
{
    if (nstream < 0 || nfr < 0 || (nstream > 0 && !ncoe))
        return nullptr;
    auto *fea = static_cast<HMMFEATURES *>(calloc(1, sizeof(HMMFEATURES)));
    if (!fea)
        return nullptr;
    // At least one element is requested, since calloc may return null for a size of zero and that
    // would look like a failure.
    fea->dstream = static_cast<HMMFEASTREAM *>(calloc(nstream > 0 ? nstream : 1, sizeof(HMMFEASTREAM)));
    fea->frmcost = static_cast<double *>(malloc((nfr > 0 ? nfr : 1) * sizeof(double)));
    if (withTimes)
        fea->times = static_cast<float *>(calloc(nfr > 0 ? nfr : 1, sizeof(float)));
    if (!fea->dstream || !fea->frmcost || (withTimes && !fea->times)) {
        freeHMMFEATURES(fea);
        return nullptr;
    }
    // The stream count is set only once dstream is known to exist, and before the rows are
    // allocated, so freeHMMFEATURES releases exactly what has been made when a later step fails.
    fea->nfr = nfr;
    fea->nStream = nstream;
    // Frame costs start at 1 here, while read_fea and fearegion leave them at 0.
    for (int i = 0; i < nfr; i++)
        fea->frmcost[i] = 1.0;
    for (int i = 0; i < nstream; i++) {
        HMMFEASTREAM *s = &fea->dstream[i];
        s->type = STREAM_CONTINUOUS;
        s->nfr = s->nalloc = nfr;
        s->ncoe = ncoe[i];
        s->data = ncoe[i] >= 0 ? newRows(nfr, ncoe[i]) : nullptr;
        if (!s->data) {
            freeHMMFEATURES(fea);
            return nullptr;
        }
    }
    return fea;
}

// Works on a record at any stage of building, provided it came from calloc: pointers not yet set
// are null. The streams go first because their data is reached through dstream.
extern "C" void freeHMMFEATURES(HMMFEATURES *fea)
{
    if (!fea)
        return;
    if (fea->dstream)
        freeStreams(fea->dstream, fea->nStream);
    free(fea->dstream);
    free(fea->frmcost);
    free(fea->times);
    free(fea);
}

// Stream 0: the file's coefficients; stream 1: d/dt of stream 0 and stream 2: d/dt of
// stream 1, by regression over deltawin frames (calcDelta), per millisecond.
extern "C" HMMFEATURES *read_fea(const char *name, int nstream, int deltawin)
{
    if (!name)
        name = "";
    std::vector<char> path(name, name + strlen(name));
    path.resize(path.size() + 8, '\0');  // room for "." + "fea" + terminator
    defext(path.data(), "fea");

    FeaHandle file(openfea(path.data(), "r", nullptr));
    if (!file && access(path.data(), R_OK) == 0)
        return readFeaFail(nullptr);  // opened, but its header was refused
    if (!file) {
        fprintf(stderr, "read_fea: Error return 1 openfea failed for %s\n", path.data());
        fflush(stderr);
        return nullptr;
    }
    const int C = file->ncoe;
    const int N = file->nfr;
    const float step = file->step;
    const bool pitchSync = (step == 0.0f);

    // The header's sizes must describe frames that the file really holds.
    struct stat sb;
    // A step of 0 marks pitch-synchronous frames, whose first column is the frame time and not a
    // coefficient: 13 columns then give K = 12.
    const int K = pitchSync ? C - 1 : C;
    // The test on step is negated so that NaN is refused along with negative values.
    if (nstream < 1 || N < 0 || C < 1 || K < 1 || !(step >= 0.0f) || fstat(file->fd, &sb) != 0)
        return readFeaFail(nullptr);
    const uint64_t frameBytes = static_cast<uint64_t>(C) * sizeof(float);
    // Dividing the file size avoids a product of N and frameBytes that a wrong header could
    // inflate. With 13 columns a frame takes 52 bytes, so a file of 5224 bytes holds at most (5224
    // - 24) / 52 = 100 frames. The size is compared with 24 first because the unsigned subtraction
    // would wrap.
    if (sb.st_size < 24 || static_cast<uint64_t>(N) > (static_cast<uint64_t>(sb.st_size) - 24) / frameBytes)
        return readFeaFail(nullptr);
    if (nstream > 1 && N == 1) {
        // One frame has no neighbours to take a derivative over.
        fprintf(stderr, "read_fea: %s has a single frame, no derivatives can be computed\n", path.data());
        return readFeaFail(nullptr);
    }

    auto *fea = static_cast<HMMFEATURES *>(calloc(1, sizeof(HMMFEATURES)));
    if (!fea)
        return readFeaFail(nullptr);
    fea->dstream = static_cast<HMMFEASTREAM *>(calloc(nstream, sizeof(HMMFEASTREAM)));
    fea->frmcost = static_cast<double *>(calloc(N > 0 ? N : 1, sizeof(double)));
    if (pitchSync)
        fea->times = static_cast<float *>(calloc(N > 0 ? N : 1, sizeof(float)));
    if (!fea->dstream || !fea->frmcost || (pitchSync && !fea->times))
        return readFeaFail(fea);
    // Set before the rows are allocated so that a failure part way releases the streams already
    // made; the rest have null data from calloc.
    fea->nStream = nstream;
    for (int i = 0; i < nstream; i++) {
        HMMFEASTREAM *s = &fea->dstream[i];
        s->type = STREAM_CONTINUOUS;
        s->nfr = s->nalloc = N;
        s->ncoe = K;
        s->data = newRows(N, K);
        if (!s->data)
            return readFeaFail(fea);
    }

    float **x0 = static_cast<float **>(fea->dstream[0].data);
    if (!pitchSync) {
        ssize_t want = static_cast<ssize_t>(static_cast<uint64_t>(N) * frameBytes);
        if (N > 0 && readfeaALL(file.get(), x0) != want)
            return readFeaFail(fea);
    } else {
        std::vector<float> frame(N > 0 ? C : 0);  // C is bounded by the file size only when N > 0
        for (int i = 0; i < N; i++) {
            if (readfea(file.get(), frame.data()) != static_cast<ssize_t>(frameBytes))
                return readFeaFail(fea);
            fea->times[i] = frame[0];
            std::memcpy(x0[i], frame.data() + 1, K * sizeof(float));
        }
    }
    fea->nfr = N;
    fea->type = file->type;
    fea->win = file->win;
    fea->step = step;
    fea->srate = file->srate;
    // The file is closed before the derivatives are computed, so whatever is needed from its
    // header must be copied above this line.
    file.reset();

    if (nstream > 1 && N > 0) {
        // Column tracks are gathered a block of columns at a time, so that each pass
        // over the rows moves several columns.
        constexpr int kBlock = 8;
        // With a fixed step there are no frame times, so this pair carrying the step is passed to
        // calcDelta in their place.
        const float tstep[2] = {-1.0f, step};
        const float *t = pitchSync ? fea->times : tstep;
        const size_t n = static_cast<size_t>(N);
        // x and d hold whole columns one after another: column b of the block at frame i is at b *
        // n + i, so calcDelta gets each track as one run of N values. K = 20 is handled as blocks
        // of 8, 8 and 4 columns.
        std::vector<float> x(kBlock * n), d(kBlock * n);
        float **x1 = static_cast<float **>(fea->dstream[1].data);
        float **x2 = nstream > 2 ? static_cast<float **>(fea->dstream[2].data) : nullptr;
        for (int j0 = 0; j0 < K; j0 += kBlock) {
            const int nb = std::min(kBlock, K - j0);
            for (size_t i = 0; i < n; i++)
                for (int b = 0; b < nb; b++)
                    x[b * n + i] = x0[i][j0 + b];
            for (int b = 0; b < nb; b++)
                calcDelta(N, &x[b * n], &d[b * n], t, deltawin);
            for (size_t i = 0; i < n; i++)
                for (int b = 0; b < nb; b++)
                    x1[i][j0 + b] = d[b * n + i];
            if (!x2)
                continue;
            // The second derivative is taken from the first, still held in d. x can serve as the
            // output because its original tracks are no longer needed.
            for (int b = 0; b < nb; b++)
                calcDelta(N, &d[b * n], &x[b * n], t, deltawin);
            for (size_t i = 0; i < n; i++)
                for (int b = 0; b < nb; b++)
                    x2[i][j0 + b] = x[b * n + i];
        }
    }
    return fea;
}

extern "C" HMMFEATURES *fearegion(int first, int last, HMMFEATURES *fea)
{
    if (!fea)
        return nullptr;
    // Both ends are inclusive. Only the end is clipped: with 100 frames, 90..120 becomes 90..99,
    // or 10 frames, while a negative start or a start past the end is refused.
    if (last >= fea->nfr)
        last = fea->nfr - 1;
    if (first < 0 || first > last) {
        fprintf(stderr, "fearegion: frames %d..%d are not within 0..%d\n", first, last, fea->nfr - 1);
        return nullptr;
    }
    const int n = last - first + 1;
    auto *r = static_cast<HMMFEATURES *>(calloc(1, sizeof(HMMFEATURES)));
    if (!r)
        return nullptr;
    r->dstream = static_cast<HMMFEASTREAM *>(calloc(fea->nStream > 0 ? fea->nStream : 1, sizeof(HMMFEASTREAM)));
    // Frame costs are not taken over from fea; they are 0 in the region.
    r->frmcost = static_cast<double *>(calloc(n, sizeof(double)));
    if (!r->dstream || !r->frmcost) {
        freeHMMFEATURES(r);
        return nullptr;
    }
    r->nfr = n;
    r->type = fea->type;
    r->win = fea->win;
    r->step = fea->step;
    r->srate = fea->srate;
    for (int i = 0; i < fea->nStream; i++) {
        const HMMFEASTREAM *src = &fea->dstream[i];
        HMMFEASTREAM *dst = &r->dstream[i];
        dst->type = src->type;
        dst->ncoe = src->ncoe;
        dst->nfr = dst->nalloc = n;
        r->nStream = i + 1;  // streams released on failure
        if (src->type == STREAM_DISCRETE) {
            auto *labels = static_cast<short *>(malloc(n * sizeof(short)));
            if (!labels) {
                freeHMMFEATURES(r);
                return nullptr;
            }
            std::memcpy(labels, static_cast<const short *>(src->data) + first, n * sizeof(short));
            dst->data = labels;
        } else {
            float **rows = newRows(n, src->ncoe);
            if (!rows) {
                freeHMMFEATURES(r);
                return nullptr;
            }
            float **from = static_cast<float **>(src->data);
            for (int f = 0; f < n; f++)
                std::memcpy(rows[f], from[first + f], src->ncoe * sizeof(float));
            dst->data = rows;
        }
    }
    if (fea->step == 0.0f && fea->times) {
        r->times = static_cast<float *>(malloc(n * sizeof(float)));
        if (!r->times) {
            freeHMMFEATURES(r);
            return nullptr;
        }
        // Times are copied unshifted, so they still count from the start of the original record,
        // not of the region.
        std::memcpy(r->times, fea->times + first, n * sizeof(float));
    }
    return r;
}

extern "C" HMMFEATURES *fearegiont(HMMFEATURES *fea, float t0, float t1)
{
    if (!fea)
        return nullptr;
    int first = 0, last = 0;
    if (fea->step > 0.0f) {
        // The start is rounded down and the end to the nearest frame. With a step of 5, t0 = 12
        // and t1 = 23 give first = 2 and last = (23 + 2.5) / 5 = 5.1, cut to 5.
        first = static_cast<int>(t0 / fea->step);
        last = static_cast<int>((static_cast<double>(t1) + static_cast<double>(fea->step) / 2.0) /
                                static_cast<double>(fea->step));
    } else if (fea->times) {
        // first becomes the last frame whose time is not after t0, or 0 if there is none; last is
        // the last frame before t1, but never less than first. For times 0, 4, 9, 15 with t0 = 5
        // and t1 = 15 the region is frames 1..2, as a frame exactly at t1 is left out.
        int i = 0;
        for (; i < fea->nfr && t0 >= fea->times[i]; i++)
            first = i;
        last = first;
        for (i = first + 1; i < fea->nfr && t1 > fea->times[i]; i++)
            last = i;
    } else {
        last = fea->nfr - 1;
    }
    return fearegion(first, last, fea);
}

extern "C" int usec2frame(int64_t usec, HMMFEATURES *fea)
{
    double t = usec / 1000.0;
    // Rounds to the nearest frame: 12600 microseconds with a step of 5 ms give 2.52 + 0.5, cut to
    // 3. The result is not limited to the frames the record has.
    if (fea->step > 0.0f || !fea->times)
        return static_cast<int>(t / fea->step + 0.5);
    const float *times = fea->times;
    int f = 0, i = 0;
    while (i < fea->nfr && t > times[i]) {
        f = i;
        i++;
    }
    // f is the last frame before t and i the one after it; the closer one wins and a tie stays
    // with f. For times 0, 4, 9 and t = 7 the distances are 3 and 2, so the result is 2. Past the
    // last frame there is no later neighbour and f stays.
    if (i > 0 && i < fea->nfr && t - times[f] > times[i] - t)
        f++;
    return f;
}

// For records with frame times, frame must lie within 0..nfr-1 because it indexes them; with a
// fixed step any number is simply multiplied.
extern "C" float frame2msec(int frame, HMMFEATURES *fea)
{
    if (fea->step == 0.0f && fea->times)
        return fea->times[frame];
    return fea->step * static_cast<float>(frame);
}

extern "C" void zero2d(int rows, int cols, int **a)
{
    if (!a || rows <= 0 || cols <= 0)
        return;
    // Clears everything in one sweep from the first row, so the rows must lie one after another in
    // a single block.
    std::memset(a[0], 0, static_cast<size_t>(rows) * static_cast<size_t>(cols) * sizeof(int));
}

namespace {

[[noreturn]] void featureMismatchExit()
{
    fflush(stderr);
    exit(1);
}

// Phase 1: counts and time base of one record against the model set.
void checkFeatures(HMMSET *hmm, const HMMFEATURES *fea, int *errors)
{
    // Ends the process at once, because the loop below indexes the feature streams with the model
    // set's count. Coefficient mismatches are only counted, so all of them are printed before the
    // exit.
    if (fea->nStream != hmm->nStream) {
        fprintf(stderr, "Stream count mismatch, hmm->nStream=%d, fea->nStream=%d\n", hmm->nStream,
                fea->nStream);
        featureMismatchExit();
    }
    for (int k = 0; k < hmm->nStream; k++) {
        // A discrete stream's frames hold one label each (ncoe 1).
        const int have = fea->dstream[k].ncoe;
        const bool ok = have == hmm->stream[k].ncoe || (hmm->stream[k].type == STREAM_DISCRETE && have == 1);
        if (!ok) {
            fprintf(stderr, "Coefficient count mismatch, hmm->stream[%d].ncoe=%d, fea->dstream[%d].ncoe=%d\n", k,
                    hmm->stream[k].ncoe, k, fea->dstream[k].ncoe);
            (*errors)++;
        }
    }
    if (hmm->nStream > 0) {
        HMMSTREAM *s0 = &hmm->stream[0];
        // Window and step are compared for stream 0 only. A difference is not an error: the model
        // set takes over the record's value, so later records in the same call are compared with
        // that one.
        if (s0->win != fea->win) {
            fprintf(stderr, "Window size mismatch, hmm->stream[0].win=%f, using fea->win=%f\n", s0->win, fea->win);
            s0->win = fea->win;
        }
        if (s0->step != fea->step) {
            // A fixed step cannot be reconciled with pitch-synchronous frames, so a zero on just
            // one side counts as an error instead of being adopted.
            if (s0->step == 0.0f || fea->step == 0.0f) {
                fprintf(stderr, "Pitch synchronous mismatch, hmm->stream[0].step=%f, fea->step=%f. Exitting!\n",
                        s0->step, fea->step);
                (*errors)++;
            } else {
                fprintf(stderr, "Step size mismatch, hmm->stream[0].step=%f, using fea->step=%f\n", s0->step,
                        fea->step);
                s0->step = fea->step;
            }
        }
    }
    if (*errors != 0)
        featureMismatchExit();
}

// Whether a model stream has real-valued frames in fea (continuous or fbpairs on both sides).
bool realStream(const HMMSET *hmm, const HMMFEATURES *fea, int k)
{
    return hmm->stream[k].type != STREAM_DISCRETE && fea->dstream[k].type != STREAM_DISCRETE &&
           fea->dstream[k].data != nullptr;
}

// Phase 2: folds the frames of all records into totobs, cstat (mean and standard
// deviation per coefficient), max, min and weights of every non-discrete stream.
void accumulateFeatures(HMMSET *hmm, HMMFEATURES **feas, int nfeas)
{
    const int ns = hmm->nStream;
    int maxNcoe = 0;
    for (int k = 0; k < ns; k++)
        maxNcoe = std::max(maxNcoe, hmm->stream[k].ncoe);
    // Two sets of sums are kept. cstat continues over all frames ever folded in, while these hold
    // only the frames of this call and serve the coefficient weights.
    std::vector<double> stcmn(static_cast<size_t>(ns) * maxNcoe), stcvar(stcmn.size());
    std::vector<double> sttmn(ns), sttvar(ns);
    auto cmn = [&](int k, int c) -> double & { return stcmn[static_cast<size_t>(k) * maxNcoe + c]; };
    auto cvar = [&](int k, int c) -> double & { return stcvar[static_cast<size_t>(k) * maxNcoe + c]; };

    // Mean and standard deviation back to sums. Without earlier frames the sums are
    // zero (sd2ss of no values would give -sd^2).
    for (int k = 0; k < ns; k++) {
        HMMSTREAM *s = &hmm->stream[k];
        if (s->type == STREAM_DISCRETE)
            continue;
        const float tot = static_cast<float>(hmm->totobs);
        for (int c = 0; c < s->cstat.ncoe; c++) {
            if (hmm->totobs <= 0) {
                s->cstat.var[c][0] = 0.0;
                s->cstat.mn[c][0] = 0.0;
                continue;
            }
            // Between calls cstat.var holds a standard deviation, not a variance. It must be
            // converted before the next line, since sd2ss needs the mean that is overwritten
            // there.
            s->cstat.var[c][0] = sd2ss(hmm->totobs, s->cstat.mn[c][0], s->cstat.var[c][0]);
            s->cstat.mn[c][0] = s->cstat.mn[c][0] * tot;
        }
    }

    int callFrames = 0;
    for (int r = 0; r < nfeas; r++) {
        HMMFEATURES *fea = feas[r];
        for (int n = 0; n < fea->nfr; n++) {
            for (int k = 0; k < ns; k++) {
                if (!realStream(hmm, fea, k))
                    continue;
                HMMSTREAM *s = &hmm->stream[k];
                const float *row = static_cast<float **>(fea->dstream[k].data)[n];
                const int ncoe = std::min(s->ncoe, fea->dstream[k].ncoe);
                for (int c = 0; c < ncoe; c++) {
                    const float x = row[c];
                    // Maximum and minimum are tested separately, without an else, because one
                    // value can set both.
                    if (x > s->max[c])
                        s->max[c] = x;
                    if (x < s->min[c])
                        s->min[c] = x;
                    const double xd = x;
                    cmn(k, c) += xd;
                    cvar(k, c) += xd * xd;
                    sttmn[k] += xd;
                    sttvar[k] += xd * xd;
                    s->cstat.mn[c][0] += xd;
                    s->cstat.var[c][0] += xd * xd;
                    if (s->type == STREAM_CONTINUOUS && std::isnan(s->cstat.var[c][0])) {
                        fprintf(stderr, "nan on stream=%d, coe=%d, frm=%d\n", k, c, n);
                        fflush(stderr);
                    }
                }
            }
            // Counts frames, not values or streams, so it is the count that fits every single
            // coefficient.
            hmm->totobs++;
            callFrames++;
        }
    }

    const float tot = static_cast<float>(hmm->totobs);
    for (int k = 0; k < ns; k++) {
        HMMSTREAM *s = &hmm->stream[k];
        if (s->type == STREAM_DISCRETE)
            continue;
        for (int c = 0; c < s->cstat.ncoe; c++) {
            // Uses the sum in mn and therefore has to come before mn is divided down to the mean.
            double sd = stdev(hmm->totobs, s->cstat.mn[c][0], s->cstat.var[c][0]);
            s->cstat.var[c][0] = sd;
            s->cstat.mn[c][0] = hmm->totobs > 0 ? s->cstat.mn[c][0] / tot : 0.0;
            if (std::isnan(sd)) {
                fprintf(stderr, "Resetting cstat->var[%d][0] to 1.0 from NAN\n", c);
                fflush(stderr);
                s->cstat.var[c][0] = 1.0;
            }
        }
        // Coefficient weights from this call's frames only.
        const double T = callFrames;
        const double pooled = static_cast<double>(s->ncoe) * T;
        for (int c = 0; c < s->ncoe; c++) {
            cvar(k, c) = stdevN(T, cmn(k, c), cvar(k, c));
            cmn(k, c) = cmn(k, c) / T;
        }
        sttvar[k] = stdevN(pooled, sttmn[k], sttvar[k]);
        sttmn[k] = sttmn[k] / pooled;
        // A weight is the coefficient's spread relative to that of all the stream's values pooled:
        // standard deviations of 2 and 4 give 0.5. A stream without any spread, or a call without
        // frames, gives 0.
        for (int c = 0; c < s->ncoe; c++)
            s->weights[c] = sttvar[k] > 0.0 ? static_cast<float>(cvar(k, c) / sttvar[k]) : 0.0f;
    }
}

}  // namespace

// x = (float)(scalefact (x - mean_c) / sd_c) for every leading non-discrete stream,
// 0 where sd_c is not positive.
extern "C" void hmmsetProcessFeatures(HMMSET *hmm, HMMFEATURES **feas, int nfeas, int accumulate)
{
    if (!hmm || !feas || nfeas <= 0)
        return;
    // All records are checked before any is changed or folded into the statistics.
    int errors = 0;
    for (int r = 0; r < nfeas; r++)
        checkFeatures(hmm, feas[r], &errors);

    // Has to run before the scaling below, which overwrites the raw values in place. Without
    // accumulate, the statistics already in the set are applied. A record must go through the
    // scaling once only, as a second call would scale it again.
    if (accumulate)
        accumulateFeatures(hmm, feas, nfeas);

    const double scale = hmm->scalefact;
    for (int k = 0; k < hmm->nStream && hmm->stream[k].type != STREAM_DISCRETE; k++) {
        const CSTAT *cs = &hmm->stream[k].cstat;
        for (int c = 0; c < hmm->stream[k].ncoe && c < cs->ncoe; c++) {
            const double mean = cs->mn[c][0];
            const double sd = cs->var[c][0];
            for (int r = 0; r < nfeas; r++) {
                if (!realStream(hmm, feas[r], k))
                    continue;
                float **rows = static_cast<float **>(feas[r]->dstream[k].data);
                for (int n = 0; n < feas[r]->nfr; n++) {
                    float &x = rows[n][c];
                    // With a scale of 0.25, mean 10 and sd 4, a value of 18 becomes 0.25 x 8 / 4 =
                    // 0.5.
                    x = sd > 0.0 ? static_cast<float>(scale * (x - mean) / sd) : 0.0f;
                }
            }
        }
    }
}

extern "C" int hmmsetGetStreamLabelOffset(HMMSET *hmm, int stream, const char *label)
{
    if (!hmm || stream < 0 || stream >= hmm->nStreamRec || hmm->stream[stream].type != STREAM_DISCRETE) {
        fprintf(stderr, "Stream is not discrete.\n");
        return -1;
    }
    const HMMSTREAM *s = &hmm->stream[stream];
    // A null label or a stream without names skips the search and is reported as not found. The
    // index returned is the label number that lobsprob uses to pick a stored cost.
    for (int i = 0; s->names && label && i < s->ncoe; i++)
        if (s->names[i] && std::strcmp(s->names[i], label) == 0)
            return i;
    fprintf(stderr, "Label '%s' not found.\n", label ? label : "");
    return -1;
}

extern "C" const char *hmmsetGetStreamLabel(HMMSET *hmm, int stream, int index)
{
    if (!hmm || stream < 0 || stream >= hmm->nStreamRec || hmm->stream[stream].type != STREAM_DISCRETE) {
        fprintf(stderr, "Stream is not discrete.\n");
        return nullptr;
    }
    const HMMSTREAM *s = &hmm->stream[stream];
    // Returns null without a message here, unlike the case of a stream that is not discrete.
    if (!s->names || index < 0 || index >= s->ncoe)
        return nullptr;
    // The text belongs to the model set and must not be freed; an entry may itself be null.
    return s->names[index];
}

// Returns the first match if names repeat, and searches the nStream main streams only, whereas the
// label functions accept indices up to nStreamRec.
extern "C" int hmmsetGetStreamID(HMMSET *hmm, const char *name)
{
    if (!hmm || !name)
        return -1;
    for (int i = 0; i < hmm->nStream; i++)
        if (std::strcmp(hmm->stream[i].name, name) == 0)
            return i;
    return -1;
}

// Models without a name are passed over, and the first match wins. The index can be given to
// lobsprob as phone.
extern "C" int hmmsetGetModelID(HMMSET *hmm, const char *name)
{
    if (!hmm || !name)
        return -1;
    for (int i = 0; i < hmm->nModel; i++)
        if (hmm->model[i].name && std::strcmp(hmm->model[i].name, name) == 0)
            return i;
    return -1;
}
