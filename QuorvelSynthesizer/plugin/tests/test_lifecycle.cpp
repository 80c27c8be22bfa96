// Opening and closing channels: identifiers, the registry under concurrency,
// the process set-up, voices from voice bundles and their failures.
#include <fstream>
#include <set>
#include <sys/stat.h>

#include "plugin_test_util.h"

using namespace testutil;

namespace {

// Writes a voice bundle of our own with the given base name (null: key absent).
std::string makeVoiceBundle(const std::string &name, const char *baseName, const char *voiceFile = nullptr)
{
    // The process id keeps the bundles of test programs running side by side apart, and the name
    // keeps those of one program apart as long as each call passes a different one.
    const std::string dir = std::string(TEST_TMP_DIR) + "/" + name + "-" + std::to_string(getpid()) + ".bundle";
    const std::string resources = dir + "/Contents/Resources";
    std::filesystem::create_directories(resources);
    std::ofstream plist(dir + "/Contents/Info.plist");
    plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
          << "<key>CFBundleIdentifier</key><string>org.quorvel.test." << name << getpid() << "</string>\n";
    // A null base name leaves the key out, while an empty one writes the key with an empty string.
    // VoiceFailuresGiveMinus244 uses both forms.
    if (baseName) plist << "<key>QuorvelSpeechVoiceBaseName</key><string>" << baseName << "</string>\n";
    plist << "</dict>\n</plist>\n";
    // The voice file is named after the base name, so passing voiceFile needs a non-null baseName.
    // This temporary stream closes at the end of the statement and the plist stream when the
    // function returns, so both files are complete on disk before a caller opens the bundle.
    if (voiceFile) std::ofstream(resources + "/" + baseName + ".voice") << voiceFile;
    return dir;
}

// Returns the raw status of SEUseVoice so that callers can expect either success or a particular
// failure. The bundle check is an EXPECT because the ASSERT macros of googletest cannot be used in
// a function that returns a value.
long useVoiceAt(SpeechChannelIdentifier chan, const std::string &bundleDir)
{
    QPRef bundle(QPBundleCreateWithPath(bundleDir.c_str()));
    EXPECT_TRUE(bundle);
    VoiceSpec voiceSpec{0, 0};
    return SEUseVoice(chan, &voiceSpec, bundle.get());
}

}  // namespace

// (The first channel of a process getting 1 is checked in a fresh process below.)
TEST(Lifecycle, IdentifiersGrowByOneAndAreNeverReused)
{
    prepareProcess();
    SpeechChannelIdentifier a = 0, b = 0, c = 0;
    ASSERT_EQ(SEOpenSpeechChannel(&a), 0);
    ASSERT_EQ(SEOpenSpeechChannel(&b), 0);
    // Other tests may have opened channels earlier in the same process, so only a lower bound
    // holds for the first identifier. The later checks are all relative to it.
    EXPECT_GE(a, 1);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(SECloseSpeechChannel(a), 0);
    ASSERT_EQ(SEOpenSpeechChannel(&c), 0);
    // Closing a must not give its number back: with a = 1 and b = 2, the next channel gets 3
    // although 1 is free by then.
    EXPECT_EQ(c, a + 2);
    EXPECT_EQ(SEOpenSpeechChannel(nullptr), 0);  // a null pointer is allowed
    // The open with a null pointer still used up an identifier and registered a channel. Nobody
    // was told the number, so it is worked out as a + 3, and the channel has to be closed by that
    // number.
    EXPECT_NE(QuorvelSynthesizer::byId(a + 3), nullptr);
    SECloseSpeechChannel(a + 3);
    // Closed or never-opened identifiers: every entry answers 0 and does nothing.
    for (SpeechChannelIdentifier id : {a, SpeechChannelIdentifier{99}, SpeechChannelIdentifier{0}}) {
        QPRef text(QPStringCreate("x"));
        // Starts as null so that the check after SECopySpeechProperty can tell that nothing was
        // stored, which the return value of 0 alone does not show.
        QPValue *value = nullptr;
        EXPECT_EQ(SESpeakCFString(id, text.get(), nullptr), 0);
        EXPECT_EQ(SECopySpeechProperty(id, kSpeechRateProperty, &value), 0);
        EXPECT_EQ(value, nullptr);
        EXPECT_EQ(SESetSpeechProperty(id, kSpeechRateProperty, nullptr), 0);
        EXPECT_EQ(SECopyPhonemesFromText(id, text.get(), &value), 0);
        EXPECT_EQ(SEStopSpeechAt(id, 0), 0);
        EXPECT_EQ(SEPauseSpeechAt(id, 0), 0);
        EXPECT_EQ(SEContinueSpeech(id), 0);
        EXPECT_EQ(SEUseSpeechDictionary(id, nullptr), 0);
        EXPECT_EQ(SEUseVoice(id, nullptr, nullptr), 0);
        EXPECT_EQ(SECloseSpeechChannel(id), 0);
    }
    SECloseSpeechChannel(b);
    SECloseSpeechChannel(c);
    EXPECT_EQ(QuorvelSynthesizer::byId(b), nullptr);
}

TEST(Lifecycle, ManyThreadsOpeningAndClosingKeepIdentifiersUnique)
{
    prepareProcess();
    constexpr int kThreads = 6, kRounds = 40;
    // This channel is opened only to learn where the counter stands. The threads then have to
    // receive exactly before + 1 to before + 240 (6 threads with 40 rounds each).
    SpeechChannelIdentifier before = 0;
    ASSERT_EQ(SEOpenSpeechChannel(&before), 0);
    SECloseSpeechChannel(before);
    // Sized in full before any thread starts, and each thread touches only its own element, so no
    // lock is needed. Growing the outer vector while the threads run would break this.
    std::vector<std::vector<SpeechChannelIdentifier>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing t. The reference to
        // seen stays valid since the threads are joined inside this test.
        threads.emplace_back([t, &seen] {
            std::vector<SpeechChannelIdentifier> open;
            for (int i = 0; i < kRounds; ++i) {
                SpeechChannelIdentifier id = 0;
                // A failed open is not reported here, but it leaves this thread's list short, and
                // the comparison of the total with 240 then fails.
                if (SEOpenSpeechChannel(&id) != 0) continue;
                seen[t].push_back(id);
                open.push_back(id);
                if (i % 3 == 2) {  // close some at once, others later, while others open
                    // Closes the oldest open channel, not the one just opened. This happens in
                    // rounds 2, 5, ... 38, so 13 of a thread's 40 channels are closed here and 27
                    // after the loop.
                    SECloseSpeechChannel(open.front());
                    open.erase(open.begin());
                }
            }
            for (auto id : open) SECloseSpeechChannel(id);
        });
    }
    for (auto &th : threads) th.join();
    std::set<SpeechChannelIdentifier> all;
    size_t total = 0;
    for (const auto &ids : seen) {
        total += ids.size();
        // The set swallows duplicates, so an identifier given out twice makes it smaller than the
        // total.
        all.insert(ids.begin(), ids.end());
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));  // one thread's identifiers only grow
    }
    EXPECT_EQ(total, size_t{kThreads * kRounds});
    EXPECT_EQ(all.size(), total);  // unique
    EXPECT_EQ(*all.begin(), before + 1);
    // 240 distinct numbers whose smallest is before + 1 and whose largest is before + 240 leave no
    // room for a gap.
    EXPECT_EQ(*all.rbegin(), before + kThreads * kRounds);  // none skipped, none reused
    for (auto id : all) EXPECT_EQ(QuorvelSynthesizer::byId(id), nullptr);
    SpeechChannelIdentifier next = 0;
    ASSERT_EQ(SEOpenSpeechChannel(&next), 0);
    EXPECT_EQ(next, before + kThreads * kRounds + 1);
    SECloseSpeechChannel(next);
}

TEST(Lifecycle, SetUpMakesTheCacheDirectoryHomeAndTheResourcesTheEnginePath)
{
    prepareProcess();
    const std::string home = std::string(TEST_TMP_DIR) + "/plugin-home-" + std::to_string(getpid());
    const std::string cache = home + "/Library/Caches/com.apple.speech.speechsynthesisd/org.quorvel.speech.QuorvelSynthesizer";
    std::filesystem::create_directories(cache);  // an existing directory counts as success
    // The capture has to exist before the channel, because the lines checked below are logged
    // while the channel opens.
    LogCapture log;
    Channel chan;
    EXPECT_EQ(std::string(getenv("HOME")), cache);
    EXPECT_TRUE(std::filesystem::is_directory(cache));
    // Both paths are made canonical, so symbolic links or relative parts in the build's paths do
    // not make the same directory compare as different.
    const std::string resources = std::filesystem::canonical(std::string(PLUGIN_BUNDLE_DIR) + "/Contents/Resources");
    EXPECT_EQ(std::filesystem::canonical(getenv("TTS_PATH")), resources);
    EXPECT_FALSE(log.contains("Failed getting acc.xp2 resource."));
    EXPECT_TRUE(log.contains("SEOpenSpeechChannel: called"));
    // The engine's logger is installed by the first channel and kept by the next.
    UtteranceLogger *logger = loggerGetGlobal();
    EXPECT_NE(logger, nullptr);
    Channel second;
    EXPECT_EQ(loggerGetGlobal(), logger);
}

TEST(Lifecycle, CacheDirectoryThatCannotBeMadeLeavesHomeAlone)
{
    // In the threadsafe style googletest starts the program anew for the block below. The
    // process-wide set-up has therefore not happened yet and the identifiers start again, which is
    // why the block can expect id == 1.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string blocker = std::string(TEST_TMP_DIR) + "/plugin-blocker-" + std::to_string(getpid());
            std::ofstream(blocker) << "a file, not a directory";
            setenv("HOME", blocker.c_str(), 1);
            prepareProcess();  // HOME stays the blocker: prepareProcess only runs once and is run here after
            setenv("HOME", blocker.c_str(), 1);
            LogCapture log;
            SpeechChannelIdentifier id = 0;
            SEOpenSpeechChannel(&id);
            const bool ok = std::string(getenv("HOME")) == blocker &&
                            log.contains("Failed to create dir to hold .conf files in " + blocker +
                                         "/Library/Caches/com.apple.speech.speechsynthesisd/"
                                         "org.quorvel.speech.QuorvelSynthesizer: ") &&
                            id == 1;
            SECloseSpeechChannel(id);
            std::exit(ok ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Lifecycle, MissingPluginBundleFailsTheOpenWithMinus241)
{
    // A fresh process is needed here too: one that had already opened a channel would have done
    // its set-up with the bundle in place.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            prepareProcess();
            unsetenv("QUORVEL_BUNDLE_PATH");  // the test program is in no bundle: nothing to find
            LogCapture log;
            SpeechChannelIdentifier id = 77;
            const long status = SEOpenSpeechChannel(&id);
            const bool ok = status == -241 && id == 0 && log.contains("SEOpenSpeechChannel: Failed getting bundle.") &&
                            QuorvelSynthesizer::byId(1) == nullptr;
            std::exit(ok ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Lifecycle, MissingAccResourceIsLoggedAndTheChannelOpens)
{
    // Runs in a fresh process so that the copy is opened before any channel looks for the
    // plug-in's bundle. The copied Info.plist gives the copy the same identifier, while its
    // Resources directory stays empty. The block ends in std::exit, which does not destroy its
    // local objects, so it closes the channel and removes the copy itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            prepareProcess();
            // A copy of the plug-in's bundle without its resource, opened first so that
            // the lookup by identifier finds it.
            const std::string copy = std::string(TEST_TMP_DIR) + "/plugin-noacc-" + std::to_string(getpid()) + ".bundle";
            std::filesystem::create_directories(copy + "/Contents/Resources");
            std::filesystem::copy_file(std::string(PLUGIN_BUNDLE_DIR) + "/Contents/Info.plist", copy + "/Contents/Info.plist",
                                       std::filesystem::copy_options::overwrite_existing);
            QPRef bundle(QPBundleCreateWithPath(copy.c_str()));
            LogCapture log;
            SpeechChannelIdentifier id = 0;
            const long status = SEOpenSpeechChannel(&id);
            const bool ok = bundle && status == 0 && id > 0 &&
                            log.contains("SEOpenSpeechChannel: Failed getting acc.xp2 resource.") &&
                            std::filesystem::equivalent(getenv("TTS_PATH"), copy + "/Contents/Resources");
            SECloseSpeechChannel(id);
            std::filesystem::remove_all(copy);
            std::exit(ok ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Lifecycle, VoicesLoadFromVoiceBundlesWithEachBackEnd)
{
    for (const char *voice : {"Scripted", "English"}) {
        prepareProcess();
        // Opened by hand and not through Channel, so that the scripted voice of that helper cannot
        // answer in place of the voice under test.
        SpeechChannelIdentifier id = 0;
        ASSERT_EQ(SEOpenSpeechChannel(&id), 0);
        EXPECT_EQ(useVoiceAt(id, std::string(VOICES_DIR) + "/" + voice + ".bundle"), 0) << voice;
        QPRef text(QPStringCreate("hello"));
        QPValue *phonemes = nullptr;
        EXPECT_EQ(SECopyPhonemesFromText(id, text.get(), &phonemes), 0) << voice;
        // Asking only for some output lets one check serve both voices, whatever each of them
        // transcribes.
        EXPECT_GT(QPStringGetLength(phonemes), 0u) << voice;
        QPRelease(phonemes);
        SECloseSpeechChannel(id);
    }
}

TEST(Lifecycle, VoiceFailuresGiveMinus244)
{
    Channel chan;
    LogCapture log;
    // The failures come at successive stages: no key in the plist, an empty name, a name without
    // its voice file, and a voice file that names no known back end.
    EXPECT_EQ(useVoiceAt(chan.id, makeVoiceBundle("NoBase", nullptr)), -244);
    EXPECT_EQ(useVoiceAt(chan.id, makeVoiceBundle("EmptyBase", "")), -244);
    // Counted before the later cases run. The two bundles without a usable name must each log this
    // line once.
    EXPECT_EQ(log.matching("SEUseVoice: failed getting voice name from plist").size(), 2u);
    EXPECT_EQ(useVoiceAt(chan.id, makeVoiceBundle("NoVoiceFile", "Ghost")), -244);
    EXPECT_TRUE(log.contains("SEUseVoice: voiceLoad() failed on Ghost, see logs."));
    EXPECT_EQ(useVoiceAt(chan.id, makeVoiceBundle("BadBackEnd", "Odd", "backend=nothing\n")), -244);
    // The channel keeps its scripted voice after the failures.
    Recorder rec;
    installCallbacks(chan.id, rec);
    ASSERT_EQ(chan.speak("still [[sync 5]]here"), 0);
    ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == 1; }));
    EXPECT_EQ(rec.syncList(), std::vector<uint32_t>{5});
    // A voice bundle of our own that names a scripted voice file loads.
    EXPECT_EQ(useVoiceAt(chan.id, makeVoiceBundle("Own", "Mine", "backend=scripted\nwpm=200\npitch=110\n")), 0);
    // The rate shows which voice is in use: the scripted voice set before has a nominal 180 words
    // per minute, so 200 has to come from the wpm line of the new voice file.
    QPValue *rate = nullptr;
    ASSERT_EQ(SECopySpeechProperty(chan.id, kSpeechRateProperty, &rate), 0);
    float wpm = 0;
    QPNumberGetValue(rate, kQPNumberFloatType, &wpm);
    EXPECT_FLOAT_EQ(wpm, 200.0f);
    QPRelease(rate);
}
