// Blank padding to a fixed width.
#include "textfn.h"

#include <cstring>

extern "C" char *strpad(char *text, int n)
{
    if (n < 0)
        n = 0;
    size_t len = strlen(text);
    size_t want = static_cast<size_t>(n);
    if (len < want)
        memset(text + len, ' ', want - len);
    text[want] = 0;
    return text + want;
}
