/*
 * Builds and releases the states of a model set, releases whole sets, and finds the largest
 * mixture count that scoring buffers must hold. A new state starts from zeroed memory and is
 * filled stream by stream, with statistics first and then, for training, accumulators and frame
 * stores. The helpers report failure through their result, and hmstateNew then hands the partly
 * built state to hmstateDelete. The per-stream arrays do not record their own length, so creation
 * and release both depend on the set's nStream, which must not change while its states exist.
 */
#include "libmarkov.h"
#include "allocsp.h"
#include "release.h"

#include <cstdlib>
#include <cstring>

namespace {

// Null stands for an empty size as well as for failed allocation, so callers deal with ncoe <= 0
// before calling.
double **newMatrix(int rows, int cols)
{
    if (rows <= 0 || cols <= 0)
        return nullptr;
    return reinterpret_cast<double **>(alloc2d(rows, cols, sizeof(double)));
}

// One mixture over the stream's coefficients: ncoe, nuse, a zero weight and zero means.
bool initShape(CSTAT &c, const HMMSTREAM &s)
{
    c.ncoe = s.ncoe;
    c.nuse = s.nuse;
    c.nmix = 1;
    c.wt = static_cast<double *>(calloc(1, sizeof(double)));
    if (!c.wt)
        return false;
    // A stream without coefficients is a success with mn left null, not an allocation failure.
    if (s.ncoe <= 0)
        return true;
    c.mn = newMatrix(s.ncoe, 1);
    return c.mn != nullptr;
}

// One-mixture statistics for a stream: discrete levels at p2ll(1/levels); otherwise
// zero means, unit variances, weight 1 and its log constant.
bool initStat(CSTAT &c, const HMMSTREAM &s)
{
    if (!initShape(c, s))
        return false;
    c.wt[0] = 1.0;
    if (s.ncoe <= 0)
        return true;
    if (s.type == STREAM_DISCRETE) {
        // Every level starts equally likely: with 4 levels each costs -ln(0.25), about 1.386,
        // provided 0.25 lies above the probability floor.
        double cost = p2ll(1.0 / s.ncoe);
        for (int k = 0; k < s.ncoe; k++)
            c.mn[k][0] = cost;
        return true;
    }
    c.var = newMatrix(s.ncoe, 1);
    c.lconst = static_cast<double *>(calloc(1, sizeof(double)));
    if (!c.var || !c.lconst)
        return false;
    for (int k = 0; k < s.ncoe; k++)
        c.var[k][0] = 1.0;
    // The variances must be set first, since their logarithms enter the constant. With unit
    // variances and weight 1 only the -nuse ln sqrt(2 pi) term remains, about -1.838 for nuse 2.
    c.lconst[0] = calcIndepll(c.var, c.nuse, 0, 1.0);
    return true;
}

// Empty one-mixture accumulator: zero means, zero variances (continuous only), zero weight.
bool initAcc(CSTAT &c, const HMMSTREAM &s)
{
    if (!initShape(c, s))
        return false;
    if (s.ncoe > 0 && s.type == STREAM_CONTINUOUS) {
        c.var = newMatrix(s.ncoe, 1);
        if (!c.var)
            return false;
    }
    return true;
}

bool initFrames(FRAMESTORE &f, const HMMSTREAM &s)
{
    f.count = 0;
    f.ncoe = s.ncoe;
    // Must equal the row count passed to alloc2d below, as capacity is the record of how many rows
    // exist.
    f.capacity = 10;
    if (s.ncoe <= 0)
        return true;
    f.data = reinterpret_cast<float **>(alloc2d(10, s.ncoe, sizeof(float)));
    return f.data != nullptr;
}

}  // namespace

extern "C" HMSTATE *hmstateNew(HMMSET *set, int emitting, int withTraining)
{
    // Zeroed memory leaves every pointer null, so a state abandoned halfway can be told apart from
    // a full one during release.
    HMSTATE *st = static_cast<HMSTATE *>(calloc(1, sizeof(HMSTATE)));
    if (!st)
        return nullptr;
    st->durmn = 0.0f;
    st->dursd = 1.0f;
    // Entry and exit states stop here, and their null stat is what marks them as non-emitting.
    if (!emitting || !set || set->nStream <= 0)
        return st;
    int n = set->nStream;
    bool ok = (st->stat = static_cast<CSTAT *>(calloc(n, sizeof(CSTAT)))) != nullptr;
    for (int k = 0; ok && k < n; k++)
        ok = initStat(st->stat[k], set->stream[k]);
    if (ok && withTraining) {
        st->acc = static_cast<CSTAT *>(calloc(n, sizeof(CSTAT)));
        st->frames = static_cast<FRAMESTORE *>(calloc(n, sizeof(FRAMESTORE)));
        ok = st->acc && st->frames;
        for (int k = 0; ok && k < n; k++)
            ok = initAcc(st->acc[k], set->stream[k]) && initFrames(st->frames[k], set->stream[k]);
    }
    if (!ok) {
        // Out of memory: hand back the state with what it has so far would
        // leave callers with half-made statistics, so give up on it.
        hmstateDelete(set, st);
        return nullptr;
    }
    return st;
}

// Pass the set the state was created with, because its nStream tells how many records to empty
// before the arrays themselves go. A tied state's partner is not touched.
extern "C" void hmstateDelete(HMMSET *set, HMSTATE *state)
{
    if (!state)
        return;
    int n = set ? set->nStream : 0;
    for (int k = 0; k < n; k++) {
        if (state->stat)
            releaseCstat(state->stat[k]);
        if (state->acc)
            releaseCstat(state->acc[k]);
        if (state->frames)
            free2d(reinterpret_cast<void **>(state->frames[k].data));
    }
    free(state->stat);
    free(state->acc);
    free(state->frames);
    free(state);
}

extern "C" int hmstateGetMaxMixtures(HMMSET *set, HMSTATE *state)
{
    int best = 0;
    if (!set || !state || !state->stat)
        return 0;
    for (int k = 0; k < set->nStream; k++)
        if (state->stat[k].nmix > best)
            best = state->stat[k].nmix;
    return best;
}

// Gives the number of doubles that lobsprob needs in its work buffer for any state of the set.
// States without statistics count as 0.
extern "C" int hmmsetGetMaxMixtures(HMMSET *set)
{
    int best = 0;
    if (!set)
        return 0;
    for (int i = 0; i < set->nModel; i++) {
        const HMMMODEL &m = set->model[i];
        for (int j = 0; m.state && j < m.nState; j++) {
            int n = hmstateGetMaxMixtures(set, m.state[j]);
            if (n > best)
                best = n;
        }
    }
    return best;
}

extern "C" void freeHMMSET(HMMSET *set)
{
    if (!set)
        return;
    // States go while the set is still intact, since hmstateDelete reads nStream from it.
    for (int i = 0; set->model && i < set->nModel; i++) {
        HMMMODEL &m = set->model[i];
        for (int j = 0; m.state && j < m.nState; j++)
            hmstateDelete(set, m.state[j]);
        free(m.state);
        free(m.name);
        free2d(reinterpret_cast<void **>(m.stm));
        free2d(reinterpret_cast<void **>(m.trNum));
        free2d(reinterpret_cast<void **>(m.trDen));
        free(m.spliceSlots);
    }
    // Main streams and concatenated parts alike own their arrays.
    int nrec = set->nStreamRec > set->nStream ? set->nStreamRec : set->nStream;
    // Taking the larger count covers the parts stored after the main streams: with 3 main streams
    // and 5 records, all 5 are released.
    for (int k = 0; set->stream && k < nrec; k++)
        releaseStreamArrays(set->stream[k]);
    free(set->stream);
    free(set->model);
    free(set->ver);
    free(set);
}
