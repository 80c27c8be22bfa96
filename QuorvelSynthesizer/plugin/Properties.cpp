// Speech properties and the sound channel (the channel's audio output).
//
// Values that cannot mean anything (a rate of 0 or below, NaN or infinite
// numbers) are refused with -50; finite values outside what the engine's
// integers can hold are clamped, and a volume is limited to 0 ... 1.
#include <climits>
#include <cmath>

#include "QuorvelSynthesizer.h"

namespace quorvel {

namespace {

// The writer format of file output: AIFF, 22 050 Hz mono 16-bit big-endian integers.
const QPAudioStreamFormat kAIFFFormat = {
    22050.0, kQPAudioFormatLinearPCM,
    kQPAudioFormatFlagIsBigEndian | kQPAudioFormatFlagIsSignedInteger | kQPAudioFormatFlagIsPacked,
    2, 1, 2, 1, 16, 0};

// Starts from 0, so a value that the call leaves unset reads as 0; as a rate, that is then
// refused.
float floatValue(QPValue *value)
{
    float f = 0.0f;
    QPNumberGetValue(value, kQPNumberFloatType, &f);
    return f;
}

long longValue(QPValue *value)
{
    long l = 0;
    QPNumberGetValue(value, kQPNumberLongType, &l);
    return l;
}

QPValue *newFloat(float f) { return QPNumberCreate(kQPNumberFloatType, &f); }
QPValue *newInt(int i) { return QPNumberCreate(kQPNumberIntType, &i); }
QPValue *newLong(long l) { return QPNumberCreate(kQPNumberLongType, &l); }

// Clients pass a function's address as a long inside a number object; 0 becomes a null pointer.
template <typename Fn>
Fn callbackFrom(QPValue *value)
{
    return reinterpret_cast<Fn>(longValue(value));
}

}  // namespace

// ---- sound channel ----

void QuorvelSynthesizer::createSoundChannel(bool converter)
{
    // The public entry points go through runOnQueue, while the OnQueue variants do the work and
    // expect to be on the queue already. Code inside a queue block calls the variants directly.
    runOnQueue([this, converter] { createSoundChannelOnQueue(converter); });
}

// Picks the output from audioFileRef: the discard marker, a real writer, or null for live audio.
// The marker is tested first because it must not reach createFileAudio. An existing output is
// kept, so converter matters only to the call that creates a live one.
void QuorvelSynthesizer::createSoundChannelOnQueue(bool converter)
{
    if (audioOutput || tornDown) return;
    if (audioFileRef == discardAudio())
        audioOutput = AudioOutput::createIgnoreAudio();
    else if (audioFileRef)
        audioOutput = AudioOutput::createFileAudio(audioFileRef);
    else
        audioOutput = AudioOutput::createLiveAudio(converter, audioDevice);
}

void QuorvelSynthesizer::disposeSoundChannel()
{
    runOnQueue([this] { disposeSoundChannelOnQueue(); });
}

// Returns the channel to its defaults: no output, device 0, no file. The output is closed before
// the writer is disposed of, since closing still works on the writer's file. Callers that choose a
// new target must store it after this call, or it would be wiped.
void QuorvelSynthesizer::disposeSoundChannelOnQueue()
{
    if (audioOutput) {
        audioOutput->close();
        audioOutput.reset();
    }
    audioDevice = 0;
    if (audioFileRef) {
        // A writer supplied by the client is merely forgotten, and the discard marker is not a
        // writer to dispose of.
        if (audioFileOwned && audioFileRef != discardAudio()) QPAudioWriterDispose(audioFileRef);
        audioFileRef = nullptr;
        audioFileOwned = false;
    }
}

std::shared_ptr<AudioOutput> QuorvelSynthesizer::currentOutput()
{
    // The block fills a local by reference, so it has to finish before runOnQueue returns. The
    // shared pointer keeps the output alive even if the channel drops it afterwards, though it may
    // be closed by then.
    std::shared_ptr<AudioOutput> out;
    runOnQueue([&] { out = audioOutput; });
    return out;
}

void QuorvelSynthesizer::useOutput(std::shared_ptr<AudioOutput> out)
{
    runOnQueue([&] {
        // After teardown the new output is not installed.
        if (tornDown) return;
        disposeSoundChannelOnQueue();
        audioOutput = std::move(out);
    });
}

// ---- properties ----

long QuorvelSynthesizer::copyProperty(QPValue *key, QPValue **result)
{
    QPLog("QuorvelSynthesizer.copyProperty: %@", key);
    // On success the caller owns a reference to the result: constants are retained and other
    // values newly created. On an error return *result is left untouched.
    if (!result) return kStatusParamErr;
    if (closing.load() || !channel) return kStatusUnknownProperty;
    QPValue *value = nullptr;
    if (QPEqual(key, kSpeechInputModeProperty)) {
        value = QPRetain(kSpeechModeText);
    } else if (QPEqual(key, kSpeechCharacterModeProperty) || QPEqual(key, kSpeechNumberModeProperty)) {
        value = QPRetain(kSpeechModeNormal);
    } else if (QPEqual(key, kSpeechRateProperty)) {
        // words per minute = nominal × 2^(r / 10)
        float nominal = 0.0f, rate = 0.0f;
        // Both figures are read in one withEngine call. If it answers false, the zero defaults are
        // not used and the key is reported as unknown.
        if (!withEngine([&] { nominal = channelGetSpeakingRateWPM(channel); rate = channelGetSpeakingRate(channel); }))
            return kStatusUnknownProperty;
        // With a nominal 180 words per minute, a rate of 10 reads as 360 and -10 as 90.
        value = newFloat(nominal * std::exp2(rate / 10.0f));
    } else if (QPEqual(key, kSpeechPitchBaseProperty)) {
        // semitones = 12 × log2(hz / 13.75) + 9, so that 440 Hz is 69
        double hz = 0.0;
        if (!withEngine([&] { hz = channelGetPitch(channel); })) return kStatusUnknownProperty;
        // 220 Hz is 16 × 13.75, so it gives 12 × 4 + 9 = 57, one octave below 69.
        value = newFloat(static_cast<float>(12.0 * std::log2(hz / 13.75) + 9.0));
    } else if (QPEqual(key, kSpeechPitchModProperty)) {
        value = newFloat(0.0f);
    } else if (QPEqual(key, kSpeechVolumeProperty)) {
        float percent = 0.0f;
        if (!withEngine([&] { percent = channelGetVolume(channel); })) return kStatusUnknownProperty;
        const float volume = percent / 100.0f;
        value = newFloat(volume >= 0.0f ? std::fmin(volume, 1.0f) : 0.0f);  // NaN reads as 0
    } else if (QPEqual(key, kSpeechStatusProperty)) {
        // Loaded once, so busy and paused come from the same state and cannot both be 1.
        // Characters left and phoneme code are reported as a constant 0.
        const int32_t state = synthState.load();
        value = QPDictionaryCreate();
        QPRef busy(newInt(state != kSynthStateIdle && state != kSynthStatePaused ? 1 : 0));
        QPRef paused(newInt(state == kSynthStatePaused ? 1 : 0));
        QPRef zero(newInt(0));
        QPDictionarySetValue(value, kSpeechStatusOutputBusy, busy.get());
        QPDictionarySetValue(value, kSpeechStatusOutputPaused, paused.get());
        QPDictionarySetValue(value, kSpeechStatusNumberOfCharactersLeft, zero.get());
        QPDictionarySetValue(value, kSpeechStatusPhonemeCode, zero.get());
    } else if (QPStringEqualsUTF8(key, "aunt") || QPStringEqualsUTF8(key, "augr") ||
               QPStringEqualsUTF8(key, "offl")) {
        const bool unit = QPStringEqualsUTF8(key, "aunt"), graph = QPStringEqualsUTF8(key, "augr");
        runOnQueue([&] {
            // Even a read creates the channel, as a converter, if there is none. An existing
            // output stays as it is; a file or discarding one answers 0 for all three keys.
            createSoundChannelOnQueue(true);
            if (!audioOutput) return;
            if (unit)
                value = newLong(reinterpret_cast<long>(audioOutput->getSourceUnit()));
            else if (graph)
                value = newLong(reinterpret_cast<long>(audioOutput->getSourceGraph()));
            else
                value = newInt(audioOutput->offlineProcessing() ? 1 : 0);
        });
        if (!value) return kStatusUnknownProperty;  // the channel was closed meanwhile
    } else {
        return kStatusUnknownProperty;
    }
    *result = value;
    return kStatusNoErr;
}

long QuorvelSynthesizer::setProperty(QPValue *key, QPValue *value)
{
    QPLog("QuorvelSynthesizer.setProperty: %@", key);
    if (closing.load() || !channel) return kStatusUnknownProperty;
    if (QPEqual(key, kSpeechRateProperty)) {
        // r = 10 × log2(wpm / nominal wpm)
        const double wpm = floatValue(value);
        // Checked before the logarithm, which has no finite result for 0 or a negative rate.
        if (!std::isfinite(wpm) || wpm <= 0.0) return kStatusParamErr;
        // Carries a refusal out of the block, separately from withEngine's own false: a useless
        // nominal rate gives a parameter error, an unavailable engine an unknown property.
        long status = kStatusNoErr;
        if (!withEngine([&] {
                // Inverse of the calculation in copyProperty: with a nominal 180, asking for 360
                // sets 10 and asking for 90 sets -10.
                const double nominal = channelGetSpeakingRateWPM(channel);
                if (!std::isfinite(nominal) || nominal <= 0.0)
                    status = kStatusParamErr;
                else
                    channelSetSpeakingRate(channel, static_cast<float>(10.0 * std::log2(wpm / nominal)));
            }))
            return kStatusUnknownProperty;
        if (status != kStatusNoErr) return status;
    } else if (QPEqual(key, kSpeechPitchBaseProperty)) {
        // hz = 13.75 × 2^((semitones − 9) / 12), truncated toward zero
        const double semitones = floatValue(value);
        if (!std::isfinite(semitones)) return kStatusParamErr;
        const double hz = 13.75 * std::exp2((semitones - 9.0) / 12.0);
        // Clamped before the cast, because converting a double beyond the int32_t range is
        // undefined; an infinite hz from a huge input is caught too. 60 semitones give about 261.6
        // Hz, stored as 261, so reading the property back yields about 59.96.
        const int32_t pitch = hz >= double{INT32_MAX} ? INT32_MAX : static_cast<int32_t>(hz);
        if (!withEngine([&] { channelSetPitch(channel, pitch); })) return kStatusUnknownProperty;
    } else if (QPEqual(key, kSpeechVolumeProperty)) {
        const double volume = floatValue(value);
        if (!std::isfinite(volume)) return kStatusParamErr;
        // Limited first, then truncated: 0.755 becomes 75, 1.7 becomes 100 and -0.2 becomes 0.
        const int32_t percent = static_cast<int32_t>(100.0 * std::fmin(std::fmax(volume, 0.0), 1.0));
        if (!withEngine([&] { channelSetVolume(channel, percent); })) return kStatusUnknownProperty;
    } else if (QPEqual(key, kSpeechRefConProperty)) {
        clientRefCon.store(longValue(value));
    } else if (QPEqual(key, kSpeechOutputToFileURLProperty)) {
        // The path only shows whether a usable URL was given; the writer is created from value
        // itself. Anything else closes the current output and leaves audioFileRef null, so the
        // next channel is live again.
        const char *path = QPGetKind(value) == kQPKindURL ? QPURLGetPath(value) : nullptr;
        runOnQueue([&] {
            if (tornDown) return;
            disposeSoundChannelOnQueue();
            if (!path) return;
            QPAudioWriter *writer = nullptr;
            if (QPAudioWriterCreateWithURL(value, kQPAudioFileAIFFType, &kAIFFFormat, kQPAudioFileFlags_EraseFile,
                                           &writer) == 0 && writer) {
                // Only the target is recorded here; createSoundChannelOnQueue wraps it in an
                // output later. Being owned, the writer is disposed of along with the channel.
                audioFileRef = writer;
                audioFileOwned = true;
            } else {
                // If the file cannot be created, speech is discarded rather than played aloud on
                // the live device.
                audioFileRef = discardAudio();
            }
        });
    } else if (QPEqual(key, kSpeechOutputToExtAudioFileProperty)) {
        // The number holds the writer's address. The client keeps ownership and must keep the
        // writer valid until the channel has let go of it; 0 returns to live audio.
        QPAudioWriter *writer = reinterpret_cast<QPAudioWriter *>(longValue(value));
        runOnQueue([&] {
            if (tornDown) return;
            disposeSoundChannelOnQueue();
            audioFileRef = writer;
            audioFileOwned = false;
        });
    } else if (QPEqual(key, kSpeechOutputToAudioDeviceProperty)) {
        int32_t device = 0;
        QPNumberGetValue(value, kQPNumberSInt32Type, &device);
        runOnQueue([&] {
            if (tornDown) return;
            // Naming the device already in use leaves a live output undisturbed. When a file
            // target is set, even the same number closes it and goes back to live audio.
            if (audioFileRef || static_cast<uint32_t>(device) != audioDevice) {
                disposeSoundChannelOnQueue();
                audioDevice = static_cast<uint32_t>(device);
            }
        });
    } else if (QPStringEqualsUTF8(key, "offl")) {
        int8_t on = 0;
        QPNumberGetValue(value, kQPNumberSInt8Type, &on);
        runOnQueue([&] {
            // The flag lives in the output object, so one is created if needed. Replacing the
            // output later loses the setting, as a new live output starts with offline off;
            // clients should pick the target first.
            createSoundChannelOnQueue(true);
            if (audioOutput) audioOutput->setOfflineProcessing(on != 0);
        });
    } else if (QPEqual(key, kSpeechSpeechDoneCallBack)) {
        speechDoneCallback.store(callbackFrom<SpeechDoneProcPtr>(value));
    } else if (QPEqual(key, kSpeechErrorCFCallBack)) {
        errorCallback.store(callbackFrom<SpeechErrorCFProcPtr>(value));
    } else if (QPEqual(key, kSpeechSyncCallBack)) {
        syncCallback.store(callbackFrom<SpeechSyncProcPtr>(value));
    } else if (QPEqual(key, kSpeechWordCFCallBack)) {
        wordCallback.store(callbackFrom<SpeechWordCFProcPtr>(value));
    } else if (QPEqual(key, kSpeechPhonemeCallBack)) {
        phonemeCallback.store(callbackFrom<SpeechPhonemeProcPtr>(value));
    } else if (QPEqual(key, kSpeechTextDoneCallBack)) {
        textDoneCallback.store(callbackFrom<SpeechTextDoneProcPtr>(value));
    } else if (QPEqual(key, kSpeechInputModeProperty) || QPEqual(key, kSpeechCharacterModeProperty) ||
               QPEqual(key, kSpeechNumberModeProperty)) {
        // accepted and ignored
    } else {
        QPLog("QuorvelSynthesizer.setProperty: unknown key: %@", key);
        return kStatusUnknownProperty;
    }
    return kStatusNoErr;
}

// ---- phonemes ----

long QuorvelSynthesizer::copyPhonemes(QPValue *text, QPValue **result)
{
    QPLog("QuorvelSynthesizer.copyPhonemes: %@", text);
    // A closing channel, a refused engine call and a failed transcription all leave tx null and
    // end in the same parameter error.
    const char *utf8 = QPStringGetUTF8(text);
    char *tx = nullptr;
    if (!closing.load()) withEngine([&] { tx = libutteranceTranscribe(utf8 ? utf8 : "", 255, channel); });
    QPLog("QuorvelSynthesizer.copyPhonemes: tx=%s", tx ? tx : "(null)");
    if (!tx) return kStatusParamErr;
    QPValue *phonemes = QPStringCreate(tx);
    // The engine's text is released with free, once the string object has been made from it.
    free(tx);
    if (!phonemes) return kStatusParamErr;
    // A caller may pass no result; the string is then released here and the call still succeeds.
    if (result)
        *result = phonemes;
    else
        QPRelease(phonemes);
    return kStatusNoErr;
}

QPValue *QuorvelSynthesizer::convertPhonemes(QPValue *input, QPValue **error)
{
    const char *utf8 = QPStringGetUTF8(input);
    std::vector<std::string> symbols;
    std::string residual;
    // With the entries of makePhonemeTable, "AEb?" yields AE and BB and leaves "?" as residual.
    // Empty input counts as complete and returns an empty array, not null.
    const bool complete = convertPhonemeString(applePhonemes, utf8 ? utf8 : "", symbols, residual);
    // Built even when the conversion stopped early, because the partial list goes into the error's
    // dictionary.
    QPValue *converted = QPArrayCreate();
    for (const std::string &symbol : symbols) {
        QPRef s(QPStringCreate(symbol.c_str()));
        QPArrayAppend(converted, s.get());
    }
    // Ownership of the array passes to the caller here; on the failure path the local reference is
    // released at the end instead.
    if (complete) return converted;
    // The error is optional. Without it the caller learns of the failure from the null return
    // alone.
    if (error) {
        QPRef info(QPDictionaryCreate());
        QPRef rest(QPStringCreate(residual.c_str()));
        QPDictionarySetValueForUTF8Key(info.get(), "converted", converted);
        QPDictionarySetValueForUTF8Key(info.get(), "residual", rest.get());
        QPRef domain(QPStringCreate(kPluginErrorDomain));
        *error = QPErrorCreate(domain.get(), 0, info.get());
    }
    QPRelease(converted);
    return nullptr;
}

}  // namespace quorvel
