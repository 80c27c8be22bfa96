/*
 * Returns a new strdup copy per call, null when memory runs out.
 */
#include "libspectral.h"

#include <cstring>

extern "C" char *libspectralGetVersion(void)
{
    return strdup("1.5.239M");
}
