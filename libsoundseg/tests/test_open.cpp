// Handles, formats and messages; opening, creating and closing wave files.
#include "libsoundseg.h"
#include "riff_fixture.h"
#include "sampleio.h"
#include "segments.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/resource.h>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// A 16-bit RIFF file with the given samples (interleaved) and optional extra chunks.
fx::Bytes pcm_file(unsigned nchan, uint32_t rate, const std::vector<int16_t> &s,
                   const std::vector<fx::Bytes> &extra = {})
{
    // The extra chunks go behind the data, so the data chunk is then not the last of the file.
    std::vector<fx::Bytes> cks = {fx::chunk("fmt ", fx::fmt(1, nchan, rate, 16)),
                                  fx::chunk("data", fx::pcm16(s))};
    cks.insert(cks.end(), extra.begin(), extra.end());
    return fx::riff(cks);
}

std::vector<int16_t> ramp(int n, int step = 7)
{
    std::vector<int16_t> v(static_cast<size_t>(n));
    // A distinct value per position lets a shifted or repeated sample show up in a comparison.
    for (int i = 0; i < n; ++i)
        v[static_cast<size_t>(i)] = static_cast<int16_t>(i * step - 3000);
    return v;
}

} // namespace

// Levels 0 to 2 have tags of their own, and the values outside that range tried here, negative
// included, fall to "glitch". The return value is the message length with its newline.
TEST(WavMessages, LevelTags)
{
    const struct {
        int level;
        const char *expected;
    } cases[] = {{0, "f (information): m\n"}, {1, "f (warning): m\n"}, {2, "f (error): m\n"},
                 {3, "f (glitch): m\n"},       {7, "f (glitch): m\n"},  {-1, "f (glitch): m\n"}};
    for (const auto &c : cases) {
        CaptureStderr();
        int r = wav_error(c.level, "f", "m");
        EXPECT_EQ(GetCapturedStderr(), c.expected) << c.level;
        EXPECT_EQ(r, static_cast<int>(std::strlen(c.expected)));
    }
}

TEST(WavFormats, InvalidfmtAndBytesNeeded)
{
    const struct {
        int code;
        int result;
        const char *message;
    } cases[] = {
        {0x4350, 0, ""}, {0x424F, 0, ""}, {0x4354, 0, ""}, {0x384F, 0, ""}, {0x4F47, 0, ""}, {0x5447, 0, ""},
        {0x4153, 1, "opnwav (warning): AS_format no longer supported\n"},
        {0x4E47, 1, "opnwav (warning): GN_format no longer supported\n"},
        {0x1234, 1, "opnwav (warning): Format 0x1234 is invalid\n"},
        {0, 1, "opnwav (warning): Format 0x0 is invalid\n"},
    };
    // A valid code must also be silent, which the empty expected message checks.
    for (const auto &c : cases) {
        CaptureStderr();
        EXPECT_EQ(invalidfmt(c.code), c.result) << std::hex << c.code;
        EXPECT_EQ(GetCapturedStderr(), c.message);
    }
    // Bits round up to whole bytes with a minimum of one: 9 bits need 2 bytes, 17 need 3, and 0
    // still needs 1.
    const int bits[][2] = {{0, 1}, {1, 1}, {8, 1}, {9, 2}, {12, 2}, {16, 2}, {17, 3}, {24, 3}, {32, 4}};
    for (const auto &b : bits)
        EXPECT_EQ(bytes_needed(b[0]), b[1]) << b[0];
}

TEST(WavFormats, ByteSwapHostOrderAndVersion)
{
    unsigned char b[5] = {1, 2, 3, 4, 5};
    bsw(b, 5);
    EXPECT_EQ(std::memcmp(b, "\5\4\3\2\1", 5), 0);
    // Reverses just the first four of 5 4 3 2 1, so the fifth byte stays where it is.
    bsw(b, 4);
    EXPECT_EQ(std::memcmp(b, "\2\3\4\5\1", 5), 0);
    const uint16_t one = 1;
    // The byte at the lowest address of a 16-bit 1 is zero on a big-endian host.
    EXPECT_EQ(is_BE() != 0, *reinterpret_cast<const unsigned char *>(&one) == 0);
    char *v = libsoundsegGetVersion();
    EXPECT_STREQ(v, "5.1.222");
    // The returned string is on the heap and belongs to the caller.
    std::free(v);
    EXPECT_EQ(def_format, 0x4350);
    EXPECT_EQ(def_smplbits, 16);
    ASSERT_EQ(defaultTiers.count, 1);
    EXPECT_STREQ(defaultTiers.name[0], "");
    EXPECT_EQ(def_open_type, 1);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(lun_wfpptr[i], nullptr);
        EXPECT_EQ(lun_channels[i], 1);
    }
}

// Segment and channel may come in either order, and '$' marks a segment like '@'. Quotes keep a
// '#' inside the segment name, blanks after a marker are dropped, and both slash kinds end a
// directory.
TEST(OpenNames, Parsefname)
{
    const struct {
        const char *name, *dir, *base, *seg, *chan;
    } cases[] = {
        {"take1@word3#1", "", "take1", "word3", "1"},
        {"take1#1@word3", "", "take1", "word3", "1"},
        {"take1$word3", "", "take1", "word3", ""},
        {"dir/a.b/x", "dir/a.b/", "x", "", ""},
        {"/abs", "/", "abs", "", ""},
        {"c:\\w\\f.wav#2", "c:\\w\\", "f.wav", "", "2"},
        {"f@'a#b'#  3", "", "f", "a#b", "3"},
        {"f@  s1", "", "f", "s1", ""},
    };
    for (const auto &c : cases) {
        char d[256], b[256], s[256], ch[256];
        parsefname(c.name, d, b, s, ch);
        EXPECT_STREQ(d, c.dir) << c.name;
        EXPECT_STREQ(b, c.base) << c.name;
        EXPECT_STREQ(s, c.seg) << c.name;
        EXPECT_STREQ(ch, c.chan) << c.name;
    }
}

TEST(OpenNames, RefusedNamesAndModes)
{
    const std::string longname(197, 'a');
    const std::string mp3 = fx::tmp("x.mp3");
    const struct {
        const char *name;
        const char *mode;
        int status;
        const char *message;
    } cases[] = {
        {nullptr, "r", 1, "Filename not given"},
        {"", "r", 1, "Filename not given"},
        {"\"", "r", 1, "Filename not given"},
        {"\"\"", "w", 1, "Filename not given"},
        {"@seg#1", "w", 1, "Filename not given"},
        {"somedir/", "w", 1, "Filename not given"},
        {longname.c_str(), "w", 1, "Filename too long"},
        {"x", "q", 1, "Invalid mode"},
        {"x", "", 1, "Invalid mode"},
        {mp3.c_str(), "w", 128, ""},
        {mp3.c_str(), "n", 128, ""},
        {mp3.c_str(), "r", 64, ""},
    };
    for (const auto &c : cases) {
        wdb d = fx::block(0x4350, 16, 16000, 1);
        // A value outside the expected ones shows that opnwav really set the status.
        d.status = 99;
        CaptureStderr();
        wfp *w = opnwav(c.name, c.mode, &d);
        std::string err = GetCapturedStderr();
        EXPECT_EQ(w, nullptr);
        EXPECT_EQ(d.status, c.status) << (c.name ? c.name : "(null)");
        // An empty message is found in every string, so the mp3 rows check the status alone.
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // Modes "w" and "n" were refused for this name, and the refusal must come before a file is
    // created.
    EXPECT_FALSE(fx::exists(mp3));
    CaptureStderr();
    // Without a block there is no place for a status, so the printed message is the only report
    // beside null.
    EXPECT_EQ(opnwav("x", "r", nullptr), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "opnwav (warning): invalid pointer\n");
}

TEST(OpenModes, EveryModeOnExistingAndMissingFiles)
{
    const std::string base = fx::tmp("m");
    // Files are written with the extension but opened without it below, so the lookup that adds
    // ".wav" is covered too.
    const std::string path = base + ".wav";
    const auto s = ramp(50);
    for (const char *mode : {"r", "R", "p", "o", "a", "A"}) {
        // Rewritten for each mode, so a change made under one mode cannot reach the next.
        fx::write_file(path, pcm_file(1, 8000, s));
        wdb d{};
        wfp *w = opnwav(base.c_str(), mode, &d);
        ASSERT_NE(w, nullptr) << mode;
        EXPECT_EQ(d.status, 0);
        EXPECT_EQ(d.format, 0x4350);
        EXPECT_EQ(d.bits, 16);
        EXPECT_EQ(static_cast<uint16_t>(d.srate), 8000);
        EXPECT_EQ(d.nchan, 1);
        EXPECT_EQ(w->segend, 50);
        // The 0x80 bit is expected for r, R and p and must be clear for o, a and A.
        EXPECT_EQ((w->flags & 0x80) != 0, std::tolower(mode[0]) == 'r' || mode[0] == 'p') << mode;
        std::vector<int16_t> got(50);
        EXPECT_EQ(inwav(w, 50, got.data()), 50);
        EXPECT_EQ(got, s);
        EXPECT_EQ(clswav(w), 0);
        // Opening, reading and closing must not alter a byte, even in the modes that allow
        // writing.
        EXPECT_EQ(fx::read_file(path), pcm_file(1, 8000, s)) << "unchanged by " << mode;
    }
    // Missing file: r, p, o refuse silently with status 1; a creates it.
    ::unlink(path.c_str());
    for (const char *mode : {"r", "p", "o"}) {
        wdb d = fx::block(0x4350, 16, 16000, 1);
        CaptureStderr();
        EXPECT_EQ(opnwav(base.c_str(), mode, &d), nullptr);
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(d.status, 1);
    }
    // Mode "a" has no header to read here, so the new file takes its format, rate and channels
    // from this block.
    wdb d = fx::block(0x384F, 8, 11025, 2);
    wfp *w = opnwav(base.c_str(), "a", &d);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(w->ffmt, 0x384F);
    EXPECT_EQ(w->nchan, 2);
    EXPECT_EQ(clswav(w), 0);
    fx::Bytes f = fx::read_file(path);
    // 12 bytes of RIFF header, 24 for the "fmt " chunk and 8 for an empty "data" chunk. Within
    // them the channels are at 22, the rate at 24 and the bits at 34.
    ASSERT_EQ(f.size(), 44u);
    EXPECT_EQ(fx::get16(f, 22), 2);
    EXPECT_EQ(fx::get32(f, 24), 11025u);
    EXPECT_EQ(fx::get16(f, 34), 8);
    // "w" and "n" empty an existing file.
    for (const char *mode : {"w", "n"}) {
        fx::write_file(path, pcm_file(1, 8000, s));
        wdb e = fx::block(0x4350, 16, 16000, 1);
        wfp *x = opnwav(path.c_str(), mode, &e);
        ASSERT_NE(x, nullptr);
        // The 50 samples written just before must be gone from the handle as well as from the
        // file.
        EXPECT_EQ(x->segend, 0);
        EXPECT_EQ(clswav(x), 0);
        EXPECT_EQ(fx::read_file(path).size(), 44u) << mode;
    }
    ::unlink(path.c_str());
}

TEST(OpenModes, NewFileHeaderIsExact)
{
    const std::string path = fx::tmp("h.wav");
    for (int16_t segfmt : {0, 1}) {
        wdb d = fx::block(0x4350, 16, 16000, 1, 1, segfmt);
        wfp *w = opnwav(path.c_str(), "w", &d);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->segfmt, segfmt);
        EXPECT_EQ(clswav(w), 0);
        fx::Bytes want = fx::riff({fx::chunk("fmt ", fx::fmt(1, 1, 16000, 16)), fx::chunk("data", {})});
        // Neither segment format leaves a chunk of its own in the file when there are no segments,
        // so both runs give the same bytes.
        EXPECT_EQ(fx::read_file(path), want);
    }
    ::unlink(path.c_str());
}

TEST(OpenModes, InvalidDescriptionBlockFallsBackToDefaults)
{
    const std::string path = fx::tmp("d.wav");
    // The refused format code discards the whole block: the 12 bits, the 8000 Hz and the 3
    // channels are replaced along with it, and the caller's block is updated to show the values in
    // use.
    wdb d = fx::block(0x4153, 12, 8000, 3);
    CaptureStderr();
    wfp *w = opnwav(path.c_str(), "w", &d);
    std::string err = GetCapturedStderr();
    ASSERT_NE(w, nullptr);
    EXPECT_NE(err.find("opnwav (warning): AS_format no longer supported\n"
                       "wdb_to_wfp (warning): Invalid data block--using defaults\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(d.format, 0x4350);
    EXPECT_EQ(d.bits, 16);
    EXPECT_EQ(static_cast<uint16_t>(d.srate), 16000);
    EXPECT_EQ(d.nchan, 1);
    EXPECT_EQ(clswav(w), 0);
    fx::Bytes f = fx::read_file(path);
    EXPECT_EQ(fx::get32(f, 24), 16000u);
    EXPECT_EQ(fx::get16(f, 22), 1);
    EXPECT_EQ(fx::get16(f, 34), 16);
    // Corrections of single fields: bits below 1, channels out of range, aux_float below 1.
    wdb e = fx::block(0x5447, 0, 8000, 5000);
    e.aux_float = 0.25f;
    w = opnwav(path.c_str(), "w", &e);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(e.bits, 16);
    EXPECT_EQ(e.nchan, 1);
    EXPECT_EQ(e.aux_float, 1.0f);
    EXPECT_EQ(clswav(w), 0);
    ::unlink(path.c_str());
}

// A refused open must leave an existing file exactly as it was.
TEST(OpenSafety, RefusalsBeforeTheFileIsTouched)
{
    const std::string base = fx::tmp("old");
    const std::string path = base + ".wav";
    const fx::Bytes original = pcm_file(1, 8000, ramp(20));
    // The rows with "w" and "n" would empty the file if a check came too late. With 4096 channels
    // and "#4096" the record length message appears, but the status is the 8 of the channel
    // refusals, not 32.
    const struct {
        std::string suffix;
        const char *mode;
        wdb db;
        int status;
        const char *message;
    } cases[] = {
        {"#3", "w", fx::block(0x4350, 16, 8000, 1), 8, "Invalid channel requested"},
        {"#-2", "n", fx::block(0x4350, 16, 8000, 1), 8, "Invalid channel requested"},
        {"#x", "w", fx::block(0x4350, 16, 8000, 1), 8, "Invalid channel requested"},
        {"@word", "w", fx::block(0x4350, 16, 8000, 1), 4, "New files can't have segments"},
        {"", "w", fx::block(0x4350, 16, 8000, 4096), 32, "Record length too large"},
        {"#4096", "w", fx::block(0x4350, 16, 8000, 4096), 8, "Record length too large"},
        {"", "w", fx::block(0x4350, 16, 8000, 1, 7), 64, "Unrecognizable filetype"},
        {"", "n", fx::block(0x4350, 16, 8000, 1, 0), 16, "not supported"},
        {"#-2", "r", wdb{}, 8, "Invalid channel requested"},
        {"#1", "o", wdb{}, 8, "Invalid channel requested"},
        {"@nothing", "o", wdb{}, 4, "Invalid segment requested"},
    };
    for (const auto &c : cases) {
        // A fresh copy for every row keeps damage done by one case from being blamed on another.
        fx::write_file(path, original);
        wdb d = c.db;
        CaptureStderr();
        wfp *w = opnwav((base + c.suffix).c_str(), c.mode, &d);
        std::string err = GetCapturedStderr();
        EXPECT_EQ(w, nullptr) << c.suffix;
        EXPECT_EQ(d.status, c.status) << c.suffix << " " << c.mode;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(fx::read_file(path), original) << c.suffix << " " << c.mode;
    }
    // "a" on a missing file refuses before creating anything.
    ::unlink(path.c_str());
    // The block describes one channel and channels count from 0, so "#2" cannot exist in the file
    // to be made.
    wdb d = fx::block(0x4350, 16, 8000, 1);
    CaptureStderr();
    EXPECT_EQ(opnwav((base + "#2").c_str(), "a", &d), nullptr);
    GetCapturedStderr();
    EXPECT_EQ(d.status, 8);
    EXPECT_FALSE(fx::exists(path));
}

TEST(OpenSelectors, SegmentAndChannel)
{
    const std::string base = fx::tmp("take1");
    const std::string path = base + ".wav";
    std::vector<int16_t> s(2 * 300);
    for (int i = 0; i < 300; ++i) {
        // Channel 0 holds i and channel 1 holds -i, so the sign of a value tells which channel it
        // came from.
        s[2 * static_cast<size_t>(i)] = static_cast<int16_t>(i);
        s[2 * static_cast<size_t>(i) + 1] = static_cast<int16_t>(-i);
    }
    // Records hold start and length, so word3 covers 100 to 200. Of the others, neg starts before
    // the data, back has a negative length, and over would end at 350 in a file of 300 records.
    fx::Bytes segs = fx::cat({fx::seg_rec("word1", 0, 100), fx::seg_rec("word3", 100, 100),
                              fx::seg_rec("neg", -5, 10), fx::seg_rec("back", 50, -10), fx::seg_rec("over", 250, 100)});
    fx::write_file(path, pcm_file(2, 16000, s, {fx::chunk("seg ", segs)}));

    wdb d{};
    wfp *w = opnwav((base + "@word3#1").c_str(), "r", &d);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->segstart, 100);
    EXPECT_EQ(w->segend, 200);
    EXPECT_EQ(w->chan, 1);
    EXPECT_EQ(w->flags & 0x01, 0x01);
    // All five records count, including those that an open by name refuses.
    EXPECT_EQ(d.nseg, 5);
    std::vector<int16_t> got(100);
    // Reading starts at the segment, not at the file: the first value is record 100 of channel 1,
    // which is -100.
    EXPECT_EQ(inwav(w, 100, got.data()), 100);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(got[static_cast<size_t>(i)], -(100 + i));
    EXPECT_EQ(clswav(w), 0);

    // -1 is a valid selector and means all channels interleaved, unlike the "#-2" refused in the
    // earlier test.
    w = opnwav((base + "#-1").c_str(), "r", &d);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->chan, -1);
    EXPECT_EQ(clswav(w), 0);

    // A segment reaching past the data is cut at its end; nonsense bounds are refused.
    CaptureStderr();
    w = opnwav((base + "@over").c_str(), "r", &d);
    EXPECT_NE(GetCapturedStderr().find("range cut at the end of the data"), std::string::npos);
    ASSERT_NE(w, nullptr);
    // The start is kept and only the end moves, from 350 to 300.
    EXPECT_EQ(w->segstart, 250);
    EXPECT_EQ(w->segend, 300);
    EXPECT_EQ(clswav(w), 0);

    CaptureStderr();
    // A name that is not there and a segment with impossible bounds give the same status, 4.
    for (const char *bad : {"@word2", "@neg", "@back"}) {
        EXPECT_EQ(opnwav((base + bad).c_str(), "r", &d), nullptr);
        EXPECT_EQ(d.status, 4) << bad;
    }
    // Two channels are numbered 0 and 1, so 2 is the first one out of range.
    EXPECT_EQ(opnwav((base + "#2").c_str(), "r", &d), nullptr);
    EXPECT_EQ(d.status, 8);
    GetCapturedStderr();
    ::unlink(path.c_str());
}

TEST(OpenNames, DirectoryDotsAndQuotes)
{
    // The dot in the directory name must not pass for a file extension; names below it still get
    // ".wav".
    const std::string dir = fx::tmp("dir.d");
    ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
    const std::string spaced = dir + "/my file";
    wdb d = fx::block(0x4350, 16, 16000, 1);
    wfp *w = opnwav(("\"" + spaced + "\"").c_str(), "w", &d);
    ASSERT_NE(w, nullptr);
    // The stored name has lost its quotes but keeps the blank, and the extension is not part of
    // it.
    EXPECT_STREQ(w->name, spaced.c_str());
    EXPECT_EQ(clswav(w), 0);
    EXPECT_TRUE(fx::exists(spaced + ".wav"));
    w = opnwav((dir + "/x").c_str(), "w", &d);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(clswav(w), 0);
    EXPECT_TRUE(fx::exists(dir + "/x.wav"));
    ::unlink((spaced + ".wav").c_str());
    ::unlink((dir + "/x.wav").c_str());
    ::rmdir(dir.c_str());
}

TEST(OpenTypes, UnreadableSphereAndLegacyFiles)
{
    const std::string path = fx::tmp("t.wav");
    // The identifier is right but the six bytes end inside the size field, so the header cannot be
    // read.
    fx::write_file(path, fx::Bytes{'R', 'I', 'F', 'F', 0, 0});
    wdb d{};
    CaptureStderr();
    EXPECT_EQ(opnwav(path.c_str(), "r", &d), nullptr);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(d.status, 64);
    // The whole output is compared, so the message has to appear exactly twice.
    EXPECT_EQ(err, "opnwav (error): Unable to read file\nopnwav (error): Unable to read file\n");

    fx::Bytes sphere;
    fx::text(sphere, "NIST_1A\n   1024\n");
    // The second line of a SPHERE header gives its length, so the text is padded with blanks to
    // 1024 bytes.
    sphere.resize(1024, ' ');
    fx::write_file(path, sphere);
    CaptureStderr();
    EXPECT_EQ(opnwav(path.c_str(), "r", &d), nullptr);
    err = GetCapturedStderr();
    EXPECT_EQ(d.status, 64);
    EXPECT_NE(err.find("opnwav (warning): Can't read SPHERE yet"), std::string::npos);

    // These bytes begin with neither known identifier, so the file is taken for a legacy one. The
    // refusal expected below comes from the weak placeholder and would change once a strong legacy
    // reader is linked in.
    fx::write_file(path, fx::Bytes(1000, 0x11));
    CaptureStderr();
    EXPECT_EQ(opnwav(path.c_str(), "o", &d), nullptr);
    err = GetCapturedStderr();
    EXPECT_EQ(d.status, 64);
    EXPECT_NE(err.find("Legacy wave headers are not supported yet"), std::string::npos) << err;
    // Mode "o" allows writing, so the refused file is also checked for changes.
    EXPECT_EQ(fx::read_file(path), fx::Bytes(1000, 0x11));
    ::unlink(path.c_str());
}

TEST(OpenTemp, UnpredictableNameRemovedAtClose)
{
    const std::string base = fx::tmp("scratch");
    // With ftype 3 the given name serves as a prefix, and the actual file name has to be read from
    // the handle's path.
    wdb d = fx::block(0x4350, 16, 16000, 1, 3);
    wfp *a = opnwav(base.c_str(), "w", &d);
    ASSERT_NE(a, nullptr);
    // Opened while the first handle is still open, so two files from the same name must coexist.
    wfp *b = opnwav(base.c_str(), "w", &d);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(a->path, nullptr);
    const std::string pa = a->path, pb = b->path;
    EXPECT_NE(pa, pb);
    EXPECT_NE(pa, base + ".wav");
    EXPECT_EQ(pa.rfind(base, 0), 0u);
    EXPECT_EQ(pa.substr(pa.size() - 4), ".wav");
    struct stat st;
    ASSERT_EQ(::stat(pa.c_str(), &st), 0);
    // No permission for group or others.
    EXPECT_EQ(st.st_mode & 0077, 0u);
    // 5000 samples are 10000 bytes, more than the 4096-byte buffer holds, so part of the data must
    // pass through the file and come back.
    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ(osam(a, static_cast<int16_t>(i)), 0);
    ASSERT_EQ(wavpos(a, 0), 0);
    std::vector<int16_t> got(5000);
    EXPECT_EQ(inwav(a, 5000, got.data()), 5000);
    EXPECT_EQ(got[4999], 4999);
    EXPECT_EQ(clswav(a), 0);
    // The second handle closes without saving; the file has to disappear either way.
    EXPECT_EQ(clswavNS(b), 0);
    EXPECT_FALSE(fx::exists(pa));
    EXPECT_FALSE(fx::exists(pb));
    EXPECT_FALSE(fx::exists(base + ".wav"));
}

TEST(Close, ReadOnlyAndNotSavedHandlesWriteNothing)
{
    const std::string path = fx::tmp("ro.wav");
    const fx::Bytes original = pcm_file(1, 8000, ramp(30));
    fx::write_file(path, original);
    wdb d{};
    wfp *w = opnwav(path.c_str(), "r", &d);
    ASSERT_NE(w, nullptr);
    // A read-only handle accepts a segment in memory and drops it at close with a warning, whereas
    // storing a sample is refused at once.
    EXPECT_EQ(addseg(w, "s", 1, 5), 0);
    EXPECT_EQ(osam(w, 5), -1);
    CaptureStderr();
    EXPECT_EQ(clswav(w), 0);
    EXPECT_EQ(GetCapturedStderr(), "clswav (warning): file opened read-only, changes in header ignored\n");
    EXPECT_EQ(fx::read_file(path), original);

    w = opnwav(path.c_str(), "o", &d);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(addseg(w, "s", 1, 5), 0);
    // 30 is one past the last record, so the next sample lengthens the data; this is what the
    // second warning below reports.
    EXPECT_EQ(wavpos(w, 30), 30);
    EXPECT_EQ(osam(w, 5), 0);
    CaptureStderr();
    EXPECT_EQ(clswavNS(w), 0);
    EXPECT_EQ(GetCapturedStderr(),
              "clswavNS (warning): closing file without saving, changes in header ignored\n"
              "clswavNS (warning): length has been changed in file, result may be corrupted\n");
    // Neither the segment nor the added sample may reach the file.
    EXPECT_EQ(fx::read_file(path), original);

    CaptureStderr();
    EXPECT_EQ(clswav(nullptr), -1);
    EXPECT_EQ(clswavNS(nullptr), -1);
    EXPECT_EQ(GetCapturedStderr(), "clswav (warning): called with an invalid pointer\n"
                                   "clswavNS (warning): called with an invalid pointer\n");
    ::unlink(path.c_str());
}

// With the file size limited (as on a full disk), failing writes are reported
// and the header counts only the records that reached the file.
TEST(Close, WriteFailureIsReported)
{
    const std::string path = fx::tmp("full.wav");
    // The limit and the ignored signal stay confined to the child process. It exits with 1 when a
    // store or the close fails, 0 when neither does, and 3 when the open fails.
    auto child = [&](rlim_t limit, int samples) {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        wdb d = fx::block(0x4350, 16, 16000, 1);
        wfp *w = opnwav(path.c_str(), "w", &d);
        if (!w)
            std::_Exit(3);
        bool failed = false;
        // Stops at the first refused sample, after which the file is still closed so that its
        // header gets written.
        for (int i = 0; i < samples && !failed; ++i)
            failed = osam(w, static_cast<int16_t>(i)) < 0;
        std::_Exit(clswav(w) == -1 || failed ? 1 : 0);
    };
    // Everything still buffered at close: the close reports the failure.
    EXPECT_EXIT(child(1000, 1500), ::testing::ExitedWithCode(1), "clswav \\(warning\\): obuff\\(\\) returned an error");
    // The buffer exchange fails while writing: osam reports it.
    EXPECT_EXIT(child(5000, 6000), ::testing::ExitedWithCode(1), "");
    // This is the file of the second child. 6000 samples are 12000 bytes: one full buffer ends at
    // 44 + 4096 = 4140, within the limit of 5000, and the next one would cross it.
    fx::Bytes f = fx::read_file(path);
    ASSERT_GE(f.size(), 44u);
    EXPECT_LE(f.size(), 5000u);
    // Offset 40 holds the data size and offset 4 the RIFF size, which leaves out the first 8
    // bytes. Both must match the real length, or a reader would run past the end.
    EXPECT_EQ(fx::get32(f, 40), f.size() - 44) << "data size counts only what was written";
    EXPECT_EQ(fx::get32(f, 4), f.size() - 8);
    wdb d{};
    wfp *w = opnwav(path.c_str(), "r", &d);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->segend, static_cast<int64_t>(f.size() - 44) / 2);
    std::vector<int16_t> got(static_cast<size_t>(w->segend));
    EXPECT_EQ(inwav(w, static_cast<int>(got.size()), got.data()), static_cast<int>(got.size()));
    // Sample i was stored with value i, so this proves that the surviving data are an unbroken
    // start of the sequence.
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], static_cast<int16_t>(i));
    clswav(w);
    ::unlink(path.c_str());
}

TEST(Close, FileRemovedWhileOpenIsReported)
{
    const std::string path = fx::tmp("gone.wav");
    wdb d = fx::block(0x4350, 16, 16000, 1);
    wfp *w = opnwav(path.c_str(), "w", &d);
    ASSERT_NE(w, nullptr);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(osam(w, static_cast<int16_t>(i)), 0);
    // On POSIX an unlinked file can still be written through its open descriptor, so no write
    // fails; the close has to notice the removal itself.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    CaptureStderr();
    EXPECT_EQ(clswav(w), -1);
    EXPECT_NE(GetCapturedStderr().find("clswav (error): file was removed while open"), std::string::npos);
}

// A rate above 65535 Hz is kept in the file unless the caller changes it.
TEST(OpenRate, WideRateSurvivesAnUpdate)
{
    const std::string path = fx::tmp("r96.wav");
    fx::write_file(path, pcm_file(1, 96000, ramp(10)));
    wdb d{};
    CaptureStderr();
    wfp *w = opnwav(path.c_str(), "o", &d);
    std::string err = GetCapturedStderr();
    ASSERT_NE(w, nullptr);
    EXPECT_NE(err.find("96000 Hz does not fit"), std::string::npos) << err;
    // The 16-bit field keeps the low half, 96000 - 65536 = 30464, so the full rate cannot be
    // recovered from it.
    EXPECT_EQ(w->srate, 96000 & 0xFFFF);
    // Adding a segment gives the close something to save, which puts the wide rate at risk of
    // being overwritten with the cut one.
    EXPECT_EQ(addseg(w, "a", 0, 5), 0);
    EXPECT_EQ(clswav(w), 0);
    fx::Bytes f = fx::read_file(path);
    EXPECT_EQ(fx::get32(f, 24), 96000u);
    // The byte rate must follow the full rate too: 96000 x 2 bytes.
    EXPECT_EQ(fx::get32(f, 28), 192000u);

    CaptureStderr();
    w = opnwav(path.c_str(), "o", &d);
    GetCapturedStderr();
    ASSERT_NE(w, nullptr);
    // Now the caller does change the rate, and 8000 with its byte rate of 16000 must replace the
    // wide values.
    w->srate = 8000;
    w->flags |= 0x20;
    EXPECT_EQ(clswav(w), 0);
    f = fx::read_file(path);
    EXPECT_EQ(fx::get32(f, 24), 8000u);
    EXPECT_EQ(fx::get32(f, 28), 16000u);
    ::unlink(path.c_str());
}
