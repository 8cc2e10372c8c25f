// The export entry points as the monitoring host meets them: libzwx.so loaded with dlopen by
// the host driver, exporting to the warehouse proxy simulator.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>

#include "tests/support/control_host.h"
#include "zwx_status.h"

using namespace ctltest;

namespace {

// The first test opens this path itself. The others leave the choice of library to the host driver
// and pass --lib with ZWX_SEAMS_LIB when a test seam has to be armed.
const std::string kShippedLib = std::string(ZWX_BUILD_DIR) + "/libzwx.so";

// dlvsym finds a name only under the given version node, so an entry point exported without a
// version, or under another one, fails here. The internal names are looked up with plain dlsym,
// most of them both as written and C++-mangled, so that a leak is noticed under either linkage.
TEST(ControlHost, EveryEntryPointIsExportedAtVersion1) {
  // RTLD_NOW resolves every undefined function at load, so a missing dependency shows up here with
  // dlerror() and not at a later call. RTLD_LOCAL keeps the library's symbols out of the test's
  // own scope, and RTLD_NODELETE leaves it mapped.
  void* h = dlopen(kShippedLib.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(h, nullptr) << dlerror();
  for (const char* name : {"ZWX_ExportHistory", "ZWX_ExportHistoryThread",
                           "ZWX_ExportHistoryThreadEVT", "ZWX_Client_Shutdown"})
    EXPECT_NE(dlvsym(h, name, "version_1.0"), nullptr) << name;
  // Nothing of the control's internals is visible.
  for (const char* name : {"initClient", "_Z10initClientjiPv", "ZWX_stopStatusMgr",
                           "_Z17ZWX_stopStatusMgrv", "TheStatusMgr"})
    EXPECT_EQ(dlsym(h, name), nullptr) << name;
}

TEST(ControlHost, PublicHeaderCompilesWithACCompiler) {
  // Two levels of quoting meet here: the doubled backslash leaves \n for the shell's printf to
  // turn into a newline, and the single quotes protect the quotes of the #include. -Werror makes a
  // mere warning in the header fail the test, -fsyntax-only avoids linking, and 2>&1 puts the
  // diagnostics into the pipe.
  std::string cmd = "printf '#include \"zwx_client.h\"\\nint main(void){RQX_Status s = "
                    "ZWX_ExportHistory(0,0,0,0,0,0,0,0,0,0,0,0,0,0,0); ZWX_ExportParms p; "
                    "(void)p; return (int)s + ZWX_Client_Shutdown();}\\n' | cc -std=c99 -Wall "
                    "-Wextra -Werror -fsyntax-only -I" ZWX_SOURCE_DIR "/include -x c - 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  std::string out;
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // The pipe has been read to its end before it is closed, so the compiler cannot block on a full
  // pipe. The status is that of the last command in the pipeline, cc, and the collected
  // diagnostics become the failure message.
  EXPECT_EQ(pclose(p), 0) << out;
}

// Every export entry point returns 75 once start-up found no timer thread.
TEST(ControlHost, StartupWithoutTimerThreadFailsEveryLaterExportWith75) {
  HostHistory hist;
  ASSERT_TRUE(hist.addTable("ZCTLA", "Ctl_A", 5));
  // No simulator runs in this test. The route merely has to be well formed, since start-up fails
  // before an export could use it.
  std::vector<std::string> a = exportArgs("ZCTLA", "Ctl_A", "ip:127.0.0.1[1]");
  // The argument list is built by a lambda called on the spot because --lib and its path must
  // stand before the commands. The two direct exports enclose the roll-off and the event report,
  // so each entry point is covered after the failure and the direct one both at the failure and
  // later.
  HostRun r = runHost(hist.env("ZWX_TEST_SEAMS_ARM=timer-start-fail"),
                      [&] {
                        std::vector<std::string> all = {"--lib", ZWX_SEAMS_LIB};
                        for (auto& s : commands({cmd("export", a), cmd("rolloff", a, {"1"}),
                                                 cmd("event", a, {"4"}), cmd("export", a)}))
                          all.push_back(s);
                        return all;
                      }());
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(r.statuses("ZWX_ExportHistory"), (std::vector<int>{75, 75})) << r.out;
  EXPECT_EQ(r.statuses("ZWX_ExportHistoryThread"), (std::vector<int>{75})) << r.out;
  EXPECT_EQ(r.statuses("ZWX_ExportHistoryThreadEVT"), (std::vector<int>{75})) << r.out;
  // One failure line for four calls that each returned 75: the later three report the remembered
  // result of the first start-up.
  EXPECT_EQ(countOf(hist.trace(), "initTimerMgr failed, initStatus is 75"), 1u);
  EXPECT_EQ(countOf(hist.trace(), "initInfo options"), 1u);  // not retried
}

// Input the host got wrong is refused with 1 before anything is touched: no start-up, no
// progress file, history files unchanged.
TEST(ControlHost, BadInputIsRefusedAndTouchesNothing) {
  HostHistory hist;
  ASSERT_TRUE(hist.addTable("ZCTLA", "Ctl_A", 5));
  struct stat before;
  ASSERT_EQ(stat((hist.histDir() + "/ZCTLA").c_str(), &before), 0);
  std::vector<std::string> good = exportArgs("ZCTLA", "Ctl_A", "ip:127.0.0.1[1]");
  // Returns a copy of the good arguments with one option changed. The list is flat option/value
  // pairs, so the loop steps by 2 and compares option names only, never a value that happens to
  // look like one. An option the list lacks is appended with its value.
  auto with = [&](const std::string& opt, const std::string& value) {
    std::vector<std::string> a = good;
    for (size_t i = 0; i + 1 < a.size(); i += 2)
      if (a[i] == opt) {
        a[i + 1] = value;
        return a;
      }
    a.push_back(opt);
    a.push_back(value);
    return a;
  };
  // Written out by hand because with() can replace or add an option but cannot remove one.
  std::vector<std::string> noTable = {"--hist", "ZCTLA", "--route", "ip:127.0.0.1[1]"};
  std::vector<std::string> managedLong = with("--table", "TWELVE_CHARS");
  managedLong.insert(managedLong.end(), {"--options", "10000000"});
  // call is the label under which the driver reports the command's status. It must fit the kind of
  // command, as the results are looked up by it further down.
  struct Case {
    std::vector<std::string> command;
    const char* call;
  } cases[] = {
      {cmd("rolloff", noTable, {"3"}), "ZWX_ExportHistoryThread"},
      {cmd("event", noTable, {"3"}), "ZWX_ExportHistoryThreadEVT"},
      {cmd("rolloff", with("--table", ""), {"3"}), "ZWX_ExportHistoryThread"},
      {cmd("rolloff", with("--table", "ELEVENCHARS"), {"3"}), "ZWX_ExportHistoryThread"},
      {cmd("event", with("--appl", "APPLNAME_11"), {"3"}), "ZWX_ExportHistoryThreadEVT"},
      {cmd("rolloff", with("--node", std::string(40, 'N')), {"3"}), "ZWX_ExportHistoryThread"},
      {cmd("rolloff", with("--msvr", std::string(40, 'M')), {"3"}), "ZWX_ExportHistoryThread"},
      {cmd("rolloff", with("--hist", "../ZCTLA"), {"3"}), "ZWX_ExportHistoryThread"},
      {cmd("event", with("--meta", "/etc/passwd"), {"3"}), "ZWX_ExportHistoryThreadEVT"},
      {cmd("rolloff", with("--rename", "a/../../x"), {"3"}), "ZWX_ExportHistoryThread"},
      // A name the export would refuse each time the table is due is refused when reported.
      {cmd("rolloff", with("--hist", std::string(5000, 'H')), {"3"}), "ZWX_ExportHistoryThread"},
      {cmd("event", with("--hist", std::string(5000, 'H')), {"3"}), "ZWX_ExportHistoryThreadEVT"},
      {cmd("rolloff", with("--meta", std::string(600, 'M')), {"3"}), "ZWX_ExportHistoryThread"},
      {cmd("rolloff", good, {"0"}), "ZWX_ExportHistoryThread"},
      {cmd("event", good, {"0"}), "ZWX_ExportHistoryThreadEVT"},
      {cmd("export", with("--hist", "")), "ZWX_ExportHistory"},
      {cmd("export", with("--hist", "/tmp/ZCTLA")), "ZWX_ExportHistory"},
      {cmd("export", with("--meta", "../../ZCTLA.hdr")), "ZWX_ExportHistory"},
      // A status-managed direct export needs a table name a status record can key.
      {cmd("export", managedLong), "ZWX_ExportHistory"},
  };
  std::vector<std::vector<std::string>> all;
  for (const Case& c : cases) all.push_back(c.command);
  // All cases share one host run, so the single check for a missing start-up at the end speaks for
  // every one of them.
  HostRun r = runHost(hist.env(), commands(all));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  // Statuses come back grouped by entry point, in call order, so each name needs its own running
  // index. The first case (rolloff) takes ZWX_ExportHistoryThread[0], the second (event)
  // ZWX_ExportHistoryThreadEVT[0], the third (rolloff) ZWX_ExportHistoryThread[1]. The case number
  // in a failure message is this index, not the row of the table.
  std::map<std::string, size_t> seen;
  for (const Case& c : cases) {
    std::vector<int> s = r.statuses(c.call);
    size_t i = seen[c.call]++;
    // A host that ended early reports fewer statuses; this stops the test before s[i] reads past
    // the end.
    ASSERT_LT(i, s.size()) << r.out;
    EXPECT_EQ(s[i], 1) << c.call << " case " << i << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("last export status of ZCTLA: 0"), std::string::npos);  // untouched
  struct stat after, cfg;
  ASSERT_EQ(stat((hist.histDir() + "/ZCTLA").c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  // A stat that fails means the progress file does not exist.
  EXPECT_NE(stat((hist.histDir() + "/zwxexp.cfg").c_str(), &cfg), 0);
  EXPECT_EQ(countOf(hist.trace(), "initInfo options"), 0u);
  EXPECT_NE(hist.trace().find("Required input parm tablename is invalid."), std::string::npos);
}

// ---- with the warehouse proxy simulator -------------------------------------------------

class WithProxy : public ::testing::Test {
 protected:
  // Reports the reason itself and returns the outcome, because a fatal ASSERT cannot be used in a
  // function that returns a value. Callers wrap the call in ASSERT_TRUE to stop there. The extra
  // options follow the common ones.
  bool startProxy(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--db", hist_.file("whsim.db"), "--seconds", "300"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string why;
    bool ok = proxy_.Start(whsim::WhsimProcess::DefaultBinary(), args, &why);
    EXPECT_TRUE(ok) << why;
    return ok;
  }
  // Meaningful once startProxy has succeeded, which is why the tests build their export arguments
  // after it.
  std::string route() const { return proxy_.ipAddress(); }
  // Each call is a separate run of the driver: what the library held in memory is gone at the next
  // call, while the files in hist_ remain. A test that arms a seam through env must also pass
  // seams = true, so that the library with the seams is loaded.
  HostRun host(const std::vector<std::vector<std::string>>& cmds, const std::string& env = "",
               bool seams = false) {
    std::vector<std::string> args;
    if (seams) {
      args.push_back("--lib");
      args.push_back(ZWX_SEAMS_LIB);
    }
    args.push_back("--listen");
    for (auto& s : commands(cmds)) args.push_back(s);
    HostRun r = runHost(hist_.env(env), args);
    // 0 or 1 as the driver ends; anything else (a sanitizer's report, a signal) is a fault.
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << "exit " << r.exitCode << "\n" << r.out;
    return r;
  }
  // The check on the database matters to callers that expect an empty result: without it, a
  // database that did not open could look like a table with no committed rows.
  std::map<std::string, int> committed(const std::string& table) {
    SimDb db(hist_.file("whsim.db"));
    EXPECT_TRUE(db.ok());
    return db.committedIds(table);
  }
  // Declared before proxy_ on purpose: members are destroyed in reverse order, so the simulator
  // object goes first, while the history object that names its database file still exists.
  HostHistory hist_;
  whsim::WhsimProcess proxy_;
};

TEST_F(WithProxy, DirectExportLandsTheManifestRowsAndASecondRunSendsNothing) {
  ASSERT_TRUE(hist_.addTable("ZCTLA", "Ctl_A", 40));
  ASSERT_TRUE(hist_.addTable("ZCTLB", "Ctl_B", 30, {histwriter::Damage::garbage(9, 10)}));
  ASSERT_TRUE(startProxy());
  auto a = exportArgs("ZCTLA", "Ctl_A", route());
  auto b = exportArgs("ZCTLB", "Ctl_B", route());
  HostRun r = host({cmd("export", a), cmd("export", b)});
  EXPECT_EQ(r.statuses("ZWX_ExportHistory"), (std::vector<int>{0, 0})) << r.out;
  expectRowsOnce(hist_, "ZCTLA");
  expectRowsOnce(hist_, "ZCTLB");
  // The reader recovers behind the damaged stretch.
  EXPECT_LT(hist_.expectedIds("ZCTLB").size(), 30u);
  EXPECT_GT(hist_.expectedIds("ZCTLB").size(), 20u);
  // A new host run remembers nothing of the first, so it can know what was sent only from the
  // progress kept on disk.
  HostRun again = host({cmd("export", a), cmd("export", b)});
  EXPECT_EQ(again.statuses("ZWX_ExportHistory"), (std::vector<int>{0, 0})) << again.out;
  expectRowsOnce(hist_, "ZCTLA");
  expectRowsOnce(hist_, "ZCTLB");
}

TEST_F(WithProxy, TwoThreadsExportingBeforeStartupRunItOnce) {
  ASSERT_TRUE(hist_.addTable("ZCTLA", "Ctl_A", 20));
  ASSERT_TRUE(startProxy());
  HostRun r = host({cmd("export-parallel", exportArgs("ZCTLA", "Ctl_A", route()), {"2"})});
  // Both waited for the one start-up; the one that found the connection being made by the
  // other fails at once with RQX_ConnectionFailed rather than wait for it.
  std::vector<int> s = r.statuses("ZWX_ExportHistory[thread 1]");
  for (int st : r.statuses("ZWX_ExportHistory[thread 2]")) s.push_back(st);
  ASSERT_EQ(s.size(), 2u) << r.out;
  // Either thread may be the one that succeeds; sorting puts the 0 first, so the checks need not
  // know which.
  std::sort(s.begin(), s.end());
  EXPECT_EQ(s[0], 0) << r.out;
  EXPECT_TRUE(s[1] == 0 || s[1] == RQX_ConnectionFailed) << r.out;
  EXPECT_EQ(countOf(hist_.trace(), "initInfo options"), 1u);
  // When both ran, the second export of the table started where the first one's progress
  // ended.
  expectRowsOnce(hist_, "ZCTLA");
}

TEST_F(WithProxy, RolloffTrigger3QueuesOnTheThirdReportAndRefusesTheFourth) {
  ASSERT_TRUE(hist_.addTable("ZCTLA", "Ctl_A", 25));
  // The delayed callback keeps the export begun by the third report unfinished while the fourth
  // arrives, which is what makes the fourth get 100.
  ASSERT_TRUE(startProxy({"--callback-delay-ms", "1500"}));
  auto a = exportArgs("ZCTLA", "Ctl_A", route());
  // Three reports reach the trigger of 3, the fourth is refused, and the wait lets the export
  // finish. The last report is accepted again, but as the first of a new count it starts no second
  // export.
  HostRun r = host({cmd("rolloff", a, {"3"}), cmd("rolloff", a, {"3"}), cmd("rolloff", a, {"3"}),
                    cmd("rolloff", a, {"3"}), cmd("wait-worker", {"1", "60"}),
                    cmd("rolloff", a, {"3"})});
  EXPECT_EQ(r.statuses("ZWX_ExportHistoryThread"), (std::vector<int>{0, 0, 0, 100, 0})) << r.out;
  EXPECT_EQ(r.statuses("worker export 1"), (std::vector<int>{0})) << r.out;
  EXPECT_NE(r.out.find("last export status of ZCTLA: 0"), std::string::npos);
  expectRowsOnce(hist_, "ZCTLA");
}

TEST_F(WithProxy, PureEventTableIsExportedByItsBatchTimer) {
  ASSERT_TRUE(hist_.addTable("ZCTLE", "Ctl_E", 15));
  ASSERT_TRUE(startProxy());
  auto a = exportArgs("ZCTLE", "Ctl_E", route());
  // The batch-wait seam exists in the seams library, hence the final true. Two reports are made
  // but one worker export is awaited, and the trace line checked below ties it to the timer.
  HostRun r = host({cmd("event", a, {"10"}), cmd("event", a, {"5"}), cmd("sleep", {"0.2"}),
                    cmd("wait-worker", {"1", "60"})},
                   "ZWX_TEST_SEAMS_ARM=batch-wait=2", true);
  EXPECT_EQ(r.statuses("ZWX_ExportHistoryThreadEVT"), (std::vector<int>{0, 0})) << r.out;
  EXPECT_EQ(r.statuses("worker export 1"), (std::vector<int>{0})) << r.out;
  EXPECT_NE(hist_.trace().find("Added event timer"), std::string::npos);
  expectRowsOnce(hist_, "ZCTLE");
}

TEST_F(WithProxy, DueTablesAreExportedInTheOrderTheyBecameDue) {
  ASSERT_TRUE(hist_.addTable("ZCTLA", "Ctl_A", 10));
  ASSERT_TRUE(hist_.addTable("ZCTLB", "Ctl_B", 10));
  ASSERT_TRUE(hist_.addTable("ZCTLC", "Ctl_C", 10));
  ASSERT_TRUE(startProxy({"--callback-delay-ms", "300"}));
  auto a = exportArgs("ZCTLA", "Ctl_A", route());
  auto b = exportArgs("ZCTLB", "Ctl_B", route());
  auto c = exportArgs("ZCTLC", "Ctl_C", route());
  // ZCTLC is reported first but with a trigger of 2, so it becomes due at the fourth call, after
  // ZCTLA and ZCTLB, which are due at their only report. The expected order A, B, C therefore
  // differs from the order of first reports.
  HostRun r = host({cmd("rolloff", c, {"2"}), cmd("rolloff", a, {"1"}), cmd("rolloff", b, {"1"}),
                    cmd("rolloff", c, {"2"}), cmd("wait-worker", {"3", "60"})});
  EXPECT_EQ(r.statuses("ZWX_ExportHistoryThread"), (std::vector<int>{0, 0, 0, 0})) << r.out;
  SimDb db(hist_.file("whsim.db"));
  EXPECT_EQ(db.requestTables(), (std::vector<std::string>{"ZCTLA", "ZCTLB", "ZCTLC"}));
  for (const char* t : {"ZCTLA", "ZCTLB", "ZCTLC"}) expectRowsOnce(hist_, t);
}

TEST_F(WithProxy, ShutdownEndsTheWorkerAfterItsCurrentExportAndDropsTheQueue) {
  ASSERT_TRUE(hist_.addTable("ZCTLA", "Ctl_A", 10));
  ASSERT_TRUE(hist_.addTable("ZCTLB", "Ctl_B", 10));
  ASSERT_TRUE(hist_.addTable("ZCTLC", "Ctl_C", 10));
  ASSERT_TRUE(startProxy({"--callback-delay-ms", "5000"}));
  // After 1 second the export of ZCTLA is still waiting for a callback delayed by 5 seconds, so
  // the shutdown arrives in the middle of it with ZCTLB and ZCTLC queued. The closing half second
  // gives a wrongly started next export time to show in the simulator's database.
  HostRun r = host({cmd("rolloff", exportArgs("ZCTLA", "Ctl_A", route()), {"1"}),
                    cmd("rolloff", exportArgs("ZCTLB", "Ctl_B", route()), {"1"}),
                    cmd("rolloff", exportArgs("ZCTLC", "Ctl_C", route()), {"1"}),
                    cmd("sleep", {"1"}), cmd("shutdown", {}), cmd("wait-worker", {"1", "30"}),
                    cmd("sleep", {"0.5"})});
  EXPECT_EQ(r.statuses("ZWX_Client_Shutdown"), (std::vector<int>{0})) << r.out;
  EXPECT_EQ(r.statuses("worker export 1"), (std::vector<int>{102})) << r.out;
  // The 2 are ZCTLB and ZCTLC; ZCTLA has already left the queue for the worker.
  EXPECT_NE(hist_.trace().find("requests on queue: 2"), std::string::npos) << hist_.trace();
  SimDb db(hist_.file("whsim.db"));
  EXPECT_EQ(db.requestTables(), (std::vector<std::string>{"ZCTLA"}));
  EXPECT_TRUE(committed("ZCTLB").empty());
}

TEST_F(WithProxy, ShutdownAsTheFirstCallStartsNothingAndLaterExportsEndWith102) {
  ASSERT_TRUE(hist_.addTable("ZCTLA", "Ctl_A", 10));
  ASSERT_TRUE(startProxy());
  // Both commands run in the same host, so the export meets the state left by a shutdown that had
  // nothing to end.
  HostRun r = host({cmd("shutdown", {}), cmd("export", exportArgs("ZCTLA", "Ctl_A", route()))});
  EXPECT_EQ(r.statuses("ZWX_Client_Shutdown"), (std::vector<int>{0})) << r.out;
  EXPECT_EQ(r.statuses("ZWX_ExportHistory"), (std::vector<int>{RQX_ClientShutdown})) << r.out;
  std::string trace = hist_.trace();
  size_t unavailable = trace.find(" RQExporterStatus object is unavailable!");
  ASSERT_NE(unavailable, std::string::npos) << trace;
  EXPECT_GT(trace.find("initInfo options"), unavailable);  // start-up came with the export
  EXPECT_TRUE(committed("ZCTLA").empty());
}

TEST_F(WithProxy, FaultInsideTheJobIsAnAbendAndTheNextExportSendsTheSameRows) {
  ASSERT_TRUE(hist_.addTable("ZCTLA", "Ctl_A", 20));
  ASSERT_TRUE(startProxy());
  auto a = exportArgs("ZCTLA", "Ctl_A", route());
  // Both exports run in one host, so the second status also shows that the process survived the
  // fault. The seam acts on the first export alone: 4, then 0.
  HostRun r = host({cmd("export", a), cmd("export", a)}, "ZWX_TEST_SEAMS_ARM=export-fault=0",
                   true);
  EXPECT_EQ(r.statuses("ZWX_ExportHistory"), (std::vector<int>{4, 0})) << r.out;
  EXPECT_EQ(countOf(hist_.trace(), "Abend detected"), 1u);
  // Had the failed export recorded progress, the second would have skipped rows; had it left rows
  // committed, they would now be there twice.
  expectRowsOnce(hist_, "ZCTLA");
}

}  // namespace
