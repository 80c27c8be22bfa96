// Removed file-name extension.
#include "textfn.h"

#include <cstring>

extern "C" char *stripext(char *path)
{
    if (!path)
        return path;
    // Stopping at a separator protects dots in directory names: "a.b/c" stays as it is, "a.b/c.d"
    // becomes "a.b/c".
    for (size_t i = strlen(path); i-- > 0;) {
        if (path[i] == '.') {
            path[i] = 0;
            break;
        }
        if (path[i] == '/' || path[i] == '\\')
            break;
    }
    return path;
}
