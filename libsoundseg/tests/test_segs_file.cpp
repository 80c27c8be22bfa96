// Segment tables written to RIFF files and read back after a close and a reopen.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "sampleio_fixture.h"

using namespace sio;

namespace {

// Holds the tier by name rather than by index, so tables from two handles can be compared even if
// their tiers are numbered differently.
struct Seg {
    std::string name, tier;
    int64_t start, end;
    bool operator==(const Seg &o) const
    {
        return std::tie(name, tier, start, end) == std::tie(o.name, o.tier, o.start, o.end);
    }
};

// gtest finds this operator and uses it to print the segments when a comparison fails.
std::ostream &operator<<(std::ostream &os, const Seg &s)
{
    return os << s.tier << ":" << s.name << "[" << s.start << "," << s.end << ")";
}

// Copies the table into strings and numbers, so nothing in the result points into the mtsegs that
// is freed before returning.
std::vector<Seg> table_of(wfp *w)
{
    std::vector<Seg> v;
    mtsegs *t = mtGetSegs(w);
    // ASSERT_NE needs a function returning void, hence the EXPECT followed by an explicit return.
    EXPECT_NE(t, nullptr);
    if (!t)
        return v;
    for (int i = 0; i < t->nseg; ++i)
        v.push_back({t->seg[i].name, t->tier[t->seg[i].tier], t->seg[i].start, t->seg[i].end});
    mtFreeSegs(t);
    return v;
}

// A 400-record mono file; `fill` may add segments before the first close.
template <class Fill>
std::string make_file(const std::string &tag, int segfmt, Fill fill, int records = 400)
{
    std::string p = tmp_path(tag);
    wdb d = new_block(1, PC_FORMAT, 16, segfmt);
    wfp *w = open(p, "w", &d);
    EXPECT_NE(w, nullptr);
    std::vector<int16_t> s = ramp(static_cast<size_t>(records));
    testing::internal::CaptureStdout();
    EXPECT_EQ(outwav(w, records, s.data()), records);
    testing::internal::GetCapturedStdout();
    // Runs after the samples are written and before clswav, so segments added here are stored by
    // that close.
    fill(w);
    EXPECT_EQ(clswav(w), 0);
    return p;
}

std::string make_file(const std::string &tag, int segfmt)
{
    return make_file(tag, segfmt, [](wfp *) {});
}

// Runs once per chunk style. The two "w2" entries show that duplicate names survive the trip to
// the file.
TEST(SegsFile, BothChunkStylesReadBackIdentical)
{
    for (int segfmt : {0, 1}) {
        std::vector<Seg> before;
        std::string p = make_file("style" + std::to_string(segfmt), segfmt, [&](wfp *w) {
            ASSERT_EQ(addseg(w, "word1", 10, 90), 0);
            ASSERT_EQ(addseg(w, "w2", 90, 200), 0);
            ASSERT_EQ(addseg(w, "w2", 250, 300), 0);
            before = table_of(w);
        });
        wfp *w = open(p, "r");
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->segfmt, segfmt);
        EXPECT_EQ(table_of(w), before) << "segfmt " << segfmt;
        // The samples are untouched by the segment chunk that now follows them.
        std::vector<int16_t> got(400);
        EXPECT_EQ(inwav(w, 400, got.data()), 400);
        EXPECT_EQ(got, ramp(400));
        clswav(w);
    }
}

// Opens the file for update, deletes one segment and closes it again, so the second read sees a
// chunk that was rewritten in place with one slot fewer in use.
TEST(SegsFile, TiersSurviveInSegtFiles)
{
    std::vector<Seg> before;
    std::string p = make_file("tiers", 1, [&](wfp *w) {
        ASSERT_EQ(mtAddSeg(w, "hello", 0, 200, "words"), 0);
        ASSERT_EQ(mtAddSeg(w, "h", 0, 50, "phones"), 0);
        ASSERT_EQ(mtAddSeg(w, "e", 50, 120, "phones"), 0);
        ASSERT_EQ(addseg(w, "take", 0, 400), 0);
        before = table_of(w);
    });
    wfp *w = open(p, "o");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(table_of(w), before);
    // The tier with the empty name, "words" and "phones".
    ASSERT_EQ(w->tiers.count, 3);
    // Deleting names a tier: "h" on tier "" does not exist.
    EXPECT_EQ(delseg(w, "h"), -1);
    EXPECT_EQ(mtDelSeg(w, "h", "phones"), 0);
    ASSERT_EQ(clswav(w), 0);

    w = open(p, "r");
    ASSERT_NE(w, nullptr);
    std::vector<Seg> expect;
    // Removing "h" must not disturb the order of the others.
    for (const Seg &s : before)
        if (s.name != "h")
            expect.push_back(s);
    EXPECT_EQ(table_of(w), expect);
    clswav(w);
}

// The file starts with a 24-byte "seg " chunk holding one record. The table for two tiers takes 4
// + 2 * 16 = 36 bytes, which does not fit, so write_riff_segs turns that chunk into JUNK and
// appends a "segt" chunk.
TEST(SegsFile, SegFileGainingUpperTiersKeepsThem)
{
    std::string p = make_file("gain", 0);
    wfp *w = open(p, "o");
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(addseg(w, "a", 0, 10), 0);
    ASSERT_EQ(clswav(w), 0);

    w = open(p, "o");
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->segfmt, 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(mtAddSeg(w, "b", 10, 20, "words"), 0);
    testing::internal::GetCapturedStderr();
    std::vector<Seg> before = table_of(w);
    ASSERT_EQ(clswav(w), 0);

    w = open(p, "r");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->segfmt, 1);
    EXPECT_EQ(table_of(w), before);
    clswav(w);
}

TEST(SegsFile, PutSegsReplacesTheTableOfAFile)
{
    std::string p = make_file("put", 0);
    wfp *src = open(p, "o");
    ASSERT_NE(src, nullptr);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(mtAddSeg(src, ("s" + std::to_string(i)).c_str(), i * 10, i * 10 + 10, i % 2 ? "odd" : ""), 0);
    // The table is a copy of its own: it is still read after src is closed, and has to be released
    // with mtFreeSegs.
    mtsegs *t = mtGetSegs(src);
    ASSERT_NE(t, nullptr);
    clswavNS(src);

    std::string q = make_file("put2", 0);
    wfp *w = open(q, "o");
    ASSERT_NE(w, nullptr);
    // Must disappear: mtPutSegs replaces the table, and one leftover entry would make nseg differ
    // below.
    ASSERT_EQ(addseg(w, "gone", 1, 2), 0);
    EXPECT_EQ(mtPutSegs(w, t), 0);
    ASSERT_EQ(clswav(w), 0);

    w = open(q, "r");
    ASSERT_NE(w, nullptr);
    mtsegs *back = mtGetSegs(w);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->nseg, t->nseg);
    // The bound is inclusive, so the closing entry after the last segment is compared as well;
    // both files have 400 records, so its end agrees.
    for (int i = 0; i <= t->nseg; ++i) {
        EXPECT_STREQ(back->seg[i].name, t->seg[i].name);
        EXPECT_EQ(back->seg[i].start, t->seg[i].start);
        EXPECT_EQ(back->seg[i].end, t->seg[i].end);
        EXPECT_STREQ(back->tier[back->seg[i].tier], t->tier[t->seg[i].tier]);
    }
    mtFreeSegs(back);
    mtFreeSegs(t);
    clswav(w);
}

}  // namespace
