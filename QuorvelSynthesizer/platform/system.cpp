// Process-wide lock, environment variables, directory creation and the log.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include "qp_internal.h"

namespace {

// Recursive, so a thread that already holds the lock may take it again; it needs one
// QPGlobalUnlock for each QPGlobalLock. The mutex stays on the heap so that code running during
// exit can still lock it.
std::recursive_mutex &globalLock() {
  static std::recursive_mutex *m = new std::recursive_mutex;  // never destroyed
  return *m;
}

// Shared by QPEnvCopy and QPEnvSet, because setenv may replace the very string that getenv
// returned. Code calling getenv or setenv directly is not covered by it.
std::mutex &envLock() {
  static std::mutex *m = new std::mutex;
  return *m;
}

enum class LogTarget { Stderr, Syslog, Off };

// The mutex guards the other three fields. A handler, when set, takes precedence over target.
struct LogState {
  std::mutex m;
  LogTarget target = LogTarget::Stderr;
  QPLogHandler handler = nullptr;
  void *context = nullptr;
};

// The lambda runs once, on first use, even with several threads arriving together. A change to the
// variable after that has no effect; unset or unknown values leave Stderr.
LogState &logState() {
  static LogState *s = [] {
    auto *st = new LogState;
    char *v = QPEnvCopy(QP_LOG_ENV);
    if (v && std::strcmp(v, "syslog") == 0) {
      st->target = LogTarget::Syslog;
      openlog("Quorvel", LOG_PID, LOG_USER);
    } else if (v && std::strcmp(v, "off") == 0) {
      st->target = LogTarget::Off;
    }
    std::free(v);
    return st;
  }();
  return *s;
}

// Returns a created error that the caller releases. The two releases drop only the references held
// here.
QPValue *posixError(int code, const std::string &what) {
  QPValue *info = QPDictionaryCreate();
  QPValue *desc = QPStringCreateWithFormat("%s: %s", what.c_str(), std::strerror(code));
  // Formatting can give null; the bare system message then stands in, so the dictionary still gets
  // a description.
  if (!desc) desc = QPStringCreate(std::strerror(code));
  QPDictionarySetValue(info, kQPErrorLocalizedDescriptionKey, desc);
  QPValue *e = QPErrorCreate(kQPErrorDomainPOSIX, code, info);
  QPRelease(desc);
  QPRelease(info);
  return e;
}

// stat follows symbolic links, so a link to a directory counts as one.
bool isDirectory(const std::string &p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void QPGlobalLock(void) { globalLock().lock(); }
void QPGlobalUnlock(void) { globalLock().unlock(); }

char *QPEnvCopy(const char *name) {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> g(envLock());
  const char *v = std::getenv(name);
  // The copy is made while the lock is held, before QPEnvSet can change the string. The caller
  // frees it.
  return v ? strdup(v) : nullptr;
}

int QPEnvSet(const char *name, const char *value, int overwrite) {
  if (!name || !value) { errno = EINVAL; return -1; }
  std::lock_guard<std::mutex> g(envLock());
  return ::setenv(name, value, overwrite);
}

// Directories made before a failing step are left in place.
bool QPCreateDirectory(const char *path, bool intermediates, QPValue **error) {
  if (error) *error = nullptr;
  if (!path || !*path) {
    if (error) *error = posixError(EINVAL, "empty path");
    return false;
  }
  std::string full(path);
  std::vector<std::string> steps;
  if (intermediates) {
    // Starting at 1 skips the root, and the second test skips repeated slashes: "/a//b/c" gives
    // "/a", "/a//b", then the full path.
    for (size_t i = 1; i < full.size(); ++i)
      if (full[i] == '/' && full[i - 1] != '/') steps.push_back(full.substr(0, i));
  }
  steps.push_back(full);
  for (const std::string &dir : steps) {
    if (::mkdir(dir.c_str(), 0755) == 0) continue;
    // Saved at once, since the stat inside isDirectory may overwrite errno.
    int e = errno;
    if (e == EEXIST && isDirectory(dir)) continue;
    // The name exists but is something other than a directory, which ENOTDIR tells the caller more
    // clearly.
    if (e == EEXIST) e = ENOTDIR;
    if (error) *error = posixError(e, "cannot create directory " + dir);
    return false;
  }
  return true;
}

// Both fields change under one lock, so no message pairs a new handler with an old context. A null
// handler returns output to the target.
void QPLogSetHandler(QPLogHandler handler, void *context) {
  LogState &s = logState();
  std::lock_guard<std::mutex> g(s.m);
  s.handler = handler;
  s.context = context;
}

void QPLogV(const char *format, va_list args) {
  std::string text = qp::vformat(format, args);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  LogState &s = logState();
  std::lock_guard<std::mutex> g(s.m);
  if (s.handler) {
    // Runs with the non-recursive log mutex held, so a handler must not call QPLog or
    // QPLogSetHandler.
    s.handler(text.c_str(), s.context);
    return;
  }
  switch (s.target) {
    case LogTarget::Off: return;
    // Passed through "%s" because the finished text may itself contain percent signs.
    case LogTarget::Syslog: syslog(LOG_NOTICE, "%s", text.c_str()); return;
    case LogTarget::Stderr: {
      struct timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      struct tm tm;
      localtime_r(&ts.tv_sec, &tm);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
      // Nanoseconds are cut to milliseconds: 45678901 prints as .045.
      std::fprintf(stderr, "%s.%03ld Quorvel[%ld:%ld] %s\n", stamp, ts.tv_nsec / 1000000,
                   static_cast<long>(getpid()), static_cast<long>(syscall(SYS_gettid)),
                   text.c_str());
      return;
    }
  }
}

void QPLog(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  QPLogV(format, ap);
  va_end(ap);
}
