// Sample I/O: buffering, conversions, positioning, channels and format changes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "sampleio_fixture.h"

using namespace sio;

namespace {

// Restores the process-wide default active format at the end of a test.
struct DefaultFormat {
    // The initializers copy the globals when the object is built, so a test must declare one
    // before its first chg_def_fmt call.
    int16_t fmt = def_format, bits = def_smplbits;
    // Runs on each way out of the test, including the early return of a failed ASSERT, so a
    // changed default can't reach the next test.
    ~DefaultFormat()
    {
        // Format and bit size are put back as a pair, since chg_def_fmt can change both: choosing
        // O8_FORMAT also sets def_smplbits to 8.
        def_format = fmt;
        def_smplbits = bits;
    }
};

// Here n counts samples, while inwav counts records. With all channels selected (chan -1) a record
// holds nchan samples, so n = 10000 on a stereo file asks for 5000 records. n must then be a
// multiple of nchan, or the division drops the rest.
std::vector<int16_t> read_all(wfp *w, int n)
{
    std::vector<int16_t> v(static_cast<size_t>(n));
    EXPECT_EQ(inwav(w, n / (w->chan == -1 ? w->nchan : 1), v.data()), n / (w->chan == -1 ? w->nchan : 1));
    return v;
}

TEST(SampleIO, WriteThenReadManyBuffersStereo)
{
    std::string p = tmp_path("rt");
    wdb d = new_block(2);
    wfp *w = open(p, "w", &d);
    ASSERT_NE(w, nullptr);
    // Selecting all channels makes one record take two samples from the array, so 5000 records use
    // up all 10000 values.
    ASSERT_EQ(wavchan(w, -1), -1);
    std::vector<int16_t> s = ramp(2 * 5000, 3);
    testing::internal::CaptureStdout();
    EXPECT_EQ(outwav(w, 5000, s.data()), 5000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "outwav: writing 5000 recs and 2 chans\n");
    EXPECT_EQ(w->segend, 5000);
    EXPECT_EQ(clswav(w), 0);

    Bytes b = read_file(p);
    // 44 header bytes come first, then 5000 records of 2 channels at 2 bytes each, 20044 in all.
    ASSERT_EQ(b.size(), 44u + 4 * 5000);
    EXPECT_EQ(std::memcmp(b.data() + 44, le16_samples(s).data(), 4 * 5000), 0);

    w = open(p, "r");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->nchan, 2);
    EXPECT_EQ(w->segend, 5000);
    wavchan(w, -1);
    EXPECT_EQ(read_all(w, 2 * 5000), s);
    clswav(w);

    // One channel at a time, with isam.
    w = open(p + "#1", "r");
    ASSERT_NE(w, nullptr);
    for (int i = 0; i < 5000; ++i) {
        int st = -1;
        int16_t v = isam(w, &st);
        // ASSERT rather than EXPECT, so that the first bad sample ends the test instead of
        // reporting thousands of failures.
        ASSERT_EQ(st, 0);
        // The handle is on channel 1, so each isam moves a whole record: i = 0 gives s[1], i = 1
        // gives s[3].
        ASSERT_EQ(v, s[2 * i + 1]) << i;
    }
    int st = -1;
    // A returned 0 could also be a real sample; only the status, 0 for a sample and 1 at the end,
    // tells them apart.
    EXPECT_EQ(isam(w, &st), 0);
    EXPECT_EQ(st, 1);
    clswav(w);
}

TEST(SampleIO, EndOfDataGivesZeroLevel)
{
    DefaultFormat keep;
    std::string p = pcm_file("four", 1, {1, 2, 3, 4});
    wfp *w = open(p, "r");
    ASSERT_NE(w, nullptr);
    int16_t out[10];
    // The fill pattern proves that inwav itself writes the zeros behind the four samples, rather
    // than leaving the array as it was.
    std::memset(out, 0x55, sizeof out);
    EXPECT_EQ(inwav(w, 10, out), 4);
    EXPECT_EQ(std::vector<int16_t>(out, out + 10), (std::vector<int16_t>{1, 2, 3, 4, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(inwav(w, 3, out), -1);  // nothing left: minus isam's status 1
    // An empty request succeeds with 0 even at the end of the data, where a request for 3 records
    // gave -1.
    EXPECT_EQ(inwav(w, 0, out), 0);
    int st = -1;
    EXPECT_EQ(isam(w, &st), 0);
    EXPECT_EQ(st, 1);
    clswav(w);

    // Offset binary: the zero level is 2^(bits-1).
    ASSERT_EQ(chg_def_fmt(OB_FORMAT, 0), 0);
    // The handle takes its active format from the defaults when it is opened, so the change has to
    // come before this call. The file itself stays 16-bit PCM.
    w = open(p, "r");
    ASSERT_NE(w, nullptr);
    // Position 4 is one past the last record, 3. It is a valid place to stand, and the next read
    // reports the end.
    EXPECT_EQ(wavpos(w, 4), 4);
    // Passing 0 as the bit count selected 12 bits for OB_FORMAT, so the zero level is 2^11 = 2048.
    EXPECT_EQ(isam(w, &st), 2048);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(inwav(w, 2, out), -1);
    wavpos(w, 3);
    // One record is left at position 3, so the count is 1 and the other two entries are filled
    // with the zero level of the active format.
    EXPECT_EQ(inwav(w, 3, out), 1);
    EXPECT_EQ(out[1], 2048);
    EXPECT_EQ(out[2], 2048);
    clswav(w);

    testing::internal::CaptureStderr();
    // A null handle gives the same value and status as the end of data in a signed format; only
    // the message on stderr differs.
    EXPECT_EQ(isam(nullptr, &st), 0);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(osam(nullptr, 1), -1);
    EXPECT_EQ(inwav(nullptr, 1, out), -1);
    EXPECT_EQ(wavpos(nullptr, 0), -1);
    EXPECT_EQ(wavchan(nullptr, 0), -1);
    EXPECT_EQ(chgnchan(nullptr, 1), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("isam (error): invalid pointer"), std::string::npos);
    EXPECT_NE(err.find("chgnchan (warning): Invalid parameter"), std::string::npos);
}

TEST(SampleIO, ActiveO8ReadsPcmAsSignedBytes)
{
    DefaultFormat keep;
    ASSERT_EQ(chg_def_fmt(O8_FORMAT, 0), 0);
    EXPECT_EQ(def_smplbits, 8);
    std::string p = pcm_file("o8", 1, {0x4000, 0, -32768, 32767, -256});
    wfp *w = open(p, "r");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->abytes, 1);
    int st;
    // The top byte of each sample is offset by 128, then read as a signed char: 0x4000 gives 0x40
    // + 0x80 = 0xC0, which is -64, and -256 (0xFF00) gives 0xFF + 0x80 = 0x7F, which is 127.
    const int16_t expect[] = {-64, -128, 0, -1, 127};  // bytes 0xC0, 0x80, 0x00, 0xFF, 0x7F
    for (int16_t e : expect) {
        EXPECT_EQ(isam(w, &st), e);
        EXPECT_EQ(st, 0);
    }
    clswav(w);
}

TEST(SampleIO, ConversionRules)
{
    // file format, file bits, active format, active bits, file bytes, direction 0 result
    struct Case {
        int ffmt, fbits, afmt, abits;
        Bytes in, out;
    };
    // Byte lists are little-endian. Offset formats lose half their range and the result is scaled
    // to the top bits: 12-bit 0x0FFF becomes (4095 - 2048) x 16 = 0x7FF0, and 4-bit 0x0F becomes
    // (15 - 8) x 4096 = 0x7000. A 12-bit TC value takes its sign from bit 11, so 0x0FFF is -1 and
    // becomes 0xFFF0. The 24 and 32-bit samples keep their top two bytes.
    const Case cases[] = {
        {PC_FORMAT, 16, O8_FORMAT, 8, {0x00, 0x40, 0xFF, 0xFF, 0x00, 0x80}, {0xC0, 0x7F, 0x00}},
        {O8_FORMAT, 8, PC_FORMAT, 16, {0xC0, 0x80, 0x00}, {0x00, 0x40, 0x00, 0x00, 0x00, 0x80}},
        {OB_FORMAT, 12, PC_FORMAT, 16, {0x00, 0x08, 0xFF, 0x0F}, {0x00, 0x00, 0xF0, 0x7F}},
        {TC_FORMAT, 12, PC_FORMAT, 16, {0xFF, 0x0F, 0x00, 0x08}, {0xF0, 0xFF, 0x00, 0x80}},
        {PC_FORMAT, 16, TC_FORMAT, 12, {0x00, 0x80, 0xF0, 0x7F}, {0x00, 0xF8, 0xFF, 0x07}},
        {GT_FORMAT, 24, PC_FORMAT, 16, {0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF}, {0x34, 0x12, 0xFF, 0xFF}},
        {GT_FORMAT, 32, PC_FORMAT, 16, {0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x80}, {0x34, 0x12, 0x00, 0x80}},
        {GO_FORMAT, 4, PC_FORMAT, 16, {0x0F, 0x08, 0x00}, {0x00, 0x70, 0x00, 0x00, 0x00, 0x80}},
        {PC_FORMAT, 16, GT_FORMAT, 16, {0x34, 0x12}, {0x34, 0x12}},
    };
    for (const Case &c : cases) {
        // No file is opened: the conversion is driven by the format fields and the bytes in buf
        // alone. calloc leaves the other fields zero.
        wfp *w = static_cast<wfp *>(std::calloc(1, sizeof(wfp)));
        w->nchan = 1;
        w->ffmt = static_cast<int16_t>(c.ffmt), w->fbits = static_cast<int16_t>(c.fbits);
        w->fbytes = static_cast<int16_t>(bytes_needed(c.fbits));
        w->afmt = static_cast<int16_t>(c.afmt), w->abits = static_cast<int16_t>(c.abits);
        w->abytes = static_cast<int16_t>(bytes_needed(c.abits));
        std::memcpy(w->buf, c.in.data(), c.in.size());
        int n = static_cast<int>(c.in.size()) / w->fbytes;
        // The sample count goes in and a byte count comes back: three O8 bytes in the file become
        // 6 bytes of 16-bit samples.
        EXPECT_EQ(rfmwv(w, n, 0), n * w->abytes);
        // The result replaces the input in the same buffer, even where it is longer, so the
        // conversion must not overwrite samples it has yet to read.
        EXPECT_EQ(Bytes(w->buf, w->buf + c.out.size()), c.out) << std::hex << c.ffmt << " -> " << c.afmt;
        std::free(w);
    }
    // Active 16-bit to a 24-bit file: the sample moves to the top bytes.
    wfp *w = static_cast<wfp *>(std::calloc(1, sizeof(wfp)));
    w->nchan = 1;
    w->ffmt = GT_FORMAT, w->fbits = 24, w->fbytes = 3;
    w->afmt = PC_FORMAT, w->abits = 16, w->abytes = 2;
    const Bytes in = {0x34, 0x12, 0xFE, 0xFF};
    std::memcpy(w->buf, in.data(), in.size());
    // Direction 1 goes from the active to the file format. Two samples grow from 4 to 6 bytes,
    // each with a zero low byte: 0x1234 is stored as 00 34 12.
    EXPECT_EQ(rfmwv(w, 2, 1), 6);
    EXPECT_EQ(Bytes(w->buf, w->buf + 6), (Bytes{0x00, 0x34, 0x12, 0x00, 0xFE, 0xFF}));
    testing::internal::CaptureStderr();
    EXPECT_EQ(rfmwv(w, 1, 2), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "rfmwv (error): Invalid direction flag.\n");
    std::free(w);
}

TEST(SampleIO, ReadOnlyHandleRefusesSamples)
{
    std::string p = pcm_file("ro", 1, ramp(10));
    Bytes before = read_file(p);
    wfp *w = open(p, "r");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(osam(w, 5), -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(outwav(w, 1, std::vector<int16_t>{5}.data()), -1);
    testing::internal::GetCapturedStdout();
    clswav(w);
    // Comparing the whole file, header included, shows that neither the refused calls nor the
    // close changed a byte.
    EXPECT_EQ(read_file(p), before);
}

TEST(SampleIO, AppendPastTheEndGrowsTheData)
{
    std::vector<int16_t> s = ramp(100);
    std::string p = pcm_file("app", 1, s);
    wfp *w = open(p, "o");
    ASSERT_NE(w, nullptr);
    // Records run from 0 to 99, so 100 is the append position: the next osam adds a record instead
    // of replacing one.
    EXPECT_EQ(wavpos(w, 100), 100);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(osam(w, static_cast<int16_t>(1000 + i)), 0);
    EXPECT_EQ(w->segend, 105);
    // The flag marks that the length has changed. The reopen below finds 105 records, so the new
    // length did reach the file.
    EXPECT_TRUE(w->flags & WF_LENGTH);
    // Overwrite inside the data too: the length stays.
    EXPECT_EQ(wavpos(w, 10), 10);
    ASSERT_EQ(osam(w, -7), 0);
    EXPECT_EQ(w->segend, 105);
    EXPECT_EQ(clswav(w), 0);

    w = open(p, "r");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->segend, 105);
    std::vector<int16_t> got = read_all(w, 105);
    s[10] = -7;
    for (int i = 0; i < 5; ++i)
        s.push_back(static_cast<int16_t>(1000 + i));
    EXPECT_EQ(got, s);
    clswav(w);
}

TEST(SampleIO, OsamOnOneChannelPadsOtherChannelsWithZeroBytes)
{
    std::string p = tmp_path("pad");
    wdb d = new_block(3);
    // The suffix selects channel 1 of the three before anything is written, so each osam completes
    // one record by itself.
    wfp *w = open(p + "#1", "w", &d);
    ASSERT_NE(w, nullptr);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(osam(w, static_cast<int16_t>(100 + i)), 0);
    EXPECT_EQ(w->segend, 3);
    clswav(w);
    Bytes b = read_file(p);
    ASSERT_EQ(b.size(), 44u + 18);
    // Each record is {0, value, 0}: 3 records x 3 channels x 2 bytes make the 18 data bytes.
    EXPECT_EQ(Bytes(b.begin() + 44, b.end()), le16_samples({0, 100, 0, 0, 101, 0, 0, 102, 0}));
}

TEST(SampleIO, PositioningAndChannelSelection)
{
    std::vector<int16_t> s = ramp(2 * 3000, 5);
    std::string p = pcm_file("pos", 2, s);
    wfp *w = open(p, "r");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->chan, 0);
    int st;
    EXPECT_EQ(isam(w, &st), s[0]);
    // Changing the selection keeps the record. The isam on channel 0 moved on to record 1, so
    // reading all channels starts at s[2], not at s[1].
    EXPECT_EQ(wavchan(w, -1), -1);
    EXPECT_EQ(isam(w, &st), s[2]);  // all channels: left, then right
    EXPECT_EQ(isam(w, &st), s[3]);
    // Valid selections here are 0, 1 and -1. A refused one returns -2 and leaves the earlier
    // selection in place.
    EXPECT_EQ(wavchan(w, 2), -2);
    EXPECT_EQ(wavchan(w, -2), -2);
    EXPECT_EQ(w->chan, -1);

    struct Case {
        int64_t ask, reached;
        int chan;
    };
    // Inside the buffer, far away, back, clamped at both ends.
    const Case cases[] = {{5, 5, 1}, {2500, 2500, 0}, {7, 7, 1}, {2999, 2999, 1}, {-4, 0, 0}};
    for (const Case &c : cases) {
        ASSERT_EQ(wavchan(w, c.chan), c.chan);
        ASSERT_EQ(wavpos(w, c.ask), c.reached);
        // Positions count records whatever the channel, so record 2500 on channel 0 is sample
        // 5000, and record 7 on channel 1 is sample 15.
        EXPECT_EQ(isam(w, &st), s[2 * c.reached + c.chan]) << c.ask;
        EXPECT_EQ(st, 0);
    }
    // Clamping at the top stops at 3000, one past the last record, so the isam that follows
    // reports the end.
    EXPECT_EQ(wavpos(w, 1 << 30), 3000);
    isam(w, &st);
    EXPECT_EQ(st, 1);
    clswav(w);
}

TEST(SampleIO, SegmentHandleStaysInsideItsRange)
{
    std::vector<int16_t> s = ramp(300);
    std::string p = tmp_path("seg");
    wdb d = new_block(1);
    wfp *w = open(p, "w", &d);
    ASSERT_NE(w, nullptr);
    testing::internal::CaptureStdout();
    ASSERT_EQ(outwav(w, 300, s.data()), 300);
    testing::internal::GetCapturedStdout();
    // The end is exclusive: records 100 to 199 belong to the segment, 100 in all.
    ASSERT_EQ(addseg(w, "mid", 100, 200), 0);
    ASSERT_EQ(clswav(w), 0);

    w = open(p + "@mid", "o");
    ASSERT_NE(w, nullptr);
    // segstart and segend are record numbers in the whole file, while wavpos on this handle counts
    // from the start of the segment.
    EXPECT_EQ(w->segstart, 100);
    EXPECT_EQ(w->segend, 200);
    std::vector<int16_t> got(120);
    // The file holds 100 more records after the segment, but the read stops at the segment's end.
    EXPECT_EQ(inwav(w, 120, got.data()), 100);
    EXPECT_EQ(std::vector<int16_t>(got.begin(), got.begin() + 100),
              std::vector<int16_t>(s.begin() + 100, s.begin() + 200));
    EXPECT_EQ(osam(w, 1), -1);  // would extend the segment
    EXPECT_EQ(wavpos(w, 99), 99);
    // Position 99 is the segment's last record, so this store is allowed. It leaves the handle at
    // the end, where the next osam is refused again.
    EXPECT_EQ(osam(w, 1234), 0);
    EXPECT_EQ(osam(w, 1235), -1);
    // Refused although the data would divide evenly by 2: a handle on a segment can't change the
    // channel count.
    EXPECT_EQ(chgnchan(w, 2), -3);
    clswav(w);

    w = open(p, "r");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->segend, 300);
    got = read_all(w, 300);
    // Segment position 99 is record 100 + 99 = 199 of the file.
    s[199] = 1234;
    EXPECT_EQ(got, s);
    clswav(w);
}

TEST(SampleIO, ChangeChannelCount)
{
    std::string odd = pcm_file("odd", 1, ramp(101));
    wfp *w = open(odd, "o");
    ASSERT_NE(w, nullptr);
    testing::internal::CaptureStderr();
    // 101 samples can't be split into whole two-channel records, so the call is refused and the
    // count stays at 1.
    EXPECT_EQ(chgnchan(w, 2), -3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "chgnchan (warning): wavefile doesn't divide evenly\n");
    EXPECT_EQ(w->nchan, 1);
    EXPECT_EQ(chgnchan(w, 1), 1);
    clswavNS(w);

    std::vector<int16_t> s = ramp(100);
    std::string p = pcm_file("even", 1, s);
    w = open(p, "o");
    ASSERT_NE(w, nullptr);
    int st;
    EXPECT_EQ(isam(w, &st), s[0]);
    EXPECT_EQ(isam(w, &st), s[1]);
    EXPECT_EQ(isam(w, &st), s[2]);
    EXPECT_EQ(chgnchan(w, 2), 2);  // record 3 of 1 channel lies in record 1 of 2
    EXPECT_EQ(w->segend, 50);
    EXPECT_EQ(w->nchan, 2);
    EXPECT_EQ(w->recbytes, 4);
    // The new position is a whole record, 3 x 1 / 2 = 1, which begins at sample 2. That sample is
    // therefore read a second time.
    EXPECT_EQ(isam(w, &st), s[2]);  // channel 0 of record 1
    EXPECT_EQ(wavchan(w, 1), 1);
    EXPECT_EQ(wavpos(w, 49), 49);
    EXPECT_EQ(isam(w, &st), s[99]);

    // The selected channel must exist in the new layout.
    testing::internal::CaptureStderr();
    // Channel 1 is still selected and would not exist in a one-channel layout. Selecting channel 0
    // first makes the same change possible.
    EXPECT_EQ(chgnchan(w, 1), -3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "chgnchan (warning): Current channel > requested # of channels\n");
    EXPECT_EQ(wavchan(w, 0), 0);
    // A count of 0 is an invalid parameter and gives -1, unlike the -3 for a count that doesn't
    // fit the data or the selection.
    EXPECT_EQ(chgnchan(w, 0), -1);
    EXPECT_EQ(chgnchan(w, 1), 1);
    EXPECT_EQ(w->segend, 100);
    clswav(w);

    // The channel count is kept in the file when it was changed.
    w = open(p, "o");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(chgnchan(w, 4), 4);
    clswav(w);
    w = open(p, "r");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->nchan, 4);
    EXPECT_EQ(w->segend, 25);
    wavchan(w, -1);
    // The samples keep their order in the file; only their grouping changes, from 100 records of 1
    // to 25 records of 4.
    EXPECT_EQ(read_all(w, 100), s);
    clswav(w);
}

TEST(SampleIO, FormatChangeRules)
{
    DefaultFormat keep;
    struct Case {
        int fmt, bits;
        const char *message;  // null: accepted
    };
    // With 0 bits the format's usual size is taken, which works for TC_FORMAT but not for
    // GT_FORMAT. The order matters: the last entry leaves 16-bit PCM as the default, and the
    // handle opened below relies on it to read 0x4000 unscaled.
    const Case cases[] = {
        {PC_FORMAT, 12, "PC_format must have 16 bits/sample"},
        {O8_FORMAT, 16, "O8_format must have 8 bits/sample"},
        {TC_FORMAT, 16, "TC_ & OB_format must have 12 bits/sample"},
        {OB_FORMAT, 8, "TC_ & OB_format must have 12 bits/sample"},
        {GT_FORMAT, 0, "unknown or unsupported format"},
        {AS_FORMAT, 0, "unknown or unsupported format"},
        {0x1234, 16, "unknown or unsupported format"},
        {GT_FORMAT, 24, "active samples must have 1 to 16 bits/sample"},
        {GO_FORMAT, 4, nullptr},
        {TC_FORMAT, 0, nullptr},
        {PC_FORMAT, 16, nullptr},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        int r = chg_def_fmt(c.fmt, c.bits);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.message) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(err, std::string("chg_def_fmt (error): ") + c.message + "\n");
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(def_format, c.fmt);
        }
    }

    std::vector<int16_t> s = {0x4000, 0x1000, -0x4000, 0x0100};
    std::string p = pcm_file("act", 1, s);
    wfp *w = open(p, "r");
    ASSERT_NE(w, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(chg_active_fmt(w, PC_FORMAT, 12), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "chg_active_fmt (error): PC_format must have 16 bits/sample\n");
    int st;
    // The refused change left the handle's active format as it was, so the sample arrives at full
    // size.
    EXPECT_EQ(isam(w, &st), 0x4000);
    EXPECT_EQ(chg_active_fmt(w, O8_FORMAT, 0), 0);  // keeps the position
    EXPECT_EQ(w->abytes, 1);
    EXPECT_EQ(isam(w, &st), -112);                  // 0x1000 -> byte 0x90
    EXPECT_EQ(chg_active_fmt(w, TC_FORMAT, 12), 0);
    // Samples are converted from the 16-bit file to 12 bits by dividing by 16: -0x4000 gives -1024
    // and 0x0100 gives 16.
    EXPECT_EQ(isam(w, &st), -1024);
    EXPECT_EQ(isam(w, &st), 16);
    EXPECT_EQ(wavpos(w, 0), 0);
    EXPECT_EQ(isam(w, &st), 1024);
    clswav(w);
}

TEST(SampleIO, ActiveFormatWritesConvertToFileFormat)
{
    std::string p = tmp_path("o8w");
    wdb d = new_block(1);
    wfp *w = open(p, "w", &d);
    ASSERT_NE(w, nullptr);
    // Only the active format of the handle changes. The file stays at 16 bits, which is why four
    // samples take 8 data bytes.
    ASSERT_EQ(chg_active_fmt(w, O8_FORMAT, 8), 0);
    const int16_t bytes[] = {0xC0 - 256, 0, 127, -128};  // 0xC0, 0x00, 0x7F, 0x80
    for (int16_t b : bytes)
        ASSERT_EQ(osam(w, b), 0);
    clswav(w);
    Bytes f = read_file(p);
    ASSERT_EQ(f.size(), 44u + 8);
    // Each stored byte becomes (byte - 128) x 256: 0xC0 gives 64 x 256 = 0x4000, 0x00 gives
    // -32768, 0x7F gives -256 and 0x80 gives 0.
    EXPECT_EQ(Bytes(f.begin() + 44, f.end()), le16_samples({0x4000, -32768, -256, 0}));
}

}  // namespace
