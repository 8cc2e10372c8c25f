// The library's per-data-file locks: each kind excludes holders of its own kind on one path
// only, and a bounded acquire gives up while the path is held.
#include "history/history_file_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

TEST(HistoryFileGuard, KindsAndPathsAreIndependent) {
  HistoryFileGuard exportA;
  ASSERT_TRUE(exportA.acquire("/h/A", HistoryFileGuard::kExport, 0));
  EXPECT_TRUE(exportA.held());
  HistoryFileGuard maintA("/h/A");  // the export's own trim takes this inside the export lock
  EXPECT_TRUE(maintA.held());
  HistoryFileGuard exportB;
  EXPECT_TRUE(exportB.acquire("/h/B", HistoryFileGuard::kExport, 0));
  HistoryFileGuard second;
  EXPECT_FALSE(second.acquire("/h/A", HistoryFileGuard::kExport, 20));
  EXPECT_FALSE(second.held());
  exportA.release();
  EXPECT_FALSE(exportA.held());
  EXPECT_TRUE(second.acquire("/h/A", HistoryFileGuard::kExport, 0));
  HistoryFileGuard none;
  EXPECT_TRUE(none.acquire(nullptr, HistoryFileGuard::kExport, 0));
  EXPECT_FALSE(none.held());
}

// Every spelling of one path is one lock of each kind; "/S" and "S" are two files.
TEST(HistoryFileGuard, SpellingsOfOnePathShareTheLock) {
  for (HistoryFileGuard::Kind kind : {HistoryFileGuard::kExport, HistoryFileGuard::kMaintenance}) {
    HistoryFileGuard first;
    ASSERT_TRUE(first.acquire("/h/S", kind, 0));
    for (const char* other : {"/h/./S", "//h//S", "/h/S/", "/./h/S/."}) {
      HistoryFileGuard second;
      EXPECT_FALSE(second.acquire(other, kind, 0)) << other;
    }
    HistoryFileGuard relative;
    EXPECT_TRUE(relative.acquire("h/S", kind, 0));
    HistoryFileGuard dotted;
    EXPECT_FALSE(dotted.acquire("./h//S", kind, 0));
  }
}

TEST(HistoryFileGuard, ReleaseWakesAWaiterWithoutALimit) {
  HistoryFileGuard first;
  ASSERT_TRUE(first.acquire("/h/W", HistoryFileGuard::kExport, -1));
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    HistoryFileGuard second;
    EXPECT_TRUE(second.acquire("/h/W", HistoryFileGuard::kExport, -1));
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load());
  first.release();
  waiter.join();
  EXPECT_TRUE(got.load());
  // The waiter's guard released the path when it went out of scope.
  EXPECT_TRUE(first.acquire("/h/W", HistoryFileGuard::kExport, 0));
}

}  // namespace
