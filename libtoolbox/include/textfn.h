/* Text and file-name functions. They work in place on caller buffers, which
   must be large enough for the result; none allocates. */
#ifndef LIBTOOLBOX_TEXTFN_H
#define LIBTOOLBOX_TEXTFN_H

#include "quorvel_api.h"

QUORVEL_BEGIN_DECLS

/* One entry of an option table for unpack and garg; the table ends with an
   entry whose name is "". value is null until the option is found. */
typedef struct {
    char *name;    /* option name, matched as a prefix of the argument */
    short hasval;  /* nonzero: the option takes a value */
    char *value;   /* the value, or the argument itself for a flag */
} OPTION;

/* Capacity of prompt's answer buffer in bytes, terminating zero included. */
#define PROMPT_ANSWER_SIZE 256

/* Copies the next field of text from index *position into field (quotes ' and "
   group and are dropped; leading blanks skipped) up to one of delimiters.
   Sets *delimiter to the ending delimiter (0 at the end of text), moves *position
   past it, and returns the number of characters copied. *position must lie
   within text (at most at its terminator); a negative one gives an empty field. */
QUORVEL_API int dcs(const char *delimiters, int *position, const char *text, char *field,
                    char *delimiter);

/* Appends "." and ext to path unless its last name component has an extension. */
QUORVEL_API void defext(char *path, const char *ext);

/* Replaces the extension of the last name component by ext (or appends "." ext);
   returns path. */
QUORVEL_API char *setext(char *path, const char *ext);

/* Removes the extension of the last name component; returns path. */
QUORVEL_API char *stripext(char *path);

/* Pads text with blanks to exactly n characters or cuts it to n; returns a pointer
   to the terminating zero. */
QUORVEL_API char *strpad(char *text, int n);

/* Converts upper-case letters to lower case in place; returns text. */
QUORVEL_API char *uatola(char *text);

/* Converts lower-case letters to upper case in place; returns text. */
QUORVEL_API char *latoua(char *text);

/* 1 when both are given and text begins with prefix (an empty prefix matches), else 0. */
QUORVEL_API int match(const char *text, const char *prefix);

/* Parses argv[1..argc-1]: options ("-name", "-name:value", "-name value") set
   entries of options; other arguments go to rest, which is ended by a null entry
   and needs room for argc entries. Strips the "-" of option arguments in place.
   Returns the number of entries put in rest. */
QUORVEL_API int unpack(int argc, char **argv, OPTION *options, char **rest);

/* The value of the first option whose name is a prefix of name, or null. */
QUORVEL_API char *garg(OPTION *options, const char *name);

/* Writes message to stdout and reads one line from stdin into answer (newline
   dropped). answer holds PROMPT_ANSWER_SIZE bytes: longer lines are cut and the
   rest of the line is read and discarded. */
QUORVEL_API void prompt(const char *message, char *answer);

/* Copies first and then every further argument up to a null one into destination;
   returns destination. */
QUORVEL_API char *jscat(char *destination, const char *first, ...);

QUORVEL_END_DECLS

#endif
