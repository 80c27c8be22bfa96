// Audio outputs: live (bounded buffer pulled by an audio graph), file and discarding.
#include "AudioOutput.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Shared by both sample-taking outputs: the input scope of the live unit and the client side of
// the file writer. One mono sample is one float, so byte counts below are sample counts times
// sizeof(float).
const QPAudioStreamFormat kClientFormat = {
    16000.0,
    kQPAudioFormatLinearPCM,
    kQPAudioFormatFlagIsFloat | kQPAudioFormatFlagIsPacked | kQPAudioFormatFlagIsNonInterleaved,
    4, 1, 4, 1, 32, 0};

namespace {
// The live output whose render the current thread is inside, if any.
thread_local const AudioOutputLive *tInRender = nullptr;
}  // namespace

std::shared_ptr<AudioOutput> AudioOutput::createLiveAudio(bool converter, uint32_t device) {
  auto out = std::make_shared<AudioOutputLive>();
  out->init(converter, device);
  return out;
}

std::shared_ptr<AudioOutput> AudioOutput::createFileAudio(QPAudioWriter *writer) {
  auto out = std::make_shared<AudioOutputFile>();
  out->initWithFile(writer);
  return out;
}

std::shared_ptr<AudioOutput> AudioOutput::createIgnoreAudio() {
  return std::make_shared<AudioOutput>();
}

// ---- live output ----

AudioOutputLive::~AudioOutputLive() { close(); }

// Works on a local graph and stores it in audioGraph only when set-up has succeeded, so
// queueSamples and audioDone find either null or a graph they can start and stop.
void AudioOutputLive::init(bool converter, uint32_t device) {
  {
    std::lock_guard<std::mutex> g(lock);
    audioStarting = true;
    audioIsDone = true;
    isConverter = converter;
  }
  QPAudioGraph *graph = nullptr;
  if (QPAudioGraphCreate(&graph) != 0) {
    audioGraph = nullptr;
    outputUnit = nullptr;
    std::fputs("CoreAudio failure!\n", stderr);
    return;
  }
  QPAudioComponentDescription desc{};
  if (converter) {
    desc.componentType = kQPAudioUnitType_FormatConverter;
    desc.componentSubType = kQPAudioUnitSubType_Converter;
  } else {
    desc.componentType = kQPAudioUnitType_Output;
    desc.componentSubType =
        device != 0 ? kQPAudioUnitSubType_DeviceOutput : kQPAudioUnitSubType_DefaultOutput;
  }
  desc.componentManufacturer = kQPAudioUnitManufacturer;

  bool ok = false;
  QPAudioNode node = 0;
  QPAudioUnit *unit = nullptr;
  // The callback gets this as a raw pointer, so the graph must be gone before the object is; the
  // destructor guarantees that through close.
  if (QPAudioGraphAddNode(graph, &desc, &node) == 0 &&
      QPAudioGraphSetNodeInputCallback(graph, node, 0, AudioOutputLiveRenderer, this) == 0 &&
      QPAudioGraphOpen(graph) == 0) {
    QPAudioGraphNodeInfo(graph, node, nullptr, &unit);
    QPAudioUnitSetProperty(unit, kQPAudioUnitProperty_StreamFormat, kQPAudioUnitScope_Input, 0,
                           &kClientFormat, sizeof kClientFormat);
    if (converter) {
      // Both output channels carry input channel 0; the client drives the graph.
      const int32_t map[2] = {0, 0};
      QPAudioUnitSetProperty(unit, kQPAudioUnitProperty_ChannelMap, kQPAudioUnitScope_Output, 0,
                             map, sizeof map);
      ok = true;
    } else {
      ok = true;
      // The device has to be chosen before the graph is initialized. Device 0 skips the choice and
      // keeps the default output unit; a refused device fails the whole set-up.
      if (device != 0)
        ok = QPAudioUnitSetProperty(unit, kQPAudioUnitProperty_CurrentDevice,
                                    kQPAudioUnitScope_Global, 0, &device, sizeof device) == 0;
      ok = ok && QPAudioGraphInitialize(graph) == 0;
    }
  }
  if (ok) {
    outputUnit = unit;
    audioGraph = graph;
    return;
  }
  std::fputs("Failed AUGraph:\n", stderr);
  QPAudioGraphShow(graph, stderr);
  QPAudioGraphDispose(graph);
  audioGraph = nullptr;
  outputUnit = nullptr;
  std::fputs("CoreAudio failure!\n", stderr);
}

// Shuts down in a fixed order: set the flag and wake waiters, detach the graph, stop it, wait for
// renders to leave, dispose. Stopping while holding the lock would deadlock with a render that
// needs it. A second call finds closing set and returns.
void AudioOutputLive::close() {
  {
    std::lock_guard<std::mutex> g(lock);
    if (closing) return;
    closing = true;
    audioIsDone = true;
    bufferFull.notify_all();  // an offline render waiting for samples leaves now
  }
  // Detached by exchange, so a later queueSamples or audioDone loads null and leaves the graph
  // alone.
  QPAudioGraph *graph = audioGraph.exchange(nullptr);
  outputUnit = nullptr;
  // Stopping waits for a running device callback; no lock is held here.
  if (graph) QPAudioGraphStop(graph);
  {
    std::unique_lock<std::mutex> l(lock);
    // A thread already inside this output's render would otherwise wait for itself, so its own
    // call is discounted: with two renders active, one of them its own, it waits for the count to
    // fall to 1.
    const int own = (tInRender == this) ? 1 : 0;
    rendersLeft.wait(l, [&] { return activeRenders <= own; });
  }
  if (graph) QPAudioGraphDispose(graph);
}

// A snapshot: render and stopAudio can enlarge the room afterwards, while queueSamples shrinks it.
// With 8000 samples queued the answer is 192.
uint64_t AudioOutputLive::sampleCapacity() {
  std::lock_guard<std::mutex> g(lock);
  return kSampleBufferSize - numSamples;
}

uint64_t AudioOutputLive::queuedSamples() {
  std::lock_guard<std::mutex> g(lock);
  return numSamples;
}

int AudioOutputLive::rendersInProgress() {
  std::lock_guard<std::mutex> g(lock);
  return activeRenders;
}

// Appends behind the samples already queued. With 8000 queued and 500 offered, 192 are stored and
// 308 dropped. Null samples store nothing, yet the call can still start the output.
void AudioOutputLive::queueSamples(const float *samples, uint64_t count) {
  bool start = false;
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> g(lock);
    // Never past the buffer: what does not fit is dropped.
    uint64_t n = std::min(count, kSampleBufferSize - numSamples);
    dropped = count - n;
    if (n && samples) std::memcpy(sampleBuffer + numSamples, samples, n * sizeof(float));
    else if (!samples) n = 0;
    numSamples += n;
    // True for the first batch after creation, audioDone or stopAudio; later batches find the flag
    // cleared and do not start the graph again. Once closing is set, nothing is restarted.
    if (audioIsDone && !closing) {
      audioIsDone = false;
      audioStarting = true;
      start = true;
    }
    bufferFull.notify_all();
  }
  if (dropped)
    std::fprintf(stderr, "AudioOutputLive: %llu samples beyond the buffer dropped\n",
                 static_cast<unsigned long long>(dropped));
  // Started after unlocking: the device may call render at once.
  if (start)
    if (QPAudioGraph *graph = audioGraph.load()) QPAudioGraphStart(graph);
}

int32_t AudioOutputLive::render(uint32_t frames, QPAudioBufferList *buffers) {
  if (!buffers || buffers->numberBuffers < 1 || !buffers->buffers[0].data) return kQPAudioErrParam;
  float *out = static_cast<float *>(buffers->buffers[0].data);
  // Limits the request to what the caller's buffer holds: 2048 bytes take at most 512 samples,
  // whatever frames says.
  frames = std::min<uint64_t>(frames, buffers->buffers[0].dataByteSize / sizeof(float));
  const AudioOutputLive *previous = tInRender;
  tInRender = this;
  std::unique_lock<std::mutex> l(lock);
  ++activeRenders;
  // Only the offline wait goes round again, rechecking every condition after waking; the other
  // branches fill the output and leave.
  for (;;) {
    if (closing) {
      std::fill(out, out + frames, 0.0f);
      break;
    }
    // Takes from the front and moves the rest down, so the oldest queued sample stays at index 0
    // and queueSamples can append at numSamples.
    if (numSamples >= frames) {
      std::memcpy(out, sampleBuffer, frames * sizeof(float));
      numSamples -= frames;
      std::memmove(sampleBuffer, sampleBuffer + frames, numSamples * sizeof(float));
      audioStarting = false;
      break;
    }
    // Offline: wait for samples, but only where a client pulls; a device's
    // callback never waits.
    if (offline.load() && !audioIsDone && isConverter) {
      bufferFull.wait(l);
      continue;
    }
    // With 512 frames wanted and 200 queued, 312 are missing. Right after a start the zeros go
    // first, so the speech runs on unbroken into the next buffer; otherwise the 200 samples follow
    // the previous buffer directly and the zeros come last.
    const uint64_t missing = frames - numSamples;
    if (audioStarting) {
      std::fill(out, out + missing, 0.0f);
      std::memcpy(out + missing, sampleBuffer, numSamples * sizeof(float));
    } else {
      std::memcpy(out, sampleBuffer, numSamples * sizeof(float));
      std::fill(out + numSamples, out + frames, 0.0f);
    }
    numSamples = 0;
    audioStarting = false;
    break;
  }
  // While closing, every departure is announced, not just the last, because close may be waiting
  // for a count of 1 rather than 0.
  if (--activeRenders == 0 || closing) rendersLeft.notify_all();
  l.unlock();
  tInRender = previous;
  return 0;
}

// Ends offline waiting at once, but stops the graph only if the buffer is empty. On false the
// graph keeps draining the rest, and a further call is needed to stop it.
bool AudioOutputLive::audioDone() {
  bool empty;
  {
    std::lock_guard<std::mutex> g(lock);
    audioIsDone = true;
    bufferFull.notify_all();
    empty = numSamples == 0;
  }
  // Stopped after unlocking: the stop waits for a render that takes the lock.
  if (empty)
    if (QPAudioGraph *graph = audioGraph.load()) QPAudioGraphStop(graph);
  return empty;
}

// Cuts at the first sample that is exactly zero, so the sound ends at silence rather than
// mid-wave: 0.2, 0.1, 0.0, -0.3 keeps two samples. Without a zero everything stays queued. The
// graph runs on until audioDone or close.
void AudioOutputLive::stopAudio() {
  std::lock_guard<std::mutex> g(lock);
  audioIsDone = true;
  bufferFull.notify_all();
  for (uint64_t i = 0; i < numSamples; ++i) {
    if (sampleBuffer[i] == 0.0f) {
      numSamples = i;
      break;
    }
  }
}

int32_t AudioOutputLiveRenderer(void *refCon, uint32_t *, const QPAudioTimeStamp *, uint32_t,
                                uint32_t inNumberFrames, QPAudioBufferList *ioData) {
  return static_cast<AudioOutputLive *>(refCon)->render(inNumberFrames, ioData);
}

// ---- file output ----

void AudioOutputFile::initWithFile(QPAudioWriter *writer) {
  audioFile = writer;
  uint32_t size = sizeof audioFileID;
  // The optimize calls and the size property work on the underlying file, not on the writer, so
  // its id is fetched and kept.
  QPAudioWriterGetProperty(writer, kQPAudioWriterProperty_AudioFile, &size, &audioFileID);
  QPAudioFileOptimize(audioFileID);
  const uint32_t zero = 0;
  QPAudioFileSetProperty(audioFileID, kQPAudioFileProperty_DeferSizeUpdates, sizeof zero, &zero);
  QPAudioWriterSetProperty(writer, kQPAudioWriterProperty_ClientDataFormat, sizeof kClientFormat,
                           &kClientFormat);
}

// Leaves the writer open; disposeSoundChannelOnQueue disposes of it after this call if the channel
// owns it.
void AudioOutputFile::close() { QPAudioFileOptimize(audioFileID); }

// Samples go to the writer within queueSamples and none are held here, so there is never anything
// left to play.
bool AudioOutputFile::audioDone() {
  QPAudioFileOptimize(audioFileID);
  return true;
}

void AudioOutputFile::queueSamples(const float *samples, uint64_t count) {
  if (!samples) return;
  // The writer takes at most 2^32 - 1 frames (and bytes) per call.
  constexpr uint64_t kChunk = 1u << 20;
  // 2 500 000 samples go out as two chunks of 1 048 576 and one of 402 848. The list is rebuilt
  // per chunk, pointing into the caller's samples without copying them.
  for (uint64_t done = 0; done < count;) {
    uint64_t n = std::min(kChunk, count - done);
    QPAudioBufferList list;
    list.numberBuffers = 1;
    list.buffers[0].numberChannels = 1;
    list.buffers[0].dataByteSize = static_cast<uint32_t>(n * sizeof(float));
    list.buffers[0].data = const_cast<float *>(samples + done);
    QPAudioWriterWrite(audioFile, static_cast<uint32_t>(n), &list);
    done += n;
  }
}
