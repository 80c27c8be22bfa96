/*
 * Returns the version as a strdup copy, which the caller must free.
 */
#include "libmarkov.h"

#include <cstring>

extern "C" char *libmarkovGetVersion(void)
{
    return strdup("0.9.276");
}
