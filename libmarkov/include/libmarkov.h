/* libmarkov: HMM library: model sets, CHM files, likelihoods, alignment and training.
   This header includes every public header of the library. */
#ifndef LIBMARKOV_H
#define LIBMARKOV_H

#include "quorvel_api.h"
#include "hmmset.h"
#include "likelihood.h"
#include "hmmfeatures.h"
#include "em.h"
#include "tagparser.h"

QUORVEL_BEGIN_DECLS

/* Library version as a new string ("0.9.276"); the caller frees it with free(). */
QUORVEL_API char *libmarkovGetVersion(void);

QUORVEL_END_DECLS

#endif
