// Model-set records: costs and floors, error channels, state creation and release.
#include "libmarkov.h"
#include "allocsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Restores the floor settings a test changes.
struct FloorGuard {
    // The saved values are taken when the guard is constructed, so it must be declared before the
    // first InitFloorProb call of a test. The two floors are kept as a pair because that call
    // changes both.
    double prob = floorprob, ll = floorprobLL;
    ~FloorGuard()
    {
        floorprob = prob;
        floorprobLL = ll;
    }
};

TEST(HmmsetCosts, LoadTimeFloorsAndConversions)
{
    EXPECT_DOUBLE_EQ(floorprob, 1e-96);
    // The default cost is a rounded constant: -ln(1e-96) is about 221.04817, not 221.0482. This
    // difference is what lets the table below tell a floored result from a computed one.
    EXPECT_DOUBLE_EQ(floorprobLL, 221.0482);
    struct {
        double p, cost;
    } cases[] = {
        {1.0, 0.0},
        {0.5, std::log(2.0)},
        {1e-95, -std::log(1e-95)},
        {1e-96, 221.0482},  // at the floor
        {0.0, 221.0482},
        {-1.0, 221.0482},
    };
    // 1e-95 lies just above the floor and gets its true cost, about 218.7456. 1e-96 itself already
    // gets the fixed cost, so the floor value counts as floored, as do zero and negative input.
    for (auto &c : cases)
        EXPECT_DOUBLE_EQ(p2ll(c.p), c.cost) << "p=" << c.p;
    EXPECT_DOUBLE_EQ(ll2p(std::log(4.0)), 0.25);
    EXPECT_DOUBLE_EQ(ll2p(p2ll(0.3)), 0.3);
}

TEST(HmmsetCosts, InitFloorProb)
{
    FloorGuard guard;
    // The argument is a float, so the stored floor is 1e-10f widened to double, which differs from
    // the double 1e-10.
    InitFloorProb(1e-10f);
    EXPECT_DOUBLE_EQ(floorprob, static_cast<double>(1e-10f));
    // The floor cost is narrowed to float before it is stored, hence the same chain of casts here
    // and an exact comparison. Its value is about 23.0259.
    EXPECT_EQ(floorprobLL, static_cast<double>(static_cast<float>(-std::log(static_cast<double>(1e-10f)))));
    EXPECT_DOUBLE_EQ(p2ll(1e-11), floorprobLL);

    // 0 leaves every positive probability unfloored.
    InitFloorProb(0.0f);
    EXPECT_EQ(floorprob, 0.0);
    // The logarithm of a zero floor would be infinite, so a finite cost is stored instead:
    // 221.0482 rounded to float precision.
    EXPECT_EQ(floorprobLL, 221.04820251464844);
    EXPECT_DOUBLE_EQ(p2ll(1e-100), -std::log(1e-100));
    EXPECT_EQ(p2ll(0.0), 221.04820251464844);
}

TEST(HmmsetCosts, FloorllCounts)
{
    // The counter runs on across tests, so only its growth is compared.
    int64_t before = nFloor;
    EXPECT_EQ(floorll(), floorprobLL);
    EXPECT_EQ(floorll(), floorprobLL);
    EXPECT_EQ(nFloor, before + 2);
}

TEST(HmmsetCosts, CalcIndepll)
{
    double **var = reinterpret_cast<double **>(alloc2d(3, 2, sizeof(double)));
    const double v[3][2] = {{1.0, 2.0}, {4.0, 0.5}, {9.0, 3.0}};
    for (int i = 0; i < 3; i++)
        for (int m = 0; m < 2; m++)
            var[i][m] = v[i][m];
    const double l2pi = std::log(2.5066282746310002);
    // Only the first n coefficients count, column m only.
    EXPECT_DOUBLE_EQ(calcIndepll(var, 2, 0, 0.25), std::log(0.25) - 2 * l2pi - 0.5 * std::log(4.0));
    EXPECT_DOUBLE_EQ(calcIndepll(var, 3, 1, 1.0), -3 * l2pi - 0.5 * std::log(3.0));
    // With no coefficients both sums are empty and only the log weight is left.
    EXPECT_DOUBLE_EQ(calcIndepll(var, 0, 1, 0.5), std::log(0.5));
    free2d(reinterpret_cast<void **>(var));
}

TEST(HmmsetErrors, ErrorBufferKeepsWholeMessagesOnly)
{
    // Even with no messages pending the caller gets an allocated empty string, which it must free.
    char *empty = gethmmerr();
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    free(empty);

    hmmerr("Memory allocation failed for trellis");
    hmmerr("second");
    char *t = gethmmerr();
    // Each message is followed by a newline. Reading also empties the buffer, so the length count
    // below starts from zero.
    EXPECT_STREQ(t, "Memory allocation failed for trellis\nsecond\n");
    free(t);

    // The running length grows by length + 2 per message: 9 messages of 100
    // characters use 918; a 100-character message then needs 1020 < 1024 and
    // fits, the next (1122) is dropped whole, and so is a 2-character one once
    // the running length reaches 1020 (1020 + 2 + 2 = 1024).
    std::string m(100, 'x');
    for (int i = 0; i < 10; i++)
        hmmerr(m.c_str());
    hmmerr(m.c_str());
    hmmerr("ab");
    t = gethmmerr();
    // The text holds 101 characters per message, the newline included, although 102 are charged
    // against the limit. Ten messages therefore give 1010 characters, not 1020.
    EXPECT_EQ(strlen(t), 10u * 101u);
    EXPECT_EQ(std::string(t).find("ab"), std::string::npos);
    free(t);
    // The read above reset the running length, so the message that was just refused now fits.
    hmmerr("ab");
    t = gethmmerr();
    EXPECT_STREQ(t, "ab\n");
    free(t);

    // A message longer than the buffer is dropped, nothing overflows.
    std::string huge(5000, 'y');
    hmmerr(huge.c_str());
    t = gethmmerr();
    EXPECT_STREQ(t, "");
    free(t);
}

TEST(HmmsetErrors, LastStateErrorStartsEmpty)
{
    // This holds only while no earlier test in the same process has recorded a state error.
    EXPECT_EQ(hmstateLastErrCode(), 0);
    ASSERT_NE(hmstateLastErrStr(), nullptr);
    EXPECT_STREQ(hmstateLastErrStr(), "");
}

// A set with a continuous stream of 3 coefficients (2 used) and a discrete
// stream of 4 levels, made by hand.
HMMSET *twoStreamSet()
{
    // Zeroed memory leaves every field not set here null or 0. The set is released by freeHMMSET,
    // so its parts come from the C heap.
    HMMSET *s = static_cast<HMMSET *>(calloc(1, sizeof(HMMSET)));
    s->nStream = s->nStreamRec = 2;
    s->stream = static_cast<HMMSTREAM *>(calloc(2, sizeof(HMMSTREAM)));
    s->stream[0].type = STREAM_CONTINUOUS;
    s->stream[0].ncoe = 3;
    // ncoe and nuse differ on purpose: arrays must have ncoe rows, while the constant term covers
    // only nuse coefficients.
    s->stream[0].nuse = 2;
    s->stream[1].type = STREAM_DISCRETE;
    s->stream[1].ncoe = 4;
    s->stream[1].nuse = 4;
    return s;
}

TEST(HmmsetStates, NewEmittingStateHasOneMixturePerStream)
{
    HMMSET *set = twoStreamSet();
    // The second argument asks for an emitting state with stream statistics, the third for
    // training records.
    HMSTATE *st = hmstateNew(set, 1, 0);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->durmn, 0.0f);
    EXPECT_EQ(st->dursd, 1.0f);
    EXPECT_EQ(st->tie, nullptr);
    EXPECT_EQ(st->acc, nullptr);
    EXPECT_EQ(st->frames, nullptr);
    ASSERT_NE(st->stat, nullptr);
    const CSTAT &c = st->stat[0];
    EXPECT_EQ(c.ncoe, 3);
    EXPECT_EQ(c.nuse, 2);
    EXPECT_EQ(c.nmix, 1);
    // The unused third coefficient is initialised as well.
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(c.mn[k][0], 0.0);
        EXPECT_EQ(c.var[k][0], 1.0);
    }
    EXPECT_EQ(c.wt[0], 1.0);
    // Weight and variances are 1, so their logarithms vanish and only -2 * 0.9189 = -1.8379
    // remains.
    EXPECT_DOUBLE_EQ(c.lconst[0], -2 * std::log(2.5066282746310002));
    const CSTAT &d = st->stat[1];
    EXPECT_EQ(d.ncoe, 4);
    EXPECT_EQ(d.nmix, 1);
    // A discrete stream keeps costs in mn, one row per level. Four equally likely levels cost
    // -ln(1/4) = 1.3863 each.
    for (int k = 0; k < 4; k++)
        EXPECT_DOUBLE_EQ(d.mn[k][0], std::log(4.0));
    EXPECT_EQ(d.var, nullptr);
    EXPECT_EQ(d.lconst, nullptr);
    EXPECT_EQ(d.wt[0], 1.0);
    EXPECT_EQ(hmstateGetMaxMixtures(set, st), 1);
    hmstateDelete(set, st);

    // The training flag has no effect on accumulators here, since a state without statistics has
    // nothing to accumulate.
    HMSTATE *plain = hmstateNew(set, 0, 1);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->stat, nullptr);
    EXPECT_EQ(plain->acc, nullptr);
    EXPECT_EQ(hmstateGetMaxMixtures(set, plain), 0);
    hmstateDelete(set, plain);
    hmstateDelete(set, nullptr);
    freeHMMSET(set);
}

TEST(HmmsetStates, TrainingRecords)
{
    HMMSET *set = twoStreamSet();
    HMSTATE *st = hmstateNew(set, 1, 1);
    ASSERT_NE(st, nullptr);
    ASSERT_NE(st->acc, nullptr);
    ASSERT_NE(st->frames, nullptr);
    EXPECT_EQ(st->acc[0].nmix, 1);
    // Row 2 is the unused coefficient, so the accumulators are sized by ncoe too. All sums start
    // at zero, the weight included, unlike the model's own weight of 1.
    EXPECT_EQ(st->acc[0].mn[2][0], 0.0);
    ASSERT_NE(st->acc[0].var, nullptr);
    EXPECT_EQ(st->acc[0].var[2][0], 0.0);
    EXPECT_EQ(st->acc[0].wt[0], 0.0);
    EXPECT_EQ(st->acc[1].var, nullptr);  // variances for continuous streams only
    EXPECT_EQ(st->acc[1].mn[3][0], 0.0);
    for (int k = 0; k < 2; k++) {
        EXPECT_EQ(st->frames[k].count, 0);
        EXPECT_EQ(st->frames[k].capacity, 10);
        EXPECT_EQ(st->frames[k].ncoe, set->stream[k].ncoe);
        ASSERT_NE(st->frames[k].data, nullptr);
        st->frames[k].data[9][set->stream[k].ncoe - 1] = 1.0f;  // all ten rows are there
    }
    hmstateDelete(set, st);
    freeHMMSET(set);
}

// A set with two models, states tied across models, and a concatenated stream
// part that owns arrays of its own: released without leaks or double frees
// (the sanitizer build checks).
TEST(HmmsetRelease, WholeSetWithTiesAndParts)
{
    freeHMMSET(nullptr);
    HMMSET *set = static_cast<HMMSET *>(calloc(1, sizeof(HMMSET)));
    // Record 1 lies beyond nStream and is reached only by counting to nStreamRec. States get
    // statistics for nStream streams, but release has to cover both records.
    set->nStream = 1;
    set->nStreamRec = 2;
    set->stream = static_cast<HMMSTREAM *>(calloc(2, sizeof(HMMSTREAM)));
    for (int r = 0; r < 2; r++) {
        HMMSTREAM &s = set->stream[r];
        s.ncoe = r == 0 ? 5 : 2;
        s.nuse = s.ncoe;
        s.max = static_cast<float *>(calloc(s.ncoe, sizeof(float)));
        s.min = static_cast<float *>(calloc(s.ncoe, sizeof(float)));
        s.weights = static_cast<float *>(calloc(s.ncoe, sizeof(float)));
        s.cstat.ncoe = s.ncoe;
        s.cstat.nmix = 1;
        s.cstat.mn = reinterpret_cast<double **>(alloc2d(s.ncoe, 1, sizeof(double)));
        s.cstat.var = reinterpret_cast<double **>(alloc2d(s.ncoe, 1, sizeof(double)));
    }
    set->nModel = 2;
    set->model = static_cast<HMMMODEL *>(calloc(2, sizeof(HMMMODEL)));
    for (int i = 0; i < 2; i++) {
        HMMMODEL &m = set->model[i];
        m.name = strdup(i ? "bb" : "aa");
        m.nState = 3;
        m.state = static_cast<HMSTATE **>(calloc(3, sizeof(HMSTATE *)));
        // Only the middle state emits; the first and last have no stream statistics, so release
        // must cope with both kinds.
        for (int j = 0; j < 3; j++)
            m.state[j] = hmstateNew(set, j == 1, 1);
        m.stm = reinterpret_cast<float **>(alloc2d(3, 3, sizeof(float)));
        m.trNum = reinterpret_cast<double **>(alloc2d(3, 3, sizeof(double)));
        m.spliceSlots = static_cast<int *>(calloc(1, sizeof(int)));
        m.nSpliceSlots = 1;
    }
    // The tie only points at a state that model 0 still owns, and the tied state keeps its own
    // arrays. Each must be freed once, by its own model.
    set->model[1].state[1]->tie = set->model[0].state[1];
    set->model[0].state[1]->stat[0].nmix = 3;  // counted, though the matrices hold one
    EXPECT_EQ(hmmsetGetMaxMixtures(set), 3);
    // The count goes back to the real number of columns before the set is released.
    set->model[0].state[1]->stat[0].nmix = 1;
    set->ver = strdup("0.9.276");
    freeHMMSET(set);
}

}  // namespace
