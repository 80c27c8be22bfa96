// Voices (voice files) and the speech parameters of a channel.
#include "engine.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Strips blanks, tabs and carriage returns from both ends, so lines ending in CR LF parse like the
// others. A string of nothing but these characters becomes empty.
std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Accepts a number only if the whole string is used up and the value lies in lo..hi, and writes
// *out only on success. For example "12x" stops at the x, and "1e400" overflows and sets errno.
bool parseNumber(const std::string &s, double lo, double hi, double *out) {
  // On an empty string strtod returns 0 with end at the terminator, which would pass as a valid 0
  // where lo is 0.
  if (s.empty()) return false;
  // strtod sets errno on a range error but does not clear it on success, so a stale value would
  // reject good input.
  errno = 0;
  char *end = nullptr;
  double v = strtod(s.c_str(), &end);
  // NaN compares false with both bounds, so the finiteness test is what stops it.
  if (errno || *end || !std::isfinite(v) || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Reads a voice file into settings; false with the reason in *why.
bool readVoiceFile(const std::string &path, VoiceSettings *s, std::string *why) {
  std::ifstream in(path);
  if (!in) {
    *why = "cannot read voice file " + path + ": " + strerror(errno);
    return false;
  }
  std::string line, backend;
  bool pitchGiven = false;
  int lineNo = 0;
  while (std::getline(in, line)) {
    lineNo++;
    line = trim(line);
    // A # starts a comment only as the first non-blank character. In "wpm=200 # fast" it stays in
    // the value, and the number is refused.
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      *why = path + ":" + std::to_string(lineNo) + ": expected key=value";
      return false;
    }
    // The split is at the first equals sign, so a value may contain more of them. A repeated key
    // overrides the earlier one.
    std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    double v = 0;
    if (key == "backend") {
      backend = value;
    } else if (key == "voice") {
      s->espeakVoice = value;
    } else if (key == "wpm") {
      if (!parseNumber(value, 1, 2000, &v)) {
        *why = path + ": bad wpm '" + value + "' (1 to 2000)";
        return false;
      }
      s->wpm = static_cast<float>(v);
    } else if (key == "pitch") {
      if (!parseNumber(value, 20, 2000, &v)) {
        *why = path + ": bad pitch '" + value + "' (20 to 2000 Hz)";
        return false;
      }
      // The fraction is cut off: 99.9 becomes 99, and the lower bound of 20 still holds.
      s->pitchHz = static_cast<int32_t>(v);
      pitchGiven = true;
    } else if (key == "wordsamples") {
      if (!parseNumber(value, 0, 1000000, &v)) {
        *why = path + ": bad wordsamples '" + value + "' (0 to 1000000)";
        return false;
      }
      s->wordSamples = static_cast<int64_t>(v);
    } else {
      utterance::log(UTTERANCE_LOG_WARNING, "voiceLoad: %s: unknown key '%s' ignored", path.c_str(), key.c_str());
    }
  }
  // The back end is settled after the whole file is read, so the order of keys does not matter. On
  // failure *s may be partly filled; voiceLoad then drops the voice that holds it.
  if (backend == "espeak-ng") {
    s->backend = Backend::Espeak;
    if (s->espeakVoice.empty()) {
      *why = path + ": empty espeak-ng voice";
      return false;
    }
    // A voice name, never a path: espeak-ng looks names up as files, and
    // crashes on some (e.g. "/").
    const bool plain = s->espeakVoice.size() <= 64 &&
                       s->espeakVoice.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                        "0123456789-_+") == std::string::npos;
    if (!plain) {
      *why = path + ": bad espeak-ng voice name '" + s->espeakVoice + "' (letters, digits, - _ +)";
      return false;
    }
  } else if (backend == "scripted") {
    s->backend = Backend::Scripted;
    // A scripted voice without a pitch line gets 100 Hz, while an espeak-ng voice keeps the pitch
    // VoiceSettings starts with.
    if (!pitchGiven) s->pitchHz = 100;
  } else {
    *why = path + ": unknown back end '" + backend + "' (espeak-ng or scripted)";
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

int channelSetVoicePath(UtteranceChannel *channel, const char *dir) {
  if (!channel || !dir) return -1;
  std::lock_guard<std::mutex> lock(channel->m);
  // Affects later loads only; voices already loaded keep their settings.
  channel->voicePath = dir;
  return 0;
}

// Loads name.voice from the channel's voice path and returns a pointer the channel owns. Each
// successful call adds a new voice, even for a name loaded before, and does not select it;
// channelSetVoice does that.
UtteranceVoice *voiceLoad(UtteranceChannel *channel, const char *name) {
  if (!channel || !name) {
    utterance::log(UTTERANCE_LOG_ERROR, "voiceLoad: no channel or no voice name");
    return nullptr;
  }
  std::string n = name;
  // The name becomes part of a file path, so a slash could lead out of the voice directory.
  if (n.empty() || n.find('/') != std::string::npos || n == "." || n == "..") {
    utterance::log(UTTERANCE_LOG_ERROR, "voiceLoad: bad voice name '%s'", name);
    return nullptr;
  }
  std::string dir;
  {
    // The path is copied under the lock and the lock released, so reading the file and asking
    // espeak-ng do not block other users of the channel. It is taken again to add the voice.
    std::lock_guard<std::mutex> lock(channel->m);
    dir = channel->voicePath;
  }
  if (dir.empty()) {
    utterance::log(UTTERANCE_LOG_ERROR, "voiceLoad: no voice path set for voice '%s'", name);
    return nullptr;
  }
  auto voice = std::make_unique<UtteranceVoice>();
  voice->owner = channel;
  voice->name = n;
  std::string why;
  if (!readVoiceFile(dir + "/" + n + ".voice", &voice->settings, &why)) {
    utterance::log(UTTERANCE_LOG_ERROR, "voiceLoad: voice '%s' not loaded: %s", name, why.c_str());
    return nullptr;
  }
  if (voice->settings.backend == Backend::Espeak && !utterance::espeakHasVoice(voice->settings.espeakVoice)) {
    utterance::log(UTTERANCE_LOG_ERROR, "voiceLoad: voice '%s' not loaded: espeak-ng has no voice '%s'", name,
                   voice->settings.espeakVoice.c_str());
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(channel->m);
  channel->voices.push_back(std::move(voice));
  // The list holds owning pointers, so the voice stays at this address when the list grows.
  return channel->voices.back().get();
}

int channelSetVoice(UtteranceChannel *channel, UtteranceVoice *voice) {
  if (!channel) return -1;
  if (!voice || voice->owner != channel) {
    utterance::log(UTTERANCE_LOG_ERROR, "channelSetVoice: %s", voice ? "voice of another channel" : "no voice");
    return -1;
  }
  std::lock_guard<std::mutex> lock(channel->m);
  channel->voice = voice;
  // Replaces a pitch set earlier with channelSetPitch, so a caller who wants another pitch must
  // set it after the voice. Rate and volume are left alone.
  channel->pitchHz = voice->settings.pitchHz;
  return 0;
}

// The string is part of the voice and lives no longer than it does.
const char *voiceGetName(const UtteranceVoice *voice) { return voice ? voice->name.c_str() : nullptr; }

float channelGetSpeakingRateWPM(UtteranceChannel *channel) {
  if (!channel) return 0.0f;
  std::lock_guard<std::mutex> lock(channel->m);
  return channel->voice ? channel->voice->settings.wpm : 175.0f;
}

float channelGetSpeakingRate(UtteranceChannel *channel) {
  if (!channel) return 0.0f;
  std::lock_guard<std::mutex> lock(channel->m);
  return channel->rate;
}

int channelSetSpeakingRate(UtteranceChannel *channel, float r) {
  if (!channel) return -1;
  // Without this check fmax would drop a NaN in favour of its other argument, and the rate would
  // silently become -40.
  if (!std::isfinite(r)) {
    utterance::log(UTTERANCE_LOG_ERROR, "channelSetSpeakingRate: rate not finite");
    return -1;
  }
  std::lock_guard<std::mutex> lock(channel->m);
  channel->rate = std::fmin(std::fmax(r, -40.0f), 40.0f);
  return 0;
}

int32_t channelGetPitch(UtteranceChannel *channel) {
  if (!channel) return 0;
  std::lock_guard<std::mutex> lock(channel->m);
  return channel->pitchHz;
}

int channelSetPitch(UtteranceChannel *channel, int32_t hz) {
  if (!channel) return -1;
  std::lock_guard<std::mutex> lock(channel->m);
  channel->pitchHz = hz < 20 ? 20 : hz > 2000 ? 2000 : hz;
  return 0;
}

float channelGetVolume(UtteranceChannel *channel) {
  if (!channel) return 0.0f;
  std::lock_guard<std::mutex> lock(channel->m);
  return static_cast<float>(channel->volume);
}

int channelSetVolume(UtteranceChannel *channel, int32_t percent) {
  if (!channel) return -1;
  std::lock_guard<std::mutex> lock(channel->m);
  channel->volume = percent < 0 ? 0 : percent > 100 ? 100 : percent;
  return 0;
}

// With no channel, or a channel without a voice, the default VoiceSettings pick the back end. The
// settings are copied under the lock, so the transcription itself runs without it.
char *libutteranceTranscribe(const char *text, int32_t limit, UtteranceChannel *channel) {
  if (!text) {
    utterance::log(UTTERANCE_LOG_ERROR, "libutteranceTranscribe: no text");
    return nullptr;
  }
  VoiceSettings s;
  if (channel) {
    std::lock_guard<std::mutex> lock(channel->m);
    if (channel->voice) s = channel->voice->settings;
  }
  if (s.backend == Backend::Scripted) return utterance::scriptedTranscribe(text, limit);
  return utterance::espeakTranscribe(text, s.espeakVoice, limit);
}

}  // extern "C"
