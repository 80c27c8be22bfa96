// Text intake and the sample generation loop: startSpeaking hands the rewritten
// text to the engine; a timer on the channel's queue moves the engine's phrases
// into the audio output, reports sync marks and, once the output has drained,
// makes the done callbacks. Stop, pause and continue run on the same queue.
#include <cmath>
#include <cstdlib>
#include <vector>

#include "QuorvelSynthesizer.h"
#include "TextIntake.h"

namespace quorvel {

namespace {

constexpr uint64_t kFileIntervalNs = 1000000;
constexpr uint64_t kLiveIntervalNs = 10000000;
constexpr uint64_t kTimerLeewayNs = 5000000;

// Samples per tick: ten times real time at 16 000 samples per second.
uint64_t tickQuota(uint64_t intervalNs) { return intervalNs / 1000000 * 16 * 10; }

}  // namespace

// ---- text intake ----

QPRef QuorvelSynthesizer::processText(QPValue *text)
{
    const char *utf8 = QPStringGetUTF8(text);
    const std::string rewritten = rewriteEmbeddedCommands(utf8 ? utf8 : "", [this] {
        const SpeechErrorCFProcPtr callback = errorCallback.load();
        if (!callback || closing.load()) return;
        QPRef domain(QPStringCreate(kPluginErrorDomain));
        QPRef error(QPErrorCreate(domain.get(), kStatusBadEmbeddedCommand, nullptr));
        callback(_scid, clientRefCon.load(), error.get());
    });
    return QPRef(QPStringCreate(rewritten.c_str()));
}

long QuorvelSynthesizer::startSpeaking(QPValue *text)
{
    QPLog("QuorvelSynthesizer.startSpeaking: '%@'", text);
    // Idle to speaking is one step on the queue, so two threads cannot both
    // pass and no tick of a previous text runs in between. The error callbacks
    // of the embedded commands are made there too, so none follows close.
    bool accepted = false;
    if (synthState.load() == kSynthStateIdle) runOnQueue([&] { accepted = beginTextOnQueue(text); });
    if (!accepted) {
        QPLog("  already speaking, ignoring.");
        return kStatusBusy;
    }
    return kStatusNoErr;
}

bool QuorvelSynthesizer::beginTextOnQueue(QPValue *text)
{
    if (closing.load() || tornDown) return false;
    if (synthState.load() == kSynthStateIdle && doneOwed) {
        // A stopped text whose done callbacks are still due: make them first.
        cancelTimerOnQueue();
        finishSpeech();
        if (closing.load()) return false;
    }
    int32_t idle = kSynthStateIdle;
    if (!synthState.compare_exchange_strong(idle, kSynthStateSpeaking)) return false;
    doneOwed = true;

    QPRef rewritten = processText(text);  // a callback may stop, pause or close the channel
    if (closing.load() || tornDown) return true;
    if (synthState.load() == kSynthStateSpeaking) {
        if (!audioOutput) createSoundChannelOnQueue(false);
        const char *utf8 = QPStringGetUTF8(rewritten.get());
        QPLog("  text='%s'\n", utf8 ? utf8 : "");
        channelUsePhraseQueue(channel, 1);
        channelSetInputText(channel, utf8 ? utf8 : "", 0);
        channelCloseInputTextQueue(channel);
        startSampleGeneration();
    } else {
        startTimerOnQueue();  // stopped meanwhile: its done callbacks follow at the first tick
    }
    return true;
}

// ---- generation ----

void QuorvelSynthesizer::startSampleGeneration()
{
    runOnQueue([this] {
        if (closing.load() || tornDown) return;
        synthState.store(kSynthStateSpeaking);
        startTimerOnQueue();
    });
}

void QuorvelSynthesizer::startTimerOnQueue()
{
    cancelTimerOnQueue();
    const uint64_t interval = audioFileRef ? kFileIntervalNs : kLiveIntervalNs;
    dispatchIntervalNs.store(interval);
    lastProgress = Clock::now();
    lastCapacity = 0;
    // The timer's handler keeps the object alive until the timer lets go of it.
    std::shared_ptr<QuorvelSynthesizer> self = shared_from_this();
    generateSamples = QPTimerCreateFn(queue, interval, kTimerLeewayNs, [self] { self->generateAudio(); });
    if (generateSamples) QPTimerStart(generateSamples);
}

void QuorvelSynthesizer::cancelTimerOnQueue()
{
    if (!generateSamples) return;
    QPTimerCancel(generateSamples);
    QPTimerRelease(generateSamples);
    generateSamples = nullptr;
}

void QuorvelSynthesizer::setPhrase(UtterancePhrase *newPhrase)
{
    if (phrase) phraseMarkForDeletion(phrase, UTTERANCE_PHRASE_RECLAIM);
    phrase = newPhrase;
    numSamplesWritten = 0;
    marksAlreadyReported = 0;
}

// Ends a text that the engine did not finish itself: the phrase goes back, the
// rest of the text is discarded, and a suspended engine is resumed so that the
// next text does not wait for ever.
void QuorvelSynthesizer::abandonText()
{
    setPhrase(nullptr);
    if (!channel) return;
    channelFlush(channel);
    if (engineStopped) {
        channelStart(channel);
        engineStopped = false;
    }
}

bool QuorvelSynthesizer::tickStillValid(const std::shared_ptr<AudioOutput> &out) const
{
    return !closing.load() && !tornDown && synthState.load() == kSynthStateSpeaking && audioOutput == out;
}

// True once the output has shown no progress (its free capacity unchanged)
// for the stall limit: a graph that never pulls must not hold the channel.
bool QuorvelSynthesizer::stalled(const std::shared_ptr<AudioOutput> &out)
{
    const uint64_t capacity = out->sampleCapacity();
    const Clock::time_point now = Clock::now();
    if (capacity != lastCapacity) {
        lastCapacity = capacity;
        lastProgress = now;
        return false;
    }
    if (now - lastProgress < std::chrono::milliseconds(stallLimitMs.load())) return false;
    QPLog("  audio output makes no progress, giving up on it");
    return true;
}

// Reports the marks at offsets start .. end-1 of phrase p; for the last chunk
// (end == count) also the marks standing at the end of the phrase. Answers how
// many marks the chunk holds. The names are collected first, so a callback
// may stop or close the channel without the walk touching a handed-back
// phrase; marks reported before such an interruption are skipped when the
// chunk is walked again after a continue.
size_t QuorvelSynthesizer::reportMarks(UtterancePhrase *p, int64_t start, int64_t end, int64_t count)
{
    const SpeechSyncProcPtr callback = syncCallback.load();
    if (!callback) {
        marksAlreadyReported = 0;
        return 0;
    }
    std::vector<int32_t> marks;
    UtteranceWord *stop = end >= count ? nullptr : phraseGetWordAtSampleOffset(p, end);
    for (UtteranceWord *w = phraseGetWordAtSampleOffset(p, start); w && w != stop; w = wordNext(w)) {
        if (char *name = wordIsMark(w)) {
            marks.push_back(markNameValue(name));
            if (marks.size() > marksAlreadyReported)
                QPLog("  found mark for name=\"%s\", calling syncCallback...", name);
            free(name);
        }
    }
    const long refCon = clientRefCon.load();
    for (size_t i = marksAlreadyReported; i < marks.size(); ++i) {
        if (closing.load() || tornDown || phrase != p || synthState.load() != kSynthStateSpeaking) break;
        callback(_scid, refCon, static_cast<uint32_t>(marks[i]));
        ++marksAlreadyReported;
    }
    return marks.size();
}

void QuorvelSynthesizer::generateAudio()
{
    if (closing.load() || tornDown) return;
    std::shared_ptr<AudioOutput> out = audioOutput;

    if (synthState.load() == kSynthStateSpeaking && !out) {
        // The output was dropped while speaking: the rest of the text is abandoned.
        synthState.store(kSynthStateStopping);
        abandonText();
    }

    if (synthState.load() == kSynthStateSpeaking) {
        const uint64_t quota = tickQuota(dispatchIntervalNs.load());
        uint64_t written = 0;
        QPLog("  writing up to %ld samples this dispatch...", static_cast<long>(quota));
        while (tickStillValid(out) && written < quota) {
            if (!phrase) {
                UtterancePhrase *next = channelPollPhraseQueueBlocking(channel);
                if (closing.load() || tornDown) {
                    if (next) phraseMarkForDeletion(next, UTTERANCE_PHRASE_RECLAIM);
                    return;
                }
                setPhrase(next);
                if (!next) {
                    QPLog("  nothing happening, marking stopping...");
                    // A stop may have come in meanwhile; only speaking turns into stopping.
                    int32_t speaking = kSynthStateSpeaking;
                    synthState.compare_exchange_strong(speaking, kSynthStateStopping);
                    return;
                }
                QPLog("  got phrase with %d samples...\n", static_cast<int>(phraseGetSampleCount(next)));
                numPhrases.fetch_add(1);
            }
            UtterancePhrase *p = phrase;
            const int64_t count = phraseGetSampleCount(p);
            // Only the part this tick can move is converted: samples[i] holds sample first + i.
            const int64_t first = std::min(numSamplesWritten, std::max<int64_t>(count, 0));
            const int64_t last = std::min<int64_t>(std::max<int64_t>(count, 0), first + static_cast<int64_t>(quota - written));
            std::vector<float> samples(static_cast<size_t>(last - first));
            const int16_t *source = phraseGetSamples(p);
            for (size_t i = 0; i < samples.size(); ++i) samples[i] = source[first + static_cast<int64_t>(i)] / 32768.0f;
            QPLog("  writing samples from %ld/%ld...\n", static_cast<long>(numSamplesWritten), static_cast<long>(count));

            if (count <= 0) {
                reportMarks(p, 0, 0, 0);  // a phrase without samples still carries its marks
                if (phrase != p || !tickStillValid(out)) break;
            }
            bool yield = false;
            while (numSamplesWritten < count && written < quota && tickStillValid(out) && phrase == p) {
                const uint64_t capacity = out->sampleCapacity();
                uint64_t cap = capacity;
                if (written + cap > quota) cap = quota - written;
                if (cap == 0) {
                    // No room: give the queue back and try again at the next tick.
                    yield = true;
                    if (stalled(out)) {
                        synthState.store(kSynthStateStopping);
                        out->stopAudio();
                        abandonText();
                    }
                    break;
                }
                lastProgress = Clock::now();
                lastCapacity = capacity;
                const int64_t start = numSamplesWritten;
                const int64_t n = std::min<int64_t>(count - start, static_cast<int64_t>(cap));
                const size_t marksInChunk = reportMarks(p, start, start + n, count);
                if (!tickStillValid(out) || phrase != p) break;
                out->queueSamples(samples.data() + (start - first), static_cast<uint64_t>(n));
                marksAlreadyReported = marksAlreadyReported > marksInChunk ? marksAlreadyReported - marksInChunk : 0;
                numSamplesWritten += n;
                written += static_cast<uint64_t>(n);
            }
            if (phrase != p || closing.load() || tornDown) break;
            QPLog("  done writing at %ld/%ld...\n", static_cast<long>(numSamplesWritten), static_cast<long>(count));
            if (numSamplesWritten >= count) {
                QPLog("  done with phrase of %ld samples...\n", static_cast<long>(count));
                setPhrase(nullptr);
            }
            if (yield) break;
        }
        return;
    }

    // Not speaking: wait for the output to drain, then pause or finish.
    if (out && !out->audioDone() && !stalled(out)) return;
    const int32_t state = synthState.load();
    if (state == kSynthStatePausing || state == kSynthStatePaused) {
        synthState.store(kSynthStatePaused);
        return;
    }
    synthState.store(kSynthStateIdle);
    cancelTimerOnQueue();
    finishSpeech();
}

// The done callbacks of the spoken text, once per text.
void QuorvelSynthesizer::finishSpeech()
{
    if (!doneOwed) return;
    doneOwed = false;
    const long refCon = clientRefCon.load();
    if (const SpeechTextDoneProcPtr textDone = textDoneCallback.load(); textDone && !closing.load()) {
        QPLog("  calling textDoneCallback");
        const void *nextBuf = nullptr;
        unsigned long byteLen = 0;
        int32_t controlFlags = 0;
        textDone(_scid, refCon, &nextBuf, &byteLen, &controlFlags);
    }
    if (const SpeechDoneProcPtr speechDone = speechDoneCallback.load(); speechDone && !closing.load()) {
        QPLog("  calling speechDoneCallback (0x%lx)", reinterpret_cast<unsigned long>(speechDone));
        speechDone(_scid, refCon);
    }
    QPLog("  done.\n");
}

// ---- stop, pause, continue ----

long QuorvelSynthesizer::stopSpeakingAt(unsigned long where)
{
    runOnQueue([this, where] {
        QPLog("QuorvelSynthesizer.stopSpeakingAt:%lu...", where);
        if (closing.load() || tornDown) return;
        switch (synthState.load()) {
        case kSynthStateSpeaking:
            if (audioOutput) {
                QPLog("  stopping...");
                synthState.store(kSynthStateStopping);
                audioOutput->stopAudio();
            } else {
                synthState.store(kSynthStateIdle);
            }
            abandonText();
            break;
        case kSynthStatePaused:
            abandonText();
            synthState.store(kSynthStateIdle);
            break;
        case kSynthStatePausing:
            synthState.store(kSynthStateStopping);
            abandonText();
            break;
        default:
            break;
        }
    });
    return kStatusNoErr;
}

long QuorvelSynthesizer::pauseSpeakingAt(unsigned long where)
{
    runOnQueue([this, where] {
        QPLog("QuorvelSynthesizer.pauseSpeakingAt:%lu...", where);
        if (closing.load() || tornDown) return;
        if (synthState.load() != kSynthStateSpeaking) return;
        synthState.store(kSynthStatePausing);
        if (audioOutput) audioOutput->stopAudio();
        channelStop(channel);
        engineStopped = true;
    });
    return kStatusNoErr;
}

long QuorvelSynthesizer::continueSpeaking()
{
    // On the queue, so that it cannot interleave with a tick entering the paused state.
    runOnQueue([this] {
        if (closing.load() || tornDown) return;
        const int32_t state = synthState.load();
        if (state != kSynthStatePaused && state != kSynthStatePausing) return;
        channelStart(channel);
        engineStopped = false;
        startSampleGeneration();
    });
    return kStatusNoErr;
}

}  // namespace quorvel
