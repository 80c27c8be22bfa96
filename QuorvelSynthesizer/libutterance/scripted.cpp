// Scripted back end: phrases, words, marks, samples and timing all follow
// from the text, for exact tests of the engine's callers.
#include "engine.h"

#include <cerrno>
#include <cstdlib>
#include <map>

namespace {

// Turns a small script into phrases: words, marks, '|' as phrase break and directives in braces.
// scriptedSynthesize walks the text once, gathers words and samples in a Builder and hands the
// phrase to the sink at each '|' and once more at the end if something is left. scriptedTranscribe
// walks the same syntax but keeps only the spelling. Gates are shared by the whole process under
// gateMutex: utteranceScriptRelease adds a name, scriptGateOpen looks it up, and since no code
// takes a name out, a released gate stays open.
std::mutex gateMutex;
std::set<std::string> openGates;

// Longest phrase the script may build, in samples (about 52 minutes).
constexpr int64_t kMaxPhraseSamples = 50000000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A word also ends where a valid mark begins, so a mark needs no space before it. The index must
// be inside the text.
bool startsWord(const std::string &t, size_t i) {
  return !isSpace(t[i]) && t[i] != '|' && t[i] != '{' && utterance::markLength(t, i, nullptr) == 0;
}

// Accepts the string only if strtoll consumes it to the end and the value lies in lo..hi; on
// failure *out keeps its old value.
bool readInteger(const std::string &s, int64_t lo, int64_t hi, int64_t *out) {
  if (s.empty()) return false;
  errno = 0;
  char *end = nullptr;
  long long v = strtoll(s.c_str(), &end, 10);
  if (errno || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

struct Builder {
  std::unique_ptr<UtterancePhrase> phrase = std::make_unique<UtterancePhrase>();
  bool saw = true;
  int16_t value = 0;

  // Marks are stored in words too, so a phrase with a mark and no samples still counts as content
  // and is emitted.
  bool empty() const { return phrase->samples.empty() && phrase->words.empty(); }
  void addSamples(int64_t n) {
    int64_t have = static_cast<int64_t>(phrase->samples.size());
    if (have + n > kMaxPhraseSamples) {
      utterance::log(UTTERANCE_LOG_WARNING, "scripted voice: phrase longer than %lld samples cut",
                     (long long)kMaxPhraseSamples);
      // have never exceeds the limit, so the shortened n is at least 0.
      n = kMaxPhraseSamples - have;
    }
    phrase->samples.reserve(static_cast<size_t>(have + n));
    // The saw follows the index within the phrase, from -12800 at j = 0 to 12544 at j = 99, and so
    // keeps its place after a stretch of constant value.
    for (int64_t j = have; j < have + n; j++)
      phrase->samples.push_back(saw ? static_cast<int16_t>(((j % 100) - 50) * 256) : value);
  }
  // Only the phrase is replaced: saw and value carry over, so a {value} directive holds across
  // '|'.
  std::unique_ptr<UtterancePhrase> take() {
    auto p = std::move(phrase);
    p->finish();
    phrase = std::make_unique<UtterancePhrase>();
    return p;
  }
};

}  // namespace

namespace utterance {

bool scriptGateOpen(const std::string &name) {
  std::lock_guard<std::mutex> lock(gateMutex);
  return openGates.count(name) != 0;
}

void scriptedSynthesize(const std::string &t, PhraseSink &sink) {
  int64_t wordSamples = sink.params().voice.wordSamples;
  Builder b;
  size_t i = 0;
  while (i < t.size()) {
    std::string name;
    if (isSpace(t[i])) {
      i++;
    } else if (size_t len = markLength(t, i, &name)) {
      b.phrase->addWord(static_cast<int64_t>(b.phrase->samples.size()), name, true);
      i += len;
    } else if (t[i] == '|') {
      i++;
      // A leading or doubled '|' emits an empty phrase. A false answer from the sink ends the
      // synthesis at once.
      if (!sink.checkpoint() || !sink.emit(b.take())) return;
    } else if (t[i] == '{') {
      size_t close = t.find('}', i);
      if (close == std::string::npos) {
        log(UTTERANCE_LOG_WARNING, "scripted voice: '{' without '}' ignored");
        i++;
        continue;
      }
      std::string body = t.substr(i + 1, close - i - 1);
      i = close + 1;
      size_t sp = body.find(' ');
      std::string key = body.substr(0, sp), arg = sp == std::string::npos ? "" : body.substr(sp + 1);
      int64_t n = 0;
      // A known key with a bad or out-of-range argument fails its test here and falls through to
      // the warning at the end of the chain.
      if (key == "samples" && readInteger(arg, 0, kMaxPhraseSamples, &n)) {
        b.addSamples(n);
      } else if (key == "wordsamples" && readInteger(arg, 0, 1000000, &n)) {
        wordSamples = n;
      } else if (key == "delay" && readInteger(arg, 0, 600000, &n)) {
        if (!sink.sleepMs(n)) return;
      } else if (key == "wait" && !arg.empty()) {
        if (!sink.waitGate(arg)) return;
      } else if (key == "value" && arg == "saw") {
        b.saw = true;
      } else if (key == "value" && readInteger(arg, -32768, 32767, &n)) {
        b.saw = false;
        b.value = static_cast<int16_t>(n);
      } else if (key != "nophonemes") {
        log(UTTERANCE_LOG_WARNING, "scripted voice: directive '{%s}' ignored", body.c_str());
      }
    } else {
      size_t start = i;
      while (i < t.size() && startsWord(t, i)) i++;
      // The branches above took whatever startsWord refuses, so the word has at least one
      // character and the outer loop advances.
      b.phrase->addWord(static_cast<int64_t>(b.phrase->samples.size()), t.substr(start, i - start), false);
      b.addSamples(wordSamples);
    }
    if (sink.aborted()) return;
  }
  if (!b.empty() && sink.checkpoint()) sink.emit(b.take());
}

char *scriptedTranscribe(const std::string &t, int32_t limit) {
  // Found anywhere in the text, even after usable words, the directive makes the whole call fail.
  if (t.find("{nophonemes}") != std::string::npos) {
    log(UTTERANCE_LOG_ERROR, "libutteranceTranscribe: the scripted text asks for no transcription");
    return nullptr;
  }
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    std::string piece;
    if (isSpace(t[i])) {
      i++;
      continue;
    } else if (size_t len = markLength(t, i, nullptr)) {
      i += len;
      continue;
    } else if (t[i] == '|') {
      piece = "00";
      i++;
    } else if (t[i] == '{' && t.find('}', i) != std::string::npos) {
      i = t.find('}', i) + 1;
      continue;
    } else {
      size_t start = i;
      while (i < t.size() && startsWord(t, i)) i++;
      if (i == start) i++;  // a lone '{'
      piece = t.substr(start, i - start);
    }
    // Pieces are added whole or not at all: with limit 5, "AA BB CC" gives "AABB", as CC would
    // make 6. A limit of 0 or less means no limit.
    if (limit > 0 && out.size() + piece.size() > static_cast<size_t>(limit)) break;
    out += piece;
  }
  return newCString(out);
}

}  // namespace utterance

extern "C" void utteranceScriptRelease(const char *name) {
  if (!name) return;
  std::lock_guard<std::mutex> lock(gateMutex);
  // Nobody is notified here; a waiter learns of the release by asking scriptGateOpen again.
  openGates.insert(name);
}
