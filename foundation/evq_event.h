// EVQ_Event: a one-slot latch. A post stores a 32-bit value and wakes one waiter; a wait
// returns at once when a value is posted, hands it over and empties the latch, whatever its
// result. A second post before a wait replaces the first value.
#ifndef ZWX_EVQ_EVENT_H
#define ZWX_EVQ_EVENT_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

struct EVQ_Event {
  pthread_cond_t cond;
  pthread_mutex_t mutex;  // guards value and posted; the mutex of every wait
  uint32_t value;
  uint32_t posted;
};

// 0 or the error number of the failing initialisation.
int EVQ_InitEvent(EVQ_Event* ev);
void EVQ_DestroyEvent(EVQ_Event* ev);
void EVQ_PostEvent(EVQ_Event* ev, uint32_t value);
// Empties the latch: a value posted earlier is dropped.
void EVQ_ClearEvent(EVQ_Event* ev);

// The four waits return 0 or an error number (ETIMEDOUT when a timed wait expires), also left
// in errno. A value the wait takes is always returned as posted, with 0: also one posted
// while the deadline passed.
int vtlvmwfe(EVQ_Event* ev, int* value);                                // untimed
int vtlvmtwf(EVQ_Event* ev, int* value, const struct timespec* abstime);  // until abstime
int vtlvmcw(EVQ_Event* ev, int* value);  // as vtlvmwfe, caller holds ev->mutex
int vtlvmctw(EVQ_Event* ev, int* value, const struct timespec* abstime);  // as vtlvmtwf, held

// Holds a pthread mutex for a scope.
class PthreadMutexGuard {
 public:
  explicit PthreadMutexGuard(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~PthreadMutexGuard() { pthread_mutex_unlock(m_); }
  PthreadMutexGuard(const PthreadMutexGuard&) = delete;
  PthreadMutexGuard& operator=(const PthreadMutexGuard&) = delete;

 private:
  pthread_mutex_t* m_;
};

// The absolute time `seconds` (+ milliseconds) from now on the clock of the waits.
struct timespec rqDeadlineAfter(long seconds, long milliseconds = 0);

#endif
