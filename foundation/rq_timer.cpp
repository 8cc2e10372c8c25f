/*
 * Keeps a chain of timers and runs each one's handler, or starts its thread, when its pop time
 * comes. One timer thread loops in run: it picks the earliest element under chainLock, waits on
 * wakeEvent until that time, and passes it to popElement, which calls the handler with the lock
 * released. Adding, deleting and resuming post wakeEvent so that the thread chooses again. A
 * delete that meets a running handler leaves the freeing to the timer thread. The static entry
 * points create the single manager on first use.
 */
#include "foundation/rq_timer.h"

#include <stdio.h>
#include <time.h>

#include "foundation/rq_trace.h"
#include "hostfw/als1.h"
#include "hostfw/sys1.h"
#include "hostfw/vtl.h"

RQ_TRACE_UNIT("zwxtimer");

RQSingletonPtr<RQTimer> TheTimerManager;
// Set to a failure only inside the once routine, so later initTimerMgr calls repeat that first
// outcome.
RQTimerStatus initTimerStatus = RQTimer_Success;
int RQTimer::initRQTimerOnceGate = 0;

namespace {

const int64_t kIdleWait = 8640000;  // 100 days: the wait when no timer is due
// Codes posted to wakeEvent. Both are nonzero because run takes 0 to mean that the deadline passed
// without a post.
const uint32_t kWakeRescan = 1;
const uint32_t kWakeExit = 2;

int64_t clockSeconds() {
  struct timespec now;
  SYS1_GetTime(&now);
  return static_cast<int64_t>(now.tv_sec);
}

// Local time of t as text, for traces.
const char* localText(int64_t t, char* buf, size_t len) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  if (vtlreltm(&tt, &tm) == nullptr) {
    snprintf(buf, len, "%lld", static_cast<long long>(t));
    return buf;
  }
  return vtlreatm(&tm, buf, len);
}

// Minutes between aligned pops for the intervals that align; 0 for any other.
int alignStep(uint32_t interval) {
  // The cases are seconds, the results minutes. Each result divides 60, so the boundaries fall on
  // the same minutes of every hour.
  switch (interval) {
    case 300: return 5;
    case 600: return 10;
    case 900: return 15;
    case 1800: return 30;
    case 3600: return 60;
    default: return 0;
  }
}

}  // namespace

// ---- the schedule ------------------------------------------------------------------------

int64_t rqTimerNextPop(int64_t popTime, uint32_t interval, int64_t now) {
  // Interval 0 counts as 1 second, which keeps the division below defined.
  int64_t step = interval == 0 ? 1 : static_cast<int64_t>(interval);
  // Moves in whole intervals to the first pop strictly after now, so missed pops are skipped
  // without drift. With popTime 100, interval 30 and now 165, 65 / 30 + 1 is 3 steps, giving 190.
  // A pop time still ahead is kept.
  if (now >= popTime) popTime += ((now - popTime) / step + 1) * step;
  return popTime;
}

// Finds the next aligned local time. At 10:07:30 an interval of 300 gives 10:10:00; at 10:58 the
// minute becomes 60, which mktime turns into 11:00. A start hour overrides the minute step: 14
// gives 14:00 today at 09:10, but tomorrow at 14:20. With neither a listed interval nor a start
// hour, or when a conversion fails, now comes back; only the failure sets failed.
int64_t rqTimerAlignedStart(int64_t now, uint32_t interval, int16_t startHour, bool* failed) {
  if (failed != nullptr) *failed = false;
  int step = alignStep(interval);
  if (step == 0 && startHour < 0) return now;

  time_t t = static_cast<time_t>(now);
  struct tm tm;
  if (vtlreltm(&t, &tm) == nullptr) {
    if (failed != nullptr) *failed = true;
    return now;
  }
  tm.tm_sec = 0;
  if (step != 0) tm.tm_min = ((tm.tm_min + step) / step) * step;  // 60 carries into the hour
  if (startHour >= 0) {
    if (startHour <= tm.tm_hour) tm.tm_mday += 1;
    tm.tm_min = 0;
    tm.tm_hour = startHour;
    tm.tm_isdst = -1;  // that hour may lie on the other side of a DST change
  }
  // A minute step keeps the DST flag of now: in the hour that repeats when clocks go back,
  // it tells the two passes apart, so that the boundary lies after now, not an hour away.
  time_t result = mktime(&tm);
  if (result == static_cast<time_t>(-1)) {
    if (failed != nullptr) *failed = true;
    return now;
  }
  return static_cast<int64_t>(result);
}

// Computes the same first pop as calcFirstStartTimeAt, without an element. Alignment or a start
// hour takes precedence over the immediate option; with none of them, the first pop is one
// interval after now.
int64_t rqTimerFirstPop(int64_t now, uint32_t interval, int16_t startHour, uint32_t options) {
  if ((options & ZWX_TIMER_ALIGN) != 0 || startHour >= 0)
    return rqTimerAlignedStart(now, interval, startHour, nullptr);
  if ((options & ZWX_TIMER_IMMEDIATE) != 0) return now;
  return rqTimerNextPop(now, interval, now);
}

// On entry deadline is the latest time of interest, on return the chosen pop time; a null result
// leaves it alone. With deadline 500 and pops 300, 200 and 200, the second 200 wins. The manager's
// chain must be locked by the caller.
RQTimerElement* rqTimerSelect(RQTimerElement* sentinel, int64_t* deadline) {
  RQTimerElement* selected = nullptr;
  for (RQTimerElement* e = sentinel->next; e != sentinel; e = e->next) {
    if ((e->flags & ZWX_TIMER_SUSPENDED) != 0) {
      RQ_TRACE(RQ_TRC_DETAIL, "Skipping suspended timer, handle %u", e->handle);
      continue;
    }
    // An equal pop time replaces the selection: the latest registered goes first.
    if (e->popTime <= *deadline) {
      selected = e;
      *deadline = e->popTime;
    }
  }
  return selected;
}

// ---- RQTimerElement ----------------------------------------------------------------------

RQTimerElement::RQTimerElement() : next(this), prev(this) {}

// The name pointer is kept, not copied, so the string must live as long as the element. The links
// point to the element itself until addElement puts it on the chain.
RQTimerElement::RQTimerElement(RQTimerHandler h, RQThread* t, uint32_t iv, int16_t hour,
                               void* a, uint32_t opts, const char* n)
    : next(this),
      prev(this),
      interval(iv),
      startHour(hour),
      options(opts),
      handler(h),
      thread(t),
      arg(a),
      name(n != nullptr ? n : "unknown") {}

RQTimerElement::~RQTimerElement() {
  if (handle != 0) ALS1_ReleaseAlias(handle);
}

void RQTimerElement::initTimerElement() { calcFirstStartTimeAt(clockSeconds()); }

void RQTimerElement::calcFirstStartTime() { calcFirstStartTimeAt(clockSeconds()); }

void RQTimerElement::calcFirstStartTimeAt(int64_t now) {
  // This is the base that alignment or the interval step then moves forward. With only the
  // immediate option it stands, so the timer is due at once.
  popTime = now;
  if ((options & ZWX_TIMER_ALIGN) != 0 || startHour >= 0)
    calcAlignedStartTime(now);
  else if ((options & ZWX_TIMER_IMMEDIATE) == 0)
    calcTimerPopAt(now);
}

void RQTimerElement::calcTimerPop() { calcTimerPopAt(clockSeconds()); }

void RQTimerElement::calcTimerPopAt(int64_t now) { popTime = rqTimerNextPop(popTime, interval, now); }

void RQTimerElement::calcAlignedStartTime(int64_t now) {
  bool failed = false;
  int64_t aligned = rqTimerAlignedStart(now, interval, startHour, &failed);
  if (failed) {
    RQ_TRACE(RQ_TRC_STATE, "mktime failed");
    popTime = now;
    return;
  }
  popTime += aligned - now;
  if (aligned != now && RQ_TRACE_ON(RQ_TRC_STATE)) {
    RQ_TRACE_ALWAYS("New start time is:");
    displayTimerPop();
  }
}

void RQTimerElement::Suspend() {
  popTime = ZWX_TIMER_SUSPENDED_POP;
  flags |= ZWX_TIMER_SUSPENDED;
}

void RQTimerElement::Resume() {
  flags &= ~ZWX_TIMER_SUSPENDED;
  // Suspend overwrote the old pop time, so the schedule starts afresh from the current time.
  calcFirstStartTime();
}

long RQTimerElement::callHandler() {
  if (handler == nullptr && thread == nullptr) return 0;
  if (RQ_TRACE_ON(RQ_TRC_STATE)) {
    char when[64];
    RQ_TRACE_ALWAYS("Calling Timer Handler for ID \"%s\" at %s", name,
                    localText(clockSeconds(), when, sizeof when));
  }
  // startThread does not wait for run, so a periodic timer can start run again while an earlier
  // one is still going. A handler, by contrast, holds up the timer thread, and with it the other
  // timers, until it returns.
  if (thread != nullptr)
    thread->startThread();
  else
    handler(arg);
  return 0;
}

void RQTimerElement::displayTimerPop() {
  char when[64];
  RQ_TRACE_ALWAYS("Timer \"%s\", handle %u, set to %s, options 0x%X, flags 0x%X", name, handle,
                  localText(popTime, when, sizeof when), options, flags);
}

// ---- RQTimer -----------------------------------------------------------------------------

RQTimer::RQTimer() {
  int rc1 = EVQ_InitEvent(&wakeEvent);
  int rc2 = EVQ_InitEvent(&exitEvent);
  if (rc1 != 0 || rc2 != 0)
    RQ_TRACE_ALWAYS("Timer events not initialised, error %d", rc1 != 0 ? rc1 : rc2);
}

// Empties the chain, then stops the timer thread and waits for it before destroying the events it
// uses. It must not run on the timer thread itself, which could then never post exitEvent.
RQTimer::~RQTimer() {
  RQTimerElement* doomed = nullptr;
  {
    ZWX_LockGuard g(chainLock);
    while (chain.next != &chain) {
      RQTimerElement* e = chain.next;
      unlink(e);
      if ((e->flags & ZWX_TIMER_HANDLER_ACTIVE) != 0) {
        e->flags |= ZWX_TIMER_DELETE_PENDING;  // the timer thread frees it after the handler
      } else {
        // Once unlinked, the element's next pointer is free to string it into a private list that
        // is deleted without the lock.
        e->next = doomed;
        doomed = e;
      }
    }
  }
  while (doomed != nullptr) {
    RQTimerElement* e = doomed;
    doomed = e->next;
    delete e;
  }
  quit_.store(true, std::memory_order_release);
  EVQ_PostEvent(&wakeEvent, kWakeExit);
  // With no thread, nothing would post exitEvent and the wait would not end.
  if (threadStarted_) {
    int value = 0;
    vtlvmwfe(&exitEvent, &value);
  }
  EVQ_DestroyEvent(&wakeEvent);
  EVQ_DestroyEvent(&exitEvent);
}

bool RQTimer::start() {
  pthread_t none = pthread_t();
  threadId = none;
  startThread();
  // startThread returns 0 even on failure, so success is read from threadId, which it assigns only
  // when the thread was created.
  threadStarted_ = !pthread_equal(threadId, none);
  if (!threadStarted_) RQ_TRACE_ALWAYS("Unable to start the timer thread");
  return threadStarted_;
}

// The caller holds chainLock. The element ends linked to itself, so unlinking it again changes
// nothing.
void RQTimer::unlink(RQTimerElement* e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
  e->next = e;
  e->prev = e;
}

// The element argument is compared only as an address and not read, since it may already be freed.
// The handle tells it from a newer element that was given the same address.
bool RQTimer::onChain(const void* element, uint32_t h) const {
  for (const RQTimerElement* e = chain.next; e != &chain; e = e->next)
    if (e == element && e->handle == h) return true;
  return false;
}

// The caller holds chainLock for the search and for as long as it uses the result. Handle 0 is
// refused because addElement does not register an element with it.
RQTimerElement* RQTimer::findTimer(unsigned h) {
  if (h == 0) {
    RQ_TRACE_ALWAYS("Input timerHandle is invalid.");
    return nullptr;
  }
  for (RQTimerElement* e = chain.next; e != &chain; e = e->next)
    if (e->handle == h) return e;
  RQ_TRACE(RQ_TRC_DETAIL, "Unable to find timer %u", h);
  return nullptr;
}

// Each pass selects, waits, and then pops or selects again. The lock is not held during the wait,
// so the pointer and handle are kept for popElement to check afterwards.
long RQTimer::run() {
  while (!exitRequested()) {
    struct timespec now;
    SYS1_GetTime(&now);
    struct timespec deadline = now;
    deadline.tv_sec += kIdleWait;  // the fraction of the second is kept

    RQTimerElement* selected = nullptr;
    uint32_t selectedHandle = 0;
    {
      ZWX_LockGuard g(chainLock);
      int64_t due = static_cast<int64_t>(deadline.tv_sec);
      selected = rqTimerSelect(&chain, &due);
      if (selected != nullptr) {
        selectedHandle = selected->handle;
        deadline.tv_sec = static_cast<time_t>(due);
      }
    }
    RQ_TRACE(RQ_TRC_DETAIL, "Current time = %d, Wait time = %d, Timer = 0x%p",
             static_cast<int>(now.tv_sec), static_cast<int>(deadline.tv_sec),
             static_cast<void*>(selected));

    int value = 0;
    vtlvmtwf(&wakeEvent, &value, &deadline);
    if (exitRequested() || static_cast<uint32_t>(value) == kWakeExit) break;
    if (value != 0 || selected == nullptr) continue;  // the chain changed: scan again
    popElement(selected, selectedHandle);
  }
  // Nothing of this object is touched after the post: the destructor may free it at once.
  EVQ_PostEvent(&exitEvent, 1);
  return 0;
}

// Runs one timer in three steps: mark it active under the lock, call it unlocked, then free or
// reschedule it, with the decision made under the lock again.
void RQTimer::popElement(RQTimerElement* e, uint32_t h) {
  {
    ZWX_LockGuard g(chainLock);
    // The element may have been deleted while the thread waited; only its identity is known.
    if (!onChain(e, h)) {
      RQ_TRACE(RQ_TRC_DETAIL, "Current Timer element = %p no longer on timer chain",
               static_cast<void*>(e));
      return;
    }
    if ((e->flags & ZWX_TIMER_HANDLER_ACTIVE) != 0) {
      RQ_TRACE(RQ_TRC_STATE, "Timer Handler \"%s\" Active", e->name);
      return;
    }
    // Marked under the lock, so that a delete from now on defers the freeing.
    e->flags |= ZWX_TIMER_HANDLER_ACTIVE;
  }

  // With chainLock released, a handler can call back into the manager. If it deletes its own
  // timer, the element is unlinked and marked pending, and the block below frees it.
  e->callHandler();

  RQTimerElement* toFree = nullptr;
  {
    ZWX_LockGuard g(chainLock);
    e->flags &= ~ZWX_TIMER_HANDLER_ACTIVE;
    if ((e->flags & ZWX_TIMER_DELETE_PENDING) != 0) {
      RQ_TRACE(RQ_TRC_DETAIL, "Current Timer element = %p no longer on timer chain",
               static_cast<void*>(e));
      toFree = e;
    } else if ((e->options & ZWX_TIMER_PERIODIC) != 0) {
      // A suspended element keeps its suspended pop time until it is resumed.
      if ((e->flags & ZWX_TIMER_SUSPENDED) == 0) e->calcTimerPop();
    } else {
      unlink(e);
      toFree = e;
    }
  }
  delete toFree;
}

// Takes ownership of e: the chain gets it, or it is deleted when no handle can be reserved. Null,
// the result of a failed RQCNEW, is reported as out of memory.
RQTimerStatus RQTimer::addElement(RQTimerElement* e, unsigned* handleOut) {
  if (e == nullptr) {
    RQ_TRACE_ALWAYS("RQCNEW failed on RQTimerElement");
    return RQTimer_NoMemory;
  }
  int rc = 0;
  e->handle = ALS1_ReserveAlias(e, &rc);
  if (e->handle == 0) {
    RQ_TRACE_ALWAYS("Unable to reserve a timer handle, error 0x%X", static_cast<unsigned>(rc));
    delete e;
    return RQTimer_NoMemory;
  }
  e->initTimerElement();
  {
    ZWX_LockGuard g(chainLock);
    // New elements go to the tail, which is why the rule for equal pop times in rqTimerSelect
    // favours the latest one.
    e->prev = chain.prev;
    e->next = &chain;
    chain.prev->next = e;
    chain.prev = e;
    EVQ_PostEvent(&wakeEvent, kWakeRescan);
    // Written before the lock is released. The timer thread needs that lock to select the element,
    // so a handler finds the handle already stored.
    if (handleOut != nullptr) *handleOut = e->handle;
  }
  return RQTimer_Success;
}

RQTimerStatus RQTimer::addTimerElement(RQTimerHandler handler, unsigned interval,
                                       short startHour, void* arg, unsigned options,
                                       const char* name, unsigned* handleOut) {
  RQ_FLOW("addTimerElement");
  RQTimerElement* e = RQCNEW(RQTimerElement, "RQTimerElement", handler, nullptr, interval,
                             startHour, arg, options, name);
  return rqFlow.ret(addElement(e, handleOut));
}

RQTimerStatus RQTimer::addTimerElement(RQThread* thread, unsigned interval, short startHour,
                                       void* arg, unsigned options, const char* name,
                                       unsigned* handleOut) {
  RQ_FLOW("addTimerElement");
  RQTimerElement* e = RQCNEW(RQTimerElement, "RQTimerElement", nullptr, thread, interval,
                             startHour, arg, options, name);
  return rqFlow.ret(addElement(e, handleOut));
}

// Success does not mean that the handler has finished. If it is running, popElement frees the
// element later, so whatever arg points to must stay valid until the handler returns.
RQTimerStatus RQTimer::deleteTimerElement(unsigned h) {
  RQ_FLOW("deleteTimerElement");
  RQTimerElement* toFree = nullptr;
  bool deferred = false;
  {
    ZWX_LockGuard g(chainLock);
    int rc = 0;
    void* p = ALS1_ConvertAlias(h, &rc);
    // The alias service resolves every object's handle: only an element of this chain counts.
    if (p == nullptr || !onChain(p, h)) return rqFlow.ret(RQTimer_HandleUnresolved);
    RQTimerElement* e = static_cast<RQTimerElement*>(p);
    unlink(e);
    if ((e->flags & ZWX_TIMER_HANDLER_ACTIVE) != 0) {
      e->flags |= ZWX_TIMER_DELETE_PENDING;
      deferred = true;
    } else {
      toFree = e;
    }
  }
  if (deferred) ALS1_ReleaseAlias(h);  // the handle is gone now; the element follows later
  delete toFree;
  EVQ_PostEvent(&wakeEvent, kWakeRescan);
  return rqFlow.ret(RQTimer_Success);
}

RQTimerStatus RQTimer::suspendTimerElement(unsigned h) {
  RQ_FLOW("suspendTimerElement");
  if (h == 0) {
    RQ_TRACE_ALWAYS("Input timer handle invalid.");
    return rqFlow.ret(RQTimer_InvalidHandle);
  }
  ZWX_LockGuard g(chainLock);
  RQTimerElement* e = findTimer(h);
  if (e == nullptr) {
    RQ_TRACE(RQ_TRC_STATE, "Unable to suspend timer for %u", h);
    return rqFlow.ret(RQTimer_NotFound);
  }
  e->Suspend();
  if (RQ_TRACE_ON(RQ_TRC_STATE)) {
    RQ_TRACE_ALWAYS("Suspending timer.");
    e->displayTimerPop();
  }
  return rqFlow.ret(RQTimer_Success);
}

// Resuming a timer that is not suspended also restarts its schedule from the current time.
RQTimerStatus RQTimer::resumeTimerElement(unsigned h) {
  RQ_FLOW("resumeTimerElement");
  if (h == 0) {
    RQ_TRACE_ALWAYS("Input timer handle invalid.");
    return rqFlow.ret(RQTimer_InvalidHandle);
  }
  ZWX_LockGuard g(chainLock);
  RQTimerElement* e = findTimer(h);
  if (e == nullptr) {
    RQ_TRACE(RQ_TRC_STATE, "Unable to restart timer %u", h);
    return rqFlow.ret(RQTimer_NotFound);
  }
  e->Resume();
  if (RQ_TRACE_ON(RQ_TRC_STATE)) {
    RQ_TRACE_ALWAYS("Restarting timer.");
    e->displayTimerPop();
  }
  // The new pop time may come before the deadline the thread is waiting for.
  EVQ_PostEvent(&wakeEvent, kWakeRescan);
  return rqFlow.ret(RQTimer_Success);
}

// ---- the process's manager ---------------------------------------------------------------

#ifdef ZWX_TEST_SEAMS
namespace {
std::atomic<bool> g_failTimerStart{false};
}
void rqTestFailTimerStart(bool fail) { g_failTimerStart.store(fail); }
#endif

void initTimerManagerOnce(void*) {
  RQTimer* m = RQCNEW(RQTimer, "RQTimer");
  if (m == nullptr) {
    RQ_TRACE_ALWAYS("RQCNEW failed on TheTimerManager");
    initTimerStatus = RQTimer_NoMemory;
    return;
  }
  bool started = true;
#ifdef ZWX_TEST_SEAMS
  if (g_failTimerStart.load()) started = false;
#endif
  // Without its thread no timer would ever pop: report the start-up as failed.
  if (!started || !m->start()) {
    delete m;
    initTimerStatus = RQTimer_NoMemory;
    return;
  }
  // Published last, so a non-null pointer means a built manager whose thread has been started.
  TheTimerManager = m;
}

RQTimerStatus initTimerMgr() {
  rqRunOnce(&RQTimer::initRQTimerOnceGate, initTimerManagerOnce);
  return initTimerStatus;
}

RQTimerStatus termTimerMgr() { return RQTimer::shutdownTimerManager(); }

RQTimerStatus RQTimer::shutdownTimerManager() {
  RQTimer* m = TheTimerManager.get();
  if (m != nullptr) {
    // Cleared before the delete, so calls that start later see null instead of an object being
    // torn down.
    TheTimerManager = nullptr;
    delete m;
  }
  return RQTimer_Success;
}

RQTimerStatus RQTimer::addTimer(RQTimerHandler handler, unsigned interval, short startHour,
                                void* arg, unsigned options, const char* name,
                                unsigned* handleOut) {
  initTimerMgr();
  RQTimer* m = TheTimerManager.get();
  if (m == nullptr) return RQTimer_Success;
  return m->addTimerElement(handler, interval, startHour, arg, options, name, handleOut);
}

RQTimerStatus RQTimer::addTimer(RQThread* thread, unsigned interval, short startHour, void* arg,
                                unsigned options, const char* name, unsigned* handleOut) {
  initTimerMgr();
  RQTimer* m = TheTimerManager.get();
  if (m == nullptr) return RQTimer_Success;
  return m->addTimerElement(thread, interval, startHour, arg, options, name, handleOut);
}

RQTimerStatus RQTimer::deleteTimer(unsigned h) {
  initTimerMgr();
  RQTimer* m = TheTimerManager.get();
  return m != nullptr ? m->deleteTimerElement(h) : RQTimer_Success;
}

RQTimerStatus RQTimer::suspendTimer(unsigned h) {
  initTimerMgr();
  RQTimer* m = TheTimerManager.get();
  return m != nullptr ? m->suspendTimerElement(h) : RQTimer_Success;
}

RQTimerStatus RQTimer::resumeTimer(unsigned h) {
  initTimerMgr();
  RQTimer* m = TheTimerManager.get();
  return m != nullptr ? m->resumeTimerElement(h) : RQTimer_Success;
}

// ---- RQTimerThread -----------------------------------------------------------------------

RQTimerThread::RQTimerThread(unsigned iv, short hour, void* a, unsigned opts, const char* n)
    : interval(iv),
      startHour(hour),
      arg(a != nullptr ? RQStrdup(static_cast<const char*>(a), this, __FILE__, __LINE__)
                       : nullptr),
      options(opts),
      name(n != nullptr ? RQStrdup(n, this, __FILE__, __LINE__) : nullptr) {}

RQTimerThread::~RQTimerThread() {
  RQFree(arg);
  RQFree(name);
}

// Each pop starts run on a new thread. The element keeps pointers to this object and to its name
// copy, so the object must outlive both the timer and the last run.
RQTimerStatus RQTimerThread::startTimer() {
  return RQTimer::addTimer(this, interval, startHour, arg, options, name, &handle);
}
