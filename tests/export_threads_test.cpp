// Exports of several tables from several threads at once, all on the process's one shared
// connection: each table's rows arrive whole and once, each table's progress is recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/export_peers.h"

using histwriter::Manifest;
using histwriter::Row;
using histwriter::RowGen;
using histwriter::TableSpec;

namespace {

using etest::kNow;

TEST(ExportThreads, TablesExportedAtOnceShareTheConnection) {
  ASSERT_FALSE(etest::notifyAddresses().empty());
  etest::ScopedExportClock clock(30000);
  htest::HistoryDir dir;
  std::vector<TableSpec> tables = {htest::tableA(), htest::tableB(), htest::tableC()};
  std::vector<std::vector<Row>> rows;
  std::vector<Manifest> manifests;
  for (size_t i = 0; i < tables.size(); ++i) {
    RowGen g;
    g.count = 5000 + 700 * i;  // several passes of the default limit each
    g.startEpoch = kNow - 3600;
    g.stepSeconds = 2;
    g.seed = i + 1;
    rows.push_back(histwriter::generateRows(tables[i], g));
    manifests.push_back(dir.write(tables[i], rows.back()));
  }

  etest::Simulator sim(dir.path());
  ASSERT_TRUE(sim.start());
  etest::Route r;
  r.route = sim.ip() + ";" + sim.pipe();

  // Two rounds per table: the second finds nothing new.
  const int kRounds = 2;
  std::vector<std::vector<etest::JobResult>> results(tables.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < tables.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        etest::JobResult j;
        // While another thread is making the connection an export fails at once; the host
        // tries it again later.
        for (int attempt = 0; attempt < 200; ++attempt) {
          j = etest::runExportJob(tables[i], r);
          if (j.status != RQX_ConnectionFailed) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        results[i].push_back(j);
      }
    });
  }
  for (std::thread& t : threads) t.join();

  int connection = 0;
  for (size_t i = 0; i < tables.size(); ++i) {
    SCOPED_TRACE(tables[i].table);
    ASSERT_EQ(results[i].size(), static_cast<size_t>(kRounds));
    EXPECT_EQ(results[i][0].status, RQX_Success);
    EXPECT_EQ(results[i][0].rows, static_cast<int>(rows[i].size()));
    EXPECT_EQ(results[i][1].status, RQX_Success);
    EXPECT_EQ(results[i][1].rows, 0);
    if (connection == 0) connection = results[i][0].connectionId;
    for (const etest::JobResult& j : results[i]) EXPECT_EQ(j.connectionId, connection);

    std::vector<std::string> want = etest::expectedRows(tables[i], manifests[i], rows[i]);
    std::vector<std::string> got = sim.committedRows(tables[i].table);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) ASSERT_TRUE(got[k] == want[k]) << "row " << k;
    EXPECT_TRUE(htest::readProgress(dir.file("zwxexp.cfg"), tables[i].object).have2);
  }
  etest::retireSharedConnection(connection);
}

}  // namespace
