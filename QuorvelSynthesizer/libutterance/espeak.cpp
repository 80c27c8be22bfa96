// espeak-ng back end: clause-by-clause synthesis, resampling to 16 000 Hz,
// word and mark events, and transcription into the engine's phoneme symbols.
#include "engine.h"

#include <espeak-ng/speak_lib.h>
#include <soxr.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>

namespace {

// espeak-ng keeps global state and is not thread-safe: every call into it
// happens under this lock.
std::mutex espeakMutex;
int espeakRate = 0;            // espeak-ng's sample rate, 0 before set-up, -1 after a failed one
std::string espeakCurrentVoice;  // voice last selected in espeak-ng

struct Event {
  int64_t sample;
  bool mark;
  std::string text;
};

// What the synthesis callback collects for one clause (set under espeakMutex).
struct Collect {
  std::vector<int16_t> samples;
  std::vector<Event> events;
  const std::string *ssml = nullptr;
  PhraseSink *sink = nullptr;
};
Collect *collecting = nullptr;

// The UTF-8 characters [from, from + count) of s (character positions).
std::string utf8Slice(const std::string &s, int from, int count) {
  size_t i = 0;
  int ch = 0;
  auto next = [&](size_t k) {
    k++;
    while (k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) k++;
    return k;
  };
  while (i < s.size() && ch < from) {
    i = next(i);
    ch++;
  }
  size_t b = i;
  while (i < s.size() && ch < from + count) {
    i = next(i);
    ch++;
  }
  return s.substr(b, i - b);
}

int synthCallback(short *wav, int count, espeak_EVENT *events) {
  Collect *c = collecting;
  if (!c) return 1;
  if (wav && count > 0) c->samples.insert(c->samples.end(), wav, wav + count);
  for (espeak_EVENT *e = events; e && e->type != espeakEVENT_LIST_TERMINATED; e++) {
    if (e->type == espeakEVENT_WORD)
      c->events.push_back({e->sample, false, utf8Slice(*c->ssml, e->text_position - 1, e->length)});
    else if (e->type == espeakEVENT_MARK && e->id.name)
      c->events.push_back({e->sample, true, e->id.name});
  }
  return c->sink && c->sink->aborted() ? 1 : 0;
}

// Sets espeak-ng up once; call under espeakMutex. False when it cannot run.
bool ready() {
  if (espeakRate == 0) {
    int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
    if (rate <= 0) {
      espeakRate = -1;
      utterance::log(UTTERANCE_LOG_ERROR, "espeak-ng: initialisation failed (no espeak-ng-data?)");
    } else {
      espeakRate = rate;
      espeak_SetSynthCallback(synthCallback);
    }
  }
  return espeakRate > 0;
}

// Selects voice in espeak-ng; call under espeakMutex.
bool selectVoice(const std::string &voice) {
  if (voice == espeakCurrentVoice) return true;
  if (espeak_SetVoiceByName(voice.c_str()) != EE_OK) return false;
  espeakCurrentVoice = voice;
  return true;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

struct Clause {
  std::string text;  // input text with mark elements
  std::vector<std::string> marks;
  bool speakable = false;  // holds a character outside marks and white space
};

// Splits text after . , ; : ! ? followed by white space (and long runs at a
// space); clauses with nothing to speak join the one before.
std::vector<Clause> splitClauses(const std::string &text) {
  std::vector<Clause> out;
  Clause cur;
  auto push = [&] {
    if (cur.text.empty()) return;
    if (!cur.speakable && !out.empty()) {
      out.back().text += cur.text;
      out.back().marks.insert(out.back().marks.end(), cur.marks.begin(), cur.marks.end());
    } else {
      out.push_back(std::move(cur));
    }
    cur = Clause();
  };
  size_t i = 0;
  while (i < text.size()) {
    std::string name;
    if (size_t len = utterance::markLength(text, i, &name)) {
      cur.text.append(text, i, len);
      cur.marks.push_back(name);
      i += len;
      continue;
    }
    char c = text[i++];
    cur.text += c;
    if (!isSpace(c)) cur.speakable = true;
    bool end = strchr(".,;:!?", c) && (i == text.size() || isSpace(text[i]));
    if (end || (cur.text.size() > 400 && isSpace(c))) push();
  }
  push();
  return out;
}

// Length of the well-formed UTF-8 sequence at text[i] (shortest form, no
// surrogates, at most U+10FFFF), or 0.
size_t utf8Length(const std::string &text, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const auto cont = [&](size_t k) { return i + k < text.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

// The clause as espeak-ng SSML: mark elements kept, every other '<' and '&'
// escaped. Bytes that are not UTF-8 and control characters become spaces:
// espeak-ng reads uninitialised memory on malformed input.
std::string toSsml(const std::string &text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (size_t len = utterance::markLength(text, i, nullptr)) {
      out.append(text, i, len);
      i += len;
      continue;
    }
    size_t len = utf8Length(text, i);
    if (len > 1) {
      out.append(text, i, len);
      i += len;
      continue;
    }
    char c = text[i++];
    if (c == '<')
      out += "&lt;";
    else if (c == '&')
      out += "&amp;";
    else if (len == 0 || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      out += ' ';
    else
      out += c;
  }
  return out;
}

// Resamples 16-bit mono from rate to 16 000 Hz.
std::vector<int16_t> resample(const std::vector<int16_t> &in, int rate) {
  if (in.empty()) return {};
  if (rate == utterance::kSampleRate) return in;
  size_t olen = static_cast<size_t>(std::ceil(in.size() * (double)utterance::kSampleRate / rate)) + 16;
  std::vector<int16_t> out(olen);
  size_t done = 0;
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t err = soxr_oneshot(rate, utterance::kSampleRate, 1, in.data(), in.size(), nullptr, out.data(),
                                  olen, &done, &io, &q, nullptr);
  if (err) {
    utterance::log(UTTERANCE_LOG_ERROR, "espeak-ng: resampling failed: %s", err);
    return {};
  }
  out.resize(done);
  return out;
}

}  // namespace

namespace utterance {

bool espeakHasVoice(const std::string &voice) {
  std::lock_guard<std::mutex> lock(espeakMutex);
  return ready() && selectVoice(voice);
}

void espeakSynthesize(const std::string &text, PhraseSink &sink) {
  for (Clause &clause : splitClauses(text)) {
    if (!sink.checkpoint()) return;
    SpeechParams p = sink.params();
    auto phrase = std::make_unique<UtterancePhrase>();
    Collect c;
    int rate = kSampleRate;
    if (clause.speakable) {
      std::string ssml = toSsml(clause.text);
      c.ssml = &ssml;
      c.sink = &sink;
      std::lock_guard<std::mutex> lock(espeakMutex);
      if (!ready()) return;
      if (!selectVoice(p.voice.espeakVoice)) {
        log(UTTERANCE_LOG_ERROR, "espeak-ng: cannot select voice '%s'", p.voice.espeakVoice.c_str());
        return;
      }
      // words per minute = nominal x 2^(r/10); espeak-ng pitch = 50 + 55 x log2(hz / nominal hz),
      // limited to 0..100 (50 is the voice's base pitch, 55 steps raise it by about an octave).
      double wpm = p.voice.wpm * std::exp2(p.rate / 10.0);
      int espeakWpm = static_cast<int>(std::lround(std::clamp(wpm, (double)espeakRATE_MINIMUM, (double)espeakRATE_MAXIMUM)));
      double steps = 50.0 + 55.0 * std::log2(double(p.pitchHz) / p.voice.pitchHz);
      int pitch = static_cast<int>(std::lround(std::clamp(steps, 0.0, 100.0)));
      espeak_SetParameter(espeakRATE, espeakWpm, 0);
      espeak_SetParameter(espeakPITCH, pitch, 0);
      espeak_SetParameter(espeakVOLUME, std::clamp(p.volume, 0, 100), 0);
      collecting = &c;
      espeak_ERROR err = espeak_Synth(ssml.c_str(), ssml.size() + 1, 0, POS_CHARACTER, 0,
                                      espeakCHARS_UTF8 | espeakSSML | espeakENDPAUSE, nullptr, nullptr);
      collecting = nullptr;
      rate = espeakRate;
      if (err != EE_OK && !sink.aborted()) log(UTTERANCE_LOG_ERROR, "espeak-ng: synthesis failed (%d)", (int)err);
    }
    if (sink.aborted()) return;
    phrase->samples = resample(c.samples, rate);
    std::vector<std::string> missing = clause.marks;
    for (const Event &e : c.events) {
      int64_t at = static_cast<int64_t>(std::llround(e.sample * (double)kSampleRate / rate));
      phrase->addWord(at, e.text, e.mark);
      if (e.mark) {
        auto it = std::find(missing.begin(), missing.end(), e.text);
        if (it != missing.end()) missing.erase(it);
      }
    }
    // A mark espeak-ng did not report still reaches the caller, at the clause end.
    for (const std::string &m : missing) phrase->addWord(static_cast<int64_t>(phrase->samples.size()), m, true);
    phrase->finish();
    if (!sink.emit(std::move(phrase))) return;
  }
}

}  // namespace utterance

// ---- transcription ----

namespace {

// espeak-ng phoneme names (stress marks removed) to the engine's symbols.
const std::map<std::string, std::string> &phonemeMap() {
  static const std::map<std::string, std::string> m = {
      {"a", "AE"}, {"aa", "AA"}, {"a#", "AX"}, {"A:", "AA"}, {"A@", "AARR"}, {"A", "AA"},
      {"aI", "AI"}, {"aI@", "AIAX"}, {"aI3", "AIAX"}, {"aU", "AU"}, {"aU@", "AUAX"},
      {"e", "EH"}, {"E", "EH"}, {"e@", "EHRR"}, {"eI", "EI"}, {"e#", "EH"}, {"E2", "EH"}, {"E:", "EH"},
      {"i", "II"}, {"i:", "II"}, {"i@", "IIAX"}, {"i@3", "IIAX"}, {"I", "IH"}, {"I2", "IX"}, {"I#", "IX"},
      {"0", "AA"}, {"O", "AO"}, {"O:", "AO"}, {"O@", "AORR"}, {"o@", "AORR"}, {"oU", "OU"}, {"o", "OU"},
      {"OI", "OI"}, {"u", "UW"}, {"u:", "UW"}, {"U", "UW"}, {"U@", "UWRR"}, {"V", "AX"},
      {"@", "AX"}, {"@2", "AX"}, {"@5", "AX"}, {"@L", "AXLL"}, {"3", "AXRR"}, {"3:", "AXRR"},
      {"p", "PP"}, {"b", "BB"}, {"t", "TT"}, {"d", "DD"}, {"k", "KK"}, {"g", "GG"}, {"f", "FF"},
      {"v", "VV"}, {"T", "TH"}, {"D", "DH"}, {"s", "SS"}, {"z", "ZZ"}, {"S", "SH"}, {"Z", "ZH"},
      {"h", "HX"}, {"m", "MM"}, {"n", "NN"}, {"N", "NX"}, {"l", "LL"}, {"r", "RR"}, {"j", "JY"},
      {"w", "WW"}, {"tS", "CH"}, {"dZ", "JH"}, {"t#", "TT"}, {"d#", "DD"}, {"r-", "RR"}, {"l/", "LL"},
      {"n-", "NN"}, {"m-", "MM"}, {"x", "KK"}, {"z#", "ZZ"}, {"s#", "SS"}, {"?", ""},
  };
  return m;
}

// Appends the symbols of one espeak-ng phoneme token.
void mapToken(std::string token, std::string &out) {
  token.erase(std::remove_if(token.begin(), token.end(), [](char c) { return c == '\'' || c == ',' || c == '%' || c == '='; }),
              token.end());
  if (token.empty()) return;
  if (token[0] == '_') {
    out += "00";
    return;
  }
  const auto &m = phonemeMap();
  size_t i = 0;
  while (i < token.size()) {
    size_t best = 0;
    const std::string *sym = nullptr;
    for (size_t len = std::min<size_t>(4, token.size() - i); len > 0; len--) {
      auto it = m.find(token.substr(i, len));
      if (it != m.end()) {
        best = len;
        sym = &it->second;
        break;
      }
    }
    if (!sym) {
      i++;  // a symbol of another language with no counterpart
      continue;
    }
    out += *sym;
    i += best;
  }
}

}  // namespace

namespace utterance {

// Cuts a symbol string to at most limit bytes, at a symbol boundary.
static std::string limitSymbols(std::string s, int32_t limit) {
  if (limit > 0 && s.size() > static_cast<size_t>(limit)) s.resize(static_cast<size_t>(limit) & ~size_t(1));
  return s;
}

char *espeakTranscribe(const std::string &text, const std::string &voice, int32_t limit) {
  std::vector<std::string> clauses;
  {
    std::lock_guard<std::mutex> lock(espeakMutex);
    if (!ready()) return nullptr;
    if (!selectVoice(voice)) {
      log(UTTERANCE_LOG_ERROR, "libutteranceTranscribe: cannot select espeak-ng voice '%s'", voice.c_str());
      return nullptr;
    }
    const void *p = text.c_str();
    while (p) {
      const char *r = espeak_TextToPhonemes(&p, espeakCHARS_UTF8, '|' << 8);
      if (r) clauses.emplace_back(r);
    }
  }
  std::string out;
  for (const std::string &clause : clauses) {
    if (!out.empty()) out += "00";
    std::string token;
    for (char c : clause) {
      if (c == '|' || c == ' ') {
        mapToken(token, out);
        token.clear();
      } else {
        token += c;
      }
    }
    mapToken(token, out);
  }
  // One symbol per pause, none at either end.
  std::string merged;
  for (size_t i = 0; i + 2 <= out.size(); i += 2) {
    std::string sym = out.substr(i, 2);
    if (sym == "00" && (merged.empty() || merged.compare(merged.size() - 2, 2, "00") == 0)) continue;
    merged += sym;
  }
  if (merged.size() >= 2 && merged.compare(merged.size() - 2, 2, "00") == 0) merged.resize(merged.size() - 2);
  return newCString(limitSymbols(merged, limit));
}

}  // namespace utterance
