// Speech properties: rate, pitch and volume conversions (with refused and
// clamped values), the fixed answers, unknown keys, callbacks and outputs.
#include <cmath>
#include <limits>

#include "plugin_test_util.h"

using namespace testutil;

namespace {

// Reads a property as a float and releases the copied value. The result starts as NaN, which no
// comparison with an expected number accepts, so a value that does not convert cannot pass for a
// reading.
float readFloat(SpeechChannelIdentifier chan, QPValue *key)
{
    QPValue *value = nullptr;
    EXPECT_EQ(SECopySpeechProperty(chan, key, &value), 0);
    float f = std::numeric_limits<float>::quiet_NaN();
    QPNumberGetValue(value, kQPNumberFloatType, &f);
    QPRelease(value);
    return f;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

}  // namespace

// The engine rate is 10 * log2(wpm / nominal), so doubling the speed adds 10 and halving it
// subtracts 10. At 180 nominal, 720 is four times as fast and gives 20, while 250 gives about
// 4.74.
TEST(Properties, RateIsWordsPerMinuteOverTheVoicesNominalRate)
{
    Channel chan;  // the scripted voice speaks 180 words per minute nominally
    UtteranceChannel *engine = chan.synth()->engineChannel();
    struct Case {
        float wpm;
        float engineRate;
    } cases[] = {{180, 0}, {360, 10}, {90, -10}, {720, 20}, {250, 10 * std::log2(250.0f / 180)}};
    // The case with 250 has to stay last, since the refused rates below are checked against the
    // engine rate it leaves behind.
    for (const Case &c : cases) {
        ASSERT_EQ(setFloat(chan.id, kSpeechRateProperty, c.wpm), 0) << c.wpm;
        EXPECT_NEAR(channelGetSpeakingRate(engine), c.engineRate, 1e-4) << c.wpm;
        // The tolerance grows with the value because the rate comes back through a logarithm and a
        // power; at 360 it is 0.0036 words per minute.
        EXPECT_NEAR(readFloat(chan.id, kSpeechRateProperty), c.wpm, c.wpm * 1e-5) << c.wpm;
    }
    // Rates that mean nothing are refused and leave the engine as it was.
    for (const float bad : {0.0f, -5.0f, kNaN, kInf, -kInf}) {
        EXPECT_EQ(setFloat(chan.id, kSpeechRateProperty, bad), -50) << bad;
        EXPECT_NEAR(channelGetSpeakingRate(engine), 10 * std::log2(250.0f / 180), 1e-4) << bad;
    }
    // An integer number is converted as numbers convert.
    int wpm = 360;
    // The engine is still at about 4.74 from the 250 case, so reading 10 afterwards proves that
    // the integer was applied.
    QPRef number(QPNumberCreate(kQPNumberIntType, &wpm));
    ASSERT_EQ(SESetSpeechProperty(chan.id, kSpeechRateProperty, number.get()), 0);
    EXPECT_NEAR(channelGetSpeakingRate(engine), 10, 1e-4);
}

// The frequency is 440 * 2^((semitones - 69) / 12), cut down to whole hertz. 60 gives 261.63 and
// is stored as 261, and 69.5 gives 452.89 and is stored as 452; rounding would make them 262 and
// 453.
TEST(Properties, PitchIsInSemitonesWith69At440Hz)
{
    Channel chan;
    UtteranceChannel *engine = chan.synth()->engineChannel();
    struct Case {
        float semitones;
        int32_t hz;
    } cases[] = {{69, 440}, {57, 220}, {60, 261}, {81, 880}, {45, 110}, {69.5f, 452}};
    for (const Case &c : cases) {
        ASSERT_EQ(setFloat(chan.id, kSpeechPitchBaseProperty, c.semitones), 0) << c.semitones;
        EXPECT_EQ(channelGetPitch(engine), c.hz) << c.semitones;
    }
    // Reading is tested from a pitch set directly in the engine, because the cut to whole hertz
    // loses a little on the way in: 60 is stored as 261 Hz, which reads back as about 59.96.
    channelSetPitch(engine, 440);
    EXPECT_NEAR(readFloat(chan.id, kSpeechPitchBaseProperty), 69.0f, 1e-4);
    // The 220 Hz set here is also what the refused values below must leave in place.
    channelSetPitch(engine, 220);
    EXPECT_NEAR(readFloat(chan.id, kSpeechPitchBaseProperty), 57.0f, 1e-4);
    for (const float bad : {kNaN, kInf, -kInf}) {
        EXPECT_EQ(setFloat(chan.id, kSpeechPitchBaseProperty, bad), -50) << bad;
        EXPECT_EQ(channelGetPitch(engine), 220) << bad;
    }
    // Finite values beyond any integer pitch are clamped, never converted out of range.
    EXPECT_EQ(setFloat(chan.id, kSpeechPitchBaseProperty, 1e30f), 0);
    EXPECT_EQ(channelGetPitch(engine), 2000);  // the engine's own upper limit
    EXPECT_EQ(setFloat(chan.id, kSpeechPitchBaseProperty, -1e30f), 0);
    EXPECT_EQ(channelGetPitch(engine), 20);    // 0 Hz, raised to the engine's lower limit
    // The modulation always reads as 0 here, and setting it is answered with -231, the same status
    // as for an unknown key.
    EXPECT_EQ(readFloat(chan.id, kSpeechPitchModProperty), 0.0f);
    EXPECT_EQ(setFloat(chan.id, kSpeechPitchModProperty, 5), -231);
}

TEST(Properties, VolumeIsAFractionLimitedToZeroToOne)
{
    Channel chan;
    UtteranceChannel *engine = chan.synth()->engineChannel();
    struct Case {
        float volume;
        float percent;
    } cases[] = {{0.5f, 50}, {1.0f, 100}, {0.0f, 0}, {0.259f, 25}, {1.5f, 100}, {-0.5f, 0}, {1e30f, 100}};
    for (const Case &c : cases) {
        ASSERT_EQ(setFloat(chan.id, kSpeechVolumeProperty, c.volume), 0) << c.volume;
        EXPECT_EQ(channelGetVolume(engine), c.percent) << c.volume;
    }
    // The last case left 100, so going to 0.5 gives the refused values below a level of their own
    // to preserve. Half is also exactly 50 percent and so reads back unchanged.
    ASSERT_EQ(setFloat(chan.id, kSpeechVolumeProperty, 0.5f), 0);
    EXPECT_FLOAT_EQ(readFloat(chan.id, kSpeechVolumeProperty), 0.5f);
    // Infinity is refused, although a huge finite volume such as 1e30 is accepted and limited to
    // 100.
    for (const float bad : {kNaN, kInf}) {
        EXPECT_EQ(setFloat(chan.id, kSpeechVolumeProperty, bad), -50) << bad;
        EXPECT_EQ(channelGetVolume(engine), 50) << bad;
    }
}

TEST(Properties, FixedAnswersAndUnknownKeys)
{
    Channel chan;
    LogCapture log;
    QPValue *value = nullptr;
    ASSERT_EQ(SECopySpeechProperty(chan.id, kSpeechInputModeProperty, &value), 0);
    EXPECT_TRUE(QPEqual(value, kSpeechModeText));
    QPRelease(value);
    for (QPValue *key : {kSpeechCharacterModeProperty, kSpeechNumberModeProperty}) {
        ASSERT_EQ(SECopySpeechProperty(chan.id, key, &value), 0);
        EXPECT_TRUE(QPEqual(value, kSpeechModeNormal));
        QPRelease(value);
        // Setting these modes succeeds without effect, unlike the keys further down, which are
        // refused with -231.
        EXPECT_EQ(SESetSpeechProperty(chan.id, key, kSpeechModeLiteral), 0);  // ignored
    }
    EXPECT_EQ(SESetSpeechProperty(chan.id, kSpeechInputModeProperty, kSpeechModePhoneme), 0);
    QPRef unknown(QPStringCreate("zzzz"));
    QPRef aunt(QPStringCreate("aunt"));
    QPRef augr(QPStringCreate("augr"));
    // The pointer still holds the value released in the loop above. It is cleared so that the null
    // check can show that the unknown key stored nothing.
    value = nullptr;
    EXPECT_EQ(SECopySpeechProperty(chan.id, unknown.get(), &value), -231);
    EXPECT_EQ(value, nullptr);
    // Some of these keys can be read but not set: aunt and augr answer in the next test, and the
    // pitch modulation reads as 0.
    for (QPValue *key : {unknown.get(), aunt.get(), augr.get(), kSpeechStatusProperty, kSpeechPitchModProperty})
        EXPECT_EQ(SESetSpeechProperty(chan.id, key, kSpeechModeText), -231);
    EXPECT_TRUE(log.contains("QuorvelSynthesizer.setProperty: unknown key: zzzz"));
    EXPECT_TRUE(log.contains("QuorvelSynthesizer.copyProperty: zzzz"));
}

TEST(Properties, ConverterOutputForTheAudioUnitAndOfflineKeys)
{
    Channel chan;
    // Identifiers start at 1, so 0 can stand for this test's own channel. The result starts as -1,
    // so a number that was never written is not mistaken for the 0 that means no unit. The
    // temporary key lives until the call has returned.
    auto longOf = [&](const char *name, SpeechChannelIdentifier id = 0) {
        QPValue *value = nullptr;
        EXPECT_EQ(SECopySpeechProperty(id ? id : chan.id, QPRef(QPStringCreate(name)).get(), &value), 0) << name;
        long l = -1;
        QPNumberGetValue(value, kQPNumberLongType, &l);
        QPRelease(value);
        return l;
    };
    // Nothing has been spoken yet, but the key must already answer with a real unit, so the query
    // itself has to leave an output behind for currentOutput() to return.
    const long unit = longOf("aunt");
    EXPECT_NE(unit, 0);
    auto out = chan.synth()->currentOutput();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(unit, reinterpret_cast<long>(out->getSourceUnit()));
    EXPECT_EQ(longOf("augr"), reinterpret_cast<long>(out->getSourceGraph()));
    EXPECT_EQ(longOf("offl"), 0);
    int8_t on = 1;
    QPRef flag(QPNumberCreate(kQPNumberSInt8Type, &on));
    ASSERT_EQ(SESetSpeechProperty(chan.id, QPRef(QPStringCreate("offl")).get(), flag.get()), 0);
    EXPECT_EQ(longOf("offl"), 1);
    EXPECT_EQ(chan.synth()->currentOutput(), out);  // the same output throughout
    // A file or discarding output has no unit.
    QPRef url(QPURLCreateWithPath("/nonexistent-dir-of-quorvel/x.aiff"));
    // Selecting the file succeeds although its directory does not exist, so the status says
    // nothing about whether the file can be written.
    ASSERT_EQ(SESetSpeechProperty(chan.id, kSpeechOutputToFileURLProperty, url.get()), 0);
    EXPECT_EQ(longOf("aunt"), 0);

    // Once speaking has made a device output, the keys answer for that output.
    Recorder rec;
    // A second channel is needed because the first now has a file selected. It is declared after
    // the recorder and is therefore destroyed before it.
    Channel speaking(rec);
    ASSERT_EQ(speaking.speak("{samples 100}"), 0);
    ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == 1; }));
    const auto device = speaking.synth()->currentOutput();
    ASSERT_NE(device, nullptr);
    ASSERT_NE(device->getSourceUnit(), nullptr);
    EXPECT_EQ(longOf("aunt", speaking.id), reinterpret_cast<long>(device->getSourceUnit()));
    EXPECT_EQ(speaking.synth()->currentOutput(), device);
}

TEST(Properties, DeviceSelection)
{
    Channel chan;
    ASSERT_EQ(chan.speak("x"), 0);  // makes a live output on the default device
    ASSERT_TRUE(waitUntil([&] { return chan.state() == quorvel::kSynthStateIdle; }));
    // Holding this pointer keeps the first output alive, so a later output cannot take its address
    // and compare equal by chance.
    auto live = chan.synth()->currentOutput();
    ASSERT_NE(std::dynamic_pointer_cast<AudioOutputLive>(live), nullptr);
    int32_t device = 0;
    QPRef zero(QPNumberCreate(kQPNumberSInt32Type, &device));
    ASSERT_EQ(SESetSpeechProperty(chan.id, kSpeechOutputToAudioDeviceProperty, zero.get()), 0);
    EXPECT_EQ(chan.synth()->currentOutput(), live);  // the device in use: nothing changes
    device = 1;
    QPRef one(QPNumberCreate(kQPNumberSInt32Type, &device));
    ASSERT_EQ(SESetSpeechProperty(chan.id, kSpeechOutputToAudioDeviceProperty, one.get()), 0);
    EXPECT_EQ(chan.synth()->currentOutput(), nullptr);  // dropped; the next text makes a new one
    // With a file selected, selecting any device returns to live output.
    QPRef url(QPURLCreateWithPath("/nonexistent-dir-of-quorvel/x.aiff"));
    ASSERT_EQ(SESetSpeechProperty(chan.id, kSpeechOutputToFileURLProperty, url.get()), 0);
    ASSERT_EQ(SESetSpeechProperty(chan.id, kSpeechOutputToAudioDeviceProperty, zero.get()), 0);
    ASSERT_EQ(chan.speak("x"), 0);
    // The output is made while the text is spoken, so its type is checked only after the channel
    // is idle again.
    ASSERT_TRUE(waitUntil([&] { return chan.state() == quorvel::kSynthStateIdle; }));
    EXPECT_NE(std::dynamic_pointer_cast<AudioOutputLive>(chan.synth()->currentOutput()), nullptr);
}

TEST(Properties, CallbacksAreStoredAndZeroRemovesThem)
{
    Recorder rec;
    Channel chan(rec);
    // The recorder's callbacks were installed with the channel, so this takes away one that was in
    // place. The text-done count must then stay 0 while the speech-done callback still arrives.
    setLong(chan.id, kSpeechTextDoneCallBack, 0);
    // Word and phoneme callbacks are stored but never called: a pointer that would crash if called.
    EXPECT_EQ(setLong(chan.id, kSpeechWordCFCallBack, 8), 0);
    EXPECT_EQ(setLong(chan.id, kSpeechPhonemeCallBack, 8), 0);
    ASSERT_EQ(chan.speak("one [[sync 1]]two"), 0);
    // Speech-done comes after text-done, so once it has arrived a text-done callback would already
    // have been counted.
    ASSERT_TRUE(waitUntil([&] { return rec.speechDoneCount() == 1; }));
    EXPECT_EQ(rec.textDone, 0);
    EXPECT_EQ(rec.syncList(), std::vector<uint32_t>{1});
}
