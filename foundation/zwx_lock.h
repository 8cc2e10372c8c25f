// ZWX_Lock: a non-recursive mutual-exclusion lock held in place; ZWX_LockGuard takes it for
// a scope.
#ifndef ZWX_ZWX_LOCK_H
#define ZWX_ZWX_LOCK_H

#include "hostfw/sys1.h"

class ZWX_Lock {
 public:
  ZWX_Lock();
  ~ZWX_Lock();
  void lock();
  void unlock();
  ZWX_Lock(const ZWX_Lock&) = delete;
  ZWX_Lock& operator=(const ZWX_Lock&) = delete;

 private:
  SYS1_LOCK record_;
};

class ZWX_LockGuard {
 public:
  explicit ZWX_LockGuard(ZWX_Lock& l) : lock_(l) { lock_.lock(); }
  ~ZWX_LockGuard() { lock_.unlock(); }
  ZWX_LockGuard(const ZWX_LockGuard&) = delete;
  ZWX_LockGuard& operator=(const ZWX_LockGuard&) = delete;

 private:
  ZWX_Lock& lock_;
};

#endif
