// Prefix matching and the command-line option parser.
#include "textfn.h"

#include <cstdio>
#include <cstring>

// Returns 0 if either pointer is null; an empty prefix matches any text.
extern "C" int match(const char *text, const char *prefix)
{
    if (!text || !prefix)
        return 0;
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

namespace {

// First entry (in table order) whose name is a prefix of arg, or null.
OPTION *findOption(OPTION *options, const char *arg)
{
    if (!options)
        return nullptr;
    // A null or empty name ends the table. Order matters: with "o" before "out", the argument
    // "out" selects "o".
    for (OPTION *o = options; o->name && o->name[0]; o++)
        if (match(arg, o->name))
            return o;
    return nullptr;
}

} // namespace

// Edits the argv strings in place and stores pointers into them; rest needs room for argc entries,
// including the closing null.
extern "C" int unpack(int argc, char **argv, OPTION *options, char **rest)
{
    int nrest = 0;
    for (int i = 1; i < argc; i++) {
        char *arg = argv[i];
        if (!arg)
            continue;
        if (arg[0] != '-' || arg[1] == 0) {
            rest[nrest++] = arg;
            continue;
        }
        // The old length covers the terminator too: "-x" moves two bytes, 'x' and the null.
        memmove(arg, arg + 1, strlen(arg));
        OPTION *o = findOption(options, arg);
        if (!o) {
            fprintf(stderr, "unpack: unrecognized option: %s\n", arg);
            continue;
        }
        if (!o->hasval) {
            o->value = arg;
        } else if (char *colon = strchr(arg, ':')) {
            o->value = colon + 1;
        } else if (i + 1 < argc && argv[i + 1]) {
            // "-out:a" takes "a" from the argument itself; "-out a" consumes the next one, even if
            // it starts with a dash.
            o->value = argv[++i];
        } else {
            fprintf(stderr, "unpack: missing value for option: %s\n", arg);
        }
    }
    rest[nrest] = nullptr;
    return nrest;
}

extern "C" char *garg(OPTION *options, const char *name)
{
    OPTION *o = findOption(options, name);
    return o ? o->value : nullptr;
}
