/* The synthesizer's platform layer: values, bundles, queues and timers,
 * process services and audio. */
#ifndef LIBQPLATFORM_H
#define LIBQPLATFORM_H

#include "qp_value.h"
#include "qp_speech.h"
#include "qp_bundle.h"
#include "qp_queue.h"
#include "qp_system.h"
#include "qp_audio.h"

#endif
