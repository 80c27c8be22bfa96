/* libsoundseg: Audio file library: wave files, samples and segment tables.
   This header includes every public header of the library. */
#ifndef LIBSOUNDSEG_H
#define LIBSOUNDSEG_H

#include "quorvel_api.h"
#include "soundseg.h"
#include "segments.h"
#include "sampleio.h"

QUORVEL_BEGIN_DECLS

/* Library version as a new string ("5.1.222"); the caller frees it with free(). */
QUORVEL_API char *libsoundsegGetVersion(void);

QUORVEL_END_DECLS

#endif
