/* tagparser.h: scanner for texts of angle-bracket tags with key=value attributes
   (the syntax of CHM model files), and the CHM model-file reader and writer.
   Scanning functions take the whole zero-terminated text and a byte offset into
   it, passed by reference, which they advance. */
#ifndef LIBMARKOV_TAGPARSER_H
#define LIBMARKOV_TAGPARSER_H

#include <stdio.h>

#include "quorvel_api.h"
#include "hmmset.h"

QUORVEL_BEGIN_DECLS

/* One tag as returned by nextag; owned by the caller, released with freeTAG. */
typedef struct TAG {
    char *name;    /* tag name, without "<" and without the "/" of an end tag */
    int end;       /* 1 for an end tag, 0 for a start tag */
    int count;     /* number of attributes */
    char **key;    /* [count] keys in written order; null when count is 0 */
    char **value;  /* [count] values; an entry is null for a key without "=";
                      null when count is 0 */
} TAG;

/* Removes comment lines in place: a "#" at the start of a line up to (not
   including) the next line feed. The text shrinks. Null is ignored. */
QUORVEL_API void StripComments(char *text);

/* Next tag at or after *pos; *pos is left just past its ">" (or at the end of an
   unclosed tag). Null when no "<" is left (then *pos is the text length) or when
   out of memory. Any number of attributes and any token length. */
QUORVEL_API TAG *nextag(const char *text, int *pos);

/* New copy of the text from *pos up to the next "<" or the end, line feeds and
   carriage returns turned into spaces; *pos is set to that "<" or the end.
   Null when the stretch is empty. */
QUORVEL_API char *tagregion(const char *text, int *pos);

/* Offset of the "<" of the first start tag (kind 0) or end tag (kind 1) at or
   after *pos named name (followed by a blank, ">" or the end); -1 when there is
   none or kind is neither. *pos is not changed. */
QUORVEL_API int findtag(const char *text, const int *pos, const char *name, int kind);

/* New copy of the next word: blanks skipped, then characters up to a blank, "<"
   or the end, line feeds and carriage returns dropped. *pos is left on the
   character that ended it. Null for an empty text (or out of memory). */
QUORVEL_API char *nextword(const char *text, int *pos);

/* Releases a tag with its name, keys and values. Null is ignored. */
QUORVEL_API void freeTAG(TAG *tag);

/* Reads the CHM file path (".chm" added when the last component has no extension)
   into a new set (freeHMMSET). withTraining nonzero gives emitting states their
   training records. Null when the file cannot be read or is refused; structural
   errors print a message and end the process with status 1. */
QUORVEL_API HMMSET *readCHMM(const char *path, int withTraining);

/* Writes set to path (".chm" added when it has no extension); a path starting with
   "-" means the standard output. Returns 1 when the file cannot be opened, else 0. */
QUORVEL_API int writeCHMM(HMMSET *set, const char *path);

/* Writes set in CHM layout to the open stream, flushes and closes it (also the
   standard output). Returns 0. */
QUORVEL_API int writeCHMMStream(HMMSET *set, FILE *stream);

/* Writes one STREAM section for a main stream (owner null) or for a part of owner. */
QUORVEL_API void writeSTREAMTag(HMMSET *set, HMMSTREAM *record, HMMSTREAM *owner, FILE *stream);

/* Index in the combined stream of coefficient k of record's own part:
   k + usedOffset when k < partNuse, else unusedOffset + k - partNuse;
   -1 when k < 0 or k >= partNcoe. */
QUORVEL_API int streamCoefficientRealIndex(const HMMSTREAM *record, int k);

QUORVEL_END_DECLS

#endif
