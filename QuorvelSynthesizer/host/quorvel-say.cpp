// quorvel-say: speaks text through the QuorvelSynthesizer plug-in, playing the
// speech server's part: loads the plug-in bundle, opens a channel, loads a
// voice bundle, sets the properties and callbacks, speaks and waits until done.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <limits.h>
#include <mutex>
#include <string>
#include <vector>

#include "QuorvelSpeechEngine.h"
#include "libqplatform.h"

namespace {

// Found by this identifier rather than by a path, so the plug-in may lie in whichever registered
// folder holds it.
const char *kPluginId = "org.quorvel.speech.QuorvelSynthesizer";
const char *kDefaultVoice = "English";

// The plug-in's entry points, looked up in its shared object.
struct Engine {
  // Each pointer takes its type from the header's declaration through decltype, so calls through
  // it are checked against that signature. loadPlugin fills every field or ends the program, so
  // callers do not test them for null.
  decltype(&SEOpenSpeechChannel) open = nullptr;
  decltype(&SEUseVoice) useVoice = nullptr;
  decltype(&SECloseSpeechChannel) close = nullptr;
  decltype(&SESpeakCFString) speak = nullptr;
  decltype(&SECopyPhonemesFromText) copyPhonemes = nullptr;
  decltype(&SESetSpeechProperty) setProperty = nullptr;
};

// What the callbacks tell the main thread.
std::mutex doneMutex;
std::condition_variable doneCv;
// Guarded by doneMutex. The flag carries the news, not the notification: if speech ends before
// main begins to wait, the wait sees true and returns at once.
bool speechDone = false;
// Set while the options are parsed, before the plug-in is loaded, and only read after that, so it
// needs no lock.
bool printMarks = false;

// The flag changes under the lock so that it cannot change between main's test of it and main's
// sleep, which would lose the wakeup.
void onSpeechDone(SpeechChannelIdentifier, long) {
  std::lock_guard<std::mutex> lock(doneMutex);
  speechDone = true;
  doneCv.notify_all();
}

// Registered, but it writes nothing through its pointer arguments, so it hands nothing back to the
// plug-in.
void onTextDone(SpeechChannelIdentifier, long, const void **, unsigned long *, int32_t *) {}

void onSync(SpeechChannelIdentifier, long, uint32_t message) {
  if (printMarks) {
    printf("mark %u\n", message);
    // Standard output is block-buffered when it goes to a pipe or file; without the flush the
    // marks would not show as they are reached.
    fflush(stdout);
  }
}

void onError(SpeechChannelIdentifier, long, QPValue *error) {
  // A null error is reported as code 0 instead of being passed on; the 0L keeps both arms a long,
  // as %ld requires.
  fprintf(stderr, "quorvel-say: embedded command dropped (error %ld)\n", error ? QPErrorGetCode(error) : 0L);
}

// The open channel, closed by fail() so that no plug-in thread outlives main.
decltype(&SECloseSpeechChannel) closeChannel = nullptr;
// Non-zero only between a successful open and the matching close. main sets it back to 0 after
// closing, so fail() cannot close a channel twice.
SpeechChannelIdentifier openChannel = 0;

// Ends the process with status 1, so code after a failed check needs no else branch. exit does not
// unwind main, so references held there, such as the voice bundles, are left to the end of the
// process.
[[noreturn]] void fail(const std::string &message) {
  fprintf(stderr, "quorvel-say: %s\n", message.c_str());
  if (closeChannel && openChannel) closeChannel(openChannel);
  exit(1);
}

void usage(FILE *to) {
  fprintf(to,
          "usage: quorvel-say [-v voice] [-r wpm] [-p pitch] [--volume v] [-o file.aiff] [--marks] [text ...]\n"
          "       quorvel-say -v '?'            list the voices\n"
          "       quorvel-say --phonemes [text]  print the engine phonemes of the text\n"
          "Speaks the text given as arguments, or read from standard input.\n"
          "  -v, --voice NAME    voice bundle name (default %s)\n"
          "  -r, --rate WPM      speaking rate in words per minute\n"
          "  -p, --pitch BASE    base pitch in semitones (60 = middle C)\n"
          "      --volume V      volume from 0 to 1\n"
          "  -o, --output FILE   write an AIFF file (22050 Hz, mono, 16-bit) instead of playing\n"
          "      --marks         print sync marks ([[sync N]] in the text) as they are reached\n"
          "      --phonemes      print the phonemes instead of speaking\n"
          "      --verbose       keep the plug-in's diagnostic log on standard error\n"
          "Bundles are searched beside the program and in $QUORVEL_BUNDLE_PATH (colon-separated).\n",
          kDefaultVoice);
}

// Folders that may hold the plug-in and voice bundles: the build tree
// (bin/.. and bin/../voices) and the install tree (lib/quorvel[/voices]).
std::vector<std::string> bundleFolders() {
  // Order matters: findVoices keeps the first bundle of a name, so folders from the environment
  // come before those around the program and can override their voices. Whether a folder exists is
  // not checked here; findVoices passes over those it cannot open.
  std::vector<std::string> dirs;
  if (char *env = QPEnvCopy("QUORVEL_BUNDLE_PATH")) {
    std::string s = env;
    free(env);
    size_t b = 0;
    // Empty entries are dropped. For "a::b", b takes the values 0, 2 and 3, giving "a", nothing
    // and "b"; then b is 5, past the length of 4, and the loop ends.
    while (b <= s.size()) {
      size_t e = s.find(':', b);
      if (e == std::string::npos) e = s.size();
      if (e > b) dirs.push_back(s.substr(b, e - b));
      b = e + 1;
    }
  }
  char exe[PATH_MAX];
  // readlink does not terminate the string, so one byte is held back for the '\0'. On failure it
  // returns -1 and only the environment's folders remain.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    std::string bin = exe;
    // Two cuts at the last slash: /opt/q/bin/quorvel-say gives bin = /opt/q/bin and top = /opt/q.
    bin = bin.substr(0, bin.rfind('/'));
    std::string top = bin.substr(0, bin.rfind('/'));
    for (const std::string &d : {top, top + "/voices", top + "/" QUORVEL_LIBDIR "/quorvel",
                                 top + "/" QUORVEL_LIBDIR "/quorvel/voices"})
      dirs.push_back(d);
  }
  return dirs;
}

struct Voice {
  std::string name;  // bundle name without ".bundle"
  std::string baseName, backEnd;
  // The struct has no destructor and a copy takes no new reference, so each bundle must be
  // released just once, as main does at its end.
  QPValue *bundle;  // owned reference
};

// Gives null both for a missing key and for a value that is not a string. The text is borrowed
// from the value, so findVoices copies it into std::string fields.
const char *infoString(QPValue *bundle, const char *key) {
  QPValue *v = QPBundleGetValueForInfoDictionaryKey(bundle, key);
  return v && QPGetKind(v) == kQPKindString ? QPStringGetUTF8(v) : nullptr;
}

// Every voice bundle (a bundle naming a voice base name) in the folders, first one of a name wins.
std::vector<Voice> findVoices(const std::vector<std::string> &dirs) {
  std::vector<Voice> voices;
  for (const std::string &dir : dirs) {
    DIR *d = opendir(dir.c_str());
    if (!d) continue;
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      // The length must exceed 7, so an entry named just ".bundle", which would give an empty
      // voice name, is left out.
      if (n.size() > 7 && n.compare(n.size() - 7, 7, ".bundle") == 0) names.push_back(n);
    }
    closedir(d);
    // readdir promises no order; sorting fixes the order of the listing and decides which of two
    // names differing only in case is kept.
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
      std::string name = n.substr(0, n.size() - 7);
      bool seen = false;
      // Compares without regard to case, as the lookup in main does. Only accepted voices count as
      // seen, so a bundle turned down in one folder does not hide a usable one of the same name in
      // a later folder.
      for (auto &v : voices) seen = seen || strcasecmp(v.name.c_str(), name.c_str()) == 0;
      if (seen) continue;
      QPValue *b = QPBundleCreateWithPath((dir + "/" + n).c_str());
      if (!b) continue;
      const char *base = infoString(b, "QuorvelSpeechVoiceBaseName");
      // Without a base name the bundle is not a voice, and the reference just created has to be
      // given back before moving on.
      if (!base || !*base) {
        QPRelease(b);
        continue;
      }
      const char *kind = infoString(b, "QuorvelSpeechVoiceBackEnd");
      voices.push_back({name, base, kind ? kind : "", b});
    }
  }
  return voices;
}

Engine loadPlugin(const std::vector<std::string> &dirs) {
  // The folders are registered first because the lookup below goes by identifier and gets no path.
  for (const std::string &d : dirs) QPBundleAddSearchDirectory(d.c_str());
  QPValue *bundle = QPBundleGetWithIdentifier(kPluginId);
  if (!bundle) fail(std::string("plug-in bundle ") + kPluginId + " not found (set QUORVEL_BUNDLE_PATH to its folder)");
  QPValue *exe = QPBundleCopyExecutablePath(bundle);
  if (!exe) fail(std::string("plug-in bundle ") + QPBundleGetPath(bundle) + " has no shared object");
  // RTLD_NOW resolves the functions at load time, so a missing one is reported here and not in the
  // middle of speech. RTLD_LOCAL keeps the plug-in's symbols out of the lookup of other libraries.
  // The handle is never closed, so the pointers in Engine stay valid until the process ends.
  void *h = dlopen(QPStringGetUTF8(exe), RTLD_NOW | RTLD_LOCAL);
  if (!h) fail(std::string("cannot load the plug-in: ") + dlerror());
  QPRelease(exe);
  Engine e;
  auto sym = [&](const char *name) {
    void *p = dlsym(h, name);
    if (!p) fail(std::string("the plug-in lacks ") + name);
    return p;
  };
  e.open = reinterpret_cast<decltype(e.open)>(sym("SEOpenSpeechChannel"));
  e.useVoice = reinterpret_cast<decltype(e.useVoice)>(sym("SEUseVoice"));
  e.close = reinterpret_cast<decltype(e.close)>(sym("SECloseSpeechChannel"));
  e.speak = reinterpret_cast<decltype(e.speak)>(sym("SESpeakCFString"));
  e.copyPhonemes = reinterpret_cast<decltype(e.copyPhonemes)>(sym("SECopyPhonemesFromText"));
  e.setProperty = reinterpret_cast<decltype(e.setProperty)>(sym("SESetSpeechProperty"));
  return e;
}

// Returns only for a number within lo and hi, both included; anything else ends the program
// through fail().
double parseNumber(const char *text, const char *what, double lo, double hi) {
  char *end = nullptr;
  errno = 0;
  double v = strtod(text, &end);
  // Each test stops a different input: errno an overflow, end == text a word such as "abc", *end a
  // tail as in "180wpm". The isfinite test is needed because a NaN compares false with both bounds
  // and would pass the range check.
  if (errno || end == text || *end || !std::isfinite(v) || v < lo || v > hi)
    fail(std::string("bad ") + what + " '" + text + "' (" + std::to_string(lo) + " to " + std::to_string(hi) + ")");
  return v;
}

// Takes over the caller's reference to value and releases it before looking at the status, so it
// is given back on failure too. Callers pass a freshly created value and must not use it
// afterwards.
void setProperty(const Engine &e, SpeechChannelIdentifier ch, QPValue *key, QPValue *value, const char *what) {
  long status = e.setProperty(ch, key, value);
  QPRelease(value);
  if (status != 0) fail(std::string("cannot set the ") + what + " (status " + std::to_string(status) + ")");
}

void setFloat(const Engine &e, SpeechChannelIdentifier ch, QPValue *key, float v, const char *what) {
  // The number type has to match the C type behind the pointer, which is why v is a float
  // parameter and not the double that parseNumber returns.
  setProperty(e, ch, key, QPNumberCreate(kQPNumberFloatType, &v), what);
}

void setCallback(const Engine &e, SpeechChannelIdentifier ch, QPValue *key, void *fn) {
  // The function's address travels as a long inside a number object. This needs long to be as wide
  // as a pointer, as it is on 64-bit Linux.
  long v = reinterpret_cast<long>(fn);
  setProperty(e, ch, key, QPNumberCreate(kQPNumberLongType, &v), "callbacks");
}

}  // namespace

int main(int argc, char **argv) {
  // Starts at 1000, above any character code, so options without a short letter cannot collide
  // with 'v' or 'r' in the switch.
  enum { kMarks = 1000, kPhonemes, kVolume, kVerbose, kHelp };
  static const option longOptions[] = {
      {"voice", required_argument, nullptr, 'v'},   {"rate", required_argument, nullptr, 'r'},
      {"pitch", required_argument, nullptr, 'p'},   {"volume", required_argument, nullptr, kVolume},
      {"output", required_argument, nullptr, 'o'},  {"marks", no_argument, nullptr, kMarks},
      {"phonemes", no_argument, nullptr, kPhonemes}, {"verbose", no_argument, nullptr, kVerbose},
      {"help", no_argument, nullptr, kHelp},        {nullptr, 0, nullptr, 0}};
  std::string voiceName = kDefaultVoice, output;
  // These flags tell "not given" from a value that happens to be 0: --volume 0 must be passed on,
  // while without the option the property is not set at all.
  bool haveRate = false, havePitch = false, haveVolume = false, phonemes = false, verbose = false;
  double rate = 0, pitch = 0, volume = 0;
  int c;
  while ((c = getopt_long(argc, argv, "v:r:p:o:h", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'v': voiceName = optarg; break;
      case 'r': rate = parseNumber(optarg, "rate", 1, 2000); haveRate = true; break;
      case 'p': pitch = parseNumber(optarg, "pitch", 0, 127); havePitch = true; break;
      case kVolume: volume = parseNumber(optarg, "volume", 0, 1); haveVolume = true; break;
      case 'o': output = optarg; break;
      case kMarks: printMarks = true; break;
      case kPhonemes: phonemes = true; break;
      case kVerbose: verbose = true; break;
      case 'h': case kHelp: usage(stdout); return 0;
      default: usage(stderr); return 1;
    }
  }
  // The plug-in's diagnostic log stays quiet unless asked for (or set by the user).
  setenv("QUORVEL_LOG", verbose ? "stderr" : "off", verbose ? 1 : 0);

  std::vector<std::string> dirs = bundleFolders();
  std::vector<Voice> voices = findVoices(dirs);
  // Listing happens before the plug-in is loaded, so it needs only the voice bundles. An empty
  // list gives status 1.
  if (voiceName == "?") {
    for (const Voice &v : voices) printf("%-16s %s (%s)\n", v.name.c_str(), v.baseName.c_str(), v.backEnd.c_str());
    return voices.empty() ? 1 : 0;
  }
  const Voice *voice = nullptr;
  // Bundle names match in any case, base names only exactly. There is no break, so the last match
  // wins. The pointer refers into voices, which must not grow from here on.
  for (const Voice &v : voices)
    if (strcasecmp(v.name.c_str(), voiceName.c_str()) == 0 || v.baseName == voiceName) voice = &v;
  if (!voice) fail("unknown voice '" + voiceName + "' (quorvel-say -v '?' lists the voices)");

  std::string text;
  // A single "-" means standard input, but a "-" among other words is spoken as text. Arguments
  // are joined by one space each.
  if (optind < argc && !(optind + 1 == argc && strcmp(argv[optind], "-") == 0)) {
    for (int i = optind; i < argc; i++) text += (i > optind ? " " : "") + std::string(argv[i]);
  } else {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }

  // The probe opens without O_TRUNC: it creates a missing file but leaves the content of an
  // existing one alone.
  if (!output.empty()) {
    // The plug-in speaks silently into nothing when it cannot create the file: check first.
    int fd = open(output.c_str(), O_WRONLY | O_CREAT, 0666);
    if (fd < 0) fail("cannot write '" + output + "': " + strerror(errno));
    close(fd);
    char resolved[PATH_MAX];
    // realpath needs an existing file, which the open above has ensured. If it fails all the same,
    // the relative path is kept.
    if (output[0] != '/' && realpath(output.c_str(), resolved)) output = resolved;
  }

  Engine e = loadPlugin(dirs);
  SpeechChannelIdentifier ch = 0;
  long status = e.open(&ch);
  if (status != 0 || ch == 0) fail("cannot open a speech channel (status " + std::to_string(status) + ")");
  // From here on fail() also closes the channel. The failures above come before there is one to
  // close.
  closeChannel = e.close;
  openChannel = ch;
  VoiceSpec voiceSpec = {0, 0};
  status = e.useVoice(ch, &voiceSpec, voice->bundle);
  if (status != 0) {
    fail("voice '" + voice->name + "' could not be loaded (status " + std::to_string(status) + ")");
  }

  QPValue *qtext = QPStringCreate(text.c_str());
  if (!qtext) fail("the text is not valid UTF-8");
  // This branch returns before the properties and callbacks are set, so rate, pitch and volume
  // play no part in it. The string in ph is released once it is printed.
  if (phonemes) {
    QPValue *ph = nullptr;
    status = e.copyPhonemes(ch, qtext, &ph);
    QPRelease(qtext);
    if (status != 0 || !ph) {
      fail("no phonemes for the text (status " + std::to_string(status) + ")");
    }
    printf("%s\n", QPStringGetUTF8(ph));
    QPRelease(ph);
    e.close(ch);
    openChannel = 0;
    return 0;
  }

  if (haveRate) setFloat(e, ch, kSpeechRateProperty, static_cast<float>(rate), "rate");
  if (havePitch) setFloat(e, ch, kSpeechPitchBaseProperty, static_cast<float>(pitch), "pitch");
  if (haveVolume) setFloat(e, ch, kSpeechVolumeProperty, static_cast<float>(volume), "volume");
  if (!output.empty()) setProperty(e, ch, kSpeechOutputToFileURLProperty, QPURLCreateWithPath(output.c_str()), "output file");
  // The callbacks go in before speak, since the wait below ends only through onSpeechDone and
  // speech may finish quickly.
  setCallback(e, ch, kSpeechSpeechDoneCallBack, reinterpret_cast<void *>(&onSpeechDone));
  setCallback(e, ch, kSpeechTextDoneCallBack, reinterpret_cast<void *>(&onTextDone));
  setCallback(e, ch, kSpeechSyncCallBack, reinterpret_cast<void *>(&onSync));
  setCallback(e, ch, kSpeechErrorCFCallBack, reinterpret_cast<void *>(&onError));

  status = e.speak(ch, qtext, nullptr);
  QPRelease(qtext);
  // Refused text must end the program here, because the wait below counts on a done callback.
  if (status != 0) {
    fail("the plug-in refused the text (status " + std::to_string(status) + ")");
  }
  {
    // The inner block gives up doneMutex before the channel is closed, so a callback still running
    // then is not held up by main.
    std::unique_lock<std::mutex> lock(doneMutex);
    doneCv.wait(lock, [] { return speechDone; });
  }
  e.close(ch);  // closes the output file too
  openChannel = 0;
  // The bundles go last, after the channel that was given one of them is closed.
  for (const Voice &v : voices) QPRelease(v.bundle);
  return 0;
}
