// Shared helpers of the engine tests: voice files, a log capture, polling.
#ifndef ENGINE_FIXTURE_H
#define ENGINE_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "libutterance.h"

namespace fixture {

// Lets a test go from script text to plain values in three steps. Channel writes a voice file into
// a directory of its own, loads it and turns the phrase queue on; speak hands over the text and
// closes the input; pollAll then copies each phrase and gives it back until the poll returns null.
// The copies hold no engine pointers, so they can be compared after the channel is closed.
// LogCapture stands beside this and gathers log lines, which may arrive from several threads,
// under its own mutex.
inline std::string tempDir() {
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string dir = std::string(TEST_TMP_DIR) + "/utterance_" + info->test_suite_name() + "_" + info->name() + "_" +
                    std::to_string(getpid());
  std::filesystem::create_directories(dir);
  return dir;
}

inline void writeFile(const std::string &path, const std::string &text) {
  std::ofstream(path) << text;
}

// Collects every engine log line while alive.
class LogCapture {
 public:
  // The logger becomes global only in the body, once m_ and lines_, declared after logger_ and
  // needed by add, are constructed.
  LogCapture() : logger_(loggerNewCallback(&LogCapture::add, this)) { loggerSetGlobal(logger_); }
  ~LogCapture() {
    // Detached before it is freed, so the global logger never points at freed memory.
    loggerSetGlobal(nullptr);
    loggerFree(logger_);
  }
  std::string all() {
    std::lock_guard<std::mutex> l(m_);
    std::string s;
    for (auto &x : lines_) s += x + "\n";
    return s;
  }

 private:
  static void add(void *ctx, int, const char *msg) {
    auto *self = static_cast<LogCapture *>(ctx);
    std::lock_guard<std::mutex> l(self->m_);
    self->lines_.push_back(msg);
  }
  UtteranceLogger *logger_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

// A channel with a voice made from the given voice-file text.
struct Channel {
  UtteranceChannel *ch = nullptr;
  explicit Channel(const std::string &voiceFile) {
    // Tests open several channels, some in parallel, so the atomic number keeps their voice
    // directories apart.
    static std::atomic<int> serial{0};
    std::string dir = tempDir() + "/c" + std::to_string(serial++);
    std::filesystem::create_directories(dir);
    writeFile(dir + "/v.voice", voiceFile);
    ch = channelOpen("test");
    channelSetVoicePath(ch, dir.c_str());
    UtteranceVoice *v = voiceLoad(ch, "v");
    // EXPECT, because googletest's ASSERT macros return from the function and do not compile in a
    // constructor.
    EXPECT_NE(v, nullptr);
    EXPECT_EQ(channelSetVoice(ch, v), 0);
    channelUsePhraseQueue(ch, 1);
  }
  ~Channel() { channelClose(ch); }
  void speak(const std::string &text) {
    ASSERT_EQ(channelSetInputText(ch, text.c_str(), 0), 0);
    // Without the close, pollAll would wait for more text after the last phrase.
    channelCloseInputTextQueue(ch);
  }
};

// With 1000 samples a word, "hello world" gives 2000 samples and its second word starts at 1000.
inline const char *kScripted = "backend=scripted\nwpm=180\npitch=100\nwordsamples=1000\n";
inline const char *kEspeak = "backend=espeak-ng\nvoice=en\nwpm=175\npitch=82\n";

struct Item {
  bool mark;
  std::string text;
  int64_t offset, count;
  bool operator==(const Item &o) const {
    return mark == o.mark && text == o.text && offset == o.offset && count == o.count;
  }
};

struct Phrase {
  std::vector<int16_t> samples;
  std::vector<Item> items;
};

inline Phrase copyPhrase(UtterancePhrase *p) {
  Phrase r;
  const int16_t *s = phraseGetSamples(p);
  r.samples.assign(s, s + phraseGetSampleCount(p));
  for (UtteranceWord *w = phraseGetFirstWord(p); w; w = wordNext(w)) {
    // wordIsMark gives a string the caller must free, or null for an ordinary word.
    char *name = wordIsMark(w);
    r.items.push_back({name != nullptr, wordGetText(w), wordGetSampleOffset(w), wordGetSampleCount(w)});
    free(name);
  }
  return r;
}

// Polls until the engine ends the input, handing every phrase back.
inline std::vector<Phrase> pollAll(UtteranceChannel *ch) {
  std::vector<Phrase> out;
  while (UtterancePhrase *p = channelPollPhraseQueueBlocking(ch)) {
    // The copy has to come first, as the phrase must not be read once it is handed back.
    out.push_back(copyPhrase(p));
    phraseMarkForDeletion(p, UTTERANCE_PHRASE_RECLAIM);
  }
  return out;
}

}  // namespace fixture

#endif
