/*
 * Hands out zero-filled heap blocks over malloc and free, with a null result when storage runs
 * out. The duplicating routines allocate through RQMalloc, so its tracing and its injected test
 * failures reach them too, and the caller releases their results with RQFree. The owner, source
 * and tag arguments do not affect the result.
 */
#include "foundation/rq_storage.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "foundation/rq_trace.h"

RQ_TRACE_UNIT("zwxmem");

#ifdef ZWX_TEST_SEAMS
namespace {
std::atomic<int> g_failSkip{0};
std::atomic<int> g_failCount{0};

// A positive count arms the injector, and skips are used up first. With skip 1 and count 1 the
// first call passes, the second fails and the third passes.
bool injectedFailure() {
  if (g_failCount.load(std::memory_order_relaxed) <= 0) return false;
  int skip = g_failSkip.load();
  while (skip > 0) {
    if (g_failSkip.compare_exchange_weak(skip, skip - 1)) return false;
  }
  int n = g_failCount.load();
  while (n > 0) {
    if (g_failCount.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}
}  // namespace

void rqTestFailMalloc(int skip, int count) {
  g_failSkip.store(skip);
  g_failCount.store(count);
}
#endif

// A request for 0 bytes still allocates 1, so null means failure whatever the size.
void* RQMalloc(size_t size, const void*, const char*, int, const char*) {
  void* p = nullptr;
#ifdef ZWX_TEST_SEAMS
  if (!injectedFailure())
#endif
    p = malloc(size == 0 ? 1 : size);
  if (p != nullptr) memset(p, 0, size);
  RQ_TRACE(RQ_TRC_DETAIL, "Alloc storage at 0x%.08lX. size = %d",
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)), static_cast<int>(size));
  return p;
}

void RQFree(void* p) {
  RQ_TRACE(RQ_TRC_DETAIL, "Freeing 0x%.08lX",
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  free(p);
}

char* RQStrdup(const char* s, const void* owner, const char* srcFile, int srcLine) {
  if (s == nullptr) return nullptr;
  size_t n = strlen(s) + 1;
  char* p = static_cast<char*>(RQMalloc(n, owner, srcFile, srcLine, "@dup"));
  if (p != nullptr) memcpy(p, s, n);
  return p;
}

// A zero length gives a valid empty block; a negative one, or null with a positive length, gives
// null.
void* RQMemdup(const void* p, int len, const void* owner, const char* srcFile, int srcLine) {
  if (len < 0 || (p == nullptr && len > 0)) return nullptr;
  void* q = RQMalloc(static_cast<size_t>(len), owner, srcFile, srcLine, "@dup");
  if (q != nullptr && len > 0) memcpy(q, p, static_cast<size_t>(len));
  return q;
}

void* RQZMemdup(const void* p, int len, const void* owner, const char* srcFile, int srcLine) {
  if (len < 0 || (p == nullptr && len > 0)) return nullptr;
  // The length is widened before 1 is added, so the largest int cannot overflow.
  char* q = static_cast<char*>(RQMalloc(static_cast<size_t>(len) + 1, owner, srcFile, srcLine, "@dup"));
  if (q != nullptr) {
    if (len > 0) memcpy(q, p, static_cast<size_t>(len));
    q[len] = '\0';
  }
  return q;
}

void* RQStampStorage(void* p, const void*, const char*, int, const char*) { return p; }

void* RQClearStorage(void* p, size_t n) {
  if (p != nullptr) memset(p, 0, n);
  return p;
}

char* RQStrupr(char* s) {
  if (s == nullptr) return s;
  // Only ASCII a to z change, whatever the locale.
  for (char* c = s; *c != '\0'; ++c)
    if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
  return s;
}

void RQSplitPath(const char*, char*, char*, char*, char*) {}
