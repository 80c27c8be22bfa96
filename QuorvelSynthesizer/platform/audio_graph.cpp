// One-node audio graphs: a device output pulled by PortAudio or by the null
// device's thread, or a format converter pulled by a client.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <portaudio.h>

#include "qp_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Backend { Null, PortAudio };

// The choice is made once, on first use, and kept for the life of the process; a later change to
// the environment has no effect. If PortAudio cannot start or has no default output, the null
// device is used, so graphs still run at their normal pace without sound.
Backend backend() {
  static Backend b = [] {
    char *v = QPEnvCopy(QP_AUDIO_ENV);
    bool wantNull = v && std::strcmp(v, "null") == 0;
    std::free(v);
    if (wantNull) return Backend::Null;
    if (Pa_Initialize() != paNoError) return Backend::Null;
    if (Pa_GetDefaultOutputDevice() == paNoDevice) return Backend::Null;
    return Backend::PortAudio;
  }();
  return b;
}

// The device (or converter) whose render callback the current thread is running.
thread_local const void *tRendering = nullptr;

// 16 kHz mono float. Being non-interleaved, a frame is counted per buffer, so its 4 bytes are one
// sample.
QPAudioStreamFormat defaultFormat() {
  QPAudioStreamFormat f{};
  f.sampleRate = 16000.0;
  f.formatID = kQPAudioFormatLinearPCM;
  f.formatFlags = kQPAudioFormatFlagIsFloat | kQPAudioFormatFlagIsPacked |
                  kQPAudioFormatFlagIsNonInterleaved;
  f.bytesPerPacket = 4;
  f.framesPerPacket = 1;
  f.bytesPerFrame = 4;
  f.channelsPerFrame = 1;
  f.bitsPerChannel = 32;
  return f;
}

bool isFloat32(const QPAudioStreamFormat &f) {
  return (f.formatFlags & kQPAudioFormatFlagIsFloat) && f.bitsPerChannel == 32;
}
bool isInt16(const QPAudioStreamFormat &f) {
  return !(f.formatFlags & kQPAudioFormatFlagIsFloat) &&
         (f.formatFlags & kQPAudioFormatFlagIsSignedInteger) && f.bitsPerChannel == 16;
}
bool nonInterleaved(const QPAudioStreamFormat &f) {
  return (f.formatFlags & kQPAudioFormatFlagIsNonInterleaved) != 0;
}

// Linear PCM, native byte order, packed, float 32 or signed 16, 1..8 channels,
// and sizes that agree with the layout.
bool validFormat(const QPAudioStreamFormat &f) {
  if (f.formatID != kQPAudioFormatLinearPCM) return false;
  // Written as a negated range so that a NaN rate, which fails both comparisons, is refused too.
  if (!(f.sampleRate > 0 && f.sampleRate <= 384000)) return false;
  if (f.formatFlags & kQPAudioFormatFlagIsBigEndian) return false;
  if (!isFloat32(f) && !isInt16(f)) return false;
  if (f.channelsPerFrame < 1 || f.channelsPerFrame > 8 || f.framesPerPacket != 1) return false;
  // Frame size is counted per buffer. Stereo 16-bit has 4-byte frames when interleaved and 2-byte
  // frames when each channel has its own buffer.
  uint32_t sample = f.bitsPerChannel / 8;
  uint32_t frame = nonInterleaved(f) ? sample : sample * f.channelsPerFrame;
  return f.bytesPerFrame == frame && f.bytesPerPacket == frame;
}

// Buffers for frames frames of format f, held in one object.
struct BufferSet {
  std::vector<unsigned char> data;
  // Raw bytes, because the buffer list has a variable number of entries at its end. The list and
  // its data pointers point into these two vectors, so they hold only until the next prepare.
  std::vector<unsigned char> listStorage;
  QPAudioBufferList *list = nullptr;
  // Lays the channels out back to back in one zeroed block. For 256 frames of stereo float,
  // non-interleaved gives two buffers of 1024 bytes, the second at offset 1024; interleaved gives
  // one of 2048.
  void prepare(const QPAudioStreamFormat &f, uint32_t frames) {
    uint32_t nbuf = nonInterleaved(f) ? f.channelsPerFrame : 1;
    size_t per = static_cast<size_t>(frames) * f.bytesPerFrame;
    data.assign(per * nbuf, 0);
    listStorage.assign(QP_AUDIO_BUFFER_LIST_SIZE(nbuf), 0);
    list = reinterpret_cast<QPAudioBufferList *>(listStorage.data());
    list->numberBuffers = nbuf;
    for (uint32_t i = 0; i < nbuf; ++i) {
      list->buffers[i].numberChannels = nonInterleaved(f) ? 1 : f.channelsPerFrame;
      list->buffers[i].dataByteSize = static_cast<uint32_t>(per);
      list->buffers[i].data = data.data() + per * i;
    }
  }
};

class Device;

}  // namespace

// The one node of a graph. The in format is what the render callback has to fill, for devices and
// converters alike; out matters to converters only. The graph owns the unit, and the pointer back
// to the graph gives access to its lock.
struct QPAudioUnit {
  QPAudioGraph *graph = nullptr;
  QPAudioComponentDescription desc{};
  QPAudioStreamFormat in = defaultFormat();
  QPAudioStreamFormat out = defaultFormat();
  // One entry for each output channel, naming the input channel to copy, or -1 for silence. Empty
  // means output channel c takes input channel c.
  std::vector<int32_t> channelMap;
  // 0 stands for the default device; other ids count from 1.
  uint32_t device = 0;
  QPAudioRenderCallback cb = nullptr;
  void *refCon = nullptr;
  // Frames asked for so far. Stopping and starting again does not reset it.
  double sampleTime = 0;
  BufferSet scratch;
  std::atomic<int> pulls{0};   // client pulls in progress (converter)

  // Asks the client's callback for frames and hands back its result. The sample time moves on even
  // when the callback reports an error, so it keeps step with the frames requested.
  int32_t pullInput(uint32_t frames, QPAudioBufferList *list) {
    if (!cb) return kQPAudioErrNoNode;
    QPAudioTimeStamp ts;
    ts.sampleTime = sampleTime;
    ts.hostTime = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
    uint32_t flags = 0;
    int32_t r = cb(refCon, &flags, &ts, 0, frames, list);
    sampleTime += frames;
    return r;
  }
};

namespace {

class Device {
 public:
  virtual ~Device() = default;
  virtual int32_t start() = 0;
  virtual void stop() = 0;
};

// Pulls QP_NULL_DEVICE_FRAMES frames at real-time pace on a thread of its own
// and drops them.
class NullDevice : public Device {
 public:
  explicit NullDevice(QPAudioUnit *u) : unit(u) {}
  ~NullDevice() override {
    stop();
    if (thread.joinable()) {
      if (tRendering == this) thread.detach();
      else thread.join();
    }
  }
  // Does nothing if the thread is already running. A thread that was told to stop must be joined
  // first, because assigning to a std::thread that is still joinable ends the program.
  int32_t start() override {
    std::unique_lock<std::mutex> l(m);
    if (thread.joinable()) {
      if (!stopFlag) return 0;
      // Called from its own callback, the thread would have to join itself, so the restart is
      // refused.
      if (tRendering == this) return kQPAudioErrState;
      // The old thread needs m to see stopFlag, so joining it with m held would deadlock.
      l.unlock();
      thread.join();
      l.lock();
    }
    stopFlag = false;
    thread = std::thread([this] { loop(); });
    return 0;
  }
  void stop() override {
    {
      // The flag changes under m, so the loop cannot miss the wake-up between testing the flag and
      // starting to wait.
      std::lock_guard<std::mutex> g(m);
      stopFlag = true;
      cv.notify_all();
    }
    if (tRendering == this) return;  // the thread ends after this callback
    // Lets one of several stopping threads do the join; the others then find the thread no longer
    // joinable.
    std::lock_guard<std::mutex> g(joinLock);
    if (thread.joinable()) thread.join();
  }

 private:
  void loop() {
    tRendering = this;
    const uint32_t frames = QP_NULL_DEVICE_FRAMES;
    BufferSet buf;
    buf.prepare(unit->in, frames);
    // Time one block lasts at the unit's rate; 160 frames at 16000 Hz would be 10 ms.
    const auto period = std::chrono::nanoseconds(
        static_cast<int64_t>(1e9 * frames / unit->in.sampleRate));
    auto next = Clock::now();
    for (;;) {
      {
        std::lock_guard<std::mutex> g(m);
        if (stopFlag) break;
      }
      // Clears what the last callback wrote, so each call starts from silence.
      std::fill(buf.data.begin(), buf.data.end(), 0);
      // m is not held here, so the callback may itself stop the device, which locks m. The
      // callback's result is ignored; an error does not end the loop.
      unit->pullInput(frames, buf.list);
      // Steps from the previous deadline and not from the current time, so small delays do not add
      // up.
      next += period;
      auto now = Clock::now();
      if (now - next > period) next = now;  // fell behind: do not catch up in a burst
      std::unique_lock<std::mutex> l(m);
      // Sleeps until the next block is due, but returns at once when stop sets the flag, including
      // a stop made during the callback above.
      cv.wait_until(l, next, [this] { return stopFlag; });
      if (stopFlag) break;
    }
    tRendering = nullptr;
  }

  QPAudioUnit *unit;
  std::mutex m, joinLock;
  std::condition_variable cv;
  // True also before the first start: it means no run is wanted.
  bool stopFlag = true;
  std::thread thread;
};

class PortAudioDevice : public Device {
 public:
  explicit PortAudioDevice(QPAudioUnit *u) : unit(u) {}
  ~PortAudioDevice() override {
    // There is no stream if open failed or was not called.
    if (!stream) return;
    if (tRendering == this) return;  // cannot close from its own callback; left to the process
    Pa_AbortStream(stream);
    Pa_CloseStream(stream);
  }
  int32_t open(uint32_t device) {
    // Ids from 1 up map to PortAudio indexes from 0 up, so id 3 is index 2; id 0 takes the default
    // output.
    PaDeviceIndex idx = device == 0 ? Pa_GetDefaultOutputDevice()
                                    : static_cast<PaDeviceIndex>(device - 1);
    if (idx == paNoDevice || idx < 0 || idx >= Pa_GetDeviceCount()) return kQPAudioErrDevice;
    const PaDeviceInfo *info = Pa_GetDeviceInfo(idx);
    if (!info) return kQPAudioErrDevice;
    PaStreamParameters p{};
    p.device = idx;
    p.channelCount = static_cast<int>(unit->in.channelsPerFrame);
    p.sampleFormat = (isFloat32(unit->in) ? paFloat32 : paInt16) |
                     (nonInterleaved(unit->in) ? paNonInterleaved : 0);
    p.suggestedLatency = info->defaultLowOutputLatency;
    // The buffer size is left to PortAudio, so the callback has to accept a different frame count
    // on each call.
    if (Pa_OpenStream(&stream, nullptr, &p, unit->in.sampleRate, paFramesPerBufferUnspecified,
                      paNoFlag, &PortAudioDevice::callback, this) != paNoError) {
      // Keeps the destructor from closing a stream that was not opened.
      stream = nullptr;
      return kQPAudioErrDevice;
    }
    return 0;
  }
  int32_t start() override {
    if (Pa_IsStreamActive(stream) == 1) return 0;
    // A stream whose callback returned paComplete is inactive but not yet stopped, and PortAudio
    // wants it stopped before it can start again.
    if (Pa_IsStreamStopped(stream) == 0) Pa_StopStream(stream);  // ended by its callback
    // Must be cleared before the start, or the first callback would end the stream again.
    stopRequest = false;
    return Pa_StartStream(stream) == paNoError ? 0 : kQPAudioErrDevice;
  }
  void stop() override {
    if (tRendering == this) {
      stopRequest = true;  // the callback ends the stream when it returns
      return;
    }
    // Waits for pending buffers to play out, whereas the destructor aborts and drops them.
    if (Pa_IsStreamStopped(stream) == 0) Pa_StopStream(stream);
  }

 private:
  // Wraps PortAudio's output memory in a buffer list, so the client's callback writes straight
  // into it without a copy.
  static int callback(const void *, void *output, unsigned long frames,
                      const PaStreamCallbackTimeInfo *, PaStreamCallbackFlags, void *self) {
    auto *d = static_cast<PortAudioDevice *>(self);
    // Saved and put back so that nested rendering, such as a converter pulled inside this
    // callback, leaves the right owner in place.
    const void *previous = tRendering;
    tRendering = d;
    const QPAudioStreamFormat &f = d->unit->in;
    uint32_t nbuf = nonInterleaved(f) ? f.channelsPerFrame : 1;
    // Room for 8 channels, the most validFormat allows, on the stack, so the audio thread does not
    // allocate.
    alignas(QPAudioBufferList) unsigned char storage[QP_AUDIO_BUFFER_LIST_SIZE(8)];
    auto *list = reinterpret_cast<QPAudioBufferList *>(storage);
    list->numberBuffers = nbuf;
    for (uint32_t i = 0; i < nbuf; ++i) {
      list->buffers[i].numberChannels = nonInterleaved(f) ? 1 : f.channelsPerFrame;
      list->buffers[i].dataByteSize = static_cast<uint32_t>(frames * f.bytesPerFrame);
      // For non-interleaved streams PortAudio passes an array of channel pointers in place of one
      // sample block.
      list->buffers[i].data = nonInterleaved(f) ? static_cast<void **>(output)[i] : output;
      // A callback that writes nothing, or fails, then gives silence and not leftover memory.
      std::memset(list->buffers[i].data, 0, list->buffers[i].dataByteSize);
    }
    d->unit->pullInput(static_cast<uint32_t>(frames), list);
    tRendering = previous;
    // paComplete lets the buffers already produced play before the stream goes inactive.
    return d->stopRequest ? paComplete : paContinue;
  }

  QPAudioUnit *unit;
  PaStream *stream = nullptr;
  std::atomic<bool> stopRequest{false};
};

bool isConverterDesc(const QPAudioComponentDescription &d) {
  return d.componentType == kQPAudioUnitType_FormatConverter &&
         d.componentSubType == kQPAudioUnitSubType_Converter;
}
bool isOutputDesc(const QPAudioComponentDescription &d) {
  return d.componentType == kQPAudioUnitType_Output &&
         (d.componentSubType == kQPAudioUnitSubType_DefaultOutput ||
          d.componentSubType == kQPAudioUnitSubType_DeviceOutput);
}

std::string fourcc(uint32_t c) {
  std::string s;
  for (int sh = 24; sh >= 0; sh -= 8) {
    char ch = static_cast<char>((c >> sh) & 0xFF);
    s += (ch >= 32 && ch < 127) ? ch : '?';
  }
  return s;
}

void describeFormat(FILE *f, const char *what, const QPAudioStreamFormat &fmt) {
  std::fprintf(f, "    %s format: %.0f Hz, %u ch, %u-bit %s%s, flags 0x%X\n", what, fmt.sampleRate,
               fmt.channelsPerFrame, fmt.bitsPerChannel,
               (fmt.formatFlags & kQPAudioFormatFlagIsFloat) ? "float" : "integer",
               nonInterleaved(fmt) ? ", non-interleaved" : "", fmt.formatFlags);
}

}  // namespace

// A graph moves through node added, opened, initialized and running, and the functions check that
// the earlier stages were reached. Only running is ever turned off again; the other stages last
// until the graph is disposed of.
struct QPAudioGraph {
  std::recursive_mutex m;
  bool hasNode = false;
  bool opened = false;
  bool initialized = false;
  std::atomic<bool> running{false};
  QPAudioComponentDescription desc{};
  QPAudioRenderCallback cb = nullptr;
  void *refCon = nullptr;
  std::unique_ptr<QPAudioUnit> unit;
  // Declared after unit so that it is destroyed first, since the device's thread or stream uses
  // the unit.
  std::unique_ptr<Device> device;
  std::atomic<const void *> deviceId{nullptr};  // the device, readable without the lock
};

int32_t QPAudioGraphCreate(QPAudioGraph **outGraph) {
  if (!outGraph) return kQPAudioErrParam;
  *outGraph = new QPAudioGraph;
  return 0;
}

// A graph takes a single node, whose number is 1; a second one is refused.
int32_t QPAudioGraphAddNode(QPAudioGraph *g, const QPAudioComponentDescription *desc,
                            QPAudioNode *outNode) {
  if (!g || !desc || !outNode) return kQPAudioErrParam;
  std::lock_guard<std::recursive_mutex> l(g->m);
  if (g->hasNode) return kQPAudioErrState;
  if (!isConverterDesc(*desc) && !isOutputDesc(*desc)) return kQPAudioErrNoNode;
  // A manufacturer of 0 is accepted as "not specified".
  if (desc->componentManufacturer != kQPAudioUnitManufacturer && desc->componentManufacturer != 0)
    return kQPAudioErrNoNode;
  g->desc = *desc;
  g->hasNode = true;
  *outNode = 1;
  return 0;
}

int32_t QPAudioGraphSetNodeInputCallback(QPAudioGraph *g, QPAudioNode node, uint32_t bus,
                                         QPAudioRenderCallback proc, void *refCon) {
  if (!g) return kQPAudioErrParam;
  std::lock_guard<std::recursive_mutex> l(g->m);
  if (!g->hasNode || node != 1) return kQPAudioErrNoNode;
  if (bus != 0) return kQPAudioErrProperty;
  // The audio thread reads the callback and its refCon without the lock, so they must not change
  // while it runs.
  if (g->running) return kQPAudioErrState;
  g->cb = proc;
  g->refCon = refCon;
  // An opened unit has its own copy and needs updating too; before that, QPAudioGraphOpen copies
  // the values from the graph.
  if (g->unit) {
    g->unit->cb = proc;
    g->unit->refCon = refCon;
  }
  return 0;
}

int32_t QPAudioGraphOpen(QPAudioGraph *g) {
  if (!g) return kQPAudioErrParam;
  std::lock_guard<std::recursive_mutex> l(g->m);
  if (!g->hasNode) return kQPAudioErrNoNode;
  if (g->opened) return 0;
  g->unit = std::make_unique<QPAudioUnit>();
  g->unit->graph = g;
  g->unit->desc = g->desc;
  g->unit->cb = g->cb;
  g->unit->refCon = g->refCon;
  g->opened = true;
  return 0;
}

int32_t QPAudioGraphNodeInfo(QPAudioGraph *g, QPAudioNode node, QPAudioComponentDescription *outDesc,
                             QPAudioUnit **outUnit) {
  if (!g) return kQPAudioErrParam;
  std::lock_guard<std::recursive_mutex> l(g->m);
  if (!g->hasNode || node != 1) return kQPAudioErrNoNode;
  if (outDesc) *outDesc = g->desc;
  // The unit pointer is borrowed: the graph keeps ownership, and it is valid until the graph is
  // disposed of.
  if (outUnit) {
    if (!g->opened) return kQPAudioErrNotOpen;
    *outUnit = g->unit.get();
  }
  return 0;
}

// Creates the device for an output node, with the format and device id the unit has at this
// moment, so both must be set before. A converter gets no device; its client pulls it through
// QPAudioUnitRender.
int32_t QPAudioGraphInitialize(QPAudioGraph *g) {
  if (!g) return kQPAudioErrParam;
  std::lock_guard<std::recursive_mutex> l(g->m);
  if (!g->opened) return kQPAudioErrNotOpen;
  if (g->initialized) return 0;
  if (isOutputDesc(g->desc)) {
    QPAudioUnit *u = g->unit.get();
    if (backend() == Backend::Null) {
      if (u->device > 1) return kQPAudioErrDevice;
      g->device = std::make_unique<NullDevice>(u);
      g->deviceId = g->device.get();
    } else {
      auto pa = std::make_unique<PortAudioDevice>(u);
      // On failure the graph stays uninitialized, so the caller can pick another device or format
      // and try again.
      if (int32_t r = pa->open(u->device)) return r;
      g->device = std::move(pa);
      g->deviceId = g->device.get();
    }
  }
  g->initialized = true;
  return 0;
}

int32_t QPAudioGraphStart(QPAudioGraph *g) {
  if (!g) return kQPAudioErrParam;
  std::lock_guard<std::recursive_mutex> l(g->m);
  // A converter has no device, so it ends here even when initialized.
  if (!g->initialized || !g->device) return kQPAudioErrNotInitialized;
  if (g->running) return 0;
  // Set before the device starts, because the first callback may come at once and call stop, which
  // does nothing unless running is already true.
  g->running = true;
  if (int32_t r = g->device->start()) {
    g->running = false;
    return r;
  }
  return 0;
}

int32_t QPAudioGraphStop(QPAudioGraph *g) {
  if (!g) return kQPAudioErrParam;
  if (tRendering && tRendering == g->deviceId.load()) {
    // From the graph's own callback: only ask the device to stop; taking the
    // lock here could wait for a thread that is joining this one.
    if (g->running.exchange(false)) g->device->stop();
    return 0;
  }
  std::lock_guard<std::recursive_mutex> l(g->m);
  // The exchange lets exactly one of several callers go on to stop the device.
  if (!g->running.exchange(false)) return 0;
  g->device->stop();  // waits for a running callback, except on the audio thread itself
  return 0;
}

bool QPAudioGraphIsRunning(const QPAudioGraph *g) { return g && g->running.load(); }

int32_t QPAudioGraphDispose(QPAudioGraph *g) {
  if (!g) return kQPAudioErrParam;
  QPAudioGraphStop(g);
  {
    // The inner block releases the lock before the graph is deleted, since the mutex is part of
    // the graph.
    std::lock_guard<std::recursive_mutex> l(g->m);
    g->deviceId = nullptr;
    // Destroying the device ends its use of the unit, so it goes before the graph is deleted.
    g->device.reset();
    // Let client pulls of a converter leave before the unit goes away.
    if (g->unit && tRendering != g->unit.get())
      while (g->unit->pulls.load() > 0) std::this_thread::yield();
  }
  delete g;
  return 0;
}

void QPAudioGraphShow(const QPAudioGraph *g, FILE *f) {
  if (!f) f = stderr;
  if (!g) {
    std::fprintf(f, "AudioGraph (null)\n");
    return;
  }
  std::fprintf(f, "AudioGraph %p\n", static_cast<const void *>(g));
  if (!g->hasNode) {
    std::fprintf(f, "  no node\n");
    return;
  }
  std::fprintf(f, "  node 1: '%s' '%s' '%s'%s%s%s\n", fourcc(g->desc.componentType).c_str(),
               fourcc(g->desc.componentSubType).c_str(),
               fourcc(g->desc.componentManufacturer).c_str(), g->opened ? ", open" : "",
               g->initialized ? ", initialized" : "", g->running ? ", running" : "");
  if (g->unit) {
    describeFormat(f, "input", g->unit->in);
    if (isConverterDesc(g->desc)) describeFormat(f, "output", g->unit->out);
    if (g->unit->device) std::fprintf(f, "    device %u\n", g->unit->device);
  }
  std::fprintf(f, "  input callback %s\n", g->cb ? "set" : "none");
}

int32_t QPAudioUnitSetProperty(QPAudioUnit *u, uint32_t property, uint32_t scope, uint32_t element,
                               const void *data, uint32_t size) {
  if (!u || !data) return kQPAudioErrParam;
  std::lock_guard<std::recursive_mutex> l(u->graph->m);
  const bool converter = isConverterDesc(u->desc);
  switch (property) {
    case kQPAudioUnitProperty_StreamFormat: {
      if (element != 0 || size != sizeof(QPAudioStreamFormat)) return kQPAudioErrProperty;
      QPAudioStreamFormat f;
      // Copied out because data is an untyped pointer that may not be aligned for the struct.
      std::memcpy(&f, data, sizeof f);
      if (!validFormat(f)) return kQPAudioErrFormat;
      // An output device was opened with the current format, so it is fixed from then on; a
      // converter may still change its own.
      if (u->graph->initialized && !converter) return kQPAudioErrState;
      if (scope == kQPAudioUnitScope_Input) {
        if (converter && !isFloat32(f)) return kQPAudioErrFormat;
        u->in = f;
        // The converter does not resample, so the output rate follows the input rate. For the same
        // reason an output format with a different rate is refused below.
        if (converter && u->out.sampleRate != f.sampleRate) u->out.sampleRate = f.sampleRate;
        return 0;
      }
      if (scope == kQPAudioUnitScope_Output && converter) {
        if (!isFloat32(f) || f.sampleRate != u->in.sampleRate) return kQPAudioErrFormat;
        u->out = f;
        // The new format may have a different channel count, so the old map no longer fits. A map
        // must therefore be set after the output format.
        u->channelMap.clear();
        return 0;
      }
      return kQPAudioErrProperty;
    }
    case kQPAudioUnitProperty_CurrentDevice: {
      if (converter || scope != kQPAudioUnitScope_Global || element != 0 || size != 4)
        return kQPAudioErrProperty;
      if (u->graph->initialized) return kQPAudioErrState;
      uint32_t id;
      std::memcpy(&id, data, 4);
      if (id < 1 || id > QPAudioDeviceCount()) return kQPAudioErrDevice;
      u->device = id;
      return 0;
    }
    case kQPAudioUnitProperty_ChannelMap: {
      if (!converter || scope != kQPAudioUnitScope_Output || element != 0) return kQPAudioErrProperty;
      // The size is in bytes, with 4 for each entry, so 1 to 8 channels.
      if (size == 0 || size % 4 != 0 || size / 4 > 8) return kQPAudioErrParam;
      std::vector<int32_t> map(size / 4);
      std::memcpy(map.data(), data, size);
      // Entries are checked against the limit of 8 and not against the present input format; a
      // channel the input lacks comes out silent when rendering.
      for (int32_t c : map)
        if (c < -1 || c >= 8) return kQPAudioErrParam;
      u->channelMap = map;
      // The map's length sets the output channel count. Mapping a mono input with {0, 0} gives two
      // channels with the same sound, and an interleaved frame grows to 8 bytes.
      u->out.channelsPerFrame = static_cast<uint32_t>(map.size());
      u->out.bytesPerFrame = u->out.bytesPerPacket =
          nonInterleaved(u->out) ? 4 : 4 * u->out.channelsPerFrame;
      return 0;
    }
    default:
      return kQPAudioErrProperty;
  }
}

int32_t QPAudioUnitGetProperty(QPAudioUnit *u, uint32_t property, uint32_t scope, uint32_t element,
                               void *data, uint32_t *ioSize) {
  if (!u || !data || !ioSize) return kQPAudioErrParam;
  std::lock_guard<std::recursive_mutex> l(u->graph->m);
  const bool converter = isConverterDesc(u->desc);
  if (element != 0) return kQPAudioErrProperty;
  switch (property) {
    case kQPAudioUnitProperty_StreamFormat: {
      if (*ioSize < sizeof(QPAudioStreamFormat)) return kQPAudioErrParam;
      if (scope == kQPAudioUnitScope_Input) std::memcpy(data, &u->in, sizeof u->in);
      else if (scope == kQPAudioUnitScope_Output && converter) std::memcpy(data, &u->out, sizeof u->out);
      else return kQPAudioErrProperty;
      *ioSize = sizeof(QPAudioStreamFormat);
      return 0;
    }
    case kQPAudioUnitProperty_CurrentDevice:
      if (converter || *ioSize < 4) return kQPAudioErrProperty;
      std::memcpy(data, &u->device, 4);
      *ioSize = 4;
      return 0;
    case kQPAudioUnitProperty_ChannelMap: {
      if (!converter) return kQPAudioErrProperty;
      uint32_t need = static_cast<uint32_t>(u->channelMap.size() * 4);
      // An empty map is reported as 0 bytes. If the space is too small, *ioSize is left as it was.
      if (*ioSize < need) return kQPAudioErrParam;
      if (need) std::memcpy(data, u->channelMap.data(), need);
      *ioSize = need;
      return 0;
    }
    default:
      return kQPAudioErrProperty;
  }
}

// Pulls frames from the input callback into scratch, then copies them to the client's buffers by
// channel map and layout. Both sides are float, and no sample is scaled or mixed.
int32_t QPAudioUnitRender(QPAudioUnit *u, uint32_t frames, QPAudioBufferList *io) {
  if (!u || !io) return kQPAudioErrParam;
  if (!isConverterDesc(u->desc)) return kQPAudioErrState;
  if (frames == 0) return 0;
  const QPAudioStreamFormat in = u->in, out = u->out;
  const uint32_t outCh = out.channelsPerFrame;
  const bool outNI = nonInterleaved(out);
  if (outNI ? io->numberBuffers < outCh : io->numberBuffers < 1) return kQPAudioErrParam;
  // Bytes needed in each buffer, in 64 bits because a large frame count would wrap in 32: 2^30
  // frames of 4 bytes are exactly 2^32.
  const uint64_t need = static_cast<uint64_t>(frames) * 4 * (outNI ? 1 : outCh);
  for (uint32_t b = 0; b < (outNI ? outCh : 1); ++b)
    if (!io->buffers[b].data || io->buffers[b].dataByteSize < need) return kQPAudioErrParam;

  // Counted from here until the copy is done, so that QPAudioGraphDispose can wait for pulls in
  // progress before it frees the unit. The early returns come before this and need no matching
  // decrement.
  u->pulls.fetch_add(1);
  const void *previous = tRendering;
  tRendering = u;
  u->scratch.prepare(in, frames);
  // An error is returned at the end, but the copy still takes place, so the client's buffers hold
  // whatever the callback left in the zeroed scratch.
  int32_t r = u->pullInput(frames, u->scratch.list);
  const uint32_t inCh = in.channelsPerFrame;
  const bool inNI = nonInterleaved(in);
  // Reads one input sample in either layout. In interleaved stereo, channel 1 of frame 3 is at
  // index 3 * 2 + 1 = 7.
  auto inSample = [&](uint32_t ch, uint32_t i) -> float {
    const float *p = static_cast<const float *>(u->scratch.list->buffers[inNI ? ch : 0].data);
    return inNI ? p[i] : p[static_cast<size_t>(i) * inCh + ch];
  };
  for (uint32_t c = 0; c < outCh; ++c) {
    // Without a map, output channels beyond the input are silent and surplus input channels are
    // dropped: mono to stereo fills just the first channel.
    int32_t src = u->channelMap.empty() ? (c < inCh ? static_cast<int32_t>(c) : -1) : u->channelMap[c];
    if (src >= static_cast<int32_t>(inCh)) src = -1;
    float *dst = static_cast<float *>(io->buffers[outNI ? c : 0].data);
    for (uint32_t i = 0; i < frames; ++i) {
      float v = src < 0 ? 0.0f : inSample(static_cast<uint32_t>(src), i);
      if (outNI) dst[i] = v;
      else dst[static_cast<size_t>(i) * outCh + c] = v;
    }
  }
  // The client's buffers may be larger than needed, so their sizes are set to the bytes really
  // written.
  for (uint32_t b = 0; b < (outNI ? outCh : 1); ++b)
    io->buffers[b].dataByteSize = static_cast<uint32_t>(need);
  tRendering = previous;
  u->pulls.fetch_sub(1);
  return r;
}

bool QPAudioUsesNullDevice(void) { return backend() == Backend::Null; }

uint32_t QPAudioDeviceCount(void) {
  if (backend() == Backend::Null) return 1;
  int n = Pa_GetDeviceCount();
  // PortAudio reports an error as a negative count, which becomes 0 devices here.
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

QPValue *QPAudioDeviceCopyName(uint32_t id) {
  // Ids run from 1 to the device count, so 0, which stands for the default device elsewhere, has
  // no name.
  if (id < 1 || id > QPAudioDeviceCount()) return nullptr;
  if (backend() == Backend::Null) return QPStringCreate("null output");
  const PaDeviceInfo *info = Pa_GetDeviceInfo(static_cast<PaDeviceIndex>(id - 1));
  return info && info->name ? QPStringCreate(info->name) : nullptr;
}
