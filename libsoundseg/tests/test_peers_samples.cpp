// Samples checked against independent peers: sox and libsndfile (through
// Debian's python3-soundfile). Files written by a peer are read here, and
// files written here are read by the peers; rate, channels, length and every
// sample must agree.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "sampleio_fixture.h"

using namespace sio;

namespace {

const char *const PY = "/usr/bin/python3";

// Runs a shell command; its standard output, and its exit status in *rc.
std::string run(const std::string &cmd, int *rc)
{
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    // No process was started; -1 is also what a child ended by a signal gives, so callers need to
    // test only for 0.
    if (!f) {
        *rc = -1;
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    // pclose gives a wait status, not the exit code, so it has to be unpacked with the W macros. A
    // command the shell cannot find comes out as 127.
    int st = pclose(f);
    *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

bool have_peers()
{
    // Each probe counts by its exit status alone; what it prints is ignored.
    int rc1, rc2;
    run("sox --version >/dev/null 2>&1", &rc1);
    run(std::string(PY) + " -c 'import soundfile, numpy' 2>/dev/null", &rc2);
    return rc1 == 0 && rc2 == 0;
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper and the test would go on. The do/while makes it a single statement
// that takes a semicolon.
#define REQUIRE_PEERS()                                                   \
    do {                                                                  \
        if (!have_peers())                                                \
            GTEST_SKIP() << "sox or python3-soundfile is not installed"; \
    } while (0)

// Quotes an argument for the shell. The text must not contain a single quote itself, which is why
// the Python scripts here use double quotes for their strings.
std::string q(const std::string &s)
{
    return "'" + s + "'";
}

// Samples are held as 32-bit values so that 16-bit and 32-bit readings share one type and can be
// compared directly with what read_here returns.
struct PeerRead {
    int rate = 0, channels = 0;
    long frames = 0;
    std::vector<int32_t> samples;  // interleaved, as libsndfile gives them in `dtype`
};

// libsndfile's view of a file: rate, channels, frames and the samples as
// int16 or int32 values.
PeerRead sndfile_read(const std::string &path, const char *dtype = "int16")
{
    // The raw file is named after the input, so different inputs do not share one.
    std::string raw = path + ".peer.raw";
    std::string script =
        "import sys, soundfile as sf\n"
        "d, r = sf.read(sys.argv[1], dtype=sys.argv[3], always_2d=True)\n"
        "d.astype(\"<i4\").tofile(sys.argv[2])\n"
        "print(r, d.shape[1], d.shape[0])\n";
    // The samples go through the raw file as 4-byte integers whichever dtype was asked for, so the
    // code below needs one layout. Standard output carries only the three numbers.
    int rc;
    std::string out = run(std::string(PY) + " -c " + q(script) + " " + q(path) + " " + q(raw) + " " + dtype, &rc);
    PeerRead p;
    EXPECT_EQ(rc, 0) << out;
    // On unreadable output the fields not parsed stay 0 and the failure is recorded with the text
    // Python printed.
    if (std::sscanf(out.c_str(), "%d %d %ld", &p.rate, &p.channels, &p.frames) != 3)
        ADD_FAILURE() << "soundfile said: " << out;
    Bytes b = read_file(raw);
    // The count comes from the file size, not from the printed numbers. The bytes are
    // little-endian and are copied as they are, which fits a host of the same byte order.
    p.samples.resize(b.size() / 4);
    std::memcpy(p.samples.data(), b.data(), p.samples.size() * 4);
    std::remove(raw.c_str());
    return p;
}

// sox's view: rate, channels and samples per channel from soxi, and the
// samples converted by sox to 16-bit signed raw data.
PeerRead sox_read(const std::string &path)
{
    PeerRead p;
    int rc;
    // Joined with &&, so a failure of any of the three calls shows in the one exit status. sscanf
    // skips the line breaks between the numbers.
    std::string info = run("soxi -r " + q(path) + " && soxi -c " + q(path) + " && soxi -s " + q(path), &rc);
    EXPECT_EQ(rc, 0);
    if (std::sscanf(info.c_str(), "%d %d %ld", &p.rate, &p.channels, &p.frames) != 3)
        ADD_FAILURE() << "soxi said: " << info;
    std::string raw = path + ".sox.raw";
    run("sox -V1 " + q(path) + " -t raw -e signed-integer -b 16 -L " + q(raw), &rc);
    EXPECT_EQ(rc, 0);
    Bytes b = read_file(raw);
    // The condition drops an odd last byte. The shift binds tighter than the OR, and the cast to
    // int16_t sets the sign before the value is widened: bytes 00 9E give 0x9E00, stored as
    // -25088.
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        p.samples.push_back(static_cast<int16_t>(b[i] | b[i + 1] << 8));
    std::remove(raw.c_str());
    return p;
}

// Everything a handle gives for the file: all channels interleaved.
std::vector<int32_t> read_here(const std::string &path, int *rate, int *channels, long *frames)
{
    wfp *w = open(path, "r");
    if (!w)
        return {};
    *rate = w->frate ? static_cast<int>(w->frate) : w->srate;
    *channels = w->nchan;
    *frames = static_cast<long>(w->segend);
    wavchan(w, -1);
    std::vector<int16_t> s(static_cast<size_t>(w->segend * w->nchan));
    // The count is in records per channel, while the buffer holds that number times nchan.
    EXPECT_EQ(inwav(w, static_cast<int>(w->segend), s.data()), w->segend);
    clswav(w);
    // Widened to the element type of PeerRead, so that whole vectors can be compared.
    return std::vector<int32_t>(s.begin(), s.end());
}

TEST(PeersSamples, FilesWrittenBySoxReadHere)
{
    REQUIRE_PEERS();
    // The format options go before the output name on the sox command line and the synth effect
    // after it, so they are kept as separate strings.
    struct Case {
        const char *tag, *format;  // sox output options
        int rate, channels;
        const char *synth;
    };
    const Case cases[] = {
        {"s16m8k", "-b 16 -e signed-integer", 8000, 1, "synth 0.4 sine 440"},
        {"s16s22k", "-b 16 -e signed-integer", 22050, 2, "synth 0.3 sine 300 sine 1250"},
        {"u8m11k", "-b 8 -e unsigned-integer", 11025, 1, "synth 0.3 square 200"},
        {"u8s44k", "-b 8 -e unsigned-integer", 44100, 2, "synth 0.2 sine 300 noise"},
        {"s16m44k", "-b 16 -e signed-integer", 44100, 1, "synth 0.25 noise"},
    };
    for (const Case &c : cases) {
        std::string p = tmp_path(c.tag);
        int rc;
        // -n stands in for an input file, so sox generates the signal itself.
        run("sox -V1 -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) + " " + c.format +
                " " + q(p) + " " + c.synth + " vol 0.8",
            &rc);
        ASSERT_EQ(rc, 0) << c.tag;
        // Both peers read the file on their own, so a mistake shared by sox's writer and reader
        // would still show against libsndfile.
        PeerRead ref = sndfile_read(p);
        PeerRead sox = sox_read(p);
        int rate, channels;
        long frames;
        std::vector<int32_t> mine = read_here(p, &rate, &channels, &frames);
        EXPECT_EQ(rate, c.rate) << c.tag;
        EXPECT_EQ(rate, ref.rate);
        EXPECT_EQ(channels, c.channels) << c.tag;
        EXPECT_EQ(frames, ref.frames) << c.tag;
        EXPECT_EQ(frames, sox.frames) << c.tag;
        // Keeps the sample comparisons from passing on empty vectors. The shortest case, 0.4
        // seconds at 8000 Hz, has 3200 frames.
        EXPECT_GT(frames, 1000) << c.tag;
        EXPECT_EQ(mine, ref.samples) << c.tag;
        EXPECT_EQ(mine, sox.samples) << c.tag;
    }
}

TEST(PeersSamples, FilesWrittenByLibsndfileReadHere)
{
    REQUIRE_PEERS();
    struct Case {
        const char *tag, *subtype;
        int rate, channels;
    };
    // Four channels make libsndfile write WAVE_FORMAT_EXTENSIBLE.
    const Case cases[] = {{"pcm16s48k", "PCM_16", 48000, 2}, {"u8m16k", "PCM_U8", 16000, 1},
                          {"pcm16q8k", "PCM_16", 8000, 4}};
    for (const Case &c : cases) {
        std::string p = tmp_path(c.tag);
        // The seed is fixed, so each run tests the same data. The values are 16-bit even for
        // PCM_U8, where libsndfile reduces them on writing; this is why the comparison below uses
        // its reading of the file and not the generated numbers.
        std::string script =
            "import sys, numpy as np, soundfile as sf\n"
            "n, ch = 5000, int(sys.argv[3])\n"
            "rng = np.random.default_rng(7)\n"
            "d = rng.integers(-32768, 32767, size=(n, ch), dtype=np.int16)\n"
            "sf.write(sys.argv[1], d, int(sys.argv[2]), subtype=sys.argv[4], format=\"WAV\")\n";
        int rc;
        // The order matters to the script: path, rate, channels, subtype are sys.argv[1] to
        // sys.argv[4].
        std::string out = run(std::string(PY) + " -c " + q(script) + " " + q(p) + " " + std::to_string(c.rate) +
                                  " " + std::to_string(c.channels) + " " + c.subtype,
                              &rc);
        ASSERT_EQ(rc, 0) << out;
        PeerRead ref = sndfile_read(p);
        int rate, channels;
        long frames;
        std::vector<int32_t> mine = read_here(p, &rate, &channels, &frames);
        EXPECT_EQ(rate, c.rate) << c.tag;
        EXPECT_EQ(channels, c.channels) << c.tag;
        EXPECT_EQ(frames, 5000) << c.tag;
        EXPECT_EQ(mine, ref.samples) << c.tag;
    }
}

TEST(PeersSamples, WideFilesComeOutAsTheirTop16Bits)
{
    REQUIRE_PEERS();
    for (const char *subtype : {"PCM_24", "PCM_32"}) {
        std::string p = tmp_path(subtype);
        std::string script =
            "import sys, numpy as np, soundfile as sf\n"
            "rng = np.random.default_rng(3)\n"
            "d = rng.integers(-2**31, 2**31 - 1, size=(3000, 2), dtype=np.int32)\n"
            "sf.write(sys.argv[1], d, 16000, subtype=sys.argv[2], format=\"WAV\")\n";
        int rc;
        run(std::string(PY) + " -c " + q(script) + " " + q(p) + " " + subtype, &rc);
        ASSERT_EQ(rc, 0);
        // As int32, libsndfile places 24-bit samples in the upper bits, so the same shift by 16
        // below serves both widths.
        PeerRead ref = sndfile_read(p, "int32");
        wdb d{};
        wfp *w = opnwav(p.c_str(), "r", &d);
        if (!w) {
            EXPECT_EQ(d.status, 2) << subtype;  // refusing is allowed, misreading is not
            continue;
        }
        // Bytes per sample in the file, even though inwav delivers 16-bit values.
        EXPECT_EQ(w->fbytes, std::string(subtype) == "PCM_24" ? 3 : 4);
        wavchan(w, -1);
        // 3000 records of two channels.
        std::vector<int16_t> s(6000);
        EXPECT_EQ(inwav(w, 3000, s.data()), 3000);
        clswav(w);
        // Checked first because the loop indexes ref.samples by the size of s.
        ASSERT_EQ(ref.samples.size(), 6000u);
        // The low bits must be cut off, not rounded: 0x0001FFFF has to come out as 1, not 2. The
        // shift keeps the sign, so -1 stays -1.
        for (size_t i = 0; i < s.size(); ++i)
            ASSERT_EQ(s[i], static_cast<int16_t>(ref.samples[i] >> 16)) << subtype << " sample " << i;
    }
}

// A file written here through outwav (and osam), with or without segments.
std::string write_here(const std::string &tag, int format, int bits, int rate, int nchan, int segfmt, bool segs,
                       const std::vector<int16_t> &s)
{
    std::string p = tmp_path(tag);
    wdb d = new_block(nchan, format, bits, segfmt);
    // 44100 is above the int16_t range and becomes -21436, which has the same 16 bits, 0xAC44. The
    // peers are expected to report 44100 for such a file.
    d.srate = static_cast<int16_t>(rate);
    wfp *w = open(p, "w", &d);
    if (!w)
        return p;
    wavchan(w, -1);
    const int recs = static_cast<int>(s.size()) / nchan;
    // Captures what is printed to standard output during the block write, keeping it out of the
    // test log. The capture ends before the osam loop.
    testing::internal::CaptureStdout();
    // Half in one block, the rest one sample at a time.
    EXPECT_EQ(outwav(w, recs / 2, s.data()), recs / 2);
    testing::internal::GetCapturedStdout();
    // Goes on at the first value the block did not cover. osam takes single values, so the start
    // is scaled by nchan: with four channels it runs from 14000 to 28003.
    for (size_t i = static_cast<size_t>(recs / 2) * nchan; i < s.size(); ++i)
        EXPECT_EQ(osam(w, s[i]), 0);
    if (segs) {
        // The two segments meet at one third and together span the file: 0 to 2333 and 2333 to
        // 7001. The second names a tier only when segfmt is not 0.
        EXPECT_EQ(addseg(w, "first", 0, recs / 3), 0);
        EXPECT_EQ(mtAddSeg(w, "second", recs / 3, recs, segfmt ? "words" : ""), 0);
    }
    EXPECT_EQ(clswav(w), 0);
    return p;
}

TEST(PeersSamples, FilesWrittenHereReadByPeers)
{
    REQUIRE_PEERS();
    struct Case {
        const char *tag;
        int format, bits, rate, nchan, segfmt;
        bool segs;
    };
    const Case cases[] = {
        {"m16", PC_FORMAT, 16, 16000, 1, 0, false},  {"s44seg", PC_FORMAT, 16, 44100, 2, 0, true},
        {"s22segt", PC_FORMAT, 16, 22050, 2, 1, true}, {"q8k", PC_FORMAT, 16, 8000, 4, 1, true},
        {"u8m", O8_FORMAT, 8, 11025, 1, 0, true},
    };
    for (const Case &c : cases) {
        // 7001 is odd, so the block and the single-sample part in write_here differ in length,
        // 3500 and 3501 records.
        std::vector<int16_t> s = ramp(static_cast<size_t>(c.nchan) * 7001, 37);
        std::string p = write_here(c.tag, c.format, c.bits, c.rate, c.nchan, c.segfmt, c.segs, s);
        std::vector<int32_t> expect(s.begin(), s.end());
        // The shift rounds down, also for negative values: -25033 becomes -98 and then -25088.
        // Multiplying by 256 avoids shifting a negative number to the left.
        if (c.bits == 8)  // the file keeps the top 8 bits
            for (int32_t &v : expect)
                v = (v >> 8) * 256;
        PeerRead ref = sndfile_read(p);
        PeerRead sox = sox_read(p);
        // Both peers are held to the same expected values, taken from the samples passed to
        // write_here and not from one another.
        for (const PeerRead *peer : {&ref, &sox}) {
            EXPECT_EQ(peer->rate, c.rate) << c.tag;
            EXPECT_EQ(peer->channels, c.nchan) << c.tag;
            EXPECT_EQ(peer->frames, 7001) << c.tag;
            EXPECT_EQ(peer->samples, expect) << c.tag;
        }
    }
}

}  // namespace
