// Case conversion in place (ASCII letters).
#include "textfn.h"

extern "C" char *uatola(char *text)
{
    if (!text)
        return text;
    for (char *p = text; *p; p++)
        if (*p >= 'A' && *p <= 'Z')
            *p = static_cast<char>(*p - 'A' + 'a');
    return text;
}

extern "C" char *latoua(char *text)
{
    if (!text)
        return text;
    for (char *p = text; *p; p++)
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 'a' + 'A');
    return text;
}
