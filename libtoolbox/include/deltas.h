/* Regression deltas of feature tracks. */
#ifndef LIBTOOLBOX_DELTAS_H
#define LIBTOOLBOX_DELTAS_H

#include "quorvel_api.h"

QUORVEL_BEGIN_DECLS

/* y[i] = sum_j j (x[l] - x[k]) / sum_j j (t[l] - t[k]) for j = 1..theta, with
   k = i - j and l = i + j clipped to the track (single precision). t null: unit
   spacing; t[0] < 0: spacing t[1]; else t[i] is the time of frame i. Ends the
   process (status 1) on a zero denominator or a NaN result. */
QUORVEL_API void calcDelta(int nfr, const float *x, float *y, const float *t, int theta);

QUORVEL_END_DECLS

#endif
