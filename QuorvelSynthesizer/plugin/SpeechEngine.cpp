// The exported engine entry points: each logs its call, finds the channel
// object by identifier and forwards to it. An unknown identifier does nothing
// and answers 0.
#include "QuorvelSynthesizer.h"

using quorvel::QuorvelSynthesizer;

namespace {

// Runs call on the channel object of chan; an unknown identifier does nothing and answers 0.
template <typename Call>
long forward(SpeechChannelIdentifier chan, Call call)
{
    // byId hands back a shared pointer; holding it in this local keeps the object alive until call
    // returns, even if another thread closes the channel meanwhile.
    const auto synth = QuorvelSynthesizer::byId(chan);
    return synth ? call(*synth) : 0;
}

}  // namespace

// The local shared pointer ends with this function, so an opened channel lives on only if another
// owner of it has been stored by then.
long SEOpenSpeechChannel(SpeechChannelIdentifier *outChannel)
{
    QPLog("SEOpenSpeechChannel: called\n");
    auto synth = std::make_shared<QuorvelSynthesizer>();
    const bool opened = synth->init();
    // A null outChannel skips the store, not the opening. On failure 0 is written, so the caller's
    // variable holds no leftover identifier.
    if (outChannel) *outChannel = opened ? synth->scid() : 0;
    return opened ? quorvel::kStatusNoErr : quorvel::kStatusOpenFailed;
}

long SEUseVoice(SpeechChannelIdentifier chan, const VoiceSpec *voiceSpec, QPValue *voiceBundle)
{
    QPLog("SEUseVoice: called\n");
    // Capturing by reference is enough here and in the functions below: forward runs the lambda
    // before it returns, while the parameters still exist.
    return forward(chan, [&](QuorvelSynthesizer &synth) { return synth.useVoice(voiceSpec, voiceBundle); });
}

long SECloseSpeechChannel(SpeechChannelIdentifier chan)
{
    QPLog("SECloseSpeechChannel: called\n");
    // Nothing is taken from close(); the lambda supplies the 0 itself, so this function answers 0
    // in every case.
    return forward(chan, [](QuorvelSynthesizer &synth) {
        synth.close();
        return 0L;
    });
}

long SEStopSpeechAt(SpeechChannelIdentifier chan, unsigned long where)
{
    QPLog("SEStopSpeechAt: called\n");
    return forward(chan, [&](QuorvelSynthesizer &synth) { return synth.stopSpeakingAt(where); });
}

long SEPauseSpeechAt(SpeechChannelIdentifier chan, unsigned long where)
{
    QPLog("SEPauseSpeechAt: called\n");
    return forward(chan, [&](QuorvelSynthesizer &synth) { return synth.pauseSpeakingAt(where); });
}

long SEContinueSpeech(SpeechChannelIdentifier chan)
{
    QPLog("SEContinueSpeech: called\n");
    return forward(chan, [&](QuorvelSynthesizer &synth) { return synth.continueSpeaking(); });
}

long SESpeakCFString(SpeechChannelIdentifier chan, QPValue *text, QPValue *)
{
    // The one entry point that also logs an argument, the text to be spoken.
    QPLog("SESpeakCFString: called, text='%@'\n", text);
    return forward(chan, [&](QuorvelSynthesizer &synth) { return synth.startSpeaking(text); });
}

long SECopyPhonemesFromText(SpeechChannelIdentifier chan, QPValue *text, QPValue **phonemes)
{
    QPLog("SECopyPhonemesFromText: called\n");
    return forward(chan, [&](QuorvelSynthesizer &synth) { return synth.copyPhonemes(text, phonemes); });
}

long SEUseSpeechDictionary(SpeechChannelIdentifier chan, QPValue *dictionary)
{
    QPLog("SEUseSpeechDictionary: called\n");
    return forward(chan, [&](QuorvelSynthesizer &synth) { return synth.useDictionary(dictionary); });
}

// With an unknown identifier *value is left unwritten although the answer is 0, so a caller should
// set it to null beforehand.
long SECopySpeechProperty(SpeechChannelIdentifier chan, QPValue *key, QPValue **value)
{
    QPLog("SECopySpeechProperty: called\n");
    return forward(chan, [&](QuorvelSynthesizer &synth) { return synth.copyProperty(key, value); });
}

long SESetSpeechProperty(SpeechChannelIdentifier chan, QPValue *key, QPValue *value)
{
    QPLog("SESetSpeechProperty: called\n");
    return forward(chan, [&](QuorvelSynthesizer &synth) { return synth.setProperty(key, value); });
}
