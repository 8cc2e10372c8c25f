// The export driver's reports to the status manager, in-process against the simulator.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "control/rq_exporter_status.h"
#include "foundation/rq_global_parms.h"
#include "hostfw/ncs_rpc.h"
#include "tests/support/control_host.h"
#include "zwx_client.h"

using namespace ctltest;

namespace {

// One history directory, proxy and listener for the process (start-up happens once).
struct Shared {
  HostHistory hist;
  whsim::WhsimProcess proxy;
  std::string notify;
  // Set only as the last step of SetUp, so a failed assertion there leaves it false and the tests
  // stop at their first line.
  bool ok = false;
};
Shared* g_shared = nullptr;

class ControlEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    g_shared = new Shared;
    Shared& s = *g_shared;
    ASSERT_TRUE(s.hist.addTable("ZCTLR", "Ctl_R", 5));
    ASSERT_TRUE(s.hist.addTable("ZCTLM", "Ctl_M", 25));
    // putenv keeps the pointer it is given, so each string is duplicated and deliberately never
    // freed.
    for (const std::string& e : s.hist.env()) putenv(strdup(e.c_str()));
    // With 10 rows a pass, the 25 rows of ZCTLM need three passes: 10, 10 and 5.
    setenv("ZWX_EXPORTLIMIT", "10", 1);
    std::string why;
    ASSERT_TRUE(s.proxy.Start(whsim::WhsimProcess::DefaultBinary(),
                              {"--db", s.hist.file("whsim.db"), "--seconds", "300"}, &why))
        << why;
    char bound[512] = "";
    // Port 0 lets the system choose a free port; bound receives the actual endpoint, which the
    // exports later pass as their notify address.
    ASSERT_EQ(hostfw_rpc_listen("ip:127.0.0.1[0]", bound, sizeof bound), 0);
    s.notify = bound;
    s.ok = true;
  }
  void TearDown() override {
    hostfw_rpc_stop();
    g_shared->proxy.Stop();
    // g_shared stays: the library's threads may still read its strings; its files go at exit.
    removeTreeAtExit(g_shared->hist.file(""));
  }
};
// Registered during static initialisation, so it is in place before the tests run; the framework
// takes ownership of the object.
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new ControlEnv);

RQX_Status exportTable(unsigned options, const char* table, const char* object) {
  std::string route = g_shared->proxy.ipAddress();
  return ZWX_ExportHistory(options, const_cast<char*>(table), nullptr, nullptr,
                           const_cast<char*>("KCT"), const_cast<char*>(table),
                           const_cast<char*>("DSN1"), const_cast<char*>(object),
                           const_cast<char*>("NODE01"), nullptr, const_cast<char*>("USER1"),
                           &route[0], &g_shared->notify[0], nullptr, nullptr);
}

RQX_Status rolloff(unsigned trigger, const char* table, const char* object, RQX_Status* last) {
  std::string route = g_shared->proxy.ipAddress();
  return ZWX_ExportHistoryThread(trigger, 0, const_cast<char*>(table), nullptr, nullptr,
                                 const_cast<char*>("KCT"), const_cast<char*>(table),
                                 const_cast<char*>("DSN1"), const_cast<char*>(object),
                                 const_cast<char*>("NODE01"), nullptr,
                                 const_cast<char*>("USER1"), &route[0], &g_shared->notify[0],
                                 nullptr, nullptr, last);
}

// A failed lookup is reported with the table name but does not end the test, since EXPECT_TRUE
// carries on.
_STATUSRECORD record(const char* table) {
  _STATUSRECORD r;
  EXPECT_TRUE(TheStatusMgr->snapshot(table, &r)) << table;
  return r;
}

// Polls every 10 ms and counts only the sleeps, so a slow pred stretches the real wait beyond ms.
// The closing call catches a condition that became true during the last sleep.
template <class Pred>
bool waitFor(Pred pred, int ms = 30000) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (pred()) return true;
    usleep(10000);
  }
  return pred();
}

// A status-managed export refused because another export of the table runs does not report
// its end: the running export stays marked as running.
TEST(ControlExport, StartRefusedAsInProgressLeavesTheRunningExportAlone) {
  ASSERT_TRUE(g_shared->ok);
  // Preset to an error so that the later check proves the call stored a success.
  RQX_Status last = RQX_DBError;
  ASSERT_EQ(rolloff(5, "ZCTLR", "Ctl_R", &last), RQX_Success);  // a record, not due
  EXPECT_EQ(last, RQX_Success);
  // Marking the table as running directly in the status manager needs no real export, so the
  // refusal does not depend on timing.
  ASSERT_EQ(TheStatusMgr->exportHistoryStart("ZCTLR"), RQX_Success);  // "another" export
  EXPECT_EQ(exportTable(ZWX_OPT_STATUS_MANAGED, "ZCTLR", "Ctl_R"), RQX_ExportInProgress);
  // Had the refused call reported its end, the state would no longer be running here.
  EXPECT_EQ(record("ZCTLR").exportState, RQ_EXPORT_RUNNING);
  // Closes the start made by hand above, so the table is not left marked as running.
  EXPECT_EQ(TheStatusMgr->exportHistoryFinish("ZCTLR", RQX_Success), RQX_Success);
  // Neither the refused call nor the bare start and finish reports may have committed rows.
  EXPECT_TRUE(SimDb(g_shared->hist.file("whsim.db")).committedIds("ZCTLR").empty());
}

// The worker's export runs in passes of ZWX_EXPORTLIMIT rows, reporting every pass's start
// and end.
TEST(ControlExport, QueuedExportReportsEveryPassOfTheExportLimit) {
  ASSERT_TRUE(g_shared->ok);
  // Capture begins before the rolloff because the worker may log its first messages before that
  // call returns.
  TraceCapture trace("*=0x80,zwxexpt=0x10,zwxstat=0x50");
  RQX_Status last = RQX_DBError;
  // A trigger of 1 makes the export due on this first rolloff, unlike the 5 used in the test
  // above.
  ASSERT_EQ(rolloff(1, "ZCTLM", "Ctl_M", &last), RQX_Success);
  // Waits for the message whatever its status, so a failed export shows up at once in the next
  // check instead of running into the timeout.
  ASSERT_TRUE(waitFor([&] { return trace.contains("ZWX_ExportHistory returned final status"); }));
  EXPECT_TRUE(trace.contains("ZWX_ExportHistory returned final status 0"));
  // The first pass is not a redrive, so three passes log two of these, while starts and finishes
  // number three each.
  EXPECT_EQ(trace.count("Redriving export, KCT.ZCTLM, node "), 2u);
  EXPECT_EQ(trace.count("Entry exportHistoryStart"), 3u);
  EXPECT_EQ(trace.count("Entry exportHistoryFinish"), 3u);
  _STATUSRECORD r = record("ZCTLM");
  EXPECT_EQ(r.exportState, RQ_EXPORT_SUCCEEDED);
  EXPECT_EQ(r.rolloffCounter, 0u);
  std::map<std::string, int> got = SimDb(g_shared->hist.file("whsim.db")).committedIds("ZCTLM");
  // Compares only the ids, not the values the map holds for them: the passes together must have
  // delivered the whole table.
  EXPECT_EQ(keys(got), g_shared->hist.expectedIds("ZCTLM"));
}

}  // namespace
