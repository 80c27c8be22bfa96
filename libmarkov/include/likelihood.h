/* likelihood.h: cost-domain arithmetic (costs are -ln of probabilities or densities),
   Gaussian helpers and the cost of feature frames under model states. */
#ifndef LIBMARKOV_LIKELIHOOD_H
#define LIBMARKOV_LIKELIHOOD_H

#include <stdint.h>

#include "quorvel_api.h"
#include "hmmset.h"
#include "hmmfeatures.h"

QUORVEL_BEGIN_DECLS

/* Completed lobsprob calls; while 0, lobsprob prints a trace on stdout. Set it to 0
   again for another trace. */
QUORVEL_API extern int32_t nlobsprob;

/* Cost of a sum of probabilities: -ln(sum exp(-values[i])) over the values strictly
   between -DBL_MAX and DBL_MAX (NaN skipped); DBL_MAX when none is valid. */
QUORVEL_API double sumProbLL(const double *values, int n);
/* sumProbLL of {a, b}. */
QUORVEL_API double addProbLL(double a, double b);
/* Likelihood ratio exp(b - a) as pow(exp((b - a) / p), p), p = max(a, b); 0 when a is 0. */
QUORVEL_API double llRatio(double a, double b);

/* Sets the smoothing multiplier (f = 0: 0.95 in single precision). Nothing reads it. */
QUORVEL_API void InitSmoothFact(float f);
/* Sets the variance floor of the re-estimation code; returns the previous floor. */
QUORVEL_API double setFloorVariance(double v);
/* Variance floor of the re-estimation code (0.0001 at load). */
QUORVEL_API double getFloorVariance(void);

/* Normal density: exp(-(x - mean)^2 / (2 sd^2)) / (sqrt(2 pi) sd). */
QUORVEL_API double dnorm(double x, double mean, double sd);
/* Log normal density: ln(1 / (sqrt(2 pi) sd)) - (x - mean)^2 / (2 sd^2). */
QUORVEL_API double ldnorm(double x, double mean, double sd);
/* Sample standard deviation of n values from their sum and sum of squares:
   sqrt(max(0, sumsq - sum^2 / n) / (n - 1)); 0 when n <= 1. */
QUORVEL_API double stdev(int n, double sum, double sumsq);
/* Sum of squares of n values with the given mean and sd: (n - 1) sd^2 + n mean^2. */
QUORVEL_API double sd2ss(int n, double mean, double sd);

/* Cost of coefficient c of obs[frame] under component m:
   0.5 (x - mn[c][m])^2 / var[c][m] - lconst[m]; DBL_MAX when var[c][m] <= 0. */
QUORVEL_API double lobsprobMixture(float **obs, int frame, const CSTAT *dist, int c, int m);
/* Cost of component m (weight included) over the first nuse coefficients:
   sum_c 0.5 (x_c - mn[c][m])^2 / var[c][m] - lconst[m]; DBL_MAX on a variance <= 0. */
QUORVEL_API double lobsprobMixture2(float **obs, int frame, const CSTAT *dist, int m);
/* Lowest single-coefficient cost of coefficient c over the components; *best gets
   its component (0 and DBL_MAX when none has a positive variance). */
QUORVEL_API double obsFindMixture(float **obs, int frame, const CSTAT *dist, int c, int *best);
/* Lowest component cost with the weight taken out (lobsprobMixture2 + ln wt[m]);
   *best gets its component (0 and DBL_MAX when none is usable). */
QUORVEL_API double obsFindMixture2(float **obs, int frame, const CSTAT *dist, int *best);
/* sumProbLL over components of 0.5 (x_c - mn[c][m])^2 / var[c][m] (no weights, no
   constants); work holds nmix doubles. */
QUORVEL_API double lobsprobCoeff(float **obs, int frame, const CSTAT *dist, int c, double *work);
/* Cost of the Gaussian mixture for obs[frame]: -ln sum_m exp(work[m]) with work[m] =
   -lobsprobMixture2(m) left in work (nmix doubles, caller-owned). */
QUORVEL_API double lobsprob0(float **obs, int frame, const CSTAT *dist, double *work);
/* As lobsprob0, then work[m] becomes the posterior exp(work[m] + cost) of component m. */
QUORVEL_API double lobsprob0Normalize(float **obs, int frame, const CSTAT *dist, double *work);
/* Even index of the peak nearest to frequency f in n doubles of (frequency, bandwidth)
   pairs with increasing frequencies; a tie goes to the lower peak; 0 when n < 2. */
QUORVEL_API int matchPeak(int n, const double *peaks, double f);
/* Peak-matching distance of an fbpairs frame: 1e-5 + sum over observed pairs (f, b) of
   (f - F_k)^2 / V_k + (b - B_k)^2 / V_{k+1}, k the nearest model peak (column 0). */
QUORVEL_API double lobsprob1(float **obs, int frame, const CSTAT *dist);
/* Cost of frame frame of fea under state mID of model phone (ties followed): the sum
   over the streams not ignored; work holds hmmsetGetMaxMixtures(hmm) doubles. */
QUORVEL_API double lobsprob(int frame, HMMFEATURES *fea, int phone, int mID, HMMSET *hmm,
                            double *work);

QUORVEL_END_DECLS

#endif
