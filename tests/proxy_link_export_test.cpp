// Whole exports that meet the shared connection and the callback check: a status posted by
// the proxy from another address of this host is not taken (nothing trimmed or recorded),
// and a proxy that goes away and comes back is reached again on a new connection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/export_peers.h"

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

TEST_F(LinkExport, AStatusFromAnotherAddressOfTheHostIsNotTaken) {
  TableSpec t = htest::tableA();
  std::vector<Row> rows = someRows(t);
  dir.write(t, rows);
  const std::string before = htest::slurp(dir.file(t.fileName()));

  etest::Simulator sim(dir.path());
  ASSERT_TRUE(sim.start({"--callback-from", "127.0.0.2"}));
  etest::Route r;
  r.route = sim.ip();
  r.notify = etest::firstOfFamily(etest::notifyAddresses(), "ip:");
  TraceCapture trace;
  etest::JobResult job = etest::runExportJob(t, r);
  // The rows went out, but the success posted from 127.0.0.2 was refused: the export waited
  // for its status in vain and keeps its history and progress.
  EXPECT_EQ(job.status, RQX_ServerDied);
  EXPECT_TRUE(trace.contains("refused: sender <127.0.0.2>"));
  EXPECT_TRUE(sim.waitCount("SELECT COUNT(*) FROM callbacks", 1));
  EXPECT_FALSE(htest::readProgress(dir.file("zwxexp.cfg"), t.object).have2);
  EXPECT_TRUE(htest::slurp(dir.file(t.fileName())) == before);

  // The same export with the proxy posting from its own address succeeds.
  etest::Simulator own(dir.path() + "/own");
  ASSERT_EQ(mkdir((dir.path() + "/own").c_str(), 0700), 0);
  ASSERT_TRUE(own.start());
  ClientRouteConnection::TestReset();
  r.route = own.ip();
  etest::JobResult ok = etest::runExportJob(t, r);
  EXPECT_EQ(ok.status, RQX_Success);
  EXPECT_EQ(ok.rows, static_cast<int>(rows.size()));
  EXPECT_EQ(own.committedRowsOfObject(t.object).size(), rows.size());
  EXPECT_TRUE(htest::readProgress(dir.file("zwxexp.cfg"), t.object).have2);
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
