// One speech channel of the plug-in: its engine channel, its serial work queue
// with the generation timer, its audio output and the client's callbacks.
//
// Threads: the server's threads call the public operations; the generation
// timer, the text intake with its error callbacks, stop, pause, continue and
// every change of the output fields run on the channel's serial queue
// (synchronous jobs, run inline when the caller is already on the queue, for
// instance inside a callback). Engine calls from the server's threads hold
// engineLock shared, so the teardown never closes the engine under them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "AudioOutput.h"
#include "PhonemeTable.h"
#include "QuorvelSpeechEngine.h"
#include "libqplatform.h"
#include "libutterance.h"

namespace quorvel {

// Reverse-DNS identifier of the plug-in's bundle; its error domain drops the last component.
extern const char *const kPluginBundleIdentifier;
extern const char *const kPluginErrorDomain;

enum : int32_t {
    kSynthStateIdle = 0,
    kSynthStateSpeaking = 1,
    kSynthStatePaused = 2,
    kSynthStateStopping = 3,
    kSynthStatePausing = 4,
};

// OS status codes returned by the operations.
enum : long {
    kStatusNoErr = 0,
    kStatusParamErr = -50,
    kStatusUnknownProperty = -231,
    kStatusOpenFailed = -241,
    kStatusBusy = -242,
    kStatusVoiceNotFound = -244,
    kStatusBadEmbeddedCommand = -248,
};

class QuorvelSynthesizer : public std::enable_shared_from_this<QuorvelSynthesizer> {
public:
    QuorvelSynthesizer() = default;
    ~QuorvelSynthesizer();
    QuorvelSynthesizer(const QuorvelSynthesizer &) = delete;
    QuorvelSynthesizer &operator=(const QuorvelSynthesizer &) = delete;

    // Lifecycle.
    static void initialize();
    static std::shared_ptr<QuorvelSynthesizer> byId(int64_t scid);
    static long willUnloadBundle() { return 0; }
    bool init();
    long useVoice(const VoiceSpec *voiceSpec, QPValue *bundle);
    void close();
    int64_t scid() const { return _scid; }
    uint32_t stringEncodingForBuffer() const { return stringEncodingBuffer; }
    long useDictionary(QPValue *) { return 0; }

    // Text intake.
    long startSpeaking(QPValue *text);
    // New string: text with its embedded commands rewritten; reports dropped ones.
    QPRef processText(QPValue *text);

    // Generation loop.
    void startSampleGeneration();
    void generateAudio();
    void setPhrase(UtterancePhrase *newPhrase);
    long stopSpeakingAt(unsigned long where);
    long pauseSpeakingAt(unsigned long where);
    long continueSpeaking();

    // Properties and sound channel.
    long copyProperty(QPValue *key, QPValue **result);
    long setProperty(QPValue *key, QPValue *value);
    void createSoundChannel(bool converter);
    void disposeSoundChannel();

    // Phonemes.
    long copyPhonemes(QPValue *text, QPValue **result);
    // New array of engine symbols, or null with a new error stored in *error.
    QPValue *convertPhonemes(QPValue *phonemes, QPValue **error);

    // Inspection and tuning (diagnostics and tests).
    int32_t state() const { return synthState.load(); }
    uint64_t phrasesTaken() const { return numPhrases.load(); }
    UtteranceChannel *engineChannel() const { return channel; }
    // How long an output may make no progress before it is given up on.
    void setStallLimit(std::chrono::milliseconds limit) { stallLimitMs.store(limit.count()); }
    // Runs job on the channel's queue and waits for it (inline when already on it).
    void runOnQueue(const std::function<void()> &job);
    // The current output (read on the queue).
    std::shared_ptr<AudioOutput> currentOutput();
    // Replaces the output by out (on the queue), as a sound channel made elsewhere.
    void useOutput(std::shared_ptr<AudioOutput> out);

private:
    using Clock = std::chrono::steady_clock;

    static QPAudioWriter *discardAudio() { return reinterpret_cast<QPAudioWriter *>(intptr_t{-1}); }

    bool beginTextOnQueue(QPValue *text);
    void createSoundChannelOnQueue(bool converter);
    void disposeSoundChannelOnQueue();
    void startTimerOnQueue();
    void cancelTimerOnQueue();
    void abandonText();
    void finishSpeech();
    size_t reportMarks(UtterancePhrase *p, int64_t start, int64_t end, int64_t count);
    bool stalled(const std::shared_ptr<AudioOutput> &out);
    // Runs call, an engine call from the server's thread, unless the engine
    // channel is closed already; close waits for a running one. False if closed.
    template <typename Fn>
    bool withEngine(Fn &&call)
    {
        std::shared_lock<std::shared_mutex> hold(engineLock);
        if (engineClosed) return false;
        call();
        return true;
    }
    bool tickStillValid(const std::shared_ptr<AudioOutput> &out) const;
    void teardownOnQueue();

    // Fields of the channel object.
    UtteranceChannel *channel = nullptr;
    UtterancePhrase *phrase = nullptr;
    int64_t numSamplesWritten = 0;
    int64_t _scid = 0;
    PhonemeTable applePhonemes;
    std::shared_ptr<AudioOutput> audioOutput;
    QPAudioWriter *audioFileRef = nullptr;
    bool audioFileOwned = false;
    uint32_t audioDevice = 0;
    std::atomic<int32_t> synthState{kSynthStateIdle};
    std::atomic<SpeechTextDoneProcPtr> textDoneCallback{nullptr};
    std::atomic<SpeechDoneProcPtr> speechDoneCallback{nullptr};
    std::atomic<SpeechSyncProcPtr> syncCallback{nullptr};
    std::atomic<SpeechErrorCFProcPtr> errorCallback{nullptr};
    std::atomic<SpeechPhonemeProcPtr> phonemeCallback{nullptr};
    std::atomic<SpeechWordCFProcPtr> wordCallback{nullptr};
    uint32_t stringEncodingBuffer = 0;
    QPQueue *queue = nullptr;
    QPTimer *generateSamples = nullptr;
    std::atomic<uint64_t> dispatchIntervalNs{0};
    std::atomic<uint64_t> numPhrases{0};
    std::atomic<long> clientRefCon{0};

    // Bookkeeping of the queue (touched on the queue only).
    bool doneOwed = false;         // the spoken text's done callbacks are still to be made
    bool engineStopped = false;    // channelStop was called and no channelStart since
    size_t marksAlreadyReported = 0;  // marks from numSamplesWritten on already reported
    uint64_t lastCapacity = 0;     // progress gauge of the output
    Clock::time_point lastProgress{};
    std::atomic<int64_t> stallLimitMs{3000};
    std::atomic<bool> closing{false};
    bool tornDown = false;
    std::shared_mutex engineLock;  // held shared by server-thread engine calls
    bool engineClosed = false;     // channelClose was called (guarded by engineLock)
};

}  // namespace quorvel
