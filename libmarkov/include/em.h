/* em.h: EM re-estimation of the Gaussian mixtures of states over their stored frames. */
#ifndef LIBMARKOV_EM_H
#define LIBMARKOV_EM_H

#include "quorvel_api.h"
#include "hmmset.h"

QUORVEL_BEGIN_DECLS

/* Re-fits the mixtures of every continuous stream of state (its own stat; ties not
   followed) to state->frames by at most 100 EM iterations, soft or hard (best
   component only). stopEarly: stop without update, result 0, when a component owns
   fewer than 3 frames. Returns the iteration (from 0) at which the last stream
   converged, 100 when it did not, 0 without frames; llOut (may be null) gets the
   last total cost. */
QUORVEL_API int ExpectMaxReestimateState(HMMSET *hmm, HMSTATE *state, int hard, double *llOut,
                                         int stopEarly);

/* Hard EM (ExpectMaxReestimateState(hmm, state, 1, null, 0)) on every emitting state of
   every model in order; returns the number of models. */
QUORVEL_API int ExpectMaxReestimate(HMMSET *hmm);

QUORVEL_END_DECLS

#endif
