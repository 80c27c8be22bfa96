// Audio graphs: the null device's render thread, stop semantics, the converter
// node pulled by a client, and refused set-ups.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "libqplatform.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

// Every test here runs on the null device.
const int kUseNullDevice = setenv(QP_AUDIO_ENV, "null", 1);

// Shared between the test thread and the thread that renders. What both touch while audio runs is
// atomic; hold, stopFromInside and value are plain and are set only while no callback is active.
struct Probe {
  std::atomic<int> calls{0};
  std::atomic<uint64_t> frames{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> otherThread{true};
  // Taken at construction, so a Probe has to be built on the thread that the callback is later
  // compared with.
  std::thread::id creator = std::this_thread::get_id();
  std::chrono::milliseconds hold{0};
  QPAudioGraph *stopFromInside = nullptr;
  float value = 0.25f;
};

// Fills each buffer with the constant and records the call. The counters rise before the optional
// sleep and stop, so a test that sees calls grow may still find the callback running; only inside
// tells when its work is over.
int32_t probeRender(void *refCon, uint32_t *, const QPAudioTimeStamp *, uint32_t bus, uint32_t frames,
                    QPAudioBufferList *io) {
  auto *p = static_cast<Probe *>(refCon);
  p->inside = true;
  // One call on the creating thread is enough to clear the flag for good; nothing sets it again.
  if (std::this_thread::get_id() == p->creator) p->otherThread = false;
  EXPECT_EQ(bus, 0u);
  for (uint32_t b = 0; b < io->numberBuffers; ++b) {
    float *d = static_cast<float *>(io->buffers[b].data);
    // Four bytes for each float sample, so the loop below stays within the buffer.
    EXPECT_GE(io->buffers[b].dataByteSize, frames * 4);
    for (uint32_t i = 0; i < frames; ++i) d[i] = p->value;
  }
  p->frames += frames;
  ++p->calls;
  if (p->hold.count()) std::this_thread::sleep_for(p->hold);
  if (p->stopFromInside) QPAudioGraphStop(p->stopFromInside);
  p->inside = false;
  return 0;
}

// Builds a graph with a single node. The unit pointer can be fetched only after the open, so that
// call comes last. The graph is left uninitialized, and the caller disposes of it. Failures use
// EXPECT because the ASSERT macros need a function returning void.
QPAudioGraph *makeGraph(uint32_t type, uint32_t subtype, Probe *probe, QPAudioUnit **unit) {
  QPAudioGraph *g = nullptr;
  EXPECT_EQ(QPAudioGraphCreate(&g), 0);
  QPAudioComponentDescription d{type, subtype, kQPAudioUnitManufacturer, 0, 0};
  QPAudioNode node = 0;
  EXPECT_EQ(QPAudioGraphAddNode(g, &d, &node), 0);
  EXPECT_EQ(QPAudioGraphSetNodeInputCallback(g, node, 0, probeRender, probe), 0);
  EXPECT_EQ(QPAudioGraphOpen(g), 0);
  EXPECT_EQ(QPAudioGraphNodeInfo(g, node, nullptr, unit), 0);
  return g;
}

using testutil::waitUntil;

TEST(PlatformNullDevice, PullsOnItsOwnThreadAtRealTimePace) {
  // Zero is the result of a successful setenv, which ran during static initialization, before any
  // test could touch the audio layer.
  ASSERT_EQ(kUseNullDevice, 0);
  EXPECT_TRUE(QPAudioUsesNullDevice());
  EXPECT_EQ(QPAudioDeviceCount(), 1u);
  // Device numbers start at 1, so with one device number 2 has no name.
  QPRef name(QPAudioDeviceCopyName(1));
  EXPECT_TRUE(name);
  EXPECT_FALSE(QPRef(QPAudioDeviceCopyName(2)));

  Probe p;
  QPAudioUnit *u = nullptr;
  QPAudioGraph *g = makeGraph(kQPAudioUnitType_Output, kQPAudioUnitSubType_DefaultOutput, &p, &u);
  // Starting is refused until the graph has been initialized.
  EXPECT_EQ(QPAudioGraphStart(g), kQPAudioErrNotInitialized);
  ASSERT_EQ(QPAudioGraphInitialize(g), 0);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(p.calls.load(), 0);  // nothing before start
  // Taken before the start so that the measured time cannot come out shorter than the playback
  // itself.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(QPAudioGraphStart(g), 0);
  EXPECT_EQ(QPAudioGraphStart(g), 0);  // already running
  EXPECT_TRUE(QPAudioGraphIsRunning(g));
  ASSERT_TRUE(waitUntil([&] { return p.frames.load() >= 4000; }));
  // Only a lower bound follows. The first QP_NULL_DEVICE_FRAMES frames need no waiting, so just
  // the rest is paced, and the factor 0.9 allows for timer slack. Were that first block empty, the
  // limit would be 0.25 * 0.9 = 0.225 s.
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // 4000 frames at 16 000 Hz are 0.25 s of audio; the first pull comes at once.
  EXPECT_GE(elapsed, (4000.0 - QP_NULL_DEVICE_FRAMES) / 16000.0 * 0.9);
  EXPECT_TRUE(p.otherThread.load());
  EXPECT_EQ(QPAudioGraphStop(g), 0);
  EXPECT_FALSE(QPAudioGraphIsRunning(g));
  // Read after the stop returned; the count must then hold still for 40 ms.
  int calls = p.calls.load();
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(p.calls.load(), calls);
  // Restart after a stop.
  ASSERT_EQ(QPAudioGraphStart(g), 0);
  EXPECT_TRUE(waitUntil([&] { return p.calls.load() > calls; }));
  // Disposed while still running. The probe is a local of this test, so no callback may outlive
  // this call.
  EXPECT_EQ(QPAudioGraphDispose(g), 0);
}

TEST(PlatformNullDevice, StopWaitsForARunningCallbackAndMayComeFromTheCallback) {
  Probe p;
  // A long callback makes it very likely that the stop below arrives while one is in progress.
  p.hold = 30ms;
  QPAudioUnit *u = nullptr;
  QPAudioGraph *g = makeGraph(kQPAudioUnitType_Output, kQPAudioUnitSubType_DefaultOutput, &p, &u);
  ASSERT_EQ(QPAudioGraphInitialize(g), 0);
  ASSERT_EQ(QPAudioGraphStart(g), 0);
  ASSERT_TRUE(waitUntil([&] { return p.inside.load(); }));
  // Called from the test thread, this has to block until the callback is finished, which the
  // cleared inside flag then shows.
  QPAudioGraphStop(g);
  EXPECT_FALSE(p.inside.load());  // the callback had returned
  int calls = p.calls.load();

  // A callback that stops its own graph: no deadlock, no further call.
  p.hold = 0ms;
  // Now the stop comes from the rendering thread itself, which cannot wait for its own callback to
  // end.
  p.stopFromInside = g;
  ASSERT_EQ(QPAudioGraphStart(g), 0);
  ASSERT_TRUE(waitUntil([&] { return p.calls.load() > calls; }));
  // Leaves time for an unwanted second call to show up before the exact count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p.calls.load(), calls + 1);
  EXPECT_FALSE(QPAudioGraphIsRunning(g));
  // Cleared while the graph is stopped; otherwise the restarted graph would stop itself again in
  // its first callback.
  p.stopFromInside = nullptr;
  ASSERT_EQ(QPAudioGraphStart(g), 0);  // and it starts again
  EXPECT_TRUE(waitUntil([&] { return p.calls.load() > calls + 1; }));
  QPAudioGraphDispose(g);
}

// A converter has no thread of its own: each QPAudioUnitRender pulls the probe for input. In the
// channel map, entry i names the input channel that feeds output channel i, and -1 leaves that
// output silent.
TEST(PlatformConverter, ClientPullsThroughTheChannelMap) {
  Probe p;
  p.value = 0.5f;
  QPAudioUnit *u = nullptr;
  QPAudioGraph *g = makeGraph(kQPAudioUnitType_FormatConverter, kQPAudioUnitSubType_Converter, &p, &u);
  QPAudioStreamFormat in{16000.0, kQPAudioFormatLinearPCM, 0x29, 4, 1, 4, 1, 32, 0};
  ASSERT_EQ(QPAudioUnitSetProperty(u, kQPAudioUnitProperty_StreamFormat, kQPAudioUnitScope_Input, 0, &in, sizeof in), 0);
  // Both outputs copy input channel 0. The two entries also set the number of output channels, as
  // the format read back below confirms.
  const int32_t map[2] = {0, 0};
  ASSERT_EQ(QPAudioUnitSetProperty(u, kQPAudioUnitProperty_ChannelMap, kQPAudioUnitScope_Output, 0, map, sizeof map), 0);
  QPAudioStreamFormat out{};
  uint32_t size = sizeof out;
  ASSERT_EQ(QPAudioUnitGetProperty(u, kQPAudioUnitProperty_StreamFormat, kQPAudioUnitScope_Output, 0, &out, &size), 0);
  EXPECT_EQ(out.channelsPerFrame, 2u);
  EXPECT_EQ(QPAudioGraphStart(g), kQPAudioErrNotInitialized);  // the client drives it

  // Prefilled with -1, a value the render never produces here, so an unwritten sample would be
  // noticed.
  std::vector<float> left(300, -1), right(300, -1);
  // Raw storage sized for a list of two buffers and aligned for the list type.
  alignas(QPAudioBufferList) unsigned char storage[QP_AUDIO_BUFFER_LIST_SIZE(2)];
  auto *list = reinterpret_cast<QPAudioBufferList *>(storage);
  list->numberBuffers = 2;
  // Channels, byte size, data: one channel of 300 floats is 1200 bytes.
  list->buffers[0] = {1, 300 * 4, left.data()};
  list->buffers[1] = {1, 300 * 4, right.data()};
  ASSERT_EQ(QPAudioUnitRender(u, 300, list), 0);
  EXPECT_EQ(p.frames.load(), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(left[i], 0.5f);
    EXPECT_EQ(right[i], 0.5f);
  }
  // Too small a buffer, or too few buffers, is refused without calling the callback.
  list->buffers[1].dataByteSize = 100;
  // 100 bytes hold 25 floats, not the 300 requested.
  EXPECT_EQ(QPAudioUnitRender(u, 300, list), kQPAudioErrParam);
  list->numberBuffers = 1;
  // Restores the full size, so the missing second buffer is the only reason left for a refusal.
  list->buffers[0].dataByteSize = 300 * 4;
  EXPECT_EQ(QPAudioUnitRender(u, 300, list), kQPAudioErrParam);
  // Still the one call from the successful render.
  EXPECT_EQ(p.calls.load(), 1);
  // Interleaved stereo output with the second channel silent.
  QPAudioStreamFormat inter{16000.0, kQPAudioFormatLinearPCM, kQPAudioFormatFlagIsFloat | kQPAudioFormatFlagIsPacked,
                            8, 1, 8, 2, 32, 0};
  // Interleaving puts both channels in one buffer, so a frame takes 2 * 4 = 8 bytes.
  ASSERT_EQ(QPAudioUnitSetProperty(u, kQPAudioUnitProperty_StreamFormat, kQPAudioUnitScope_Output, 0, &inter, sizeof inter), 0);
  const int32_t map2[2] = {0, -1};
  ASSERT_EQ(QPAudioUnitSetProperty(u, kQPAudioUnitProperty_ChannelMap, kQPAudioUnitScope_Output, 0, map2, sizeof map2), 0);
  std::vector<float> both(20, -1);
  list->numberBuffers = 1;
  // 10 frames of 2 channels are 20 floats, or 80 bytes.
  list->buffers[0] = {2, 20 * 4, both.data()};
  ASSERT_EQ(QPAudioUnitRender(u, 10, list), 0);
  // Even positions belong to channel 0, odd ones to the silent channel 1.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(both[2 * i], 0.5f);
    EXPECT_EQ(both[2 * i + 1], 0.0f);
  }
  QPAudioGraphDispose(g);
}

// Walks one graph through its states, checking at each what is refused: no node, node added but
// not open, open, then initialized.
TEST(PlatformGraph, RefusedSetUps) {
  QPAudioGraph *g = nullptr;
  ASSERT_EQ(QPAudioGraphCreate(&g), 0);
  QPAudioNode node = 0;
  QPAudioComponentDescription bad{QP_FOURCC('a', 'u', 'm', 'x'), QP_FOURCC('m', 'x', 'x', 'x'), kQPAudioUnitManufacturer, 0, 0};
  EXPECT_NE(QPAudioGraphAddNode(g, &bad, &node), 0);
  // The refused node was not kept, so the graph is still empty.
  EXPECT_EQ(QPAudioGraphOpen(g), kQPAudioErrNoNode);
  QPAudioComponentDescription dev{kQPAudioUnitType_Output, kQPAudioUnitSubType_DeviceOutput, kQPAudioUnitManufacturer, 0, 0};
  ASSERT_EQ(QPAudioGraphAddNode(g, &dev, &node), 0);
  EXPECT_EQ(QPAudioGraphAddNode(g, &dev, &node), kQPAudioErrState);  // one node only
  QPAudioUnit *u = nullptr;
  EXPECT_EQ(QPAudioGraphNodeInfo(g, node, nullptr, &u), kQPAudioErrNotOpen);
  // An unknown node is reported as such even though the graph is not open either.
  EXPECT_EQ(QPAudioGraphNodeInfo(g, node + 1, nullptr, nullptr), kQPAudioErrNoNode);
  ASSERT_EQ(QPAudioGraphOpen(g), 0);
  ASSERT_EQ(QPAudioGraphNodeInfo(g, node, nullptr, &u), 0);
  // The null device offers device 1 only.
  uint32_t id = 7;
  EXPECT_EQ(QPAudioUnitSetProperty(u, kQPAudioUnitProperty_CurrentDevice, kQPAudioUnitScope_Global, 0, &id, 4), kQPAudioErrDevice);
  id = 1;
  EXPECT_EQ(QPAudioUnitSetProperty(u, kQPAudioUnitProperty_CurrentDevice, kQPAudioUnitScope_Global, 0, &id, 4), 0);
  const int32_t map[2] = {0, 0};
  // A device output unit takes no channel map, unlike the converter in the test above.
  EXPECT_EQ(QPAudioUnitSetProperty(u, kQPAudioUnitProperty_ChannelMap, kQPAudioUnitScope_Output, 0, map, 8), kQPAudioErrProperty);
  QPAudioStreamFormat odd{16000.0, kQPAudioFormatLinearPCM, 0x29, 3, 1, 3, 1, 24, 0};
  EXPECT_EQ(QPAudioUnitSetProperty(u, kQPAudioUnitProperty_StreamFormat, kQPAudioUnitScope_Input, 0, &odd, sizeof odd), kQPAudioErrFormat);
  // The size is wrong as well as the format, and the property error shows that the size is checked
  // first.
  EXPECT_EQ(QPAudioUnitSetProperty(u, kQPAudioUnitProperty_StreamFormat, kQPAudioUnitScope_Input, 0, &odd, 12), kQPAudioErrProperty);
  EXPECT_EQ(QPAudioUnitRender(u, 10, nullptr), kQPAudioErrParam);
  ASSERT_EQ(QPAudioGraphInitialize(g), 0);
  // With a null second argument the description goes to stderr. Capturing ends with
  // GetCapturedStderr, so the two calls must stay paired.
  testing::internal::CaptureStderr();
  QPAudioGraphShow(g, nullptr);
  std::string shown = testing::internal::GetCapturedStderr();
  EXPECT_NE(shown.find("'auou' 'ahal'"), std::string::npos);
  // The rate is listed although no stream format was ever accepted by this unit, so it comes from
  // a default.
  EXPECT_NE(shown.find("16000 Hz"), std::string::npos);
  QPAudioGraphDispose(g);  // never started: no callback set, nothing to stop
}

}  // namespace
