/* libspectral: speech signal processing (companding, linear prediction, line
   spectral pairs, filter banks, PLP, pitch search, glottal models, transforms). */
#ifndef LIBSPECTRAL_H
#define LIBSPECTRAL_H

#include "quorvel_api.h"

QUORVEL_BEGIN_DECLS

/* Library version as a new string ("1.5.239M"); the caller frees it with free(). */
QUORVEL_API char *libspectralGetVersion(void);

QUORVEL_END_DECLS

#endif
