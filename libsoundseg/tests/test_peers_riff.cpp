// RIFF files exchanged with independent peers: sox and libsndfile (through
// Debian's python3-soundfile).
#include "libsoundseg.h"
#include "riff_fixture.h"
#include "sampleio.h"
#include "segments.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char *kPython = "/usr/bin/python3";

// std::system gives 0 only when the shell ran the command and it exited with 0, so a missing
// binary or a failed Python import both make this false. The tests then skip instead of failing on
// a machine without the peers.
bool have_peers()
{
    return std::system("/usr/bin/sox --version >/dev/null 2>&1") == 0 &&
           std::system("/usr/bin/python3 -c 'import soundfile, numpy' >/dev/null 2>&1") == 0;
}

// Gives the command's standard output. A non-zero exit status is recorded as a test failure but
// does not stop the caller, which still gets whatever was printed. The added redirection drops
// error output, so it cannot end up in the strings the tests compare.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // The pipe has been read to its end before the close, so the child is not cut off while still
    // writing, and pclose can wait for it and give its status.
    int rc = ::pclose(p);
    EXPECT_EQ(rc, 0) << cmd;
    return out;
}

// libsndfile's view of a file: "rate channels frames", and the samples as
// 16-bit little-endian values in `raw`.
std::string sndfile_read(const std::string &wav, const std::string &raw)
{
    // Asking for int16 makes libsndfile convert other sample widths, so one reader serves the 8,
    // 16, 24 and 32-bit cases. always_2d gives mono files a second dimension too, which d.shape[1]
    // needs. print ends the line, hence the "\n" in the strings the callers expect.
    return run(std::string(kPython) +
               " -c \"import soundfile as sf, sys; d, r = sf.read(sys.argv[1], dtype='int16', always_2d=True);"
               " open(sys.argv[2], 'wb').write(d.astype('<i2').tobytes());"
               " print(r, d.shape[1], d.shape[0])\" " +
               wav + " " + raw);
}

std::string sox_info(const std::string &wav)
{
    // Three soxi calls, each printing one line, give "rate\nchannels\nsamples per channel\n", for
    // example "48000\n2\n4800\n".
    return run("/usr/bin/soxi -r " + wav) + run("/usr/bin/soxi -c " + wav) + run("/usr/bin/soxi -s " + wav);
}

// Rebuilds samples from little-endian byte pairs; the cast restores the sign, so 0xFFFE becomes
// -2. An odd last byte is dropped by the division.
std::vector<int16_t> raw16(const std::string &path)
{
    fx::Bytes b = fx::read_file(path);
    std::vector<int16_t> v(b.size() / 2);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<int16_t>(fx::get16(b, 2 * i));
    return v;
}

// Every sample of an open handle, channels interleaved.
std::vector<int16_t> read_all(wfp *w)
{
    // Room for records times channels: 4001 stereo records need 8002 values.
    std::vector<int16_t> v(static_cast<size_t>((w->segend - w->segstart) * w->nchan));
    wavchan(w, -1);
    wavpos(w, 0);
    if (!v.empty()) {
        // inwav counts records, not single values, in both its argument and its result, so neither
        // is multiplied by nchan.
        EXPECT_EQ(inwav(w, static_cast<int>(w->segend - w->segstart), v.data()), w->segend - w->segstart);
    }
    return v;
}

} // namespace

TEST(PeersRiff, FilesWrittenByPeersOpenHere)
{
    if (!have_peers())
        GTEST_SKIP() << "sox or python3-soundfile missing";
    const std::string wav = fx::tmp("in.wav"), raw = fx::tmp("in.raw");
    // The commands are built once, with the path already inside, and all write to the same file.
    // The cases therefore have to run one after another, each finishing with the file before the
    // next begins.
    const struct {
        const char *what;
        std::string make;
        unsigned rate, chans, bits;
    } cases[] = {
        {"sox 16-bit mono 8 kHz", "/usr/bin/sox -n -r 8000 -c 1 -b 16 " + wav + " synth 0.7 sine 440 vol 0.8", 8000,
         1, 16},
        {"sox 16-bit stereo 44.1 kHz",
         "/usr/bin/sox -n -r 44100 -c 2 -b 16 " + wav + " synth 0.3 sine 300 sine 1200 vol 0.9", 44100, 2, 16},
        {"sox 8-bit mono 22.05 kHz",
         "/usr/bin/sox -n -r 22050 -c 1 -b 8 -e unsigned-integer " + wav + " synth 0.4 sine 200 vol 0.7", 22050, 1,
         8},
        {"sox 8-bit stereo 11.025 kHz",
         "/usr/bin/sox -n -r 11025 -c 2 -b 8 -e unsigned-integer " + wav + " synth 0.2 noise", 11025, 2, 8},
        {"sox 24-bit stereo 48 kHz",
         "/usr/bin/sox -n -r 48000 -c 2 -b 24 " + wav + " synth 0.2 sine 300 sine 700 vol 0.9", 48000, 2, 24},
        {"sox 32-bit mono 32 kHz", "/usr/bin/sox -n -r 32000 -c 1 -b 32 " + wav + " synth 0.2 sine 300 vol 0.9",
         32000, 1, 32},
        {"libsndfile 24-bit mono 16 kHz",
         std::string(kPython) + " -c \"import numpy as np, soundfile as sf; r = np.random.default_rng(4);"
                                " sf.write('" + wav + "', r.integers(-2**31, 2**31 - 1, 3333).astype('int32'), 16000,"
                                " subtype='PCM_24')\"",
         16000, 1, 24},
        {"libsndfile 16-bit mono 16 kHz",
         std::string(kPython) + " -c \"import numpy as np, soundfile as sf; r = np.random.default_rng(5);"
                                " sf.write('" + wav + "', r.integers(-32768, 32767, 12345).astype('int16'), 16000,"
                                " subtype='PCM_16')\"",
         16000, 1, 16},
        {"libsndfile 16-bit stereo 48 kHz",
         std::string(kPython) + " -c \"import numpy as np, soundfile as sf; r = np.random.default_rng(6);"
                                " sf.write('" + wav + "', r.integers(-32768, 32767, (4001, 2)).astype('int16'), 48000,"
                                " subtype='PCM_16')\"",
         48000, 2, 16},
        {"libsndfile 8-bit mono 8 kHz",
         std::string(kPython) + " -c \"import numpy as np, soundfile as sf; r = np.random.default_rng(7);"
                                " sf.write('" + wav + "', r.integers(-32768, 32767, 777).astype('int16'), 8000,"
                                " subtype='PCM_U8')\"",
         8000, 1, 8},
    };
    for (const auto &c : cases) {
        ::unlink(wav.c_str());
        // The file of the previous case was removed just before this. If the peer fails to write a
        // new one, the checks below cannot pass on old data.
        run(c.make);
        std::string ref = sndfile_read(wav, raw);
        // The expected samples come from libsndfile's reading of the file, not from the generator,
        // because 8, 24 and 32-bit files do not hold the 16-bit values compared here.
        std::vector<int16_t> want = raw16(raw);
        wdb d{};
        wfp *w = opnwav(wav.c_str(), "r", &d);
        // Fatal, since the checks below read through w.
        ASSERT_NE(w, nullptr) << c.what;
        EXPECT_EQ(w->srate, c.rate) << c.what;
        EXPECT_EQ(w->nchan, static_cast<int>(c.chans)) << c.what;
        EXPECT_EQ(w->fbits, static_cast<int>(c.bits)) << c.what;
        // One string comparison covers rate, channels and length; the 4001-record stereo case must
        // give "48000 2 4001\n".
        EXPECT_EQ(ref, std::to_string(c.rate) + " " + std::to_string(c.chans) + " " +
                           std::to_string(w->segend) + "\n")
            << c.what;
        EXPECT_EQ(read_all(w), want) << c.what;
        clswav(w);
    }
    ::unlink(wav.c_str());
    ::unlink(raw.c_str());
}

TEST(PeersRiff, FilesWrittenHereReadByPeers)
{
    if (!have_peers())
        GTEST_SKIP() << "sox or python3-soundfile missing";
    const std::string wav = fx::tmp("out.wav"), raw = fx::tmp("out.raw");
    // The rate is unsigned because 44100 is above 32767, the largest int16_t. records counts per
    // channel, so 3001 stereo records are 6002 osam calls.
    const struct {
        int16_t format, bits;
        uint16_t rate;
        int16_t nchan, segfmt;
        int segments;
        int records;
    } cases[] = {
        {0x4350, 16, 16000, 1, 0, 0, 5000},  {0x4350, 16, 16000, 1, 0, 30, 5000}, {0x4350, 16, 44100, 2, 1, 30, 3001},
        {0x384F, 8, 11025, 1, 0, 5, 2001},   {0x384F, 8, 8000, 2, 1, 3, 999},
    };
    for (const auto &c : cases) {
        wdb d = fx::block(c.format, c.bits, static_cast<uint16_t>(c.rate), c.nchan, WAV_RIFF, c.segfmt);
        wfp *w = opnwav(wav.c_str(), "w", &d);
        ASSERT_NE(w, nullptr);
        wavchan(w, -1);
        std::vector<int16_t> written;
        for (int i = 0; i < c.records * c.nchan; ++i) {
            // The unsigned product wraps modulo 2^32 and its upper half becomes the sample, which
            // spreads values over the whole 16-bit range. For i = 1 the product is 0x9E3779B1,
            // giving 0x9E37, or -25033; an 8-bit case then masks it to 0x9E00, or -25088.
            int16_t v = static_cast<int16_t>((i * 2654435761u) >> 16);
            if (c.bits == 8)
                v = static_cast<int16_t>(v & 0xFF00); // what an 8-bit file can hold
            written.push_back(v);
            ASSERT_EQ(osam(w, v), 0);
        }
        // Segment k covers k * 10 to k * 10 + 7, and odd k name the tier "words". With 30 segments
        // the last one ends at 297, well inside the 3001 records of the shortest case that has so
        // many.
        for (int k = 0; k < c.segments; ++k)
            ASSERT_EQ(mtAddSeg(w, ("s" + std::to_string(k)).c_str(), k * 10, k * 10 + 7, k % 2 ? "words" : ""), 0);
        // The peers open the file by name, so it has to be closed before they look at it.
        ASSERT_EQ(clswav(w), 0);
        const std::string id = std::to_string(c.rate) + "/" + std::to_string(c.nchan) + "/" + std::to_string(c.segments);
        EXPECT_EQ(sox_info(wav), std::to_string(c.rate) + "\n" + std::to_string(c.nchan) + "\n" +
                                     std::to_string(c.records) + "\n")
            << id;
        EXPECT_EQ(sndfile_read(wav, raw), std::to_string(c.rate) + " " + std::to_string(c.nchan) + " " +
                                              std::to_string(c.records) + "\n")
            << id;
        EXPECT_EQ(raw16(raw), written) << id;
        // A second opinion on the samples: sox overwrites the raw file libsndfile left, and -L
        // gives the little-endian order raw16 expects.
        run("/usr/bin/sox " + wav + " -t raw -e signed-integer -b 16 -L " + raw);
        EXPECT_EQ(raw16(raw), written) << "sox " << id;
    }
    ::unlink(wav.c_str());
    ::unlink(raw.c_str());
}

// A peer's file with its own chunks (a LIST INFO chunk) is updated here:
// segments and tiers are added; the peers still read it, the chunk survives.
TEST(PeersRiff, PeerChunksSurviveAnUpdate)
{
    if (!have_peers())
        GTEST_SKIP() << "sox or python3-soundfile missing";
    const std::string wav = fx::tmp("upd.wav"), raw = fx::tmp("upd.raw");
    // Setting the title makes libsndfile write the chunk this test follows. The rate of 96000 does
    // not fit in 16 bits, so the checks after the update also cover a rate that large.
    run(std::string(kPython) + " -c \"import numpy as np, soundfile as sf; r = np.random.default_rng(9);"
                               " f = sf.SoundFile('" + wav + "', 'w', 96000, 1, 'PCM_16'); f.title = 'peer title';"
                               " f.write(r.integers(-30000, 30000, 9000).astype('int16')); f.close()\"");
    fx::Bytes before = fx::read_file(wav);
    size_t list = std::string::npos;
    // Adding 4 to i, instead of subtracting it from the size, keeps the unsigned arithmetic from
    // wrapping when the file is shorter than four bytes.
    for (size_t i = 0; i + 4 <= before.size(); ++i)
        if (!std::memcmp(before.data() + i, "LIST", 4)) {
            list = i;
            break;
        }
    ASSERT_NE(list, std::string::npos) << "peer wrote no LIST chunk";
    // A chunk is a 4-byte id, a 4-byte length and that many bytes of content, so a length of 26
    // means 34 bytes are copied. The check above has to come first, because list is used as an
    // offset.
    const fx::Bytes list_ck(before.begin() + static_cast<long>(list),
                            before.begin() + static_cast<long>(list + 8 + fx::get32(before, list + 4)));
    // The reference samples are taken before the update changes the file.
    sndfile_read(wav, raw);
    const std::vector<int16_t> samples = raw16(raw);

    testing::internal::CaptureStderr();
    wdb d{};
    wfp *w = opnwav(wav.c_str(), "o", &d);
    // Ends the capture before any assertion can leave the test. googletest allows one stderr
    // capture at a time, and another is started further down.
    testing::internal::GetCapturedStderr();
    ASSERT_NE(w, nullptr);
    // The two segments overlap, 100 to 900 and 100 to 300, and lie in different tiers.
    ASSERT_EQ(mtAddSeg(w, "word", 100, 900, "words"), 0);
    ASSERT_EQ(mtAddSeg(w, "ph", 100, 300, "phones"), 0);
    ASSERT_EQ(clswav(w), 0);

    fx::Bytes after = fx::read_file(wav);
    // Searches the whole file, so the chunk may have moved but its bytes must be unchanged.
    EXPECT_NE(std::search(after.begin(), after.end(), list_ck.begin(), list_ck.end()), after.end());
    EXPECT_EQ(sndfile_read(wav, raw), "96000 1 9000\n");
    EXPECT_EQ(raw16(raw), samples);
    EXPECT_EQ(run(std::string(kPython) + " -c \"import soundfile as sf; print(sf.SoundFile('" + wav + "').title)\""),
              "peer title\n");
    EXPECT_EQ(sox_info(wav), "96000\n1\n9000\n");

    testing::internal::CaptureStderr();
    w = opnwav(wav.c_str(), "r", &d);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(w, nullptr);
    // Fatal, because the next lines follow the first segment and use its tier number as an index
    // into the tier names.
    ASSERT_EQ(w->segs.count, 2);
    EXPECT_STREQ(w->segs.first->name, "word");
    EXPECT_STREQ(w->tiers.name[w->segs.first->tier], "words");
    EXPECT_EQ(read_all(w), samples);
    clswav(w);
    ::unlink(wav.c_str());
    ::unlink(raw.c_str());
}

// An extensible 24-bit file from sox keeps its format after an update here.
TEST(PeersRiff, ExtensibleFileUpdatedHere)
{
    if (!have_peers())
        GTEST_SKIP() << "sox or python3-soundfile missing";
    const std::string wav = fx::tmp("ext.wav"), raw = fx::tmp("ext.raw");
    run("/usr/bin/sox -n -r 48000 -c 2 -b 24 " + wav + " synth 0.1 sine 300 sine 700 vol 0.9");
    const fx::Bytes before = fx::read_file(wav);
    // The format tag is at offset 20, after the 12-byte RIFF header and the 8-byte header of the
    // format chunk. 0xFFFE is WAVE_FORMAT_EXTENSIBLE; without it the 40-byte comparison below
    // would not fit the chunk.
    ASSERT_EQ(fx::get16(before, 20), 0xFFFE) << "sox wrote a plain format chunk";
    sndfile_read(wav, raw);
    const std::vector<int16_t> samples = raw16(raw);
    wdb d{};
    wfp *w = opnwav(wav.c_str(), "o", &d);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(addseg(w, "x", 10, 20), 0);
    ASSERT_EQ(clswav(w), 0);
    const fx::Bytes after = fx::read_file(wav);
    // Compares bytes 12 to 59: the 8-byte header of the format chunk and its 40-byte extensible
    // body. The RIFF size before it is left out, as it may change when the file grows.
    EXPECT_TRUE(std::equal(before.begin() + 12, before.begin() + 12 + 8 + 40, after.begin() + 12));
    // 0.1 seconds at 48000 Hz is 4800 records.
    EXPECT_EQ(sndfile_read(wav, raw), "48000 2 4800\n");
    EXPECT_EQ(raw16(raw), samples);
    EXPECT_EQ(sox_info(wav), "48000\n2\n4800\n");
    ::unlink(wav.c_str());
    ::unlink(raw.c_str());
}
