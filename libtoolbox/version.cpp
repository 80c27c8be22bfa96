/*
 * Hands out the version as a heap copy the caller must free.
 */
#include "libtoolbox.h"

#include <cstring>

extern "C" char *libtoolboxGetVersion(void)
{
    return strdup("2.5.205");
}
