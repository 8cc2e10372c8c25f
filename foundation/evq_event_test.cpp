#include "foundation/evq_event.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Ties an event to a scope. The tests must join their threads before this object goes, because the
// destructor destroys the mutex and condition the waits use.
class Event {
 public:
  Event() { EXPECT_EQ(EVQ_InitEvent(&ev), 0); }
  ~Event() { EVQ_DestroyEvent(&ev); }
  EVQ_Event ev;
};

timespec past() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec -= 5;
  return ts;
}

TEST(EvqEvent, PostThenWaitHandsOverAndEmpties) {
  Event e;
  EVQ_PostEvent(&e.ev, 7);
  int v = -1;
  EXPECT_EQ(vtlvmwfe(&e.ev, &v), 0);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(e.ev.posted, 0u);
  EXPECT_EQ(e.ev.value, 0u);
  // A second, timed wait finds it empty.
  timespec dl = past();
  // Set back to -1 so that the 0 expected below proves that the timed-out wait itself stored it.
  v = -1;
  EXPECT_EQ(vtlvmtwf(&e.ev, &v, &dl), ETIMEDOUT);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(v, 0);
}

TEST(EvqEvent, SecondPostReplacesTheFirst) {
  Event e;
  EVQ_PostEvent(&e.ev, 1);
  EVQ_PostEvent(&e.ev, 2);
  int v = 0;
  timespec dl = past();
  EXPECT_EQ(vtlvmtwf(&e.ev, &v, &dl), 0);  // posted before the deadline test
  EXPECT_EQ(v, 2);
}

TEST(EvqEvent, TimedWaitWithDeadlinePassed) {
  Event e;
  timespec dl = past();
  int v = -1;
  EXPECT_EQ(vtlvmtwf(&e.ev, &v, &dl), ETIMEDOUT);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(v, 0);
  EVQ_PostEvent(&e.ev, 5);
  EXPECT_EQ(vtlvmtwf(&e.ev, &v, &dl), 0);  // already posted: taken despite the deadline
  // errno still held ETIMEDOUT from the wait above, so a 0 here shows that a successful wait
  // writes errno too.
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(v, 5);
  dl = rqDeadlineAfter(0, 20);
  EXPECT_EQ(vtlvmtwf(&e.ev, &v, &dl), ETIMEDOUT);
  EXPECT_EQ(v, 0);
}

TEST(EvqEvent, WaitsWithMutexHeld) {
  Event e;
  EVQ_PostEvent(&e.ev, 3);
  pthread_mutex_lock(&e.ev.mutex);
  int v = 0;
  EXPECT_EQ(vtlvmcw(&e.ev, &v), 0);
  EXPECT_EQ(v, 3);
  timespec dl = past();
  // A condition wait gives up the mutex while it blocks and takes it again before returning, so
  // even after a timeout the caller still owns it.
  EXPECT_EQ(vtlvmctw(&e.ev, &v, &dl), ETIMEDOUT);
  EXPECT_EQ(v, 0);
  // Still held by us: a trylock from another thread fails.
  int rc = 0;
  std::thread([&] { rc = pthread_mutex_trylock(&e.ev.mutex); }).join();
  EXPECT_EQ(rc, EBUSY);
  pthread_mutex_unlock(&e.ev.mutex);
}

TEST(EvqEvent, PostWakesAWaitingThread) {
  Event e;
  int v = 0;
  int rc = -1;
  // The post may come before or after the thread starts to wait. The latch covers both orders, so
  // no handshake is needed.
  std::thread waiter([&] { rc = vtlvmwfe(&e.ev, &v); });
  EVQ_PostEvent(&e.ev, 42);
  waiter.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(v, 42);

  // The 30 seconds are only an upper bound: a lost wake-up shows as ETIMEDOUT instead of a hang.
  timespec dl = rqDeadlineAfter(30);
  std::thread timed([&] { rc = vtlvmtwf(&e.ev, &v, &dl); });
  EVQ_PostEvent(&e.ev, 43);
  timed.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(v, 43);
}

// A post racing the deadline: either it is taken with its value and result 0, or it stays
// for the next wait.
TEST(EvqEvent, PostRacingTheDeadlineIsNeverLost) {
  for (int round = 0; round < 200; ++round) {
    Event e;
    timespec dl = rqDeadlineAfter(0, 1);
    int v = -1;
    int rc = -1;
    std::thread waiter([&] { rc = vtlvmtwf(&e.ev, &v, &dl); });
    EVQ_PostEvent(&e.ev, static_cast<uint32_t>(round + 1));
    waiter.join();
    if (v == round + 1) {
      EXPECT_EQ(rc, 0);
    } else {
      EXPECT_EQ(rc, ETIMEDOUT);
      EXPECT_EQ(v, 0);
      int later = 0;
      timespec now = past();
      EXPECT_EQ(vtlvmtwf(&e.ev, &later, &now), 0);
      EXPECT_EQ(later, round + 1);
    }
  }
}

// The poster holds the event's mutex from before the deadline until after it and posts
// there, as EVQ_PostEvent does: the waiter's timed wait expires while it cannot get the
// mutex back, then finds the value. It must return that value as posted, not a time-out.
TEST(EvqEvent, PostWhoseCriticalSectionSpansTheDeadlineIsReturnedAsPosted) {
  const int kRounds = 60;
  int spanned = 0;
  for (int round = 0; round < kRounds; ++round) {
    Event e;
    const uint32_t posted = 0x5A000000u + static_cast<uint32_t>(round);
    std::atomic<bool> waiting{false};
    bool returned = false;  // under the mutex
    timespec dl{};
    int v = -1;
    int rc = -1;
    std::thread waiter([&] {
      PthreadMutexGuard hold(&e.ev.mutex);
      dl = rqDeadlineAfter(0, 30);
      waiting = true;
      rc = vtlvmctw(&e.ev, &v, &dl);
      returned = true;
    });
    while (!waiting.load()) std::this_thread::yield();
    bool inWait = false;
    {
      // The mutex is free only while the waiter sleeps in its wait (or once it is done).
      PthreadMutexGuard hold(&e.ev.mutex);
      inWait = !returned;
      timespec now;
      do {  // until past the deadline, holding the mutex all along
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        clock_gettime(CLOCK_REALTIME, &now);
      } while (now.tv_sec < dl.tv_sec ||
               (now.tv_sec == dl.tv_sec && now.tv_nsec < dl.tv_nsec + (round % 4) * 1000000L));
      e.ev.value = posted;
      e.ev.posted = 1;
      pthread_cond_signal(&e.ev.cond);
    }
    waiter.join();
    if (!inWait) {  // a loaded machine let the wait expire before the poster got in
      EXPECT_EQ(rc, ETIMEDOUT);
      EXPECT_EQ(v, 0);
      continue;
    }
    ++spanned;
    EXPECT_EQ(rc, 0) << "round " << round;
    EXPECT_EQ(static_cast<uint32_t>(v), posted) << "round " << round;
    EXPECT_EQ(e.ev.posted, 0u);
  }
  EXPECT_GT(spanned, kRounds / 2);
}

TEST(EvqEvent, PingPongBetweenThreads) {
  Event ping, pong;
  const int kRounds = 500;
  std::thread peer([&] {
    for (int i = 0; i < kRounds; ++i) {
      int v = 0;
      vtlvmwfe(&ping.ev, &v);
      // Each side posts only after taking the other's answer, so the single slot is never
      // overwritten. For i = 3 the peer receives 6 and answers 7.
      EVQ_PostEvent(&pong.ev, static_cast<uint32_t>(v + 1));
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    EVQ_PostEvent(&ping.ev, static_cast<uint32_t>(i * 2));
    int v = 0;
    timespec dl = rqDeadlineAfter(30);
    ASSERT_EQ(vtlvmtwf(&pong.ev, &v, &dl), 0);
    ASSERT_EQ(v, i * 2 + 1);
  }
  peer.join();
}

std::atomic<int> g_signals{0};
void onSignal(int) { g_signals.fetch_add(1); }

TEST(EvqEvent, SignalDoesNotEndTheWait) {
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  Event e;
  int v = 0;
  int rc = -1;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    rc = vtlvmwfe(&e.ev, &v);
    done = true;
  });
  // Pending signals of one kind merge, so the loop counts the handled ones: it stops after 5, or
  // after 20 sends 2 ms apart.
  for (int i = 0; i < 20 && g_signals.load() < 5; ++i) {
    pthread_kill(waiter.native_handle(), SIGUSR1);
    usleep(2000);
  }
  EXPECT_FALSE(done.load());
  EVQ_PostEvent(&e.ev, 9);
  waiter.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(v, 9);
  sigaction(SIGUSR1, &old, nullptr);
}

TEST(EvqEvent, DeadlineArithmetic) {
  timespec a;
  clock_gettime(CLOCK_REALTIME, &a);
  // 2 s and 1999 ms make 3.999 s, so the nanoseconds must carry into the seconds. The reading in
  // `a` is taken first, hence at least 3999 ms.
  timespec d = rqDeadlineAfter(2, 1999);
  EXPECT_GE(d.tv_nsec, 0);
  EXPECT_LT(d.tv_nsec, 1000000000L);
  long long diffMs = (d.tv_sec - a.tv_sec) * 1000LL + (d.tv_nsec - a.tv_nsec) / 1000000LL;
  EXPECT_GE(diffMs, 3999);
  // A deadline already passed is still a valid time: the wait times out, it does not fail.
  Event e;
  // Negative offsets must borrow from the seconds: -1500 ms is -2 s plus 500 ms. A pthread timed
  // wait answers EINVAL to nanoseconds outside 0 to 999999999.
  for (long ms : {-1L, -999L, -1500L}) {
    timespec p = rqDeadlineAfter(0, ms);
    EXPECT_GE(p.tv_nsec, 0);
    EXPECT_LT(p.tv_nsec, 1000000000L);
    int v = -1;
    EXPECT_EQ(vtlvmtwf(&e.ev, &v, &p), ETIMEDOUT) << ms;
  }
}

}  // namespace
