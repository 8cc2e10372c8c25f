/*
 * Tests the timer manager in three layers: the schedule functions with fixed clock values, a
 * private manager per test whose real thread calls handlers, and last the process-wide manager
 * through the static operations. A handler gets a pointer to a small record, changes it on the
 * timer thread, and the test polls that record through atomics or under a mutex. That something
 * happens is shown by polling up to a limit; that nothing happens is shown by sleeping longer than
 * the timer's interval and comparing counts. The singleton test ends the process's manager for
 * good, so it stands after the others.
 */
#include "foundation/rq_timer.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostfw/als1.h"
#include "tests/support/trace_capture.h"

namespace {

// Local time is UTC in this test process, so that hours and boundaries are known.
[[maybe_unused]] const int kUtc = [] {
  // Runs during static initialization, before any test body; tzset makes the C library take up the
  // changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  return 0;
}();

// timegm reads the fields as UTC whatever TZ says, so expected values stay right in the test that
// switches the zone. Years count from 1900 and months from 0: March 2026 is stored as 126 and 2.
int64_t utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm));
}

// Polls every 5 ms until the predicate holds or ms milliseconds of sleep are used up; the default
// allows 2000 polls. Time spent inside the predicate is not counted, so the limit is approximate.
template <class Pred>
bool waitFor(Pred pred, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 5) {
    if (pred()) return true;
    usleep(5000);
  }
  // One more look after the last sleep, so that a condition met during that sleep still counts.
  return pred();
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int64_t nowSeconds() { return static_cast<int64_t>(time(nullptr)); }

// The count is atomic because the timer thread raises it while the test thread reads it.
struct Counter {
  std::atomic<int> calls{0};
};
void countHandler(void* a) { static_cast<Counter*>(a)->calls++; }

// A handler that holds the timer thread until the test releases it (bounded).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  bool timedOut = false;
  std::atomic<int> calls{0};

  // The wait gives up mu, which lets the test thread take it to look at the fields or call
  // release. The predicate is tested before waiting, so a release made earlier lets the handler
  // straight through. After 20 seconds without release it sets timedOut and returns, so the timer
  // thread cannot hang for good.
  void enter() {
    std::unique_lock<std::mutex> lk(mu);
    calls++;
    entered = true;
    cv.notify_all();
    if (!cv.wait_for(lk, std::chrono::seconds(20), [&] { return released; })) timedOut = true;
  }
  // entered is never reset, so this returns at once when the handler came in before the test began
  // to wait.
  bool waitEntered() {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return entered; });
  }
  // released stays true: later calls of enter on the same gate do not block.
  void release() {
    std::lock_guard<std::mutex> lk(mu);
    released = true;
    cv.notify_all();
  }
};
void gateHandler(void* a) { static_cast<Gate*>(a)->enter(); }

// Each test gets a manager of its own, separate from TheTimerManager, so it starts with an empty
// chain. A failed assertion in SetUp skips the test body, but TearDown still runs; deleting a null
// m does nothing.
class TimerThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m = RQCNEW(RQTimer, "RQTimer");
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->start());
  }
  // The destructor waits for the timer thread to end. The locals of the test body are gone before
  // this runs, so a test must not leave a timer that can still pop with a pointer to one of them;
  // a suspended one may stay.
  void TearDown() override { delete m; }
  RQTimer* m = nullptr;
};

// ---- the schedule as pure functions ---------------------------------------------------

TEST(TimerSchedule, NextPopKeepsPhaseAndSkipsMissedPops) {
  // A pop equal to now counts as over: 10:15 seen at 10:15 moves to 10:30, while seen at 10:14:59
  // it stays 10:15 with no interval added. With 100, 7 and 120, three intervals give 121, the
  // first point past 120.
  struct {
    int64_t pop;
    uint32_t interval;
    int64_t now;
    int64_t next;
  } cases[] = {
      // A handler that took 40 minutes from 10:15: 10:30 and 10:45 are not made up.
      {utc(2026, 3, 1, 10, 15, 0), 900, utc(2026, 3, 1, 10, 55, 0), utc(2026, 3, 1, 11, 0, 0)},
      {utc(2026, 3, 1, 10, 15, 0), 900, utc(2026, 3, 1, 10, 15, 0), utc(2026, 3, 1, 10, 30, 0)},
      {utc(2026, 3, 1, 10, 15, 0), 900, utc(2026, 3, 1, 10, 14, 59), utc(2026, 3, 1, 10, 15, 0)},
      {utc(2026, 3, 1, 10, 0, 0), 900, utc(2026, 3, 1, 10, 0, 0), utc(2026, 3, 1, 10, 15, 0)},
      {100, 7, 120, 121},
      {100, 0, 100, 101},  // an interval of 0 counts as one second
  };
  for (const auto& c : cases)
    EXPECT_EQ(rqTimerNextPop(c.pop, c.interval, c.now), c.next) << c.pop << "+" << c.interval;
}

TEST(TimerSchedule, AlignedStartTable) {
  // A time exactly on a boundary moves to the next one: 10:10:00 with 300 seconds gives 10:15. The
  // same holds for a start hour: 02:00:00 with hour 2 gives 02:00 of the next day. The rows at the
  // end of February and December check the carry into the next month and year.
  struct {
    int64_t now;
    uint32_t interval;
    int16_t startHour;
    int64_t first;
  } cases[] = {
      {utc(2026, 3, 1, 10, 7, 42), 300, -1, utc(2026, 3, 1, 10, 10, 0)},
      {utc(2026, 3, 1, 10, 10, 0), 300, -1, utc(2026, 3, 1, 10, 15, 0)},
      {utc(2026, 3, 1, 10, 7, 42), 600, -1, utc(2026, 3, 1, 10, 10, 0)},
      {utc(2026, 3, 1, 10, 7, 42), 900, -1, utc(2026, 3, 1, 10, 15, 0)},
      {utc(2026, 3, 1, 10, 7, 42), 1800, -1, utc(2026, 3, 1, 10, 30, 0)},
      {utc(2026, 3, 1, 10, 59, 30), 3600, -1, utc(2026, 3, 1, 11, 0, 0)},
      {utc(2026, 12, 31, 23, 59, 30), 300, -1, utc(2027, 1, 1, 0, 0, 0)},
      {utc(2026, 3, 1, 10, 7, 42), 420, -1, utc(2026, 3, 1, 10, 7, 42)},  // no step: at once
      // A start hour overrides the minute step.
      {utc(2026, 3, 1, 1, 30, 0), 900, 2, utc(2026, 3, 1, 2, 0, 0)},
      {utc(2026, 3, 1, 2, 0, 0), 900, 2, utc(2026, 3, 2, 2, 0, 0)},
      {utc(2026, 3, 1, 14, 0, 0), 300, 2, utc(2026, 3, 2, 2, 0, 0)},
      {utc(2026, 2, 28, 14, 0, 0), 420, 0, utc(2026, 3, 1, 0, 0, 0)},
      {utc(2026, 3, 1, 22, 59, 59), 86400, 23, utc(2026, 3, 1, 23, 0, 0)},
  };
  for (const auto& c : cases) {
    // Preset to true, so that the check below proves the function clears it on success.
    bool failed = true;
    EXPECT_EQ(rqTimerAlignedStart(c.now, c.interval, c.startHour, &failed), c.first)
        << c.now << " interval " << c.interval << " hour " << c.startHour;
    EXPECT_FALSE(failed);
  }
}

// Around the clock changes of a zone with daylight saving time (POSIX rule, no zone files
// needed): the boundary is the next one on the wall clock after now, in either pass of the
// hour that repeats; a start hour across the change is that hour in the new offset.
TEST(TimerSchedule, AlignedStartAcrossDaylightSavingChanges) {
  // The rule reads: standard time is UTC-5, daylight time starts on the second Sunday of March and
  // ends on the first Sunday of November, both at 02:00 local time.
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  tzset();
  // The start-hour row shows why adding hours to now is not enough: from 14:00 EDT (18:00 UTC) to
  // 02:00 the next morning is 13 hours, because 02:00 is already EST, which is 07:00 UTC. In the
  // repeated hour, 06:07 UTC must go forward to 06:10 UTC and not back to the first 01:10.
  struct {
    int64_t now;
    uint32_t interval;
    int16_t startHour;
    int64_t first;
  } cases[] = {
      // 2026-11-01: 01:00-01:59 comes twice, first as EDT (UTC-4), then as EST (UTC-5).
      {utc(2026, 11, 1, 5, 7, 0), 300, -1, utc(2026, 11, 1, 5, 10, 0)},   // 01:07 EDT
      {utc(2026, 11, 1, 5, 57, 0), 300, -1, utc(2026, 11, 1, 6, 0, 0)},   // 01:57 EDT
      {utc(2026, 11, 1, 6, 7, 0), 300, -1, utc(2026, 11, 1, 6, 10, 0)},   // 01:07 EST
      {utc(2026, 11, 1, 6, 7, 0), 3600, -1, utc(2026, 11, 1, 7, 0, 0)},   // 01:07 EST
      {utc(2026, 10, 31, 18, 0, 0), 900, 2, utc(2026, 11, 1, 7, 0, 0)},   // 14:00 EDT
      // 2026-03-08: 02:00 EST becomes 03:00 EDT.
      {utc(2026, 3, 8, 6, 57, 0), 300, -1, utc(2026, 3, 8, 7, 0, 0)},     // 01:57 EST
      {utc(2026, 3, 8, 7, 7, 0), 600, -1, utc(2026, 3, 8, 7, 10, 0)},     // 03:07 EDT
  };
  for (const auto& c : cases) {
    bool failed = true;
    int64_t got = rqTimerAlignedStart(c.now, c.interval, c.startHour, &failed);
    EXPECT_EQ(got, c.first) << c.now << " interval " << c.interval << " hour " << c.startHour
                            << ": off by " << (got - c.first) << " s";
    EXPECT_FALSE(failed);
  }
  // The rest of the process counts on UTC. The loop above uses EXPECT and not ASSERT, so a failing
  // row does not skip this.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(TimerSchedule, FirstPopTable) {
  const int64_t now = utc(2026, 3, 1, 10, 7, 42);
  // The order of precedence: a start hour beats the options, and alignment beats an immediate pop.
  // With both option bits, 10:07:42 gives 10:15 and not now; with hour 2 the pop is at 02:00
  // tomorrow although the timer is immediate. An interval of 420 has no boundary, so alignment
  // falls back to now.
  struct {
    uint32_t interval;
    int16_t startHour;
    uint32_t options;
    int64_t first;
  } cases[] = {
      {900, -1, 0, now + 900},
      {900, -1, ZWX_TIMER_PERIODIC, now + 900},
      {900, -1, ZWX_TIMER_IMMEDIATE, now},
      {900, -1, ZWX_TIMER_ALIGN, utc(2026, 3, 1, 10, 15, 0)},
      {900, -1, ZWX_TIMER_ALIGN | ZWX_TIMER_IMMEDIATE, utc(2026, 3, 1, 10, 15, 0)},
      {420, -1, ZWX_TIMER_ALIGN, now},
      {900, 2, ZWX_TIMER_IMMEDIATE, utc(2026, 3, 2, 2, 0, 0)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rqTimerFirstPop(now, c.interval, c.startHour, c.options), c.first)
        << c.interval << " options 0x" << std::hex << c.options;

  // The element computes the same, and again on resume.
  RQTimerElement e(countHandler, nullptr, 1800, -1, nullptr, ZWX_TIMER_IMMEDIATE, nullptr);
  e.calcFirstStartTimeAt(now);
  EXPECT_EQ(e.popTime, now);
  // The null name given to the constructor leaves the default text in place, so traces have
  // something to print.
  EXPECT_STREQ(e.name, "unknown");
  e.Suspend();
  EXPECT_EQ(e.popTime, ZWX_TIMER_SUSPENDED_POP);
  EXPECT_EQ(e.flags & ZWX_TIMER_SUSPENDED, ZWX_TIMER_SUSPENDED);
  // Suspend overwrote popTime, so nothing of the old schedule is left to go back to; the first pop
  // is worked out afresh from the new clock value, here now + 5 for an immediate timer.
  e.calcFirstStartTimeAt(now + 5);
  EXPECT_EQ(e.popTime, now + 5);
}

TEST(TimerSchedule, SelectPicksEarliestAndTheLatestRegisteredOnTies) {
  RQTimerElement sentinel;
  RQTimerElement a, b, c, d;
  RQTimerElement* order[] = {&a, &b, &c, &d};
  // Appends each element at the tail by hand. This depends on a fresh element pointing to itself
  // in both directions: for the first one, sentinel.prev is the sentinel, so the same four
  // assignments also serve the empty chain.
  for (RQTimerElement* e : order) {
    e->prev = sentinel.prev;
    e->next = &sentinel;
    sentinel.prev->next = e;
    sentinel.prev = e;
  }
  a.popTime = 50;
  b.popTime = 40;
  c.popTime = 40;
  d.popTime = 10;
  // d has the smallest pop time of the four, so it would be picked if the flag were not looked at.
  d.flags = ZWX_TIMER_SUSPENDED;

  int64_t deadline = 1000;
  // b and c both pop at 40; c was linked later and wins the tie.
  EXPECT_EQ(rqTimerSelect(&sentinel, &deadline), &c);
  EXPECT_EQ(deadline, 40);

  // One second below the earliest pop of an active element: nothing qualifies, and the deadline
  // must come back unchanged because the timer thread then waits until it.
  deadline = 39;
  EXPECT_EQ(rqTimerSelect(&sentinel, &deadline), nullptr);
  EXPECT_EQ(deadline, 39);

  RQTimerElement empty;
  deadline = 1000;
  EXPECT_EQ(rqTimerSelect(&empty, &deadline), nullptr);
  // Unlink before the elements go out of scope.
  for (RQTimerElement* e : order) e->next = e->prev = e;
}

// ---- the timer thread ---------------------------------------------------------------------

TEST_F(TimerThreadTest, OneShotIsCalledOnceAndIsThenGone) {
  Counter c;
  unsigned h = 0;
  ASSERT_EQ(m->addTimerElement(countHandler, 1, -1, &c, ZWX_TIMER_IMMEDIATE, "oneshot", &h),
            RQTimer_Success);
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(waitFor([&] { return c.calls.load() == 1; }));
  // The count rises inside the handler, before the timer thread can take the element off the
  // chain, so the end of the handle is polled for and not checked once.
  ASSERT_TRUE(waitFor([&] { return m->suspendTimerElement(h) == RQTimer_NotFound; }));
  EXPECT_EQ(m->deleteTimerElement(h), RQTimer_HandleUnresolved);
  // Longer than the interval of one second, so a one-shot timer put back on schedule by mistake
  // would show as a second call.
  sleepMs(1200);
  EXPECT_EQ(c.calls.load(), 1);
}

TEST_F(TimerThreadTest, PeriodicTimerStopsWhileSuspendedAndPopsAfterResume) {
  // Must exist before the timer is registered, since the traces looked for below come from the
  // calls that follow.
  TraceCapture cap("zwxtimer=0x10");
  Counter c;
  unsigned h = 0;
  ASSERT_EQ(m->addTimerElement(countHandler, 1, -1, &c, ZWX_TIMER_PERIODIC, "periodic", &h),
            RQTimer_Success);
  ASSERT_TRUE(waitFor([&] { return c.calls.load() >= 2; }));
  EXPECT_TRUE(cap.contains("Calling Timer Handler for ID \"periodic\" at "));

  ASSERT_EQ(m->suspendTimerElement(h), RQTimer_Success);
  EXPECT_TRUE(cap.contains("Suspending timer."));
  EXPECT_TRUE(cap.contains("Timer \"periodic\", handle "));
  // The thread may already wait for the next pop: that one call still comes.
  sleepMs(1500);
  // Taken after more than one interval, when a call already under way has come in. The two seconds
  // after it would hold about two pops if the suspension did not last.
  int settled = c.calls.load();
  sleepMs(2000);
  EXPECT_EQ(c.calls.load(), settled);

  ASSERT_EQ(m->resumeTimerElement(h), RQTimer_Success);
  EXPECT_TRUE(cap.contains("Restarting timer."));
  // This timer is not immediate, so the first call comes one interval after the resume, not at
  // once.
  EXPECT_TRUE(waitFor([&] { return c.calls.load() > settled; }));
  EXPECT_EQ(m->deleteTimerElement(h), RQTimer_Success);
}

// Several records share one mutex and one list, so the list shows the order of calls across
// timers.
struct Tagged {
  std::mutex* mu;
  std::vector<std::string>* seen;
  const char* tag;
};
void recordHandler(void* a) {
  auto* t = static_cast<Tagged*>(a);
  std::lock_guard<std::mutex> g(*t->mu);
  t->seen->push_back(t->tag);
}

// The gate keeps the timer thread inside a handler while A and B are registered. Without it the
// thread could wake for A before B exists, and the order would say nothing about the tie.
TEST_F(TimerThreadTest, OfTwoTimersWithOnePopTheLaterRegisteredGoesFirst) {
  Gate gate;
  unsigned hg = 0;
  ASSERT_EQ(m->addTimerElement(gateHandler, 1, -1, &gate, ZWX_TIMER_IMMEDIATE, "gate", &hg),
            RQTimer_Success);
  ASSERT_TRUE(gate.waitEntered());

  std::mutex mu;
  std::vector<std::string> seen;
  Tagged a{&mu, &seen, "A"}, b{&mu, &seen, "B"};
  // Both register within one second, so that both pop at that second.
  bool sameSecond = false;
  for (int attempt = 0; attempt < 20 && !sameSecond; ++attempt) {
    unsigned ha = 0, hb = 0;
    int64_t before = nowSeconds();
    ASSERT_EQ(m->addTimerElement(recordHandler, 1, -1, &a, ZWX_TIMER_IMMEDIATE, "A", &ha), 0);
    ASSERT_EQ(m->addTimerElement(recordHandler, 1, -1, &b, ZWX_TIMER_IMMEDIATE, "B", &hb), 0);
    sameSecond = nowSeconds() == before;
    // The clock moved on between the two registrations, so the pop times may differ. Both timers
    // are removed and the pair is tried again; neither can have popped, as the thread is still
    // held in the gate.
    if (!sameSecond) {
      EXPECT_EQ(m->deleteTimerElement(ha), RQTimer_Success);
      EXPECT_EQ(m->deleteTimerElement(hb), RQTimer_Success);
    }
  }
  ASSERT_TRUE(sameSecond);
  gate.release();
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> g(mu);
    return seen.size() == 2;
  }));
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"B", "A"}));
}

struct SelfDelete {
  RQTimer* m;
  unsigned handle;
  std::atomic<int> calls{0};
  // -1 is no RQTimerStatus, so any other value tells the test that the delete inside the handler
  // has returned.
  std::atomic<int> rc{-1};
};
// Can run before addTimerElement has returned to the test, so it relies on the handle being stored
// before the first pop.
void selfDeleteHandler(void* a) {
  auto* s = static_cast<SelfDelete*>(a);
  s->calls++;
  s->rc = s->m->deleteTimerElement(s->handle);
}

TEST_F(TimerThreadTest, HandlerDeletesItsOwnTimer) {
  SelfDelete s;
  s.m = m;
  ASSERT_EQ(m->addTimerElement(selfDeleteHandler, 1, -1, &s,
                               ZWX_TIMER_PERIODIC | ZWX_TIMER_IMMEDIATE, "self", &s.handle),
            RQTimer_Success);
  ASSERT_TRUE(waitFor([&] { return s.rc.load() != -1; }));
  EXPECT_EQ(s.rc.load(), RQTimer_Success);
  // Two intervals, so a periodic timer that was rescheduled after deleting itself would be called
  // again.
  sleepMs(2200);
  EXPECT_EQ(s.calls.load(), 1);
  EXPECT_EQ(m->deleteTimerElement(s.handle), RQTimer_HandleUnresolved);
}

TEST_F(TimerThreadTest, DeleteDuringTheHandlerOnAnotherThreadDoesNotWait) {
  Gate gate;
  unsigned h = 0;
  ASSERT_EQ(m->addTimerElement(gateHandler, 1, -1, &gate,
                               ZWX_TIMER_PERIODIC | ZWX_TIMER_IMMEDIATE, "busy", &h),
            RQTimer_Success);
  ASSERT_TRUE(gate.waitEntered());

  // The handler is held until the release further down, so a delete that waited for it could not
  // return before the gate gives up after 20 seconds, which timedOut would show.
  EXPECT_EQ(m->deleteTimerElement(h), RQTimer_Success);
  {
    std::lock_guard<std::mutex> lk(gate.mu);
    EXPECT_FALSE(gate.timedOut);  // the delete returned while the handler still ran
  }
  // The element still exists because its handler is running, but it is off the chain: every
  // operation treats the handle as unknown.
  EXPECT_EQ(m->suspendTimerElement(h), RQTimer_NotFound);
  EXPECT_EQ(m->resumeTimerElement(h), RQTimer_NotFound);
  EXPECT_EQ(m->deleteTimerElement(h), RQTimer_HandleUnresolved);
  gate.release();
  sleepMs(2200);
  EXPECT_EQ(gate.calls.load(), 1);
}

// The handler uses only the handle and the counter; the suspension it makes must outlast the
// rescheduling that a periodic timer gets when its handler returns.
struct SelfSuspend {
  RQTimer* m;
  unsigned handle;
  std::atomic<int> calls{0};
};
void selfSuspendHandler(void* a) {
  auto* s = static_cast<SelfSuspend*>(a);
  s->calls++;
  s->m->suspendTimerElement(s->handle);
}

TEST_F(TimerThreadTest, HandlerSuspendsItsOwnTimerUntilAnotherThreadResumesIt) {
  SelfSuspend s;
  s.m = m;
  ASSERT_EQ(m->addTimerElement(selfSuspendHandler, 1, -1, &s,
                               ZWX_TIMER_PERIODIC | ZWX_TIMER_IMMEDIATE, "batch", &s.handle),
            RQTimer_Success);
  ASSERT_TRUE(waitFor([&] { return s.calls.load() == 1; }));
  sleepMs(2200);
  EXPECT_EQ(s.calls.load(), 1);

  int rc = -1;
  // The resume comes from a thread that neither registered the timer nor runs its handler; join
  // makes the plain int rc readable afterwards.
  std::thread other([&] { rc = m->resumeTimerElement(s.handle); });
  other.join();
  EXPECT_EQ(rc, RQTimer_Success);
  // An immediate timer pops at once on resume, and suspends itself again.
  ASSERT_TRUE(waitFor([&] { return s.calls.load() == 2; }));
  // The timer stays on the chain, suspended, when the test ends; this pause shows that it is at
  // rest before s goes away.
  sleepMs(1500);
  EXPECT_EQ(s.calls.load(), 2);
}

struct Chained {
  RQTimer* m;
  Counter second;
  std::atomic<int> rc{-1};
  unsigned handle = 0;
};
void addingHandler(void* a) {
  auto* c = static_cast<Chained*>(a);
  c->rc = c->m->addTimerElement(countHandler, 1, -1, &c->second, ZWX_TIMER_IMMEDIATE, "added",
                                &c->handle);
}

// Adding from a handler takes the chain lock on the timer thread itself, so this would hang if the
// manager held that lock while calling handlers.
TEST_F(TimerThreadTest, HandlerRegistersAnotherTimer) {
  Chained c;
  c.m = m;
  unsigned h = 0;
  ASSERT_EQ(m->addTimerElement(addingHandler, 1, -1, &c, ZWX_TIMER_IMMEDIATE, "adder", &h), 0);
  // Both handlers run on the timer thread, and rc is stored before the first one returns. Once the
  // second has counted, rc is therefore set and needs no wait of its own.
  ASSERT_TRUE(waitFor([&] { return c.second.calls.load() == 1; }));
  EXPECT_EQ(c.rc.load(), RQTimer_Success);
}

TEST_F(TimerThreadTest, HandlesAreCheckedAgainstTheChain) {
  TraceCapture cap("zwxtimer=0x11");
  EXPECT_EQ(m->suspendTimerElement(0), RQTimer_InvalidHandle);
  EXPECT_EQ(m->resumeTimerElement(0), RQTimer_InvalidHandle);
  EXPECT_EQ(cap.count("Input timer handle invalid."), 2u);

  Counter c;
  unsigned h = 0;
  ASSERT_EQ(m->addTimerElement(countHandler, 3600, -1, &c, 0, "idle", &h), RQTimer_Success);
  // Not 0, so it passes the check for an invalid handle and fails only in the search of the chain,
  // which gives the other status.
  unsigned unknown = h + 1000;
  EXPECT_EQ(m->suspendTimerElement(unknown), RQTimer_NotFound);
  EXPECT_EQ(m->resumeTimerElement(unknown), RQTimer_NotFound);
  EXPECT_TRUE(cap.contains("Unable to suspend timer for " + std::to_string(unknown)));
  EXPECT_TRUE(cap.contains("Unable to restart timer " + std::to_string(unknown)));
  EXPECT_TRUE(cap.contains("Unable to find timer " + std::to_string(unknown)));

  // Another object's alias is no timer: refused, and the object's alias survives.
  int object = 42;
  int rc = 0;
  // This alias converts to an object without trouble, so a successful conversion alone must not be
  // taken as proof of a timer; the address has to be found on the chain too.
  uint32_t foreign = ALS1_ReserveAlias(&object, &rc);
  ASSERT_NE(foreign, 0u);
  EXPECT_EQ(m->deleteTimerElement(foreign), RQTimer_HandleUnresolved);
  EXPECT_EQ(ALS1_ConvertAlias(foreign, &rc), &object);
  ALS1_ReleaseAlias(foreign);

  EXPECT_EQ(m->deleteTimerElement(h), RQTimer_Success);
  EXPECT_EQ(m->deleteTimerElement(h), RQTimer_HandleUnresolved);
  // Delete has no separate status for handle 0: it answers as for any unknown handle, unlike
  // suspend and resume.
  EXPECT_EQ(m->deleteTimerElement(0), RQTimer_HandleUnresolved);
  EXPECT_EQ(c.calls.load(), 0);
}

TEST_F(TimerThreadTest, ExhaustedStorageRegistersNothing) {
  Counter c;
  // A value the test can recognize: both failed registrations must leave the caller's handle
  // unwritten.
  unsigned h = 777;
  rqTestFailMalloc(0, 1);
  EXPECT_EQ(m->addTimerElement(countHandler, 1, -1, &c, ZWX_TIMER_IMMEDIATE, "x", &h),
            RQTimer_NoMemory);
  // Storage works again from here, so the second registration gets as far as its handle and fails
  // there. The element already made must then not stay on the chain.
  rqTestFailMalloc(0, 0);
  hostfw_fail_alias(1);
  EXPECT_EQ(m->addTimerElement(countHandler, 1, -1, &c, ZWX_TIMER_IMMEDIATE, "x", &h),
            RQTimer_NoMemory);
  EXPECT_EQ(h, 777u);
  sleepMs(300);
  EXPECT_EQ(c.calls.load(), 0);
  // The timer thread is alive and uses the chain, so it is read under the lock. A sentinel whose
  // next is itself means an empty chain.
  ZWX_LockGuard g(m->chainLock);
  EXPECT_EQ(m->chain.next, &m->chain);
}

class CountingThread : public RQThread {
 public:
  long run() override {
    runs++;  // the last touch of the object
    return 0;
  }
  std::atomic<int> runs{0};
};

TEST_F(TimerThreadTest, ThreadObjectTimerStartsTheThreadAtEachPop) {
  // Started threads are detached and may outlive the test body: the object lives on.
  static CountingThread* t = RQCNEW(CountingThread, "CountingThread");
  ASSERT_NE(t, nullptr);
  // The object is static and keeps its count when the test is repeated in one process, so the
  // check counts from the present value.
  int before = t->runs.load();
  unsigned h = 0;
  ASSERT_EQ(m->addTimerElement(t, 1, -1, nullptr, ZWX_TIMER_PERIODIC | ZWX_TIMER_IMMEDIATE,
                               "probe", &h),
            RQTimer_Success);
  // The first run comes at once and the second one interval later, so two runs prove that the
  // timer was rescheduled.
  EXPECT_TRUE(waitFor([&] { return t->runs.load() >= before + 2; }));
  EXPECT_EQ(m->deleteTimerElement(h), RQTimer_Success);
}

TEST(TimerThread, IdleThreadWaitsOneHundredDays) {
  // Set up before the manager exists, because the line looked for is traced when the thread first
  // goes to wait.
  TraceCapture cap("zwxtimer=0x01");
  RQTimer* m = RQCNEW(RQTimer, "RQTimer");
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->start());
  ASSERT_TRUE(waitFor([&] { return cap.contains("Current time = "); }));
  // Ends the thread before the lines are read, and keeps a failing assertion below from leaving
  // the manager behind.
  delete m;
  bool found = false;
  for (const std::string& line : cap.lines()) {
    size_t at = line.find("Current time = ");
    if (at == std::string::npos) continue;
    long long current = 0, wait = 0;
    ASSERT_EQ(sscanf(line.c_str() + at, "Current time = %lld, Wait time = %lld", &current, &wait),
              2);
    // The traced wait time is a point in time, not a length, hence the difference: 100 days of
    // 86400 seconds are 8640000.
    EXPECT_EQ(wait - current, 8640000);
    found = true;
    break;
  }
  EXPECT_TRUE(found);
}

struct LateWake {
  RQTimer* m;
  Gate gate;
  std::atomic<bool> sawExit{false};
};
// Does not use Gate::enter, since it waits for the exit request and not for a release by the test.
// The manager stays valid during the wait because its destructor waits for this thread to end.
void lateWakeHandler(void* a) {
  auto* w = static_cast<LateWake*>(a);
  {
    std::unique_lock<std::mutex> lk(w->gate.mu);
    w->gate.entered = true;
    w->gate.cv.notify_all();
  }
  // Wait until the destructor has asked the thread to end, then wake it as a late
  // registration would: the exit request must survive the later wake.
  w->sawExit = waitFor([&] { return w->m->exitRequested(); });
  EVQ_PostEvent(&w->m->wakeEvent, 1);
}

TEST(TimerThread, DestructionEndsTheThreadDespiteALaterWakeAndARunningHandler) {
  RQTimer* m = RQCNEW(RQTimer, "RQTimer");
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->start());
  auto* w = new LateWake;
  w->m = m;
  unsigned h = 0;
  ASSERT_EQ(m->addTimerElement(lateWakeHandler, 1, -1, w,
                               ZWX_TIMER_PERIODIC | ZWX_TIMER_IMMEDIATE, "late", &h),
            RQTimer_Success);
  ASSERT_TRUE(w->gate.waitEntered());

  auto done = std::make_shared<std::atomic<bool>>(false);
  // The destructor blocks until the handler returns, so it runs on a thread of its own and the
  // test can put a limit on it. done is shared by pointer, so the flag lives as long as either
  // side needs it.
  std::thread killer([m, done] {
    delete m;
    *done = true;
  });
  // 20 seconds exceed the 10 the handler may spend waiting for the exit request, so a missing
  // request shows in sawExit and not as a hang.
  if (!waitFor([&] { return done->load(); }, 20000)) {
    ADD_FAILURE() << "the timer thread did not end";
    killer.detach();
    // Leaves without any cleanup: the stuck threads still use the manager and w, so neither
    // returning nor running destructors is possible here.
    _exit(1);
  }
  killer.join();
  // Proves that the wake was posted after the exit request; otherwise the test would have passed
  // without trying that order.
  EXPECT_TRUE(w->sawExit.load());
  delete w;
}

// The status manager's pattern: timer calls made while holding its own lock, and a handler
// that takes that lock. A delete made while the handler waits for the lock must not wait.
struct LockTaker {
  std::mutex* lock;
  std::atomic<bool> entered{false};
  std::atomic<bool> gotLock{false};
  std::atomic<int> calls{0};
};
void lockTakingHandler(void* a) {
  auto* t = static_cast<LockTaker*>(a);
  t->calls++;
  t->entered = true;
  // Bounded, so that a deadlock shows as a failure rather than a hang.
  if (waitFor([&] { return t->lock->try_lock(); })) {
    t->gotLock = true;
    t->lock->unlock();
  }
}

TEST_F(TimerThreadTest, CallsUnderTheCallersLockWhileTheHandlerWaitsForIt) {
  std::mutex managerLock;
  LockTaker t;
  t.lock = &managerLock;
  unsigned h = 0;
  // Taken before the registration, so the handler finds the lock held however soon it runs.
  managerLock.lock();
  ASSERT_EQ(m->addTimerElement(lockTakingHandler, 1, -1, &t,
                               ZWX_TIMER_PERIODIC | ZWX_TIMER_IMMEDIATE, "Export Status Record",
                               &h),
            RQTimer_Success);
  ASSERT_TRUE(waitFor([&] { return t.entered.load(); }));
  sleepMs(50);  // the handler now waits for managerLock
  unsigned other = 0;
  Counter c;
  EXPECT_EQ(m->addTimerElement(countHandler, 3600, -1, &c, ZWX_TIMER_PERIODIC, "o", &other), 0);
  EXPECT_EQ(m->suspendTimerElement(h), RQTimer_Success);
  EXPECT_EQ(m->resumeTimerElement(h), RQTimer_Success);
  EXPECT_EQ(m->deleteTimerElement(h), RQTimer_Success);
  EXPECT_EQ(m->deleteTimerElement(other), RQTimer_Success);
  // Still false after five calls to the manager: none of them waited for the handler. That the
  // handler had not simply given up is shown by the wait after the unlock.
  EXPECT_FALSE(t.gotLock.load());
  managerLock.unlock();
  EXPECT_TRUE(waitFor([&] { return t.gotLock.load(); }));
  // The resume made the timer due at once, but the delete came before the handler returned, so the
  // count must stay at 1.
  sleepMs(1500);
  EXPECT_EQ(t.calls.load(), 1);
}

// Timers registered, suspended, resumed and deleted from several threads while their
// handlers suspend and resume themselves on the timer thread.
struct StressSlot {
  RQTimer* m;
  unsigned handle = 0;
  std::atomic<int> calls{0};
};
// The results are ignored because the worker may have deleted the timer by now, in which case both
// calls find nothing.
void stressHandler(void* a) {
  auto* s = static_cast<StressSlot*>(a);
  s->calls++;
  s->m->suspendTimerElement(s->handle);
  s->m->resumeTimerElement(s->handle);
}

TEST_F(TimerThreadTest, ConcurrentOperationsFromManyThreads) {
  const int kThreads = 4;
  const int kRounds = 200;
  // One slot per timer, 800 in all, so no two timers share a record: thread 1 in round 0 uses slot
  // 200. The slots outlast the workers because a handler may still be running when the delete of
  // its timer returns.
  std::vector<std::unique_ptr<StressSlot>> slots(kThreads * kRounds);
  for (auto& s : slots) {
    s.reset(new StressSlot);
    s->m = m;
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        StressSlot* s = slots[t * kRounds + r].get();
        if (m->addTimerElement(stressHandler, 1, -1, s, ZWX_TIMER_PERIODIC | ZWX_TIMER_IMMEDIATE,
                               "stress", &s->handle) != RQTimer_Success)
          failures++;
        // In rounds 0, 3, 6 and so on the pause gives the timer a chance to pop, so its handler
        // competes with the calls below; in the other rounds the timer may be gone before its
        // first pop.
        if (r % 3 == 0) usleep(500);
        // Must succeed even while the handler suspends and resumes the same timer: only this
        // worker deletes it, so it is on the chain until the delete below.
        if (m->suspendTimerElement(s->handle) != RQTimer_Success) failures++;
        if (m->resumeTimerElement(s->handle) != RQTimer_Success) failures++;
        if (m->deleteTimerElement(s->handle) != RQTimer_Success) failures++;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  // Every timer is gone: nothing pops any more.
  ZWX_LockGuard g(m->chainLock);
  EXPECT_EQ(m->chain.next, &m->chain);
}

// The const_cast is only for the parameter type: the base class keeps its own copy of the argument
// and does not write to the literal.
class NamedProbe : public RQTimerThread {
 public:
  NamedProbe() : RQTimerThread(1, -1, const_cast<char*>("probe-arg"), ZWX_TIMER_IMMEDIATE,
                               "probe") {}
  long run() override {
    runs++;
    return 0;
  }
  std::atomic<int> runs{0};
};

// The process's manager: created on first use, ended by termTimerMgr, after which every
// operation does nothing.
TEST(TimerManagerSingleton, StaticOperationsAndTermination) {
  // Also returns success when the manager has been ended before, so the pointer has to be looked
  // at separately.
  ASSERT_EQ(initTimerMgr(), RQTimer_Success);
  // Ending is for good: a repeated run in the same process finds no manager.
  if (TheTimerManager.get() == nullptr) GTEST_SKIP() << "the manager was ended earlier";

  Counter c;
  unsigned h = 0;
  ASSERT_EQ(RQTimer::addTimer(countHandler, 1, -1, &c, ZWX_TIMER_IMMEDIATE, "static", &h),
            RQTimer_Success);
  EXPECT_TRUE(waitFor([&] { return c.calls.load() == 1; }));
  EXPECT_EQ(RQTimer::suspendTimer(0), RQTimer_InvalidHandle);
  EXPECT_EQ(RQTimer::resumeTimer(0), RQTimer_InvalidHandle);

  // Static for the same reason as the counting thread above: a started thread is detached and may
  // still touch the object after the test.
  static NamedProbe* probe = RQCNEW(NamedProbe, "NamedProbe");
  ASSERT_NE(probe, nullptr);
  EXPECT_STREQ(probe->arg, "probe-arg");
  EXPECT_STREQ(probe->name, "probe");
  ASSERT_EQ(probe->startTimer(), RQTimer_Success);
  EXPECT_NE(probe->handle, 0u);
  EXPECT_TRUE(waitFor([&] { return probe->runs.load() == 1; }));

  // Left on the chain on purpose, so that ending the manager has a registered timer to delete.
  unsigned periodic = 0;
  ASSERT_EQ(RQTimer::addTimer(countHandler, 3600, -1, &c, ZWX_TIMER_PERIODIC, "p", &periodic),
            RQTimer_Success);
  EXPECT_EQ(RQTimer::suspendTimer(periodic), RQTimer_Success);
  EXPECT_EQ(RQTimer::resumeTimer(periodic), RQTimer_Success);

  EXPECT_EQ(termTimerMgr(), RQTimer_Success);
  EXPECT_EQ(TheTimerManager.get(), nullptr);
  // With no manager the registration reports success but writes no handle, so the status alone
  // does not tell a caller that a timer exists.
  unsigned untouched = 99;
  EXPECT_EQ(RQTimer::addTimer(countHandler, 1, -1, &c, ZWX_TIMER_IMMEDIATE, "late", &untouched),
            RQTimer_Success);
  EXPECT_EQ(untouched, 99u);
  EXPECT_EQ(RQTimer::deleteTimer(periodic), RQTimer_Success);
  // Gave RQTimer_InvalidHandle while the manager was there: its existence is checked before the
  // handle.
  EXPECT_EQ(RQTimer::suspendTimer(0), RQTimer_Success);
  // The creation is guarded to run once per process, so this second call makes no new manager and
  // the pointer stays null.
  EXPECT_EQ(initTimerMgr(), RQTimer_Success);
  EXPECT_EQ(TheTimerManager.get(), nullptr);
}

}  // namespace
