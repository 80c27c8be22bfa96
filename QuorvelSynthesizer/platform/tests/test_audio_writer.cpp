// The audio-file writer: AIFF at 22 050 Hz, 16-bit big-endian, from 16 000 Hz
// float samples; checked with libsndfile, sox and the raw bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <sndfile.h>
#include <unistd.h>

#include "libqplatform.h"

namespace {

// File and client rates differ, so the writer has to resample by 22050 / 16000. A 160-frame piece
// becomes 220.5 output frames, which is not a whole number; the converter must therefore carry
// state from one write to the next.
const QPAudioStreamFormat kAIFF = {22050.0, kQPAudioFormatLinearPCM, 0x0E, 2, 1, 2, 1, 16, 0};
const QPAudioStreamFormat kClient = {16000.0, kQPAudioFormatLinearPCM, 0x29, 4, 1, 4, 1, 32, 0};

// Test name and process id keep files of different tests and of parallel runs apart.
std::string tmpFile(const char *ext) {
  return std::string(TEST_TMP_DIR) + "/writer_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
         std::to_string(getpid()) + ext;
}

// Wraps the samples as a single one-channel buffer, so it fits only while the client format is
// mono float. It returns the writer's status unchanged.
int32_t writeFloats(QPAudioWriter *w, std::vector<float> &v) {
  QPAudioBufferList l;
  l.numberBuffers = 1;
  l.buffers[0] = {1, static_cast<uint32_t>(v.size() * 4), v.data()};
  return QPAudioWriterWrite(w, static_cast<uint32_t>(v.size()), &l);
}

// The phase depends on index and rate alone, so the same tone generated at another rate can be
// compared sample by sample.
std::vector<float> sine(size_t n, double hz, double rate, double amp) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(amp * std::sin(2 * M_PI * hz * i / rate));
  return v;
}

// Returns standard output without trailing newlines and spaces. The exit status is dropped; a
// command that prints nothing or cannot be started gives an empty string.
std::string run(const std::string &cmd) {
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(PlatformWriter, ResamplesFloatClientToAiff22050) {
  std::string path = tmpFile(".aiff");
  QPRef url(QPURLCreateWithPath(path.c_str()));
  QPAudioWriter *w = nullptr;
  ASSERT_EQ(QPAudioWriterCreateWithURL(url.get(), kQPAudioFileAIFFType, &kAIFF, kQPAudioFileFlags_EraseFile, &w), 0);
  // Set before the first write, since the samples are handed over as floats at 16 000 Hz and not
  // in the file's format.
  ASSERT_EQ(QPAudioWriterSetProperty(w, kQPAudioWriterProperty_ClientDataFormat, sizeof kClient, &kClient), 0);
  QPAudioFileID *fid = nullptr;
  // Passed by address to the getter, going in as the room available for the result.
  uint32_t size = sizeof fid;
  ASSERT_EQ(QPAudioWriterGetProperty(w, kQPAudioWriterProperty_AudioFile, &size, &fid), 0);
  ASSERT_NE(fid, nullptr);
  const uint32_t zero = 0;
  EXPECT_EQ(QPAudioFileSetProperty(fid, kQPAudioFileProperty_DeferSizeUpdates, 4, &zero), 0);
  // One second of a 440 Hz sine in 160-sample pieces, as the generation loop writes it.
  std::vector<float> all = sine(16000, 440, 16000, 0.5);
  // 100 pieces of 160 samples cover the 16000 exactly, so no piece reaches past the end.
  for (size_t at = 0; at < all.size(); at += 160) {
    std::vector<float> piece(all.begin() + at, all.begin() + at + 160);
    ASSERT_EQ(writeFloats(w, piece), 0);
  }
  EXPECT_EQ(QPAudioFileOptimize(fid), 0);
  {
    // The header is up to date while the writer is still open.
    SF_INFO info{};
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr);
    // Looser than the final check, because the resampler may still hold back the last frames until
    // the writer is disposed of.
    EXPECT_GT(info.frames, 20000);
    sf_close(sf);
  }
  ASSERT_EQ(QPAudioWriterDispose(w), 0);

  SF_INFO info{};
  SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(sf, nullptr);
  // Read back by an independent library, so a header that only the writer itself understands would
  // fail here.
  EXPECT_EQ(info.samplerate, 22050);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_AIFF);
  EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
  EXPECT_NEAR(static_cast<double>(info.frames), 22050.0, 4.0);  // tail flushed at dispose
  std::vector<float> back(static_cast<size_t>(info.frames));
  sf_readf_float(sf, back.data(), info.frames);
  sf_close(sf);
  // Past the filter's start-up the signal is the same sine at the new rate.
  std::vector<float> want = sine(back.size(), 440, 22050, 0.5);
  double err = 0, peak = 0;
  // The first 2000 frames and those from 20000 on are skipped, as the filter has incomplete input
  // at both ends. The comparison also catches a delay: at 440 Hz one frame is 0.125 rad, so a
  // shift of a single frame would give an error near 0.06, well over the limit of 0.01.
  for (size_t i = 2000; i < 20000; ++i) {
    err = std::max(err, std::fabs(static_cast<double>(back[i]) - want[i]));
    peak = std::max(peak, std::fabs(static_cast<double>(back[i])));
  }
  EXPECT_LT(err, 0.01);
  EXPECT_NEAR(peak, 0.5, 0.01);

  // Peer check with sox, and the byte order of the sample data.
  if (run("command -v sox") != "") {
    // sox prints each header field as text, hence the string comparisons.
    EXPECT_EQ(run("sox --i -r '" + path + "'"), "22050");
    EXPECT_EQ(run("sox --i -c '" + path + "'"), "1");
    EXPECT_EQ(run("sox --i -b '" + path + "'"), "16");
    EXPECT_EQ(run("sox --i -t '" + path + "'"), "aiff");
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.substr(0, 4), "FORM");
  EXPECT_EQ(bytes.substr(8, 4), "AIFF");
  size_t ssnd = bytes.find("SSND");
  ASSERT_NE(ssnd, std::string::npos);
  const size_t first = ssnd + 16 + 2 * 3000;  // chunk header, offset, block size; sample 3000
  // The high byte comes first. Going through unsigned char keeps a byte of 0x80 or more from being
  // sign-extended and spoiling the other half.
  int16_t be = static_cast<int16_t>((static_cast<unsigned char>(bytes[first]) << 8) |
                                    static_cast<unsigned char>(bytes[first + 1]));
  // Scaled by 32768 to match the library's float range, with one 16-bit step of tolerance.
  EXPECT_NEAR(be / 32768.0, back[3000], 1.0 / 32768.0);
}

// No client format is set for the first write, so the writer takes samples in the file's own
// format. The client format is then switched to float between two writes into the same file.
TEST(PlatformWriter, SameRateInt16ClientAndClipping) {
  std::string path = tmpFile(".wav");
  QPRef url(QPURLCreateWithPath(path.c_str()));
  QPAudioStreamFormat wav = {16000.0, kQPAudioFormatLinearPCM, 0x0C, 2, 1, 2, 1, 16, 0};
  QPAudioWriter *w = nullptr;
  ASSERT_EQ(QPAudioWriterCreateWithURL(url.get(), kQPAudioFileWAVEType, &wav, kQPAudioFileFlags_EraseFile, &w), 0);
  // Includes both 16-bit extremes, which must pass through unchanged.
  std::vector<int16_t> s = {0, 1000, -1000, 32767, -32768};
  QPAudioBufferList l;
  l.numberBuffers = 1;
  l.buffers[0] = {1, static_cast<uint32_t>(s.size() * 2), s.data()};
  ASSERT_EQ(QPAudioWriterWrite(w, 5, &l), 0);
  ASSERT_EQ(QPAudioWriterSetProperty(w, kQPAudioWriterProperty_ClientDataFormat, sizeof kClient,
                                     &(const QPAudioStreamFormat &)kClient), 0);
  // Beyond full scale: these must end at 32767 and -32768 and not wrap around.
  std::vector<float> f = {2.0f, -2.0f};
  ASSERT_EQ(writeFloats(w, f), 0);
  ASSERT_EQ(QPAudioWriterDispose(w), 0);
  SF_INFO info{};
  SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(sf, nullptr);
  std::vector<short> back(7);
  // Five integer samples plus two float ones.
  ASSERT_EQ(sf_readf_short(sf, back.data(), 7), 7);
  sf_close(sf);
  EXPECT_EQ(back, (std::vector<short>{0, 1000, -1000, 32767, -32768, 32767, -32768}));
}

// Each refusal has its own status code: file trouble, unsupported format or bad parameter. Valid
// calls follow on the same path to show that the failures left nothing blocking.
TEST(PlatformWriter, RefusesBadRequests) {
  std::string path = tmpFile(".aiff");
  QPRef url(QPURLCreateWithPath(path.c_str()));
  QPAudioWriter *w = nullptr;
  std::ofstream(path) << "old";
  // An existing file is kept without the erase flag, replaced with it.
  EXPECT_EQ(QPAudioWriterCreateWithURL(url.get(), kQPAudioFileAIFFType, &kAIFF, 0, &w), kQPAudioErrFile);
  // A failed create leaves the pointer null, so there is nothing to dispose of.
  EXPECT_EQ(w, nullptr);
  QPAudioStreamFormat little = kAIFF;
  // The flags the WAVE test writes with; AIFF does not accept them.
  little.formatFlags = 0x0C;
  EXPECT_EQ(QPAudioWriterCreateWithURL(url.get(), kQPAudioFileAIFFType, &little, 1, &w), kQPAudioErrFormat);
  QPAudioStreamFormat floaty = kClient;
  EXPECT_EQ(QPAudioWriterCreateWithURL(url.get(), kQPAudioFileAIFFType, &floaty, 1, &w), kQPAudioErrFormat);
  EXPECT_EQ(QPAudioWriterCreateWithURL(url.get(), QP_FOURCC('M', 'P', '3', ' '), &kAIFF, 1, &w), kQPAudioErrFormat);
  QPRef nowhere(QPURLCreateWithPath("/nonexistent-dir/x.aiff"));
  // The missing parent directory is not created.
  EXPECT_EQ(QPAudioWriterCreateWithURL(nowhere.get(), kQPAudioFileAIFFType, &kAIFF, 1, &w), kQPAudioErrFile);
  // A string holding a valid path is still not a URL value, and the kind is what counts.
  QPRef notUrl(QPStringCreate(path.c_str()));
  EXPECT_EQ(QPAudioWriterCreateWithURL(notUrl.get(), kQPAudioFileAIFFType, &kAIFF, 1, &w), kQPAudioErrParam);

  ASSERT_EQ(QPAudioWriterCreateWithURL(url.get(), kQPAudioFileAIFFType, &kAIFF, 1, &w), 0);
  QPAudioStreamFormat stereo = kClient;
  // Two client channels do not fit the one-channel file.
  stereo.channelsPerFrame = 2;
  EXPECT_EQ(QPAudioWriterSetProperty(w, kQPAudioWriterProperty_ClientDataFormat, sizeof stereo, &stereo), kQPAudioErrFormat);
  // The size must match the structure, even when the data behind it is good.
  EXPECT_EQ(QPAudioWriterSetProperty(w, kQPAudioWriterProperty_ClientDataFormat, 20, &kClient), kQPAudioErrParam);
  ASSERT_EQ(QPAudioWriterSetProperty(w, kQPAudioWriterProperty_ClientDataFormat, sizeof kClient, &kClient), 0);
  std::vector<float> v(10, 0.1f);
  QPAudioBufferList l;
  l.numberBuffers = 1;
  // 8 bytes are 2 floats, while 10 frames need 40 bytes.
  l.buffers[0] = {1, 8, v.data()};  // smaller than 10 frames
  EXPECT_EQ(QPAudioWriterWrite(w, 10, &l), kQPAudioErrParam);
  EXPECT_EQ(QPAudioWriterWrite(w, 10, nullptr), kQPAudioErrParam);
  // The refused writes do not stop the writer from closing normally.
  EXPECT_EQ(QPAudioWriterDispose(w), 0);
  EXPECT_EQ(QPAudioFileOptimize(nullptr), kQPAudioErrParam);
}

}  // namespace
