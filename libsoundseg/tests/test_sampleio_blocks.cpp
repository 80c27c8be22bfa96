// Block reads and writes (inwav, outwav) give exactly what the same number of
// isam and osam calls give, across buffers, chunks, channels and segments.
#include <gtest/gtest.h>

#include <cstring>

#include "sampleio_fixture.h"

using namespace sio;

namespace {

// A file whose data lie in two chunks: 3000 records, a segment chunk, then
// 2500 more records appended after a reopen.
std::string two_chunk_file(const std::string &tag, int nchan, std::vector<int16_t> *all)
{
    std::string p = tmp_path(tag);
    wdb d = new_block(nchan);
    wfp *w = open(p, "w", &d);
    EXPECT_NE(w, nullptr);
    wavchan(w, -1);
    *all = ramp(static_cast<size_t>(5500 * nchan), 11);
    for (int i = 0; i < 3000 * nchan; ++i)
        EXPECT_EQ(osam(w, (*all)[static_cast<size_t>(i)]), 0);
    EXPECT_EQ(addseg(w, "part", 1000, 4000), 0);
    EXPECT_EQ(clswav(w), 0);
    w = open(p, "o");
    EXPECT_NE(w, nullptr);
    wavchan(w, -1);
    EXPECT_EQ(wavpos(w, 3000), 3000);
    for (int i = 3000 * nchan; i < 5500 * nchan; ++i)
        EXPECT_EQ(osam(w, (*all)[static_cast<size_t>(i)]), 0);
    EXPECT_EQ(clswav(w), 0);
    w = open(p, "r");
    EXPECT_NE(w, nullptr);
    EXPECT_EQ(w->datacks.count, 2);
    clswav(w);
    return p;
}

// Reads `n` samples with isam, as inwav would for the same request.
std::vector<int16_t> by_isam(wfp *w, int64_t n)
{
    std::vector<int16_t> v;
    int st = 0;
    for (int64_t i = 0; i < n; ++i) {
        int16_t s = isam(w, &st);
        if (st)
            break;
        v.push_back(s);
    }
    return v;
}

TEST(SampleIOBlocks, InwavMatchesIsam)
{
    for (int nchan : {1, 2}) {
        std::vector<int16_t> all;
        std::string p = two_chunk_file("in" + std::to_string(nchan), nchan, &all);
        struct Case {
            const char *suffix;
            int chan;
            int64_t start;
            std::vector<int> requests;
        };
        const Case cases[] = {
            {"", -1, 0, {1, 4095, 4097, 9000, 20000}},
            {"", -1, 2990, {7, 3000, 3000}},
            {"", 0, 100, {2048, 2049, 1, 5000}},
            {"@part", -1, 0, {500, 5000}},
            {"@part", -1, 2500, {1000}},
        };
        for (const Case &c : cases) {
            if (c.chan > 0 && c.chan >= nchan)
                continue;
            wfp *a = open(p + c.suffix, "r");
            wfp *b = open(p + c.suffix, "r");
            ASSERT_TRUE(a && b);
            wavchan(a, c.chan);
            wavchan(b, c.chan);
            wavpos(a, c.start);
            wavpos(b, c.start);
            const int per = c.chan == -1 ? nchan : 1;
            for (int r : c.requests) {
                std::vector<int16_t> got(static_cast<size_t>(r * per));
                int n = inwav(a, r, got.data());
                std::vector<int16_t> ref = by_isam(b, static_cast<int64_t>(r) * per);
                int complete = static_cast<int>(ref.size()) / per;
                if (complete == 0) {
                    EXPECT_EQ(n, -1);
                    continue;
                }
                ASSERT_EQ(n, complete) << c.suffix << " from " << c.start << " request " << r;
                got.resize(ref.size());
                EXPECT_EQ(got, ref) << c.suffix << " from " << c.start << " request " << r;
            }
            // Both handles end at the same place.
            int sa, sb;
            int16_t va = isam(a, &sa), vb = isam(b, &sb);
            EXPECT_EQ(sa, sb);
            EXPECT_EQ(va, vb);
            clswav(a);
            clswav(b);
        }
        // The whole file in one request equals the samples written.
        wfp *w = open(p, "r");
        ASSERT_NE(w, nullptr);
        wavchan(w, -1);
        std::vector<int16_t> got(all.size());
        EXPECT_EQ(inwav(w, 5500, got.data()), 5500);
        EXPECT_EQ(got, all);
        clswav(w);
    }
}

TEST(SampleIOBlocks, OutwavMatchesOsam)
{
    struct Case {
        const char *tag;
        int nchan, chan;
        int64_t start;
        int records;
    };
    // Over existing data, across the end of the data (and of a chunk), a
    // stereo block of an odd number of samples' worth, one channel only.
    const Case cases[] = {
        {"mid", 1, -1, 100, 2000},  {"cross", 1, -1, 4000, 4000}, {"st", 2, -1, 5400, 333},
        {"stc1", 2, 1, 5000, 900},  {"big", 2, -1, 0, 7000},
    };
    for (const Case &c : cases) {
        std::vector<int16_t> all;
        std::string pa = two_chunk_file(std::string(c.tag) + "a", c.nchan, &all);
        std::string pb = two_chunk_file(std::string(c.tag) + "b", c.nchan, &all);
        const int per = c.chan == -1 ? c.nchan : 1;
        std::vector<int16_t> s = ramp(static_cast<size_t>(c.records * per), -5);
        wfp *a = open(pa, "o");
        wfp *b = open(pb, "o");
        ASSERT_TRUE(a && b);
        for (wfp *w : {a, b}) {
            wavchan(w, c.chan);
            wavpos(w, c.start);
        }
        testing::internal::CaptureStdout();
        EXPECT_EQ(outwav(a, c.records, s.data()), c.records);
        testing::internal::GetCapturedStdout();
        for (int16_t v : s)
            ASSERT_EQ(osam(b, v), 0);
        EXPECT_EQ(a->segend, b->segend) << c.tag;
        EXPECT_EQ(clswav(a), 0);
        EXPECT_EQ(clswav(b), 0);
        EXPECT_EQ(read_file(pa), read_file(pb)) << c.tag;
    }
}

TEST(SampleIOBlocks, StoringAfterABlockReadOverwritesInPlace)
{
    std::vector<int16_t> all;
    std::string p = two_chunk_file("ow", 1, &all);
    wfp *w = open(p, "o");
    ASSERT_NE(w, nullptr);
    std::vector<int16_t> got(4096);
    ASSERT_EQ(inwav(w, 4096, got.data()), 4096);  // large enough to skip the buffer
    ASSERT_EQ(osam(w, 31000), 0);                 // record 4096, inside the data
    EXPECT_EQ(w->segend, 5500);
    // A format change to a narrower active format at a buffer boundary, then
    // another store: the buffered neighbours keep their low bits.
    ASSERT_EQ(wavpos(w, 2048), 2048);
    ASSERT_EQ(chg_active_fmt(w, TC_FORMAT, 12), 0);
    ASSERT_EQ(osam(w, 100), 0);  // 12-bit 100 is 1600 in the file
    EXPECT_EQ(w->segend, 5500);
    EXPECT_EQ(clswav(w), 0);

    w = open(p, "r");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->segend, 5500);
    got.resize(5500);
    ASSERT_EQ(inwav(w, 5500, got.data()), 5500);
    all[4096] = 31000;
    all[2048] = 1600;
    EXPECT_EQ(got, all);
    clswav(w);
}

}  // namespace
