/* hmmfeatures.h: feature frames of one utterance as parallel streams (HMMFEATURES),
   read from FEA files with optional derivatives, cut into regions, converted between
   times and frame numbers, and checked against and normalised with a model set. */
#ifndef LIBMARKOV_HMMFEATURES_H
#define LIBMARKOV_HMMFEATURES_H

#include <stdint.h>

#include "quorvel_api.h"
#include "hmmset.h"

QUORVEL_BEGIN_DECLS

/* One feature stream of an HMMFEATURES record. */
typedef struct HMMFEASTREAM {
    int type;    /* STREAM_CONTINUOUS, STREAM_DISCRETE or STREAM_FBPAIRS */
    int nfr;     /* frames in this stream (the record's nfr) */
    int ncoe;    /* values per frame (1 for a discrete stream) */
    int nalloc;  /* frames allocated */
    void *data;  /* continuous, fbpairs: float ** row-pointer array [frame][coefficient];
                    discrete: short * array of one label per frame */
} HMMFEASTREAM;

/* Parallel feature streams of one utterance with their time base. */
typedef struct HMMFEATURES {
    int nfr;                /* frames */
    int type;               /* feature type code of the FEA header (informational) */
    float win;              /* analysis window, ms */
    float step;             /* frame step, ms; 0 = pitch-synchronous, times in times */
    float srate;            /* sampling rate, samples per ms */
    int nStream;            /* streams */
    HMMFEASTREAM *dstream;  /* [nStream] streams */
    float *times;           /* [nfr] frame times in ms (pitch-synchronous only), or null */
    double *frmcost;        /* [nfr] per-frame cost slot filled by alignment */
} HMMFEATURES;

/* New record of nstream continuous streams of nfr zero frames, stream i with ncoe[i]
   values per frame; times (zeros) only when withTimes; frmcost all 1.0; type, win,
   step, srate 0. Free with freeHMMFEATURES. Null when out of memory or on bad sizes. */
QUORVEL_API HMMFEATURES *allocHMMFEATURES(int nstream, int nfr, const int *ncoe, int withTimes);

/* Frames of the FEA file name (default extension "fea") as nstream streams: 1 the
   file's coefficients, 2 with first, 3 with second derivatives over deltawin frames.
   Free with freeHMMFEATURES. Null (with a message on stderr) on failure. */
QUORVEL_API HMMFEATURES *read_fea(const char *name, int nstream, int deltawin);

/* Releases a record with all its streams and arrays. Null is ignored. */
QUORVEL_API void freeHMMFEATURES(HMMFEATURES *fea);

/* New deep copy of frames first..last of fea (last clamped to the last frame).
   first must be a valid frame not after last. Null when out of memory. */
QUORVEL_API HMMFEATURES *fearegion(int first, int last, HMMFEATURES *fea);

/* fearegion for the frames covering t0..t1 (ms): start truncated, end rounded. */
QUORVEL_API HMMFEATURES *fearegiont(HMMFEATURES *fea, float t0, float t1);

/* Frame nearest to a time in microseconds (fixed step: rounded half up; pitch-
   synchronous: nearest listed time, the earlier one on a tie). */
QUORVEL_API int usec2frame(int64_t usec, HMMFEATURES *fea);

/* Time of a frame in ms: step x frame (single precision), or times[frame]. */
QUORVEL_API float frame2msec(int frame, HMMFEATURES *fea);

/* Sets rows x cols ints of the row-pointer array a to 0 through its contiguous block. */
QUORVEL_API void zero2d(int rows, int cols, int **a);

/* Checks nfeas records against hmm (stream and coefficient counts, window, step;
   mismatches end the process with status 1), with accumulate nonzero folds their
   frames into the streams' global statistics (totobs, cstat, max, min, weights),
   then normalises every continuous stream in place: scalefact (x - mean) / sd. */
QUORVEL_API void hmmsetProcessFeatures(HMMSET *hmm, HMMFEATURES **feas, int nfeas, int accumulate);

/* Index of label among the level names of discrete stream stream; -1 (with a message)
   when not found or the stream is not discrete. */
QUORVEL_API int hmmsetGetStreamLabelOffset(HMMSET *hmm, int stream, const char *label);

/* Level name index of discrete stream stream (borrowed from hmm); null when the
   stream is not discrete or index is out of range. */
QUORVEL_API const char *hmmsetGetStreamLabel(HMMSET *hmm, int stream, int index);

/* Index of the first stream named name, or -1. */
QUORVEL_API int hmmsetGetStreamID(HMMSET *hmm, const char *name);

/* Index of the first model named name, or -1. */
QUORVEL_API int hmmsetGetModelID(HMMSET *hmm, const char *name);

QUORVEL_END_DECLS

#endif
