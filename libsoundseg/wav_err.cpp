/*
 * Prints one library message to stderr as name, level tag and text. Levels outside 0 to 2 become
 * "glitch", null strings print as empty, and the result is that of fprintf.
 */
#include "soundseg.h"

#include <cstdio>

extern "C" int wav_error(int level, const char *name, const char *message)
{
    const char *tag = level == 0   ? " (information): "
                      : level == 1 ? " (warning): "
                      : level == 2 ? " (error): "
                                   : " (glitch): ";
    return std::fprintf(stderr, "%s%s%s\n", name ? name : "", tag, message ? message : "");
}
