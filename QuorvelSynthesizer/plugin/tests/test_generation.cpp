// The generation loop with the scripted engine: tick quotas and chunks, sync
// marks, stop, pause and continue, closing while speaking, outputs that go
// away or never drain.
#include <sndfile.h>

#include <atomic>
#include <fstream>

#include "plugin_test_util.h"

using namespace testutil;
using quorvel::kSynthStateIdle;
using quorvel::kSynthStatePaused;
using quorvel::kSynthStatePausing;
using quorvel::kSynthStateSpeaking;
using quorvel::kSynthStateStopping;

namespace {

// The lines of the log that start with one of the prefixes, in order; the
// speech-done line is cut after its fixed part.
std::vector<std::string> trace(LogCapture &log, const std::vector<std::string> &prefixes)
{
    std::vector<std::string> out;
    for (const std::string &line : log.lines())
        for (const std::string &p : prefixes)
            if (line.rfind(p, 0) == 0) {
                // The loop stops at the first prefix that fits, so a line matching two prefixes is
                // still listed once.
                out.push_back(line.rfind("  calling speechDoneCallback", 0) == 0 ? "  calling speechDoneCallback" : line);
                break;
            }
    return out;
}

// The "  done writing at" progress lines are left out of this set, so an exact comparison against
// it isn't affected by them; the tests that care about progress ask the log for those lines
// directly.
const std::vector<std::string> kTickLines = {"  writing up to", "test: queued", "  got phrase", "  done with phrase",
                                             "  nothing happening", "  calling textDoneCallback",
                                             "  calling speechDoneCallback"};

}  // namespace

// 3000 samples don't fit one quota of 1600, so the first tick queues 1600 and the second the
// remaining 1400. The second tick still has 200 samples of quota left, polls again, finds nothing
// and begins the ending; that is why no third "writing up to" line is expected before the done
// callbacks.
TEST(Generation, PhraseOf3000SamplesIsQueued1600Then1400)
{
    Recorder rec;
    Channel chan(rec);
    auto out = recordOutput(chan);
    LogCapture log;
    ASSERT_EQ(chan.speak("{samples 3000}"), 0);
    ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == 1; }));
    EXPECT_EQ(trace(log, kTickLines), (std::vector<std::string>{
                                          "  writing up to 1600 samples this dispatch...",
                                          "  got phrase with 3000 samples...",
                                          "test: queued 1600",
                                          "  writing up to 1600 samples this dispatch...",
                                          "test: queued 1400",
                                          "  done with phrase of 3000 samples...",
                                          "  nothing happening, marking stopping...",
                                          "  calling textDoneCallback",
                                          "  calling speechDoneCallback",
                                      }));
    EXPECT_EQ(chan.state(), kSynthStateIdle);
    // The phrase is spread over two ticks but is taken from the engine once; the loop keeps it and
    // its position between ticks.
    EXPECT_EQ(chan.synth()->phrasesTaken(), 1u);
    const auto samples = out->samples();
    ASSERT_EQ(samples.size(), 3000u);
    // Comparing each sample with its index shows that the seam at 1600 neither drops nor repeats
    // audio, which the total alone would not.
    for (size_t j = 0; j < samples.size(); ++j) ASSERT_EQ(samples[j], scriptedSample(j)) << j;
}

// The leading bar closes an empty phrase. It uses none of the quota, so the same tick goes on to
// the 5-sample phrase, and a single "writing up to" line covers both.
TEST(Generation, ZeroSamplePhraseIsHandedBackAndTheNextPolledInTheSameTick)
{
    Recorder rec;
    Channel chan(rec);
    recordOutput(chan);
    LogCapture log;
    ASSERT_EQ(chan.speak("|{samples 5}"), 0);
    ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == 1; }));
    const auto lines = trace(log, kTickLines);
    // This must stay fatal: the range below takes six elements from the start and would run past
    // the end of a shorter list.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
              (std::vector<std::string>{"  writing up to 1600 samples this dispatch...",
                                        "  got phrase with 0 samples...", "  done with phrase of 0 samples...",
                                        "  got phrase with 5 samples...", "test: queued 5",
                                        "  done with phrase of 5 samples..."}));
}

// No recording output is installed here, so the channel speaks through the output it picks itself,
// which plays in real time. The done callbacks have to wait until that output's queue is empty,
// not merely until the last chunk is handed over.
TEST(Generation, LiveOutputPlaysOutBeforeTheDoneCallbacks)
{
    Recorder rec;
    Channel chan(rec);
    // Two different negatives tell failures apart: -1 means the hook did not store anything, -2
    // that the current output was not a live one. The expected value is 0 queued samples.
    std::atomic<long> queuedAtDone{-1};
    rec.onSpeechDone = [&] {
        auto live = std::dynamic_pointer_cast<AudioOutputLive>(chan.synth()->currentOutput());
        queuedAtDone = live ? static_cast<long>(live->queuedSamples()) : -2;
    };
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(chan.speak("{samples 3000}"), 0);
    ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == 1; }));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(queuedAtDone.load(), 0);
    // 3000 / 16000 s is 187.5 ms; the lower bound of 150 ms leaves slack for coarse timing but
    // still fails if the callbacks come as soon as the samples are queued.
    EXPECT_GE(elapsed, 150ms);  // 3000 samples play for 187 ms at real-time pace
    EXPECT_EQ(log.matching("  done writing at "),
              (std::vector<std::string>{"  done writing at 1600/3000...", "  done writing at 3000/3000..."}));
}

TEST(Generation, FileOutputMovesAtMost160SamplesPerTickAndWritesAnAIFF)
{
    Recorder rec;
    Channel chan(rec);
    // The process id in the name keeps test processes running at the same time from writing to one
    // another's file.
    const std::string path = std::string(TEST_TMP_DIR) + "/plugin-file-" + std::to_string(getpid()) + ".aiff";
    QPRef url(QPURLCreateWithPath(path.c_str()));
    ASSERT_EQ(SESetSpeechProperty(chan.id, kSpeechOutputToFileURLProperty, url.get()), 0);
    LogCapture log;
    // The mark sits at the very end of the phrase, at offset 3000, so it belongs to the last short
    // chunk and shows that sync marks are reported for file output too.
    ASSERT_EQ(chan.speak("{samples 3000}[[sync 3]]"), 0);
    ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == 1; }));
    EXPECT_TRUE(log.contains("  writing up to 160 samples this dispatch..."));
    EXPECT_FALSE(log.contains("  writing up to 1600"));
    const auto done = log.matching("  done writing at ");
    // 18 × 160 = 2880, which leaves 120 for the nineteenth tick.
    ASSERT_EQ(done.size(), 19u);  // 18 ticks of 160, then 120
    EXPECT_EQ(done.front(), "  done writing at 160/3000...");
    EXPECT_EQ(done.back(), "  done writing at 3000/3000...");
    EXPECT_EQ(rec.syncList(), std::vector<uint32_t>{3});
    // The file has to be closed before it is read back below, so this call must stay ahead of
    // sf_open.
    ASSERT_EQ(SESetSpeechProperty(chan.id, kSpeechOutputToFileURLProperty, nullptr), 0);  // closes the file

    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    EXPECT_EQ(info.samplerate, 22050);
    EXPECT_EQ(info.channels, 1);
    // The engine's 16000 Hz audio is resampled to 22050 Hz: 3000 × 22050 / 16000 = 4134.4 frames.
    // The tolerance of 50 allows for what the converter adds or drops at the ends.
    EXPECT_NEAR(static_cast<double>(info.frames), 3000.0 * 22050 / 16000, 50.0);  // 4134 frames
    std::vector<short> frames(static_cast<size_t>(info.frames));
    sf_readf_short(file, frames.data(), info.frames);
    sf_close(file);
    short peak = 0;
    for (short f : frames) peak = std::max<short>(peak, static_cast<short>(std::abs(f)));
    // The frame count alone would accept a silent file; the peak shows that real audio was
    // written. The bound is well below 12 800 because resampling can change the peaks.
    EXPECT_GT(peak, 8000);  // the scripted saw reaches 12 800
    std::remove(path.c_str());
}

TEST(Generation, FileThatCannotBeCreatedGivesSilentSpeechWithEveryCallback)
{
    Recorder rec;
    Channel chan(rec);
    QPRef url(QPURLCreateWithPath("/nonexistent-dir-of-quorvel/out.aiff"));
    // Setting the property reports success even though the directory doesn't exist, so a client
    // does not learn of the failure here. Speech then runs to its end with the mark and both done
    // callbacks.
    ASSERT_EQ(SESetSpeechProperty(chan.id, kSpeechOutputToFileURLProperty, url.get()), 0);
    LogCapture log;
    ASSERT_EQ(chan.speak("a [[sync 1]]b"), 0);
    ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == 1; }));
    EXPECT_EQ(rec.syncList(), std::vector<uint32_t>{1});
    EXPECT_EQ(rec.textDone, 1);
    EXPECT_TRUE(log.contains("  writing up to 160 samples this dispatch..."));  // discarded audio paces like a file
}

TEST(Generation, SyncNumbersKeepAll32Bits)
{
    Recorder rec;
    Channel chan(rec);
    // The second and third numbers have no 0x prefix and are still read as hexadecimal: 80000000
    // must arrive as 0x80000000, not as eighty million. The first two values have the top bit set
    // and would turn negative, or be clamped, if they passed through a signed 32-bit type.
    ASSERT_EQ(chan.speak("[[sync 0xFFFFFFFF]]{samples 100}[[sync 80000000]]x[[sync 7fffffff]]"), 0);
    ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == 1; }));
    EXPECT_EQ(rec.syncList(), (std::vector<uint32_t>{0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu}));
}

TEST(Generation, WithoutSyncCallbackNoMarkIsExamined)
{
    Recorder rec;
    Channel chan(rec);
    // Zero removes the callback. The loop then skips the search for marks altogether, which the
    // missing "found mark" log line shows, rather than finding marks and dropping them.
    setLong(chan.id, kSpeechSyncCallBack, 0);
    LogCapture log;
    ASSERT_EQ(chan.speak("a [[sync 1]]b"), 0);
    ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == 1; }));
    EXPECT_TRUE(rec.syncList().empty());
    EXPECT_FALSE(log.contains("found mark"));
}

// Each mark is reported once, just before the chunk holding its offset is
// queued (marks at a phrase's end with its last chunk, marks of an empty
// phrase before it is handed back). The text gives three phrases:
// 3500 samples with marks 1 at 1000 and 2 at its end; an empty phrase with
// mark 3; 1010 samples with mark 4 at 10 and mark 5 at its end.
TEST(Generation, EveryMarkFiresOnceJustBeforeItsChunk)
{
    // With capacity 8192 the quota alone cuts the chunks: 1600, 1600 and 300 finish the first
    // phrase, and the 1300 left in that tick hold all 1010 of the last. With 700 each chunk is
    // capped as well, so a tick becomes 700 + 700 + 200. Mark 1 at offset 1000 then lies in the
    // second chunk and is reported after 700 samples; mark 5 belongs to the final 310 and comes
    // after 3500 + 700 = 4200.
    struct Case {
        uint64_t capacity;
        std::vector<uint64_t> queuedAtMark;  // samples queued when marks 1 .. 5 are reported
        std::vector<uint64_t> chunks;
    } cases[] = {
        {8192, {0, 3200, 3500, 3500, 3500}, {1600, 1600, 300, 1010}},
        {700, {700, 3200, 3500, 3500, 4200}, {700, 700, 200, 700, 700, 200, 300, 700, 310}},
    };
    for (const Case &c : cases) {
        Recorder rec;
        Channel chan(rec);
        auto out = std::make_shared<RecordingOutput>();
        // The capacity limits the size of one chunk, not the sum: in the second case 4510 samples
        // pass through an output with capacity 700.
        out->setCapacity(c.capacity);
        chan.synth()->useOutput(out);
        std::vector<uint64_t> queuedAtMark;
        // The mark is reported before its chunk is queued, so the total read here is the amount of
        // audio ahead of that chunk.
        rec.onSync = [&](uint32_t) { queuedAtMark.push_back(out->total()); };
        ASSERT_EQ(chan.speak("{samples 1000}[[sync 1]]{samples 2500}[[sync 2]]|[[sync 3]]|{samples 10}[[sync 4]]word[[sync 5]]"), 0);
        ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == 1; }));
        EXPECT_EQ(rec.syncList(), (std::vector<uint32_t>{1, 2, 3, 4, 5})) << c.capacity;
        EXPECT_EQ(queuedAtMark, c.queuedAtMark) << c.capacity;
        EXPECT_EQ(out->chunkList(), c.chunks) << c.capacity;
    }
}

TEST(Generation, StopWhilePausedOrPausingRestartsTheEngineForTheNextText)
{
    // The flag chooses the state in which the stop arrives. An output that says it has drained
    // lets the pause complete, so the stop meets the paused state; one that has not holds the
    // channel in pausing, and the stop has to wait for the output as well.
    for (const bool drained : {true, false}) {
        Recorder rec;
        Channel chan(rec);
        auto out = recordOutput(chan);
        ASSERT_EQ(chan.speak("{samples 20000}[[sync 99]]|{samples 20000}"), 0);
        ASSERT_TRUE(waitUntil([&] { return out->total() >= 1600; }));
        // This has to be set before the pause, since the output's answer decides whether the
        // channel can leave the pausing state.
        out->setDone(drained);
        SEPauseSpeechAt(chan.id, 0);
        // Pausing tells the output to stop at once, within the call, whether or not it has
        // drained.
        EXPECT_EQ(out->stopCount(), 1);
        if (drained) {
            ASSERT_TRUE(waitUntil([&] { return chan.state() == kSynthStatePaused; }));
            SEStopSpeechAt(chan.id, 0);
            EXPECT_EQ(chan.state(), kSynthStateIdle);  // at once
        } else {
            EXPECT_EQ(chan.state(), kSynthStatePausing);
            SEStopSpeechAt(chan.id, 0);
            EXPECT_EQ(chan.state(), kSynthStateStopping);
            // Released only after the state check above; a drained output would let the next tick
            // move from stopping to idle before the check could see it.
            out->setDone(true);
        }
        ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == 1; })) << drained;
        // The same output serves both texts, so the second is measured from this total. Leftover
        // audio of the first text would push the difference above 100, and its mark 99 would show
        // up in the sync list.
        const uint64_t before = out->total();
        ASSERT_EQ(chan.speak("[[sync 9]]{samples 100}"), 0);
        ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == 2; })) << drained;
        EXPECT_EQ(rec.syncList(), std::vector<uint32_t>{9}) << drained;
        EXPECT_EQ(out->total() - before, 100u) << drained;  // nothing left of the stopped text
        EXPECT_EQ(chan.state(), kSynthStateIdle);
    }
}

TEST(Generation, PauseAndContinueResumeInsideThePhrase)
{
    Recorder rec;
    Channel chan(rec);
    auto out = recordOutput(chan);
    ASSERT_EQ(chan.speak("{samples 8000}"), 0);
    // Waiting for the first full quota places the pause inside the 8000-sample phrase, which needs
    // five ticks.
    ASSERT_TRUE(waitUntil([&] { return out->total() >= 1600; }));
    EXPECT_EQ(SEPauseSpeechAt(chan.id, 0), 0);
    ASSERT_TRUE(waitUntil([&] { return chan.state() == kSynthStatePaused; }));
    const uint64_t atPause = out->total();
    EXPECT_LT(atPause, 8000u);
    std::this_thread::sleep_for(30ms);  // the timer ticks on while paused, moving nothing
    EXPECT_EQ(out->total(), atPause);
    EXPECT_EQ(SEContinueSpeech(chan.id), 0);
    EXPECT_EQ(chan.state(), kSynthStateSpeaking);
    EXPECT_EQ(SEContinueSpeech(chan.id), 0);  // in speaking: nothing
    ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == 1; }));
    EXPECT_EQ(SEContinueSpeech(chan.id), 0);  // in idle: nothing
    EXPECT_EQ(chan.state(), kSynthStateIdle);
    const auto samples = out->samples();
    ASSERT_EQ(samples.size(), 8000u);
    // The sequence must run through the pause without a gap or a repeat. Together with the single
    // phrase taken below, it shows that the loop keeps the half-spoken phrase and its position
    // instead of asking the engine again.
    for (size_t j = 0; j < samples.size(); ++j) ASSERT_EQ(samples[j], scriptedSample(j)) << j;
    EXPECT_EQ(chan.synth()->phrasesTaken(), 1u);
    EXPECT_EQ(rec.speechDone, 1);
}

// The pair holds a busy flag and a paused flag. Busy stays 1 through speaking, pausing and
// stopping, and turns 0 once the channel is paused or idle; paused is 1 in the paused state alone.
// The output's capacity and drained flag are used to hold the channel in each state long enough to
// look at it.
TEST(Generation, StatusPropertyInEveryState)
{
    Recorder rec;
    Channel chan(rec);
    auto out = recordOutput(chan);
    EXPECT_EQ(status(chan.id), std::make_pair(0, 0));  // idle
    // With no room in the output the text cannot advance, so the channel stays in speaking while
    // it is examined.
    out->setCapacity(0);
    ASSERT_EQ(chan.speak("{samples 3000}"), 0);
    EXPECT_EQ(chan.state(), kSynthStateSpeaking);
    EXPECT_EQ(status(chan.id), std::make_pair(1, 0));
    out->setDone(false);
    SEPauseSpeechAt(chan.id, 0);
    EXPECT_EQ(chan.state(), kSynthStatePausing);
    EXPECT_EQ(status(chan.id), std::make_pair(1, 0));
    out->setDone(true);
    ASSERT_TRUE(waitUntil([&] { return chan.state() == kSynthStatePaused; }));
    EXPECT_EQ(status(chan.id), std::make_pair(0, 1));
    // Set before room is given back: otherwise the 3000 samples could be queued and the channel
    // pass through stopping to idle before the wait below sees it.
    out->setDone(false);
    out->setCapacity(8192);
    SEContinueSpeech(chan.id);
    ASSERT_TRUE(waitUntil([&] { return chan.state() == kSynthStateStopping; }));
    EXPECT_EQ(status(chan.id), std::make_pair(1, 0));
    out->setDone(true);
    ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == 1; }));
    EXPECT_EQ(status(chan.id), std::make_pair(0, 0));
}

// Closes a channel from another thread, during an engine poll that does not return by itself, and
// from inside the sync, speech-done and error callbacks. Once the close call has returned, no
// callback may begin, whichever way it was made.
TEST(Generation, NoCallbackAfterCloseReturns)
{
    enum Where { kOtherThread, kBlockedPoll, kInSync, kInSpeechDone, kInError };
    for (const Where where : {kOtherThread, kBlockedPoll, kInSync, kInSpeechDone, kInError}) {
        auto chan = std::make_unique<Channel>();
        const SpeechChannelIdentifier id = chan->id;
        Recorder rec;
        installCallbacks(id, rec);
        std::atomic<bool> closed{false};
        std::atomic<int> late{0};
        rec.onSync = [&](uint32_t message) {
            // Each hook tests the flag before it may set it, so the callback that does the closing
            // is not counted as late; a callback that starts after close has returned is.
            if (closed) ++late;
            if (where == kInSync && message == 1) {
                SECloseSpeechChannel(id);
                closed = true;
            }
        };
        rec.onTextDone = [&] {
            if (closed) ++late;
        };
        rec.onError = [&] {
            if (closed) ++late;
            if (where == kInError) {
                SECloseSpeechChannel(id);
                closed = true;
            }
        };
        rec.onSpeechDone = [&] {
            if (closed) ++late;
            if (where == kInSpeechDone) {
                SECloseSpeechChannel(id);
                closed = true;
            }
        };
        // The blocked case speaks a short phrase first and then makes the engine wait for a
        // release that this test does not give, so close has to get past a poll still in progress.
        std::string text = where == kBlockedPoll ? "{samples 10}|{wait never-released}{samples 10}"
                                                 : "{samples 2000}[[sync 1]]{samples 2000}[[sync 2]]{samples 30000}";
        if (where == kInSpeechDone) text = "{samples 10}";
        if (where == kInError) text = "[[rate 1]]{samples 10}[[rate 2]][[sync 3]]";
        ASSERT_EQ(chan->speak(text), 0);
        if (where == kOtherThread || where == kBlockedPoll) {
            std::this_thread::sleep_for(40ms);
            SECloseSpeechChannel(id);
            closed = true;
        }
        ASSERT_TRUE(waitUntil([&] { return closed.load(); })) << where;
        // Gives a stray callback time to arrive; without the wait the zero below would prove
        // little.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(late.load(), 0) << where;
        EXPECT_EQ(QuorvelSynthesizer::byId(id), nullptr);
        // Destroys the wrapper while the recorder and the flags used by the hooks are still alive.
        chan.reset();  // closing again does nothing
        if (where == kInSync) {
            EXPECT_EQ(rec.syncList(), std::vector<uint32_t>{1});
        }
        if (where == kInSpeechDone) {
            EXPECT_EQ(rec.speechDone, 1);
        }
        if (where == kInError) {
            // The text holds two rate commands that each could report an error. Closing in the
            // first error callback must suppress the second one, and the speech-done callback with
            // it.
            EXPECT_EQ(rec.errorCodes, std::vector<long>{-248});
            EXPECT_EQ(rec.speechDone, 0);
        }
    }
}

namespace {

// Callbacks that take a while, to be caught in progress.
struct SlowCallbacks {
    std::atomic<int> entered{0};
    std::atomic<bool> inside{false};
    void enter()
    {
        // Counted before the inside flag is raised, so a thread that sees the flag set also reads
        // a count that includes this call.
        ++entered;
        inside = true;
        std::this_thread::sleep_for(100ms);
        inside = false;
    }
    // The callbacks are plain functions and cannot capture anything, so the object travels as the
    // channel's reference value. This relies on long being wide enough for a pointer.
    static SlowCallbacks *of(long refCon) { return reinterpret_cast<SlowCallbacks *>(refCon); }
    static void error(SpeechChannelIdentifier, long refCon, QPValue *) { of(refCon)->enter(); }
    static void sync(SpeechChannelIdentifier, long refCon, uint32_t) { of(refCon)->enter(); }
};

}  // namespace

TEST(Generation, CloseWaitsForACallbackInProgressForEveryCaller)
{
    // An embedded-command error callback running while another thread closes.
    {
        SlowCallbacks slow;
        Channel chan;
        setLong(chan.id, kSpeechRefConProperty, reinterpret_cast<long>(&slow));
        setLong(chan.id, kSpeechErrorCFCallBack, reinterpret_cast<long>(&SlowCallbacks::error));
        // Speaking runs on its own thread so that this one is free to close the channel while the
        // callback is still sleeping.
        std::thread speaker([&] { chan.speak("[[rate 1]][[rate 2]]x"); });
        ASSERT_TRUE(waitUntil([&] { return slow.inside.load(); }));
        SECloseSpeechChannel(chan.id);
        // Close must have waited for the callback to leave; returning early would find the flag
        // still set.
        EXPECT_FALSE(slow.inside.load());
        // Taken right after close and compared again once the speaker has finished: an equal count
        // means that the error callback did not start again after close returned.
        const int entered = slow.entered.load();
        speaker.join();
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(slow.entered.load(), entered);
    }
    // A sync callback running while two threads close the same channel object.
    {
        SlowCallbacks slow;
        Channel chan;
        recordOutput(chan);
        setLong(chan.id, kSpeechRefConProperty, reinterpret_cast<long>(&slow));
        setLong(chan.id, kSpeechSyncCallBack, reinterpret_cast<long>(&SlowCallbacks::sync));
        ASSERT_EQ(chan.speak("[[sync 1]]{samples 10}[[sync 2]]"), 0);
        ASSERT_TRUE(waitUntil([&] { return slow.inside.load(); }));
        const auto synth = chan.synth();
        std::atomic<int> returnedWhileInside{0};
        std::vector<std::thread> closers;
        for (int t = 0; t < 2; ++t)
            closers.emplace_back([&] {
                // Both threads close the same object. The one that comes second may not return
                // early just because a close is already under way; it has to wait for the running
                // callback too.
                synth->close();
                if (slow.inside) ++returnedWhileInside;
            });
        for (auto &th : closers) th.join();
        EXPECT_EQ(returnedWhileInside.load(), 0);
        // The second mark must not be reported, as the channel is closed before the first callback
        // hands control back to the loop.
        EXPECT_EQ(slow.entered.load(), 1);
    }
}

TEST(Generation, EngineCallsFromOtherThreadsNeverFollowClose)
{
    // The delay before closing grows from 5 to 25 ms over the rounds, so close meets the calling
    // threads at different points.
    for (int round = 0; round < 5; ++round) {
        Channel chan;
        const auto synth = chan.synth();
        ASSERT_EQ(chan.speak("{samples 100000}"), 0);
        const float wpm = 180.0f;
        QPRef rate(QPNumberCreate(kQPNumberFloatType, &wpm));
        std::atomic<bool> stop{false};
        std::vector<std::thread> callers;
        // The index is captured by value because the loop goes on changing it while the threads
        // run. Each thread repeats one kind of call, and all three also switch the voice.
        for (int t = 0; t < 3; ++t)
            callers.emplace_back([&, t] {
                QPRef text(QPStringCreate("a b"));
                QPRef bundle(voiceBundle("Scripted"));
                VoiceSpec voiceSpec{0, 0};
                while (!stop) {
                    QPValue *value = nullptr;
                    if (t == 0) synth->setProperty(kSpeechRateProperty, rate.get());
                    if (t == 1 && synth->copyProperty(kSpeechVolumeProperty, &value) == 0) QPRelease(value);
                    if (t == 2 && synth->copyPhonemes(text.get(), &value) == 0) QPRelease(value);
                    synth->useVoice(&voiceSpec, bundle.get());
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + 5 * round));
        // The callers keep running through close and the checks after it; they are told to stop
        // only afterwards, so calls also reach the channel once it is closed.
        synth->close();
        // After close the engine channel is never reached again.
        EXPECT_EQ(synth->setProperty(kSpeechRateProperty, rate.get()), quorvel::kStatusUnknownProperty);
        QPValue *value = nullptr;
        EXPECT_EQ(synth->copyPhonemes(QPRef(QPStringCreate("a")).get(), &value), quorvel::kStatusParamErr);
        EXPECT_EQ(value, nullptr);
        stop = true;
        for (auto &th : callers) th.join();
    }
}

// The mark 99 lies behind the first 8000 samples, so its absence from the sync list shows that the
// rest of the text was dropped when the output went. The channel must then accept a new text with
// a new output.
TEST(Generation, OutputDroppedWhileSpeakingEndsTheText)
{
    Recorder rec;
    Channel chan(rec);
    auto out = recordOutput(chan);
    ASSERT_EQ(chan.speak("{samples 8000}[[sync 99]]{samples 8000}"), 0);
    ASSERT_TRUE(waitUntil([&] { return out->total() >= 1600; }));
    // Selecting another output while speaking drops the current one: the next tick ends the text.
    int32_t device = 0;
    QPRef number(QPNumberCreate(kQPNumberSInt32Type, &device));
    ASSERT_EQ(SESetSpeechProperty(chan.id, kSpeechOutputToExtAudioFileProperty, number.get()), 0);
    ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == 1; }));
    EXPECT_EQ(chan.state(), kSynthStateIdle);
    // A fresh output starts counting from zero, so its total of 10 belongs to the second text
    // alone.
    auto next = std::make_shared<RecordingOutput>();
    chan.synth()->useOutput(next);
    ASSERT_EQ(chan.speak("[[sync 7]]{samples 10}"), 0);
    ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == 2; }));
    EXPECT_EQ(rec.syncList(), std::vector<uint32_t>{7});
    EXPECT_EQ(next->total(), 10u);
}

TEST(Generation, OutputThatNeverDrainsStillEndsWithTheDoneCallbacks)
{
    Recorder rec;
    Channel chan(rec);
    // Shortened so that the test need not wait long: when the output makes no progress for this
    // time, the loop gives up on it and ends the text. The waits of 3000 ms below leave ample room
    // above it.
    chan.synth()->setStallLimit(100ms);
    // A converter output that no client pulls: its buffer fills and never empties.
    QPValue *unit = nullptr;
    // Reading this property is what selects the converter output, so the call is needed for its
    // effect as well as its value. The copied number belongs to the caller and is released below.
    ASSERT_EQ(SECopySpeechProperty(chan.id, QPRef(QPStringCreate("aunt")).get(), &unit), 0);
    long unitValue = 0;
    QPNumberGetValue(unit, kQPNumberLongType, &unitValue);
    EXPECT_NE(unitValue, 0);
    QPRelease(unit);
    ASSERT_EQ(chan.speak("{samples 20000}"), 0);
    ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == 1; }, 3000ms));
    EXPECT_EQ(chan.state(), kSynthStateIdle);
    // The same output again: nothing drains, but a short text still ends.
    ASSERT_EQ(chan.speak("[[sync 4]]x"), 0);
    ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == 2; }, 3000ms));
}

TEST(Generation, SpeakingAgainFromTheSpeechDoneCallback)
{
    Recorder rec;
    Channel chan(rec);
    recordOutput(chan);
    // Starts at 1, so the 0 checked at the end can come only from the nested call.
    std::atomic<long> second{1};
    rec.onSpeechDone = [&] {
        // The count already includes the callback now running. Testing for 1 starts a second text
        // once; without the test each ending would start another. The nested call succeeds only if
        // the channel accepts a new text by the time this callback runs.
        if (rec.speechDoneCount() == 1) second = chan.speak("[[sync 2]]again");
    };
    ASSERT_EQ(chan.speak("[[sync 1]]first"), 0);
    ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == 2; }));
    EXPECT_EQ(second.load(), 0);
    EXPECT_EQ(rec.syncList(), (std::vector<uint32_t>{1, 2}));
}

TEST(Generation, StopAndPauseFromInsideASyncCallback)
{
    // Stop: the rest of the text is dropped and the done callbacks follow.
    {
        Recorder rec;
        Channel chan(rec);
        auto out = recordOutput(chan);
        rec.onSync = [&](uint32_t m) {
            // Marks 1 and 2 share offset 100 and the same first chunk. The stop takes effect
            // between them, so 2 is not reported although the loop was already working on its
            // chunk.
            if (m == 1) SEStopSpeechAt(chan.id, 0);
        };
        ASSERT_EQ(chan.speak("{samples 100}[[sync 1]][[sync 2]]{samples 5000}[[sync 3]]"), 0);
        ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == 1; }));
        EXPECT_EQ(rec.syncList(), std::vector<uint32_t>{1});
        EXPECT_EQ(out->total(), 0u);  // the chunk holding the mark was not queued
    }
    // Pause, then continue: the marks of the interrupted chunk are not reported twice.
    {
        Recorder rec;
        Channel chan(rec);
        auto out = recordOutput(chan);
        rec.onSync = [&](uint32_t m) {
            // The pause comes after mark 2 of three marks at offset 100, before their chunk is
            // queued. On continue the loop takes the chunk from sample 0 but goes on with mark 3,
            // so the total is 5100 and each mark is seen once.
            if (m == 2) SEPauseSpeechAt(chan.id, 0);
        };
        ASSERT_EQ(chan.speak("{samples 100}[[sync 1]][[sync 2]][[sync 3]]{samples 5000}[[sync 4]]"), 0);
        ASSERT_TRUE(waitUntil([&] { return chan.state() == kSynthStatePaused; }));
        EXPECT_EQ(rec.syncList(), (std::vector<uint32_t>{1, 2}));
        EXPECT_EQ(out->total(), 0u);
        SEContinueSpeech(chan.id);
        ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == 1; }));
        EXPECT_EQ(rec.syncList(), (std::vector<uint32_t>{1, 2, 3, 4}));
        EXPECT_EQ(out->total(), 5100u);
    }
}

TEST(Generation, TwoThreadsSpeakingAtOnceStartOneText)
{
    Recorder rec;
    Channel chan(rec);
    recordOutput(chan);
    // In each round three threads ask to speak together; one must win and the other two be refused
    // without disturbing the winner's text.
    for (int round = 1; round <= 8; ++round) {
        std::atomic<int> accepted{0}, refused{0};
        // The threads spin on this flag, so that their calls fall close together instead of being
        // spread out by thread creation.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&, t] {
                while (!go) std::this_thread::yield();
                // 10 ticks long, so every thread asks while the winner's text is still going.
                const long status = chan.speak("[[sync " + std::to_string(t) + "]]{samples 16000}");
                (status == 0 ? accepted : refused)++;
                // Callbacks and the reference value may change while the channel speaks.
                setLong(chan.id, kSpeechRefConProperty, reinterpret_cast<long>(&rec));
                setLong(chan.id, kSpeechSyncCallBack, reinterpret_cast<long>(&Recorder::syncProc));
            });
        }
        go = true;
        for (auto &th : threads) th.join();
        EXPECT_EQ(accepted.load(), 1);
        EXPECT_EQ(refused.load(), 2);
        // The next round may start only when this text has ended, or all of its threads would be
        // refused.
        ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == round; }));
        // Any of the three can win, so the number of marks is checked and not their values.
        EXPECT_EQ(rec.syncList().size(), static_cast<size_t>(round));  // one text, one mark per round
    }
    // Leaves time for a surplus done callback, such as one sent for a refused text, to show up in
    // the final count.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rec.speechDoneCount(), 8);
}
