// espeak-ng back end: real audio at 16 000 Hz, marks and words at plausible
// offsets, no markup injection, stop/start/flush, parameters, transcription.
#include <chrono>
#include <cmath>
#include <future>
#include <set>
#include <thread>

#include "engine_fixture.h"

using namespace fixture;
using namespace std::chrono_literals;

namespace {

double rms(const std::vector<int16_t> &s) {
  double sum = 0;
  for (int16_t v : s) sum += double(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / s.size());
}

std::vector<int16_t> join(const std::vector<Phrase> &phrases) {
  std::vector<int16_t> all;
  for (auto &p : phrases) all.insert(all.end(), p.samples.begin(), p.samples.end());
  return all;
}

std::vector<int16_t> speakAll(const std::string &text, float rate = 0, int volume = 100) {
  Channel ch(kEspeak);
  channelSetSpeakingRate(ch.ch, rate);
  channelSetVolume(ch.ch, volume);
  ch.speak(text);
  return join(pollAll(ch.ch));
}

// espeak-ng itself renders "Hello world" (en, 175 wpm) as 22675 samples at 22050 Hz.
TEST(UtteranceEspeak, HelloWorldIsRealSpeechAt16kHz) {
  std::vector<int16_t> s = speakAll("Hello world");
  const double expected = 22675.0 * 16000 / 22050;
  EXPECT_NEAR(s.size(), expected, expected * 0.1);
  EXPECT_GT(rms(s), 500.0);
  // Speech has energy between 100 and 4000 Hz: many zero crossings, not a DC offset.
  int crossings = 0;
  for (size_t i = 1; i < s.size(); i++) crossings += (s[i - 1] < 0) != (s[i] < 0);
  EXPECT_GT(crossings, 200);
}

TEST(UtteranceEspeak, MarksAndWordsReachTheWordList) {
  Channel ch(kEspeak);
  ch.speak("Hello <mark name=\"5\"/>world. Second <mark name=\"-1\"/>sentence<mark name=\"7\"/>");
  std::vector<Phrase> got = pollAll(ch.ch);
  ASSERT_EQ(got.size(), 2u) << "one phrase per clause";
  std::vector<std::pair<std::string, double>> marks;  // name, position as a fraction of its phrase
  for (auto &p : got) {
    for (auto &it : p.items) {
      ASSERT_GE(it.offset, 0);
      ASSERT_LE(it.offset + it.count, (int64_t)p.samples.size());
      if (it.mark) marks.push_back({it.text, double(it.offset) / p.samples.size()});
    }
  }
  ASSERT_EQ(marks.size(), 3u);
  EXPECT_EQ(marks[0].first, "5");
  EXPECT_GT(marks[0].second, 0.15);
  EXPECT_LT(marks[0].second, 0.7);
  EXPECT_EQ(marks[1].first, "-1");
  EXPECT_GT(marks[1].second, 0.15);
  EXPECT_LT(marks[1].second, 0.7);
  EXPECT_EQ(marks[2].first, "7");
  EXPECT_GT(marks[2].second, 0.7);
  // The words are there, in order, with their spelling.
  std::vector<std::string> words;
  for (auto &it : got[0].items)
    if (!it.mark) words.push_back(it.text);
  EXPECT_EQ(words, (std::vector<std::string>{"Hello", "world"}));
}

TEST(UtteranceEspeak, TextCannotInjectMarkup) {
  // A break element would add five seconds; escaped it is spoken as text.
  std::vector<int16_t> s = speakAll("<break time=\"5s\"/>hi");
  EXPECT_LT(s.size(), 16000u * 4);
  Channel ch(kEspeak);
  ch.speak("a <mark name='9'/> b &amp; <mark name=\"x\"/> <mark name=\"4\"/>c");
  std::vector<std::string> marks;
  for (auto &p : pollAll(ch.ch))
    for (auto &it : p.items)
      if (it.mark) marks.push_back(it.text);
  EXPECT_EQ(marks, (std::vector<std::string>{"4"}));
}

// Bytes that are not UTF-8 and control characters are not handed to espeak-ng
// (it reads uninitialised memory on them): they count as spaces, and the words
// around them keep their spelling.
TEST(UtteranceEspeak, MalformedBytesCountAsSpaces) {
  Channel ch(kEspeak);
  ch.speak("Hello \x94\x9a\x12" "world\xc0\xaf \xed\xa0\x80" "again");
  std::vector<std::string> words;
  size_t samples = 0;
  for (auto &p : pollAll(ch.ch)) {
    samples += p.samples.size();
    for (auto &it : p.items)
      if (!it.mark) words.push_back(it.text);
  }
  EXPECT_GT(samples, 8000u);
  EXPECT_EQ(words, (std::vector<std::string>{"Hello", "world", "again"}));
}

TEST(UtteranceEspeak, MarkOnlyTextGivesAnEmptyPhraseWithItsMark) {
  Channel ch(kEspeak);
  ch.speak("<mark name=\"3\"/>");
  std::vector<Phrase> got = pollAll(ch.ch);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].samples.empty());
  ASSERT_EQ(got[0].items.size(), 1u);
  EXPECT_EQ(got[0].items[0], (Item{true, "3", 0, 0}));
}

const char *kLong = "One, two, three, four, five, six, seven, eight, nine, ten, eleven, twelve, thirteen.";

TEST(UtteranceEspeak, FlushStopsALongText) {
  Channel ch(kEspeak);
  ch.speak(kLong);
  UtterancePhrase *p = channelPollPhraseQueueBlocking(ch.ch);
  ASSERT_NE(p, nullptr);
  phraseMarkForDeletion(p, UTTERANCE_PHRASE_RECLAIM);
  channelFlush(ch.ch);
  EXPECT_EQ(channelPollPhraseQueueBlocking(ch.ch), nullptr);
  ch.speak("Hi");
  std::vector<Phrase> got = pollAll(ch.ch);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_LT(got[0].samples.size(), 16000u);
}

TEST(UtteranceEspeak, StopSuspendsAndStartResumes) {
  Channel ch(kEspeak);
  ch.speak(kLong);
  UtterancePhrase *p = channelPollPhraseQueueBlocking(ch.ch);
  ASSERT_NE(p, nullptr);
  phraseMarkForDeletion(p, UTTERANCE_PHRASE_RECLAIM);
  channelStop(ch.ch);
  auto rest = std::async(std::launch::async, [&] { return pollAll(ch.ch); });
  EXPECT_EQ(rest.wait_for(150ms), std::future_status::timeout);
  channelStart(ch.ch);
  ASSERT_EQ(rest.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(rest.get().size(), 12u) << "the other twelve clauses";
}

TEST(UtteranceEspeak, RateAndVolumeChangeTheAudio) {
  std::vector<int16_t> normal = speakAll("This is a test of the speaking rate.");
  std::vector<int16_t> fast = speakAll("This is a test of the speaking rate.", 10);
  double ratio = double(fast.size()) / normal.size();
  EXPECT_GT(ratio, 0.35);
  EXPECT_LT(ratio, 0.75);
  std::vector<int16_t> quiet = speakAll("This is a test of the speaking rate.", 0, 50);
  double v = rms(quiet) / rms(normal);
  EXPECT_GT(v, 0.3);
  EXPECT_LT(v, 0.75);
}

// Fundamental frequency of the middle of s: the autocorrelation peak between 60 and 400 Hz.
double pitchOf(const std::vector<int16_t> &s) {
  const size_t n = 2048, from = s.size() / 2 - n / 2;
  double best = -1;
  int bestLag = 0;
  for (int lag = 16000 / 400; lag <= 16000 / 60; lag++) {
    double sum = 0;
    for (size_t i = from; i < from + n; i++) sum += double(s[i]) * s[i + lag];
    if (sum > best) best = sum, bestLag = lag;
  }
  return 16000.0 / bestLag;
}

TEST(UtteranceEspeak, PitchMovesTheFundamental) {
  auto at = [](int32_t hz) {
    Channel ch(kEspeak);
    channelSetPitch(ch.ch, hz);
    ch.speak("Aaaaah");
    return pitchOf(join(pollAll(ch.ch)));
  };
  // Half an octave up in the request is about half an octave up in the voice.
  double low = at(100), high = at(141);
  EXPECT_GT(high / low, 1.2) << low << " Hz vs " << high << " Hz";
  EXPECT_LT(high / low, 1.7) << low << " Hz vs " << high << " Hz";
}

// espeak-ng's waveform varies a little from run to run, but its timing does
// not: parallel channels give the phrases and word offsets of a lone one.
TEST(UtteranceEspeak, ParallelChannelsMatchASingleOne) {
  const std::string text = "Parallel speech, <mark name=\"1\"/>serialised inside the engine.";
  auto run = [&] {
    Channel ch(kEspeak);
    ch.speak(text);
    return pollAll(ch.ch);
  };
  std::vector<Phrase> alone = run();
  ASSERT_EQ(alone.size(), 2u);
  std::vector<std::future<std::vector<Phrase>>> runs;
  for (int i = 0; i < 4; i++) runs.push_back(std::async(std::launch::async, run));
  for (auto &r : runs) {
    std::vector<Phrase> got = r.get();
    ASSERT_EQ(got.size(), alone.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_NEAR(double(got[i].samples.size()), double(alone[i].samples.size()), 16.0);
      ASSERT_EQ(got[i].items.size(), alone[i].items.size());
      for (size_t k = 0; k < got[i].items.size(); k++) {
        EXPECT_EQ(got[i].items[k].text, alone[i].items[k].text);
        EXPECT_NEAR(double(got[i].items[k].offset), double(alone[i].items[k].offset), 16.0);
      }
      EXPECT_GT(rms(got[i].samples), 0.5 * rms(alone[i].samples));
    }
  }
}

TEST(UtteranceEspeak, TranscriptionUsesTheEngineSymbols) {
  Channel ch(kEspeak);
  char *t = libutteranceTranscribe("Hello world", 255, ch.ch);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "HXAXLLOUWWAXRRLLDD");
  free(t);
  const std::set<std::string> symbols = {"00", "0B", "AE", "EI", "AO", "AX", "II", "EH", "IH", "AI", "IX",
                                         "AA", "UW", "OU", "AU", "OI", "BB", "CH", "DD", "DH", "FF", "GG",
                                         "HX", "JH", "KK", "LL", "MM", "NN", "NX", "PP", "RR", "SS", "SH",
                                         "TT", "TH", "VV", "WW", "JY", "ZZ", "ZH"};
  char *p = libutteranceTranscribe("The quick brown fox, jumping over the lazy dog. Measure the church!", 255, nullptr);
  ASSERT_NE(p, nullptr);
  std::string s = p;
  free(p);
  ASSERT_EQ(s.size() % 2, 0u);
  EXPECT_NE(s.find("00"), std::string::npos) << "pauses between clauses: " << s;
  for (size_t i = 0; i < s.size(); i += 2) EXPECT_TRUE(symbols.count(s.substr(i, 2))) << s.substr(i, 2) << " in " << s;
  char *cut = libutteranceTranscribe("Hello world", 5, ch.ch);
  EXPECT_STREQ(cut, "HXAX");
  free(cut);
}

}  // namespace
