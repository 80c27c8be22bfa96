/*
 * Returns the version string as a heap copy, which the caller must free.
 */
#include "libsoundseg.h"

#include <cstring>

extern "C" char *libsoundsegGetVersion(void)
{
    return strdup("5.1.222");
}
