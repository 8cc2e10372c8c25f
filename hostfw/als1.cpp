/*
 * Keeps a process-wide table from 32-bit handles to object pointers, guarded by one mutex.
 * Reserving adds an entry, converting looks it up, and each successful pinned conversion needs one
 * matching unpin. Releasing first marks the entry, which stops new conversions, and then sleeps
 * until the last unpin wakes it. The table does not own the objects and never deletes them.
 */
#include "als1.h"

#include <stdlib.h>
#include <sys/random.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace {

struct Entry {
  void* object;
  int pins;
  bool released;
};

struct Table {
  std::mutex mu;
  std::condition_variable unpinned;
  std::unordered_map<uint32_t, Entry> entries;
  uint32_t next = 0;
  bool seeded = false;
};

Table& table() {
  static Table* t = new Table;  // outlives every static destructor that may release
  return *t;
}

std::atomic<int> g_failReserve{0};

// The result lies between 0x00010000 and 0x3FFFFFFF, so it is never zero and leaves over three
// billion handles before the counter wraps.
uint32_t randomStart() {
  uint32_t v = 0;
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v))
    v = static_cast<uint32_t>(time(nullptr)) * 2654435761u;
  // Leave room below the wrap point; handles are never reused, so the counter must not wrap
  // within a process's life.
  return (v & 0x3FFFFFFFu) | 0x00010000u;
}

void* convert(uint32_t handle, int* rc, bool pin) {
  if (handle == 0) {
    if (rc) *rc = ALS1_E_NULL;
    return nullptr;
  }
  Table& t = table();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.entries.find(handle);
  if (it == t.entries.end() || it->second.released) {
    if (rc) *rc = ALS1_E_UNKNOWN;
    return nullptr;
  }
  if (pin) ++it->second.pins;
  if (rc) *rc = ALS1_OK;
  return it->second.object;
}

}  // namespace

extern "C" {

uint32_t ALS1_ReserveAlias(void* object, int* rc) {
  int f = g_failReserve.load();
  while (f > 0) {
    // A failed exchange reloads f, so each armed failure is used up by one caller and the count
    // cannot drop below zero.
    if (g_failReserve.compare_exchange_weak(f, f - 1)) {
      if (rc) *rc = ALS1_E_NOMEM;
      return 0;
    }
  }
  if (object == nullptr) {
    if (rc) *rc = ALS1_E_NULL;
    return 0;
  }
  Table& t = table();
  std::lock_guard<std::mutex> g(t.mu);
  if (!t.seeded) {
    t.next = randomStart();
    t.seeded = true;
  }
  uint32_t h = t.next++;
  if (h == 0) h = t.next++;
  t.entries[h] = Entry{object, 0, false};
  if (rc) *rc = ALS1_OK;
  return h;
}

void* ALS1_ConvertAlias(uint32_t handle, int* rc) { return convert(handle, rc, false); }

void* ALS1_ConvertAliasPinned(uint32_t handle, int* rc) { return convert(handle, rc, true); }

void ALS1_UnpinAlias(uint32_t handle) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.entries.find(handle);
  if (it == t.entries.end() || it->second.pins == 0) return;
  if (--it->second.pins == 0) {
    // A release is waiting in this case; it takes the missing entry as its signal to finish.
    if (it->second.released) t.entries.erase(it);
    t.unpinned.notify_all();
  }
}

int ALS1_ReleaseAlias(uint32_t handle) {
  if (handle == 0) return ALS1_E_NULL;
  Table& t = table();
  std::unique_lock<std::mutex> lk(t.mu);
  auto it = t.entries.find(handle);
  if (it == t.entries.end() || it->second.released) return ALS1_E_UNKNOWN;
  it->second.released = true;  // no new conversion succeeds from here on
  // The lock is dropped while waiting, so the entry may be erased or the map rehashed; the handle
  // is looked up afresh instead of reusing the iterator. A thread that still holds its own pin
  // here would block itself.
  t.unpinned.wait(lk, [&] {
    auto e = t.entries.find(handle);
    return e == t.entries.end() || e->second.pins == 0;
  });
  t.entries.erase(handle);
  return ALS1_OK;
}

void hostfw_fail_alias(int count) { g_failReserve.store(count); }

}  // extern "C"
