// Audio outputs: the live output's buffer rules driven through its render
// function and through the null device's real render thread, offline waiting
// on a client-pulled converter, close while a render waits, graph failure, and
// the file and discarding outputs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <sndfile.h>
#include <unistd.h>

#include "AudioOutput.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

const int kUseNullDevice = setenv(QP_AUDIO_ENV, "null", 1);

std::vector<float> ramp(size_t n, float from = 1.0f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
  return v;
}

// Renders frames frames directly through render and returns them.
std::vector<float> renderDirect(AudioOutputLive &out, uint32_t frames) {
  std::vector<float> buf(frames, -99.0f);
  QPAudioBufferList list;
  list.numberBuffers = 1;
  list.buffers[0] = {1, frames * 4, buf.data()};
  EXPECT_EQ(out.render(frames, &list), 0);
  return buf;
}

// A live output without a device: the converter node, which nothing pulls unless the test does.
std::unique_ptr<AudioOutputLive> quietLive() {
  auto out = std::make_unique<AudioOutputLive>();
  out->init(true, 0);
  return out;
}

using testutil::waitUntil;

TEST(AudioOutputLiveRender, SilencePadsBeforeAfterAStartAndAfterLater) {
  auto out = quietLive();
  std::vector<float> s = ramp(100);
  out->queueSamples(s.data(), 100);
  std::vector<float> first = renderDirect(*out, 512);
  for (int i = 0; i < 412; ++i) ASSERT_EQ(first[i], 0.0f) << i;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(first[412 + i], s[i]) << i;
  EXPECT_EQ(out->queuedSamples(), 0u);

  // Later in the same playback (no audioDone between): the samples come first.
  out->queueSamples(s.data(), 100);
  std::vector<float> later = renderDirect(*out, 512);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(later[i], s[i]) << i;
  for (int i = 100; i < 512; ++i) ASSERT_EQ(later[i], 0.0f) << i;

  // After audioDone the next queue is a restart: silence first again.
  EXPECT_TRUE(out->audioDone());
  out->queueSamples(s.data(), 100);
  std::vector<float> again = renderDirect(*out, 512);
  EXPECT_EQ(again[411], 0.0f);
  EXPECT_EQ(again[412], s[0]);

  // A full render right after a start clears the start flag: a later short render pads behind.
  EXPECT_TRUE(out->audioDone());
  std::vector<float> big = ramp(700);
  out->queueSamples(big.data(), 700);
  std::vector<float> full = renderDirect(*out, 512);
  for (int i = 0; i < 512; ++i) ASSERT_EQ(full[i], big[i]);
  std::vector<float> tail = renderDirect(*out, 512);
  for (int i = 0; i < 188; ++i) ASSERT_EQ(tail[i], big[512 + i]);
  for (int i = 188; i < 512; ++i) ASSERT_EQ(tail[i], 0.0f);
}

TEST(AudioOutputLiveRender, ExactRenderEmptiesWithoutZerosAndKeepsOrder) {
  auto out = quietLive();
  std::vector<float> s = ramp(1000);
  out->queueSamples(s.data(), 600);
  out->queueSamples(s.data() + 600, 400);
  std::vector<float> a = renderDirect(*out, 300);
  std::vector<float> b = renderDirect(*out, 700);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(a[i], s[i]);
  for (int i = 0; i < 700; ++i) ASSERT_EQ(b[i], s[300 + i]);  // exactly numSamples: no zeros
  EXPECT_EQ(out->queuedSamples(), 0u);
  // The forwarding function gives the same result as render.
  out->queueSamples(s.data(), 10);
  std::vector<float> buf(10, -1);
  QPAudioBufferList list;
  list.numberBuffers = 1;
  list.buffers[0] = {1, 40, buf.data()};
  EXPECT_EQ(AudioOutputLiveRenderer(out.get(), nullptr, nullptr, 0, 10, &list), 0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(buf[i], s[i]);
  // A buffer smaller than the frame count asked for is filled, never overrun.
  std::vector<float> small(4, -1);
  list.buffers[0] = {1, 16, small.data()};
  out->queueSamples(s.data(), 10);
  EXPECT_EQ(out->render(10, &list), 0);
  EXPECT_EQ(small[0], s[0]);
  EXPECT_EQ(out->queuedSamples(), 6u);
  EXPECT_EQ(out->render(10, nullptr), kQPAudioErrParam);
}

TEST(AudioOutputLiveBuffer, StopCutsAtTheFirstExactZero) {
  struct Case { std::vector<float> queued; uint64_t left; };
  const Case cases[] = {
      {{0.3f, -0.2f, 0.0f, 0.5f}, 2},
      {{0.3f, -0.2f, 0.1f, 0.5f}, 4},
      {{0.0f, 0.3f}, 0},
      {{0.3f, -0.0f, 0.0f}, 1},   // negative zero equals 0.0
      {{1e-30f, 0.5f, 0.0f}, 2},  // tiny is not zero
      {{}, 0},
  };
  for (const Case &c : cases) {
    auto out = quietLive();
    if (!c.queued.empty()) out->queueSamples(c.queued.data(), c.queued.size());
    out->stopAudio();
    EXPECT_EQ(out->queuedSamples(), c.left);
    // The remaining samples still play, oldest first.
    if (c.left) {
      std::vector<float> got = renderDirect(*out, static_cast<uint32_t>(c.left));
      for (uint64_t i = 0; i < c.left; ++i) EXPECT_EQ(got[i], c.queued[i]);
    }
    EXPECT_TRUE(out->audioDone());
  }
}

TEST(AudioOutputLiveBuffer, CapacityIsBoundedAndNeverOverrun) {
  auto out = quietLive();
  EXPECT_EQ(out->sampleCapacity(), 8192u);
  std::vector<float> s = ramp(9000);
  out->queueSamples(s.data(), 1000);
  EXPECT_EQ(out->sampleCapacity(), 7192u);
  testing::internal::CaptureStderr();
  out->queueSamples(s.data() + 1000, 8000);  // more than fits: the rest is dropped
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("808 samples"), std::string::npos);
  EXPECT_EQ(out->sampleCapacity(), 0u);
  EXPECT_EQ(out->queuedSamples(), 8192u);
  out->queueSamples(s.data(), 0);
  std::vector<float> all = renderDirect(*out, 8192);
  for (int i = 0; i < 8192; ++i) ASSERT_EQ(all[i], s[i]);
  EXPECT_EQ(out->sampleCapacity(), 8192u);

  auto ignore = AudioOutput::createIgnoreAudio();
  EXPECT_EQ(ignore->sampleCapacity(), 1024u);
  ignore->queueSamples(s.data(), 1024);
  EXPECT_EQ(ignore->sampleCapacity(), 1024u);
  EXPECT_TRUE(ignore->audioDone());
  EXPECT_EQ(ignore->getSourceUnit(), nullptr);
  EXPECT_EQ(ignore->getSourceGraph(), nullptr);
  ignore->setOfflineProcessing(true);
  EXPECT_FALSE(ignore->offlineProcessing());
}

TEST(AudioOutputLiveDevice, NullDeviceRenderThreadPlaysAtRealTimeAndStopsWhenDone) {
  ASSERT_EQ(kUseNullDevice, 0);
  auto out = AudioOutput::createLiveAudio(false, 0);
  auto *live = dynamic_cast<AudioOutputLive *>(out.get());
  ASSERT_NE(live, nullptr);
  ASSERT_NE(out->getSourceGraph(), nullptr);
  ASSERT_NE(out->getSourceUnit(), nullptr);
  EXPECT_FALSE(QPAudioGraphIsRunning(out->getSourceGraph()));  // created stopped
  std::vector<float> s = ramp(4000, 0.5f);
  auto t0 = std::chrono::steady_clock::now();
  out->queueSamples(s.data(), 4000);
  EXPECT_TRUE(QPAudioGraphIsRunning(out->getSourceGraph()));
  EXPECT_FALSE(out->audioDone());  // samples left: answers false, graph keeps running
  EXPECT_TRUE(QPAudioGraphIsRunning(out->getSourceGraph()));
  ASSERT_TRUE(waitUntil([&] { return live->queuedSamples() == 0; }));
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(elapsed, (4000.0 - QP_NULL_DEVICE_FRAMES) / 16000.0 * 0.9);  // real-time pace
  EXPECT_TRUE(out->audioDone());
  EXPECT_FALSE(QPAudioGraphIsRunning(out->getSourceGraph()));
  // The next samples start the graph again.
  out->queueSamples(s.data(), 300);
  EXPECT_TRUE(QPAudioGraphIsRunning(out->getSourceGraph()));
  ASSERT_TRUE(waitUntil([&] { return live->queuedSamples() == 0; }));
  out->close();
  EXPECT_EQ(out->getSourceGraph(), nullptr);
  out->close();  // twice is harmless
}

TEST(AudioOutputLiveDevice, QueueDoneAndStopRaceTheRenderThreadWithoutDeadlock) {
  // The device's render takes the buffer lock while audioDone stops the graph
  // and queueSamples starts it; done over and over against the real render thread.
  auto out = AudioOutput::createLiveAudio(false, 0);
  auto *live = dynamic_cast<AudioOutputLive *>(out.get());
  std::vector<float> s = ramp(QP_NULL_DEVICE_FRAMES + 40, 0.5f);
  auto end = std::chrono::steady_clock::now() + 600ms;
  int stops = 0;
  while (std::chrono::steady_clock::now() < end) {
    out->queueSamples(s.data(), s.size());
    std::this_thread::sleep_for(std::chrono::microseconds(500 * (stops % 40)));
    if (stops % 3 == 0) out->stopAudio();
    while (!out->audioDone()) std::this_thread::sleep_for(200us);
    ++stops;
  }
  EXPECT_GT(stops, 10);
  EXPECT_EQ(live->queuedSamples(), 0u);
  EXPECT_FALSE(QPAudioGraphIsRunning(out->getSourceGraph()));
}

TEST(AudioOutputLiveDevice, OfflineNeverWaitsInADeviceCallback) {
  auto out = AudioOutput::createLiveAudio(false, 0);
  auto *live = dynamic_cast<AudioOutputLive *>(out.get());
  out->setOfflineProcessing(true);
  EXPECT_TRUE(out->offlineProcessing());
  std::vector<float> s = ramp(100);
  out->queueSamples(s.data(), 100);  // fewer than one device pull
  // The device thread plays the short buffer with silence instead of waiting.
  EXPECT_TRUE(waitUntil([&] { return live->queuedSamples() == 0; }));
  EXPECT_TRUE(out->audioDone());
}

// Pulls frames through the converter unit on a thread, as a client would.
struct Puller {
  std::vector<float> left, right;
  std::atomic<bool> done{false};
  std::thread th;
  Puller(QPAudioUnit *u, uint32_t frames) : left(frames, -1), right(frames, -1) {
    th = std::thread([this, u, frames] {
      alignas(QPAudioBufferList) unsigned char storage[QP_AUDIO_BUFFER_LIST_SIZE(2)];
      auto *list = reinterpret_cast<QPAudioBufferList *>(storage);
      list->numberBuffers = 2;
      list->buffers[0] = {1, frames * 4, left.data()};
      list->buffers[1] = {1, frames * 4, right.data()};
      EXPECT_EQ(QPAudioUnitRender(u, frames, list), 0);
      done = true;
    });
  }
  ~Puller() { th.join(); }
};

TEST(AudioOutputLiveOffline, ConverterRenderWaitsForSamplesUntilMarkedDone) {
  auto out = AudioOutput::createLiveAudio(true, 0);
  QPAudioUnit *unit = out->getSourceUnit();
  ASSERT_NE(unit, nullptr);
  out->setOfflineProcessing(true);
  std::vector<float> s = ramp(512);
  {
    // A new output counts as done (nothing expected): its render does not wait.
    Puller idle(unit, 16);
    ASSERT_TRUE(waitUntil([&] { return idle.done.load(); }));
  }
  {
    out->queueSamples(s.data(), 200);  // playback starts: renders now wait for samples
    Puller p(unit, 512);
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(p.done.load());  // too few queued: waiting
    out->queueSamples(s.data() + 200, 312);
    ASSERT_TRUE(waitUntil([&] { return p.done.load(); }));
    for (int i = 0; i < 512; ++i) {
      ASSERT_EQ(p.left[i], s[i]);   // all samples, no padding
      ASSERT_EQ(p.right[i], s[i]);  // channel map: both channels carry the input
    }
  }
  {
    Puller p(unit, 256);
    out->queueSamples(s.data(), 50);
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(p.done.load());
    EXPECT_FALSE(out->audioDone());  // marks done: the render pads and returns
    ASSERT_TRUE(waitUntil([&] { return p.done.load(); }));
    for (int i = 0; i < 50; ++i) ASSERT_EQ(p.left[i], s[i]);
    for (int i = 50; i < 256; ++i) ASSERT_EQ(p.left[i], 0.0f);
  }
  {
    // Once marked done an offline render does not wait at all.
    Puller p(unit, 64);
    ASSERT_TRUE(waitUntil([&] { return p.done.load(); }));
  }
  EXPECT_TRUE(out->audioDone());
}

TEST(AudioOutputLiveOffline, CloseWakesAWaitingRenderAndWaitsForIt) {
  auto out = AudioOutput::createLiveAudio(true, 0);
  out->setOfflineProcessing(true);
  std::vector<float> s = ramp(10);
  out->queueSamples(s.data(), 10);
  auto p = std::make_unique<Puller>(out->getSourceUnit(), 128);
  auto *live = static_cast<AudioOutputLive *>(out.get());
  ASSERT_TRUE(waitUntil([&] { return live->rendersInProgress() == 1; }));
  ASSERT_FALSE(p->done.load());  // too few samples: the render waits
  out->close();  // must not hang, and the render has left before the graph is gone
  EXPECT_EQ(live->rendersInProgress(), 0);
  ASSERT_TRUE(waitUntil([&] { return p->done.load(); }));
  for (int i = 0; i < 128; ++i) EXPECT_EQ(p->left[i], 0.0f);
  p.reset();
  // After close nothing restarts or plays.
  out->queueSamples(s.data(), 10);
  EXPECT_EQ(out->getSourceGraph(), nullptr);
  EXPECT_EQ(out->getSourceUnit(), nullptr);
}

TEST(AudioOutputLiveFailure, NoGraphStillTakesSamplesUntilFull) {
  testing::internal::CaptureStderr();
  auto out = AudioOutput::createLiveAudio(false, 42);  // no such device
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Failed AUGraph:\n", 0), 0u);
  EXPECT_NE(err.find("CoreAudio failure!\n"), std::string::npos);
  EXPECT_EQ(out->getSourceGraph(), nullptr);
  EXPECT_EQ(out->getSourceUnit(), nullptr);
  std::vector<float> s = ramp(8192);
  out->queueSamples(s.data(), 8192);
  EXPECT_EQ(out->sampleCapacity(), 0u);
  EXPECT_FALSE(out->audioDone());  // never plays, never drains
  out->stopAudio();
  EXPECT_FALSE(out->audioDone());
  out->close();
}

TEST(AudioOutputLiveSetUp, DeviceOneAndConverterNodes) {
  auto dev = AudioOutput::createLiveAudio(false, 1);  // the null device by identifier
  ASSERT_NE(dev->getSourceGraph(), nullptr);
  uint32_t id = 0, size = 4;
  EXPECT_EQ(QPAudioUnitGetProperty(dev->getSourceUnit(), kQPAudioUnitProperty_CurrentDevice,
                                   kQPAudioUnitScope_Global, 0, &id, &size), 0);
  EXPECT_EQ(id, 1u);
  auto def = AudioOutput::createLiveAudio(false, 0);
  id = 99;
  EXPECT_EQ(QPAudioUnitGetProperty(def->getSourceUnit(), kQPAudioUnitProperty_CurrentDevice,
                                   kQPAudioUnitScope_Global, 0, &id, &size), 0);
  EXPECT_EQ(id, 0u);  // device 0: default output, no device property set
  auto conv = AudioOutput::createLiveAudio(true, 0);
  QPAudioStreamFormat in{}, outFmt{};
  size = sizeof in;
  ASSERT_EQ(QPAudioUnitGetProperty(conv->getSourceUnit(), kQPAudioUnitProperty_StreamFormat,
                                   kQPAudioUnitScope_Input, 0, &in, &size), 0);
  EXPECT_EQ(in.sampleRate, 16000.0);
  EXPECT_EQ(in.formatFlags, 0x29u);
  EXPECT_EQ(in.bytesPerFrame, 4u);
  size = sizeof outFmt;
  ASSERT_EQ(QPAudioUnitGetProperty(conv->getSourceUnit(), kQPAudioUnitProperty_StreamFormat,
                                   kQPAudioUnitScope_Output, 0, &outFmt, &size), 0);
  EXPECT_EQ(outFmt.channelsPerFrame, 2u);
  EXPECT_FALSE(conv->offlineProcessing());
}

TEST(AudioOutputFileOutput, WritesThroughTheWriterAndAnswersDone) {
  std::string path = std::string(TEST_TMP_DIR) + "/audiooutput_file_" + std::to_string(getpid()) + ".aiff";
  QPRef url(QPURLCreateWithPath(path.c_str()));
  const QPAudioStreamFormat aiff = {22050.0, kQPAudioFormatLinearPCM, 0x0E, 2, 1, 2, 1, 16, 0};
  QPAudioWriter *w = nullptr;
  ASSERT_EQ(QPAudioWriterCreateWithURL(url.get(), kQPAudioFileAIFFType, &aiff, 1, &w), 0);
  auto out = AudioOutput::createFileAudio(w);
  EXPECT_EQ(out->sampleCapacity(), 1024u);
  std::vector<float> s(1024);
  for (int block = 0; block < 16; ++block) {
    for (int i = 0; i < 1024; ++i) s[i] = 0.25f * static_cast<float>(std::sin((block * 1024 + i) * 0.05));
    out->queueSamples(s.data(), 1024);
    EXPECT_EQ(out->sampleCapacity(), 1024u);
  }
  out->stopAudio();  // no cut for a file
  EXPECT_TRUE(out->audioDone());
  out->close();
  ASSERT_EQ(QPAudioWriterDispose(w), 0);
  SF_INFO info{};
  SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(sf, nullptr);
  sf_close(sf);
  EXPECT_EQ(info.samplerate, 22050);
  EXPECT_NEAR(static_cast<double>(info.frames), 16 * 1024 * 22050.0 / 16000.0, 4.0);
}

}  // namespace
