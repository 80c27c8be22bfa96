/* Serial work queues and periodic timers.
 *
 * A queue runs its jobs one at a time, in submission order, on one thread of
 * its own. Timer ticks run on the queue's thread too, between jobs, so a tick
 * never overlaps a job or another tick of the same queue. */
#ifndef QP_QUEUE_H
#define QP_QUEUE_H

#include <stdint.h>
#include <stdbool.h>
#include "quorvel_api.h"

QUORVEL_BEGIN_DECLS

typedef struct QPQueue QPQueue;
typedef struct QPTimer QPTimer;
typedef void (*QPJobFunction)(void *context);

/* New serial queue with a label (copied; may be null); its thread starts at once. Reference count 1. */
QUORVEL_API QPQueue *QPQueueCreate(const char *label);
/* Adds a reference; returns q. */
QUORVEL_API QPQueue *QPQueueRetain(QPQueue *q);
/* Drops a reference. At zero the queue runs the jobs already submitted, then
 * its thread ends (joined, unless released from the queue's own thread). */
QUORVEL_API void QPQueueRelease(QPQueue *q);
/* Borrowed label given at creation ("" when none). */
QUORVEL_API const char *QPQueueGetLabel(const QPQueue *q);
/* Runs fn(context) on the queue later; returns at once. */
QUORVEL_API void QPQueueAsync(QPQueue *q, QPJobFunction fn, void *context);
/* Runs fn(context) on the queue and returns when it has finished. Called from
 * the queue's own thread (inside a job or tick) it runs fn inline at once. */
QUORVEL_API void QPQueueSync(QPQueue *q, QPJobFunction fn, void *context);
/* True when the calling thread is the queue's thread (inside one of its jobs or ticks). */
QUORVEL_API bool QPQueueIsCurrent(const QPQueue *q);

/* New timer on queue q (retained by the timer): fn(context) is called every
 * period_ns nanoseconds (ticks due at start + k * period); leeway_ns is the
 * lateness the caller allows and is kept, the queue thread wakes at the due
 * time. Ticks missed while the queue was busy are merged into one. The timer is created
 * stopped: QPTimerStart makes the first tick due at once. context_release,
 * when not null, is called once with context after the timer is cancelled and
 * no tick is running any more (on the queue's thread or in QPTimerRelease).
 * Reference count 1. Null when q or fn is null or period_ns is 0. */
QUORVEL_API QPTimer *QPTimerCreate(QPQueue *q, uint64_t period_ns, uint64_t leeway_ns,
                                   QPJobFunction fn, void *context,
                                   QPJobFunction context_release);
/* Starts the timer: the first tick is due at once. Ignored once cancelled or already started. */
QUORVEL_API void QPTimerStart(QPTimer *t);
/* Cancels the timer: no tick starts after this returns. A tick running on the
 * queue at that moment (on another thread) may still be finishing; called
 * from a tick of this timer, that tick goes on to its end. Does not wait. */
QUORVEL_API void QPTimerCancel(QPTimer *t);
/* Cancels the timer and waits until no tick of it is running. Called from the
 * queue's own thread it does not wait (a running tick is the caller itself). */
QUORVEL_API void QPTimerCancelAndWait(QPTimer *t);
/* True once the timer is cancelled. */
QUORVEL_API bool QPTimerIsCancelled(const QPTimer *t);
/* Adds a reference; returns t. */
QUORVEL_API QPTimer *QPTimerRetain(QPTimer *t);
/* Drops a reference; at zero the timer is cancelled (if it was not) and freed
 * once no tick of it is running. */
QUORVEL_API void QPTimerRelease(QPTimer *t);

QUORVEL_END_DECLS

#ifdef __cplusplus
#include <functional>
#include <utility>
/* C++ conveniences over the C calls (header-only). */
inline void QPQueueSyncFn(QPQueue *q, const std::function<void()> &job) {
  QPQueueSync(q, [](void *c) { (*static_cast<const std::function<void()> *>(c))(); },
              const_cast<std::function<void()> *>(&job));
}
inline void QPQueueAsyncFn(QPQueue *q, std::function<void()> job) {
  auto *heap = new std::function<void()>(std::move(job));
  QPQueueAsync(q, [](void *c) {
    auto *f = static_cast<std::function<void()> *>(c);
    (*f)();
    delete f;
  }, heap);
}
/* Timer whose handler is a std::function; it is freed when the timer lets go of it. */
inline QPTimer *QPTimerCreateFn(QPQueue *q, uint64_t period_ns, uint64_t leeway_ns,
                                std::function<void()> tick) {
  auto *heap = new std::function<void()>(std::move(tick));
  QPTimer *t = QPTimerCreate(
      q, period_ns, leeway_ns,
      [](void *c) { (*static_cast<std::function<void()> *>(c))(); }, heap,
      [](void *c) { delete static_cast<std::function<void()> *>(c); });
  if (!t) delete heap;
  return t;
}
#endif

#endif
