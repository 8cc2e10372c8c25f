// Faults on the road of one export, each injected through the simulator's options or the
// runtime's loss hook: the pass ends with its status, nothing is recorded or trimmed, and the
// next export sends the same rows again, which then arrive whole and once.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/export_peers.h"

using histwriter::Key;
using histwriter::Manifest;
using histwriter::Row;
using histwriter::RowGen;
using histwriter::TableSpec;

namespace {

using etest::kNow;

enum class Then {
  kSameSim,     // the next export goes to the same simulator
  kRestart,     // the simulator is stopped and started again without the fault
  kKillMidPass  // the simulator is killed while it holds a buffer, then started again
};

struct FaultCase {
  const char* name;
  std::vector<std::string> simArgs;
  uint32_t dropSend, dropRecv;  // runtime loss hook (0: none)
  int statusTimeoutMs;          // the first export's status wait
  RQX_Status first;             // how the first export ends
  Then then;
  bool rowsStoredBeforeFailure;  // the simulator committed the first export's rows
};

// ctest lists the case by its name, not as a byte dump.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ExportFault : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(etest::notifyAddresses().empty());
  }
  void TearDown() override {
    hostfw_rpc_test_drop(0, 0);
    etest::retireSharedConnection(lastConnection_);
  }
  etest::ScopedExportClock clock_{0};  // each case cuts the status wait its own way
  int lastConnection_ = 0;
  htest::HistoryDir dir;
};

std::vector<Row> faultRows(const TableSpec& t) {
  RowGen g;
  g.count = 1500;
  g.startEpoch = kNow - 30 * 3600;  // the oldest rows are past the retention
  g.stepSeconds = 150;
  g.rowsPerSample = 2;
  return histwriter::generateRows(t, g);
}

TEST_P(ExportFault, ThePassEndsWithItsStatusAndTheNextSendsTheRowsAgain) {
  const FaultCase& c = GetParam();
  TableSpec t = htest::tableA();
  std::vector<Row> rows = faultRows(t);
  Manifest m = dir.write(t, rows);
  std::vector<std::string> want = etest::expectedRows(t, m, rows);
  std::string historyBefore = htest::slurp(dir.file(t.fileName()));

  // Over ip only, so that a restarted simulator takes its old port at once.
  etest::Simulator sim(dir.path());
  ASSERT_TRUE(sim.start(c.simArgs, "ip:127.0.0.1[0]"));
  std::string address = sim.ip();
  etest::Route r;
  r.route = address;
  r.notify = etest::firstOfFamily(etest::notifyAddresses(), "ip:");
  // A call without an answer gives up soon; a status that does not come, too.
  ScopedEnv callTimeout("HOSTFW_RPC_TIMEOUT_MS", "1500");
  rqTestSetStatusTimeoutMs(c.statusTimeoutMs);
  hostfw_rpc_test_drop(c.dropSend, c.dropRecv);
  hostfw_rpc_stats_t before;
  hostfw_rpc_get_stats(&before);

  TraceCapture trace;
  etest::JobResult first;
  if (c.then == Then::kKillMidPass) {
    std::thread job([&] { first = etest::runExportJob(t, r); });
    // The simulator holds the first buffer unanswered: kill it then.
    bool held = sim.waitCount("SELECT COUNT(*) FROM calls WHERE outcome = 'noreply'", 1);
    sim.kill();
    job.join();
    ASSERT_TRUE(held);
  } else {
    first = etest::runExportJob(t, r);
  }
  lastConnection_ = first.connectionId;
  EXPECT_EQ(first.status, c.first);
  hostfw_rpc_test_drop(0, 0);

  if (c.first == RQX_Success) {
    // Lost datagrams were sent again; a failed end of the request changes nothing.
    if (c.dropSend != 0 || c.dropRecv != 0) {
      hostfw_rpc_stats_t after;
      hostfw_rpc_get_stats(&after);
      EXPECT_GT(after.resends + after.duplicates, before.resends + before.duplicates);
    }
  } else {
    // Nothing recorded, nothing trimmed.
    EXPECT_FALSE(htest::readProgress(dir.file("zwxexp.cfg"), t.object).have2);
    EXPECT_TRUE(htest::slurp(dir.file(t.fileName())) == historyBefore);
    if (!c.rowsStoredBeforeFailure) {
      EXPECT_EQ(sim.count("SELECT COUNT(*) FROM rows"), 0);
    }

    if (c.then != Then::kSameSim) {
      sim.stop();
      ASSERT_TRUE(sim.start({}, address));
      ASSERT_EQ(sim.ip(), address);
    }
    int64_t lastRequest = sim.count("SELECT COALESCE(MAX(id), 0) FROM requests");
    rqTestSetStatusTimeoutMs(20000);
    etest::JobResult next = etest::runExportJob(t, r);
    lastConnection_ = next.connectionId;
    ASSERT_EQ(next.status, RQX_Success);
    EXPECT_EQ(next.rows, static_cast<int>(rows.size()));
    // The export that succeeded sent every row, once, byte for byte.
    std::vector<std::string> again;
    for (auto& row : sim.sql().query(
             "SELECT r.data FROM rows r JOIN requests q ON q.id = r.request_id WHERE q.id > " +
             std::to_string(lastRequest) + " ORDER BY q.id, r.row_no"))
      again.push_back(row[0]);
    ASSERT_EQ(again.size(), want.size()) << sim.sql().error();
    for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(again[i] == want[i]) << "row " << i;
    // The first export's late status came while the next one waited, and was dropped.
    if (std::string(c.name) == "LateCallback") {
      EXPECT_TRUE(trace.contains("Unable to resolve clientRequestHandle"));
    }
  }

  // In the end: committed rows each once (apart from rows the simulator had stored before
  // its status was lost), the progress record, the history kept to its retention.
  if (!c.rowsStoredBeforeFailure) {
    std::vector<std::string> got = sim.committedRowsOfObject(t.object);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(got[i] == want[i]) << "row " << i;
  }
  Key newest;
  ASSERT_TRUE(m.newest(histwriter::startOfHistory(), &newest));
  htest::Progress p = htest::readProgress(dir.file("zwxexp.cfg"), t.object);
  ASSERT_TRUE(p.have2);
  EXPECT_EQ(p.time2, newest.time);
  std::string kept = etest::rowsWrittenSince(rows, kNow - 24 * 3600);
  EXPECT_TRUE(htest::slurp(dir.file(t.fileName())) == kept);
}

const std::vector<FaultCase> kCases = {
    {"CreateRefused", {"--fault", "create:status=219@1"}, 0, 0, 20000, RQX_RPCError,
     Then::kSameSim, false},
    {"CreateFaulted", {"--fault", "create:fault=0x1C000007@1"}, 0, 0, 20000, RQX_RPCError,
     Then::kSameSim, false},
    {"SendRefused", {"--fault", "send:status=22@2"}, 0, 0, 20000, RQX_RPCError, Then::kSameSim,
     false},
    {"SendFailsInTransport", {"--fault", "send:result=5@1"}, 0, 0, 20000, RQX_RPCError,
     Then::kSameSim, false},
    // The end of the request is not the export's outcome: the rows are stored and recorded.
    {"DestroyRefused", {"--fault", "destroy:status=5"}, 0, 0, 20000, RQX_Success,
     Then::kSameSim, false},
    {"SendNotAnswered", {"--fault", "send:noreply@1", "--noreply-ms", "3000"}, 0, 0, 20000,
     RQX_RPCError, Then::kSameSim, false},
    {"RequestDatagramLost", {}, 4, 0, 20000, RQX_Success, Then::kSameSim, false},
    {"ReplyDatagramLost", {}, 0, 3, 20000, RQX_Success, Then::kSameSim, false},
    {"NoCallback", {"--callback-none"}, 0, 0, 300, RQX_ServerDied, Then::kRestart, true},
    // The first export gives up before its status comes; that late status reaches no one.
    {"LateCallback", {"--callback-delay-ms", "700"}, 0, 0, 300, RQX_ServerDied, Then::kSameSim,
     true},
    {"ProxyFailsTheRequest", {"--final-status", "219"}, 0, 0, 20000,
     static_cast<RQX_Status>(219), Then::kRestart, false},
    {"SimulatorKilledMidPass", {"--fault", "send:noreply@1", "--noreply-ms", "30000"}, 0, 0,
     20000, RQX_RPCError, Then::kKillMidPass, false},
};

INSTANTIATE_TEST_SUITE_P(Faults, ExportFault, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
