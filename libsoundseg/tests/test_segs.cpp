// Segment tables and tiers on handles built in memory (no file behind them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libsoundseg.h"

namespace {

struct MemHandle {
    wfp *w;
    explicit MemHandle(int ftype = WAV_RIFF, int64_t segstart = 0, int64_t segend = 100000)
    {
        w = static_cast<wfp *>(std::calloc(1, sizeof(wfp)));
        w->fd = -1;
        w->ftype = static_cast<int16_t>(ftype);
        w->segstart = segstart;
        w->segend = segend;
        // Bytes per stored segment record: 10 for the legacy table, 24 for a "seg " chunk. A later
        // switch to "segt" raises it to 48.
        w->segcks.unit = ftype == WAV_LEGACY ? 10 : 24;
        // Tier 0 has to exist before the first addseg, because the calls without a tier argument
        // work on the tier with the empty name.
        mtAddTier(&w->tiers, "");
    }
    ~MemHandle()
    {
        // The lists hang off the handle, so they are released before the handle itself.
        free_seg_ll(&w->segs);
        freeTiers(&w->tiers);
        std::free(w);
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> v;
        for (nxt_sg *e = w->segs.first; e; e = e->next)
            v.emplace_back(e->name);
        return v;
    }
};

using Names = std::vector<std::string>;

// A selector is a name with an optional suffix: "ab" must match exactly one segment, "ab!2" takes
// the second match and "ab!*" takes all of them.
TEST(Segs, DeleteSelectorsWithDuplicatesNumbersAndStar)
{
    MemHandle h;
    ASSERT_EQ(addseg(h.w, "ab", 0, 10), 0);
    ASSERT_EQ(addseg(h.w, "ab", 20, 30), 0);
    ASSERT_EQ(addseg(h.w, "c", 40, 50), 0);
    EXPECT_EQ(h.w->segs.count, 3);
    EXPECT_TRUE(h.w->flags & WF_HEADER);

    testing::internal::CaptureStderr();
    // An ambiguous plain name deletes nothing: the call returns -2 and all three entries remain.
    EXPECT_EQ(delseg(h.w, "ab"), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "delseg (error): Not unique; use name!n\n");
    EXPECT_EQ(h.w->segs.count, 3);

    EXPECT_EQ(delseg(h.w, "ab!2"), 0);
    ASSERT_EQ(h.names(), (Names{"ab", "c"}));
    EXPECT_EQ(h.w->segs.first->start, 0);  // the first one stayed
    EXPECT_EQ(delseg(h.w, "ab!2"), -1);    // no second match any more

    // Makes "ab" a duplicate again, so that the star has two entries to remove and the count falls
    // from 3 to 1.
    ASSERT_EQ(addseg(h.w, "ab", 60, 70), 0);
    EXPECT_EQ(delseg(h.w, "ab!*"), 0);
    EXPECT_EQ(h.names(), (Names{"c"}));
    EXPECT_EQ(h.w->segs.count, 1);
    EXPECT_EQ(delseg(h.w, "zz"), -1);
}

// A trailing star needs at least one character to match, so "a*" removes "ab" but leaves "a". A
// plain "a" in turn matches only the exact name and leaves "ab".
TEST(Segs, DeletePlainNameVersusWildcard)
{
    MemHandle h;
    addseg(h.w, "a", 0, 1);
    addseg(h.w, "ab", 1, 2);
    EXPECT_EQ(delseg(h.w, "a*"), 0);
    EXPECT_EQ(h.names(), (Names{"a"}));
    addseg(h.w, "ab", 1, 2);
    EXPECT_EQ(delseg(h.w, "a"), 0);
    EXPECT_EQ(h.names(), (Names{"ab"}));
}

// rencmp returns 0 for a match and otherwise 1 or -1, much like strcmp. The last argument limits
// how many pattern characters are looked at.
TEST(Segs, PatternComparison)
{
    struct Case {
        const char *name, *pattern;
        int expect;
    };
    // "?" stands for exactly one character, so an empty name gives -1. "*" needs one or more, and
    // text after it must still match: "abcb" fits "a*b", "abc" does not. A backslash makes the
    // next wildcard literal.
    const Case cases[] = {
        {"abc", "abc", 0},  {"abc", "ab", 1},   {"ab", "abc", -1},   {"abd", "abc", 1},
        {"abb", "abc", -1}, {"a", "?", 0},      {"", "?", -1},       {"ab", "a?", 0},
        {"ab", "a*", 0},    {"a", "a*", -1},    {"abcb", "a*b", 0},  {"abc", "a*b", -1},
        {"a*", "a\\*", 0},  {"ab", "a\\*", 1},  {"a?", "a\\?", 0},   {"xyz", "*", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(rencmp(c.name, c.pattern, 31), c.expect) << c.name << " vs " << c.pattern;
    EXPECT_EQ(rencmp("abcdef", "abcxyz", 3), 1);  // only 3 pattern characters count, name goes on
    // Here the name ends together with the three counted characters, so the rest of the pattern
    // does not matter.
    EXPECT_EQ(rencmp("abc", "abcxyz", 3), 0);
}

TEST(Segs, SequenceSuffixAndWildcards)
{
    struct Case {
        const char *selector;
        int expect;
    };
    // The number is read after the last "!", so "a!b!3" gives 3. The star is reported as -1, while
    // a missing suffix, a zero and a bare "!" all give 0.
    const Case cases[] = {{"ab!2", 2}, {"ab!*", -1}, {"ab", 0}, {"ab!0", 0}, {"x!12", 12}, {"a!b!3", 3}, {"!", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(getSeq(c.selector), c.expect) << c.selector;
    EXPECT_EQ(hasWild("a?b"), 1);
    EXPECT_EQ(hasWild("a*"), 1);
    // The sequence suffix is not a wildcard; only "?" and "*" count.
    EXPECT_EQ(hasWild("ab!2"), 0);
}

TEST(Segs, NamesCutTo31AndEndpointsChecked)
{
    MemHandle h;
    std::string forty(40, 'n');
    ASSERT_EQ(addseg(h.w, forty.c_str(), 1, 2), 0);
    EXPECT_EQ(std::string(h.w->segs.first->name), std::string(31, 'n'));
    // Preset to -1, so the checks below can pass only if seginfo really stores both values.
    int64_t s = -1, e = -1;
    EXPECT_EQ(seginfo(h.w, forty.c_str(), &s, &e), 0);  // looked up as stored
    EXPECT_EQ(s, 1);
    EXPECT_EQ(e, 2);

    testing::internal::CaptureStderr();
    EXPECT_EQ(addseg(h.w, "neg", -1, 5), -2);
    EXPECT_EQ(addseg(h.w, "huge", 0, int64_t(1) << 40), -2);  // beyond the 32-bit list
    // The name in the warning is the caller's full 40 characters, not the 31 that would have been
    // stored.
    const std::string long_name(40, 'q');
    EXPECT_EQ(addseg(h.w, long_name.c_str(), -3, 5), -2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("(" + long_name + ") not added to table"), std::string::npos) << err;
    EXPECT_NE(err.find("addseg (warning): Invalid endpoints in segment: (neg) not added to table"),
              std::string::npos);
    EXPECT_NE(err.find("(huge)"), std::string::npos);
    // The three refused segments left no trace; only the first one is in the list.
    EXPECT_EQ(h.w->segs.count, 1);

    // Null handles are reported by return value, and the code differs by function: -3 from addseg
    // and mtPutSegs, -2 from delseg, replseg and seginfo, -1 from locseg_rec and empty_segtbl, and
    // a null table from mtGetSegs.
    testing::internal::CaptureStderr();
    EXPECT_EQ(addseg(nullptr, "x", 0, 1), -3);
    EXPECT_EQ(delseg(nullptr, "x"), -2);
    EXPECT_EQ(replseg(nullptr, "x", 0, 1), -2);
    EXPECT_EQ(seginfo(nullptr, "x", &s, &e), -2);
    EXPECT_EQ(locseg_rec(nullptr, "x", &s, &e), -1);
    EXPECT_EQ(mtGetSegs(nullptr), nullptr);
    EXPECT_EQ(mtPutSegs(nullptr, nullptr), -3);
    EXPECT_EQ(empty_segtbl(nullptr), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("locseg_rec (error): invalid pointer"), std::string::npos);
    EXPECT_NE(err.find("mtPutSegs (warning): invalid pointer"), std::string::npos);
}

// Tier names are cut to 15 characters when stored, so a lookup has to cut its argument the same
// way. Without that, the second mtAddSeg would miss the stored name and create another tier.
TEST(Segs, LongTierNamesAreComparedAsStored)
{
    MemHandle h;
    const char *longtier = "phonemes_of_the_speaker";  // 23 characters, stored as 15
    ASSERT_EQ(mtAddSeg(h.w, "x", 0, 1, longtier), 0);
    ASSERT_EQ(mtAddSeg(h.w, "y", 1, 2, longtier), 0);
    EXPECT_EQ(h.w->tiers.count, 2);  // one new tier, not one per call
    EXPECT_STREQ(mtGetTierName(&h.w->tiers, 1), "phonemes_of_the");
    EXPECT_EQ(mtGetTierNum(&h.w->tiers, longtier), 1);
    // Cutting does not turn the lookup into a prefix search: a shorter name is still a different
    // tier.
    EXPECT_EQ(mtGetTierNum(&h.w->tiers, "phonemes"), -1);
    EXPECT_EQ(mtGetTierName(&h.w->tiers, 2), nullptr);
    EXPECT_EQ(mtGetTierName(&h.w->tiers, -1), nullptr);
    EXPECT_EQ(mtReplSeg(h.w, "y", 5, 6, longtier), 0);
    EXPECT_EQ(mtDelSeg(h.w, "x", longtier), 0);
    ASSERT_EQ(h.w->segs.count, 1);
    // The survivor is "y", which mtReplSeg moved from 1 to 5 before "x" was deleted.
    EXPECT_EQ(h.w->segs.first->start, 5);
}

// The table holds 31 tiers: tier 0 from the constructor plus t1 to t30. mtAddTier returns the
// index of the new tier, which here equals i.
TEST(Segs, TierTableLimit)
{
    MemHandle h;
    for (int i = 1; i < 31; ++i)
        ASSERT_EQ(mtAddTier(&h.w->tiers, ("t" + std::to_string(i)).c_str()), i);
    EXPECT_EQ(mtAddTier(&h.w->tiers, "extra"), -1);
    EXPECT_EQ(h.w->tiers.count, 31);
    // A full table only blocks new names; segments can still go to a tier that exists.
    EXPECT_EQ(mtAddSeg(h.w, "ok", 0, 1, "t30"), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(mtAddSeg(h.w, "lost", 0, 1, "new_tier"), -2);  // refused, not filed on tier 0
    EXPECT_NE(testing::internal::GetCapturedStderr().find("tier table full: (lost)"), std::string::npos);
    EXPECT_EQ(h.names(), (Names{"ok"}));
}

// Callers pass positions relative to segstart, while the list and locseg_rec use absolute records.
// With segstart 1000, a start of 200 is stored as 1200.
TEST(Segs, RelativePositionsAndSentinel)
{
    MemHandle h(WAV_RIFF, 1000, 1500);
    ASSERT_EQ(addseg(h.w, "w", 200, 300), 0);
    EXPECT_EQ(h.w->segs.first->start, 1200);  // the list holds absolute records
    int64_t s, e;
    EXPECT_EQ(locseg_rec(h.w, "w", &s, &e), 0);
    EXPECT_EQ(s, 1200);
    EXPECT_EQ(e, 1300);
    EXPECT_EQ(locseg_rec(h.w, "nope", &s, &e), -1);
    // A failed lookup sets both outputs to 0 instead of leaving the earlier 1200 and 1300 in
    // place.
    EXPECT_EQ(s, 0);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(replseg(h.w, "w", 250, 260), 0);
    EXPECT_EQ(h.w->segs.first->start, 1250);
    EXPECT_EQ(replseg(h.w, "none", 1, 2), -1);
    // Unlike mtAddSeg, replacing does not create an unknown tier; it fails with -1.
    EXPECT_EQ(mtReplSeg(h.w, "w", 1, 2, "no_tier"), -1);
    // Puts "w" back to 200..300, the values expected in the table below.
    EXPECT_EQ(replseg(h.w, "w", 200, 300), 0);

    // mtGetSegs converts back to relative positions and adds one entry past nseg. That entry is
    // named "******" and spans the whole current segment: 0 to 1500 - 1000 = 500.
    mtsegs *t = mtGetSegs(h.w);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->nseg, 1);
    EXPECT_EQ(t->seg[0].start, 200);
    EXPECT_EQ(t->seg[0].end, 300);
    EXPECT_STREQ(t->seg[1].name, "******");
    EXPECT_EQ(t->seg[1].start, 0);
    EXPECT_EQ(t->seg[1].end, 500);
    ASSERT_EQ(t->ntier, 1);
    EXPECT_STREQ(t->tier[0], "");
    mtFreeSegs(t);

    // locseg yields byte positions and serves legacy files only; a RIFF handle is refused with a
    // pointer to locseg_rec.
    testing::internal::CaptureStderr();
    EXPECT_EQ(locseg(h.w, "w", &s, &e), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "locseg (error): file is RIFF WAVE fmt, use locseg_rec\n");
}

// Builds a table that mtFreeSegs can release: the struct, the entry array and each tier name are
// separate heap blocks. One spare zeroed entry follows the nseg real ones, where mtGetSegs would
// put its closing entry.
mtsegs *make_table(std::initializer_list<mtseg> entries, std::initializer_list<const char *> tiers)
{
    mtsegs *t = static_cast<mtsegs *>(std::calloc(1, sizeof(mtsegs)));
    t->nseg = static_cast<int32_t>(entries.size());
    t->seg = static_cast<mtseg *>(std::calloc(entries.size() + 1, sizeof(mtseg)));
    int k = 0;
    for (const mtseg &e : entries)
        t->seg[k++] = e;
    for (const char *name : tiers)
        t->tier[t->ntier++] = strdup(name);
    return t;
}

// Start is compared before tier: "r" leads with start 2 although its tier is 3, and "q" precedes
// "p" because tier 0 comes before tier 1.
TEST(Segs, ExchangeSortOrder)
{
    mtsegs *t = make_table({{"p", 5, 9, 1}, {"q", 5, 9, 0}, {"r", 2, 9, 3}}, {});
    mtSortSegs(t);
    EXPECT_STREQ(t->seg[0].name, "r");
    EXPECT_STREQ(t->seg[1].name, "q");
    EXPECT_STREQ(t->seg[2].name, "p");
    mtFreeSegs(t);
    // Equal keys come out as the exchange sort leaves them (not stable).
    t = make_table({{"a", 3, 9, 0}, {"b", 3, 9, 0}, {"c", 1, 9, 0}}, {});
    // Trace: "a" and "b" tie and stay, then "c" (start 1) trades places with "a", giving c, b, a.
    // The remaining tie between "b" and "a" causes no further swap.
    mtSortSegs(t);
    EXPECT_STREQ(t->seg[0].name, "c");
    EXPECT_STREQ(t->seg[1].name, "b");
    EXPECT_STREQ(t->seg[2].name, "a");
    mtFreeSegs(t);
}

// mtPutSegs replaces both the segments and the tiers of the handle. A bad entry is skipped with a
// warning and the good ones around it are still stored.
TEST(Segs, PutSegsSkipsBadEntriesAndKeepsTiers)
{
    MemHandle h;
    addseg(h.w, "old", 0, 1);
    mtsegs *t = make_table({{"w1", 0, 10, 1},
                            {"bad", 1, 2, 7},    // tier index past the table's tiers
                            {"neg", -5, 2, 0},   // refused endpoints
                            {"p1", 0, 5, 2},
                            {"minus", 3, 4, -1}, // negative tier index
                            {"top", 10, 20, 0}},
                           {"", "words", "phones"});
    testing::internal::CaptureStderr();
    // -2 tells the caller that something was skipped, not that the table was rejected.
    EXPECT_EQ(mtPutSegs(h.w, t), -2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("mtPutSegs (warning): invalid segment ( bad 1 2 ) - skipping"), std::string::npos);
    EXPECT_NE(err.find("mtPutSegs (warning): invalid segment ( neg -5 2 ) - skipping"), std::string::npos);
    EXPECT_NE(err.find("mtPutSegs (warning): invalid segment ( minus 3 4 ) - skipping"), std::string::npos);
    // "old" is gone, and the list keeps the order of the table rather than sorting by start.
    EXPECT_EQ(h.names(), (Names{"w1", "p1", "top"}));
    // Segments above tier 0 need "segt" records, so the style has changed from 0 to 1.
    EXPECT_EQ(h.w->segfmt, 1);
    ASSERT_EQ(h.w->tiers.count, 3);
    EXPECT_STREQ(h.w->tiers.name[1], "words");
    EXPECT_STREQ(h.w->tiers.name[2], "phones");
    EXPECT_EQ(h.w->segs.first->tier, 1);

    // Read back: sorted by start, then tier.
    mtsegs *back = mtGetSegs(h.w);
    ASSERT_EQ(back->nseg, 3);
    // Both "w1" and "p1" start at 0. "w1" comes first through its lower tier, although it ends
    // later (10 against 5).
    EXPECT_STREQ(back->seg[0].name, "w1");
    EXPECT_STREQ(back->seg[1].name, "p1");
    EXPECT_STREQ(back->seg[2].name, "top");
    EXPECT_EQ(back->ntier, 3);
    mtFreeSegs(back);
    mtFreeSegs(t);

    t = make_table({{"only", 1, 2, 0}}, {});  // no tier names: index 0 is ""
    EXPECT_EQ(mtPutSegs(h.w, t), 0);
    EXPECT_EQ(h.names(), (Names{"only"}));
    // The tiers of the previous table are dropped too, leaving just tier 0.
    EXPECT_EQ(h.w->tiers.count, 1);
    mtFreeSegs(t);
}

// A "seg " record has no field for a tier, so the first segment on an upper tier switches the
// handle to "segt", and the record size goes from 24 to 48 bytes.
TEST(Segs, SegChunkStyleSwitchesToSegtForUpperTiers)
{
    MemHandle h;
    ASSERT_EQ(addseg(h.w, "a", 0, 1), 0);
    EXPECT_EQ(h.w->segfmt, 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(mtAddSeg(h.w, "b", 0, 1, "words"), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(h.w->segfmt, 1);
    EXPECT_EQ(h.w->segcks.unit, 48);
}

TEST(Segs, EmptyTableKeepsTierZero)
{
    MemHandle h;
    mtAddSeg(h.w, "a", 0, 1, "t1");
    // mtAddSeg has already marked the header as changed; clearing the flags shows that
    // clearAllSegs sets WF_HEADER itself.
    h.w->flags = 0;
    // segbad makes write_riff leave the segment chunks alone. Clearing the table has to reset it,
    // or the emptied table would not reach the file.
    h.w->segbad = 1;
    EXPECT_EQ(clearAllSegs(h.w), 0);
    EXPECT_EQ(h.w->segs.count, 0);
    EXPECT_EQ(h.w->segs.first, nullptr);
    ASSERT_EQ(h.w->tiers.count, 1);
    EXPECT_STREQ(h.w->tiers.name[0], "");
    EXPECT_TRUE(h.w->flags & WF_HEADER);
    EXPECT_EQ(h.w->segbad, 0);
}

// Legacy handles store names in upper case and look them up in any case, and their table has room
// for 48 segments.
TEST(Segs, LegacyNamesUpperCaseAndTableOf48)
{
    MemHandle h(WAV_LEGACY);
    h.w->recbytes = 2;
    ASSERT_EQ(addseg(h.w, "word", 10, 20), 0);
    EXPECT_STREQ(h.w->segs.first->name, "WORD");
    int64_t s, e;
    EXPECT_EQ(seginfo(h.w, "word", &s, &e), 0);
    EXPECT_EQ(locseg(h.w, "Word", &s, &e), 0);
    // locseg gives byte offsets: two bytes per record after a 512-byte header, so records 10 and
    // 20 are at 532 and 552.
    EXPECT_EQ(s, 10 * 2 + 512);
    EXPECT_EQ(e, 20 * 2 + 512);
    // 47 more segments next to "WORD" fill the table exactly, so the following one is refused with
    // -4.
    for (int i = 1; i < 48; ++i)
        ASSERT_EQ(addseg(h.w, "s", i, i + 1), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(addseg(h.w, "s49", 0, 1), -4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "addseg (warning): segment table full\n");
    EXPECT_EQ(delseg(h.w, "word"), 0);
    EXPECT_EQ(h.w->segs.count, 47);
}

// Entries are 40 bytes long, with the start at offset 4 and the name at offset 12. The entry count
// occupies the first two bytes of the first entry, so it must stay there when the entries trade
// places.
TEST(Segs, FixedTableSortKeepsCountInFirstEntry)
{
    unsigned char table[4 * 40] = {};
    const int32_t starts[3] = {30, 10, 20};
    int16_t count = 3;
    std::memcpy(table, &count, 2);
    for (int i = 0; i < 3; ++i) {
        std::memcpy(table + 40 * i + 4, &starts[i], 4);
        table[40 * i + 12] = static_cast<unsigned char>('a' + i);
    }
    sort_segs(table);
    int16_t c;
    std::memcpy(&c, table, 2);
    EXPECT_EQ(c, 3);
    // Starts 30, 10, 20 belong to a, b, c, so ascending order is b, c, a.
    const char order[3] = {'b', 'c', 'a'};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(table[40 * i + 12], order[i]);
}

}  // namespace
