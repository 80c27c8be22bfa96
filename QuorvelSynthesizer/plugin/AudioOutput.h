// Audio outputs of the synthesizer: a live output fed through a bounded sample
// buffer and pulled by an audio graph, a file output appending to an audio-file
// writer, and the base class, which discards samples.
//
// Every output takes samples in the client format kClientFormat (16 000 Hz,
// mono, 32-bit float, 1.0 = full scale). The generation queue calls
// sampleCapacity, queueSamples, audioDone and stopAudio; the render callback
// runs on the audio thread (device output) or on the client's thread that
// pulls the converter unit.
#ifndef QUORVEL_AUDIOOUTPUT_H
#define QUORVEL_AUDIOOUTPUT_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "libqplatform.h"

// The client sample format: 16 000 Hz, 1 channel, float, packed, non-interleaved.
extern const QPAudioStreamFormat kClientFormat;

class AudioOutput {
 public:
  AudioOutput() = default;
  AudioOutput(const AudioOutput &) = delete;
  AudioOutput &operator=(const AudioOutput &) = delete;
  virtual ~AudioOutput() = default;

  // Factories. createLiveAudio: a live output whose node is a format converter
  // for a client to pull from (converter true) or a device output (device 0 =
  // the default output). Always returns an output; without a working graph it
  // takes samples until its buffer is full and never plays them.
  static std::shared_ptr<AudioOutput> createLiveAudio(bool converter, uint32_t device);
  // A file output writing through writer (not owned; the caller disposes of it after close).
  static std::shared_ptr<AudioOutput> createFileAudio(QPAudioWriter *writer);
  // A discarding output.
  static std::shared_ptr<AudioOutput> createIgnoreAudio();

  // Ends the output; no render callback runs after it returns. Idempotent.
  virtual void close() {}
  // Samples that queueSamples accepts now.
  virtual uint64_t sampleCapacity() { return 1024; }
  // Queues count samples; samples beyond sampleCapacity are dropped (never written past the buffer).
  virtual void queueSamples(const float *samples, uint64_t count) { (void)samples; (void)count; }
  // Cuts queued audio (live output) on stop or pause.
  virtual void stopAudio() {}
  // Marks the output done and answers whether everything queued has been played.
  virtual bool audioDone() { return true; }
  virtual QPAudioUnit *getSourceUnit() { return nullptr; }
  virtual QPAudioGraph *getSourceGraph() { return nullptr; }
  virtual void setOfflineProcessing(bool on) { (void)on; }
  virtual bool offlineProcessing() { return false; }
};

class AudioOutputLive : public AudioOutput {
 public:
  static constexpr uint64_t kSampleBufferSize = 8192;

  AudioOutputLive() = default;
  ~AudioOutputLive() override;

  // Builds the graph: converter node or device output on device (0 = default).
  // On failure the output stays usable without a graph (messages on stderr).
  void init(bool converter, uint32_t device);
  void close() override;
  uint64_t sampleCapacity() override;
  void queueSamples(const float *samples, uint64_t count) override;
  bool audioDone() override;
  void stopAudio() override;
  // Fills the first buffer of buffers with frames samples: queued audio, or
  // silence where too few are queued (before the audio right after a start,
  // after it otherwise). With offline processing on a converter node it waits
  // for samples until the output is marked done. Returns 0.
  int32_t render(uint32_t frames, QPAudioBufferList *buffers);
  QPAudioUnit *getSourceUnit() override { return outputUnit.load(); }
  QPAudioGraph *getSourceGraph() override { return audioGraph.load(); }
  void setOfflineProcessing(bool on) override { offline.store(on); }
  bool offlineProcessing() override { return offline.load(); }

  // Samples queued now, and render calls in progress (for tests and diagnostics).
  uint64_t queuedSamples();
  int rendersInProgress();

 private:
  std::mutex lock;
  std::condition_variable bufferFull;
  std::atomic<QPAudioGraph *> audioGraph{nullptr};
  std::atomic<QPAudioUnit *> outputUnit{nullptr};
  std::atomic<bool> offline{false};
  float sampleBuffer[kSampleBufferSize] = {};
  uint64_t numSamples = 0;
  bool audioStarting = true;
  bool audioIsDone = true;
  // Set-up and teardown state (not part of the buffer rules).
  bool isConverter = false;   // node pulled by a client: offline waits are allowed
  bool closing = false;       // close has begun: renders neither wait nor read the buffer
  int activeRenders = 0;      // render calls in progress
  std::condition_variable rendersLeft;
};

class AudioOutputFile : public AudioOutput {
 public:
  AudioOutputFile() = default;
  void initWithFile(QPAudioWriter *writer);
  void close() override;
  bool audioDone() override;
  void queueSamples(const float *samples, uint64_t count) override;

 private:
  QPAudioWriter *audioFile = nullptr;
  QPAudioFileID *audioFileID = nullptr;
};

QUORVEL_BEGIN_DECLS
// Render callback given to the live output's graph: refCon is the AudioOutputLive;
// forwards frames and the buffer list to its render and returns the result.
QUORVEL_API int32_t AudioOutputLiveRenderer(void *refCon, uint32_t *ioActionFlags,
                                            const QPAudioTimeStamp *inTimeStamp,
                                            uint32_t inBusNumber, uint32_t inNumberFrames,
                                            QPAudioBufferList *ioData);
QUORVEL_END_DECLS

#endif
