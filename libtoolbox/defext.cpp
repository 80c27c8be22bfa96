// Default file-name extension.
#include "textfn.h"

#include <cstring>

// Only a dot in the last path component counts: "a.b/c" with "txt" becomes "a.b/c.txt". The buffer
// needs room for the addition.
extern "C" void defext(char *path, const char *ext)
{
    if (!path)
        return;
    for (size_t i = strlen(path); i-- > 0;) {
        if (path[i] == '.')
            return;
        if (path[i] == '/' || path[i] == '\\')
            break;
    }
    strcat(path, ".");
    strcat(path, ext ? ext : "");
}
