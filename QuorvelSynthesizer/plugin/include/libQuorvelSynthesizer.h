/* Umbrella header of the QuorvelSynthesizer plug-in. */
#ifndef LIBQUORVELSYNTHESIZER_H
#define LIBQUORVELSYNTHESIZER_H

#include "QuorvelSpeechEngine.h"

#endif
