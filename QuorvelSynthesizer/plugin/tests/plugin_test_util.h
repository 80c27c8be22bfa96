// Helpers of the plug-in tests: process set-up, log capture, callback
// recording, a recording audio output and channels with the scripted voice.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QuorvelSynthesizer.h"
#include "wait_until.h"

namespace testutil {

using namespace std::chrono_literals;
using quorvel::QuorvelSynthesizer;

// The environment the plug-in expects, made before the first channel opens:
// a private HOME, the null audio device and the bundle search path.
inline void prepareProcess()
{
    // Every Channel calls this function; the flag makes the set-up run once per process, even from
    // several threads.
    static std::once_flag once;
    std::call_once(once, [] {
        // The process number gives test programs that run at the same time separate homes.
        const std::string home = std::string(TEST_TMP_DIR) + "/plugin-home-" + std::to_string(getpid());
        setenv("HOME", home.c_str(), 1);
        // The last argument 0 keeps a value that is already set, so audio and logging can be
        // chosen from outside. HOME and the bundle path are always replaced.
        setenv("QUORVEL_AUDIO", "null", 0);
        setenv("QUORVEL_LOG", "off", 0);
        const std::string path = std::string(PLUGIN_BUNDLE_DIR) + "/..:" + VOICES_DIR;
        setenv("QUORVEL_BUNDLE_PATH", path.c_str(), 1);
    });
}

// Every log line of the platform log while it lives.
class LogCapture {
public:
    LogCapture() { QPLogSetHandler(&LogCapture::handle, this); }
    // Clears the handler instead of restoring an earlier one, so captures must not be nested.
    ~LogCapture() { QPLogSetHandler(nullptr, nullptr); }
    // Returns a copy made under the lock, so a caller can walk it while other threads go on
    // logging.
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> hold(lock);
        return captured;
    }
    bool contains(const std::string &text)
    {
        for (const auto &line : lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    // Lines holding `text`, in order.
    std::vector<std::string> matching(const std::string &text)
    {
        std::vector<std::string> out;
        for (const auto &line : lines())
            if (line.find(text) != std::string::npos) out.push_back(line);
        return out;
    }
    // Called for each line on the thread that delivers it. It is read without the lock, so set it
    // before other threads start logging.
    std::function<void(const std::string &)> onLine;

private:
    static void handle(const char *line, void *context)
    {
        auto *self = static_cast<LogCapture *>(context);
        {
            std::lock_guard<std::mutex> hold(self->lock);
            self->captured.emplace_back(line);
        }
        // Called after the lock is released, so the hook may itself use lines() or contains(); the
        // mutex is not recursive.
        if (self->onLine) self->onLine(line);
    }
    std::mutex lock;
    std::vector<std::string> captured;
};

// Records the callbacks of one channel; its address is the channel's refCon.
struct Recorder {
    // Guards the lists and counters, not the hooks; install those before speech starts.
    std::mutex lock;
    std::vector<uint32_t> syncs;
    std::vector<long> errorCodes;
    std::vector<std::string> errorDomains;
    int textDone = 0;
    int speechDone = 0;
    std::vector<std::string> order;  // "sync N", "text", "speech", "error"
    // The hooks run after their event is recorded and the lock is released, so they can call
    // syncList() or speechDoneCount() and find the event included.
    std::function<void(uint32_t)> onSync;
    std::function<void()> onSpeechDone;
    std::function<void()> onTextDone;
    std::function<void()> onError;

    int speechDoneCount()
    {
        std::lock_guard<std::mutex> hold(lock);
        return speechDone;
    }
    std::vector<uint32_t> syncList()
    {
        std::lock_guard<std::mutex> hold(lock);
        return syncs;
    }

    // The reference value carries the Recorder's address, which needs a long as wide as a pointer.
    // The Recorder must stay at that address while callbacks can run.
    static Recorder *of(long refCon) { return reinterpret_cast<Recorder *>(refCon); }
    static void syncProc(SpeechChannelIdentifier, long refCon, uint32_t message)
    {
        Recorder *r = of(refCon);
        {
            std::lock_guard<std::mutex> hold(r->lock);
            r->syncs.push_back(message);
            r->order.push_back("sync " + std::to_string(message));
        }
        if (r->onSync) r->onSync(message);
    }
    static void textDoneProc(SpeechChannelIdentifier, long refCon, const void **next, unsigned long *len,
                             int32_t *flags)
    {
        Recorder *r = of(refCon);
        {
            std::lock_guard<std::mutex> hold(r->lock);
            // Checks that the engine passes no next buffer, a zero length and cleared flags; the
            // callback leaves all three unchanged.
            EXPECT_EQ(*next, nullptr);
            EXPECT_EQ(*len, 0u);
            EXPECT_EQ(*flags, 0);
            ++r->textDone;
            r->order.push_back("text");
        }
        if (r->onTextDone) r->onTextDone();
    }
    static void speechDoneProc(SpeechChannelIdentifier, long refCon)
    {
        Recorder *r = of(refCon);
        {
            std::lock_guard<std::mutex> hold(r->lock);
            ++r->speechDone;
            r->order.push_back("speech");
        }
        if (r->onSpeechDone) r->onSpeechDone();
    }
    static void errorProc(SpeechChannelIdentifier, long refCon, QPValue *error)
    {
        Recorder *r = of(refCon);
        {
            std::lock_guard<std::mutex> hold(r->lock);
            r->errorCodes.push_back(QPErrorGetCode(error));
            const char *domain = QPStringGetUTF8(QPErrorGetDomain(error));
            // Copies the domain, because error is borrowed for the call. A null domain is stored
            // as an empty string, which keeps errorDomains in step with errorCodes.
            r->errorDomains.emplace_back(domain ? domain : "");
            r->order.push_back("error");
        }
        if (r->onError) r->onError();
    }
};

inline long setLong(SpeechChannelIdentifier chan, QPValue *key, long value)
{
    // QPRef gives up the number when the function ends; the property call merely borrows it.
    QPRef number(QPNumberCreate(kQPNumberLongType, &value));
    return SESetSpeechProperty(chan, key, number.get());
}

inline long setFloat(SpeechChannelIdentifier chan, QPValue *key, float value)
{
    QPRef number(QPNumberCreate(kQPNumberFloatType, &value));
    return SESetSpeechProperty(chan, key, number.get());
}

inline void installCallbacks(SpeechChannelIdentifier chan, Recorder &r)
{
    // The reference value goes in before the callbacks, so none of them can be called without the
    // Recorder's address.
    setLong(chan, kSpeechRefConProperty, reinterpret_cast<long>(&r));
    setLong(chan, kSpeechSyncCallBack, reinterpret_cast<long>(&Recorder::syncProc));
    setLong(chan, kSpeechTextDoneCallBack, reinterpret_cast<long>(&Recorder::textDoneProc));
    setLong(chan, kSpeechSpeechDoneCallBack, reinterpret_cast<long>(&Recorder::speechDoneProc));
    setLong(chan, kSpeechErrorCFCallBack, reinterpret_cast<long>(&Recorder::errorProc));
}

inline QPValue *voiceBundle(const char *name)
{
    const std::string path = std::string(VOICES_DIR) + "/" + name + ".bundle";
    static std::mutex lock;
    // Lets one thread at a time create a bundle. The caller owns the result, as Channel does
    // through QPRef.
    std::lock_guard<std::mutex> hold(lock);
    QPValue *bundle = QPBundleCreateWithPath(path.c_str());  // cached by identifier from now on
    return bundle;
}

// A channel with the scripted voice; closed when the object goes.
struct Channel {
    SpeechChannelIdentifier id = 0;
    explicit Channel(const char *voice = "Scripted")
    {
        // Must come before the channel is opened, so that the environment is already in place.
        prepareProcess();
        // EXPECT is used because ASSERT returns from the function, which a constructor does not
        // allow. After a failed opening, construction goes on with identifier 0.
        EXPECT_EQ(SEOpenSpeechChannel(&id), 0);
        QPRef bundle(voiceBundle(voice));
        VoiceSpec voiceSpec{0, 0};
        EXPECT_EQ(SEUseVoice(id, &voiceSpec, bundle.get()), 0);
    }
    // With rec's callbacks installed (rec must outlive the channel).
    explicit Channel(Recorder &rec) : Channel() { installCallbacks(id, rec); }
    // Locals are destroyed in reverse order, so declare the Recorder before the Channel: the
    // channel is then closed while its Recorder still exists.
    ~Channel() { SECloseSpeechChannel(id); }
    std::shared_ptr<QuorvelSynthesizer> synth() const { return QuorvelSynthesizer::byId(id); }
    long speak(const std::string &text) const
    {
        QPRef s(QPStringCreate(text.c_str()));
        return SESpeakCFString(id, s.get(), nullptr);
    }
    // Needs a channel that byId still finds, since the result is dereferenced directly.
    int32_t state() const { return synth()->state(); }
};

// An output under test control that records what it is given.
class RecordingOutput : public AudioOutput {
public:
    // Queued samples do not reduce the answer; it changes through setCapacity alone.
    uint64_t sampleCapacity() override
    {
        std::lock_guard<std::mutex> hold(lock);
        return capacity;
    }
    void queueSamples(const float *samples, uint64_t count) override
    {
        std::lock_guard<std::mutex> hold(lock);
        // Checks that the sender keeps to the capacity. The lock covers single calls, so lowering
        // the capacity between the sender's query and its queueSamples can make this fail.
        EXPECT_LE(count, capacity);
        chunks.push_back(count);
        data.insert(data.end(), samples, samples + count);
        // Puts each chunk into the log in order with the plug-in's own lines. The lock is still
        // held, so a log handler run from here must not call this output.
        QPLog("test: queued %lu", static_cast<unsigned long>(count));
    }
    void stopAudio() override
    {
        std::lock_guard<std::mutex> hold(lock);
        ++stops;
    }
    bool audioDone() override
    {
        std::lock_guard<std::mutex> hold(lock);
        return done;
    }
    void setCapacity(uint64_t c)
    {
        std::lock_guard<std::mutex> hold(lock);
        capacity = c;
    }
    void setDone(bool d)
    {
        std::lock_guard<std::mutex> hold(lock);
        done = d;
    }
    std::vector<uint64_t> chunkList()
    {
        std::lock_guard<std::mutex> hold(lock);
        return chunks;
    }
    uint64_t total()
    {
        std::lock_guard<std::mutex> hold(lock);
        return data.size();
    }
    std::vector<float> samples()
    {
        std::lock_guard<std::mutex> hold(lock);
        return data;
    }
    int stopCount()
    {
        std::lock_guard<std::mutex> hold(lock);
        return stops;
    }

private:
    std::mutex lock;
    uint64_t capacity = 8192;
    // Playback counts as finished from the start; a test that needs it to last calls
    // setDone(false) first.
    bool done = true;
    std::vector<uint64_t> chunks;
    std::vector<float> data;
    int stops = 0;
};

// Gives chan a fresh recording output and returns it.
inline std::shared_ptr<RecordingOutput> recordOutput(const Channel &chan)
{
    // Ownership is shared with the test, which can still read the recording after the channel is
    // closed.
    auto out = std::make_shared<RecordingOutput>();
    chan.synth()->useOutput(out);
    return out;
}

// Default sample j of a scripted phrase, as the output receives it.
inline float scriptedSample(size_t j)
{
    // A sawtooth with a period of 100 samples: j = 0 gives -12800 / 32768 = -0.390625, j = 50
    // gives 0 and j = 99 gives 0.3828125. The cast to int comes before the subtraction, because an
    // unsigned 0 - 50 would wrap around.
    return static_cast<float>((static_cast<int>(j % 100) - 50) * 256) / 32768.0f;
}

// Returns the busy and paused numbers of the channel's status dictionary, in that order.
inline std::pair<int, int> status(SpeechChannelIdentifier chan)
{
    QPValue *value = nullptr;
    EXPECT_EQ(SECopySpeechProperty(chan, kSpeechStatusProperty, &value), 0);
    // A -1 in the result means that number could not be read, which keeps it apart from a real 0.
    int busy = -1, paused = -1;
    QPNumberGetValue(QPDictionaryGetValue(value, kSpeechStatusOutputBusy), kQPNumberIntType, &busy);
    QPNumberGetValue(QPDictionaryGetValue(value, kSpeechStatusOutputPaused), kQPNumberIntType, &paused);
    // The dictionary belongs to this function and is released after both numbers have been copied
    // out of it.
    QPRelease(value);
    return {busy, paused};
}

}  // namespace testutil
