/*
 * Runs the status manager with its real queue, worker and timers, but with a stub in place of the
 * export. A test reports a table, the manager counts the report and queues a request when the
 * table is due, and the worker then calls the stub, which reports start and finish back to the
 * manager. The test thread holds the stub to freeze the worker in mid-export and polls for what
 * the worker does later. The stub is one global object shared by the test and worker threads, and
 * the fixture resets it for a new manager. The request-record tests call static functions and need
 * no manager.
 */
#include "control/rq_exporter_status.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rq_timer.h"
#include "tests/support/trace_capture.h"

namespace {

// Polls about every 5 ms, so 10000 means up to 2000 sleeps. The time spent inside pred is not
// counted, and a last check after the final sleep catches a change that came during it.
template <class Pred>
bool waitFor(Pred pred, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 5) {
    if (pred()) return true;
    usleep(5000);
  }
  return pred();
}

// The export the worker runs in these tests: it reports start and end to the manager the way
// the export driver does, and can be held until the test releases it.
struct StubExport {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;  // tables, in the order the worker ran them
  std::vector<RQX_Status> startResults;
  // Set before the report that makes a table due; set later, the worker might already have passed
  // the wait.
  bool hold = false;
  // Above 0 from after the start report until the hold ends. It drops before the finish report, so
  // a test that needs the final state has to wait for exportState instead.
  int running = 0;
  RQX_Status result = RQX_Success;
  RQExporterStatus* mgr = nullptr;

  void reset(RQExporterStatus* m) {
    std::lock_guard<std::mutex> g(mu);
    calls.clear();
    startResults.clear();
    hold = false;
    running = 0;
    result = RQX_Success;
    mgr = m;
  }
  void setHold(bool h) {
    std::lock_guard<std::mutex> g(mu);
    hold = h;
    cv.notify_all();
  }
  size_t callCount() {
    std::lock_guard<std::mutex> g(mu);
    return calls.size();
  }
  bool isRunning() {
    std::lock_guard<std::mutex> g(mu);
    return running > 0;
  }
};
StubExport g_stub;

// The stub's mutex is released around both calls into the manager, so it is not held while the
// manager lock is taken. The table is recorded before the start report: a test that sees
// callCount() rise may still find the record QUEUED, while isRunning() means the start report has
// returned.
RQX_Status stubExport(const ZWX_ExportParms* r) {
  RQExporterStatus* m;
  {
    std::lock_guard<std::mutex> g(g_stub.mu);
    m = g_stub.mgr;
    g_stub.calls.push_back(r->tablename);
  }
  RQX_Status s = m->exportHistoryStart(r->tablename);
  std::unique_lock<std::mutex> l(g_stub.mu);
  g_stub.startResults.push_back(s);
  g_stub.running++;
  // The 20 second limit lets the worker go on even if nobody releases the hold.
  g_stub.cv.wait_for(l, std::chrono::seconds(20), [] { return !g_stub.hold; });
  g_stub.running--;
  // Read after the hold ends, so a result set while the export is held still counts for that
  // export.
  RQX_Status result = g_stub.result;
  l.unlock();
  // A refused start means this run does not own the table's RUNNING state, so it must not report a
  // finish.
  if (s == RQX_Success) m->exportHistoryFinish(r->tablename, result);
  return result;
}

// A caller's record as the queued entry points fill it.
struct Request {
  // The pointers in p lead into this object's own strings. Copying a Request would leave the copy
  // pointing into the original, and assigning a new text to a string may move its buffer, so the
  // pointer has to be set again afterwards.
  ZWX_ExportParms p{};
  std::string hist, meta, route, notify;
  explicit Request(const char* table, const char* histfile = "TBL", const char* route_ = "ip:1") {
    hist = histfile;
    route = route_;
    notify = "ip:127.0.0.1[9]";
    p.options = ZWX_OPT_STATUS_MANAGED;
    p.histfile = &hist[0];
    p.warehouseProxyAddr = &route[0];
    p.ipNotifySocket = &notify[0];
    snprintf(p.tablename, sizeof p.tablename, "%s", table);
    snprintf(p.applname, sizeof p.applname, "%s", "APP");
    fixLength();
  }
  // Adds up the bytes a packed copy needs, a terminator for each string and nothing for a NULL.
  // The default request gives 4 for "TBL", 5 for "ip:1" and 16 for the notify address, 25 in
  // total. Call it again after changing a string, because the copy refuses a length that is too
  // small.
  void fixLength() {
    p.parms_buff_len = 0;
    for (char* s : {p.histfile, p.metafile, p.renamefile, p.odbcDatasource, p.odbcTablename,
                    p.parms, p.targetUserid, p.warehouseProxyAddr, p.ipNotifySocket,
                    p.localLBHost})
      if (s != nullptr) p.parms_buff_len += static_cast<uint32_t>(strlen(s) + 1);
  }
};

// Managers that timers may still reach stay alive for the process (the real one never ends).
RQExporterStatus* g_kept[32];
int g_keptCount = 0;

class StatusMgr : public ::testing::Test {
 protected:
  // The stub export is installed before the manager exists, because constructing the manager
  // starts its worker.
  void SetUp() override {
    initTimerMgr();
    rqTestSetWorkerExport(stubExport);
    rqTestSetBatchWait(0);
    mgr_ = RQCNEW(RQExporterStatus, "RQExporterStatus");
    g_stub.reset(mgr_);
  }
  // The hold is released first so that a worker still inside the stub can finish. The export hook
  // is put back last; cleared earlier, a request still being run could reach the real export.
  void TearDown() override {
    g_stub.setHold(false);
    if (keep_) {
      mgr_->stopExportThread();
      g_kept[g_keptCount++] = mgr_;
    } else {
      delete mgr_;
    }
    rqTestSetWorkerExport(nullptr);
    rqTestSetBatchWait(0);
  }
  _STATUSRECORD rec(const char* table) {
    _STATUSRECORD r;
    EXPECT_TRUE(mgr_->snapshot(table, &r)) << table;
    return r;
  }
  // The Request is destroyed on return, often before the worker gets to it, so these tests also
  // depend on the manager queueing its own copy.
  RQX_Status rolloff(unsigned trigger, const char* table, int32_t* last = nullptr) {
    Request r(table);
    int32_t dummy;
    return mgr_->exportHistoryStatus(trigger, &r.p, last != nullptr ? last : &dummy);
  }
  RQExporterStatus* mgr_ = nullptr;
  bool keep_ = false;
};

TEST_F(StatusMgr, RolloffTriggerQueuesOnThirdReportAndRefusesWhileExporting) {
  g_stub.setHold(true);
  // Preset to a failure, so the check below proves that the first report really writes RQX_Success
  // for a table with no finished export.
  int32_t last = RQX_DBError;
  EXPECT_EQ(rolloff(3, "ROLL1", &last), RQX_Success);
  EXPECT_EQ(last, RQX_Success);
  EXPECT_EQ(rolloff(3, "ROLL1"), RQX_Success);
  EXPECT_EQ(rec("ROLL1").exportState, RQ_EXPORT_NEW);
  EXPECT_EQ(g_stub.callCount(), 0u);
  EXPECT_EQ(rolloff(3, "ROLL1"), RQX_Success);
  ASSERT_TRUE(waitFor([] { return g_stub.isRunning(); }));
  EXPECT_EQ(rec("ROLL1").exportState, RQ_EXPORT_RUNNING);
  EXPECT_EQ(rolloff(3, "ROLL1"), RQX_ExportInProgress);
  // The refused report is still counted, 3 + 1 = 4. The successful finish then clears the whole
  // count, including the report that came in during the export.
  EXPECT_EQ(rec("ROLL1").rolloffCounter, 4u);
  g_stub.setHold(false);
  ASSERT_TRUE(waitFor([&] { return rec("ROLL1").exportState == RQ_EXPORT_SUCCEEDED; }));
  EXPECT_EQ(rec("ROLL1").rolloffCounter, 0u);
  EXPECT_EQ(g_stub.callCount(), 1u);
}

TEST_F(StatusMgr, FailedExportKeepsCounterSoNextReportQueuesAgain) {
  g_stub.result = RQX_DBError;
  for (int i = 0; i < 3; ++i) rolloff(3, "ROLL2");
  ASSERT_TRUE(waitFor([&] { return rec("ROLL2").exportState == RQ_EXPORT_FAILED; }));
  EXPECT_EQ(rec("ROLL2").rolloffCounter, 3u);
  int32_t last = RQX_Success;
  // Changed after FAILED is seen. The stub reads its result before reporting the finish, so the
  // first export cannot pick up the new value. The next report makes the count 4, still at or
  // above the trigger of 3, and queues at once.
  g_stub.result = RQX_Success;
  EXPECT_EQ(rolloff(3, "ROLL2", &last), RQX_Success);
  EXPECT_EQ(last, RQX_DBError);  // the last finished export's status
  ASSERT_TRUE(waitFor([] { return g_stub.callCount() == 2; }));
}

TEST_F(StatusMgr, ChangedTriggerIsAdoptedBeforeTheCompare) {
  TraceCapture trace("zwxstat=0x10");
  EXPECT_EQ(rolloff(3, "ROLL3"), RQX_Success);
  // The count is now 2: due under the new trigger of 1, but not under the old one of 3.
  EXPECT_EQ(rolloff(1, "ROLL3"), RQX_Success);
  EXPECT_TRUE(trace.contains("Using new trigger 1, old value was 3, table ROLL3"));
  ASSERT_TRUE(waitFor([] { return g_stub.callCount() == 1; }));
}

TEST_F(StatusMgr, DueTablesRunInTheOrderTheyBecameDue) {
  g_stub.setHold(true);
  rolloff(1, "FIRST");
  ASSERT_TRUE(waitFor([] { return g_stub.isRunning(); }));
  // THIRD is reported before SECOND but reaches its trigger of 2 after it. The queue follows the
  // moment a table becomes due, not its first report.
  rolloff(2, "THIRD");
  rolloff(1, "SECOND");
  rolloff(2, "THIRD");
  g_stub.setHold(false);
  ASSERT_TRUE(waitFor([] { return g_stub.callCount() == 3; }));
  std::lock_guard<std::mutex> g(g_stub.mu);
  EXPECT_EQ(g_stub.calls, (std::vector<std::string>{"FIRST", "SECOND", "THIRD"}));
}

TEST_F(StatusMgr, ShutdownEndsWorkerAfterCurrentExportAndDropsTheQueue) {
  TraceCapture trace;
  g_stub.setHold(true);
  rolloff(1, "SHUT1");
  ASSERT_TRUE(waitFor([] { return g_stub.isRunning(); }));
  rolloff(1, "SHUT2");
  rolloff(1, "SHUT3");
  rolloff(1, "SHUT4");
  // SHUT1 has already left the queue for the worker, so three of the four requests remain.
  EXPECT_EQ(mgr_->queuedRequests(), 3u);
  EXPECT_EQ(mgr_->stopExportThread(), RQX_Success);
  g_stub.setHold(false);
  ASSERT_TRUE(waitFor([&] {
    return trace.contains("Exiting function clientExportThread, quit: 1, requests on queue: 3");
  }));
  // Gives a wrongly started second export time to show up before the count is checked.
  usleep(100 * 1000);
  EXPECT_EQ(g_stub.callCount(), 1u);
  // Reports still count and queue, but nothing runs them.
  EXPECT_EQ(rolloff(1, "SHUT5"), RQX_Success);
  EXPECT_EQ(mgr_->queuedRequests(), 4u);
}

TEST_F(StatusMgr, StartAndFinishTransitions) {
  EXPECT_EQ(mgr_->exportHistoryStart("NOREC"), RQX_NotFound);
  EXPECT_EQ(mgr_->exportHistoryFinish("NOREC", RQX_Success), RQX_NotFound);
  EXPECT_EQ(mgr_->exportHistoryStart(nullptr), RQX_InvalidParameter);
  EXPECT_EQ(mgr_->exportHistoryStart(""), RQX_InvalidParameter);
  // Eleven characters, one over the limit. The name is refused before any lookup, hence
  // RQX_InvalidParameter and not RQX_NotFound.
  EXPECT_EQ(mgr_->exportHistoryStart("ELEVENCHARS"), RQX_InvalidParameter);
  // One report of five leaves the worker idle, so the test can make the driver's start and finish
  // calls itself.
  EXPECT_EQ(rolloff(5, "TRANS"), RQX_Success);  // a record, not due
  EXPECT_EQ(mgr_->exportHistoryStart("TRANS"), RQX_Success);
  EXPECT_EQ(mgr_->exportHistoryStart("TRANS"), RQX_ExportInProgress);
  // Reaching the export limit ends a pass, not the export. The record stays RUNNING, yet the next
  // start is accepted where the repeated one above was refused, so exportState alone does not
  // decide that.
  EXPECT_EQ(mgr_->exportHistoryFinish("TRANS", RQX_ExportLimitReached), RQX_Success);
  EXPECT_EQ(rec("TRANS").exportState, RQ_EXPORT_RUNNING);
  EXPECT_EQ(mgr_->exportHistoryStart("TRANS"), RQX_Success);  // the next pass of the export
  EXPECT_EQ(mgr_->exportHistoryFinish("TRANS", RQX_Success), RQX_Success);
  EXPECT_EQ(rec("TRANS").exportState, RQ_EXPORT_SUCCEEDED);
}

// 65536 is the telling case: cut to 16 bits it would be 0 and read as success. One report before
// the loop and five inside it make 6, below the trigger of 9, so no export is queued to change the
// state set by the finish.
TEST_F(StatusMgr, StatusOutside16BitsNeverReadsBackAsSuccess) {
  struct Case {
    long in;
    int32_t last;
  } cases[] = {{RQX_DBError, RQX_DBError}, {65536, 0xFFFF}, {-1, 0xFFFF}, {0xFFFF, 0xFFFF},
               {0x7FFFFFFF, 0xFFFF}};
  rolloff(9, "SAT");
  for (const Case& c : cases) {
    mgr_->exportHistoryFinish("SAT", c.in);
    int32_t last = RQX_Success;
    rolloff(9, "SAT", &last);
    EXPECT_EQ(last, c.last) << c.in;
    EXPECT_EQ(rec("SAT").exportState, RQ_EXPORT_FAILED);
  }
}

TEST_F(StatusMgr, WorkerThatCouldNotStartRefusesDueRequests) {
  delete mgr_;
  TraceCapture trace;
  // The failure is switched on just around the constructor, which is where the worker is started.
  rqTestFailWorkerStart(true);
  mgr_ = RQCNEW(RQExporterStatus, "RQExporterStatus");
  rqTestFailWorkerStart(false);
  // SetUp gave the stub the manager deleted above, so it needs the new one.
  g_stub.reset(mgr_);
  EXPECT_TRUE(trace.contains("Unable to create warehouse thread, error code"));
  EXPECT_EQ(rolloff(2, "NOWORK"), RQX_Success);
  EXPECT_EQ(rolloff(2, "NOWORK"), RQX_InternalError);
  EXPECT_TRUE(trace.contains("Export for NOWORK aborted due to internal error."));
  // The due report is refused but its count is kept and the state stays NEW, so the table is still
  // due at its next report.
  EXPECT_EQ(rec("NOWORK").rolloffCounter, 2u);
  EXPECT_EQ(rec("NOWORK").exportState, RQ_EXPORT_NEW);
}

TEST_F(StatusMgr, BadReportsAreRefusedWithoutARecord) {
  Request longName("TWELVECHARSX");
  int32_t last = RQX_Success;
  EXPECT_EQ(mgr_->exportHistoryStatus(1, &longName.p, &last), RQX_InvalidParameter);
  EXPECT_EQ(last, RQX_InternalError);
  Request empty("");
  EXPECT_EQ(mgr_->exportHistoryStatusEVT(1, 0, &empty.p, &last), RQX_InvalidParameter);
  EXPECT_EQ(mgr_->exportHistoryStatus(1, nullptr, &last), RQX_InvalidParameter);
  _STATUSRECORD r;
  // Looks for the long name cut to the ten characters a record can key, in case it was shortened
  // and not refused.
  EXPECT_FALSE(mgr_->snapshot("TWELVECHAR", &r));
  EXPECT_EQ(g_stub.callCount(), 0u);
}

// A record made by a roll-off report keeps no request copy, which a pure-event report needs to
// compare with. The last status is still filled in before the error is returned.
TEST_F(StatusMgr, PureEventOnRolloffRecordIsAnInternalError) {
  TraceCapture trace;
  rolloff(5, "MIXED");
  Request r("MIXED");
  int32_t last = RQX_DBError;
  EXPECT_EQ(mgr_->exportHistoryStatusEVT(4, 0, &r.p, &last), RQX_InternalError);
  EXPECT_EQ(last, RQX_Success);
  EXPECT_TRUE(trace.contains("Expected pointer for statusRec exportParms is NULL!"));
}

// ---- pure-event tables: the batch timer -------------------------------------------------

class PureEvent : public StatusMgr {
 protected:
  // The base SetUp has to run first because it creates the manager that TheStatusMgr is pointed
  // at.
  void SetUp() override {
    StatusMgr::SetUp();
    keep_ = true;  // its timers name its records
    TheStatusMgr = mgr_;
  }
  void TearDown() override {
    TheStatusMgr = nullptr;
    StatusMgr::TearDown();
  }
  RQX_Status event(unsigned rows, const char* table) {
    Request r(table);
    int32_t last;
    return mgr_->exportHistoryStatusEVT(rows, 7, &r.p, &last);
  }
};

TEST_F(PureEvent, FirstReportStartsTheBatchTimerWithTheNormalWait) {
  TraceCapture trace("zwxstat=0x10");
  EXPECT_EQ(event(5, "EVTW"), RQX_Success);
  _STATUSRECORD r = rec("EVTW");
  EXPECT_EQ(r.timer_running, 1);
  EXPECT_EQ(r.batch_rowcnt, 5u);
  EXPECT_EQ(r.pureEventType, 1);
  EXPECT_NE(r.timer_handle, 0u);
  EXPECT_TRUE(trace.contains("interval 1800, for EVTW"));
  // 5 + 3 = 8 rows exceed the trigger of 7 that event() passes, yet nothing is queued: rows are
  // counted for the batch, not compared with the trigger.
  EXPECT_EQ(event(3, "EVTW"), RQX_Success);
  EXPECT_EQ(rec("EVTW").batch_rowcnt, 8u);
  EXPECT_EQ(g_stub.callCount(), 0u);  // a report never queues
}

TEST_F(PureEvent, OnlyTheTimerQueuesAndAPopWhileQueuedReturns100) {
  rqTestSetBatchWait(1);
  g_stub.setHold(true);
  EXPECT_EQ(event(5, "EVT1"), RQX_Success);
  EXPECT_EQ(g_stub.callCount(), 0u);
  ASSERT_TRUE(waitFor([] { return g_stub.isRunning(); }));
  _STATUSRECORD r = rec("EVT1");
  EXPECT_EQ(r.exportState, RQ_EXPORT_RUNNING);
  EXPECT_EQ(r.batch_rowcnt, 0u);
  EXPECT_EQ(r.timer_running, 0);
  // Called by hand in place of a timer pop. With the export held, the table cannot be queued a
  // second time.
  EXPECT_EQ(mgr_->eventTimerExpired("EVT1"), RQX_ExportInProgress);
  EXPECT_EQ(event(2, "EVT1"), RQX_Success);  // rows still counted while exporting
  EXPECT_EQ(rec("EVT1").batch_rowcnt, 2u);
  EXPECT_EQ(rec("EVT1").timer_running, 1);  // the report resumed the timer
  g_stub.setHold(false);
  ASSERT_TRUE(waitFor([&] { return rec("EVT1").exportState == RQ_EXPORT_SUCCEEDED; }));
  EXPECT_EQ(g_stub.callCount(), 1u);
}

TEST_F(PureEvent, FailedExportResumesTheStoppedTimer) {
  rqTestSetBatchWait(1);
  g_stub.result = RQX_DBError;
  EXPECT_EQ(event(1, "EVTF"), RQX_Success);
  ASSERT_TRUE(waitFor([] { return g_stub.callCount() >= 1; }));
  ASSERT_TRUE(waitFor([&] { return rec("EVTF").exportState == RQ_EXPORT_FAILED; }));
  // No new rows were reported, so it was the failed finish that resumed the timer. Without that
  // the batch would wait for the next event.
  EXPECT_EQ(rec("EVTF").timer_running, 1);
  g_stub.result = RQX_Success;
  ASSERT_TRUE(waitFor([] { return g_stub.callCount() >= 2; }));  // the next batch wait
  ASSERT_TRUE(waitFor([&] { return rec("EVTF").exportState == RQ_EXPORT_SUCCEEDED; }));
  EXPECT_EQ(rec("EVTF").timer_running, 0);  // stays stopped until rows are reported
}

TEST_F(PureEvent, ChangedRequestReplacesTheCopyButAnEqualLengthNotifyChangeDoesNot) {
  TraceCapture trace;
  Request a("EVTC");
  int32_t last;
  ASSERT_EQ(mgr_->exportHistoryStatusEVT(1, 0, &a.p, &last), RQX_Success);
  Request b("EVTC");
  b.notify = "ip:127.0.0.1[8]";  // same length
  b.p.ipNotifySocket = &b.notify[0];
  // The length stays 25 and the compare skips the notify text, so the request counts as unchanged
  // and the first copy is kept.
  ASSERT_EQ(mgr_->exportHistoryStatusEVT(1, 0, &b.p, &last), RQX_Success);
  ASSERT_EQ(mgr_->eventTimerExpired("EVTC"), RQX_Success);
  ASSERT_TRUE(waitFor([] { return g_stub.callCount() == 1; }));
  // The queued copy carried the first notify address; printStatusRecord shows the kept copy.
  Request c("EVTC", "TBL", "ip:2222");
  ASSERT_EQ(mgr_->exportHistoryStatusEVT(1, 0, &c.p, &last), RQX_Success);
  trace.clear();
  hostfw_trace_configure("zwxstat=0x01");
  ASSERT_EQ(mgr_->exportHistoryStatusEVT(1, 0, &c.p, &last), RQX_Success);
  EXPECT_TRUE(trace.contains("warehouseProxyAddr: ip:2222"));
}

// ---- request records ------------------------------------------------------------------------

TEST(ExportParms, CopyPacksEveryStringAndKeepsNulls) {
  Request r("COPY");
  std::string parms = "TRIGGER(1)";
  r.p.parms = &parms[0];
  snprintf(r.p.originnode, sizeof r.p.originnode, "%s", "node:1");
  // The added parms text needs 11 bytes, which raises the length from 25 to 36.
  r.fixLength();
  ZWX_ExportParms to{};
  ASSERT_EQ(RQExporterStatus::copyExportParms(&r.p, &to), RQX_Success);
  ASSERT_NE(to.parms_buff, nullptr);
  EXPECT_STREQ(to.histfile, "TBL");
  EXPECT_NE(to.histfile, r.p.histfile);
  EXPECT_STREQ(to.parms, "TRIGGER(1)");
  EXPECT_EQ(to.metafile, nullptr);
  EXPECT_EQ(to.renamefile, nullptr);
  EXPECT_EQ(to.localLBHost, nullptr);
  EXPECT_STREQ(to.tablename, "COPY");
  EXPECT_STREQ(to.originnode, "node:1");
  EXPECT_EQ(to.options, ZWX_OPT_STATUS_MANAGED);
  // Every copied string lies inside the one block.
  for (const char* s : {to.histfile, to.parms, to.warehouseProxyAddr, to.ipNotifySocket})
    EXPECT_TRUE(s >= to.parms_buff && s < to.parms_buff + to.parms_buff_len);
  EXPECT_EQ(RQExporterStatus::compareExportParms(&r.p, &to), 1);
  // A second copy into the same target replaces its block.
  ASSERT_EQ(RQExporterStatus::copyExportParms(&r.p, &to), RQX_Success);
  // Frees the block alone, and with it the strings packed inside. freeExportParms would also free
  // the record, which is on the stack here.
  free(to.parms_buff);
}

TEST(ExportParms, CopyRefusesMissingRecordsAndLengthsThatCannotHoldTheStrings) {
  Request r("BAD");
  ZWX_ExportParms to{};
  EXPECT_EQ(RQExporterStatus::copyExportParms(nullptr, &to), RQX_InvalidParameter);
  EXPECT_EQ(RQExporterStatus::copyExportParms(&r.p, nullptr), RQX_InvalidParameter);
  uint32_t right = r.p.parms_buff_len;
  // With 25 needed, 24 is short by a single byte. A refused copy must leave the target without a
  // block.
  for (uint32_t len : {0u, right - 1, 1u}) {
    r.p.parms_buff_len = len;
    EXPECT_EQ(RQExporterStatus::copyExportParms(&r.p, &to), RQX_InvalidParameter) << len;
    EXPECT_EQ(to.parms_buff, nullptr);
  }
}

TEST(ExportParms, CompareLooksOnlyAtLengthOptionsFilesAndRoute) {
  struct Case {
    const char* what;
    void (*change)(Request&);
    unsigned char equal;
  } cases[] = {
      {"identical", [](Request&) {}, 1},
      {"notify of equal length", [](Request& r) { r.notify = "ip:127.0.0.1[1]"; }, 1},
      {"applname", [](Request& r) { snprintf(r.p.applname, 11, "%s", "OTHER"); }, 1},
      {"notify of other length", [](Request& r) { r.notify = "ip:127.0.0.1[10]"; }, 0},
      {"options", [](Request& r) { r.p.options |= ZWX_OPT_HQS; }, 0},
      {"histfile same length", [](Request& r) { r.hist = "TBX"; }, 0},
      {"route same length", [](Request& r) { r.route = "ip:2"; }, 0},
      {"metafile NULL vs text", [](Request& r) { r.meta = "M"; r.p.metafile = &r.meta[0]; }, 0},
  };
  for (const Case& c : cases) {
    Request a("CMP"), b("CMP");
    c.change(b);
    b.p.histfile = &b.hist[0];
    b.p.warehouseProxyAddr = &b.route[0];
    b.p.ipNotifySocket = &b.notify[0];
    b.fixLength();
    EXPECT_EQ(RQExporterStatus::compareExportParms(&a.p, &b.p), c.equal) << c.what;
  }
}

TEST(ExportParms, PrintShowsNullsAndTheCopy) {
  TraceCapture trace;
  RQExporterStatus::printStatusRecord(nullptr);
  EXPECT_TRUE(trace.contains("Input StatusRecord is NULL"));
  _STATUSRECORD rec;
  snprintf(rec.tableName, sizeof rec.tableName, "%s", "PRT");
  rec.rolloffTrigger = 3;
  RQExporterStatus::printStatusRecord(&rec);
  EXPECT_TRUE(trace.contains("tableName: PRT, objectName: , \nexportState: 0"));
  EXPECT_TRUE(trace.contains("rolloffTrigger: 3, rolloffCounter: 0"));
  Request r("PRT");
  // Borrowed from r: the record has no destructor that would free it.
  rec.exportParms = &r.p;
  RQExporterStatus::printStatusRecord(&rec);
  EXPECT_TRUE(trace.contains("filename: TBL, applname: APP, tablename: PRT"));
  EXPECT_TRUE(trace.contains("localLBHost: NULL"));
}

// Reports from many threads, pops and stub exports at once (run under TSan).
TEST_F(PureEvent, ConcurrentReportsPopsAndExports) {
  rqTestSetBatchWait(1);
  std::vector<std::thread> threads;
  std::atomic<bool> bad{false};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        char table[11];
        snprintf(table, sizeof table, "C%d_%d", t, i % 5);
        RQX_Status s = (i % 2) ? rolloff(2, table) : RQX_Success;
        if (s != RQX_Success && s != RQX_ExportInProgress) bad = true;
        snprintf(table, sizeof table, "E%d", t);
        if (event(1, table) != RQX_Success) bad = true;
        mgr_->eventTimerExpired(table);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
  ASSERT_TRUE(waitFor([&] { return mgr_->queuedRequests() == 0; }));
}

}  // namespace
