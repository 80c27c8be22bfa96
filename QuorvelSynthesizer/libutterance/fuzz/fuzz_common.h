// Helpers of the engine's fuzz targets.
#ifndef FUZZ_COMMON_H
#define FUZZ_COMMON_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "libutterance.h"

namespace fuzzing {

// A folder of this process for voice files.
inline const std::string &voiceDir() {
  static const std::string dir = [] {
    std::string d = "/tmp/utterance_fuzz_" + std::to_string(getpid());
    mkdir(d.c_str(), 0700);
    return d;
  }();
  return dir;
}

inline void writeVoice(const std::string &name, const std::string &text) {
  FILE *f = fopen((voiceDir() + "/" + name + ".voice").c_str(), "wb");
  if (!f) abort();
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// Engine messages are expected; keep them off the fuzzer's output.
inline void quiet() {
  static UtteranceLogger *logger = [] {
    UtteranceLogger *l = loggerNewCallback([](void *, int, const char *) {}, nullptr);
    loggerSetGlobal(l);
    return l;
  }();
  (void)logger;
}

// Speaks text on a new channel with the given voice file, polls every phrase
// and walks its word list.
inline void speak(const std::string &voiceFile, const std::string &text) {
  writeVoice("f", voiceFile);
  UtteranceChannel *ch = channelOpen("fuzz");
  channelSetVoicePath(ch, voiceDir().c_str());
  if (UtteranceVoice *v = voiceLoad(ch, "f")) {
    channelSetVoice(ch, v);
    channelUsePhraseQueue(ch, 1);
    channelSetInputText(ch, text.c_str(), 0);
    channelCloseInputTextQueue(ch);
    while (UtterancePhrase *p = channelPollPhraseQueueBlocking(ch)) {
      int32_t n = phraseGetSampleCount(p);
      for (UtteranceWord *w = phraseGetWordAtSampleOffset(p, -1); w; w = wordNext(w)) {
        if (wordGetSampleOffset(w) < 0 || wordGetSampleOffset(w) + wordGetSampleCount(w) > n) abort();
        free(wordIsMark(w));
      }
      phraseMarkForDeletion(p, UTTERANCE_PHRASE_RECLAIM);
    }
    free(libutteranceTranscribe(text.c_str(), 255, ch));
  }
  channelClose(ch);
}

}  // namespace fuzzing

#endif
