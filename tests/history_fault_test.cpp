// Export passes with file calls made to fail (renames, opens, reads, writes, fsyncs, unlinks):
// on every path no row and no progress record is lost and the history file lock is free.
#include <errno.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/history_test_support.h"

using namespace htest;
using histwriter::Row;
using histwriter::TableSpec;

namespace {

constexpr long long kNow = 1767225600LL + 20 * 86400;
long long fixedNow() { return kNow; }

struct FaultCase {
  const char* name;
  // Arms the faults; `data` is the data file's path.
  std::function<void(const std::string& data)> arm;
  RQX_Status exportStatus;  // result of the faulted export (RQX_Success: see anyFailure)
  bool recorded;            // its progress was recorded
  bool anyFailure;          // the export fails with the progress store's status
  bool trimmed;             // the trim after the pass still completed
  const char* trace;        // written by the step that failed: the fault was met
};

const char kStale[] = "rows of an unfinished trim";

}  // namespace

class HistoryFaults : public ::testing::TestWithParam<int> {};

static const std::vector<FaultCase>& faultCases() {
  static const std::vector<FaultCase> cases = {
      {"data file cannot be opened",
       [](const std::string& d) { rqTestFailFileOp(RQFileOp::Open, 1, 1, EMFILE, d.c_str()); },
       RQX_HistoryFileNotfound, false, false, false, "Unable to open history data file <"},
      {"read error while fetching",
       [](const std::string&) { rqTestFailFileOp(RQFileOp::Read, 1, 1, EIO); },
       RQX_HistoryIOError, false, false, false, "read error"},
      {"rename of the copy over the data file fails",
       [](const std::string& d) {
         rqTestFailFileOp(RQFileOp::Rename, 0, 1, EBUSY, (d + ".old").c_str());
       },
       RQX_Success, true, false, false, "write error."},
      {"data file cannot be reopened for the copy",
       [](const std::string& d) { rqTestFailFileOp(RQFileOp::Open, 2, 1, EMFILE, d.c_str()); },
       RQX_Success, true, false, false, "Unable to open old history data file <"},
      {"new copy cannot be created",
       [](const std::string& d) {
         rqTestFailFileOp(RQFileOp::Open, 0, 1, ENOSPC, (d + ".old").c_str());
       },
       RQX_Success, true, false, false, "Unable to open new history data file <"},
      // The progress file is written first, in one write.
      {"write of the copy fails",
       [](const std::string&) { rqTestFailFileOp(RQFileOp::Write, 1, 1, ENOSPC); },
       RQX_Success, true, false, false, "write error."},
      // Before it: the progress file and its directory.
      {"fsync of the copy fails",
       [](const std::string&) { rqTestFailFileOp(RQFileOp::Fsync, 2, 1, EIO); },
       RQX_Success, true, false, false, "write error."},
      {"copy fails and its new file cannot be removed",
       [](const std::string& d) {
         rqTestFailFileOp(RQFileOp::Write, 1, 1, ENOSPC);
         rqTestFailFileOp(RQFileOp::Unlink, 0, 1, EBUSY, (d + ".old").c_str());
       },
       RQX_Success, true, false, false, "write error."},
      {"stale rename target cannot be kept aside",
       [](const std::string& d) {
         std::string err;
         ASSERT_TRUE(histwriter::writeFile(d + ".old", kStale, &err)) << err;
         rqTestFailFileOp(RQFileOp::Rename, 0, 6, EBUSY, (d + ".old").c_str());
       },
       RQX_Success, true, false, false, "the trim is not started"},
      {"progress file cannot be replaced",
       [](const std::string&) {
         rqTestFailFileOp(RQFileOp::Open, 0, 1, ENOSPC, "zwxexp.cfg");
       },
       RQX_Success, false, true, true, "Unable to update type1 export status record"},
      {"progress file fsync fails",
       [](const std::string&) { rqTestFailFileOp(RQFileOp::Fsync, 0, 1, EIO); },
       RQX_Success, false, true, true, "Unable to update type1 export status record"},
  };
  return cases;
}

TEST_P(HistoryFaults, NoRowOrProgressIsLostAndTheLockIsFree) {
  const FaultCase& c = faultCases()[static_cast<size_t>(GetParam())];
  SCOPED_TRACE(c.name);
  rqTestSetHistoryClock(&fixedNow);
  HistoryDir dir;
  TableSpec t = tableA();
  // One row an hour, 45 hours back: a trim that completes drops rows 0 to 20, so a file
  // left byte for byte as it was shows that the faulted trim changed nothing.
  histwriter::RowGen g;
  g.count = 40;
  g.startEpoch = kNow - 45 * 3600;
  g.stepSeconds = 3600;
  std::vector<Row> rows = histwriter::generateRows(t, g);
  std::string data = dir.file(t.fileName());
  std::string cfg = dir.file("zwxexp.cfg");
  std::string trimmedBytes;
  for (size_t i = 21; i < rows.size(); ++i) trimmedBytes += rows[i].bytes;

  // An earlier export of the first 15 rows left a progress record.
  std::vector<Row> first(rows.begin(), rows.begin() + 15);
  dir.write(t, first);
  {
    Parms parms;
    RQHistorySource* s = newSource(parms.p, t);
    s->retentionHours = 24;
    ExportResult r = runExport(s);
    delete s;
    ASSERT_EQ(r.status, RQX_Success);
    ASSERT_EQ(r.rows.size(), 15u);
  }
  Progress before = readProgress(cfg, t.object);
  ASSERT_TRUE(before.have2);
  ASSERT_EQ(before.time2, first.back().writeTime);
  dir.write(t, rows);  // the host wrote 25 more rows
  std::string allBytes = slurp(data);

  std::set<std::string> delivered;
  {
    c.arm(data);
    Parms parms;
    RQHistorySource* s = newSource(parms.p, t);
    s->retentionHours = 24;
    TraceCapture cap("*=0x80");
    ExportResult r = runExport(s);
    delete s;
    rqTestClearFileFaults();
    EXPECT_TRUE(cap.contains(c.trace)) << "the fault was not met: " << c.trace;
    if (c.anyFailure)
      EXPECT_NE(r.status, RQX_Success);
    else
      EXPECT_EQ(r.status, c.exportStatus);
    for (const auto& row : r.rows) delivered.insert(row);
    Progress p = readProgress(cfg, t.object);
    ASSERT_TRUE(p.have1 && p.have2) << "a progress record was lost";
    EXPECT_EQ(p.time2, c.recorded ? rows.back().writeTime : before.time2);
    EXPECT_EQ(p.time1, p.time2);
  }
  EXPECT_TRUE(lockIsFree(t.fileName()));

  // Every row is still in the data file, which keeps its name throughout: a trim that
  // completed kept the rows within the retention, a faulted one changed nothing.
  std::string now = slurp(data);
  const std::string& want = c.trimmed ? trimmedBytes : allBytes;
  EXPECT_TRUE(now == want) << "history changed: " << now.size() << " of " << want.size();
  if (std::string(c.name) == "stale rename target cannot be kept aside") {
    EXPECT_EQ(slurp(data + ".old"), kStale);
  }

  // A clean export afterwards delivers whatever the faulted one did not.
  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  s->retentionHours = 24;
  ExportResult r = runExport(s);
  delete s;
  EXPECT_EQ(r.status, RQX_Success);
  for (const auto& row : r.rows) delivered.insert(row);
  for (size_t i = 15; i < rows.size(); ++i)
    EXPECT_EQ(delivered.count(nativeRow(t, rows[i].bytes)), 1u) << "row " << i << " never exported";
  // The store holds the newest key; its file holds it too unless only the failed rewrite
  // would have written it (the rows were sent then, and are sent again after a restart).
  RQX_Status st = RQX_Success;
  unsigned char rec[kCfgDataSize];
  ASSERT_NE(TheConfigMgr->locateConfigRecord(HISTORYCONFIG2, t.object.c_str(), &st, rec), nullptr);
  uint32_t num = 0;
  char time[17];
  rqDecodeHistConfig2(rec, &num, time);
  EXPECT_EQ(std::string(time), rows.back().writeTime);
  Progress onDisk = readProgress(cfg, t.object);
  EXPECT_TRUE(onDisk.time2 == rows.back().writeTime || onDisk.time2 == before.time2);
  EXPECT_TRUE(lockIsFree(t.fileName()));
  EXPECT_TRUE(exists(data));
}

INSTANTIATE_TEST_SUITE_P(Files, HistoryFaults,
                         ::testing::Range(0, static_cast<int>(faultCases().size())));
