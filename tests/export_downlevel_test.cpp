// A level-101 proxy is sent the table name in place of the object DISK; the history source
// still keeps its progress under its own object name, so the next export starts after the
// rows already sent. The catalogue of this process knows a table of the object DISK, so it is
// built here, before anything else builds it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/export_peers.h"

using histwriter::Manifest;
using histwriter::Row;
using histwriter::RowGen;
using histwriter::TableSpec;

namespace {

using etest::kNow;

TableSpec diskTable() {
  return histwriter::hostTable("ZDSKA", "KTS", "DISK",
                               {{"MOUNT", "char", 32, "Mount_Point"}, {"FREE", "int", 4, "Free"}});
}

TEST(ExportDownLevel, DiskGoesOutUnderTheTableNameAndProgressStaysWithTheSource) {
  TempDir attr;
  ASSERT_NO_FATAL_FAILURE(etest::buildCatalogue({diskTable(), htest::tableA()}, attr));

  ASSERT_FALSE(etest::notifyAddresses().empty());
  etest::ScopedExportClock clock(20000);
  htest::HistoryDir dir;
  TableSpec t = diskTable();
  RowGen g;
  g.count = 300;
  g.startEpoch = kNow - 3600;
  g.stepSeconds = 10;
  std::vector<Row> rows = histwriter::generateRows(t, g);
  Manifest m = dir.write(t, rows);
  std::vector<std::string> want = etest::expectedRows(t, m, rows);
  etest::Simulator sim(dir.path());
  ASSERT_TRUE(sim.start({"--level", "101"}));
  etest::Route r;
  r.route = sim.ip();

  etest::JobResult first = etest::runExportJob(t, r);
  ASSERT_EQ(first.status, RQX_Success);
  EXPECT_EQ(first.rows, 300);
  EXPECT_EQ(sim.count("SELECT COUNT(*) FROM requests WHERE object = 'ZDSKA' AND op = 4"), 1);
  std::vector<std::string> got = sim.committedRowsOfObject("ZDSKA");
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(got[i] == want[i]) << "row " << i;
  EXPECT_TRUE(htest::readProgress(dir.file("zwxexp.cfg"), "DISK").have2);
  EXPECT_FALSE(htest::readProgress(dir.file("zwxexp.cfg"), "ZDSKA").have2);

  etest::JobResult again = etest::runExportJob(t, r);
  EXPECT_EQ(again.status, RQX_Success);
  EXPECT_EQ(again.rows, 0);
  EXPECT_EQ(sim.committedRowsOfObject("ZDSKA").size(), want.size());
  etest::retireSharedConnection(again.connectionId);
}

}  // namespace
