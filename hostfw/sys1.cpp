/*
 * Wraps C library and pthread services behind C functions and keeps the little process-wide state
 * they need. Environment values are copied into a store under one mutex; once-only gates share
 * another mutex and one condition variable, with each caller's own int holding the state. Locks
 * live in the caller's storage, and failures to take or release them abort. Two atomic settings
 * let tests shorten sleeps and make allocations fail.
 */
#include "sys1.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// Environment copies: one per distinct (name, value), kept for the life of the process so
// that every pointer handed out stays valid.
std::mutex g_envMu;
// Allocated on first use and not deleted, so the copies also outlast static destructors.
std::map<std::string, std::set<std::string>>* g_env = nullptr;

// Once-only gates: 0 not run, 1 running, -1 done. The mutex is held only to change state,
// never while a routine runs, so routines may run other gates.
std::mutex g_onceMu;
std::condition_variable g_onceCv;
// The gates whose routines this thread is running, innermost last.
thread_local std::vector<int*> t_runningGates;

std::atomic<unsigned> g_sleepMsPerSecond{1000};
std::atomic<int> g_failGetMem{0};

}  // namespace

extern "C" {

const char* SYS1_GetEnv(const char* name) {
  if (name == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(g_envMu);
  const char* v = getenv(name);
  if (v == nullptr) return nullptr;
  if (g_env == nullptr) g_env = new std::map<std::string, std::set<std::string>>;
  auto& values = (*g_env)[name];
  // insert returns the existing element for a repeated value, and set elements do not move, so the
  // pointer holds as others are added.
  return values.insert(v).first->c_str();
}

void SYS1_InitializeOnce(int* gate, SYS1_OnceRoutine fn, void* arg) {
  if (gate == nullptr || fn == nullptr) return;
  // The fast path takes no mutex. The acquire load pairs with the release store of -1, so the
  // caller sees all that the routine wrote.
  if (__atomic_load_n(gate, __ATOMIC_ACQUIRE) < 0) return;
  {
    std::unique_lock<std::mutex> lk(g_onceMu);
    for (;;) {
      int state = __atomic_load_n(gate, __ATOMIC_ACQUIRE);
      if (state < 0) return;
      if (state == 0) break;
      // Waiting here for a gate this thread is itself running would never end.
      for (int* g : t_runningGates)
        if (g == gate) {
          fprintf(stderr, "SYS1_InitializeOnce: routine re-entered its own gate\n");
          abort();
        }
      // All gates share this condition, so a wake-up may concern another gate; the loop reads the
      // state again.
      g_onceCv.wait(lk);
    }
    __atomic_store_n(gate, 1, __ATOMIC_RELEASE);
  }
  t_runningGates.push_back(gate);
  fn(arg);
  t_runningGates.pop_back();
  {
    std::lock_guard<std::mutex> lk(g_onceMu);
    // Changing the state under the mutex keeps a waiter from missing the notification between its
    // check and its wait.
    __atomic_store_n(gate, -1, __ATOMIC_RELEASE);
  }
  g_onceCv.notify_all();
}

int SYS1_InitializeLock(SYS1_LOCK* lock) {
  if (lock == nullptr) return EINVAL;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
#ifndef NDEBUG
  // In debug builds, locking twice or releasing another thread's lock returns an error, which
  // SYS1_GetLock and SYS1_ReleaseLock turn into an abort.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
#endif
  int rc = pthread_mutex_init(&lock->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc;
}

void SYS1_GetLock(SYS1_LOCK* lock) {
  int rc = pthread_mutex_lock(&lock->mutex);
  if (rc != 0) {
    fprintf(stderr, "SYS1_GetLock: %s\n", strerror(rc));
    abort();
  }
}

void SYS1_ReleaseLock(SYS1_LOCK* lock) {
  int rc = pthread_mutex_unlock(&lock->mutex);
  if (rc != 0) {
    fprintf(stderr, "SYS1_ReleaseLock: %s\n", strerror(rc));
    abort();
  }
}

void SYS1_DestroyLock(SYS1_LOCK* lock) {
  if (lock != nullptr) pthread_mutex_destroy(&lock->mutex);
}

void SYS1_GetTime(struct timespec* now) {
  if (now != nullptr) clock_gettime(CLOCK_REALTIME, now);
}

void SYS1_Sleep(unsigned seconds) {
  // The product is 64 bits wide because large second counts overflow 32 bits. At a scale of 1, 5
  // seconds become 5 ms.
  unsigned long long ms = static_cast<unsigned long long>(seconds) *
                          g_sleepMsPerSecond.load(std::memory_order_relaxed);
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000L);
  // An interrupted nanosleep stores the time left in ts, so the loop sleeps only the remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void hostfw_set_sleep_scale(unsigned msPerSecond) {
  g_sleepMsPerSecond.store(msPerSecond, std::memory_order_relaxed);
}

char* SYS1_Tokenize(char* s, const char* delims, char** save) {
  return strtok_r(s, delims, save);
}

void* SYS1_GetMem(size_t size) {
  int f = g_failGetMem.load(std::memory_order_relaxed);
  while (f > 0) {
    // A failed exchange reloads f, so concurrent callers use up exactly the number of failures
    // asked for.
    if (g_failGetMem.compare_exchange_weak(f, f - 1)) return nullptr;
  }
  // A size of 0 still yields a block, so null always means failure.
  return malloc(size == 0 ? 1 : size);
}

void hostfw_fail_getmem(int count) { g_failGetMem.store(count); }

}  // extern "C"
