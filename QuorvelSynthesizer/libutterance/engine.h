// Internal records and back-end entry points of the engine.
#ifndef UTTERANCE_ENGINE_H
#define UTTERANCE_ENGINE_H

#include "libutterance.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// One item of a phrase's word list: a word spanning [offset, offset + count)
// or a mark (count 0) standing at offset.
struct UtteranceWord {
  int64_t offset = 0;
  int64_t count = 0;
  bool mark = false;
  std::string text;
  const UtterancePhrase *phrase = nullptr;
  size_t index = 0;
};

struct UtterancePhrase {
  UtteranceChannel *channel = nullptr;
  std::vector<int16_t> samples;
  std::vector<UtteranceWord> words;

  void addWord(int64_t offset, std::string text, bool mark);
  // Sorts the items by offset (stable), links them and makes the words tile
  // the phrase. Call once, after the last item is added.
  void finish();
};

enum class Backend { Espeak, Scripted };

struct VoiceSettings {
  Backend backend = Backend::Espeak;
  std::string espeakVoice = "en";
  float wpm = 175.0f;
  int32_t pitchHz = 82;  // espeak-ng's base pitch of its English voice
  int64_t wordSamples = 1000;
};

struct UtteranceVoice {
  UtteranceChannel *owner = nullptr;
  std::string name;
  VoiceSettings settings;
};

// What a back end reads for each clause.
struct SpeechParams {
  VoiceSettings voice;
  float rate = 0.0f;  // r: words per minute = voice.wpm * 2^(r/10)
  int32_t pitchHz = 82;
  int32_t volume = 100;
};

// The channel's side of synthesis, used by the worker thread. Every call
// returning bool answers false once the work was flushed or the channel closes.
class PhraseSink {
 public:
  virtual ~PhraseSink() = default;
  virtual bool emit(std::unique_ptr<UtterancePhrase> phrase) = 0;
  virtual bool aborted() const = 0;
  virtual bool checkpoint() = 0;  // waits while the channel is stopped
  virtual bool sleepMs(int64_t ms) = 0;
  virtual bool waitGate(const std::string &name) = 0;
  virtual SpeechParams params() = 0;
};

struct UtteranceChannel final : PhraseSink {
  struct Piece {
    std::string text;
    const UtteranceVoice *voice;
    uint64_t generation;
  };

  std::string name;
  mutable std::mutex m;
  std::condition_variable cv;
  std::string voicePath;
  std::vector<std::unique_ptr<UtteranceVoice>> voices;
  const UtteranceVoice *voice = nullptr;
  float rate = 0.0f;
  int32_t pitchHz = 82;
  int32_t volume = 100;
  bool phraseQueue = false;
  std::deque<Piece> pending;
  std::deque<UtterancePhrase *> queue;
  std::set<UtterancePhrase *> outstanding;
  bool inputClosed = true;
  bool stopped = false;
  bool busy = false;
  uint64_t busyGeneration = 0;
  int pollers = 0;
  std::atomic<bool> closing{false};
  std::atomic<uint64_t> generation{0};
  std::thread worker;
  // Worker-thread state: the piece being synthesised.
  uint64_t workGeneration = 0;
  const UtteranceVoice *workVoice = nullptr;

  void run();
  bool emit(std::unique_ptr<UtterancePhrase> phrase) override;
  bool aborted() const override;
  bool checkpoint() override;
  bool sleepMs(int64_t ms) override;
  bool waitGate(const std::string &name) override;
  SpeechParams params() override;
};

namespace utterance {

constexpr int kSampleRate = 16000;

void log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Length of the mark element <mark name="N"/> (N an optionally signed decimal
// number) starting at text[pos], or 0; its name goes to *name when non-null.
size_t markLength(const std::string &text, size_t pos, std::string *name);

void espeakSynthesize(const std::string &text, PhraseSink &sink);
bool espeakHasVoice(const std::string &voice);
char *espeakTranscribe(const std::string &text, const std::string &voice, int32_t limit);

void scriptedSynthesize(const std::string &text, PhraseSink &sink);
char *scriptedTranscribe(const std::string &text, int32_t limit);
bool scriptGateOpen(const std::string &name);

// A new C string (malloc) holding s; null on allocation failure.
char *newCString(const std::string &s);

}  // namespace utterance

#endif
