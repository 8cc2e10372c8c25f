#include "als1.h"

#include <stdlib.h>
#include <stdint.h>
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
  uint64_t issued = 0;  // reservations made; the input of the permutation
  uint64_t key[8] = {};
  bool seeded = false;
};

Table& table() {
  static Table* t = new Table;  // outlives every static destructor that may release
  return *t;
}

std::atomic<int> g_failReserve{0};

void seed(Table& t) {
  uint8_t* p = reinterpret_cast<uint8_t*>(t.key);
  size_t got = 0;
  while (got < sizeof t.key) {
    ssize_t n = getrandom(p + got, sizeof t.key - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof t.key) {  // no entropy source: the clock and the table's address
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t x = static_cast<uint64_t>(ts.tv_sec) * 1000000007ull ^
                 static_cast<uint64_t>(ts.tv_nsec) ^ reinterpret_cast<uintptr_t>(&t);
    for (uint64_t& k : t.key) k = x = x * 6364136223846793005ull + 1442695040888963407ull;
  }
  t.seeded = true;
}

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A keyed permutation of the 32-bit values (a balanced Feistel network): distinct inputs give
// distinct handles, so handles are never reused while the counter has not run through all
// 2^32 of them, and one handle tells nothing about the next without the process's key.
uint32_t permute(const Table& t, uint32_t x) {
  uint32_t l = x >> 16, r = x & 0xFFFFu;
  for (uint64_t k : t.key) {
    uint32_t f = static_cast<uint32_t>(mix(k ^ r) >> 48);
    uint32_t nl = r;
    r = (l ^ f) & 0xFFFFu;
    l = nl;
  }
  return (l << 16) | r;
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
  if (!t.seeded) seed(t);
  uint32_t h = 0;
  while (h == 0) {
    if (t.issued > 0xFFFFFFFFull) {  // every handle was handed out once
      if (rc) *rc = ALS1_E_NOMEM;
      return 0;
    }
    h = permute(t, static_cast<uint32_t>(t.issued++));
  }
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
