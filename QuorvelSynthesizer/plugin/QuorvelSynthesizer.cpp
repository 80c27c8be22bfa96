// Channel lifecycle: the once-per-process set-up, the channel registry, opening
// a channel, loading a voice and closing.
#include "QuorvelSynthesizer.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace quorvel {

const char *const kPluginBundleIdentifier = "org.quorvel.speech.QuorvelSynthesizer";
const char *const kPluginErrorDomain = "org.quorvel.speech";

namespace {

// Channel identifiers to objects; the counter is advanced under the same lock.
struct Registry {
    std::mutex lock;
    std::map<int64_t, std::shared_ptr<QuorvelSynthesizer>> channels;
    int64_t nextId = 1;
};

Registry *registry = nullptr;
std::once_flag setupOnce;
std::once_flag loggerOnce;
std::once_flag enginePathOnce;

const char *const kCacheDirectory = "/Library/Caches/com.apple.speech.speechsynthesisd/";

}  // namespace

void QuorvelSynthesizer::initialize()
{
    std::call_once(setupOnce, [] {
        registry = new Registry;  // lives as long as the process
        char *home = QPEnvCopy("HOME");
        const std::string path = std::string(home ? home : "") + kCacheDirectory + kPluginBundleIdentifier;
        free(home);
        QPValue *error = nullptr;
        if (QPCreateDirectory(path.c_str(), true, &error)) {
            QPEnvSet("HOME", path.c_str(), 1);
        } else {
            QPRef pathString(QPStringCreate(path.c_str()));
            QPRef description(QPErrorCopyDescription(error));
            QPLog("Failed to create dir to hold .conf files in %@: %@", pathString.get(), description.get());
            QPRelease(error);
        }
    });
}

std::shared_ptr<QuorvelSynthesizer> QuorvelSynthesizer::byId(int64_t scid)
{
    initialize();
    std::lock_guard<std::mutex> hold(registry->lock);
    const auto it = registry->channels.find(scid);
    return it == registry->channels.end() ? nullptr : it->second;
}

bool QuorvelSynthesizer::init()
{
    initialize();
    // The engine's logger and search path are process-wide: install them once.
    std::call_once(loggerOnce, [] {
        if (!loggerGetGlobal()) loggerSetGlobal(loggerNewSyslog("Quorvel"));
    });

    QPValue *bundle = QPBundleGetWithIdentifier(kPluginBundleIdentifier);
    if (!bundle) {
        QPLog("SEOpenSpeechChannel: Failed getting bundle.");
        return false;
    }
    QPRef acc(QPBundleCopyPathForResource(bundle, "acc", ".xp2", nullptr));
    if (!acc) QPLog("SEOpenSpeechChannel: Failed getting acc.xp2 resource.");

    const char *resources = QPBundleGetResourcePath(bundle);
    std::call_once(enginePathOnce, [resources] { QPEnvSet("TTS_PATH", resources ? resources : "", 1); });

    applePhonemes = makePhonemeTable();

    channel = channelOpen("MacOS");
    if (!channel) {
        QPLog("SEOpenSpeechChannel: Failed opening engine channel.");
        return false;
    }
    channelSetPlaying(channel, 0);

    queue = QPQueueCreate("QuorvelSynthesizer");
    if (!queue) {
        QPLog("SEOpenSpeechChannel: Failed creating work queue.");
        return false;
    }
    synthState.store(kSynthStateIdle);

    std::lock_guard<std::mutex> hold(registry->lock);
    _scid = registry->nextId++;
    registry->channels[_scid] = shared_from_this();
    return true;
}

long QuorvelSynthesizer::useVoice(const VoiceSpec *, QPValue *bundle)
{
    QPValue *identifier = QPBundleGetIdentifier(bundle);
    QPValue *voiceBundle = identifier ? QPBundleGetWithIdentifier(QPStringGetUTF8(identifier)) : nullptr;
    QPValue *baseName = voiceBundle ? QPBundleGetValueForInfoDictionaryKey(voiceBundle, "QuorvelSpeechVoiceBaseName")
                                    : nullptr;
    if (QPGetKind(baseName) != kQPKindString || QPStringGetLength(baseName) == 0) {
        QPLog("SEUseVoice: failed getting voice name from plist");
        return kStatusVoiceNotFound;
    }
    const char *resources = QPBundleGetResourcePath(voiceBundle);
    UtteranceVoice *voice = nullptr;
    if (closing.load() || !withEngine([&] {
            channelSetVoicePath(channel, resources ? resources : "");
            voice = voiceLoad(channel, QPStringGetUTF8(baseName));
            if (voice) channelSetVoice(channel, voice);
        }))
        return kStatusVoiceNotFound;
    if (!voice) {
        QPLog("SEUseVoice: voiceLoad() failed on %@, see logs.", baseName);
        return kStatusVoiceNotFound;
    }
    return kStatusNoErr;
}

void QuorvelSynthesizer::runOnQueue(const std::function<void()> &job)
{
    if (queue) QPQueueSyncFn(queue, job);
}

void QuorvelSynthesizer::close()
{
    const auto self = shared_from_this();  // alive until the teardown is over
    if (!closing.exchange(true)) {
        {
            std::lock_guard<std::mutex> hold(registry->lock);
            registry->channels.erase(_scid);
        }
        // A tick blocked waiting for a phrase gives up at once.
        if (channel && queue && !QPQueueIsCurrent(queue)) withEngine([this] { channelFlush(channel); });
    }
    // The teardown job waits for a running tick, so nothing of this channel runs
    // after close; a second close waits for the first one's teardown.
    runOnQueue([this] { teardownOnQueue(); });
}

void QuorvelSynthesizer::teardownOnQueue()
{
    if (tornDown) return;
    tornDown = true;
    disposeSoundChannelOnQueue();
    cancelTimerOnQueue();
    setPhrase(nullptr);
    // The handle stays as it was (never used again): server-thread readers see no change.
    std::unique_lock<std::shared_mutex> hold(engineLock);  // waits for server-thread engine calls
    engineClosed = true;
    if (channel) channelClose(channel);
}

QuorvelSynthesizer::~QuorvelSynthesizer()
{
    // Reached without close only when init failed after opening the engine channel.
    if (!tornDown && channel) channelClose(channel);
    if (queue) QPQueueRelease(queue);
}

}  // namespace quorvel
