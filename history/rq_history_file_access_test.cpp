// History file locks, through the exported entry points, from several threads.
#include "history/rq_history_file_access.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/trace_capture.h"
#include "zwx_histlock.h"

namespace {

RQX_Status lockName(const std::string& name) {
  return ZWX_LockHistoryFile(ZWX_HISTFILE_DEFAULT, const_cast<char*>(name.c_str()), nullptr);
}

RQX_Status unlockName(const std::string& name) {
  return ZWX_UnlockHistoryFile(ZWX_HISTFILE_DEFAULT, const_cast<char*>(name.c_str()), nullptr);
}

// Each test uses its own names: the manager is one per process.
std::string uniqueName(const char* base) {
  // The process id and a running number make names such as ZTAB_4711_0. Records outlive the test
  // that made them, so a repeated name could meet a lock state left by an earlier test.
  static std::atomic<int> serial{0};
  return std::string(base) + "_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
}

// Waits (bounded) until `flag` is set; true when it was.
bool waitFor(const std::atomic<bool>& flag) {
  // At most 20000 sleeps of 500 microseconds, so it gives up after roughly ten seconds instead of
  // hanging the run.
  for (int i = 0; i < 20000 && !flag.load(); ++i) usleep(500);
  return flag.load();
}

TEST(HistoryFileLock, FreeNameLocksAtOnceAndSecondLockWaitsForUnlock) {
  std::string name = uniqueName("ZTAB");
  ASSERT_EQ(RQX_Success, lockName(name));

  std::atomic<bool> started{false}, acquired{false};
  std::thread waiter([&] {
    started = true;
    EXPECT_EQ(RQX_Success, lockName(name));
    acquired = true;
  });
  ASSERT_TRUE(waitFor(started));
  // The started flag is set before the lock call, so it does not show that the waiter is blocked
  // yet. The pause gives it time to get there; without it the next check could pass merely because
  // the thread had not run.
  usleep(20000);
  EXPECT_FALSE(acquired.load());  // still held

  EXPECT_EQ(RQX_Success, unlockName(name));  // released by a thread that is not the waiter
  waiter.join();
  EXPECT_TRUE(acquired.load());
  // The waiter holds it now; any thread may release it.
  EXPECT_EQ(RQX_Success, unlockName(name));
}

TEST(HistoryFileLock, UnlockFromAnotherThreadThenLockAgain) {
  std::string name = uniqueName("ZOTHER");
  // Each thread is joined before the next step, so the lock outlives the thread that took it. This
  // works because the state is a flag in the record, with no owner attached.
  std::thread([&] { EXPECT_EQ(RQX_Success, lockName(name)); }).join();
  std::thread([&] { EXPECT_EQ(RQX_Success, unlockName(name)); }).join();
  EXPECT_EQ(RQX_Success, lockName(name));
  EXPECT_EQ(RQX_Success, unlockName(name));
}

TEST(HistoryFileLock, WaitersOfDifferentFilesWakeIndependently) {
  std::string a = uniqueName("ZFILEA"), b = uniqueName("ZFILEB");
  // Both locks are taken here before either waiter starts, so each waiter has to block on its own
  // name.
  ASSERT_EQ(RQX_Success, lockName(a));
  ASSERT_EQ(RQX_Success, lockName(b));
  std::atomic<bool> startA{false}, startB{false}, gotA{false}, gotB{false};
  std::thread wa([&] {
    startA = true;
    EXPECT_EQ(RQX_Success, lockName(a));
    gotA = true;
  });
  std::thread wb([&] {
    startB = true;
    EXPECT_EQ(RQX_Success, lockName(b));
    gotB = true;
  });
  ASSERT_TRUE(waitFor(startA));
  ASSERT_TRUE(waitFor(startB));
  usleep(20000);

  // Unlocking B wakes both waiters; A's waiter checks its file again and keeps waiting.
  EXPECT_EQ(RQX_Success, unlockName(b));
  wb.join();
  EXPECT_TRUE(gotB.load());
  // Gives A's waiter time to wake from the broadcast and test its flag, so a wrongly granted lock
  // would show in the next check.
  usleep(20000);
  EXPECT_FALSE(gotA.load());

  EXPECT_EQ(RQX_Success, unlockName(a));
  wa.join();
  EXPECT_TRUE(gotA.load());
  EXPECT_EQ(RQX_Success, unlockName(a));
  EXPECT_EQ(RQX_Success, unlockName(b));
}

TEST(HistoryFileLock, ExcludesAcrossManyThreads) {
  std::string name = uniqueName("ZBUSY");
  const int threads = 8, rounds = 200;
  // Deliberately a plain long: without exclusion, two threads could both read 5 and both write 6,
  // losing an update. The yield between read and write makes such an overlap more likely.
  long counter = 0;  // guarded by the history file lock alone
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        if (lockName(name) != RQX_Success) failures++;
        long seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
        if (unlockName(name) != RQX_Success) failures++;
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(0, failures.load());
  // 8 threads of 200 rounds must give exactly 1600; a lost update would leave less.
  EXPECT_EQ(static_cast<long>(threads) * rounds, counter);
}

TEST(HistoryFileLock, OperationCodes) {
  // The request lines expected below are traced at detail level, so the capture is given a trace
  // setting here; BadNames looks only for lines that are always traced.
  TraceCapture cap("*=0xFF");
  std::string name = uniqueName("ZOPS");
  struct Case {
    int oper;
    const char* traceName;
    RQX_Status expected;
  } cases[] = {{1, "READ", RQX_InvalidParameter},
               {2, "WRITE", RQX_InvalidParameter},
               {3, "UNK", RQX_InvalidParameter},
               {-1, "UNK", RQX_InvalidParameter}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oper);
    // Dropped for each case so that text left by an earlier code cannot satisfy the checks.
    cap.clear();
    // Starts nonzero so that the later 0 proves the call wrote it, even though the operation was
    // refused.
    int reserved = 7;
    EXPECT_EQ(c.expected,
              ZWX_LockHistoryFile(c.oper, const_cast<char*>(name.c_str()), &reserved));
    EXPECT_EQ(0, reserved);
    EXPECT_TRUE(cap.contains("Lock request: oper " + std::to_string(c.oper) + " (" +
                             c.traceName + "), file " + name));
    EXPECT_TRUE(cap.contains("Unsupported file operation " + std::to_string(c.oper) +
                             " on file " + name));
    reserved = 7;
    EXPECT_EQ(c.expected,
              ZWX_UnlockHistoryFile(c.oper, const_cast<char*>(name.c_str()), &reserved));
    EXPECT_EQ(0, reserved);
    EXPECT_TRUE(cap.contains("Unlock request: oper " + std::to_string(c.oper)));
  }
  // None of them took the lock: operation 0 gets it at once.
  EXPECT_EQ(RQX_Success, lockName(name));
  EXPECT_TRUE(cap.contains("(DEFAULT)"));
  EXPECT_EQ(RQX_Success, unlockName(name));
}

TEST(HistoryFileLock, BadNames) {
  TraceCapture cap;
  int reserved = 5;
  EXPECT_EQ(RQX_InvalidParameter, ZWX_LockHistoryFile(0, nullptr, &reserved));
  EXPECT_EQ(0, reserved);
  EXPECT_TRUE(cap.contains("Invalid input parm filename, ignoring lock request."));
  // An empty name takes the same branch as a null one, so both give the same trace text.
  char empty[] = "";
  reserved = 5;
  EXPECT_EQ(RQX_InvalidParameter, ZWX_UnlockHistoryFile(0, empty, &reserved));
  EXPECT_EQ(0, reserved);
  EXPECT_TRUE(cap.contains("Invalid input parm filename, ignoring unlock request."));

  std::string longest(517, 'N');
  // Swaps the first 8 characters for 8 of a unique name, e.g. L_4711_9, which leaves the length at
  // 517, the longest accepted.
  longest.replace(0, 8, uniqueName("L").substr(0, 8));
  EXPECT_EQ(RQX_Success, lockName(longest));
  EXPECT_EQ(RQX_Success, unlockName(longest));
  // One character over the limit: refused before the manager's list is consulted, so no record is
  // made and the unlock fails on the length too.
  std::string tooLong(518, 'N');
  EXPECT_EQ(RQX_InvalidParameter, lockName(tooLong));
  EXPECT_EQ(RQX_InvalidParameter, unlockName(tooLong));
}

TEST(HistoryFileLock, NamesAreCaseSensitive) {
  std::string upper = uniqueName("ABC");
  std::string lower = upper;
  lower[0] = 'a';
  lower[1] = 'b';
  lower[2] = 'c';
  ASSERT_EQ(RQX_Success, lockName(upper));
  // The same thread holds the first lock, so if the names shared a record this call would block
  // for good and the test would hang instead of failing.
  EXPECT_EQ(RQX_Success, lockName(lower));  // another lock: does not wait
  EXPECT_EQ(RQX_Success, unlockName(upper));
  EXPECT_EQ(RQX_Success, unlockName(lower));
}

TEST(HistoryFileLock, UnlockOfUnknownOrFreeName) {
  TraceCapture cap;
  std::string never = uniqueName("ZNEVER");
  // Unknown and free names return the same status from different branches of UnlockFile; the trace
  // text tells them apart.
  EXPECT_EQ(RQX_InternalError, unlockName(never));
  EXPECT_TRUE(cap.contains("Unable to find file record for " + never));

  std::string name = uniqueName("ZFREE");
  ASSERT_EQ(RQX_Success, lockName(name));
  ASSERT_EQ(RQX_Success, unlockName(name));
  EXPECT_EQ(RQX_InternalError, unlockName(name));
  EXPECT_TRUE(cap.contains("unlock called out of sequence, file " + name));
  // The free lock stays free.
  EXPECT_EQ(RQX_Success, lockName(name));
  EXPECT_EQ(RQX_Success, unlockName(name));
}

TEST(HistoryFileLock, OutOfSequenceUnlockStillWakesWaiters) {
  // A waiter on a held file is woken by a stray unlock of another file, checks its own file
  // again and waits on; the real unlock then lets it through.
  std::string held = uniqueName("ZHELD"), stray = uniqueName("ZSTRAY");
  ASSERT_EQ(RQX_Success, lockName(held));
  ASSERT_EQ(RQX_Success, lockName(stray));
  // Leaves stray with a record whose flag is clear. That is needed to reach the out-of-sequence
  // branch, which still broadcasts; a name without a record would return earlier and wake nobody.
  ASSERT_EQ(RQX_Success, unlockName(stray));
  std::atomic<bool> started{false}, got{false};
  std::thread w([&] {
    started = true;
    EXPECT_EQ(RQX_Success, lockName(held));
    got = true;
  });
  ASSERT_TRUE(waitFor(started));
  EXPECT_EQ(RQX_InternalError, unlockName(stray));
  usleep(20000);
  EXPECT_FALSE(got.load());
  EXPECT_EQ(RQX_Success, unlockName(held));
  w.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(RQX_Success, unlockName(held));
}

TEST(HistoryFileLock, NoRecordWithoutStorage) {
  // The manager must exist first, so that the forced allocation failure hits the new record and
  // not the manager.
  ASSERT_EQ(RQX_Success, initFileAccessMgr());
  TraceCapture cap;
  std::string name = uniqueName("ZNOREC");
  rqTestFailMalloc(0, 1);
  RQX_Status st = lockName(name);
  // Switched off before the checks, because the lock at the end has to allocate its record.
  rqTestFailMalloc(0, 0);
  EXPECT_EQ(RQX_InternalError, st);
  EXPECT_TRUE(cap.contains("Unable to alloc HistoryFileEntry object for file " + name));
  EXPECT_TRUE(cap.contains("Unable to find file record for " + name));
  // Nothing was taken: with storage the name locks at once.
  EXPECT_EQ(RQX_Success, lockName(name));
  EXPECT_EQ(RQX_Success, unlockName(name));
}

TEST(HistoryFileLock, ManagerCreatedByFirstCall) {
  EXPECT_EQ(RQX_Success, initFileAccessMgr());
  ASSERT_NE(nullptr, TheFileAccessMgr.get());
  std::string name = uniqueName("ZCOUNT");
  // Taken as a baseline because records of earlier tests in this process stay in the list.
  uint32_t before = TheFileAccessMgr->recordCount();
  ASSERT_EQ(RQX_Success, lockName(name));
  ASSERT_EQ(RQX_Success, unlockName(name));
  ASSERT_EQ(RQX_Success, lockName(name));
  ASSERT_EQ(RQX_Success, unlockName(name));
  // One record per name, reused by every later lock of it.
  EXPECT_EQ(before + 1, TheFileAccessMgr->recordCount());
}

}  // namespace

namespace {

TEST(HistoryFileLockDeathTest, NoManagerWhenStorageRunsOut) {
  // A fresh process, so that the manager is not made yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so its findings come back only through the exit code: 0
  // when all conditions hold. The first call fails to create the manager; the unlock and the
  // direct init call must then report the same status. Both reserved values must be 0, as they are
  // cleared before the manager is looked up.
  EXPECT_EXIT(
      {
        rqTestFailMalloc(0, 1);
        char name[] = "ZNOMEM";
        int reserved = 5;
        RQX_Status lock = ZWX_LockHistoryFile(0, name, &reserved);
        int reserved2 = 5;
        RQX_Status unlock = ZWX_UnlockHistoryFile(0, name, &reserved2);
        bool ok = lock == RQX_NoMemory && unlock == RQX_NoMemory && reserved == 0 &&
                  reserved2 == 0 && initFileAccessMgr() == RQX_NoMemory;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// The library's bounded lock gives up while the name is held and takes it once it is free;
// below 0 it waits like the host's lock.
TEST(HistoryFileLock, BoundedLockGivesUpWhileHeldAndTakesAFreeName) {
  std::string name = uniqueName("ZBOUND");
  ASSERT_EQ(RQX_Success, lockName(name));
  bool timedOut = false;
  EXPECT_EQ(RQX_InternalError, rqLockHistoryFileWithin(name.c_str(), 30, &timedOut));
  EXPECT_TRUE(timedOut);

  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    bool late = true;
    EXPECT_EQ(RQX_Success, rqLockHistoryFileWithin(name.c_str(), 10000, &late));
    EXPECT_FALSE(late);
    acquired = true;
  });
  usleep(20000);
  EXPECT_EQ(RQX_Success, unlockName(name));
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_EQ(RQX_InternalError, rqLockHistoryFileWithin(name.c_str(), 0, &timedOut));
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(RQX_Success, unlockName(name));
  EXPECT_EQ(RQX_Success, rqLockHistoryFileWithin(name.c_str(), 0, &timedOut));
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(RQX_Success, unlockName(name));
  EXPECT_EQ(RQX_InvalidParameter, rqLockHistoryFileWithin("", 0, &timedOut));
}

}  // namespace
