// A table too wide for one create request (700 visible columns) fails alone: its create is
// refused before anything is sent, the shared connection stays, and the next table's export
// goes through on the same connection. The catalogue of this process knows the wide table,
// so it is built here, before anything else builds it.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "tests/support/export_peers.h"

using histwriter::Manifest;
using histwriter::Row;
using histwriter::RowGen;
using histwriter::TableSpec;

namespace {

using etest::kNow;

TableSpec wideTable(int columns) {
  std::vector<histwriter::UserColumn> cols;
  for (int i = 0; i < columns; ++i) {
    char name[16], attr[16];
    snprintf(name, sizeof name, "C%03d", i);
    snprintf(attr, sizeof attr, "Attr_%03d", i);
    cols.push_back({name, "int", 4, attr});
  }
  return histwriter::hostTable("ZWIDE", "KTS", "Wide_T", cols);
}

std::vector<Row> rowsOf(const TableSpec& t, int count) {
  RowGen g;
  g.count = count;
  g.startEpoch = kNow - 3600;
  g.stepSeconds = 30;
  return histwriter::generateRows(t, g);
}

TEST(ExportWideTable, A700ColumnTableFailsAloneAndTheNextTableGoesThroughOnTheSameConnection) {
  const TableSpec wide = wideTable(695);  // with the host's five columns: 700 in all
  const TableSpec narrow = htest::tableA();
  TempDir attr;
  ASSERT_NO_FATAL_FAILURE(etest::buildCatalogue({wide, narrow}, attr));

  ASSERT_FALSE(etest::notifyAddresses().empty());
  ClientRouteConnection::TestReset();
  etest::ScopedExportClock clock(20000);
  htest::HistoryDir dir;
  std::vector<Row> wideRows = rowsOf(wide, 20);
  dir.write(wide, wideRows);
  const std::string wideBefore = htest::slurp(dir.file(wide.fileName()));
  std::vector<Row> narrowRows = rowsOf(narrow, 60);
  Manifest m = dir.write(narrow, narrowRows);
  std::vector<std::string> want = etest::expectedRows(narrow, m, narrowRows);

  etest::Simulator sim(dir.path());
  ASSERT_TRUE(sim.start());
  const std::vector<std::string> routes = {sim.ip(), sim.pipe()};
  for (size_t k = 0; k < routes.size(); ++k) {
    const std::string& route = routes[k];
    SCOPED_TRACE(route);
    ClientRouteConnection::TestReset();
    etest::Route r;
    r.route = route;
    TraceCapture trace;
    etest::JobResult failed = etest::runExportJob(wide, r);
    EXPECT_EQ(failed.status, RQX_InvalidParameter);
    EXPECT_TRUE(trace.contains("Create request for table <ZWIDE>"));
    EXPECT_TRUE(trace.contains("700 visible columns"));
    // Nothing reached the proxy, nothing was recorded or trimmed.
    EXPECT_EQ(sim.count("SELECT COUNT(*) FROM requests WHERE table_name = 'ZWIDE'"), 0);
    EXPECT_FALSE(htest::readProgress(dir.file("zwxexp.cfg"), wide.object).have2);
    EXPECT_TRUE(htest::slurp(dir.file(wide.fileName())) == wideBefore);
    // The connection it made is still the process's connection, with no call left on it.
    auto s = ClientRouteConnection::TestSnapshot();
    EXPECT_EQ(s.currentId, 1);
    EXPECT_EQ(s.currentState, int(Connected));
    EXPECT_EQ(s.discardCount, 0);

    etest::JobResult next = etest::runExportJob(narrow, r);
    EXPECT_EQ(next.status, RQX_Success);
    EXPECT_EQ(next.connectionId, 1);
    EXPECT_EQ(next.rows, k == 0 ? static_cast<int>(narrowRows.size()) : 0);
  }
  // The narrow table's rows went out once, with the first route; the second found none new.
  std::vector<std::string> got = sim.committedRowsOfObject(narrow.object);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(got[i] == want[i]) << "row " << i;
}

}  // namespace
