// Chunk lists: lookup, index updates, and record I/O across and past chunks.
#include "libsoundseg.h"
#include "riff_fixture.h"
#include "sampleio.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// A list of chunks with the given sizes in bytes (unit 2), offsets 100 apart.
struct List {
    ckinfo_ll l{};
    explicit List(std::initializer_list<int32_t> sizes)
    {
        l.unit = 2;
        int32_t total = 0;
        nxt_ck **pp = &l.first;
        int32_t off = 44;
        for (int32_t s : sizes) {
            auto *c = static_cast<nxt_ck *>(std::calloc(1, sizeof(nxt_ck)));
            c->offset = off;
            c->size = s;
            // first counts in units, not bytes: sizes 200, 100 and 60 give 0, 100 and 150, and a
            // total of 180.
            c->first = total;
            total += s / 2;
            // Skips the data and the next chunk's 8-byte header, so two 200-byte chunks have
            // offsets 44 and 252.
            off += s + 8;
            *pp = c;
            // pp points at the link to fill next, so the first element needs no special case.
            pp = &c->next;
            l.count++;
        }
        l.total = total;
    }
    ~List() { free_ckinfo_ll(&l); }
    nxt_ck *at(int i)
    {
        nxt_ck *c = l.first;
        while (i-- > 0)
            c = c->next;
        return c;
    }
};

std::vector<int16_t> ramp(int n, int from = 0)
{
    std::vector<int16_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[static_cast<size_t>(i)] = static_cast<int16_t>(from + i);
    return v;
}

} // namespace

// An index equal to a chunk's end still resolves to that chunk: with 100 records in each, 100
// gives the first chunk and 200, one past the last record, gives the second. That position is
// where appending begins, while 201 gives null.
TEST(Chunks, FindCk)
{
    List two({200, 200});
    const struct {
        int64_t index;
        int chunk; // -1: null
    } cases[] = {{-1, -1}, {0, 0}, {99, 0}, {100, 0}, {101, 1}, {199, 1}, {200, 1}, {201, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(find_ck(&two.l, c.index), c.chunk < 0 ? nullptr : two.at(c.chunk)) << c.index;
    List none({});
    EXPECT_EQ(find_ck(&none.l, 0), nullptr);
    EXPECT_EQ(find_last_ck(&none.l), nullptr);
    EXPECT_EQ(find_last_ck(&two.l), two.at(1));
    EXPECT_EQ(find_ck(nullptr, 0), nullptr);
}

TEST(Chunks, UpdateIndexAndAddChunk)
{
    List three({200, 100, 60});
    // Recomputes the index from the byte sizes: at 4 bytes per unit the chunks hold 50, 25 and 15
    // units, so they start at 0, 50 and 75 and total 90.
    update_index(&three.l, 4);
    EXPECT_EQ(three.l.unit, 4);
    EXPECT_EQ(three.at(0)->first, 0);
    EXPECT_EQ(three.at(1)->first, 50);
    EXPECT_EQ(three.at(2)->first, 75);
    EXPECT_EQ(three.l.total, 90);

    const std::string path = fx::tmp("c.bin");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "0123456789", 10), 10);
    ckinfo_ll l{};
    CaptureStderr();
    // The list's unit is still 0, so there is nothing to divide the size by and the call must
    // refuse.
    EXPECT_EQ(add_chunk_here(fd, &l, 8), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "add_chunk_here (error): DEBUG: Unit size not set\n");
    l.unit = 4;
    nxt_ck *a = add_chunk_here(fd, &l, 10);
    // The offset is the descriptor's position after the ten bytes written above. Ten bytes at unit
    // 4 make 2 whole units, and the odd 2 bytes are not counted.
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->offset, 10);
    EXPECT_EQ(a->first, 0);
    EXPECT_EQ(l.total, 2);
    ::lseek(fd, 40, SEEK_SET);
    nxt_ck *b = add_chunk_here(fd, &l, 8);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->offset, 40);
    // The index continues from the units before it, whatever gap the file has between the two
    // offsets.
    EXPECT_EQ(b->first, 2);
    EXPECT_EQ(l.total, 4);
    EXPECT_EQ(l.count, 2);
    EXPECT_EQ(a->next, b);
    free_ckinfo_ll(&l);
    EXPECT_EQ(l.first, nullptr);
    ::close(fd);
    ::unlink(path.c_str());
}

// Two data chunks of 100 records with a chunk between them.
TEST(Chunks, RecordsAcrossTheBoundary)
{
    const std::string path = fx::tmp("b.wav");
    fx::write_file(path, fx::riff({fx::chunk("fmt ", fx::fmt(1, 1, 8000, 16)), fx::chunk("data", fx::pcm16(ramp(100))),
                                   fx::chunk("JUNK", fx::Bytes(6, 9)), fx::chunk("data", fx::pcm16(ramp(100, 100)))}));
    wdb d{};
    wfp *w = opnwav(path.c_str(), "o", &d);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->datacks.total, 200);
    std::vector<int16_t> got(20);
    // find_ck places 100 in the first chunk, which has no records left there, so reading has to
    // move on to the second.
    w->bufrec = 100;
    EXPECT_EQ(read_data_cks(w, 5, got.data()), 5);
    EXPECT_EQ(got[0], 100);
    w->bufrec = 95;
    // Five records come from the first chunk and fifteen from the second; the JUNK bytes between
    // them must not show up.
    EXPECT_EQ(read_data_cks(w, 20, got.data()), 20);
    EXPECT_EQ(std::vector<int16_t>(got.begin(), got.end()), ramp(20, 95));
    w->bufrec = 195;
    // Only records 195 to 199 exist, so the count is short rather than an error.
    EXPECT_EQ(read_data_cks(w, 20, got.data()), 5);
    w->bufrec = 201;
    CaptureStderr();
    EXPECT_EQ(read_data_cks(w, 1, got.data()), -1);
    EXPECT_EQ(write_data_cks(w, 1, got.data()), -1);
    EXPECT_EQ(GetCapturedStderr(), "read_data_cks (error): find_ck failed\nwrite_data_cks (error): find_ck failed\n");
    // A zero count succeeds even at position 201, where a count of 1 has just failed.
    EXPECT_EQ(read_data_cks(w, 0, got.data()), 0);

    // 10 records from 5 before the end of the first chunk: 5 there, 5 in the second.
    const std::vector<int16_t> mark = ramp(10, -1000);
    w->bufrec = 95;
    EXPECT_EQ(write_data_cks(w, 10, mark.data()), 10);
    EXPECT_EQ(w->datacks.total, 200);
    // Past the end: the second chunk is the last of the file and grows in place.
    w->bufrec = 198;
    // Records 198 and 199 are overwritten and two are added, which makes 202 records without a
    // third chunk.
    EXPECT_EQ(write_data_cks(w, 4, mark.data()), 4);
    EXPECT_EQ(w->datacks.total, 202);
    EXPECT_EQ(w->datacks.count, 2);
    w->flags |= 0x04;
    // The records went in through write_data_cks directly, so the test sets the end to the new
    // total itself before closing.
    w->segend = 202;
    ASSERT_EQ(clswav(w), 0);

    w = opnwav(path.c_str(), "r", &d);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->segend, 202);
    std::vector<int16_t> all(202);
    EXPECT_EQ(inwav(w, 202, all.data()), 202);
    std::vector<int16_t> want = ramp(200);
    // The first write covers 95 to 104, across the boundary. The tail is then cut at 198 and
    // replaced by the first four values of the second write.
    std::copy(mark.begin(), mark.end(), want.begin() + 95);
    want.resize(198);
    want.insert(want.end(), mark.begin(), mark.begin() + 4);
    EXPECT_EQ(all, want);
    clswav(w);
    ::unlink(path.c_str());
}

// Records appended past a closed chunk start a "data" chunk, and a short write
// is counted only as far as it went.
TEST(Chunks, AppendCountsOnlyWhatWasWritten)
{
    const std::string path = fx::tmp("a.wav");
    const fx::Bytes start = fx::riff({fx::chunk("fmt ", fx::fmt(1, 1, 8000, 16)), fx::chunk("data", fx::pcm16(ramp(10))),
                                      fx::chunk("LIST", fx::Bytes{'I', 'N', 'F', 'O'})});
    fx::write_file(path, start);
    // Runs in a process of its own, since the lowered file size limit would otherwise hold for
    // later tests too. Exit codes 3, 4 and 5 tell a failed open, a wrong count and a failed close
    // apart.
    auto child = [&]() {
        // At the limit the default action of SIGXFSZ ends the process; when it is ignored, write
        // returns short or fails instead.
        std::signal(SIGXFSZ, SIG_IGN);
        wdb d{};
        wfp *w = opnwav(path.c_str(), "o", &d);
        if (!w)
            std::_Exit(3);
        // Leaves room for one chunk header of 8 bytes and 50 bytes of data, which is 25 records of
        // the 100 requested.
        struct rlimit rl = {static_cast<rlim_t>(start.size() + 8 + 50), static_cast<rlim_t>(start.size() + 8 + 50)};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        const std::vector<int16_t> v = ramp(100, 10);
        w->bufrec = 10;
        // LIST follows the data chunk, so that chunk cannot grow in place and a second one is
        // started. The total becomes 10 + 25 = 35.
        int64_t n = write_data_cks(w, 100, v.data());
        if (n != 25 || w->datacks.total != 35 || w->datacks.count != 2)
            std::_Exit(4);
        w->segend = 35;
        w->flags |= 0x04;
        std::_Exit(clswav(w) == 0 ? 0 : 5);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    fx::Bytes f = fx::read_file(path);
    ASSERT_EQ(f.size(), start.size() + 8 + 50);
    EXPECT_EQ(std::string(f.begin() + static_cast<long>(start.size()), f.begin() + static_cast<long>(start.size()) + 4), "data");
    EXPECT_EQ(fx::get32(f, start.size() + 4), 50u);
    wdb d{};
    wfp *w = opnwav(path.c_str(), "r", &d);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->segend, 35);
    std::vector<int16_t> all(35);
    EXPECT_EQ(inwav(w, 35, all.data()), 35);
    // The old records run from 0 to 9 and the new ones continue at 10, so the joined data form one
    // ramp.
    EXPECT_EQ(all, ramp(35));
    clswav(w);
    ::unlink(path.c_str());
}
