// Whole exports that meet the shared connection and the callback check: a status posted by
// a proxy on this machine from another of its addresses is taken, a forged one with a
// guessed handle is not, and a proxy that goes away and comes back is reached again on a
// new connection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/export_peers.h"
#include "tools/whsim/export_records.h"
#include "tools/whsim/rpc_call.h"

using histwriter::Row;
using histwriter::RowGen;
using histwriter::TableSpec;

namespace {

using etest::kNow;

std::vector<Row> someRows(const TableSpec& t) {
  RowGen g;
  g.count = 60;
  g.startEpoch = kNow - 3600;
  g.stepSeconds = 30;
  g.rowsPerSample = 3;
  g.samplesStart = 1;
  return histwriter::generateRows(t, g);
}

class LinkExport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(etest::notifyAddresses().empty());
    ClientRouteConnection::TestReset();
  }
  void TearDown() override { ClientRouteConnection::TestReset(); }
  etest::ScopedExportClock clock_{3000};
  htest::HistoryDir dir;
};

TEST_F(LinkExport, AProxyOnThisMachineAnsweringFromAnotherAddressIsTaken) {
  TableSpec t = htest::tableA();
  std::vector<Row> rows = someRows(t);
  dir.write(t, rows);

  // Bound at a well-known address of this machine, posting its callback from 127.0.0.1.
  etest::Simulator sim(dir.path());
  ASSERT_TRUE(sim.start({"--callback-from", "127.0.0.1"}, "ip:127.0.0.77[0];ip.pipe:127.0.0.77[0]"));
  ASSERT_EQ(sim.ip().rfind("ip:127.0.0.77[", 0), 0u) << sim.ip();
  etest::Route r;
  r.route = sim.ip();
  r.notify = etest::firstOfFamily(etest::notifyAddresses(), "ip:");
  TraceCapture trace;
  etest::JobResult job = etest::runExportJob(t, r);
  EXPECT_EQ(job.status, RQX_Success);
  EXPECT_EQ(job.rows, static_cast<int>(rows.size()));
  EXPECT_FALSE(trace.contains("refused: sender"));
  EXPECT_EQ(sim.committedRowsOfObject(t.object).size(), rows.size());
  EXPECT_TRUE(htest::readProgress(dir.file("zwxexp.cfg"), t.object).have2);
  EXPECT_EQ(sim.count("SELECT COUNT(*) FROM callbacks WHERE rpc_status = 0 AND out_status = 0"),
            1);
}

// Posts a forged success for handle to notify from 127.0.0.1; the [out] status, or 0xFFFFFFFF
// when the call itself failed.
uint32_t forgeSuccess(const std::string& notify, uint32_t handle) {
  uint32_t st = 0;
  handle_t h = whsim::BindText(notify, &st);
  if (h == nullptr) return 0xFFFFFFFFu;
  hostfw_rpc_set_source(h, "127.0.0.1", &st);
  hostfw_rpc_set_timeouts(h, 0, 3000);
  whsim::PostStatusRequest req;
  req.clientRequestHandle = handle;
  req.text = whsim::MakeVarChar("");
  whsim::RecordWriter w(0x01);
  whsim::EncodePostStatusRequest(w, req);
  whsim::CallOutcome out = whsim::CallRpc(h, &whsim::kCallbackIfSpec, 0, w.data());
  uint32_t answer = 0xFFFFFFFFu;
  whsim::StatusReply reply;
  std::string why;
  if (out.st == 0 &&
      whsim::DecodeStatusReply(out.reply.data(), out.reply.size(), out.replyDrep, &reply, &why))
    answer = reply.status;
  uint32_t fst = 0;
  rpc__free_handle(h, &fst);
  return answer;
}

// A forger on this machine who saw one export's handle posts successes for the handles
// around it while the next export waits: none names the waiting exporter, each is answered
// with a refusal, and the export ends with the proxy's own status (nothing recorded).
TEST_F(LinkExport, AForgedSuccessWithAGuessedHandleIsRefused) {
  TableSpec t = htest::tableA();
  std::vector<Row> rows = someRows(t);
  dir.write(t, rows);
  const std::string before = htest::slurp(dir.file(t.fileName()));

  etest::Simulator sim(dir.path());
  ASSERT_TRUE(sim.start({"--final-status", "219", "--callback-delay-ms", "1500"}));
  etest::Route r;
  r.route = sim.ip();
  r.notify = etest::firstOfFamily(etest::notifyAddresses(), "ip:");
  etest::JobResult first = etest::runExportJob(t, r);
  ASSERT_EQ(first.status, RQX_DBError);
  const uint32_t seen = static_cast<uint32_t>(
      sim.count("SELECT client_handle FROM requests ORDER BY id DESC LIMIT 1"));
  ASSERT_NE(seen, 0u);

  etest::JobResult second;
  std::thread exporter([&] { second = etest::runExportJob(t, r); });
  ASSERT_TRUE(sim.waitCount("SELECT COUNT(*) FROM requests", 2));
  int refused = 0;
  const int kGuesses = 32;
  for (int d = 1; d <= kGuesses; ++d)
    if (forgeSuccess(r.notify, seen + uint32_t(d)) == uint32_t(RQX_RPCRequestHandleError))
      ++refused;
  exporter.join();
  EXPECT_EQ(refused, kGuesses);
  EXPECT_EQ(second.status, RQX_DBError);
  EXPECT_EQ(sim.count("SELECT COUNT(*) FROM requests WHERE client_handle = " +
                      std::to_string(seen + 1)),
            0);
  EXPECT_FALSE(htest::readProgress(dir.file("zwxexp.cfg"), t.object).have2);
  EXPECT_TRUE(htest::slurp(dir.file(t.fileName())) == before);
}

TEST_F(LinkExport, AProxyThatComesBackIsReachedOnANewConnection) {
  TableSpec t = htest::tableA();
  std::vector<Row> rows = someRows(t);
  dir.write(t, rows);
  ScopedEnv timeout("HOSTFW_RPC_TIMEOUT_MS", "2000");

  etest::Simulator sim(dir.path());
  ASSERT_TRUE(sim.start({}, "ip:127.0.0.1[0]"));
  const std::string route = sim.ip();
  const std::string port = route.substr(route.find('[') + 1, route.find(']') - route.find('[') - 1);
  etest::Route r;
  r.route = route;
  r.notify = etest::firstOfFamily(etest::notifyAddresses(), "ip:");
  etest::JobResult first = etest::runExportJob(t, r);
  ASSERT_EQ(first.status, RQX_Success);
  EXPECT_EQ(first.rows, static_cast<int>(rows.size()));
  EXPECT_EQ(first.connectionId, 1);

  // The proxy dies: the next export's create fails in transport and retires the connection.
  sim.kill();
  etest::JobResult down = etest::runExportJob(t, r);
  EXPECT_EQ(down.status, RQX_RPCError);
  auto s = ClientRouteConnection::TestSnapshot();
  EXPECT_EQ(s.currentId, 0);
  EXPECT_EQ(s.discardCount, 0);  // no call was left on it

  // Back on the same address: the next export makes connection 2 and goes through.
  etest::Simulator again(dir.path() + "/again");
  ASSERT_EQ(mkdir((dir.path() + "/again").c_str(), 0700), 0);
  ASSERT_TRUE(again.start({}, "ip:127.0.0.1[" + port + "]"));
  etest::JobResult back = etest::runExportJob(t, r);
  EXPECT_EQ(back.status, RQX_Success);
  EXPECT_EQ(back.connectionId, 2);
  EXPECT_EQ(again.count("SELECT COUNT(*) FROM requests"), 1) << again.sql().error();
}

}  // namespace
