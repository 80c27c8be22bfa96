// Replaced file-name extension.
#include "textfn.h"

#include <cstring>

extern "C" char *setext(char *path, const char *ext)
{
    if (!path)
        return path;
    const char *e = ext ? ext : "";
    // Scans backwards and stops at a separator, so "a.b/c" with "txt" becomes "a.b/c.txt" and the
    // directory's dot is left alone.
    for (size_t i = strlen(path); i-- > 0;) {
        if (path[i] == '.') {
            strcpy(path + i + 1, e);
            return path;
        }
        if (path[i] == '/' || path[i] == '\\')
            break;
    }
    strcat(path, ".");
    strcat(path, e);
    return path;
}
