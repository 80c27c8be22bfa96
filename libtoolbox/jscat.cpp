// Concatenation of a null-ended list of strings.
#include "textfn.h"

#include <cstdarg>
#include <cstring>

extern "C" char *jscat(char *destination, const char *first, ...)
{
    if (!destination)
        return destination;
    char *end = destination;
    va_list ap;
    va_start(ap, first);
    // The pieces are joined without their terminators and one zero is written after the loop; a
    // null first gives an empty string.
    for (const char *s = first; s; s = va_arg(ap, const char *)) {
        size_t n = strlen(s);
        memmove(end, s, n);
        end += n;
    }
    va_end(ap);
    *end = 0;
    return destination;
}
