/* libtoolbox: Utility library: arrays, byte order, feature files, text functions, statistics, PCA and nets.
   This header includes every public header of the library. */
#ifndef LIBTOOLBOX_H
#define LIBTOOLBOX_H

#include "quorvel_api.h"

#include "allocsp.h"
#include "byteswap.h"
#include "deltas.h"
#include "feaio.h"
#include "htkio.h"
#include "textfn.h"

QUORVEL_BEGIN_DECLS

/* Library version as a new string ("2.5.205"); the caller frees it with free(). */
QUORVEL_API char *libtoolboxGetVersion(void);

QUORVEL_END_DECLS

#endif
