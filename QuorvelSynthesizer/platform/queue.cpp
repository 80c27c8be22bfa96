// Serial work queues with one thread each, and periodic timers whose ticks run
// on their queue between jobs.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "qp_internal.h"

using Clock = std::chrono::steady_clock;

struct QPQueue {
  std::atomic<long> refs{1};
  std::string label;
  std::mutex m;
  std::condition_variable cv;      // new work, a finished sync job or tick
  struct Job {
    QPJobFunction fn;
    void *context;
    bool *done;                    // set (under m) when a sync job has run
  };
  std::deque<Job> jobs;
  std::vector<QPTimer *> timers;   // started, not cancelled
  bool quit = false;
  bool selfDelete = false;         // released from its own thread: the worker frees the queue
  std::thread thread;
  std::thread::id threadId;
  void run();
};

struct QPTimer {
  std::atomic<long> refs{1};
  QPQueue *queue;
  uint64_t period;
  uint64_t leeway;
  QPJobFunction fn;
  void *context;
  QPJobFunction contextRelease;
  // Guarded by queue->m.
  bool started = false;
  bool cancelled = false;
  bool running = false;
  bool contextReleased = false;
  Clock::time_point due;
};

namespace {

thread_local QPQueue *tCurrentQueue = nullptr;

void releaseContext(QPTimer *t) {
  // Called once, when the timer is cancelled and no tick runs.
  QPJobFunction rel = nullptr;
  void *ctx = nullptr;
  {
    std::lock_guard<std::mutex> g(t->queue->m);
    if (t->contextReleased) return;
    t->contextReleased = true;
    rel = t->contextRelease;
    ctx = t->context;
  }
  if (rel) rel(ctx);
}

void cancelLocked(QPTimer *t) {
  // Under queue->m: no tick starts once this returns.
  if (t->cancelled) return;
  t->cancelled = true;
  auto &v = t->queue->timers;
  v.erase(std::remove(v.begin(), v.end(), t), v.end());
  // Releasing the context is a job, so it follows a tick that may be running.
  QPTimerRetain(t);
  t->queue->jobs.push_back({[](void *c) {
                              auto *tm = static_cast<QPTimer *>(c);
                              releaseContext(tm);
                              QPTimerRelease(tm);
                            },
                            t, nullptr});
  t->queue->cv.notify_all();
}

}  // namespace

void QPQueue::run() {
  tCurrentQueue = this;
  if (!label.empty()) pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
  std::unique_lock<std::mutex> l(m);
  for (;;) {
    if (!jobs.empty()) {
      Job job = jobs.front();
      jobs.pop_front();
      l.unlock();
      job.fn(job.context);
      l.lock();
      if (job.done) {
        *job.done = true;
        cv.notify_all();
      }
      continue;
    }
    auto now = Clock::now();
    QPTimer *next = nullptr;
    for (QPTimer *t : timers)
      if (!next || t->due < next->due) next = t;
    if (next && next->due <= now) {
      QPTimer *t = next;
      t->running = true;
      QPTimerRetain(t);
      l.unlock();
      t->fn(t->context);
      l.lock();
      t->running = false;
      // Keep the phase; ticks missed while busy merge into the next one.
      auto period = std::chrono::nanoseconds(t->period);
      t->due += period;
      now = Clock::now();
      if (t->due <= now) t->due = now + period;
      cv.notify_all();
      l.unlock();
      QPTimerRelease(t);
      l.lock();
      continue;
    }
    if (quit) break;
    if (next) {
      // A copy: the timer may be freed while the lock is released.
      const Clock::time_point due = next->due;
      cv.wait_until(l, due);
    } else
      cv.wait(l);
  }
  bool freeSelf = selfDelete;
  l.unlock();
  tCurrentQueue = nullptr;
  if (freeSelf) delete this;
}

QPQueue *QPQueueCreate(const char *label) {
  auto *q = new QPQueue;
  q->label = label ? label : "";
  std::lock_guard<std::mutex> g(q->m);
  q->thread = std::thread([q] { q->run(); });
  q->threadId = q->thread.get_id();
  return q;
}

QPQueue *QPQueueRetain(QPQueue *q) {
  if (q) q->refs.fetch_add(1, std::memory_order_relaxed);
  return q;
}

void QPQueueRelease(QPQueue *q) {
  if (!q || q->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (QPQueueIsCurrent(q)) {
    std::lock_guard<std::mutex> g(q->m);
    q->quit = true;
    q->selfDelete = true;
    q->thread.detach();
    return;
  }
  {
    std::lock_guard<std::mutex> g(q->m);
    q->quit = true;
    q->cv.notify_all();
  }
  q->thread.join();
  delete q;
}

const char *QPQueueGetLabel(const QPQueue *q) { return q ? q->label.c_str() : ""; }

void QPQueueAsync(QPQueue *q, QPJobFunction fn, void *context) {
  if (!q || !fn) return;
  std::lock_guard<std::mutex> g(q->m);
  q->jobs.push_back({fn, context, nullptr});
  q->cv.notify_all();
}

void QPQueueSync(QPQueue *q, QPJobFunction fn, void *context) {
  if (!q || !fn) return;
  if (QPQueueIsCurrent(q)) {
    fn(context);
    return;
  }
  bool done = false;
  std::unique_lock<std::mutex> l(q->m);
  q->jobs.push_back({fn, context, &done});
  q->cv.notify_all();
  q->cv.wait(l, [&] { return done; });
}

bool QPQueueIsCurrent(const QPQueue *q) { return q && tCurrentQueue == q; }

QPTimer *QPTimerCreate(QPQueue *q, uint64_t period_ns, uint64_t leeway_ns, QPJobFunction fn,
                       void *context, QPJobFunction context_release) {
  if (!q || !fn || period_ns == 0) return nullptr;
  auto *t = new QPTimer;
  t->queue = QPQueueRetain(q);
  t->period = period_ns;
  t->leeway = leeway_ns;
  t->fn = fn;
  t->context = context;
  t->contextRelease = context_release;
  return t;
}

void QPTimerStart(QPTimer *t) {
  if (!t) return;
  std::lock_guard<std::mutex> g(t->queue->m);
  if (t->started || t->cancelled) return;
  t->started = true;
  t->due = Clock::now();
  t->queue->timers.push_back(t);
  t->queue->cv.notify_all();
}

void QPTimerCancel(QPTimer *t) {
  if (!t) return;
  std::lock_guard<std::mutex> g(t->queue->m);
  cancelLocked(t);
}

void QPTimerCancelAndWait(QPTimer *t) {
  if (!t) return;
  std::unique_lock<std::mutex> l(t->queue->m);
  cancelLocked(t);
  if (QPQueueIsCurrent(t->queue)) return;
  t->queue->cv.wait(l, [t] { return !t->running; });
}

bool QPTimerIsCancelled(const QPTimer *t) {
  if (!t) return true;
  std::lock_guard<std::mutex> g(t->queue->m);
  return t->cancelled;
}

QPTimer *QPTimerRetain(QPTimer *t) {
  if (t) t->refs.fetch_add(1, std::memory_order_relaxed);
  return t;
}

void QPTimerRelease(QPTimer *t) {
  if (!t || t->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // No tick runs and no cancel job is pending: both hold a reference.
  bool releaseCtx;
  {
    std::lock_guard<std::mutex> g(t->queue->m);
    if (!t->cancelled) {
      t->cancelled = true;
      auto &v = t->queue->timers;
      v.erase(std::remove(v.begin(), v.end(), t), v.end());
    }
    releaseCtx = !t->contextReleased;
    t->contextReleased = true;
  }
  if (releaseCtx && t->contextRelease) t->contextRelease(t->context);
  QPQueueRelease(t->queue);
  delete t;
}
