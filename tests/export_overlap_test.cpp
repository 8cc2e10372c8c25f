// Exports of one table that overlap, as the host meets them through libzwx.so loaded with
// dlopen by the host driver, exporting to the warehouse proxy simulator: whichever entry
// points start them, every row reaches the proxy once; a table whose export faulted in a
// later pass is exported again; a synchronisation beside the host's lock returns.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/control_host.h"
#include "zwx_status.h"

using namespace ctltest;

namespace {

off_t sizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string bytesOf(const std::string& path) {
  std::string bytes, err;
  histwriter::readFile(path, &bytes, &err);
  return bytes;
}

class ExportOverlap : public ::testing::Test {
 protected:
  // The simulator delays each final status, so that an export is still waiting for it while
  // the next one starts.
  bool startProxy(int callbackDelayMs) {
    std::string why;
    bool ok = proxy_.Start(whsim::WhsimProcess::DefaultBinary(),
                           {"--db", hist_.file("whsim.db"), "--seconds", "300",
                            "--callback-delay-ms", std::to_string(callbackDelayMs)},
                           &why);
    EXPECT_TRUE(ok) << why;
    return ok;
  }
  std::vector<std::string> args(const std::string& table, const std::string& object) const {
    return exportArgs(table, object, proxy_.ipAddress());
  }
  HostRun host(const std::vector<std::vector<std::string>>& cmds,
               const std::vector<std::string>& extraEnv = {}, bool seams = false,
               int timeoutSeconds = 120) {
    std::vector<std::string> a;
    if (seams) a = {"--lib", ZWX_SEAMS_LIB};
    a.push_back("--listen");
    for (auto& s : commands(cmds)) a.push_back(s);
    std::vector<std::string> env = hist_.env();
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    HostRun r = runHost(env, a, timeoutSeconds);
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << "exit " << r.exitCode << "\n" << r.out;
    return r;
  }
  // Two direct exports that the driver starts at once.
  static std::vector<std::string> together(const std::vector<std::string>& a,
                                           const std::vector<std::string>& b) {
    std::vector<std::string> t = {"export"};
    t.insert(t.end(), a.begin(), a.end());
    t.insert(t.end(), {"--and", "export"});
    t.insert(t.end(), b.begin(), b.end());
    return cmd("together", t);
  }
  std::vector<std::string> syncChanged(const std::string& table, const std::string& object) {
    // One attribute more than the metafile describes: a change, so the old rows are exported.
    std::vector<std::string> a = args(table, object);
    a.insert(a.end(), {"--names", "NAME,VALUE,EXTRA"});
    return cmd("sync", a);
  }

  HostHistory hist_;
  whsim::WhsimProcess proxy_;
};

// A status-managed export whose second pass faults reports that pass's end: the table is not
// left "exporting", the next roll-off queues it and the worker sends the rows the first pass
// did not.
TEST_F(ExportOverlap, FaultInALaterPassLetsTheNextRolloffExportTheRest) {
  ASSERT_TRUE(hist_.addTable("ZOVLA", "Ovl_A", 300));
  ASSERT_TRUE(startProxy(0));
  auto a = args("ZOVLA", "Ovl_A");
  HostRun r = host({cmd("rolloff", a, {"1"}), cmd("wait-worker", {"1", "60"}),
                    cmd("rolloff", a, {"1"}), cmd("wait-worker", {"2", "60"})},
                   {"ZWX_EXPORTLIMIT=100", "ZWX_TEST_SEAMS_ARM=export-fault=1"}, true);
  EXPECT_EQ(r.statuses("ZWX_ExportHistoryThread"), (std::vector<int>{0, 0})) << r.out;
  // Each wait lists every export the worker ended so far.
  EXPECT_EQ(r.statuses("worker export 1"),
            (std::vector<int>{RQX_InternalError, RQX_InternalError}))
      << r.out;
  EXPECT_EQ(r.statuses("worker export 2"), (std::vector<int>{0})) << r.out;
  EXPECT_EQ(countOf(hist_.trace(), "Abend detected"), 1u);
  expectRowsOnce(hist_, "ZOVLA");
}

// Four host threads exporting one table directly at once, each in several passes, so that
// the passes of the four interleave: a pass going on where its export's last pass stopped
// must not send what another export sent in between.
TEST_F(ExportOverlap, FourThreadsExportingOneTableCommitEachRowOnce) {
  ASSERT_TRUE(hist_.addTable("ZOVLA", "Ovl_A", 300));
  ASSERT_TRUE(hist_.addTable("ZOVLB", "Ovl_B", 5));
  ASSERT_TRUE(startProxy(200));
  // The first export makes the process's connection, which the four then share.
  HostRun r = host({cmd("export", args("ZOVLB", "Ovl_B")),
                    cmd("export-parallel", args("ZOVLA", "Ovl_A"), {"4"})},
                   {"ZWX_EXPORTLIMIT=40"});
  for (int t = 1; t <= 4; ++t)
    EXPECT_EQ(r.statuses("ZWX_ExportHistory[thread " + std::to_string(t) + "]"),
              (std::vector<int>{0}))
        << r.out;
  expectRowsOnce(hist_, "ZOVLA");
}

// Two spellings of one data file ("ZOVLA" and "./ZOVLA") are one file: the two exports run
// one after the other, and the second sends only what the first did not.
TEST_F(ExportOverlap, TwoSpellingsOfOneDataFileExportEachRowOnce) {
  ASSERT_TRUE(hist_.addTable("ZOVLA", "Ovl_A", 300));
  ASSERT_TRUE(hist_.addTable("ZOVLC", "Ovl_C", 5));
  ASSERT_TRUE(startProxy(1500));
  std::vector<std::string> dotted = args("ZOVLA", "Ovl_A");
  dotted[1] = "./ZOVLA";
  HostRun r = host(
      {cmd("export", args("ZOVLC", "Ovl_C")), together(args("ZOVLA", "Ovl_A"), dotted)});
  EXPECT_EQ(r.statuses("ZWX_ExportHistory"), (std::vector<int>{0, 0, 0})) << r.out;
  expectRowsOnce(hist_, "ZOVLA");
}

// The worker's queued export beside a synchronisation's export of the same table, and a
// direct export beside the worker's: the second export sends only what the first did not.
TEST_F(ExportOverlap, ExportBesideTheWorkersExportOfTheTableCommitsEachRowOnce) {
  ASSERT_TRUE(hist_.addTable("ZOVLA", "Ovl_A", 300));
  ASSERT_TRUE(hist_.addTable("ZOVLB", "Ovl_B", 300));
  ASSERT_TRUE(startProxy(1500));
  auto a = args("ZOVLA", "Ovl_A");
  auto b = args("ZOVLB", "Ovl_B");
  HostRun r = host({cmd("rolloff", a, {"1"}), cmd("sleep", {"0.3"}), syncChanged("ZOVLA", "Ovl_A"),
                    cmd("wait-worker", {"1", "60"}), cmd("rolloff", b, {"1"}),
                    cmd("sleep", {"0.3"}), cmd("export", b), cmd("wait-worker", {"2", "60"})});
  EXPECT_EQ(r.statuses("ZWX_ExportHistoryThread"), (std::vector<int>{0, 0})) << r.out;
  EXPECT_EQ(r.statuses("ZWX_SyncHistoryData"), (std::vector<int>{0})) << r.out;
  EXPECT_EQ(r.statuses("ZWX_ExportHistory"), (std::vector<int>{0})) << r.out;
  EXPECT_EQ(r.statuses("worker export 2"), (std::vector<int>{0})) << r.out;
  expectRowsOnce(hist_, "ZOVLA");
  expectRowsOnce(hist_, "ZOVLB");
  // The synchronisation's export succeeded: both files of the old columns are gone.
  EXPECT_EQ(sizeOf(hist_.histDir() + "/ZOVLA"), -1);
  EXPECT_EQ(sizeOf(hist_.histDir() + "/ZOVLA.hdr"), -1);
}

// The host holds the file's lock around a synchronisation that finds a change: the sync's
// export gives up after ZWX_SYNC_LOCK_WAIT and the files are saved, every byte kept.
TEST_F(ExportOverlap, SyncWithTheHostsLockHeldReturnsAndSavesTheFiles) {
  ASSERT_TRUE(hist_.addTable("ZOVLA", "Ovl_A", 300));
  ASSERT_TRUE(startProxy(0));
  off_t size = sizeOf(hist_.histDir() + "/ZOVLA");
  ASSERT_GT(size, 0);
  std::string data = bytesOf(hist_.histDir() + "/ZOVLA");
  HostRun r = host({cmd("lock", {"ZOVLA"}), syncChanged("ZOVLA", "Ovl_A"),
                    cmd("unlock", {"ZOVLA"})},
                   {"ZWX_SYNC_LOCK_WAIT=2"}, false, 60);
  EXPECT_EQ(r.statuses("ZWX_SyncHistoryData"), (std::vector<int>{0})) << r.out;
  EXPECT_EQ(r.statuses("ZWX_UnlockHistoryFile"), (std::vector<int>{0})) << r.out;
  std::string trace = hist_.trace();
  EXPECT_NE(trace.find("The history file lock of ZOVLA was not free within 2000 ms"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("export of history data for table <ZOVLA> failed. Attempt rename"),
            std::string::npos);
  EXPECT_EQ(sizeOf(hist_.histDir() + "/ZOVLA"), -1);
  EXPECT_EQ(sizeOf(hist_.histDir() + "/ZOVLA.prv"), size);
  EXPECT_TRUE(bytesOf(hist_.histDir() + "/ZOVLA.prv") == data);
  EXPECT_GT(sizeOf(hist_.histDir() + "/ZOVLA.prvhdr"), 0);
  SimDb db(hist_.file("whsim.db"));
  ASSERT_TRUE(db.ok());
  EXPECT_TRUE(db.committedIds("ZOVLA").empty());
}

// The worker's export of the table outlasts ZWX_SYNC_LOCK_WAIT: the sync's export gives up
// waiting for it and the files are saved; the worker's export sends every row once.
TEST_F(ExportOverlap, SyncBesideALongExportOfTheTableGivesUpAndSavesTheFiles) {
  ASSERT_TRUE(hist_.addTable("ZOVLA", "Ovl_A", 300));
  ASSERT_TRUE(startProxy(4000));
  off_t size = sizeOf(hist_.histDir() + "/ZOVLA");
  std::string data = bytesOf(hist_.histDir() + "/ZOVLA");
  HostRun r = host({cmd("rolloff", args("ZOVLA", "Ovl_A"), {"1"}), cmd("sleep", {"0.3"}),
                    syncChanged("ZOVLA", "Ovl_A"), cmd("wait-worker", {"1", "60"})},
                   {"ZWX_SYNC_LOCK_WAIT=1"});
  EXPECT_EQ(r.statuses("ZWX_SyncHistoryData"), (std::vector<int>{0})) << r.out;
  EXPECT_EQ(r.statuses("worker export 1"), (std::vector<int>{0})) << r.out;
  EXPECT_NE(hist_.trace().find("did not end within 1000 ms"), std::string::npos);
  EXPECT_EQ(sizeOf(hist_.histDir() + "/ZOVLA.prv"), size);
  EXPECT_TRUE(bytesOf(hist_.histDir() + "/ZOVLA.prv") == data);
  expectRowsOnce(hist_, "ZOVLA");
}

// Exports of different tables are not kept apart: both read their start before either
// records its progress.
TEST_F(ExportOverlap, ExportsOfDifferentTablesRunSideBySide) {
  ASSERT_TRUE(hist_.addTable("ZOVLA", "Ovl_A", 50));
  ASSERT_TRUE(hist_.addTable("ZOVLB", "Ovl_B", 50));
  ASSERT_TRUE(hist_.addTable("ZOVLC", "Ovl_C", 5));
  ASSERT_TRUE(startProxy(1500));
  HostRun r = host({cmd("export", args("ZOVLC", "Ovl_C")),
                    together(args("ZOVLA", "Ovl_A"), args("ZOVLB", "Ovl_B"))},
                   {"HOSTFW_TRACE=*=0x80,zwxinit=0x01,zwxstat=0x90,zwxhsrc=0x11"});
  EXPECT_EQ(r.statuses("ZWX_ExportHistory"), (std::vector<int>{0, 0, 0})) << r.out;
  std::string trace = hist_.trace();
  size_t startA = trace.find("Starting export at 0000000000000000, row 0 for Ovl_A");
  size_t startB = trace.find("Starting export at 0000000000000000, row 0 for Ovl_B");
  size_t doneA = trace.find("key Ovl_A");
  size_t doneB = trace.find("key Ovl_B");
  ASSERT_NE(startA, std::string::npos) << trace;
  ASSERT_NE(startB, std::string::npos) << trace;
  ASSERT_NE(doneA, std::string::npos) << trace;
  ASSERT_NE(doneB, std::string::npos) << trace;
  EXPECT_LT(std::max(startA, startB), std::min(doneA, doneB)) << trace;
  expectRowsOnce(hist_, "ZOVLA");
  expectRowsOnce(hist_, "ZOVLB");
}

// A status-managed direct export of a table the worker is exporting is refused with 100
// while that export still runs, not made to wait behind it.
TEST_F(ExportOverlap, StatusManagedExportOfARunningTableIsRefusedAtOnce) {
  ASSERT_TRUE(hist_.addTable("ZOVLA", "Ovl_A", 50));
  ASSERT_TRUE(startProxy(3000));
  auto a = args("ZOVLA", "Ovl_A");
  std::vector<std::string> managed = a;
  managed.insert(managed.end(), {"--options", "10000000"});
  HostRun r = host({cmd("rolloff", a, {"1"}), cmd("sleep", {"0.3"}), cmd("export", managed),
                    cmd("wait-worker", {"1", "60"})});
  EXPECT_EQ(r.statuses("ZWX_ExportHistory"), (std::vector<int>{RQX_ExportInProgress})) << r.out;
  EXPECT_EQ(r.statuses("worker export 1"), (std::vector<int>{0})) << r.out;
  std::string trace = hist_.trace();
  size_t refused = trace.find("Export in-progress, table ZOVLA");
  size_t ended = trace.find("ZWX_ExportHistory returned final status");
  ASSERT_NE(refused, std::string::npos) << trace;
  ASSERT_NE(ended, std::string::npos) << trace;
  EXPECT_LT(refused, ended);
  expectRowsOnce(hist_, "ZOVLA");
}

}  // namespace
