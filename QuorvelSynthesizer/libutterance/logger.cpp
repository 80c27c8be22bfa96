// Loggers: system log, standard error or a callback; one global logger.
#include "engine.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

// Sends each diagnostic to one of three destinations. Both entry points, the engine's own log and
// the public loggerLog, first format their arguments into a string without holding the lock, then
// pass it to write, which picks the destination from the logger's kind while holding logMutex. A
// null logger means the global one, and standard error if none is installed.
struct UtteranceLogger {
  enum Kind { Syslog, Stderr, Callback } kind;
  std::string ident;
  void (*fn)(void *, int, const char *) = nullptr;
  void *ctx = nullptr;
};

namespace {

// Guards the global logger and serialises every write, so a logger that was
// replaced is never written to after loggerSetGlobal returns.
std::mutex logMutex;
UtteranceLogger *globalLogger = nullptr;

// Formats in two passes, measuring and then filling; the first consumes its va_list, hence the
// copy. For "a%d\n" with 5, n is 3, the buffer holds 4 bytes with the terminator, and "a5" is
// returned. A formatting error or empty result gives an empty string.
std::string vformat(const char *format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string s(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(s.data(), s.size(), format, ap);
  s.resize(static_cast<size_t>(n));
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The callback runs with logMutex held, so it must not log or call loggerSetGlobal,
// loggerGetGlobal or loggerFree: the mutex is not recursive.
void write(UtteranceLogger *logger, int level, const std::string &message) {
  std::lock_guard<std::mutex> lock(logMutex);
  UtteranceLogger *target = logger ? logger : globalLogger;
  if (!target || target->kind == UtteranceLogger::Stderr) {
    fprintf(stderr, "libutterance: %s\n", message.c_str());
    return;
  }
  if (target->kind == UtteranceLogger::Callback) {
    target->fn(target->ctx, level, message.c_str());
    return;
  }
  // The syslog identity is process-wide, so it is set again before each message.
  openlog(target->ident.c_str(), LOG_PID, LOG_USER);
  // The mask keeps only the priority bits (11 becomes 3), and "%s" keeps percent signs in the
  // message literal.
  syslog(LOG_USER | (level & LOG_PRIMASK), "%s", message.c_str());
}

}  // namespace

namespace utterance {

void log(int level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string message = vformat(format, ap);
  va_end(ap);
  write(nullptr, level, message);
}

char *newCString(const std::string &s) {
  char *r = static_cast<char *>(malloc(s.size() + 1));
  if (r) memcpy(r, s.c_str(), s.size() + 1);
  return r;
}

}  // namespace utterance

extern "C" {

UtteranceLogger *loggerGetGlobal(void) {
  std::lock_guard<std::mutex> lock(logMutex);
  return globalLogger;
}

UtteranceLogger *loggerNewSyslog(const char *ident) {
  auto *l = new (std::nothrow) UtteranceLogger{UtteranceLogger::Syslog, ident ? ident : "libutterance"};
  return l;
}

UtteranceLogger *loggerNewStderr(void) {
  return new (std::nothrow) UtteranceLogger{UtteranceLogger::Stderr, ""};
}

UtteranceLogger *loggerNewCallback(void (*fn)(void *ctx, int level, const char *message), void *ctx) {
  // write calls fn unchecked, so a null one is refused here.
  if (!fn) return nullptr;
  auto *l = new (std::nothrow) UtteranceLogger{UtteranceLogger::Callback, ""};
  if (l) {
    l->fn = fn;
    l->ctx = ctx;
  }
  return l;
}

void loggerSetGlobal(UtteranceLogger *logger) {
  std::lock_guard<std::mutex> lock(logMutex);
  globalLogger = logger;
}

void loggerFree(UtteranceLogger *logger) {
  if (!logger) return;
  {
    std::lock_guard<std::mutex> lock(logMutex);
    if (globalLogger == logger) globalLogger = nullptr;  // never leave a dangling global
  }
  delete logger;
}

void loggerLog(UtteranceLogger *logger, int level, const char *format, ...) {
  if (!format) return;
  va_list ap;
  va_start(ap, format);
  std::string message = vformat(format, ap);
  va_end(ap);
  write(logger, level, message);
}

char *libutteranceGetVersion(void) { return utterance::newCString(QUORVEL_VERSION); }

}  // extern "C"
