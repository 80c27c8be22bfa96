// Field splitting with quotes.
#include "textfn.h"

#include <cstring>

// Copies the next field without its quotes and moves *position past the delimiter. With "," and "
// a,'b,c'" the first call gives "a" and position 3, the second "b,c", position 8 and delimiter 0.
// The field buffer needs room for the remaining text plus its terminator.
extern "C" int dcs(const char *delimiters, int *position, const char *text, char *field,
                   char *delimiter)
{
    int n = 0;
    *delimiter = 0;
    if (!text || *position < 0) {
        field[0] = 0;
        return 0;
    }
    const char *delims = delimiters ? delimiters : "";
    int pos = *position;
    char quote = 0;
    for (char c; (c = text[pos]) != 0; pos++) {
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                field[n++] = c;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == ' ' && n == 0) {
            // Skipping comes before the delimiter test, so a space listed as a delimiter ends only
            // a field that already has characters.
            continue;
        } else if (strchr(delims, c)) {
            *delimiter = c;
            field[n] = 0;
            *position = pos + 1;
            return n;
        } else {
            field[n++] = c;
        }
    }
    field[n] = 0;
    *position = pos;
    return n;
}
