// Embedded commands: the rewriting into mark elements, the error callback for
// dropped commands, and what the engine receives.
#include "TextIntake.h"
#include "plugin_test_util.h"

using namespace testutil;

// Each [[...]] group gives at most one mark, from its last valid sync. Other commands beside a
// sync are ignored without a report, while a group with no valid sync counts as one drop, however
// many commands it holds. A group that is never closed swallows the rest of the text silently.
TEST(TextIntake, RewritesEmbeddedCommands)
{
    // Numbers are hexadecimal with or without 0x, so 10 becomes 16, and reading stops at the first
    // other character, so 1fg gives 31. The mark shows the 32 bits as a signed number, hence -1
    // for FFFFFFFF. Longer numbers stick at that maximum and do not keep their low bits. Exactly
    // one whitespace character may stand between sync and its number.
    struct Case {
        const char *text;
        const char *rewritten;
        int dropped;
    } cases[] = {
        {"Hello [[sync 0x1A]]world", "Hello <mark name=\"26\"/>world", 0},
        {"[[rate 200]]Hi", "Hi", 1},
        {"[[sync 10; rate 5]]", "<mark name=\"16\"/>", 0},
        {"[[sync 1; sync 2]]", "<mark name=\"2\"/>", 0},
        {"[[sync 1;sync 3;\n sync 4; rate 9]]", "<mark name=\"4\"/>", 0},
        {"[[sync 1]][[sync 2]]", "<mark name=\"1\"/><mark name=\"2\"/>", 0},
        {"[[ sync 5]]", "", 1},
        {"[[sync]]", "", 1},
        {"[[sync zz]]", "", 1},
        {"[[sync  5]]", "", 1},
        {"[[sync\t7]]", "<mark name=\"7\"/>", 0},
        {"[[sync\xC2\xA0" "7]]", "<mark name=\"7\"/>", 0},
        {"abc [[sync 1", "abc ", 0},
        {"a ]] b [[sync 1]] c", "a ]] b <mark name=\"1\"/> c", 0},
        {"[[sync FFFFFFFF]]", "<mark name=\"-1\"/>", 0},
        {"[[sync 0x80000000]]", "<mark name=\"-2147483648\"/>", 0},
        {"[[sync 123456789abc]]", "<mark name=\"-1\"/>", 0},
        {"[[sync 1fg]]", "<mark name=\"31\"/>", 0},
        {"[[]]x[[inpt TEXT; cmnt]]", "x", 2},
        {"no commands <b> & </b>", "no commands <b> & </b>", 0},
        {"", "", 0},
    };
    for (const Case &c : cases) {
        int dropped = 0;
        EXPECT_EQ(quorvel::rewriteEmbeddedCommands(c.text, [&] { ++dropped; }), c.rewritten) << c.text;
        EXPECT_EQ(dropped, c.dropped) << c.text;
    }
}

TEST(TextIntake, MarkNamesReadBackAsTheSame32Bits)
{
    // The values on both sides of 0x80000000 matter because the name is signed text: 0x80000000 is
    // written as -2147483648 and must return to the same bits after the cast.
    for (const uint32_t value : {0u, 1u, 26u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        const std::string element = quorvel::markElement(value);
        const size_t open = element.find('"') + 1;
        const std::string name = element.substr(open, element.rfind('"') - open);
        EXPECT_EQ(static_cast<uint32_t>(quorvel::markNameValue(name.c_str())), value) << element;
    }
    // Leading spaces and a sign are accepted and reading ends at the first non-digit. Text without
    // digits gives 0, and a number too large is held at INT32_MAX.
    EXPECT_EQ(quorvel::markNameValue("  +12x"), 12);
    EXPECT_EQ(quorvel::markNameValue("abc"), 0);
    EXPECT_EQ(quorvel::markNameValue("99999999999"), INT32_MAX);
}

TEST(TextIntake, EngineReceivesRewrittenTextAndDroppedCommandsReachTheErrorCallback)
{
    Recorder rec;
    Channel chan(rec);
    LogCapture log;
    ASSERT_EQ(chan.speak("Hello [[sync 0x1A]]world [[rate 200]]again [[volm 0.3]]"), 0);
    ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == 1; }));
    EXPECT_TRUE(log.contains("  text='Hello <mark name=\"26\"/>world again '"));
    // The recorder's lists are read directly from here on, so its lock is held for the remaining
    // checks.
    std::lock_guard<std::mutex> hold(rec.lock);
    EXPECT_EQ(rec.errorCodes, (std::vector<long>{-248, -248}));
    EXPECT_EQ(rec.errorDomains, (std::vector<std::string>{"org.quorvel.speech", "org.quorvel.speech"}));
    EXPECT_EQ(rec.syncs, std::vector<uint32_t>{26});
    // Errors come before any sample is generated, so before the sync and done callbacks.
    EXPECT_EQ(rec.order, (std::vector<std::string>{"error", "error", "sync 26", "text", "speech"}));
}

TEST(TextIntake, EmptyTextIsAcceptedAndFinishes)
{
    Recorder rec;
    Channel chan(rec);
    ASSERT_EQ(chan.speak(""), 0);
    ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == 1; }));
    EXPECT_EQ(chan.state(), quorvel::kSynthStateIdle);
    EXPECT_EQ(rec.textDone, 1);
}

// Walks one channel through speaking, pausing, paused and stopping, and each state must refuse a
// new text with -242. The capacity and done flag of the recording output hold the channel in a
// state long enough to check it.
TEST(TextIntake, SecondTextIsRefusedUntilTheChannelIsIdle)
{
    Recorder rec;
    Channel chan(rec);
    auto out = recordOutput(chan);
    out->setCapacity(0);  // speaking holds
    ASSERT_EQ(chan.speak("{samples 3000}"), 0);
    EXPECT_EQ(chan.speak("again"), -242);
    out->setDone(false);
    SEPauseSpeechAt(chan.id, 0);  // pausing: the output is not drained
    EXPECT_EQ(chan.state(), quorvel::kSynthStatePausing);
    EXPECT_EQ(chan.speak("again"), -242);
    out->setDone(true);
    ASSERT_TRUE(waitUntil([&] { return chan.state() == quorvel::kSynthStatePaused; }));
    EXPECT_EQ(chan.speak("again"), -242);
    // Ends the first text from the paused state; its speech-done callback is awaited before the
    // next text is tried.
    SEStopSpeechAt(chan.id, 0);
    ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == 1; }));
    out->setCapacity(8192);
    // Has to be set before speaking, or the short text could drain and reach idle before the wait
    // sees the stopping state.
    out->setDone(false);  // the text ends, the output drains: stopping
    EXPECT_EQ(chan.speak("again"), 0);
    ASSERT_TRUE(waitUntil([&] { return chan.state() == quorvel::kSynthStateStopping; }));
    EXPECT_EQ(chan.speak("again"), -242);
    out->setDone(true);
    ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == 2; }));
}
