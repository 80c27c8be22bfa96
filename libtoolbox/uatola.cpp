// Case conversion in place (ASCII letters).
#include "textfn.h"

namespace {

// Moves every letter from..from+25 to the same letter of the other case.
char *shiftCase(char *text, char from, char to)
{
    if (!text)
        return text;
    for (char *p = text; *p; p++)
        if (*p >= from && *p <= from + 25)
            *p = static_cast<char>(*p - from + to);
    return text;
}

} // namespace

extern "C" char *uatola(char *text)
{
    return shiftCase(text, 'A', 'a');
}

extern "C" char *latoua(char *text)
{
    return shiftCase(text, 'a', 'A');
}
