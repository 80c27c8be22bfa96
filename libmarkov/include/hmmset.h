/* hmmset.h: the in-memory HMM model set (streams, models, states, statistics),
   the cost convention with its floors, state creation and release, and the
   library's error channels. Matrices are row-pointer arrays (alloc2d/free2d). */
#ifndef LIBMARKOV_HMMSET_H
#define LIBMARKOV_HMMSET_H

#include <stdint.h>

#include "quorvel_api.h"

QUORVEL_BEGIN_DECLS

/* Stream types. */
#define STREAM_CONTINUOUS 0 /* Gaussian mixtures over real coefficients */
#define STREAM_DISCRETE 1   /* one label per frame out of a fixed set of levels */
#define STREAM_FBPAIRS 2    /* rows of (frequency, bandwidth) pairs */

/* Statistics of one state for one stream (also the global statistics of a stream). */
typedef struct CSTAT {
    int ncoe;        /* coefficients (levels for a discrete stream) */
    int nuse;        /* leading coefficients that enter the likelihood */
    int nmix;        /* mixture components (at least 1) */
    double **mn;     /* [ncoe][nmix] means; discrete: mn[level][0] is the label cost */
    double **var;    /* [ncoe][nmix] variances; null for discrete streams */
    double *wt;      /* [nmix] mixture weights, summing to 1 */
    double *lconst;  /* [nmix] ln wt - nuse ln sqrt(2 pi) - 0.5 sum ln var; null for discrete */
} CSTAT;

/* Observation frames kept per state and stream during training. */
typedef struct FRAMESTORE {
    int count;     /* frames stored */
    int ncoe;      /* floats per frame */
    int capacity;  /* rows allocated */
    float **data;  /* [capacity][ncoe], rows 0..count-1 filled */
} FRAMESTORE;

/* One observation stream, or one concatenated part of one. */
typedef struct HMMSTREAM {
    int id;            /* stream identifier; parts carry their main stream's id */
    int type;          /* STREAM_CONTINUOUS, STREAM_DISCRETE or STREAM_FBPAIRS */
    char name[16];     /* stream name, at most 15 characters */
    int ncoe;          /* coefficients of the (combined) stream; levels when discrete */
    int nuse;          /* leading coefficients scored; 0 when ignored */
    int ignore;        /* nonzero: skipped by the likelihood code */
    float weight;      /* stream weight; negative marks a stream for removal */
    float win;         /* analysis window, ms */
    float step;        /* frame step, ms; 0 = pitch-synchronous */
    int theta;         /* carried value of continuous streams */
    float *max;        /* [ncoe] per-coefficient maximum */
    float *min;        /* [ncoe] per-coefficient minimum */
    float *weights;    /* [ncoe] per-coefficient weights */
    char **names;      /* [ncoe] level labels (discrete streams) */
    CSTAT cstat;       /* global statistics: mn[k][0] mean, var[k][0] standard deviation */
    int partNcoe;      /* coefficients of this record's own part */
    int partNuse;      /* used coefficients of this record's own part */
    int usedOffset;    /* combined index of this part's first used coefficient */
    int unusedOffset;  /* combined index of this part's first unused coefficient */
} HMMSTREAM;

/* One state of a model. */
typedef struct HMSTATE {
    int modelIndex;          /* owning model's index in the set */
    int id;                  /* identifier, unique within the set */
    int mid;                 /* position within the model */
    CSTAT *stat;             /* [nStream] statistics; null for non-emitting states */
    float durmn;             /* duration mean, ms */
    float dursd;             /* duration standard deviation, ms */
    int nobs;                /* frames trained on */
    int nuse;                /* training segments in which the state occurred */
    CSTAT *acc;              /* [nStream] training accumulators; null outside training */
    float durSum;            /* training: sum of durations */
    float durSumSq;          /* training: sum of squared durations */
    struct HMSTATE *tie;     /* state whose statistics this one shares; null when untied */
    int nsplit;              /* times split */
    double logl;             /* state log-likelihood cost */
    FRAMESTORE *frames;      /* [nStream] stored frames; null outside training */
} HMSTATE;

/* One model (normally a phone): a left-to-right chain of states. */
typedef struct HMMMODEL {
    char *name;          /* model name (phone symbol) */
    short nState;        /* states, entry and exit included */
    HMSTATE **state;     /* [nState] states; 0 = entry, nState-1 = exit */
    float **stm;         /* [nState][nState] transition probabilities, row = from */
    double **trNum;      /* [nState][nState] transition numerators (training) or null */
    double **trDen;      /* [nState][nState] transition denominators (training) or null */
    /* 1: may be changed by training and editing, 0: fixed. (`mutable` is a C++
       keyword, so C++ code sees the same field as `mutable_`.) */
#ifdef __cplusplus
    int mutable_;
#else
    int mutable;
#endif
    int *spliceSlots;    /* [nSpliceSlots] state slots */
    int nSpliceSlots;    /* length of spliceSlots */
    double logl;         /* model log-likelihood cost */
    int loglCount;       /* contributions summed into logl */
} HMMMODEL;

/* The model set. */
typedef struct HMMSET {
    short nModel;        /* models in model */
    short nStream;       /* observation streams */
    short nStreamRec;    /* records in stream: nStream main streams, then parts */
    HMMSTREAM *stream;   /* stream descriptions, main streams first */
    HMMMODEL *model;     /* the models, in file order */
    float scalefact;     /* scale factor of normalised features */
    int totobs;          /* frames over which the streams' cstat were gathered */
    char *ver;           /* version text from the file, or null */
} HMMSET;

/* Probability floor: p2ll maps any probability not above it to floorprobLL. */
QUORVEL_API extern double floorprob;
/* Cost returned for floored probabilities. */
QUORVEL_API extern double floorprobLL;
/* Number of floorll calls since it was last set to 0. */
QUORVEL_API extern int64_t nFloor;

/* Cost of a probability: -ln(p) when p > floorprob, else floorprobLL. */
QUORVEL_API double p2ll(double p);
/* Probability of a cost: exp(-c). */
QUORVEL_API double ll2p(double c);
/* Counts one floored event in nFloor and returns floorprobLL. */
QUORVEL_API double floorll(void);
/* Sets the floor: f != 0 gives floorprob f and floorprobLL -ln f (single precision);
   f = 0 gives floorprob 0 and floorprobLL 221.0482 (single precision). */
QUORVEL_API void InitFloorProb(float f);
/* Log constant of mixture m with weight w over the first n coefficients:
   ln w - n ln sqrt(2 pi) - 0.5 sum_{i<n} ln var[i][m]. */
QUORVEL_API double calcIndepll(double **var, int n, int m, double w);

/* New zero-filled state (durmn 0, dursd 1). emitting: one single-mixture CSTAT per
   stream; withTraining too: acc and FRAMESTORE per stream. Null when out of memory. */
QUORVEL_API HMSTATE *hmstateNew(HMMSET *set, int emitting, int withTraining);
/* Releases a state with its stat, acc and frames records. Null state ignored. */
QUORVEL_API void hmstateDelete(HMMSET *set, HMSTATE *state);
/* Largest nmix over the streams of a state (0 without statistics). */
QUORVEL_API int hmstateGetMaxMixtures(HMMSET *set, HMSTATE *state);
/* Largest nmix over all states with statistics of all models. */
QUORVEL_API int hmmsetGetMaxMixtures(HMMSET *set);

/* Releases a whole set with everything it owns. Null set ignored. */
QUORVEL_API void freeHMMSET(HMMSET *set);

/* Appends message and a line feed to the 1024-byte error buffer; a message that
   does not fit is dropped whole. */
QUORVEL_API void hmmerr(const char *message);
/* New copy of the error buffer's text (caller frees); empties the buffer. Null when
   out of memory. */
QUORVEL_API char *gethmmerr(void);
/* Code of the last error of the state and mixture routines (0 until one occurs). */
QUORVEL_API int hmstateLastErrCode(void);
/* Text of that last error: read-only view of a 256-byte buffer, empty until set. */
QUORVEL_API const char *hmstateLastErrStr(void);

#ifdef QUORVEL_BUILDING_markov
/* Inside the library: records the last state error. code < 0 keeps the code and
   replaces only the text (cut to 255 characters). */
void hmstateSetLastErr(int code, const char *text);
#endif

QUORVEL_END_DECLS

#endif
