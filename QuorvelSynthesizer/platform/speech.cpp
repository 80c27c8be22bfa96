// Property keys, mode values and status keys of the speech server interface.
#include "qp_internal.h"

using qp::String;

// Token pasting gives two names per use: kSpeechRateProperty becomes a file-local String called
// kSpeechRateProperty_value holding "rate", plus a constant pointer of the plain name to it. The
// String is a static object, not a created value, so it lives as long as the program and no user
// of the pointer owns a reference to it. Its constructor runs with this file's static
// initializers.
#define QP_CONSTANT(name, text) \
  static String name##_value(text); \
  QPValue *const name = &name##_value;

// The first argument must stay a bare identifier, since it is pasted into the _value name.
QP_CONSTANT(kSpeechInputModeProperty, "inpt")
QP_CONSTANT(kSpeechCharacterModeProperty, "char")
QP_CONSTANT(kSpeechNumberModeProperty, "nmbr")
QP_CONSTANT(kSpeechRateProperty, "rate")
QP_CONSTANT(kSpeechPitchBaseProperty, "pbas")
QP_CONSTANT(kSpeechPitchModProperty, "pmod")
QP_CONSTANT(kSpeechVolumeProperty, "volm")
QP_CONSTANT(kSpeechStatusProperty, "stat")
QP_CONSTANT(kSpeechRefConProperty, "refc")
QP_CONSTANT(kSpeechOutputToFileURLProperty, "opaf")
QP_CONSTANT(kSpeechOutputToExtAudioFileProperty, "opax")
QP_CONSTANT(kSpeechOutputToAudioDeviceProperty, "opad")
QP_CONSTANT(kSpeechSpeechDoneCallBack, "sdcb")
QP_CONSTANT(kSpeechErrorCFCallBack, "eccb")
QP_CONSTANT(kSpeechSyncCallBack, "sycb")
QP_CONSTANT(kSpeechWordCFCallBack, "wccb")
QP_CONSTANT(kSpeechPhonemeCallBack, "phcb")
QP_CONSTANT(kSpeechTextDoneCallBack, "tdcb")

QP_CONSTANT(kSpeechModeText, "TEXT")
QP_CONSTANT(kSpeechModePhoneme, "PHON")
QP_CONSTANT(kSpeechModeNormal, "NORM")
QP_CONSTANT(kSpeechModeLiteral, "LTRL")

QP_CONSTANT(kSpeechStatusOutputBusy, "OutputBusy")
QP_CONSTANT(kSpeechStatusOutputPaused, "OutputPaused")
QP_CONSTANT(kSpeechStatusNumberOfCharactersLeft, "NumberOfCharactersLeft")
QP_CONSTANT(kSpeechStatusPhonemeCode, "PhonemeCode")
