/* HTK parameter files: a 12-byte big-endian header (nSamples, sampPeriod,
   sampSize, parmKind) followed by the samples as big-endian 32-bit floats. */
#ifndef LIBTOOLBOX_HTKIO_H
#define LIBTOOLBOX_HTKIO_H

#include <stdint.h>

#include "quorvel_api.h"

QUORVEL_BEGIN_DECLS

/* HTK header fields in host order and the samples. */
typedef struct {
    int32_t nSamples;   /* number of samples (frames) */
    int32_t sampPeriod; /* sample period in units of 100 ns */
    int16_t sampSize;   /* bytes per sample */
    int16_t parmKind;   /* parameter kind code */
    float **data;       /* nSamples rows of sampSize / 4 floats (alloc2d) */
} HTKDATA;

/* Reads an HTK file. Null when it cannot be opened or read, its header disagrees
   with the file length, or memory cannot be had. The caller frees data with
   free2d and then the record with free(). */
QUORVEL_API HTKDATA *readHTK(const char *path);

/* Writes record as an HTK file (0664). Returns the file size 12 + 4 x (nSamples x
   sampSize / 4); the failed open's negative result when it cannot be created;
   -1 when a write fails or the record is unusable. */
QUORVEL_API int64_t writeHTK(const char *path, const HTKDATA *record);

QUORVEL_END_DECLS

#endif
