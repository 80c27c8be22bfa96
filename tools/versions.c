/*
 * Prints a line per library, passing each getter's string straight to a helper that prints and
 * then frees it.
 */
#include <stdio.h>
#include <stdlib.h>

#include "libmarkov.h"
#include "libsoundseg.h"
#include "libspectral.h"
#include "libtoolbox.h"

/* Takes ownership of version, which may be null. */
static void show(const char *lib, char *version)
{
    printf("%-12s %s\n", lib, version ? version : "(unknown)");
    free(version);
}

int main(void)
{
    show("libtoolbox", libtoolboxGetVersion());
    show("libsoundseg", libsoundsegGetVersion());
    show("libspectral", libspectralGetVersion());
    show("libmarkov", libmarkovGetVersion());
    return 0;
}
