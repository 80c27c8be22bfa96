#include "libmarkov.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// Costs, floors and error channels
// ---------------------------------------------------------------------------

extern "C" {

QUORVEL_API double floorprob = 1e-96;
QUORVEL_API double floorprobLL = 221.0482;
QUORVEL_API int64_t nFloor = 0;

}

namespace {

constexpr size_t kErrBufSize = 1024;
char errBuf[kErrBufSize];
size_t errRunningLen = 0;  // grows by message length + 2 per message kept

int lastErrCode = 0;
char lastErrStr[256];

}  // namespace

// p > floorprob: -ln p, else the floor cost.
extern "C" double p2ll(double p)
{
    return p > floorprob ? -std::log(p) : floorprobLL;
}

// exp(-c)
extern "C" double ll2p(double c)
{
    return std::exp(-c);
}

extern "C" double floorll(void)
{
    nFloor++;
    return floorprobLL;
}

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
    const double lnSqrt2Pi = std::log(2.5066282746310002);
    double s = 0.0;
    for (int i = 0; i < n; i++)
        s += std::log(var[i][m]);
    return std::log(w) - n * lnSqrt2Pi - 0.5 * s;
}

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

extern "C" const char *hmstateLastErrStr(void)
{
    return lastErrStr;
}

void hmstateSetLastErr(int code, const char *text)
{
    if (code >= 0)
        lastErrCode = code;
    if (!text)
        text = "";
    std::strncpy(lastErrStr, text, sizeof lastErrStr - 1);
    lastErrStr[sizeof lastErrStr - 1] = '\0';
}

// ---------------------------------------------------------------------------
// Likelihood settings, Gaussian helpers and observation costs
// ---------------------------------------------------------------------------

#include "likelihood.h"

#include <cfloat>
#include <cstdio>

extern "C" {

QUORVEL_API int32_t nlobsprob = 0;

}

namespace {

double vFloor = 0.0001;
double smoothfactmult = 0.95;

constexpr double kSqrt2Pi = 2.5066282746310002;

inline bool isFiniteValue(double v)
{
    return std::isfinite(v);
}

// Even index of the peak nearest to f among n values laid out as (frequency,
// bandwidth) pairs; peak(i) gives value i. Shared by matchPeak and lobsprob1,
// which reads its peak list from column 0 of a matrix.
template <class Peak>
int nearestPeak(int n, Peak peak, double f)
{
    if (n < 2)
        return 0;
    if (f >= peak(n - 2))
        return n - 2;
    if (peak(0) >= f || n < 3)
        return 0;
    int i = 2;
    while (f > peak(i))
        i += 2;
    return (f - peak(i - 2) > peak(i) - f) ? i : i - 2;
}

}  // namespace

extern "C" void InitSmoothFact(float f)
{
    smoothfactmult = (f != 0.0f) ? f : 0.95f;
}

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
    double z = x - mean;
    return 1.0 / (kSqrt2Pi * sd) * std::exp(-(z * z) / (2.0 * sd * sd));
}

// ln(1 / (sqrt(2 pi) sd)) - (x - mean)^2 / (2 sd^2)
extern "C" double ldnorm(double x, double mean, double sd)
{
    double z = x - mean;
    return std::log(1.0 / (kSqrt2Pi * sd)) - (z * z) / (2.0 * sd * sd);
}

// sqrt((sumsq - sum^2 / N) / (N - 1)) for N > 1, else 0. The radicand can round
// slightly below zero for constant data; it is clamped there rather than giving NaN.
extern "C" double stdev(int n, double sum, double sumsq)
{
    double N = n;
    if (!(N > 1.0))
        return 0.0;
    double r = (sumsq - sum * sum / N) / (N - 1.0);
    if (r < 0.0)
        r = 0.0;
    return std::sqrt(r);
}

// (N - 1) sd^2 + N mean^2
extern "C" double sd2ss(int n, double mean, double sd)
{
    double N = n;
    return (N - 1.0) * sd * sd + mean * mean * N;
}

// 0.5 (x - mn[c][m])^2 / var[c][m] - lconst[m]
extern "C" double lobsprobMixture(float **obs, int frame, const CSTAT *dist, int c, int m)
{
    double v = dist->var[c][m];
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
    for (int c = 0; c < dist->nuse; c++) {
        double v = dist->var[c][m];
        if (!(v > 0.0)) {
            fprintf(stderr, "lobsprobMixture2: variance[%d][%d] = %f, returning DBL_MAX.\n", c, m, v);
            fflush(stderr);
            return DBL_MAX;
        }
        double z = static_cast<double>(x[c]) - dist->mn[c][m];
        q += 0.5 * z * z / v;
        if (!isFiniteValue(q)) {
            fprintf(stderr, "lobsprobMixture2: ll=%f, c=%d, m=%d, z=%f, var=%f\n", q, c, m, z, v);
            fflush(stderr);
        }
    }
    return q - dist->lconst[m];
}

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

// -ln sum_m exp(work[m]), work[m] = lconst[m] - sum_{c<nuse} 0.5 (x_c - mn[c][m])^2 / var[c][m].
// The quadratic terms are summed coefficient by coefficient across all components at
// once (the rows of mn and var are contiguous over components); each component still
// sums its terms in coefficient order, so the result is that of lobsprobMixture2.
// Components with a non-positive variance or a non-finite sum are redone through
// lobsprobMixture2, which reports them.
extern "C" double lobsprob0(float **obs, int frame, const CSTAT *dist, double *work)
{
    const int nmix = dist->nmix;
    const int nuse = dist->nuse;
    const float *x = obs[frame];
    double *__restrict q = work;
    for (int m = 0; m < nmix; m++)
        q[m] = 0.0;
    int bad = 0;
    for (int c = 0; c < nuse; c++) {
        const double xc = x[c];
        const double *__restrict mn = dist->mn[c];
        const double *__restrict var = dist->var[c];
        for (int m = 0; m < nmix; m++) {
            double v = var[m];
            double z = xc - mn[m];
            bad |= !(v > 0.0);
            q[m] += 0.5 * z * z / v;
        }
    }
    double llmax = -DBL_MAX;
    for (int m = 0; m < nmix; m++) {
        double l;
        if (!bad && isFiniteValue(q[m]))
            l = -(q[m] - dist->lconst[m]);
        else
            l = -lobsprobMixture2(obs, frame, dist, m);
        work[m] = l;
        if (l > llmax)
            llmax = l;
    }
    double s = 0.0;
    for (int m = 0; m < nmix; m++)
        s += std::exp(work[m] - llmax);
    double s2 = llmax + std::log(s);
    if (!isFiniteValue(s2)) {
        fprintf(stderr, "lobsprob0: s2=%f, s=%f, llmax=%f, wk=", s2, s, llmax);
        for (int m = 0; m < nmix; m++)
            fprintf(stderr, "%f ", work[m]);
        fprintf(stderr, "\n");
    }
    return -s2;
}

extern "C" double lobsprob0Normalize(float **obs, int frame, const CSTAT *dist, double *work)
{
    double cost = lobsprob0(obs, frame, dist, work);
    for (int m = 0; m < dist->nmix; m++)
        work[m] = std::exp(work[m] + cost);
    return cost;
}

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
        int k = nearestPeak(n, peak, f);
        double df = f - mn[k][0];
        double db = b - mn[k + 1][0];
        s += df * df / var[k][0] + db * db / var[k + 1][0];
    }
    return s;
}

namespace {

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
    while (st->tie)
        st = st->tie;
    double sum = 0.0;
    for (int i = 0; i < fea->nStream; i++) {
        if (hmm->stream[i].ignore)
            continue;
        const HMMFEASTREAM *fs = &fea->dstream[i];
        const CSTAT *dist = &st->stat[i];
        switch (fs->type) {
        case STREAM_CONTINUOUS:
            sum += lobsprob0(static_cast<float **>(fs->data), frame, dist, work);
            break;
        case STREAM_FBPAIRS:
            sum += 0.5 * lobsprob1(static_cast<float **>(fs->data), frame, dist);
            break;
        case STREAM_DISCRETE: {
            int label = static_cast<const short *>(fs->data)[frame];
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
        if (!isFiniteValue(sum))
            fprintf(stderr, "lobsprob: frame %d in %s.%d stream %d gave %f!\n", frame, model->name, mID, i,
                    sum);
        if (nlobsprob == 0 && fs->type >= STREAM_CONTINUOUS && fs->type <= STREAM_FBPAIRS)
            traceFrame(phone, mID, frame, fs, i, sum, dist);
    }
    nlobsprob++;
    return sum;
}
