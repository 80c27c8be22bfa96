// An engine that cannot open a channel: this program puts its own channelOpen
// in front of the engine's, failing on request and forwarding otherwise.
#include <dlfcn.h>

#include <atomic>

#include "plugin_test_util.h"

using namespace testutil;

namespace {
std::atomic<bool> failOpen{false};
}

extern "C" UtteranceChannel *channelOpen(const char *name)
{
    if (failOpen) return nullptr;
    using Open = UtteranceChannel *(*)(const char *);
    static const Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "channelOpen"));
    return real ? real(name) : nullptr;
}

TEST(OpenFailure, NullEngineChannelFailsTheOpenWithMinus241)
{
    prepareProcess();
    SpeechChannelIdentifier first = 0;
    ASSERT_EQ(SEOpenSpeechChannel(&first), 0);
    ASSERT_GT(first, 0);
    LogCapture log;
    failOpen = true;
    SpeechChannelIdentifier id = 55;
    EXPECT_EQ(SEOpenSpeechChannel(&id), -241);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(SEOpenSpeechChannel(nullptr), -241);
    failOpen = false;
    EXPECT_TRUE(log.contains("SEOpenSpeechChannel: Failed opening engine channel."));
    // Failed opens take no identifier and leave nothing registered.
    SpeechChannelIdentifier next = 0;
    ASSERT_EQ(SEOpenSpeechChannel(&next), 0);
    EXPECT_EQ(next, first + 1);
    EXPECT_EQ(QuorvelSynthesizer::byId(first + 2), nullptr);
    SECloseSpeechChannel(first);
    SECloseSpeechChannel(next);
}
