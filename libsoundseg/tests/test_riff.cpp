// RIFF WAVE container: format chunk, several data chunks, "seg " and "segt"
// segment chunks, and files that are corrupt, truncated or self-contradicting.
#include "libsoundseg.h"
#include "riff_fixture.h"
#include "sampleio.h"
#include "segments.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <string>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Each value differs from its neighbour by 11, so a lost, repeated or shifted sample shows up in a
// comparison: ramp(3) gives -500, -489, -478. The largest request here is 1000 samples, ending at
// 10489; the value would leave the 16-bit range from i = 3025 on.
std::vector<int16_t> ramp(int n)
{
    std::vector<int16_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[static_cast<size_t>(i)] = static_cast<int16_t>(i * 11 - 500);
    return v;
}

// Gives a complete chunk of 24 bytes, an 8-byte header and a 16-byte body. The offsets worked out
// by hand in the tests below count on that size.
fx::Bytes fmt16(unsigned nchan = 1, uint32_t rate = 16000)
{
    return fx::chunk("fmt ", fx::fmt(1, nchan, rate, 16));
}

// Result of one open. The destructor does not close the handle, so a test has to call clswav
// before it assigns a new result to the same variable.
struct Opened {
    wfp *w = nullptr;
    wdb d{};
    std::string err;
};

// The capture spans just the opnwav call and is ended before returning, because googletest allows
// one stderr capture at a time. Messages from later calls on the handle need a capture of their
// own.
Opened open_quiet(const std::string &path, const char *mode)
{
    Opened o;
    CaptureStderr();
    o.w = opnwav(path.c_str(), mode, &o.d);
    o.err = GetCapturedStderr();
    return o;
}

// Reads the whole signal with its channels interleaved. The buffer is counted in samples but inwav
// in records: 20 stereo records need 40 values, while the call asks for 20 and must return 20.
std::vector<int16_t> read_all(wfp *w)
{
    std::vector<int16_t> v(static_cast<size_t>((w->segend - w->segstart) * w->nchan));
    // A file cut off before its first sample opens with zero records; there is nothing to request
    // then.
    if (v.empty())
        return v;
    // Selecting the channels and going back to record 0 make the result independent of what the
    // caller did with the handle before.
    wavchan(w, -1);
    wavpos(w, 0);
    int n = inwav(w, static_cast<int>(w->segend - w->segstart), v.data());
    EXPECT_EQ(n, w->segend - w->segstart);
    return v;
}

// Comparable copy of one table entry. It holds an end position, whereas the segment records in the
// file hold a length: a record with start 100 and length 50 is expected here as 100 to 150.
struct Seg {
    std::string name;
    int64_t start, end;
    int tier;
    bool operator==(const Seg &o) const
    {
        return name == o.name && start == o.start && end == o.end && tier == o.tier;
    }
};

// Walks the linked list in table order and copies the names into strings, so the result can still
// be compared after the handle has been closed.
std::vector<Seg> segments(wfp *w)
{
    std::vector<Seg> v;
    for (nxt_sg *s = w->segs.first; s; s = s->next)
        v.push_back({s->name, s->start, s->end, s->tier});
    return v;
}

// The index in the result is the tier number that Seg::tier refers to, so the order matters in
// comparisons.
std::vector<std::string> tiers(wfp *w)
{
    std::vector<std::string> v;
    for (int i = 0; i < w->tiers.count; ++i)
        v.push_back(w->tiers.name[i]);
    return v;
}

// Scans byte by byte instead of walking from chunk to chunk, so an id that happens to occur inside
// a payload would match too. Adding 4 to i, rather than subtracting it from the size, keeps inputs
// shorter than four bytes from wrapping around.
size_t find(const fx::Bytes &b, const char *id, size_t from = 0)
{
    for (size_t i = from; i + 4 <= b.size(); ++i)
        if (!std::memcmp(b.data() + i, id, 4))
            return i;
    return std::string::npos;
}

} // namespace

// Each refusal is checked three ways: null handle, status code and message text. The last two
// cases do not go through the table because they fail for the chunk order or a missing chunk, not
// for the content of the format chunk.
TEST(RiffFormat, RefusedFormatChunks)
{
    const std::string path = fx::tmp("f.wav");
    const fx::Bytes f16 = fx::fmt(1, 1, 8000, 16);
    // Builds the extensible form field by field after the 16 common bytes: 2 for the extension
    // size (22), 2 for the valid bits, 4 for the channel mask and 2 for the sub-format code. That
    // makes 26; the resize fills the rest with zeros up to 40, which is 18 + 22.
    fx::Bytes ext_float = fx::fmt(0xFFFE, 1, 16000, 32);
    fx::le16(ext_float, 22);
    fx::le16(ext_float, 32);
    fx::le32(ext_float, 4);
    fx::le16(ext_float, 3); // sub-format: IEEE float
    ext_float.resize(40, 0);
    const struct {
        const char *what;
        fx::Bytes fmt;
        const char *message;
    } cases[] = {
        {"float tag", fx::fmt(3, 1, 16000, 32), "fmt_to_wfp (warning): wFormatTag == 0x03 not allowed"},
        {"alaw tag", fx::fmt(6, 1, 8000, 8), "wFormatTag == 0x06 not allowed"},
        {"40-bit", fx::fmt(1, 1, 48000, 40), "40 bits per sample not supported"},
        {"64-bit", fx::fmt(1, 2, 48000, 64), "64 bits per sample not supported"},
        {"extensible float", ext_float, "sub-format 0x3 not allowed"},
        {"short fmt", fx::Bytes(f16.begin(), f16.begin() + 14),
         "'fmt ' chunk shorter than 16 bytes"},
    };
    for (const auto &c : cases) {
        // The data chunk is well formed in each case, so the format chunk alone is the cause of
        // the refusal.
        fx::write_file(path, fx::riff({fx::chunk("fmt ", c.fmt), fx::chunk("data", fx::Bytes(96, 1))}));
        Opened o = open_quiet(path, "r");
        EXPECT_EQ(o.w, nullptr) << c.what;
        EXPECT_EQ(o.d.status, 2) << c.what;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << c.what << "\n" << o.err;
        // A refused format leaves no record size, so the data chunk that follows cannot be
        // registered either. This message and the 0x0 format below are consequences of the first
        // error.
        EXPECT_NE(o.err.find("DEBUG: Unit size not set"), std::string::npos) << c.what;
        EXPECT_NE(o.err.find("opnwav (warning): Format 0x0 is invalid\nopnwav (error): Invalid format\n"),
                  std::string::npos)
            << o.err;
    }
    // No data chunk at all.
    fx::write_file(path, fx::riff({fmt16()}));
    // Mode "o" could change the file, so the byte comparison below also shows that a refused open
    // writes nothing.
    Opened nd = open_quiet(path, "o");
    EXPECT_EQ(nd.w, nullptr);
    EXPECT_EQ(nd.d.status, 64);
    EXPECT_EQ(nd.err, "opnwav (error): No 'data' chunk in file\n");
    EXPECT_EQ(fx::read_file(path), fx::riff({fmt16()}));
    // Data before the format chunk: the data chunk cannot be registered.
    fx::write_file(path, fx::riff({fx::chunk("data", fx::Bytes(8, 1)), fmt16()}));
    Opened o = open_quiet(path, "r");
    EXPECT_EQ(o.w, nullptr);
    EXPECT_NE(o.err.find("DEBUG: Unit size not set"), std::string::npos);
    EXPECT_NE(o.err.find("opnwav (error): Invalid file"), std::string::npos);
    // The exact code is left open here, unlike in the cases above; the test asks just for some
    // failure status.
    EXPECT_NE(o.d.status, 0);
    ::unlink(path.c_str());
}

// Widths that do not fill whole bytes take the next larger container: 12 and 10 bits are stored in
// 2 bytes, 4 bits in 1.
TEST(RiffFormat, WidthsMapToFormatCodes)
{
    const std::string path = fx::tmp("w.wav");
    const struct {
        unsigned bits;
        int code;
        int bytes;
    } cases[] = {{8, 0x384F, 1}, {12, 0x4354, 2}, {16, 0x4350, 2}, {10, 0x5447, 2},
                 {4, 0x4F47, 1}, {24, 0x5447, 3}, {32, 0x5447, 4}};
    for (const auto &c : cases) {
        fx::Bytes f = fx::fmt(1, 2, 22050, c.bits);
        // 48 bytes divide evenly by the stereo record sizes 2, 4, 6 and 8 that occur here, so no
        // case ends in a partial record.
        fx::write_file(path, fx::riff({fx::chunk("fmt ", f), fx::chunk("data", fx::Bytes(48, 0x80))}));
        Opened o = open_quiet(path, "r");
        ASSERT_NE(o.w, nullptr) << c.bits << o.err;
        EXPECT_EQ(o.w->ffmt, c.code);
        EXPECT_EQ(o.w->fbits, static_cast<int>(c.bits));
        EXPECT_EQ(o.w->fbytes, c.bytes);
        EXPECT_EQ(o.w->datacks.unit, 2 * c.bytes);
        // For 24 bits a record takes 2 * 3 = 6 bytes and 48 / 6 = 8 records are expected; for 8
        // bits it is 48 / 2 = 24.
        EXPECT_EQ(o.w->segend, 48 / (2 * c.bytes));
        EXPECT_EQ(o.d.format, c.code);
        clswav(o.w);
    }
    // An 18-byte format chunk (with cbSize) is read like a 16-byte one.
    fx::Bytes f18 = fx::fmt(1, 1, 8000, 16);
    // The extension size is 0, so the two extra bytes announce no further fields.
    fx::le16(f18, 0);
    fx::write_file(path, fx::riff({fx::chunk("fmt ", f18), fx::chunk("data", fx::pcm16(ramp(9)))}));
    Opened o = open_quiet(path, "r");
    ASSERT_NE(o.w, nullptr) << o.err;
    EXPECT_EQ(read_all(o.w), ramp(9));
    clswav(o.w);
    ::unlink(path.c_str());
}

// Sizes that exceed the file, the parent chunk or 2^31 are cut to what is there.
TEST(RiffCorrupt, OversizedAndNestedChunks)
{
    // In the table below, an extra number given to fx::chunk or fx::riff replaces the true size in
    // the header, while the payload stays as it is. The 100 samples take 200 bytes, whatever the
    // header claims.
    const std::string path = fx::tmp("c.wav");
    const auto s = ramp(100);
    fx::Bytes data_hdr;
    fx::text(data_hdr, "data");
    const struct {
        const char *what;
        fx::Bytes file;
        int64_t records;
        const char *message;
    } cases[] = {
        {"data size past end", fx::riff({fmt16(), fx::chunk("data", fx::pcm16(s), 0x7FFFFFF0)}), 100,
         "'data' chunk extends past the end of the file"},
        {"data size 2^32-1", fx::riff({fmt16(), fx::chunk("data", fx::pcm16(s), 0xFFFFFFFF)}), 100,
         "'data' chunk extends past the end of the file"},
        {"data size 2^31", fx::riff({fmt16(), fx::chunk("data", fx::pcm16(s), 0x80000000)}, 0xFFFFFFF0), 100,
         "'data' chunk extends past the end of the file"},
        // A stale RIFF size hides nothing: the data chunk's size is checked against the file.
        {"riff size too small", fx::riff({fmt16(), fx::chunk("data", fx::pcm16(s))}, 4 + 24 + 8 + 20), 100,
         nullptr},
        {"seg size past end",
         fx::riff({fmt16(), fx::chunk("data", fx::pcm16(s)), fx::chunk("seg ", fx::seg_rec("a", 1, 2), 5000)}),
         100, "segment chunk extends past the end of the file"},
    };
    // The shortened RIFF size in the table, 4 + 24 + 8 + 20, ends after 20 of the 200 data bytes.
    // All 100 records are still expected, because the data chunk itself fits into the file.
    for (const auto &c : cases) {
        fx::write_file(path, c.file);
        Opened o = open_quiet(path, "r");
        ASSERT_NE(o.w, nullptr) << c.what << "\n" << o.err;
        EXPECT_EQ(o.w->segend, c.records) << c.what;
        // A null message means that no complaint about a size is expected, which is checked as the
        // absence of the common part of those messages.
        if (c.message)
            EXPECT_NE(o.err.find(c.message), std::string::npos) << c.what << "\n" << o.err;
        else
            EXPECT_EQ(o.err.find("extends past"), std::string::npos) << c.what << "\n" << o.err;
        std::vector<int16_t> got = read_all(o.w);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), s.begin())) << c.what;
        clswav(o.w);
    }
    // Samples appended to a file with a stale RIFF size follow the ones already there.
    fx::write_file(path, fx::riff({fmt16(), fx::chunk("data", fx::pcm16(s))}, 4 + 24 + 8));
    {
        Opened o = open_quiet(path, "o");
        ASSERT_NE(o.w, nullptr) << o.err;
        // Position 100 is one past the last sample, so the following osam calls append instead of
        // overwriting.
        EXPECT_EQ(wavpos(o.w, 100), 100);
        for (int16_t v : {7, 8, 9})
            EXPECT_EQ(osam(o.w, v), 0);
        EXPECT_EQ(clswav(o.w), 0);
        o = open_quiet(path, "r");
        ASSERT_NE(o.w, nullptr) << o.err;
        std::vector<int16_t> want = s;
        want.insert(want.end(), {7, 8, 9});
        EXPECT_EQ(read_all(o.w), want);
        // The close has to replace the stale size of 36 with the real one: 44 + 206 bytes of file,
        // less the 8 bytes of the RIFF header itself, gives 242.
        EXPECT_EQ(fx::get32(fx::read_file(path), 4), fx::read_file(path).size() - 8);
        clswav(o.w);
    }
    // A chunk a peer put after the RIFF chunk survives samples appended here.
    const fx::Bytes trailer = fx::chunk("id3 ", fx::Bytes(10, 0x33));
    // The trailer starts at byte 244, directly behind the last sample. Growing the data chunk in
    // place would run over it, so the three new samples must go elsewhere and still be read after
    // the first 100.
    fx::write_file(path, fx::cat({fx::riff({fmt16(), fx::chunk("data", fx::pcm16(s))}), trailer}));
    {
        Opened o = open_quiet(path, "o");
        ASSERT_NE(o.w, nullptr) << o.err;
        EXPECT_EQ(wavpos(o.w, 100), 100);
        for (int16_t v : {4, 5, 6})
            EXPECT_EQ(osam(o.w, v), 0);
        EXPECT_EQ(clswav(o.w), 0);
        const fx::Bytes after = fx::read_file(path);
        // Fatal on purpose: the comparison below reads trailer.size() bytes from offset 244 and
        // would run past the end of a shorter file.
        ASSERT_GE(after.size(), 44 + 200 + trailer.size());
        EXPECT_TRUE(std::equal(trailer.begin(), trailer.end(), after.begin() + 44 + 200));
        o = open_quiet(path, "r");
        ASSERT_NE(o.w, nullptr) << o.err;
        std::vector<int16_t> want = s;
        want.insert(want.end(), {4, 5, 6});
        EXPECT_EQ(read_all(o.w), want);
        clswav(o.w);
    }
    // LIST chunks nested 200 deep in front of the format chunk.
    fx::Bytes nest = fx::chunk("JUNK", fx::Bytes(6, 0));
    // Wraps the chunk from the inside out. Each pass adds 12 bytes, an 8-byte header and the list
    // type, so the outermost list is 14 + 200 * 12 = 2414 bytes long.
    for (int i = 0; i < 200; ++i) {
        fx::Bytes body;
        fx::text(body, "INFO");
        body.insert(body.end(), nest.begin(), nest.end());
        nest = fx::chunk("LIST", body);
    }
    fx::write_file(path, fx::riff({nest, fmt16(), fx::chunk("data", fx::pcm16(s))}));
    Opened o = open_quiet(path, "r");
    ASSERT_NE(o.w, nullptr) << o.err;
    // Reaching the nesting limit costs just the inner lists: the format and data chunks after the
    // outermost list must still be found.
    EXPECT_NE(o.err.find("nested too deeply"), std::string::npos);
    EXPECT_EQ(read_all(o.w), s);
    clswav(o.w);
    ::unlink(path.c_str());
}

// Both search functions work from the current file position and leave it at the chunk's payload on
// success. That is why the position is set back to 0 between the calls.
TEST(RiffFormat, FindingChunks)
{
    const std::string path = fx::tmp("g.wav");
    fx::Bytes list;
    fx::text(list, "INFO");
    // The odd payload of 3 bytes is padded to 4, so this chunk takes 12 bytes and the whole LIST
    // chunk 8 + 4 + 12 = 24. The offset expected for "data" below relies on this.
    list = fx::cat({list, fx::chunk("ICMT", fx::Bytes(3, 'c'))});
    fx::write_file(path, fx::riff({fmt16(), fx::chunk("LIST", list), fx::chunk("data", fx::pcm16({5, 6}))}));
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(search_cks(fd, "ICMT"), 0); // inside a LIST
    // 12 bytes of RIFF header, 24 of format chunk, 12 of LIST header with its type and 8 of the
    // chunk's own header put the payload at 56.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 12 + 24 + 12 + 8);
    ::lseek(fd, 0, SEEK_SET);
    EXPECT_EQ(goto_ck(fd, "data"), 0);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 12 + 24 + 24 + 8);
    ::lseek(fd, 0, SEEK_SET);
    EXPECT_NE(goto_ck(fd, "cue "), 0);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0); // position restored
    const off_t end = ::lseek(fd, 0, SEEK_END);
    // The file does contain a format chunk, but it lies before the current position, and the
    // search does not start over from the beginning.
    EXPECT_NE(goto_ck(fd, "fmt "), 0); // at the end of the file nothing is found
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), end);
    ::close(fd);
    ::unlink(path.c_str());
}

// Chunks beyond what the 16-bit chunk count can hold are ignored, with one warning.
TEST(RiffCorrupt, MoreChunksThanTheCountHolds)
{
    const std::string path = fx::tmp("n.wav");
    std::vector<fx::Bytes> chunks{fmt16(), fx::chunk("data", fx::pcm16({1, 2}))};
    // With the first one this makes 40001 data chunks, 7234 more than INT16_MAX. They are empty,
    // so the samples sit in a chunk that is counted and must still be readable.
    for (int i = 0; i < 40000; ++i)
        chunks.push_back(fx::chunk("data", {}));
    fx::write_file(path, fx::riff(chunks));
    Opened o = open_quiet(path, "r");
    ASSERT_NE(o.w, nullptr) << o.err.substr(0, 200);
    EXPECT_EQ(o.w->datacks.count, INT16_MAX);
    // Compares the whole output and not a part of it, which is what proves that the warning is not
    // repeated for each ignored chunk.
    EXPECT_EQ(o.err, "parse_cks (warning): more chunks than the list can count - the rest ignored\n");
    EXPECT_EQ(read_all(o.w), (std::vector<int16_t>{1, 2}));
    clswav(o.w);
    ::unlink(path.c_str());
}

// Every prefix of a valid file with segments opens or is refused, never crashes;
// a refused or partial read in mode "o" leaves the bytes as they were.
TEST(RiffCorrupt, EveryTruncation)
{
    // The full file has stereo records of 4 bytes, 20 in the first data chunk and 3 in the second,
    // with a segment chunk in between. The cuts therefore fall into headers, samples, the tier
    // table and segment records alike.
    const std::string path = fx::tmp("t.wav");
    fx::Bytes segt = fx::cat({fx::segt_table({"", "w"}), fx::segt_rec("one", 0, 5, 0), fx::segt_rec("two", 5, 5, 1)});
    const fx::Bytes full = fx::riff({fmt16(2), fx::chunk("data", fx::pcm16(ramp(40))), fx::chunk("segt", segt),
                                     fx::chunk("data", fx::pcm16(ramp(6)))});
    // The upper bound is inclusive, so the complete file is tried as well.
    for (size_t len = 0; len <= full.size(); ++len) {
        fx::Bytes part(full.begin(), full.begin() + static_cast<long>(len));
        fx::write_file(path, part);
        Opened o = open_quiet(path, "o");
        if (o.w) {
            // The record count must be covered by bytes that exist: with len = 60 at most 15
            // records may be reported.
            EXPECT_LE(o.w->segend * 4, static_cast<int64_t>(len));
            read_all(o.w);
            EXPECT_LE(o.w->segs.count, 2);
            // Closing in mode "o" may write to the damaged file and print messages; they are
            // dropped because the test makes no claim about them.
            CaptureStderr();
            clswav(o.w);
            GetCapturedStderr();
        } else {
            EXPECT_NE(o.d.status, 0);
            EXPECT_EQ(fx::read_file(path), part) << len;
        }
    }
    ::unlink(path.c_str());
}

TEST(RiffData, SeveralDataChunksReadInOrder)
{
    const std::string path = fx::tmp("m.wav");
    const auto a = ramp(100), b = ramp(51);
    fx::Bytes list;
    fx::text(list, "INFO");
    list = fx::cat({list, fx::chunk("ICMT", fx::Bytes{'h', 'i', 0})});
    fx::write_file(path, fx::riff({fmt16(), fx::chunk("data", fx::pcm16(a)), fx::chunk("LIST", list),
                                   fx::chunk("data", fx::pcm16(b))}));
    Opened o = open_quiet(path, "r");
    ASSERT_NE(o.w, nullptr);
    EXPECT_EQ(o.w->datacks.count, 2);
    EXPECT_EQ(o.w->datacks.total, 151);
    // Bit 0 is set for the first chunk, which has other chunks behind it, and clear for the one
    // that ends the file.
    EXPECT_EQ(o.w->datacks.first->closed & 1, 1);
    EXPECT_EQ(o.w->datacks.first->next->closed & 1, 0);
    std::vector<int16_t> want = a;
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(read_all(o.w), want);
    clswav(o.w);
    ::unlink(path.c_str());
}

TEST(RiffData, OddDataChunkIsPaddedAndAppendAfterSegmentsMakesNewChunk)
{
    const std::string path = fx::tmp("p.wav");
    wdb d = fx::block(O8_FORMAT, 8, 8000, 1);
    wfp *w = opnwav(path.c_str(), "w", &d);
    ASSERT_NE(w, nullptr);
    // Samples are passed to osam in 16-bit scale even for an 8-bit file, so the value goes into
    // the high byte. It reads back the same because the low byte is 0.
    for (int v : {1, 2, 3})
        ASSERT_EQ(osam(w, static_cast<int16_t>(v << 8)), 0);
    ASSERT_EQ(addseg(w, "abc", 0, 3), 0);
    ASSERT_EQ(clswav(w), 0);
    fx::Bytes f = fx::read_file(path);
    // The size field counts the 3 sample bytes without the pad. They occupy offsets 44 to 46, the
    // pad is at 47, and the next chunk can start at the even offset 48.
    EXPECT_EQ(fx::get32(f, 40), 3u);
    EXPECT_EQ(f[47], 0) << "pad byte";
    size_t seg = find(f, "seg ");
    ASSERT_EQ(seg, 48u);
    EXPECT_EQ(f.size() % 2, 0u);

    // Append after the segment chunk: a second data chunk at the end.
    Opened o = open_quiet(path, "o");
    ASSERT_NE(o.w, nullptr);
    // The segment chunk sits right behind the first data chunk, which therefore has no room to
    // grow.
    EXPECT_EQ(wavpos(o.w, 3), 3);
    for (int v : {4, 5, 6, 7})
        ASSERT_EQ(osam(o.w, static_cast<int16_t>(v << 8)), 0);
    ASSERT_EQ(clswav(o.w), 0);
    f = fx::read_file(path);
    // The search starts at the segment chunk so that it does not find the first data chunk again.
    size_t d2 = find(f, "data", seg);
    ASSERT_NE(d2, std::string::npos);
    EXPECT_EQ(d2 % 2, 0u);
    EXPECT_EQ(fx::get32(f, d2 + 4), 4u);
    EXPECT_EQ(fx::get32(f, 4), f.size() - 8 - (f.size() & 1));
    o = open_quiet(path, "r");
    ASSERT_NE(o.w, nullptr);
    EXPECT_EQ(o.w->datacks.count, 2);
    EXPECT_EQ(o.w->segend, 7);
    ASSERT_EQ(o.w->segs.count, 1);
    std::vector<int16_t> got = read_all(o.w);
    std::vector<int16_t> want;
    for (int v = 1; v <= 7; ++v)
        want.push_back(static_cast<int16_t>(v << 8));
    EXPECT_EQ(got, want);
    clswav(o.w);
    ::unlink(path.c_str());
}

TEST(RiffSegments, ReadingSegAndSegtChunks)
{
    const std::string path = fx::tmp("s.wav");
    const auto s = ramp(1000);
    fx::Bytes noterm = fx::seg_rec("", 10, 20);
    // The name field starts at byte 4 of the record and holds 8 bytes. Filling all of them leaves
    // no terminator, and the reader is expected to keep the first 7 characters.
    std::memcpy(noterm.data() + 4, "ABCDEFGH", 8);
    fx::Bytes seg = fx::cat({fx::seg_rec("w1", 0, 100), fx::seg_rec("", 0, 0, 1), fx::seg_rec("a b", 100, 50),
                             noterm});
    fx::write_file(path, fx::riff({fmt16(), fx::chunk("data", fx::pcm16(s)), fx::chunk("seg ", seg)}));
    Opened o = open_quiet(path, "r");
    ASSERT_NE(o.w, nullptr);
    EXPECT_EQ(o.w->segfmt, 0);
    // Three of the four records remain: the one built with the extra argument 1 is an empty slot
    // and is skipped. The name "a b" ends at its blank.
    EXPECT_EQ(segments(o.w), (std::vector<Seg>{{"w1", 0, 100, 0}, {"a", 100, 150, 0}, {"ABCDEFG", 10, 30, 0}}));
    EXPECT_NE(o.err.find("without terminating zero"), std::string::npos);
    EXPECT_EQ(o.d.nseg, 3);
    clswav(o.w);

    fx::Bytes tn(16, 'x'); // tier name without a zero
    fx::Bytes table;
    fx::le32(table, 3);
    // A tier table is a 32-bit count followed by names of 16 bytes each. This resize leaves name 0
    // empty, the next one pads "words" to its full width, and the unterminated name is read as 15
    // characters.
    table.resize(4 + 16, 0);
    fx::text(table, "words");
    table.resize(4 + 32, 0);
    table.insert(table.end(), tn.begin(), tn.end());
    fx::Bytes segt = fx::cat({table, fx::segt_rec("s0", 0, 10, 0), fx::segt_rec("s1", 10, 10, 1),
                              fx::segt_rec("bad", 1, 2, 3), fx::segt_rec("s2", 20, 5, 2),
                              fx::segt_rec("", 0, 0, 9, 1)});
    fx::write_file(path, fx::riff({fmt16(), fx::chunk("data", fx::pcm16(s)), fx::chunk("segt", segt)}));
    o = open_quiet(path, "r");
    ASSERT_NE(o.w, nullptr);
    EXPECT_EQ(o.w->segfmt, 1);
    EXPECT_EQ(tiers(o.w), (std::vector<std::string>{"", "words", std::string(15, 'x')}));
    // The tier numbers 0 to 2 are valid here, so the record on tier 3 is dropped while those after
    // it are still read. The last record names tier 9 but is marked empty, so it adds nothing.
    EXPECT_EQ(segments(o.w), (std::vector<Seg>{{"s0", 0, 10, 0}, {"s1", 10, 20, 1}, {"s2", 20, 25, 2}}));
    EXPECT_NE(o.err.find("segment on a tier missing from the tier table"), std::string::npos) << o.err;
    clswav(o.w);

    // Chunks contradicting earlier ones are reported and ignored.
    fx::write_file(path, fx::riff({fmt16(), fx::chunk("data", fx::pcm16(s)), fx::chunk("fmt ", fx::fmt(1, 4, 8000, 8)),
                                   fx::chunk("seg ", fx::seg_rec("a", 0, 1)),
                                   fx::chunk("segt", fx::cat({fx::segt_table({""}), fx::segt_rec("b", 0, 1, 0)}))}));
    o = open_quiet(path, "r");
    ASSERT_NE(o.w, nullptr);
    EXPECT_NE(o.err.find("more than one 'fmt ' chunk"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("'seg ' and 'segt' chunks mixed"), std::string::npos) << o.err;
    // The second format chunk claims 4 channels of 8 bits. Had it been applied, the samples
    // already found would be split into records wrongly.
    EXPECT_EQ(o.w->nchan, 1);
    EXPECT_EQ(o.w->segfmt, 0);
    EXPECT_EQ(segments(o.w), (std::vector<Seg>{{"a", 0, 1, 0}}));
    EXPECT_EQ(read_all(o.w), s);
    clswav(o.w);

    // A "seg" chunk outside the WAVE list is reported and ignored.
    fx::Bytes list;
    fx::text(list, "INFO");
    list = fx::cat({list, fx::chunk("seg ", fx::seg_rec("x", 0, 1))});
    fx::write_file(path, fx::riff({fmt16(), fx::chunk("data", fx::pcm16(s)), fx::chunk("LIST", list)}));
    o = open_quiet(path, "r");
    ASSERT_NE(o.w, nullptr);
    EXPECT_NE(o.err.find("parse_cks (warning): 'seg ' chunk not in WAVE section"), std::string::npos);
    EXPECT_EQ(o.w->segs.count, 0);
    clswav(o.w);

    // ... nor does it change the style of the file's own segment chunks.
    fx::Bytes info;
    fx::text(info, "INFO");
    info = fx::cat({info, fx::chunk("segt", fx::cat({fx::segt_table({""}), fx::segt_rec("x", 0, 1, 0)}))});
    fx::write_file(path, fx::riff({fmt16(), fx::chunk("data", fx::pcm16(s)),
                                   fx::chunk("seg ", fx::cat({fx::seg_rec("a", 0, 10), fx::seg_rec("b", 10, 5)})),
                                   fx::chunk("LIST", info)}));
    o = open_quiet(path, "r");
    ASSERT_NE(o.w, nullptr);
    EXPECT_NE(o.err.find("'seg ' chunk not in WAVE section"), std::string::npos) << o.err;
    EXPECT_EQ(o.w->segfmt, 0);
    // Records of the "seg " style take 24 bytes. If the foreign "segt" chunk had set the unit, the
    // records would be cut at the wrong places and the second segment lost or garbled.
    EXPECT_EQ(o.w->segcks.unit, 24);
    EXPECT_EQ(segments(o.w), (std::vector<Seg>{{"a", 0, 10, 0}, {"b", 10, 15, 0}}));
    clswav(o.w);
    ::unlink(path.c_str());
}

// A segment table that could not be read whole is not written back over its chunks.
TEST(RiffSegments, PartialTableIsFlaggedAndKept)
{
    const std::string path = fx::tmp("b.wav");
    fx::Bytes big;
    fx::le32(big, 40); // more tiers than a table holds
    // The table has its full length, 4 + 640 bytes, so it is refused for its count and not for
    // being short.
    big.resize(4 + 16 * 40, 0);
    fx::Bytes first = fx::cat({fx::segt_table({""}), fx::segt_rec("keep", 0, 4, 0)});
    const fx::Bytes file = fx::riff({fmt16(), fx::chunk("data", fx::pcm16(ramp(50))), fx::chunk("segt", first),
                                     fx::chunk("segt", fx::cat({big, fx::segt_rec("lost", 4, 4, 0)}))});
    fx::write_file(path, file);
    Opened o = open_quiet(path, "o");
    ASSERT_NE(o.w, nullptr);
    EXPECT_EQ(o.d.status, 0);
    EXPECT_NE(o.err.find("Bad tier count 40"), std::string::npos);
    EXPECT_NE(o.err.find("segment table incomplete"), std::string::npos);
    EXPECT_EQ(o.w->segbad, 1);
    EXPECT_EQ(o.w->segs.count, 1);
    // Changes the table in memory so that the close has something to save; otherwise an unchanged
    // file would prove little.
    ASSERT_EQ(addseg(o.w, "new", 1, 2), 0);
    CaptureStderr();
    // Holding back the segment chunks is a warning and not a failure, so the close still returns
    // 0. The new segment is dropped.
    EXPECT_EQ(clswav(o.w), 0);
    EXPECT_NE(GetCapturedStderr().find("segment chunks left unchanged"), std::string::npos);
    EXPECT_EQ(fx::read_file(path), file);

    // Replacing the table lets it be written again.
    o = open_quiet(path, "o");
    ASSERT_NE(o.w, nullptr);
    // Once emptied, the table no longer stands for a partly read one, so the close may replace the
    // old chunks. The reopened file must then hold just the new segment and be free of the flag.
    ASSERT_EQ(empty_segtbl(o.w), 0);
    ASSERT_EQ(addseg(o.w, "fresh", 2, 3), 0);
    EXPECT_EQ(clswav(o.w), 0);
    o = open_quiet(path, "r");
    ASSERT_NE(o.w, nullptr);
    EXPECT_EQ(segments(o.w), (std::vector<Seg>{{"fresh", 2, 3, 0}}));
    EXPECT_EQ(o.w->segbad, 0);
    clswav(o.w);
    ::unlink(path.c_str());
}

// More segment records than the 16-bit count can hold: the table stops at the
// limit and is flagged, so that the chunk is not rewritten from it.
TEST(RiffSegments, CountBeyondSixteenBits)
{
    const std::string path = fx::tmp("many.wav");
    fx::Bytes recs;
    // 32773 records against a limit of 32767, so the last 6 are dropped. Most of them start far
    // beyond the 10 samples of the file, which is no reason for the reader to leave them out.
    for (int i = 0; i < 32768 + 5; ++i) {
        fx::Bytes r = fx::seg_rec("s", i, 1);
        recs.insert(recs.end(), r.begin(), r.end());
    }
    fx::write_file(path, fx::riff({fmt16(), fx::chunk("data", fx::pcm16(ramp(10))), fx::chunk("seg ", recs)}));
    Opened o = open_quiet(path, "r");
    ASSERT_NE(o.w, nullptr);
    EXPECT_EQ(o.w->segs.count, 32767);
    EXPECT_EQ(o.w->segbad, 1);
    EXPECT_NE(o.err.find("more segments than the table can count"), std::string::npos) << o.err;
    clswav(o.w);
    ::unlink(path.c_str());
}

// Tables written in both styles read back identical, tiers included.
TEST(RiffSegments, RoundTripBothStyles)
{
    const std::string path = fx::tmp("rt.wav");
    for (int16_t style : {0, 1}) {
        wdb d = fx::block(PC_FORMAT, 16, 16000, 2, WAV_RIFF, style);
        wfp *w = opnwav(path.c_str(), "w", &d);
        ASSERT_NE(w, nullptr);
        wavchan(w, -1);
        // Both channels are selected, so 6000 values make the 3000 records checked after
        // reopening.
        for (int i = 0; i < 2 * 3000; ++i)
            ASSERT_EQ(osam(w, static_cast<int16_t>(i)), 0);
        std::vector<Seg> want;
        for (int i = 0; i < 40; ++i) {
            std::string name = "segment_" + std::to_string(i);
            if (style == 1) {
                const char *tier = i % 3 == 0 ? "" : (i % 3 == 1 ? "words" : "phones");
                ASSERT_EQ(mtAddSeg(w, name.c_str(), i * 10, i * 10 + 25, tier), 0);
            } else {
                ASSERT_EQ(addseg(w, name.c_str(), i * 10, i * 10 + 25), 0);
                // The file keeps 7 characters of a name in this style, so "segment_0" to
                // "segment_39" come back as "segment".
                name = name.substr(0, 7);
            }
            // The tier is entered as 0, which is right for style 0 only; that is why this list is
            // compared for that style alone. For style 1 the table read from memory before the
            // close is the reference.
            want.push_back({name, i * 10, i * 10 + 25, 0});
        }
        std::vector<Seg> before = segments(w);
        std::vector<std::string> tiers_before = tiers(w);
        if (style == 0) {
            // The table in memory still has the full names, so they are cut here to what the file
            // can hold.
            for (auto &s : before)
                s.name = s.name.substr(0, 7);
        }
        ASSERT_EQ(clswav(w), 0);
        Opened o = open_quiet(path, "o");
        ASSERT_NE(o.w, nullptr) << o.err;
        EXPECT_EQ(o.w->segfmt, style);
        EXPECT_EQ(segments(o.w), before);
        EXPECT_EQ(tiers(o.w), tiers_before);
        EXPECT_EQ(o.w->segend, 3000);
        if (style == 0) {
            EXPECT_EQ(segments(o.w), want);
        }
        // Shrinking the table rewrites the old slots with empty ones.
        const size_t len_before = fx::read_file(path).size();
        ASSERT_EQ(empty_segtbl(o.w), 0);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(addseg(o.w, ("k" + std::to_string(i)).c_str(), i, i + 1), 0);
        ASSERT_EQ(clswav(o.w), 0);
        // An equal length shows that the 3 new segments reuse the place of the 40 old ones and
        // that no second table is added at the end.
        EXPECT_EQ(fx::read_file(path).size(), len_before);
        o = open_quiet(path, "r");
        ASSERT_NE(o.w, nullptr);
        EXPECT_EQ(segments(o.w), (std::vector<Seg>{{"k0", 0, 1, 0}, {"k1", 1, 2, 0}, {"k2", 2, 3, 0}}));
        clswav(o.w);
    }
    ::unlink(path.c_str());
}

// A "seg " chunk too small for a tier table is renamed JUNK when the file turns
// "segt"; the chunk after it is not overwritten.
TEST(RiffSegments, SmallChunkBecomesJunkWhenTiersAppear)
{
    const std::string path = fx::tmp("j.wav");
    fx::Bytes list;
    fx::text(list, "INFO");
    list = fx::cat({list, fx::chunk("ICMT", fx::Bytes{'n', 'o', 't', 'e'})});
    const fx::Bytes list_ck = fx::chunk("LIST", list);
    fx::write_file(path, fx::riff({fmt16(), fx::chunk("data", fx::pcm16(ramp(200))),
                                   fx::chunk("seg ", fx::seg_rec("one", 0, 10)), list_ck}));
    // The chunk body holds one record of 24 bytes, while a table of three tiers needs 4 + 3 * 16 =
    // 52. The LIST chunk right behind it leaves no room to grow.
    Opened o = open_quiet(path, "o");
    ASSERT_NE(o.w, nullptr);
    ASSERT_EQ(mtAddSeg(o.w, "w", 10, 20, "words"), 0);
    ASSERT_EQ(mtAddSeg(o.w, "p", 12, 14, "phones"), 0);
    CaptureStderr();
    ASSERT_EQ(clswav(o.w), 0);
    GetCapturedStderr();
    fx::Bytes f = fx::read_file(path);
    size_t junk = find(f, "JUNK");
    ASSERT_NE(junk, std::string::npos);
    size_t li = find(f, "LIST");
    // The renamed chunk must keep its old size, 8 bytes of header and 24 of body, or a reader
    // stepping over it would miss the start of the LIST chunk.
    ASSERT_EQ(li, junk + 8 + 24);
    EXPECT_TRUE(std::equal(list_ck.begin(), list_ck.end(), f.begin() + static_cast<long>(li)));
    EXPECT_NE(find(f, "segt"), std::string::npos);
    o = open_quiet(path, "r");
    ASSERT_NE(o.w, nullptr) << o.err;
    EXPECT_EQ(o.w->segfmt, 1);
    EXPECT_EQ(tiers(o.w), (std::vector<std::string>{"", "words", "phones"}));
    // Tiers are numbered in the order of their first use. The segment from the old chunk, which
    // had no tier, belongs to the unnamed tier 0.
    EXPECT_EQ(segments(o.w), (std::vector<Seg>{{"one", 0, 10, 0}, {"w", 10, 20, 1}, {"p", 12, 14, 2}}));
    EXPECT_EQ(read_all(o.w), ramp(200));
    clswav(o.w);
    ::unlink(path.c_str());
}

// write_riff runs every step even when one fails, and reports the first failure.
TEST(RiffWrite, AllStepsRunAndFirstFailureIsReported)
{
    const std::string path = fx::tmp("wr.wav");
    fx::write_file(path, fx::riff({fmt16(), fx::chunk("data", fx::pcm16(ramp(10)))}));
    Opened o = open_quiet(path, "o");
    ASSERT_NE(o.w, nullptr);
    EXPECT_EQ(addseg(o.w, "x", 0, 4), 0);
    int saved = o.w->fd;
    CaptureStderr();
    EXPECT_EQ(write_riff(nullptr), -100);
    // An invalid descriptor makes the steps of write_riff fail one after the other. The real one
    // is kept in saved, since the same handle has to finish the job below.
    o.w->fd = -1;
    int r = write_riff(o.w);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(r, -1);
    // Each message comes from a different step, so finding the later ones shows that the first
    // failure did not end the function early.
    for (const char *m : {"Unable to write data chunk(s).", "Unable to write segment chunk(s).", "Write error.",
                          "Failed to find fmt chunk"})
        EXPECT_NE(err.find(m), std::string::npos) << m << "\n" << err;
    o.w->fd = saved;
    // The failed attempt must not mark the work as done: with the descriptor back, the same call
    // has to write the segment that was added before it.
    EXPECT_EQ(write_riff(o.w), 0);
    clswavNS(o.w);
    o = open_quiet(path, "r");
    ASSERT_NE(o.w, nullptr);
    EXPECT_EQ(o.w->segend, 10);
    EXPECT_EQ(segments(o.w), (std::vector<Seg>{{"x", 0, 4, 0}}));
    EXPECT_EQ(read_all(o.w), ramp(10));
    clswav(o.w);
    ::unlink(path.c_str());
}
