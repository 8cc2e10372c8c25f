// History size limit on directories of files of known sizes.
#include "history/hist_write_status.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "foundation/rq_timer.h"
#include "history/file_ops.h"
#include "tests/support/trace_capture.h"

namespace {

// The assertions return from this helper alone: a failed write marks the test as failed, but the
// calling test goes on with its next line.
void writeSized(const std::string& path, size_t bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  std::string data(bytes, 'x');
  ASSERT_EQ(bytes, fwrite(data.data(), 1, bytes, f));
  ASSERT_EQ(0, fclose(f));
}

// Time handed out by fakeClock. A test sets it to make stoppedAt and the reported hours exact.
time_t fakeNow = 0;
time_t fakeClock(time_t* out) {
  if (out != nullptr) *out = fakeNow;
  return fakeNow;
}

// Each test gets its own directory. The monitor member is declared after the directory, so it is
// destroyed first, while its files still exist.
class HistSize : public ::testing::Test {
 protected:
  // An injected file fault is process-wide state; left in place it would hit the file calls of the
  // next test.
  void TearDown() override { rqTestClearFileFaults(); }
  // An evaluation-only monitor (no timer) on the test directory.
  RQHistWriteStatus* make(int64_t maxKB) {
    // A second call destroys the monitor of the first, so a pointer from make is good until the
    // next call or the end of the test.
    mon_ = std::make_unique<Holder>(maxKB, dir.path().c_str());
    return &mon_->m;
  }
  struct Holder {
    Holder(int64_t maxKB, const char* d) : m(maxKB, 900, d, false) {}
    RQHistWriteStatus m;
  };
  TempDir dir;
  std::unique_ptr<Holder> mon_;
};

// The steps lie at half kilobytes: 511 bytes count as 0 KB and 512 as 1, 1535 still as 1 and 1536
// as 2. Each size has its own directory because the traced figure is a total over all files in it.
TEST_F(HistSize, RoundsEachFileToTheNearestKilobyte) {
  struct Case {
    size_t bytes;
    unsigned kb;
  } cases[] = {{0, 0}, {511, 0}, {512, 1}, {1535, 1}, {1536, 2}, {10240, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    TempDir d;
    writeSized(d.file("ZTAB"), c.bytes);
    // The capture has to exist before the monitor, since the constructor already runs the
    // evaluation whose traces are checked.
    TraceCapture cap("*=0x90");
    RQHistWriteStatus m(1000, 900, d.path().c_str(), false);
    EXPECT_TRUE(cap.contains("totalHistSize=" + std::to_string(c.kb) + "KB."));
    EXPECT_TRUE(cap.contains("History file " + d.path() + "/ZTAB size is " +
                             std::to_string(c.bytes) + "."));
  }
}

// The limit equals the one file that counts, 2 KB. If a single one of the 100 KB files were added,
// both the total and the flag would differ.
TEST_F(HistSize, OnlyHistoryDataFilesCount) {
  writeSized(dir.file("ZTABA"), 2048);
  writeSized(dir.file("ZTABA.hdr"), 100 * 1024);  // metafile
  writeSized(dir.file("zwxexp.cfg"), 100 * 1024);
  writeSized(dir.file("ZTaBB"), 100 * 1024);  // lower-case letter
  TraceCapture cap("*=0x90");
  RQHistWriteStatus* m = make(2);
  EXPECT_TRUE(cap.contains("totalHistSize=2KB."));
  EXPECT_TRUE(m->writeAllowed);
}

// Walks one monitor through the whole cycle: at the limit, over it, still over it, no files, and
// below it again. The order matters, because each step starts from the flag and stop time left by
// the step before.
TEST_F(HistSize, LimitCrossedAndRestored) {
  writeSized(dir.file("ZONE"), 2 * 1024);
  writeSized(dir.file("ZTWO"), 3 * 1024);
  TraceCapture cap;
  // 2 KB + 3 KB gives 5 KB, equal to the limit. Writing stops when the total is above the limit,
  // not when it reaches it.
  RQHistWriteStatus* m = make(5);  // exactly at the limit
  EXPECT_TRUE(m->writeAllowed);
  EXPECT_EQ(0, m->stoppedAt);
  EXPECT_FALSE(cap.contains("ATTENTION"));

  // The clock is replaced after creation, so the first evaluation used the real time. That is
  // harmless here because it did not stop writing and left stoppedAt at 0.
  m->clockFn = fakeClock;
  fakeNow = 1000000;
  writeSized(dir.file("ZTHREE"), 1024);  // one kilobyte more
  m->setHistWriteStatus();
  EXPECT_FALSE(m->writeAllowed);
  EXPECT_EQ(1000000, m->stoppedAt);
  const std::string where = dir.path() + "/";
  EXPECT_TRUE(cap.contains(
      "ATTENTION: Stopped writing short-term historical data to files in directory " + where +
      "."));
  EXPECT_TRUE(cap.contains("Total size of historical files 6KB exceeded the maximum of 5KB."));

  // Still above: nothing more is traced.
  cap.clear();
  // The messages belong to the change of state, so a repeated evaluation with the same result must
  // stay quiet.
  m->setHistWriteStatus();
  EXPECT_FALSE(m->writeAllowed);
  EXPECT_FALSE(cap.contains("ATTENTION"));

  // An empty listing keeps writing stopped.
  ASSERT_EQ(0, unlink(dir.file("ZONE").c_str()));
  ASSERT_EQ(0, unlink(dir.file("ZTWO").c_str()));
  ASSERT_EQ(0, unlink(dir.file("ZTHREE").c_str()));
  TraceCapture capState("*=0x90");
  // A total of 0 KB would be under the limit, yet a listing without entries is not taken as proof
  // that there is room again.
  m->setHistWriteStatus();
  EXPECT_FALSE(m->writeAllowed);
  EXPECT_TRUE(capState.contains("Directory " + where + " scan returned no entries."));

  // The stop time is still 1000000, as the two evaluations in between did not move it. The gap is
  // 5400 seconds, and 5400 / 3600 gives the 1.50 hours expected below.
  fakeNow = 1000000 + 5400;  // an hour and a half later
  writeSized(dir.file("ZONE"), 4 * 1024);
  m->setHistWriteStatus();
  EXPECT_TRUE(m->writeAllowed);
  EXPECT_EQ(0, m->stoppedAt);
  EXPECT_TRUE(capState.contains(
      "ATTENTION: Restarted writing short-term historical data to files in directory " + where +
      "."));
  EXPECT_TRUE(
      capState.contains("Total size of historical files 4KB is now less than the maximum of 5KB."));
  EXPECT_TRUE(capState.contains("STH data was not recorded for 1.50 hours."));
}

// The host must not get a first write in before the first timer tick, so 3 KB against a limit of 2
// KB has to stop writing in the constructor. The real clock runs here, hence the check for a
// nonzero time.
TEST_F(HistSize, CrossingAtCreationStopsAtOnce) {
  writeSized(dir.file("ZBIG"), 3 * 1024);
  TraceCapture cap;
  RQHistWriteStatus* m = make(2);
  EXPECT_FALSE(m->writeAllowed);
  EXPECT_NE(0, m->stoppedAt);
  EXPECT_TRUE(cap.contains("ATTENTION: Stopped writing"));
}

// The timer is asked for, but without a limit there is nothing to evaluate: no timer is added, no
// directory is stored and no total is traced. A negative limit behaves like 0.
TEST_F(HistSize, NoLimitMeansNoScan) {
  writeSized(dir.file("ZBIG"), 3 * 1024);
  for (int64_t limit : {0, -5}) {
    SCOPED_TRACE(limit);
    TraceCapture cap("*=0xFF");
    RQHistWriteStatus m(limit, 900, dir.path().c_str(), true);
    EXPECT_TRUE(m.writeAllowed);
    EXPECT_EQ(0u, m.maxSizeKB);
    EXPECT_FALSE(m.timerActive);
    EXPECT_STREQ("", m.fullHistoryPath);
    EXPECT_FALSE(cap.contains("totalHistSize"));
    // Checks both directions: the message must appear for -5 and must be absent for 0, which is a
    // valid way to switch the limit off.
    EXPECT_EQ(limit < 0,
              cap.contains("ZWX_TOTAL_HIST_MAXSIZE (-5) < 0, defaulting to 0 (disabled)"));
  }
}

// 60 is the smallest interval taken as given; 59 already becomes 900. The limit is 0 in these
// cases, so the interval is checked even when the size watch is off.
TEST_F(HistSize, EvaluationInterval) {
  struct Case {
    int given;
    uint32_t used;
    bool traced;
  } cases[] = {{30, 900, true}, {-5, 900, true}, {59, 900, true}, {60, 60, false},
               {3600, 3600, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    TraceCapture cap;
    RQHistWriteStatus m(0, c.given, dir.path().c_str(), false);
    EXPECT_EQ(c.used, m.evalIntervalSec);
    EXPECT_EQ(c.traced, cap.contains("ZWX_HISTSIZE_EVAL_INTERVAL (" + std::to_string(c.given) +
                                         ") < 60, defaulting to 900"));
  }
}

// With both files the total would be 7 KB and over the limit of 3. The unreadable one adds
// nothing, so 2 KB remain and writing stays allowed.
TEST_F(HistSize, FileWhoseSizeCannotBeReadIsLeftOut) {
  writeSized(dir.file("ZONE"), 2 * 1024);
  writeSized(dir.file("ZTWO"), 5 * 1024);
  // The fault is tied to ZTWO, so the size of ZONE is still read. EACCES is the errno 13 in the
  // expected trace.
  rqTestFailFileOp(RQFileOp::Stat, 0, 1, EACCES, "ZTWO");
  TraceCapture cap("*=0x90");
  RQHistWriteStatus* m = make(3);
  EXPECT_TRUE(m->writeAllowed);
  EXPECT_TRUE(cap.contains("totalHistSize=2KB."));
  EXPECT_TRUE(cap.contains("Failed to determine size of file " + dir.path() + "/ZTWO, errno: 13"));
}

TEST_F(HistSize, WorkingDirectoryWhenNoneIsSet) {
  writeSized(dir.file("ZBIG"), 3 * 1024);
  char cwd[1024];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  // The working directory belongs to the whole process, so it is put back at the end of the test,
  // before the fixture removes the directory.
  ASSERT_EQ(0, chdir(dir.path().c_str()));
  {
    RQHistWriteStatus m(2, 900, "", false);  // empty is unset, not the root directory
    EXPECT_FALSE(m.writeAllowed);
    char here[1024];
    // The expected path comes from getcwd and not from the fixture, because a temporary directory
    // reached through a symbolic link can have two spellings.
    ASSERT_NE(nullptr, getcwd(here, sizeof here));
    EXPECT_EQ(std::string(here) + "/", m.fullHistoryPath);
  }
  ASSERT_EQ(0, chdir(cwd));
}

// The timer manager has to be set up before the monitor that registers with it. The interval of
// 3600 is above the minimum and must reach the trace unchanged.
TEST_F(HistSize, PeriodicTimerIsAdded) {
  ASSERT_EQ(RQTimer_Success, initTimerMgr());
  ASSERT_NE(nullptr, TheTimerManager.get());
  TraceCapture cap("*=0x90");
  {
    RQHistWriteStatus m(10, 3600, dir.path().c_str(), true);
    EXPECT_TRUE(m.timerActive);
    EXPECT_NE(0u, m.timerHandle);
    EXPECT_TRUE(cap.contains("Added event timer, handle " + std::to_string(m.timerHandle) +
                             ", interval 3600."));
  }
}

TEST(HistSizeManagerDeathTest, SingletonFromTheSettings) {
  // Settings are read once per process: a fresh one with its own environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The setting of 2 becomes 2048 KB, and the 3 MB file counts as 3072 KB, so writing is stopped
  // from the start. The inner block ends before _exit because _exit runs no destructors, and the
  // directory would stay behind.
  EXPECT_EXIT(
      {
        bool ok;
        {
          TempDir dir;  // made and removed in the child
          writeSized(dir.file("ZBIG"), 3 * 1024 * 1024);
          setenv("ZWX_TOTAL_HIST_MAXSIZE", "2", 1);
          setenv("ZWX_HISTSIZE_EVAL_INTERVAL", "30", 1);
          setenv("RQAGF_HIST_DIR", dir.path().c_str(), 1);
          ok = initHistWriteStatusMgr() == RQX_Success && TheHistWriteStatusMgr != nullptr &&
               TheHistWriteStatusMgr->maxSizeKB == 2048 &&
               TheHistWriteStatusMgr->evalIntervalSec == 900 &&
               !TheHistWriteStatusMgr->writeAllowed &&
               TheHistWriteStatusMgr->fullHistoryPath == dir.path() + "/";
          // Without the timer manager the periodic evaluation is off; the flag stays.
          ok = ok && !TheHistWriteStatusMgr->timerActive;
          histWrite_handler(nullptr);
          ok = ok && !TheHistWriteStatusMgr->writeAllowed;
        }
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
