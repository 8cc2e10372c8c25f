// Once-only gates and singleton pointers.
//
// rqRunOnce skips the framework call once the gate shows the routine has run; the framework
// returns to every caller only after the routine has finished. RQSingletonPtr is the
// process-wide pointer to a manager: published with a release store, read with acquire loads.
#ifndef ZWX_RQ_ONCE_H
#define ZWX_RQ_ONCE_H

#include <atomic>
#include <cstddef>

#include "hostfw/sys1.h"

inline void rqRunOnce(int* gate, SYS1_OnceRoutine fn, void* arg = nullptr) {
  if (__atomic_load_n(gate, __ATOMIC_ACQUIRE) >= 0) SYS1_InitializeOnce(gate, fn, arg);
}

template <class T>
class RQSingletonPtr {
 public:
  constexpr RQSingletonPtr() : p_(nullptr) {}
  T* get() const { return p_.load(std::memory_order_acquire); }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const { return get() != nullptr; }
  RQSingletonPtr& operator=(T* p) {
    p_.store(p, std::memory_order_release);
    return *this;
  }
  bool operator==(std::nullptr_t) const { return get() == nullptr; }
  bool operator!=(std::nullptr_t) const { return get() != nullptr; }
  operator T*() const { return get(); }

  RQSingletonPtr(const RQSingletonPtr&) = delete;
  RQSingletonPtr& operator=(const RQSingletonPtr&) = delete;

 private:
  std::atomic<T*> p_;
};

#endif
