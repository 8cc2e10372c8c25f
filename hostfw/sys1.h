// Basic services of the host framework stand-in: environment, once-only gates, in-place locks,
// time, sleep, tokenising and raw storage.
#ifndef HOSTFW_SYS1_H
#define HOSTFW_SYS1_H

#include <pthread.h>
#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// NULL when unset; otherwise a copy that lives as long as the process (later setenv calls do
// not change a copy already handed out). Thread-safe.
const char* SYS1_GetEnv(const char* name);

// Runs fn(arg) once per gate. The gate starts at 0 and is negative once fn has returned;
// concurrent callers wait until it has. A routine may run other gates (nesting); running its
// own gate again from inside is a programming error and aborts.
typedef void (*SYS1_OnceRoutine)(void* arg);
void SYS1_InitializeOnce(int* gate, SYS1_OnceRoutine fn, void* arg);

// A non-recursive mutex held in place. Init returns 0 or an error number.
typedef struct SYS1_LOCK { pthread_mutex_t mutex; } SYS1_LOCK;
int SYS1_InitializeLock(SYS1_LOCK* lock);
void SYS1_GetLock(SYS1_LOCK* lock);
void SYS1_ReleaseLock(SYS1_LOCK* lock);
void SYS1_DestroyLock(SYS1_LOCK* lock);

// CLOCK_REALTIME, the clock of absolute condition-variable waits.
void SYS1_GetTime(struct timespec* now);

// Sleeps whole seconds. Tests may shrink each second (hostfw_set_sleep_scale).
void SYS1_Sleep(unsigned seconds);
void hostfw_set_sleep_scale(unsigned msPerSecond);  // 1000 = real time (default)

// strtok_r: splits s in place.
char* SYS1_Tokenize(char* s, const char* delims, char** save);

// Raw storage; NULL on failure. hostfw_fail_getmem(n): the next n calls fail (tests).
void* SYS1_GetMem(size_t size);
void hostfw_fail_getmem(int count);

#ifdef __cplusplus
}
#endif

#endif
