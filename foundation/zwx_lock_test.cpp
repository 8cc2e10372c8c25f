/*
 * Checks that ZWX_Lock keeps threads apart, both through the scope guard and through direct lock
 * and unlock calls.
 */
#include "foundation/zwx_lock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(ZwxLock, GuardExcludesOtherThreads) {
  ZWX_Lock lock;
  long counter = 0;  // guarded by lock only: TSan reports any gap
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        ZWX_LockGuard g(lock);
        ++counter;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 16000);
}

TEST(ZwxLock, LockAndUnlockAcrossCalls) {
  ZWX_Lock lock;
  lock.lock();
  bool entered = false;
  std::thread other([&] {
    ZWX_LockGuard g(lock);
    entered = true;
  });
  // Must precede the join: the other thread's guard needs this lock, so joining first would never
  // return.
  lock.unlock();
  other.join();
  EXPECT_TRUE(entered);
}

}  // namespace
