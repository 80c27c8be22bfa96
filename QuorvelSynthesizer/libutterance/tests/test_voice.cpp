// Voice files, voice bundles, speech parameters and the loggers.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine_fixture.h"

using namespace fixture;

namespace {

TEST(UtteranceVoice, BadVoicesAreRefusedWithAReason) {
  // The file text is written out unchanged as v.voice, and reason is a substring looked for in the
  // captured log, so a row may give just the start of a message.
  struct Case {
    const char *file;  // null: no file
    const char *reason;
  };
  // The rows reach different checks. A lone voice line leaves the back end empty, hence the quoted
  // empty name. The names with a slash fail the character filter before espeak-ng is asked, while
  // no-such-voice-zz passes the filter and fails at the lookup.
  const std::vector<Case> cases = {
      {nullptr, "cannot read voice file"},
      {"backend=festival\n", "unknown back end 'festival'"},
      {"voice=en\n", "unknown back end ''"},
      {"backend=espeak-ng\nvoice=no-such-voice-zz\n", "espeak-ng has no voice 'no-such-voice-zz'"},
      {"backend=espeak-ng\nvoice=/\n", "bad espeak-ng voice name '/'"},
      {"backend=espeak-ng\nvoice=../../etc/passwd\n", "bad espeak-ng voice name"},
      {"backend=scripted\nwpm=0\n", "bad wpm"},
      {"backend=scripted\npitch=abc\n", "bad pitch"},
      {"backend=scripted\nwordsamples=-1\n", "bad wordsamples"},
      {"backend scripted\n", "expected key=value"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    LogCapture log;
    std::string dir = tempDir();
    // Makes sure the null row finds no file, whatever the directory held before.
    std::filesystem::remove(dir + "/v.voice");
    if (c.file) writeFile(dir + "/v.voice", c.file);
    UtteranceChannel *ch = channelOpen("v");
    channelSetVoicePath(ch, dir.c_str());
    EXPECT_EQ(voiceLoad(ch, "v"), nullptr);
    EXPECT_NE(log.all().find(c.reason), std::string::npos) << log.all();
    channelClose(ch);
  }
  // A fresh channel has no voice path, so a well-formed name gets past the name check and stops at
  // the path check.
  LogCapture log;
  UtteranceChannel *ch = channelOpen("v");
  EXPECT_EQ(voiceLoad(ch, "v"), nullptr);
  EXPECT_NE(log.all().find("no voice path"), std::string::npos);
  // With a path set, the null results below cannot be put down to a missing path; they come from
  // the name check.
  channelSetVoicePath(ch, "/tmp");
  EXPECT_EQ(voiceLoad(ch, "../etc/passwd"), nullptr);
  EXPECT_EQ(voiceLoad(ch, ""), nullptr);
  channelClose(ch);
}

TEST(UtteranceVoice, BuiltBundlesLoad) {
  const std::string voices = std::string(BUILD_BIN_DIR) + "/../voices";
  // The base name has to agree in three places: the plist entry, the voice file in Resources and
  // the name the loaded voice reports.
  for (auto [bundle, base] : {std::pair{"English", "english"}, std::pair{"Scripted", "scripted"}}) {
    std::string contents = voices + "/" + bundle + ".bundle/Contents";
    std::ifstream plist(contents + "/Info.plist");
    // A missing plist reads as empty text, so it shows up as a failed search below.
    std::string text((std::istreambuf_iterator<char>(plist)), std::istreambuf_iterator<char>());
    // The search text includes the newline and tab between key and string, so a plist with the
    // same data but another layout fails here.
    EXPECT_NE(text.find("<key>QuorvelSpeechVoiceBaseName</key>\n\t<string>" + std::string(base) + "</string>"),
              std::string::npos);
    UtteranceChannel *ch = channelOpen("bundle");
    channelSetVoicePath(ch, (contents + "/Resources").c_str());
    UtteranceVoice *v = voiceLoad(ch, base);
    ASSERT_NE(v, nullptr) << bundle;
    EXPECT_STREQ(voiceGetName(v), base);
    EXPECT_EQ(channelSetVoice(ch, v), 0);
    channelClose(ch);
  }
}

TEST(UtteranceVoice, VoiceOfAnotherChannelIsRefused) {
  Channel a(kScripted), b(kScripted);
  std::string dir = tempDir();
  UtteranceVoice *va = voiceLoad(a.ch, "v");
  ASSERT_NE(va, nullptr);
  LogCapture log;
  // Both channels were built from the same voice text, yet the voice is refused, because ownership
  // is compared by channel pointer and not by settings.
  EXPECT_EQ(channelSetVoice(b.ch, va), -1);
  // A null voice takes the same error branch with a different message, so the text searched for
  // next must come from the call before.
  EXPECT_EQ(channelSetVoice(b.ch, nullptr), -1);
  EXPECT_NE(log.all().find("another channel"), std::string::npos);
}

TEST(UtteranceVoice, ParametersAreKeptInRange) {
  Channel ch("backend=scripted\nwpm=200\npitch=150\n");
  EXPECT_FLOAT_EQ(channelGetSpeakingRateWPM(ch.ch), 200.0f);
  EXPECT_EQ(channelGetPitch(ch.ch), 150);
  EXPECT_FLOAT_EQ(channelGetSpeakingRate(ch.ch), 0.0f);
  EXPECT_FLOAT_EQ(channelGetVolume(ch.ch), 100.0f);

  struct RateCase { float set; int result; float read; };
  // Finite rates are clamped to -40..40 and accepted, so 100 reads back as 40. NaN and infinity
  // are refused and leave the rate alone, which is why they read -40, the value set by the row
  // before them; the order matters.
  for (RateCase c : {RateCase{10, 0, 10}, RateCase{-5.5f, 0, -5.5f}, RateCase{100, 0, 40}, RateCase{-1e30f, 0, -40},
                     RateCase{NAN, -1, -40}, RateCase{INFINITY, -1, -40}}) {
    EXPECT_EQ(channelSetSpeakingRate(ch.ch, c.set), c.result) << c.set;
    EXPECT_FLOAT_EQ(channelGetSpeakingRate(ch.ch), c.read) << c.set;
  }
  // Pitch is clamped to 20..2000, so the two integer extremes land on the limits.
  for (auto [set, read] : {std::pair{440, 440}, {5, 20}, {INT32_MAX, 2000}, {INT32_MIN, 20}}) {
    channelSetPitch(ch.ch, set);
    EXPECT_EQ(channelGetPitch(ch.ch), read);
  }
  // The last row leaves the volume at 0, and the final check of this test relies on that.
  for (auto [set, read] : {std::pair{50, 50.0f}, {120, 100.0f}, {-3, 0.0f}}) {
    channelSetVolume(ch.ch, set);
    EXPECT_FLOAT_EQ(channelGetVolume(ch.ch), read);
  }
  // A new voice brings its own nominal pitch; rate and volume stay.
  std::string dir = tempDir();
  writeFile(dir + "/w.voice", "backend=scripted\nwpm=100\npitch=90\n");
  channelSetVoicePath(ch.ch, dir.c_str());
  ASSERT_EQ(channelSetVoice(ch.ch, voiceLoad(ch.ch, "w")), 0);
  EXPECT_EQ(channelGetPitch(ch.ch), 90);
  EXPECT_FLOAT_EQ(channelGetSpeakingRateWPM(ch.ch), 100.0f);
  EXPECT_FLOAT_EQ(channelGetVolume(ch.ch), 0.0f);
}

TEST(UtteranceLogger, GlobalLoggerAndCallback) {
  EXPECT_EQ(loggerGetGlobal(), nullptr);
  {
    LogCapture log;
    EXPECT_NE(loggerGetGlobal(), nullptr);
    // A null logger falls back to the installed global one, here the capture. The newline in the
    // expected text is not part of the format string.
    loggerLog(nullptr, UTTERANCE_LOG_INFO, "value %d", 42);
    EXPECT_EQ(log.all(), "value 42\n");
  }
  EXPECT_EQ(loggerGetGlobal(), nullptr);
  UtteranceLogger *sys = loggerNewSyslog("Quorvel");
  ASSERT_NE(sys, nullptr);
  loggerSetGlobal(sys);
  EXPECT_EQ(loggerGetGlobal(), sys);
  loggerFree(sys);  // freeing the installed logger uninstalls it
  EXPECT_EQ(loggerGetGlobal(), nullptr);
  EXPECT_EQ(loggerNewCallback(nullptr, nullptr), nullptr);
  char *v = libutteranceGetVersion();
  ASSERT_NE(v, nullptr);
  // Two dots mean a version of three parts, such as 1.2.3.
  EXPECT_EQ(std::count(v, v + strlen(v), '.'), 2) << v;
  // The version string belongs to the caller and is released with free.
  free(v);
}

}  // namespace
