// Serial queues and timers: order, synchronous jobs (inline on the queue's own
// thread), timer start, cancel from a tick, cancel-and-wait, context release.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "libqplatform.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

using testutil::waitUntil;

// Drives the serial queue and timer calls with real threads and checks order, overlap and lifetime
// from outside. Jobs and ticks share plain counters without locks because the queue runs them one
// at a time, while values polled from the test thread are atomic. An empty synchronous job serves
// as a barrier: once it returns, everything submitted earlier has run and the plain state can be
// read. Timers are released before the queue they tick on.
TEST(PlatformQueue, RunsJobsInOrderOneAtATime) {
  QPQueue *q = QPQueueCreate("test");
  EXPECT_STREQ(QPQueueGetLabel(q), "test");
  std::vector<int> order;  // touched only on the queue: serial jobs need no lock
  int inside = 0, overlaps = 0;
  for (int i = 0; i < 200; ++i) {
    // i is copied because the loop has moved on by the time the job runs; the other captures are
    // references, kept valid by the barrier further down.
    QPQueueAsyncFn(q, [&, i] {
      // A nonzero count on entry means an earlier job has not yet left.
      if (inside++) ++overlaps;
      order.push_back(i);
      --inside;
    });
  }
  std::thread other([&] {
    // This thread starts after all 200 asynchronous submissions, so its jobs line up behind them
    // and the expected sequence is exactly 0 to 209.
    for (int i = 200; i < 210; ++i) QPQueueSyncFn(q, [&, i] { order.push_back(i); });
  });
  other.join();
  QPQueueSyncFn(q, [] {});
  EXPECT_EQ(overlaps, 0);
  ASSERT_EQ(order.size(), 210u);
  for (int i = 0; i < 210; ++i) EXPECT_EQ(order[i], i);
  QPQueueRelease(q);
}

TEST(PlatformQueue, SyncFromTheQueueItselfRunsInline) {
  QPQueue *q = QPQueueCreate("inline");
  std::vector<int> order;
  bool current = false, outside = true;
  QPQueueSyncFn(q, [&] {
    current = QPQueueIsCurrent(q);
    order.push_back(1);
    QPQueueSyncFn(q, [&] { order.push_back(2); });  // would deadlock if queued
    order.push_back(3);
  });
  outside = QPQueueIsCurrent(q);
  EXPECT_TRUE(current);
  EXPECT_FALSE(outside);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  QPQueueRelease(q);
}

TEST(PlatformQueue, ReleaseFinishesSubmittedJobsAndMayComeFromTheQueue) {
  std::atomic<int> ran{0};
  QPQueue *q = QPQueueCreate(nullptr);
  // Fifty sleeps of 50 us take at least 2.5 ms, so jobs are very likely still pending when the
  // release is called.
  for (int i = 0; i < 50; ++i) QPQueueAsyncFn(q, [&] { std::this_thread::sleep_for(50us); ++ran; });
  QPQueueRelease(q);
  EXPECT_EQ(ran.load(), 50);

  // Last reference dropped inside one of its own jobs.
  std::atomic<bool> done{false};
  QPQueue *q2 = QPQueueCreate("self");
  QPQueueAsyncFn(q2, [&, q2] {
    QPQueueRelease(q2);
    done = true;
  });
  EXPECT_TRUE(waitUntil([&] { return done.load(); }));
}

struct TickCounter {
  std::atomic<int> ticks{0};
  std::atomic<int> released{0};
};

TEST(PlatformTimer, FirstTickAtOncePeriodicAndCancelFromATick) {
  QPQueue *q = QPQueueCreate("timer");
  TickCounter c;
  struct Ctx { TickCounter *c; QPTimer *t; } ctx{&c, nullptr};
  // Period of a full second: a second tick within the test means a fault.
  QPTimer *slow = QPTimerCreate(q, 1000000000ull, 5000000ull,
                                [](void *p) { static_cast<Ctx *>(p)->c->ticks++; }, &ctx,
                                [](void *p) { static_cast<Ctx *>(p)->c->released++; });
  ASSERT_NE(slow, nullptr);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(c.ticks.load(), 0);  // created stopped
  QPTimerStart(slow);
  // The limit is half the period, so success shows that the first tick comes at the start and not
  // one period later.
  EXPECT_TRUE(waitUntil([&] { return c.ticks.load() == 1; }, 500ms));
  QPTimerCancel(slow);
  EXPECT_TRUE(QPTimerIsCancelled(slow));
  QPQueueSyncFn(q, [] {});  // the release job follows the cancel
  EXPECT_EQ(c.released.load(), 1);
  QPTimerRelease(slow);
  EXPECT_EQ(c.released.load(), 1);

  // A 2 ms timer that cancels itself at its fifth tick: no sixth tick.
  TickCounter c2;
  Ctx ctx2{&c2, nullptr};
  // The tick reads ctx2.t, so it must be assigned before QPTimerStart; the timer is created
  // stopped, which leaves room for that.
  ctx2.t = QPTimerCreate(q, 2000000ull, 5000000ull,
                         [](void *p) {
                           auto *x = static_cast<Ctx *>(p);
                           if (++x->c->ticks == 5) QPTimerCancel(x->t);
                         },
                         &ctx2, [](void *p) { static_cast<Ctx *>(p)->c->released++; });
  auto t0 = std::chrono::steady_clock::now();
  QPTimerStart(ctx2.t);
  EXPECT_TRUE(waitUntil([&] { return c2.released.load() == 1; }));
  auto elapsed = std::chrono::steady_clock::now() - t0;
  // Four periods of 2 ms make 8 ms; the bound of 7 ms leaves one for timing slack.
  EXPECT_GE(elapsed, 7ms);  // four periods between five ticks, first one at once
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(c2.ticks.load(), 5);
  QPTimerRelease(ctx2.t);
  EXPECT_EQ(QPTimerCreate(q, 0, 0, [](void *) {}, nullptr, nullptr), nullptr);
  QPQueueRelease(q);
}

TEST(PlatformTimer, CancelAndWaitWaitsForARunningTickAndTicksDoNotOverlapJobs) {
  QPQueue *q = QPQueueCreate("wait");
  std::atomic<bool> inTick{false}, tickEnded{false};
  std::atomic<int> ticks{0};
  int busy = 0, overlaps = 0;  // queue-only state
  QPTimer *t = QPTimerCreateFn(q, 1000000ull, 0, [&] {
    // Ticks and the jobs below use the same counter, so a tick overlapping a job is caught as
    // well.
    if (busy++) ++overlaps;
    bool ranInline = false;
    QPQueueSyncFn(q, [&] { ranInline = true; });  // from a tick: inline, no deadlock
    EXPECT_TRUE(ranInline);
    // The third tick raises inTick, sleeps, then sets tickEnded. Seeing tickEnded right after the
    // cancel call shows that the call waited for the tick.
    if (++ticks == 3) {
      inTick = true;
      std::this_thread::sleep_for(60ms);
      tickEnded = true;
    }
    --busy;
  });
  QPTimerStart(t);
  for (int i = 0; i < 20; ++i)
    QPQueueAsyncFn(q, [&] {
      if (busy++) ++overlaps;
      --busy;
    });
  ASSERT_TRUE(waitUntil([&] { return inTick.load(); }));
  QPTimerCancelAndWait(t);
  EXPECT_TRUE(tickEnded.load());
  int seen = ticks.load();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ticks.load(), seen);
  QPQueueSyncFn(q, [] {});
  EXPECT_EQ(overlaps, 0);
  QPTimerRelease(t);
  QPQueueRelease(q);
}

TEST(PlatformTimer, ReleasingAnUncancelledTimerStopsItAndReleasesItsContext) {
  QPQueue *q = QPQueueCreate("rel");
  TickCounter c;
  QPTimer *t = QPTimerCreate(q, 1000000ull, 0, [](void *p) { static_cast<TickCounter *>(p)->ticks++; },
                             &c, [](void *p) { static_cast<TickCounter *>(p)->released++; });
  QPTimerStart(t);
  ASSERT_TRUE(waitUntil([&] { return c.ticks.load() >= 2; }));
  QPTimerRelease(t);
  // Read with no barrier or polling: the context must already be released when QPTimerRelease
  // returns.
  EXPECT_EQ(c.released.load(), 1);
  int seen = c.ticks.load();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c.ticks.load(), seen);
  QPQueueRelease(q);
}

}  // namespace
