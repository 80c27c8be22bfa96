/* Engine entry points of the QuorvelSynthesizer plug-in: the functions the
 * speech synthesis server (or a host such as quorvel-say) calls after loading
 * the bundle's shared object, and the shapes of the client callbacks it
 * installs through properties. Status results are OS status codes: 0 success,
 * -241 channel cannot be opened, -242 channel busy, -244 voice not loaded,
 * -231 unknown property, -50 bad parameter. */
#ifndef QUORVEL_SPEECH_ENGINE_H
#define QUORVEL_SPEECH_ENGINE_H

#include <stdint.h>
#include "quorvel_api.h"
#include "qp_value.h"

QUORVEL_BEGIN_DECLS

/* Channel identifier handed out by SEOpenSpeechChannel; never reused in a process. */
typedef int64_t SpeechChannelIdentifier;

/* The server's voice identity (creator and voice code); not used by this plug-in. */
typedef struct VoiceSpec {
  uint32_t creator;
  uint32_t id;
} VoiceSpec;

/* Client callbacks; each receives the channel identifier and the client's
 * reference value (kSpeechRefConProperty) first. They run on the channel's
 * work queue, except the error callback, made on the thread that speaks. */
typedef void (*SpeechTextDoneProcPtr)(SpeechChannelIdentifier chan, long refCon,
                                      const void **nextBuf, unsigned long *byteLen,
                                      int32_t *controlFlags);
typedef void (*SpeechDoneProcPtr)(SpeechChannelIdentifier chan, long refCon);
typedef void (*SpeechSyncProcPtr)(SpeechChannelIdentifier chan, long refCon, uint32_t syncMessage);
/* error is borrowed for the call (code -248 for a dropped embedded command). */
typedef void (*SpeechErrorCFProcPtr)(SpeechChannelIdentifier chan, long refCon, QPValue *error);
typedef void (*SpeechWordCFProcPtr)(SpeechChannelIdentifier chan, long refCon, QPValue *text,
                                    long wordStart, long wordLength);
typedef void (*SpeechPhonemeProcPtr)(SpeechChannelIdentifier chan, long refCon, int16_t phoneme);

/* Opens a speech channel; stores its identifier through outChannel (0 on failure)
 * when it is not null. 0, or -241 when the channel cannot be opened. */
QUORVEL_API long SEOpenSpeechChannel(SpeechChannelIdentifier *outChannel);
/* Loads the voice named by voiceBundle's "QuorvelSpeechVoiceBaseName" (its VoiceSpec is not used). 0 or -244. */
QUORVEL_API long SEUseVoice(SpeechChannelIdentifier chan, const VoiceSpec *voiceSpec, QPValue *voiceBundle);
/* Ends the channel: no callback of it runs after this returns. 0. */
QUORVEL_API long SECloseSpeechChannel(SpeechChannelIdentifier chan);
/* Stops speaking at once (where is ignored); the done callbacks follow. 0. */
QUORVEL_API long SEStopSpeechAt(SpeechChannelIdentifier chan, unsigned long where);
/* Pauses speaking at once (where is ignored). 0. */
QUORVEL_API long SEPauseSpeechAt(SpeechChannelIdentifier chan, unsigned long where);
/* Resumes a paused channel. 0. */
QUORVEL_API long SEContinueSpeech(SpeechChannelIdentifier chan);
/* Speaks text (borrowed; options ignored). 0, or -242 while the channel is not idle. */
QUORVEL_API long SESpeakCFString(SpeechChannelIdentifier chan, QPValue *text, QPValue *options);
/* Stores a new string of the engine's phonemes of text in *phonemes (caller releases). 0 or -50. */
QUORVEL_API long SECopyPhonemesFromText(SpeechChannelIdentifier chan, QPValue *text, QPValue **phonemes);
/* Pronunciation dictionaries are not supported: does nothing, 0. */
QUORVEL_API long SEUseSpeechDictionary(SpeechChannelIdentifier chan, QPValue *dictionary);
/* Stores a new value of property key in *value (caller releases). 0, or -231 for an unknown key. */
QUORVEL_API long SECopySpeechProperty(SpeechChannelIdentifier chan, QPValue *key, QPValue **value);
/* Sets property key to value (borrowed). 0, -231 for an unknown key, -50 for an unusable value. */
QUORVEL_API long SESetSpeechProperty(SpeechChannelIdentifier chan, QPValue *key, QPValue *value);

QUORVEL_END_DECLS

#endif
