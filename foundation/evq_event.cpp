#include "foundation/evq_event.h"

#include <errno.h>

// Returns 0 or the pthread error code; on failure nothing is left to destroy.
int EVQ_InitEvent(EVQ_Event* ev) {
  ev->value = 0;
  ev->posted = 0;
  int rc = pthread_cond_init(&ev->cond, nullptr);
  if (rc != 0) return rc;
  rc = pthread_mutex_init(&ev->mutex, nullptr);
  if (rc != 0) pthread_cond_destroy(&ev->cond);
  return rc;
}

void EVQ_DestroyEvent(EVQ_Event* ev) {
  pthread_cond_destroy(&ev->cond);
  pthread_mutex_destroy(&ev->mutex);
}

void EVQ_PostEvent(EVQ_Event* ev, uint32_t value) {
  PthreadMutexGuard hold(&ev->mutex);
  ev->value = value;
  ev->posted = 1;
  pthread_cond_signal(&ev->cond);
}

void EVQ_ClearEvent(EVQ_Event* ev) {
  PthreadMutexGuard hold(&ev->mutex);
  ev->value = 0;
  ev->posted = 0;
}

namespace {

// Call with the mutex held. Resetting here means a post is consumed by one waiter.
void handOver(EVQ_Event* ev, int* value) {
  if (value != nullptr) *value = static_cast<int>(ev->value);
  ev->posted = 0;
  ev->value = 0;
}

// Waits until a value is posted, or until abstime when given. A posted value is taken with
// result 0 whatever else the wait met on the way: a post that lands between the deadline and
// the re-test (the poster held the mutex across the deadline) is the value the waiter was
// waiting for, not a time-out.
int waitLocked(EVQ_Event* ev, int* value, const struct timespec* abstime) {
  int result = 0;
  while (ev->posted == 0 && result == 0) {
    int rc = abstime != nullptr ? pthread_cond_timedwait(&ev->cond, &ev->mutex, abstime)
                                : pthread_cond_wait(&ev->cond, &ev->mutex);
    if (rc == 0 || rc == EINTR) continue;
    if (rc == ETIMEDOUT || rc == ETIME || rc == EAGAIN)
      result = ETIMEDOUT;
    else
      result = rc;
  }
  if (ev->posted != 0) result = 0;
  handOver(ev, value);
  errno = result;
  return result;
}

}  // namespace

int vtlvmwfe(EVQ_Event* ev, int* value) { return vtlvmtwf(ev, value, nullptr); }

int vtlvmtwf(EVQ_Event* ev, int* value, const struct timespec* abstime) {
  int r;
  {
    PthreadMutexGuard hold(&ev->mutex);
    r = waitLocked(ev, value, abstime);
  }
  errno = r;
  return r;
}

int vtlvmcw(EVQ_Event* ev, int* value) { return waitLocked(ev, value, nullptr); }

int vtlvmctw(EVQ_Event* ev, int* value, const struct timespec* abstime) {
  return waitLocked(ev, value, abstime);
}

struct timespec rqDeadlineAfter(long seconds, long milliseconds) {
  struct timespec ts;
  // The condition variable is created with default attributes, so its timed wait measures against
  // this clock.
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += seconds + milliseconds / 1000;
  ts.tv_nsec += (milliseconds % 1000) * 1000000L;
  // Carries into the seconds: 700000000 ns plus 500 ms is 1200000000, which becomes one second and
  // 200000000 ns.
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  } else if (ts.tv_nsec < 0) {  // negative milliseconds: a deadline in the past, still valid
    ts.tv_sec -= 1;
    ts.tv_nsec += 1000000000L;
  }
  return ts;
}
