/* Process services: the process-wide lock, environment variables, directory
 * creation and the diagnostic log. */
#ifndef QP_SYSTEM_H
#define QP_SYSTEM_H

#include <stdarg.h>
#include <stdbool.h>
#include "qp_value.h"

QUORVEL_BEGIN_DECLS

/* Takes the process-wide lock (recursive: the holder may take it again). */
QUORVEL_API void QPGlobalLock(void);
/* Releases one hold of the process-wide lock. */
QUORVEL_API void QPGlobalUnlock(void);

/* New malloc'd copy of an environment variable's value (caller frees with free); null when unset. */
QUORVEL_API char *QPEnvCopy(const char *name);
/* Sets an environment variable (setenv semantics, overwrite 0 keeps an existing
 * value); 0 on success, -1 with errno on failure. QPEnvCopy and QPEnvSet are
 * serialised with each other. */
QUORVEL_API int QPEnvSet(const char *name, const char *value, int overwrite);

/* Creates a directory (mode 0755 before umask), with intermediate directories
 * when intermediates is true. An existing directory counts as success. On
 * failure returns false and, when error is not null, stores a new error of
 * domain kQPErrorDomainPOSIX with the errno code and a description naming the path. */
QUORVEL_API bool QPCreateDirectory(const char *path, bool intermediates, QPValue **error);

/* Environment variable choosing the log: "syslog" writes to the system log
 * (identity "Quorvel", priority notice); "stderr" or unset writes to standard
 * error with a time stamp; "off" drops every line. Read once at the first line. */
#define QP_LOG_ENV "QUORVEL_LOG"

/* Writes one diagnostic line: printf format with "%@" for a QPValue* (its
 * description). A trailing newline is added when the text has none. */
QUORVEL_API void QPLog(const char *format, ...);
/* Same with a va_list. */
QUORVEL_API void QPLogV(const char *format, va_list args);
/* Handler that receives every log line (text without the time stamp and
 * without the trailing newline) instead of the normal destination; null
 * restores the normal destination. It runs under the log's lock and must not
 * log itself. For tests. */
typedef void (*QPLogHandler)(const char *line, void *context);
QUORVEL_API void QPLogSetHandler(QPLogHandler handler, void *context);

QUORVEL_END_DECLS

#endif
