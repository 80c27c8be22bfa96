// Scripted back end: phrases, words, marks, samples and timing follow the script exactly;
// the phrase queue protocol (stop, start, flush, close) on top of it.
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "engine_fixture.h"

using namespace fixture;
using namespace std::chrono_literals;

namespace {

// Drives whole channels with scripts whose outcome can be worked out by hand, so counts, offsets
// and sample values are compared exactly. The first tests cover script content, the middle ones
// the queue protocol, the last ones refused input, hand-back, transcription and parallel channels.
// To test blocking, a poll runs in a second thread: a short wait that times out shows it is held,
// then one event such as a release, start, flush or close must let it finish. Gates stay open once
// released, so each test that waits on one uses its own name.
struct ScriptCase {
  const char *script;
  std::vector<std::pair<int32_t, std::vector<Item>>> phrases;  // sample count, word list
};

TEST(UtteranceScripted, ScriptGivesExactPhrases) {
  // A word's count runs to the next item or the phrase end, so {samples 5} after x stretches it
  // from 10 to 15. A mark counts 0 and sits at the samples built so far. A closing '|' adds no
  // further phrase, since the empty rest is not emitted: "||" gives two phrases, not three.
  const std::vector<ScriptCase> cases = {
      {"{samples 3000}", {{3000, {}}}},
      {"|{samples 5}", {{0, {}}, {5, {}}}},
      {"<mark name=\"-1\"/>|", {{0, {{true, "-1", 0, 0}}}}},
      {"hello world", {{2000, {{false, "hello", 0, 1000}, {false, "world", 1000, 1000}}}}},
      {"a <mark name=\"7\"/>b|c",
       {{2000, {{false, "a", 0, 1000}, {true, "7", 1000, 0}, {false, "b", 1000, 1000}}},
        {1000, {{false, "c", 0, 1000}}}}},
      {"{wordsamples 10}x{samples 5}<mark name=\"2147483647\"/>",
       {{15, {{false, "x", 0, 15}, {true, "2147483647", 15, 0}}}}},
      {"", {}},
      {"  \n ", {}},
      {"||", {{0, {}}, {0, {}}}},
      // Not the exact mark element: spoken as a word.
      {"<mark name='3'/>", {{2000, {{false, "<mark", 0, 1000}, {false, "name='3'/>", 1000, 1000}}}}},
      {"{bogus 1}{samples 2}", {{2, {}}}},
  };
  for (const ScriptCase &c : cases) {
    SCOPED_TRACE(c.script);
    Channel ch(kScripted);
    ch.speak(c.script);
    std::vector<Phrase> got = pollAll(ch.ch);
    // Fatal, because the loop below uses the index of got for c.phrases as well.
    ASSERT_EQ(got.size(), c.phrases.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].samples.size(), static_cast<size_t>(c.phrases[i].first));
      EXPECT_EQ(got[i].items, c.phrases[i].second) << "phrase " << i;
    }
  }
}

TEST(UtteranceScripted, SampleValuesFollowThePattern) {
  Channel ch(kScripted);
  // The first phrase has 250 + 3 + 1 = 254 samples; the last directives show that a new constant
  // applies after the break.
  ch.speak("{samples 250}{value -7}{samples 3}{value saw}{samples 1}|{value 32767}{samples 2}");
  std::vector<Phrase> got = pollAll(ch.ch);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].samples.size(), 254u);
  for (int j = 0; j < 250; j++) ASSERT_EQ(got[0].samples[j], ((j % 100) - 50) * 256) << j;
  EXPECT_EQ(got[0].samples[250], -7);
  EXPECT_EQ(got[0].samples[252], -7);
  // The saw resumes by index, not where it left off: sample 253 is (53 - 50) * 256 = 768.
  EXPECT_EQ(got[0].samples[253], ((253 % 100) - 50) * 256);
  EXPECT_EQ(got[1].samples, (std::vector<int16_t>{32767, 32767}));
}

// Items: a [0,100), mark 1 at 100, b [100,200), mark 2 at 200 (the end).
TEST(UtteranceScripted, WordAtSampleOffsetAndExactlyOnceWalk) {
  Channel ch(kScripted);
  ch.speak("{wordsamples 100}a <mark name=\"1\"/>b <mark name=\"2\"/>");
  UtterancePhrase *p = channelPollPhraseQueueBlocking(ch.ch);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(phraseGetSampleCount(p), 200);
  auto textAt = [&](int64_t off) -> std::string {
    UtteranceWord *w = phraseGetWordAtSampleOffset(p, off);
    return w ? wordGetText(w) : "(null)";
  };
  // An offset before the start gives the first item. At 100 both mark 1 and b begin, and the mark,
  // first in the list, is found. 200 is one past the last sample and still reaches the closing
  // mark; 201 reaches nothing.
  const std::vector<std::pair<int64_t, std::string>> at = {
      {-1, "a"}, {0, "a"}, {99, "a"}, {100, "1"}, {150, "b"}, {199, "b"}, {200, "2"}, {201, "(null)"}};
  for (auto &[off, want] : at) EXPECT_EQ(textAt(off), want) << off;

  // Walks the phrase as a player would, chunk by chunk, and expects each mark once whatever the
  // chunk size. 7 and 64 do not divide 200, so their last chunk is cut short.
  for (int64_t chunk : {1, 7, 64, 100, 200}) {
    std::vector<std::pair<std::string, int64_t>> reported;  // mark, chunk start
    for (int64_t s = 0; s < 200; s += chunk) {
      int64_t e = std::min<int64_t>(s + chunk, 200);
      // The item at the chunk's end belongs to the next chunk, so the walk stops before it. The
      // last chunk has no successor and walks to the list's end; otherwise mark 2 at offset 200
      // would be lost.
      UtteranceWord *stop = e == 200 ? nullptr : phraseGetWordAtSampleOffset(p, e);
      for (UtteranceWord *w = phraseGetWordAtSampleOffset(p, s); w && w != stop; w = wordNext(w)) {
        if (char *name = wordIsMark(w)) {
          reported.push_back({name, s});
          free(name);
        }
      }
    }
    ASSERT_EQ(reported.size(), 2u) << chunk;
    EXPECT_EQ(reported[0].first, "1");
    EXPECT_LE(reported[0].second, 100);
    // With the line before, this pins mark 1 to the chunk that holds sample 100: for size 64 that
    // is 64 to 128, for size 100 the one starting at 100.
    EXPECT_GT(reported[0].second + chunk, 100);
    EXPECT_EQ(reported[1].first, "2");
  }
  phraseMarkForDeletion(p, UTTERANCE_PHRASE_RECLAIM);
  EXPECT_EQ(channelPollPhraseQueueBlocking(ch.ch), nullptr);
}

TEST(UtteranceScripted, DelayHoldsThePoll) {
  Channel ch(kScripted);
  ch.speak("{samples 10}|{delay 150}{samples 20}");
  auto t0 = std::chrono::steady_clock::now();
  std::vector<Phrase> got = pollAll(ch.ch);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].samples.size(), 20u);
  // Only a lower bound is checked, so a slow machine does not fail the test.
  EXPECT_GE(ms, 150);
}

TEST(UtteranceScripted, WaitBlocksUntilReleased) {
  std::string gate = "gate_wait_" + std::to_string(getpid());
  Channel ch(kScripted);
  ch.speak("{samples 100}{wait " + gate + "}{samples 50}");
  auto poll = std::async(std::launch::async, [&] { return pollAll(ch.ch); });
  // The 100 samples before the wait are not delivered yet, since no '|' has ended their phrase.
  EXPECT_EQ(poll.wait_for(100ms), std::future_status::timeout);
  utteranceScriptRelease(gate.c_str());
  ASSERT_EQ(poll.wait_for(5s), std::future_status::ready);
  std::vector<Phrase> got = poll.get();
  // A wait pauses the phrase without splitting it, so both parts arrive together: 100 + 50 = 150.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].samples.size(), 150u);
}

TEST(UtteranceScripted, FlushWakesABlockedPollAndEndsTheInput) {
  std::string gate = "gate_flush_" + std::to_string(getpid());
  Channel ch(kScripted);
  // This gate is never released, so only the flush can end the second poll. The '|' before it lets
  // the first phrase out.
  ch.speak("{samples 10}|{wait " + gate + "}{samples 50}");
  UtterancePhrase *first = channelPollPhraseQueueBlocking(ch.ch);
  ASSERT_NE(first, nullptr);
  auto poll = std::async(std::launch::async, [&] { return channelPollPhraseQueueBlocking(ch.ch); });
  EXPECT_EQ(poll.wait_for(50ms), std::future_status::timeout);
  channelFlush(ch.ch);
  ASSERT_EQ(poll.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(poll.get(), nullptr);
  // The first phrase was polled before the flush and is still the caller's to hand back.
  phraseMarkForDeletion(first, UTTERANCE_PHRASE_RECLAIM);
  // The next text is spoken from its start, nothing of the old one left.
  ch.speak("{samples 7}");
  std::vector<Phrase> got = pollAll(ch.ch);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].samples.size(), 7u);
}

TEST(UtteranceScripted, StopHoldsPollsUntilStart) {
  Channel ch(kScripted);
  channelStop(ch.ch);
  // Called directly and not in a thread: if a stopped channel without input blocked here, the test
  // would hang.
  EXPECT_EQ(channelPollPhraseQueueBlocking(ch.ch), nullptr) << "nothing pending: no wait";
  ch.speak("{samples 10}|{samples 20}");
  auto poll = std::async(std::launch::async, [&] { return pollAll(ch.ch); });
  // The text is complete and has no delay or gate, so only the stop can be holding the poll.
  EXPECT_EQ(poll.wait_for(100ms), std::future_status::timeout);
  channelStart(ch.ch);
  ASSERT_EQ(poll.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(poll.get().size(), 2u);
}

TEST(UtteranceScripted, FlushLeavesAStoppedChannelStopped) {
  Channel ch(kScripted);
  ch.speak("{samples 10}|{samples 20}");
  channelStop(ch.ch);
  channelFlush(ch.ch);
  // The flush dropped the text, so this poll returns null at once although the channel is stopped.
  EXPECT_EQ(channelPollPhraseQueueBlocking(ch.ch), nullptr);
  ch.speak("{samples 30}");
  auto poll = std::async(std::launch::async, [&] { return pollAll(ch.ch); });
  // New text is still held, which shows that the flush did not undo the stop.
  EXPECT_EQ(poll.wait_for(100ms), std::future_status::timeout);
  channelStart(ch.ch);
  ASSERT_EQ(poll.wait_for(5s), std::future_status::ready);
  std::vector<Phrase> got = poll.get();
  // One phrase of 30 samples: neither the 10 nor the 20 of the flushed text comes back.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].samples.size(), 30u);
}

TEST(UtteranceScripted, PollBlocksUntilInputClosed) {
  Channel ch(kScripted);
  // Uses the raw call because speak would close the input, and the open input is what is tested
  // here.
  ASSERT_EQ(channelSetInputText(ch.ch, "{samples 4}", 0), 0);
  auto poll = std::async(std::launch::async, [&] { return pollAll(ch.ch); });
  EXPECT_EQ(poll.wait_for(50ms), std::future_status::timeout) << "first phrase only";
  ASSERT_EQ(channelSetInputText(ch.ch, "{samples 6}", 0), 0);
  channelCloseInputTextQueue(ch.ch);
  ASSERT_EQ(poll.wait_for(5s), std::future_status::ready);
  std::vector<Phrase> got = poll.get();
  // Each text ends its own phrase, so 4 and 6 samples arrive as two phrases and not as one of 10.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].samples.size(), 6u);
}

TEST(UtteranceScripted, CloseWakesABlockedPollAndFreesLeftovers) {
  std::string gate = "gate_close_" + std::to_string(getpid());
  // A raw pointer instead of the fixture's Channel, whose destructor would close the channel a
  // second time.
  UtteranceChannel *ch;
  {
    std::string dir = tempDir();
    writeFile(dir + "/v.voice", kScripted);
    ch = channelOpen("close");
    channelSetVoicePath(ch, dir.c_str());
    ASSERT_EQ(channelSetVoice(ch, voiceLoad(ch, "v")), 0);
    channelUsePhraseQueue(ch, 1);
  }
  // Three phrases can be delivered before the gate, which stays shut, so the poller gets its null
  // only through the close.
  ASSERT_EQ(channelSetInputText(ch, ("{samples 1}|{samples 2}|{samples 3}|{wait " + gate + "}").c_str(), 0), 0);
  channelCloseInputTextQueue(ch);
  UtterancePhrase *kept = channelPollPhraseQueueBlocking(ch);  // never handed back: close frees it
  ASSERT_NE(kept, nullptr);
  std::atomic<int> nulls{0};
  std::thread poller([&] {
    while (UtterancePhrase *p = channelPollPhraseQueueBlocking(ch)) phraseMarkForDeletion(p, UTTERANCE_PHRASE_RECLAIM);
    nulls++;
  });
  // Gives the poller time to hand back the second and third phrases and block at the gate.
  std::this_thread::sleep_for(50ms);
  channelClose(ch);  // waits for the poller to leave
  poller.join();
  EXPECT_EQ(nulls.load(), 1);
}

TEST(UtteranceScripted, RefusedInputGivesNoPhrase) {
  LogCapture log;
  // No voice is set on this channel, which is the first reason for refusing text; the second,
  // further down, is a phrase queue that is switched off.
  UtteranceChannel *ch = channelOpen("novoice");
  channelUsePhraseQueue(ch, 1);
  EXPECT_EQ(channelSetInputText(ch, "hello", 0), -1);
  channelCloseInputTextQueue(ch);
  // Refused text leaves nothing pending, so with the input closed the poll ends at once.
  EXPECT_EQ(channelPollPhraseQueueBlocking(ch), nullptr);
  EXPECT_NE(log.all().find("has no voice"), std::string::npos) << log.all();
  channelClose(ch);

  Channel q(kScripted);
  channelUsePhraseQueue(q.ch, 0);
  EXPECT_EQ(channelSetInputText(q.ch, "x", 0), -1);
  EXPECT_NE(log.all().find("phrase queue"), std::string::npos);
  // Switching playback on is refused, while switching it off is accepted.
  EXPECT_EQ(channelSetPlaying(q.ch, 1), -1);
  EXPECT_EQ(channelSetPlaying(q.ch, 0), 0);
}

TEST(UtteranceScripted, PhraseHandBackWithOtherFlagKeepsIt) {
  LogCapture log;
  Channel ch(kScripted);
  ch.speak("{samples 3}");
  UtterancePhrase *p = channelPollPhraseQueueBlocking(ch.ch);
  ASSERT_NE(p, nullptr);
  // Any flag but the reclaim one is logged and leaves the phrase with the caller, who must still
  // hand it back, as the last line does.
  phraseMarkForDeletion(p, 1);
  EXPECT_EQ(phraseGetSampleCount(p), 3);  // still valid
  EXPECT_NE(log.all().find("flag 1 ignored"), std::string::npos);
  phraseMarkForDeletion(p, UTTERANCE_PHRASE_RECLAIM);
}

TEST(UtteranceScripted, Transcription) {
  Channel ch(kScripted);
  // '|' turns into the pause symbol 00, while spaces, marks and directives leave no trace. Empty
  // text gives an empty string and not null, which is kept for failure.
  const std::vector<std::pair<const char *, const char *>> cases = {
      {"HXEH LLOU|WWAXRRLLDD", "HXEHLLOU00WWAXRRLLDD"},
      {"{samples 5}AA <mark name=\"1\"/>BB", "AABB"},
      {"", ""},
  };
  for (auto &[text, want] : cases) {
    char *got = libutteranceTranscribe(text, 255, ch.ch);
    ASSERT_NE(got, nullptr) << text;
    EXPECT_STREQ(got, want);
    free(got);
  }
  // AA and BB make 4 characters; CC would make 6, over the limit of 5, so it is dropped whole.
  char *cut = libutteranceTranscribe("AA BB CC", 5, ch.ch);
  EXPECT_STREQ(cut, "AABB");
  free(cut);
  LogCapture log;
  EXPECT_EQ(libutteranceTranscribe("AA {nophonemes}", 255, ch.ch), nullptr);
  EXPECT_EQ(libutteranceTranscribe(nullptr, 255, ch.ch), nullptr);
}

TEST(UtteranceScripted, ChannelsRunIndependently) {
  std::vector<std::future<size_t>> runs;
  for (int i = 0; i < 6; i++) {
    runs.push_back(std::async(std::launch::async, [i] {
      Channel ch(kScripted);
      // Each channel gets its own first length, 100 to 105, so phrases that strayed between
      // channels would show up as a wrong count.
      ch.speak("{samples " + std::to_string(100 + i) + "}|{delay 20}{samples 5}");
      std::vector<Phrase> got = pollAll(ch.ch);
      // ASSERT cannot be used in a lambda that returns a value; 0 matches none of the expected
      // lengths and so reports the failure.
      return got.size() == 2 ? got[0].samples.size() : 0;
    }));
  }
  for (int i = 0; i < 6; i++) EXPECT_EQ(runs[i].get(), static_cast<size_t>(100 + i));
}

}  // namespace
