// The exported engine entry points: each logs its call, finds the channel
// object by identifier and forwards to it. An unknown identifier does nothing
// and answers 0.
#include "QuorvelSynthesizer.h"

using quorvel::QuorvelSynthesizer;

long SEOpenSpeechChannel(SpeechChannelIdentifier *outChannel)
{
    QPLog("SEOpenSpeechChannel: called\n");
    auto synth = std::make_shared<QuorvelSynthesizer>();
    const bool opened = synth->init();
    if (outChannel) *outChannel = opened ? synth->scid() : 0;
    return opened ? quorvel::kStatusNoErr : quorvel::kStatusOpenFailed;
}

long SEUseVoice(SpeechChannelIdentifier chan, const VoiceSpec *voiceSpec, QPValue *voiceBundle)
{
    QPLog("SEUseVoice: called\n");
    const auto synth = QuorvelSynthesizer::byId(chan);
    return synth ? synth->useVoice(voiceSpec, voiceBundle) : 0;
}

long SECloseSpeechChannel(SpeechChannelIdentifier chan)
{
    QPLog("SECloseSpeechChannel: called\n");
    if (const auto synth = QuorvelSynthesizer::byId(chan)) synth->close();
    return 0;
}

long SEStopSpeechAt(SpeechChannelIdentifier chan, unsigned long where)
{
    QPLog("SEStopSpeechAt: called\n");
    const auto synth = QuorvelSynthesizer::byId(chan);
    return synth ? synth->stopSpeakingAt(where) : 0;
}

long SEPauseSpeechAt(SpeechChannelIdentifier chan, unsigned long where)
{
    QPLog("SEPauseSpeechAt: called\n");
    const auto synth = QuorvelSynthesizer::byId(chan);
    return synth ? synth->pauseSpeakingAt(where) : 0;
}

long SEContinueSpeech(SpeechChannelIdentifier chan)
{
    QPLog("SEContinueSpeech: called\n");
    const auto synth = QuorvelSynthesizer::byId(chan);
    return synth ? synth->continueSpeaking() : 0;
}

long SESpeakCFString(SpeechChannelIdentifier chan, QPValue *text, QPValue *)
{
    QPLog("SESpeakCFString: called, text='%@'\n", text);
    const auto synth = QuorvelSynthesizer::byId(chan);
    return synth ? synth->startSpeaking(text) : 0;
}

long SECopyPhonemesFromText(SpeechChannelIdentifier chan, QPValue *text, QPValue **phonemes)
{
    QPLog("SECopyPhonemesFromText: called\n");
    const auto synth = QuorvelSynthesizer::byId(chan);
    return synth ? synth->copyPhonemes(text, phonemes) : 0;
}

long SEUseSpeechDictionary(SpeechChannelIdentifier chan, QPValue *dictionary)
{
    QPLog("SEUseSpeechDictionary: called\n");
    const auto synth = QuorvelSynthesizer::byId(chan);
    return synth ? synth->useDictionary(dictionary) : 0;
}

long SECopySpeechProperty(SpeechChannelIdentifier chan, QPValue *key, QPValue **value)
{
    QPLog("SECopySpeechProperty: called\n");
    const auto synth = QuorvelSynthesizer::byId(chan);
    return synth ? synth->copyProperty(key, value) : 0;
}

long SESetSpeechProperty(SpeechChannelIdentifier chan, QPValue *key, QPValue *value)
{
    QPLog("SESetSpeechProperty: called\n");
    const auto synth = QuorvelSynthesizer::byId(chan);
    return synth ? synth->setProperty(key, value) : 0;
}
