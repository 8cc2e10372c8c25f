// One table exported end to end from history-writer files through the simulator: the rows in
// its database byte for byte the manifest's, the progress record written, the history trimmed
// to its retention; at both server levels, over both families, with the proxy found each way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/export_peers.h"

using histwriter::Key;
using histwriter::Manifest;
using histwriter::Row;
using histwriter::RowGen;
using histwriter::TableSpec;

namespace {

using etest::kNow;

enum class Find { kRouteList, kWellKnown, kBroker, kDeadFirst };

struct RoadCase {
  const char* name;
  int level;
  const char* family;  // "ip" or "ip.pipe"
  Find find;
};

// ctest lists the case by its name, not as a byte dump.
void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class ExportRoad : public ::testing::TestWithParam<RoadCase> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(etest::notifyAddresses().empty());
  }
  void TearDown() override {
    etest::retireSharedConnection(lastConnection_);
    TheGlobalParms->environmentFlags &= ~ZWX_ENV_WELLKNOWNPORT;
  }
  etest::ScopedExportClock clock_{20000};
  int lastConnection_ = 0;
  htest::HistoryDir dir;
};

// Rows from 30 hours back, three to a sample, one sample every 40 seconds: the oldest fall
// outside the 24-hour retention, and two export passes of the default limit are needed.
std::vector<Row> roadRows(const TableSpec& t) {
  RowGen g;
  g.count = 1800;
  g.startEpoch = kNow - 30 * 3600;
  g.stepSeconds = 40 * 3;
  g.rowsPerSample = 3;
  g.samplesStart = 1;
  return histwriter::generateRows(t, g);
}

TEST_P(ExportRoad, TheTableArrivesWholeAndTheHistoryIsKeptToItsRetention) {
  const RoadCase& c = GetParam();
  TableSpec t = htest::tableA();
  std::vector<Row> rows = roadRows(t);
  Manifest m = dir.write(t, rows);
  std::vector<std::string> want = etest::expectedRows(t, m, rows);
  ASSERT_EQ(want.size(), rows.size());

  std::vector<std::string> args = {"--level", std::to_string(c.level)};
  std::string listen = "ip:127.0.0.1[0];ip.pipe:127.0.0.1[0]";
  // The well-known ports are fixed: tests that serve them take turns (the lock goes with the
  // process when it ends).
  struct PortLock {
    int fd = -1;
    ~PortLock() {
      if (fd >= 0) close(fd);
    }
  } portLock;
  if (c.find == Find::kWellKnown) {
    listen = "ip:127.0.0.1[34543];ip.pipe:127.0.0.1[4097]";
    portLock.fd = open("/tmp/zwx_wellknown_ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(portLock.fd, 0);
    ASSERT_EQ(flock(portLock.fd, LOCK_EX), 0);
  }
  etest::Simulator sim(dir.path());
  linktest::Broker broker;
  std::unique_ptr<ScopedEnv> lbEnv;
  if (c.find == Find::kBroker) {
    std::string why;
    ASSERT_TRUE(broker.start(&why)) << why;
    args.insert(args.end(), {"--lb", broker.ip()});
    lbEnv.reset(new ScopedEnv("HOSTFW_LB", broker.ip().c_str()));
  }
  ASSERT_TRUE(sim.start(args, listen));
  std::string simAddr = std::string(c.family) == "ip" ? sim.ip() : sim.pipe();

  etest::Route r;
  // Only a notify address of the case's family, so that the route of that family is used.
  r.notify = etest::firstOfFamily(etest::notifyAddresses(), std::string(c.family) + ":");
  switch (c.find) {
    case Find::kRouteList:
      r.route = simAddr;
      break;
    case Find::kWellKnown:
      TheGlobalParms->environmentFlags |= ZWX_ENV_WELLKNOWNPORT;
      break;
    case Find::kBroker:
      r.route = "*LOOKUP";
      break;
    case Find::kDeadFirst:
      // Nothing listens on the first entry: it is refused and the next one is bound.
      r.route = "ip.pipe:127.0.0.1[" + std::to_string(linktest::deadPort(SOCK_STREAM)) + "];" + simAddr;
      r.notify = etest::notifyAddresses();
      break;
  }
  TraceCapture trace;
  etest::JobResult job = etest::runExportJob(t, r);
  lastConnection_ = job.connectionId;
  // The dead entry was tried first and refused.
  if (c.find == Find::kDeadFirst) {
    EXPECT_TRUE(trace.contains("executing: ZWX_QueryServerInfo"));
  }
  ASSERT_EQ(job.status, RQX_Success);
  EXPECT_GE(job.passes, 2);
  EXPECT_EQ(job.rows, static_cast<int>(rows.size()));

  // Byte for byte, each once, in order.
  std::vector<std::string> got = sim.committedRowsOfObject(t.object);
  ASSERT_EQ(got.size(), want.size()) << sim.sql().error();
  for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(got[i] == want[i]) << "row " << i;
  // The requests went out at the case's level from the case's family.
  EXPECT_EQ(sim.count("SELECT COUNT(*) FROM requests WHERE level = " + std::to_string(c.level) +
                      " AND op = " + (c.level == 101 ? "4" : "5") + " AND state = 'destroyed'"),
            job.passes);
  EXPECT_EQ(sim.count("SELECT COUNT(*) FROM requests WHERE notify NOT LIKE '" +
                      std::string(c.family) + ":%'"),
            0);

  // The progress record names the newest row.
  Key newest;
  ASSERT_TRUE(m.newest(histwriter::startOfHistory(), &newest));
  htest::Progress p = htest::readProgress(dir.file("zwxexp.cfg"), t.object);
  ASSERT_TRUE(p.have2);
  EXPECT_EQ(p.time2, newest.time);
  EXPECT_EQ(p.num, static_cast<uint32_t>(newest.num));

  // The history holds exactly the rows within the retention.
  std::string kept = etest::rowsWrittenSince(rows, kNow - 24 * 3600);
  ASSERT_LT(kept.size(), rows.size() * static_cast<size_t>(t.rowLength()));
  EXPECT_TRUE(htest::slurp(dir.file(t.fileName())) == kept);

  // A second job finds nothing new and sends no row.
  etest::JobResult again = etest::runExportJob(t, r);
  EXPECT_EQ(again.status, RQX_Success);
  EXPECT_EQ(again.rows, 0);
  EXPECT_EQ(sim.committedRowsOfObject(t.object).size(), want.size());
  if (lbEnv) broker.stop();
  sim.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ExportRoad,
    ::testing::Values(RoadCase{"Level610OverIpByRouteList", 610, "ip", Find::kRouteList},
                      RoadCase{"Level610OverPipeByRouteList", 610, "ip.pipe", Find::kRouteList},
                      RoadCase{"Level101OverIpByRouteList", 101, "ip", Find::kRouteList},
                      RoadCase{"Level101OverPipeByRouteList", 101, "ip.pipe", Find::kRouteList},
                      RoadCase{"Level610OverIpWellKnown", 610, "ip", Find::kWellKnown},
                      RoadCase{"Level101OverPipeWellKnown", 101, "ip.pipe", Find::kWellKnown},
                      RoadCase{"Level610OverIpByBroker", 610, "ip", Find::kBroker},
                      RoadCase{"Level101OverPipeByBroker", 101, "ip.pipe", Find::kBroker},
                      RoadCase{"Level610OverIpDeadFirst", 610, "ip", Find::kDeadFirst},
                      RoadCase{"Level101OverPipeDeadFirst", 101, "ip.pipe", Find::kDeadFirst}),
    [](const ::testing::TestParamInfo<RoadCase>& i) { return std::string(i.param.name); });

}  // namespace
