/* Named constants of the speech synthesis server interface: property keys,
 * mode values and the keys of the status dictionary. Each is an immortal
 * string value (see qp_value.h); compare keys with QPEqual. */
#ifndef QP_SPEECH_H
#define QP_SPEECH_H

#include "qp_value.h"

QUORVEL_BEGIN_DECLS

/* Property keys. */
QUORVEL_API extern QPValue *const kSpeechInputModeProperty;
QUORVEL_API extern QPValue *const kSpeechCharacterModeProperty;
QUORVEL_API extern QPValue *const kSpeechNumberModeProperty;
QUORVEL_API extern QPValue *const kSpeechRateProperty;
QUORVEL_API extern QPValue *const kSpeechPitchBaseProperty;
QUORVEL_API extern QPValue *const kSpeechPitchModProperty;
QUORVEL_API extern QPValue *const kSpeechVolumeProperty;
QUORVEL_API extern QPValue *const kSpeechStatusProperty;
QUORVEL_API extern QPValue *const kSpeechRefConProperty;
QUORVEL_API extern QPValue *const kSpeechOutputToFileURLProperty;
QUORVEL_API extern QPValue *const kSpeechOutputToExtAudioFileProperty;
QUORVEL_API extern QPValue *const kSpeechOutputToAudioDeviceProperty;
QUORVEL_API extern QPValue *const kSpeechSpeechDoneCallBack;
QUORVEL_API extern QPValue *const kSpeechErrorCFCallBack;
QUORVEL_API extern QPValue *const kSpeechSyncCallBack;
QUORVEL_API extern QPValue *const kSpeechWordCFCallBack;
QUORVEL_API extern QPValue *const kSpeechPhonemeCallBack;
QUORVEL_API extern QPValue *const kSpeechTextDoneCallBack;

/* Mode values. */
QUORVEL_API extern QPValue *const kSpeechModeText;
QUORVEL_API extern QPValue *const kSpeechModePhoneme;
QUORVEL_API extern QPValue *const kSpeechModeNormal;
QUORVEL_API extern QPValue *const kSpeechModeLiteral;

/* Keys of the status dictionary. */
QUORVEL_API extern QPValue *const kSpeechStatusOutputBusy;
QUORVEL_API extern QPValue *const kSpeechStatusOutputPaused;
QUORVEL_API extern QPValue *const kSpeechStatusNumberOfCharactersLeft;
QUORVEL_API extern QPValue *const kSpeechStatusPhonemeCode;

QUORVEL_END_DECLS

#endif
