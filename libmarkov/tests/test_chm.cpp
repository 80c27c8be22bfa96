// CHM model files: reading, writing, concatenated streams, bad input.
#include "chm_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace chmtest;

namespace {

// Checks the CHM reader and writer by feeding model text through them and inspecting the resulting
// HMMSET, the messages on stderr and the text written back. Most tests build their input as a
// string, read it with readText, look at fields of the set, and often pass the set to writeText to
// compare layout or to read it again. Bad input has three outcomes, tested apart: a warning with
// the set kept, a null result, or an exit of the process with status 1. Tests whose code may exit,
// close a standard stream or block on a pipe use a child process, so the test runner itself
// survives. The example set named here serves the plain read, the round trip and the truncation
// test.
const std::string kExample = std::string(PROJECT_SOURCE_DIR) + "/examples/models/example.chm";

// Owns one set for the length of a scope, so that a failing ASSERT, which returns from the test at
// once, still frees it. Give each set to one SetPtr only and do not also call freeHMMSET on it,
// because the destructor does that.
struct SetPtr {
    HMMSET *p;
    explicit SetPtr(HMMSET *s) : p(s) {}
    ~SetPtr() { freeHMMSET(p); }
    HMMSET *operator->() const { return p; }
    HMMSET *get() const { return p; }
};

// Follows tie links to the state that holds the statistics; an untied state is returned as it is.
// The loop ends only if ties form no cycle, which holds for sets from the reader because it
// refuses cycles, as StructuralErrors checks.
const HMSTATE *root(const HMSTATE *s)
{
    while (s->tie)
        s = s->tie;
    return s;
}

TEST(ChmRead, ExampleSet)
{
    std::string err;
    std::string path = kExample.substr(0, kExample.size() - 4);  // ".chm" is added
    ::testing::internal::CaptureStderr();
    // Read between starting and ending the stderr capture, so the later check for an empty string
    // covers exactly what this one call prints.
    SetPtr set(readCHMM(path.c_str(), 0));
    err = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(set.get(), nullptr);
    EXPECT_EQ(err, "");
    EXPECT_EQ(set->nStream, 2);
    // nStreamRec also counts the extra parts of concatenated streams. Being equal to nStream, it
    // says that no stream here is made of several parts.
    EXPECT_EQ(set->nStreamRec, 2);
    EXPECT_EQ(set->totobs, 1200);
    EXPECT_STREQ(set->ver, "0.9.276");
    ASSERT_EQ(set->nModel, 6);
    const char *names[] = {"0B", "00", "0E", "aa", "ii", "ss"};
    for (int i = 0; i < 6; i++)
        EXPECT_STREQ(set->model[i].name, names[i]);
    const HMMSTREAM &s0 = set->stream[0];
    EXPECT_STREQ(s0.name, "mfcc");
    EXPECT_EQ(s0.ncoe, 4);
    EXPECT_EQ(s0.nuse, 3);
    // Both mn and var are indexed by coefficient first and mixture second.
    EXPECT_EQ(s0.cstat.mn[1][0], -1.25);
    EXPECT_EQ(s0.cstat.var[3][0], 0.25);
    // An empty range: max holds the lowest float and min the highest, so max lies below min for a
    // stream whose file gives no range.
    EXPECT_EQ(s0.max[0], -3.4028235e38f);
    EXPECT_EQ(s0.min[3], 3.4028235e38f);

    const HMMMODEL &aa = set->model[3];
    EXPECT_EQ(aa.mutable_, 1);
    EXPECT_EQ(set->model[0].mutable_, 0);
    EXPECT_FLOAT_EQ(aa.stm[1][2], 0.4f);
    const CSTAT &c = aa.state[1]->stat[0];
    ASSERT_EQ(c.nmix, 2);
    EXPECT_DOUBLE_EQ(c.wt[0], 0.6);
    EXPECT_DOUBLE_EQ(c.wt[1], 0.4);
    EXPECT_EQ(c.mn[3][1], 0.5);
    EXPECT_EQ(c.var[0][1], 0.7);
    // The stored constant must equal a fresh calculation. The 3 matches the stream's nuse rather
    // than its ncoe of 4, so the unused fourth coefficient stays out; 1 is the mixture index and
    // 0.4 that mixture's weight.
    EXPECT_DOUBLE_EQ(c.lconst[1], calcIndepll(c.var, 3, 1, 0.4));
    EXPECT_EQ(aa.state[1]->id, 12);
    EXPECT_EQ(aa.state[1]->nobs, 120);
    EXPECT_FLOAT_EQ(aa.state[1]->durmn, 25.0f);

    // "00" has no STM: the default chain.
    const HMMMODEL &pause = set->model[1];
    for (int r = 0; r < 5; r++)
        for (int col = 0; col < 5; col++) {
            // The entry state goes to state 1 with probability 1, and states 1 to 3 stay or move
            // on with 0.5 each. Row 3, for example, has 0.5 in columns 3 and 4, while row 4, the
            // exit state, is all zero. These values are exact in binary, so the comparison needs
            // no tolerance.
            float want = (r == 0 && col == 1) || (r >= 1 && r <= 3 && (col == r || col == r + 1))
                             ? (r == 0 ? 1.0f : 0.5f)
                             : 0.0f;
            EXPECT_EQ(pause.stm[r][col], want) << r << "," << col;
        }
    // The tied state of "ii" keeps its creation-order id and shares aa's second state.
    const HMMMODEL &ii = set->model[4];
    EXPECT_EQ(ii.state[2]->tie, aa.state[2]);
    EXPECT_EQ(ii.state[2]->id, 18);
    // The mixture count is read through root() because a tied state's statistics are those of the
    // state at the end of its tie links.
    EXPECT_EQ(root(ii.state[2])->stat[0].nmix, 2);
    // States 0 and 4 are the entry and exit of a five-state model. They emit nothing, so they have
    // no statistics array, and code that walks over states must allow for the null pointer.
    EXPECT_EQ(ii.state[0]->stat, nullptr);
    EXPECT_EQ(ii.state[4]->stat, nullptr);
    EXPECT_FLOAT_EQ(set->model[5].stm[0][3], 0.1f);
    EXPECT_EQ(hmmsetGetMaxMixtures(set.get()), 2);
}

// Compares the writer's output for the example with its output for that same text read back, not
// with the example file itself. Spacing and key order in the file are therefore free to differ
// from the writer's, but the writer's own layout must survive a reading unchanged.
TEST(ChmWrite, RoundTripIsByteExact)
{
    SetPtr first(readCHMM(kExample.c_str(), 0));
    ASSERT_NE(first.get(), nullptr);
    std::string text1 = writeText(first.get());
    SetPtr second(readText(text1));
    ASSERT_NE(second.get(), nullptr);
    std::string text2 = writeText(second.get());
    EXPECT_EQ(text1, text2);
    // The layout of a model with an STM and states, and of a tied state.
    EXPECT_NE(text1.find("<MODEL name=ii states=5 logl=18 mutable>\n  <STM>\n     0 1 0 0 0\n"
                         "     0 0.55 0.45 0 0\n"),
              std::string::npos);
    // A STATS block holds, for each mixture, a line of mn values, a line of var values and the
    // weight, with one number per coefficient; the stream here has four.
    EXPECT_NE(text1.find("  </STM>\n  <STATE id=17 mid=1 nobs=100 nuse=25 durmn=24 dursd=8 "
                         "logl=10>\n    <STATS stream=0 nmix=1>\n        0.5 1.5 -0.5 0.25\n"
                         "        0.5 0.6 0.7 0.3\n        1\n    </STATS>\n"),
              std::string::npos);
    // A tied state is written on one line with only id, mid and tie, since counts on a tied state
    // are an error for the reader.
    EXPECT_NE(text1.find("  <STATE id=18 mid=2 tie=13></STATE>\n  <STATE id=19"), std::string::npos);
    // A blank line parts the mixtures: 0.6 is the weight of the first, and the next line starts
    // the mn values of the second.
    EXPECT_NE(text1.find("        0.6\n\n        1.25 -0.75 0.5 0.5\n"), std::string::npos);
    // The searched text is 20 characters long, so finding it at size minus 20 means that nothing
    // follows the last model.
    EXPECT_EQ(text1.rfind("  </STATE>\n</MODEL>\n"), text1.size() - 20);
    EXPECT_EQ(text1.compare(0, 45, "<OBSTRUCT scalefact=1 totobs=1200 ver=0.9.276"), 0);
}

// Each value goes into the logl field of one model, and the written tag must hold what snprintf
// gives. The values sit near the points where %g changes form: 0.0001 stays as it is but 1e-5
// becomes 1e-05, and 999999.5 rounds up to 1e+06. NaN is absent because the writer replaces it,
// which NanLoglAndEmptyStatistics covers.
TEST(ChmWrite, NumbersAsPrintfG)
{
    // The writer's number format against the C library's %g.
    const double values[] = {0.0, -0.0, 1.0, 0.1, 1.0 / 3, 123456.0, 1234567.0, 1e-5, 0.0001,
                             -2.5e-300, 6.02214076e23, 99999.95, 999999.5, INFINITY, -INFINITY};
    HMMSET *set = readText(std::string(oneStream()) + "<MODEL name=x states=3>\n</MODEL>\n");
    ASSERT_NE(set, nullptr);
    for (double v : values) {
        set->model[0].logl = v;
        std::string text = writeText(set);
        char want[64];
        // The key before the number and the word after it pin both ends, so a number with extra
        // leading or trailing digits cannot match by accident.
        snprintf(want, sizeof want, "logl=%g mutable>", v);
        EXPECT_NE(text.find(want), std::string::npos) << want;
    }
    freeHMMSET(set);
}

TEST(ChmRead, StreamKeys)
{
    std::string err;
    // The first stream collects the odd keys: nuse=0 is refused with a warning, weight comes twice
    // and step has a value that is not a number. The second gives nuse on a type that has none,
    // the third uses only part of its coefficients, and the fourth is discrete and sized by
    // levels.
    SetPtr set(readText("<OBSTRUCT scalefact=0.5 totobs=7>\n"
                        "<STREAM id=0 type=continuous name=a ncoe=3 nuse=0 theta=4 weight=1 "
                        "weight=0.25 win=30 step=PS></STREAM>\n"
                        "<STREAM id=1 type=fbpairs name=f ncoe=4 nuse=2 ignore></STREAM>\n"
                        "<STREAM id=2 type=continuous name=u ncoe=5 nuse=3></STREAM>\n"
                        "<STREAM id=3 type=discrete name=d levels=3 weight=2>\n"
                        "  <NAMES> lo mid hi </NAMES>\n</STREAM>\n"
                        "</OBSTRUCT>\n",
                        &err));
    ASSERT_NE(set.get(), nullptr);
    EXPECT_NE(err.find("nuse=0 which is <= 0, use ignore instead\n"), std::string::npos);
    EXPECT_NE(err.find("nuse=2 but stream type is not continuous, ignoring\n"), std::string::npos);
    EXPECT_FLOAT_EQ(set->scalefact, 0.5f);
    EXPECT_EQ(set->ver, nullptr);
    ASSERT_EQ(set->nStream, 4);
    // After the refused nuse=0 the stream uses all its coefficients, so nuse equals ncoe, which is
    // 3.
    EXPECT_EQ(set->stream[0].nuse, 3);
    // The text PS contains no number and reads as 0.
    EXPECT_EQ(set->stream[0].step, 0.0f);
    // Repeated weight keys add up: 1 + 0.25 = 1.25.
    EXPECT_FLOAT_EQ(set->stream[0].weight, 1.25f);
    // Without a WEIGHTS section the coefficients share the weight equally, 1/3 each for three of
    // them.
    EXPECT_FLOAT_EQ(set->stream[0].weights[2], 1.0f / 3);
    EXPECT_EQ(set->stream[1].nuse, 0);
    EXPECT_EQ(set->stream[1].ignore, 1);
    EXPECT_EQ(set->stream[3].type, STREAM_DISCRETE);
    EXPECT_STREQ(set->stream[3].names[2], "hi");
    std::string text = writeText(set.get());
    // The written form shows the defaults. A set without ver gets 0.9.276, statistics that were
    // not given appear as zeros, and nuse is left out where it equals ncoe. The stream u further
    // down uses 3 of 5 coefficients, so there nuse is written.
    EXPECT_NE(text.find("<OBSTRUCT scalefact=0.5 totobs=7 ver=0.9.276>\n"
                        "  <STREAM id=0 type=continuous name=a ncoe=3 theta=4 weight=1.25 win=30 "
                        "step=0>\n    <STATS>\n        0 0 0 \n        0 0 0 \n    </STATS>\n"
                        "    <WEIGHTS>\n        0.333333 0.333333 0.333333 \n    </WEIGHTS>\n"
                        "  </STREAM>\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  <STREAM id=1 type=fbpairs name=f ncoe=4 weight=0 win=0 step=0 ignore>\n"),
              std::string::npos);
    EXPECT_NE(text.find("<STREAM id=2 type=continuous name=u ncoe=5 nuse=3 weight=0"), std::string::npos);
    EXPECT_NE(text.find("  <STREAM id=3 type=discrete name=d levels=3 weight=2>\n"
                        "    <NAMES>lo mid hi </NAMES>\n  </STREAM>\n</OBSTRUCT>\n\n"),
              std::string::npos);
}

// Two parts of one stream: used coefficients of both first, then the unused.
TEST(ChmRead, ConcatenatedStream)
{
    // Stream 0 comes in two parts, with stream 1 between them: p has 3 coefficients of which 2 are
    // used, p2 has 2 of which 1 is used. Within a part the used coefficients come first, so the
    // values 3 and 5 belong to unused ones.
    SetPtr set(readText("<OBSTRUCT>\n"
                        "<STREAM id=0 name=p ncoe=3 nuse=2 win=20 step=5>\n"
                        "<STATS> 1 2 3  11 12 13 </STATS>\n"
                        "<WEIGHTS> 0.1 0.2 0.3 </WEIGHTS>\n</STREAM>\n"
                        "<STREAM id=1 name=q ncoe=1></STREAM>\n"
                        "<STREAM id=0 name=p2 ncoe=2 nuse=1>\n"
                        "<STATS> 4 5  14 15 </STATS>\n<WEIGHTS> 0.4 0.5 </WEIGHTS>\n</STREAM>\n"
                        "</OBSTRUCT>\n"
                        "<MODEL name=m states=3>\n<STATE id=1 mid=1>\n"
                        "<STATS stream=0 nmix=1> 1 2 3 4 5  1 1 1 1 1  1 </STATS>\n"
                        "<STATS> 9 2 </STATS>\n</STATE>\n</MODEL>\n"));
    ASSERT_NE(set.get(), nullptr);
    ASSERT_EQ(set->nStream, 2);
    ASSERT_EQ(set->nStreamRec, 3);
    const HMMSTREAM &m = set->stream[0];
    // Records of extra parts stand behind those of the distinct streams. With two streams the
    // first extra part is at index 2, although the file lists it third under id 0.
    const HMMSTREAM &p = set->stream[2];
    // Record 0 describes the combined stream: ncoe is 3 + 2 = 5 and nuse is 2 + 1 = 3. The size of
    // a single part is in partNcoe and partNuse.
    EXPECT_EQ(m.ncoe, 5);
    EXPECT_EQ(m.nuse, 3);
    EXPECT_EQ(p.id, 0);
    EXPECT_EQ(p.partNcoe, 2);
    EXPECT_EQ(p.partNuse, 1);
    // The used block of p2 starts after the 2 used coefficients of p. Its unused block starts at
    // 4, after all 3 used coefficients and the 1 unused one of p.
    EXPECT_EQ(p.usedOffset, 2);
    EXPECT_EQ(p.unusedOffset, 4);
    EXPECT_EQ(m.unusedOffset, 3);
    struct {
        const HMMSTREAM *r;
        int k, real;
    } idx[] = {{&m, 0, 0}, {&m, 1, 1}, {&m, 2, 3}, {&p, 0, 2}, {&p, 1, 4}, {&p, 2, -1}, {&p, -1, -1}};
    // Maps a coefficient of one part to its place in the combined stream. For p2, coefficient 0 is
    // used and lands at 2; coefficient 1 is its first unused one and lands at 4. An index below
    // zero or past the part's own 2 coefficients gives -1.
    for (auto &c : idx)
        EXPECT_EQ(streamCoefficientRealIndex(c.r, c.k), c.real) << c.k;
    // Combined order: p.0 p.1 p2.0 | p.2 p2.1
    const double means[] = {1, 2, 4, 3, 5};
    const double sds[] = {11, 12, 14, 13, 15};
    const float wts[] = {0.1f, 0.2f, 0.4f, 0.3f, 0.5f};
    for (int k = 0; k < 5; k++) {
        EXPECT_EQ(m.cstat.mn[k][0], means[k]) << k;
        EXPECT_EQ(m.cstat.var[k][0], sds[k]) << k;
        EXPECT_EQ(m.weights[k], wts[k]) << k;
    }
    // State statistics cover the combined stream; the second STATS is stream 1.
    const HMSTATE *st = set->model[0].state[1];
    // A state's STATS block lists its numbers in the combined order already, so the five mn values
    // are taken as they stand and are not shuffled as those of the stream parts are.
    EXPECT_EQ(st->stat[0].ncoe, 5);
    EXPECT_EQ(st->stat[0].mn[4][0], 5.0);
    EXPECT_EQ(st->stat[1].mn[0][0], 9.0);

    std::string text = writeText(set.get());
    // Writing takes the combined stream apart again: each part gets its own ncoe, nuse and values
    // in the order of the input. All parts of a stream are written together, so p2 now precedes
    // stream 1 although it followed it in the input.
    EXPECT_NE(text.find("  <STREAM id=0 type=continuous name=p ncoe=3 nuse=2 weight=0 win=20 step=5>\n"
                        "    <STATS>\n        1 2 3 \n        11 12 13 \n    </STATS>\n"
                        "    <WEIGHTS>\n        0.1 0.2 0.3 \n    </WEIGHTS>\n  </STREAM>\n"
                        "  <STREAM id=0 type=continuous name=p2 ncoe=2 nuse=1 weight=0 win=0 step=0>\n"
                        "    <STATS>\n        4 5 \n        14 15 \n    </STATS>\n"
                        "    <WEIGHTS>\n        0.4 0.5 \n    </WEIGHTS>\n  </STREAM>\n"
                        "  <STREAM id=1 "),
              std::string::npos)
        << text;
    SetPtr again(readText(text));
    ASSERT_NE(again.get(), nullptr);
    EXPECT_EQ(writeText(again.get()), text);
}

// Number regions are split like dcs splits them: quotes group blanks into one
// piece, also over long stretches.
TEST(ChmRead, QuotedPiecesInNumberRegions)
{
    // Twenty pieces for the mn values: 1 to 6, the quoted 7, 8 to 12, the quoted 13, then 29 to
    // 35. A quoted piece counts once and yields its first number, so 99 and 14 to 28 disappear.
    // Were the quotes ignored, 99 would become the eighth value and shift everything after it.
    // Runs of blanks add no empty pieces.
    std::string region = " 1 2 3 4 5 6 '7 99' 8 9 10 11 12 "
                         "'13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28' 29    30 31 32 33 34 35";
    // The twenty var values, one for each coefficient, which would come out shifted if the pieces
    // before them were miscounted.
    for (int k = 201; k <= 220; k++)
        region += "  " + std::to_string(k);
    SetPtr set(readText("<OBSTRUCT><STREAM id=0 name=q ncoe=20><STATS>" + region +
                        "</STATS></STREAM></OBSTRUCT>"));
    ASSERT_NE(set.get(), nullptr);
    const double means[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 29, 30, 31, 32, 33, 34, 35};
    for (int k = 0; k < 20; k++) {
        EXPECT_EQ(set->stream[0].cstat.mn[k][0], means[k]) << k;
        EXPECT_EQ(set->stream[0].cstat.var[k][0], 201 + k) << k;
    }
}

TEST(ChmRead, RefusedConcatenations)
{
    std::string err;
    // Three later streams reuse an id and must be turned away: a discrete one on a continuous
    // stream, an fbpairs one on a continuous stream, and a continuous one (the default type) on a
    // discrete stream. Their NAMES and STATS sections must be passed over as well.
    SetPtr set(readText("<OBSTRUCT>\n<STREAM id=0 name=a ncoe=2></STREAM>\n"
                        "<STREAM id=1 name=d type=discrete levels=2></STREAM>\n"
                        "<STREAM id=0 name=b type=discrete levels=3><NAMES> x y z </NAMES></STREAM>\n"
                        "<STREAM id=0 name=c type=fbpairs ncoe=2><STATS> 1 2 3 4 </STATS></STREAM>\n"
                        "<STREAM id=1 name=e ncoe=2></STREAM>\n"
                        "</OBSTRUCT>\n",
                        &err));
    ASSERT_NE(set.get(), nullptr);
    EXPECT_NE(err.find("Requested concatenating a discrete stream, not supported.\n"), std::string::npos);
    EXPECT_NE(err.find("Requested concatenating streams of different types, not supported.\n"),
              std::string::npos);
    // The refused streams leave no record behind, neither as streams nor as parts.
    EXPECT_EQ(set->nStream, 2);
    EXPECT_EQ(set->nStreamRec, 2);
    EXPECT_EQ(set->stream[0].ncoe, 2);
    // For the discrete stream ncoe is its number of levels. It stays 2 and does not become 4, so
    // the refused stream with id 1 added nothing.
    EXPECT_EQ(set->stream[1].ncoe, 2);
}

// Warnings: reading goes on with the offending item skipped.
TEST(ChmRead, Warnings)
{
    const std::string obs = oneStream();
    // Each entry checks one message, so an input that causes two messages, like the stream without
    // an id, is listed twice. The entry with stream=2147483647 has a second STATS without a
    // number, which would take the following stream; it must be reported too and not wrap round to
    // a valid index.
    struct {
        std::string text;
        const char *message;
    } cases[] = {
        {"<FOO>" + obs, "Unrecognized tag [FOO]\n"},
        {"<OBSTRUCT size=3></OBSTRUCT>", "Unrecognized key [size] in OBSTRUCT\n"},
        {"<OBSTRUCT><STREAM name=x ncoe=1></STREAM></OBSTRUCT>", "Stream has no id, skipping.\n"},
        {"<OBSTRUCT><STREAM name=x ncoe=1></STREAM></OBSTRUCT>", "Illegal tag STREAM in OBSTRUCT section\n"},
        {"<OBSTRUCT><STREAM id=0 type=gauss ncoe=1></STREAM></OBSTRUCT>", "Unrecognized STREAM type 'gauss'\n"},
        {"<OBSTRUCT><STREAM id=0 ncoe=1 foo=2></STREAM></OBSTRUCT>", "Unrecognized Key [foo] in STREAM\n"},
        {"<OBSTRUCT><STREAM id=0 type=discrete levels=2 name=d></STREAM><STREAM id=1 ncoe=1>"
         "</STREAM></OBSTRUCT>",
         "Continuous streams must precede all discrete streams."},
        {"<OBSTRUCT><STREAM id=0 ncoe=1><X></STREAM></OBSTRUCT>", "Illegal tag X in STREAM section\n"},
        {"<OBSTRUCT><STREAM id=0 ncoe=1><STATS><STATS> 1 2 </STATS></STREAM></OBSTRUCT>",
         "Illegal tag STATS in STREAM section\n"},
        {"<OBSTRUCT><STREAM id=0 ncoe=1>", "Unexpected end of file\n"},
        {obs + "<MODEL name=a foo=1></MODEL>", "Unrecognized Key [foo] in MODEL\n"},
        {obs + "<MODEL name=a><X></MODEL>", "Unrecognized tag [X] in MODEL\n"},
        {obs + "<MODEL name=a><STATE id=2 mid=1 bar=1></STATE></MODEL>", "Unrecognized Key (bar) in OBSTAT\n"},
        {obs + "<MODEL name=a><STATE id=7 mid=4></STATE></MODEL>",
         "readCHMM: ignoring OBSTATs for non-emitting state[7].\n"},
        {obs + "<MODEL name=a><STATE id=7 mid=0><STATS> 1 </STATS></STATE></MODEL>",
         "Unrecognized tag [STATS] in MODEL\n"},
        {obs + "<MODEL name=a><STATE id=2 mid=1><STATS zz=1> 1 1 1 1 </STATS></STATE></MODEL>",
         "Illegal keyword [zz] in STATS\n"},
        {obs + "<MODEL name=a><STATE id=2 mid=1><STATS stream=1> 1 </STATS></STATE></MODEL>",
         "Too many streams!\n"},
        {obs + "<MODEL name=a><STATE id=2 mid=1><STATS stream=-1> 1 </STATS></STATE></MODEL>",
         "Too many streams!\n"},
        {obs + "<MODEL name=a><STATE id=2 mid=1><STATS stream=2147483647></STATS><STATS> 1 </STATS>"
               "</STATE></MODEL>",
         "Too many streams!\nToo many streams!\n"},
        {obs + "<MODEL name=a><STATE id=2 mid=1><X></STATE></MODEL>", "Tag <X> not valid within STATE\n"},
        // Damaged or odd input this reader reports in words of its own.
        {"<OBSTRUCT><STREAM id=-1 ncoe=1></STREAM></OBSTRUCT>",
         "readCHMM: stream id -1 out of range, skipping the stream.\n"},
        {"<OBSTRUCT><STREAM id=0 ncoe=0></STREAM></OBSTRUCT>",
         "readCHMM: stream 0 has 0 coefficients, skipping the stream.\n"},
        {"<OBSTRUCT><STREAM id=0 ncoe=1 name=abcdefghijklmnopq></STREAM></OBSTRUCT>",
         "readCHMM: stream name abcdefghijklmnopq longer than 15 characters, cut\n"},
        {"<OBSTRUCT scalefact></OBSTRUCT>", "readCHMM: key scalefact without a value in OBSTRUCT, ignored\n"},
        {obs + "<MODEL name=a states><STATE id=2 mid=1 nobs></STATE></MODEL>",
         "readCHMM: key states without a value in MODEL, ignored\n"},
        {obs + "<MODEL name=a><STM></STM></MODEL>", "readCHMM: empty STM section in MODEL a, ignored\n"},
        {obs + "<MODEL name=a><STATE id=2 mid=1><STATS></STATS></STATE></MODEL>",
         "readCHMM: empty STATS section in STATE 2, values left unchanged\n"},
        {"<OBSTRUCT><STREAM id=0 ncoe=1><NAMES> a </NAMES></STREAM></OBSTRUCT>",
         "readCHMM: NAMES section not valid in a non-discrete stream, skipped\n"},
        {"<OBSTRUCT><STREAM id=0 type=discrete levels=1><STATS> 1 2 </STATS></STREAM></OBSTRUCT>",
         "readCHMM: STATS section not valid in a discrete stream, skipped\n"},
        {"<OBSTRUCT><STREAM id=0 ncoe=1></STREAM>", "readCHMM: end of file inside OBSTRUCT\n"},
        {obs + "<MODEL name=a>", "readCHMM: end of file inside MODEL a\n"},
        {obs + "<MODEL name=a><STATE id=2 mid=1><STATS> 1 2", "readCHMM: end of file inside STATE 2\n"},
        {obs + "<OBSTRUCT><STREAM id=0 ncoe=9></STREAM></OBSTRUCT>", "readCHMM: second OBSTRUCT section ignored\n"},
    };
    for (auto &c : cases) {
        std::string err;
        HMMSET *set = readText(c.text, &err);
        // EXPECT rather than ASSERT, so one failing entry does not hide the results of those after
        // it.
        EXPECT_NE(set, nullptr) << c.text;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.text << "\n got: " << err;
        // Several inputs lose their only stream and leave a set with none. Where a stream remains,
        // it must have at least one coefficient.
        if (set && set->nStream > 0) {
            EXPECT_GT(set->stream[0].ncoe, 0);
        }
        freeHMMSET(set);
    }
}

// Looks at what is left in the set after input of the kind that Warnings checks only for its
// messages.
TEST(ChmRead, OutcomesOfBadSections)
{
    // A second OBSTRUCT cannot change the streams the states were built for.
    SetPtr a(readText(std::string(oneStream()) +
                      "<MODEL name=a></MODEL><OBSTRUCT><STREAM id=0 ncoe=9></STREAM></OBSTRUCT>"));
    ASSERT_NE(a.get(), nullptr);
    EXPECT_EQ(a->nStream, 1);
    EXPECT_EQ(a->stream[0].ncoe, 2);
    // Text ending inside a model keeps the model, with its default matrix.
    SetPtr b(readText(std::string(oneStream()) + "<MODEL name=a states=4><STATE id=1 mid=1 nobs=3>"));
    ASSERT_NE(b.get(), nullptr);
    ASSERT_EQ(b->nModel, 1);
    // The count given in the unclosed STATE is kept, because the keys of a tag take effect without
    // waiting for its closing tag.
    EXPECT_EQ(b->model[0].state[1]->nobs, 3);
    EXPECT_EQ(b->model[0].stm[2][3], 0.5f);
    // Missing numbers read as 0; an empty STATS keeps the new state's statistics.
    SetPtr c(readText(std::string(oneStream()) +
                      "<MODEL name=a><STATE id=1 mid=1><STATS> 3 </STATS></STATE>"
                      "<STATE id=2 mid=2><STATS></STATS></STATE></MODEL>"));
    ASSERT_NE(c.get(), nullptr);
    const CSTAT &s1 = c->model[0].state[1]->stat[0];
    // The block has one number where two mn and two var values are due. The number fills the first
    // mn value, and the others become 0.
    EXPECT_EQ(s1.mn[0][0], 3.0);
    EXPECT_EQ(s1.mn[1][0], 0.0);
    EXPECT_EQ(s1.var[0][0], 0.0);
    const CSTAT &s2 = c->model[0].state[2]->stat[0];
    // A new state starts with var values of 1, so 1 here shows that the empty section did not
    // overwrite them with zeros as the short one did.
    EXPECT_EQ(s2.var[1][0], 1.0);
    // A long stream name is cut to 15 characters.
    SetPtr d(readText("<OBSTRUCT><STREAM id=0 ncoe=1 name=abcdefghijklmnopq></STREAM></OBSTRUCT>"));
    ASSERT_NE(d.get(), nullptr);
    EXPECT_STREQ(d->stream[0].name, "abcdefghijklmno");
}

TEST(ChmRead, ModelsAndStates)
{
    std::string err;
    // The last argument asks for training records. The input mixes accepted oddities: a fractional
    // mid, both fixed and mutable on one model, and nobs=0 on a tied state, which passes without a
    // message whereas nobs=5 there is fatal.
    SetPtr set(readText(std::string(oneStream()) +
                        "<MODEL name=e states=2 fixed spliceSlots=2,3,7></MODEL>\n"
                        "<MODEL name=a states=4 logl=3.5 fixed mutable>\n"
                        "<STATE id=40 mid=1.9 nobs=5 nuse=2 durmn=12.5 dursd=3 logl=1.25>\n"
                        "<STATS nmix=2> 1 2 3 4 0.25  5 6 7 8 0.75 </STATS>\n</STATE>\n"
                        "<STATE id=41 mid=2 tie=40 nobs=0></STATE>\n</MODEL>\n",
                        &err, 1));
    ASSERT_NE(set.get(), nullptr);
    EXPECT_EQ(err, "");
    ASSERT_EQ(set->nModel, 2);
    const HMMMODEL &e = set->model[0];
    EXPECT_EQ(e.nState, 2);
    EXPECT_EQ(e.mutable_, 0);
    ASSERT_EQ(e.nSpliceSlots, 3);
    EXPECT_EQ(e.spliceSlots[2], 7);
    // With two states there is only entry and exit, so the default chain shrinks to one certain
    // step from 0 to 1.
    EXPECT_EQ(e.stm[0][1], 1.0f);
    EXPECT_EQ(e.stm[0][0] + e.stm[1][0] + e.stm[1][1], 0.0f);
    EXPECT_EQ(e.state[0]->id, 0);
    EXPECT_EQ(e.state[1]->id, 1);
    const HMMMODEL &a = set->model[1];
    // With both words on the tag, the model ends up mutable.
    EXPECT_EQ(a.mutable_, 1);
    EXPECT_EQ(a.logl, 3.5);
    const HMSTATE *s1 = a.state[1];  // mid 1.9 is truncated to 1
    EXPECT_EQ(s1->id, 40);
    EXPECT_EQ(s1->nuse, 2);
    EXPECT_EQ(s1->dursd, 3.0f);
    EXPECT_EQ(s1->logl, 1.25);
    EXPECT_EQ(s1->modelIndex, 1);
    ASSERT_EQ(s1->stat[0].nmix, 2);
    // Each mixture takes five numbers here: two mn values, two var values and a weight. The second
    // mixture is therefore 5 6, 7 8 and 0.75, which puts 6 and 8 at coefficient 1, mixture 1.
    EXPECT_EQ(s1->stat[0].mn[1][1], 6.0);
    EXPECT_EQ(s1->stat[0].var[1][1], 8.0);
    EXPECT_DOUBLE_EQ(s1->stat[0].wt[1], 0.75);
    ASSERT_NE(s1->acc, nullptr);  // training records asked for
    ASSERT_NE(s1->frames, nullptr);
    EXPECT_EQ(a.state[2]->tie, s1);
    // Ids count on across models: the first model takes 0 and 1, so this one starts at 2 and its
    // state 2 gets 4. The file's 41 is dropped, and the id written back below is 4 as well.
    EXPECT_EQ(a.state[2]->id, 4);  // the tied state's id is not applied
    std::string text = writeText(set.get());
    EXPECT_NE(text.find("<MODEL name=e states=2 logl=0 fixed spliceSlots=2,3,7>\n  <STM>\n"
                        "     0 1\n     0 0\n  </STM>\n</MODEL>\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  <STATE id=4 mid=2 tie=40></STATE>\n"), std::string::npos);
}

TEST(ChmRead, OldMixtureFormat)
{
    std::string err;
    // Per-coefficient mixture counts, with one weight per coefficient in each mixture. Two states
    // use the same text, so the warning would appear twice if it were given for each section.
    const std::string state = "<STATS nmix=2,3> 1 2 3 4 0.1 0.2  5 6 7 8 0.3 0.4 </STATS>";
    SetPtr set(readText(std::string(oneStream()) + "<MODEL name=a states=4>\n<STATE id=1 mid=1>" +
                            state + "</STATE>\n<STATE id=2 mid=2>" + state + "</STATE>\n</MODEL>\n",
                        &err));
    ASSERT_NE(set.get(), nullptr);
    const char *warning = "has an old format in which a different number of Gaussians is defined for "
                          "each coefficient.  Some values will be ignored";
    size_t at = err.find(warning);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(warning, at + 1), std::string::npos);  // once per file
    // The path as the caller gave it.
    EXPECT_EQ(err.find("readCHMM: WARNING! CHM file " + tmpPath("in") + " has an old format"), 0u) << err;
    const CSTAT &c = set->model[0].state[1]->stat[0];
    ASSERT_EQ(c.nmix, 2);
    EXPECT_EQ(c.mn[1][1], 6.0);
    // The weights of a mixture are summed over the coefficients and divided by the total: 0.1 +
    // 0.2 = 0.3 and 0.3 + 0.4 = 0.7, out of 1.0.
    EXPECT_DOUBLE_EQ(c.wt[0], 0.3 / 1.0);
    EXPECT_DOUBLE_EQ(c.wt[1], 0.7 / 1.0);
}

TEST(ChmRead, DiscreteStream)
{
    SetPtr set(readText("<OBSTRUCT><STREAM id=0 type=discrete name=v levels=3>"
                        "<NAMES> a b c </NAMES></STREAM></OBSTRUCT>\n"
                        "<MODEL name=a states=3><STATE id=1 mid=1><STATS> 0.5 0.25 0 </STATS>"
                        "</STATE></MODEL>\n"));
    ASSERT_NE(set.get(), nullptr);
    const CSTAT &c = set->model[0].state[1]->stat[0];
    // A level's probability is kept as its negative logarithm in mn, so 0.5 becomes log 2, about
    // 0.693. Zero has no finite logarithm and gets the cost floorprobLL instead, which is why it
    // does not return as 0 when written.
    EXPECT_DOUBLE_EQ(c.mn[0][0], std::log(2.0));
    EXPECT_DOUBLE_EQ(c.mn[2][0], floorprobLL);
    // Written back as probabilities; the floored level as exp(-floor cost).
    char want[128];
    snprintf(want, sizeof want, "    <STATS stream=0>\n        0.5 0.25 %g\n    </STATS>\n",
             std::exp(-floorprobLL));
    std::string text = writeText(set.get());
    EXPECT_NE(text.find(want), std::string::npos) << text;
}

TEST(ChmWrite, NanLoglAndEmptyStatistics)
{
    SetPtr set(readText(std::string(oneStream()) + "<MODEL name=zz states=3></MODEL>\n"));
    ASSERT_NE(set.get(), nullptr);
    set->model[0].logl = NAN;
    CSTAT &c = set->model[0].state[1]->stat[0];
    // Makes the state look as if it had no mixture, a case the writer must still turn into text.
    c.nmix = 0;
    std::string err;
    std::string text = writeText(set.get(), &err);
    EXPECT_EQ(err, "phn->logl NaN for model zz\n");
    // The writer names the model in a warning and puts a fixed finite number in place of NaN, so
    // the key still holds something that reads as a number.
    EXPECT_NE(text.find("<MODEL name=zz states=3 logl=221.048 mutable>"), std::string::npos);
    // An empty mixture list is written as one mixture with mn values of 0, var values of 1 and
    // weight 1.
    EXPECT_NE(text.find("    <STATS stream=0 nmix=1>\n        0 0\n        1 1\n        1\n    </STATS>\n"),
              std::string::npos)
        << text;
    // Puts a count back before SetPtr frees the set. The checks above use EXPECT, so a failure
    // there does not skip this line.
    c.nmix = 1;
}

TEST(ChmWrite, StandardOutputAndBadPaths)
{
    SetPtr set(readText(std::string(oneStream())));
    ASSERT_NE(set.get(), nullptr);
    // The two calls report failure differently: the writer returns 1, the reader returns null.
    EXPECT_EQ(writeCHMM(set.get(), "/nonexistent-dir/x"), 1);
    EXPECT_EQ(readCHMM("/nonexistent-dir/x", 0), nullptr);

    // "-..." writes to the standard output and closes it.
    std::string out = tmpPath("stdout");
    // Runs in a child process because the call closes standard output, which the test runner still
    // needs. The child exits with 2 if the redirection fails and with 3 if writing fails or
    // descriptor 1 is still open; fcntl returning -1 shows that it is closed.
    EXPECT_EXIT(
        {
            if (!freopen(out.c_str(), "w", stdout))
                _exit(2);
            int rc = writeCHMM(set.get(), "-ignored");
            _exit(rc == 0 && fcntl(1, F_GETFD) == -1 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
    std::string text = readFile(out);
    EXPECT_EQ(text.compare(0, 10, "<OBSTRUCT "), 0);
    // A set without models ends after the stream section and the blank line behind it, 13
    // characters in all.
    EXPECT_EQ(text.substr(text.size() - 13), "</OBSTRUCT>\n\n");
    unlink(out.c_str());
}

// Files that open but cannot be sized or read give null and the system's message.
TEST(ChmRead, UnreadableFiles)
{
    std::string dir = tmpPath("dir", ".d");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::string err;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(readCHMM(dir.c_str(), 0), nullptr);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.compare(0, 8, "readCHMM"), 0) << err;  // its size or its read fails
    rmdir(dir.c_str());

    std::string fifo = tmpPath("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Opening a FIFO blocks until its other end is opened too, so the writing side must be another
    // process. The child leaves through _exit, which skips the exit handlers and buffers inherited
    // from the test runner.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open(fifo.c_str(), O_WRONLY);
        if (fd >= 0 && write(fd, "<OBSTRUCT>", 10) == 10)
            close(fd);
        _exit(0);
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(readCHMM(fifo.c_str(), 0), nullptr);
    err = ::testing::internal::GetCapturedStderr();
    // A pipe has no position to seek to, so finding the size fails with the system's ESPIPE text.
    // The whole message is compared, which also shows that nothing else was printed.
    EXPECT_EQ(err, "readCHMM (lseek): Illegal seek\n");
    // Collects the finished child so that it does not stay behind as a zombie.
    waitpid(pid, nullptr, 0);
    unlink(fifo.c_str());
}

// Paths far longer than 256 characters, without extension.
TEST(ChmWrite, LongPaths)
{
    std::string dir = std::string(TEST_TMP_DIR) + "/long" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    for (int i = 0; i < 3; i++) {
        // Each directory name has 200 characters and stays under the usual limit of 255 for one
        // name; the length comes from nesting three of them.
        dir += "/" + std::string(200, static_cast<char>('a' + i));
        // An existing directory is accepted because the test removes only the model file, and a
        // later run may get the same process id.
        ASSERT_EQ(mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST, true);
    }
    std::string path = dir + "/" + std::string(240, 'm');
    SetPtr set(readText(std::string(oneStream())));
    ASSERT_NE(set.get(), nullptr);
    ASSERT_EQ(writeCHMM(set.get(), path.c_str()), 0);
    SetPtr back(readCHMM(path.c_str(), 0));
    ASSERT_NE(back.get(), nullptr);
    EXPECT_EQ(back->stream[0].ncoe, 2);
    // The writer added the extension to a path that had none, and the read above found the file by
    // the same bare path.
    EXPECT_EQ(access((path + ".chm").c_str(), R_OK), 0);
    unlink((path + ".chm").c_str());
}

// More streams, parts and models than the first table sizes (32, 32, 64).
TEST(ChmRead, TablesGrow)
{
    std::string t = "<OBSTRUCT>\n";
    for (int i = 0; i < 40; i++)
        t += "<STREAM id=" + std::to_string(i) + " name=s" + std::to_string(i) + " ncoe=1></STREAM>\n";
    // Forty parts for stream 3 on top of its first one, so part records outgrow their table
    // separately from the forty distinct streams.
    for (int i = 0; i < 40; i++)
        t += "<STREAM id=3 name=p" + std::to_string(i) + " ncoe=1></STREAM>\n";
    t += "</OBSTRUCT>\n";
    for (int i = 0; i < 100; i++)
        t += "<MODEL name=m" + std::to_string(i) + " states=3></MODEL>\n";
    SetPtr set(readText(t));
    ASSERT_NE(set.get(), nullptr);
    EXPECT_EQ(set->nStream, 40);
    EXPECT_EQ(set->nStreamRec, 80);
    // One coefficient from the first definition and one from each of the 40 parts.
    EXPECT_EQ(set->stream[3].ncoe, 41);
    // The last of 80 records is the fortieth extra part. Before it lie the first definition and 39
    // parts with one used coefficient each, so its offset is 40.
    EXPECT_EQ(set->stream[79].usedOffset, 40);
    ASSERT_EQ(set->nModel, 100);
    EXPECT_STREQ(set->model[99].name, "m99");
    EXPECT_EQ(set->model[99].state[1]->stat[39].ncoe, 1);
    // Each model has three states and ids run on across models, so the last state of model 99 has
    // id 299. Ids must go on counting when the model table grows.
    EXPECT_EQ(set->model[99].state[2]->id, 99 * 3 + 2);
    SetPtr again(readText(writeText(set.get())));
    ASSERT_NE(again.get(), nullptr);
    EXPECT_EQ(again->nStreamRec, 80);
}

// A state count out of range gives a null set with a message, while the process goes on; this
// differs from the structural errors below, which end it.
TEST(ChmRead, RefusedFiles)
{
    const std::string obs = oneStream();
    struct {
        std::string text;
        const char *message;
    } cases[] = {
        {obs + "<MODEL name=a states=1></MODEL>", "readCHMM: model a has 1 states; a model needs 2 to 4096\n"},
        {obs + "<MODEL name=a states=-3></MODEL>", "readCHMM: model a has -3 states"},
        {obs + "<MODEL name=a states=100000></MODEL>", "readCHMM: model a has 100000 states"},
    };
    for (auto &c : cases) {
        std::string err;
        EXPECT_EQ(readText(c.text, &err), nullptr) << c.text;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

// Structural errors end the process with status 1 and their message.
TEST(ChmReadDeathTest, StructuralErrors)
{
    const std::string obs = oneStream();
    // Ties must lead to an existing emitting state and must not come back to their start. In the
    // last entry states 1 and 2 name each other, and a walk along the ties like root() would never
    // end.
    struct {
        std::string text;
        const char *message;
    } cases[] = {
        {"<MODEL name=a></MODEL>", "readCHMM: must define OBSTRUCT before defining MODELs\n"},
        {"<OBSTRUCT></OBSTRUCT><MODEL name=a></MODEL>", "readCHMM: must define OBSTRUCT before defining MODELs\n"},
        {obs + "<MODEL name=a><STATE mid=1></STATE></MODEL>", "readCHMM: state must be specified in OBSTAT tag\n"},
        {obs + "<MODEL name=a><STATE id=-2 mid=1></STATE></MODEL>", "readCHMM: state must be specified in OBSTAT tag\n"},
        {obs + "<MODEL name=a><STATE id=1></STATE></MODEL>", "readCHMM: ID within model must be specified\n"},
        {obs + "<MODEL name=a><STATE id=1 mid=2 tie=1 nobs=5></STATE></MODEL>",
         "readCHMM: Cannot specify OBSTATs on a tied state\n"},
        {obs + "<MODEL name=a><STATE id=1 mid=2 tie=99></STATE></MODEL>", "readCHMM: state tied to missing state 99\n"},
        // Entry and exit states have no statistics to share.
        {obs + "<MODEL name=a><STATE id=1 mid=2 tie=0></STATE></MODEL>",
         "readCHMM: state tied to non-emitting state 0\n"},
        {obs + "<MODEL name=a><STATE id=1 mid=1 tie=2></STATE><STATE id=2 mid=2 tie=1></STATE></MODEL>",
         "readCHMM: ties of state 1 form a cycle\n"},
    };
    for (auto &c : cases) {
        std::string path = tmpPath("fatal");
        writeFile(path, c.text);
        // EXPECT_EXIT runs the read in a child, since the reader ends the process here. The file
        // is written and removed by the parent, because a child that exits never reaches the
        // clean-up. The message is matched as a regular expression, so a new entry containing dots
        // or brackets needs them escaped.
        EXPECT_EXIT(readCHMM(path.c_str(), 0), ::testing::ExitedWithCode(1), c.message) << c.text;
        unlink(path.c_str());
    }
}

// Every truncation of the example set, read in a child process: the reader
// either returns (a set or null) or ends with status 1 after a structural
// message; it never crashes.
TEST(ChmRead, TruncatedFiles)
{
    std::string full = readFile(kExample);
    // Guards against a missing or nearly empty example, with which the loop below would pass while
    // testing almost nothing.
    ASSERT_GT(full.size(), 1000u);
    std::string path = tmpPath("cut");
    std::string errPath = tmpPath("cut", ".err");
    // Cuts at 0, 11, 22 and so on, so that they fall at varied places inside tags, keys and
    // numbers without one process for each byte.
    for (size_t n = 0; n < full.size(); n += 11) {
        writeFile(path, full.substr(0, n));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child's messages go to a file, because the parent needs them to tell an orderly
            // exit from another one with the same status.
            if (!freopen(errPath.c_str(), "w", stderr))
                _exit(2);
            HMMSET *set = readCHMM(path.c_str(), 1);
            // A set read from cut text must also get through the writer, which visits the states,
            // ties and statistics that the cut may have left half filled.
            if (set)
                writeCHMMStream(set, fopen("/dev/null", "w"));
            freeHMMSET(set);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // Death by a signal does not count as an exit, so a crash fails here with the position of
        // the cut.
        ASSERT_TRUE(WIFEXITED(status)) << "cut at " << n;
        int code = WEXITSTATUS(status);
        std::string err = readFile(errPath);
        // Status 1 alone is not enough, since a sanitizer report can end a process with the same
        // status. It counts only together with a message of the reader and without a sanitizer's
        // name in the output.
        EXPECT_TRUE(code == 0 || (code == 1 && err.find("readCHMM: ") != std::string::npos &&
                                  err.find("Sanitizer") == std::string::npos))
            << "cut at " << n << ": " << err;
    }
    unlink(path.c_str());
    unlink(errPath.c_str());
}

}  // namespace
