// Export passes over history-writer files, driven in-process the way the export conversation
// drives a source: rows delivered, progress recorded, the trim after the pass, the limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/rq_global_parms.h"
#include "tests/history_test_support.h"

using namespace htest;
using histwriter::Damage;
using histwriter::Key;
using histwriter::Manifest;
using histwriter::Row;
using histwriter::RowGen;
using histwriter::TableSpec;

namespace {

constexpr long long kNow = 1767225600LL + 10 * 86400;  // 2026-01-11 00:00:00 UTC
long long fixedNow() { return kNow; }

class HistoryPass : public ::testing::Test {
 protected:
  void SetUp() override { rqTestSetHistoryClock(&fixedNow); }
  HistoryDir dir;
  std::string cfgPath() const { return dir.file("zwxexp.cfg"); }
};

std::vector<Row> recentRows(const TableSpec& t, size_t n, int step = 60, int perSample = 1,
                            int32_t samplesStart = 1) {
  RowGen g;
  g.count = n;
  g.startEpoch = kNow - 3600;  // well within the retention
  g.stepSeconds = step;
  g.rowsPerSample = perSample;
  g.samplesStart = samplesStart;
  return histwriter::generateRows(t, g);
}

void expectDelivered(const TableSpec& t, const std::vector<Row>& rows, const Manifest& m,
                     const std::vector<size_t>& which, const ExportResult& r, size_t from = 0) {
  ASSERT_GE(r.rows.size(), from + which.size());
  for (size_t i = 0; i < which.size(); ++i) {
    const auto& d = m.delivered[which[i]];
    const std::string& bytes =
        !d.bytes.empty() || d.index < 0 ? d.bytes : rows[static_cast<size_t>(d.index)].bytes;
    EXPECT_EQ(r.rows[from + i], nativeRow(t, bytes)) << "row " << i;
  }
}

}  // namespace

TEST_F(HistoryPass, DeliversTheManifestThenNothingAndRecordsTheNewestKey) {
  TableSpec t = tableA();
  std::vector<Row> rows = recentRows(t, 57);
  // A torn row and inserted garbage: the rows the manifest names are still delivered.
  Manifest m = dir.write(t, rows, {Damage::garbage(9, 10), Damage::tear(30, 25)});
  std::vector<size_t> want = m.accepted(histwriter::startOfHistory());
  ASSERT_GT(want.size(), 40u);

  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  ASSERT_NE(s, nullptr);
  ExportResult r = runExport(s);
  EXPECT_EQ(r.status, RQX_Success);
  ASSERT_EQ(r.rows.size(), want.size());
  expectDelivered(t, rows, m, want, r);
  EXPECT_EQ(s->corruptRows, m.corruptRows);
  delete s;

  Key newest;
  ASSERT_TRUE(m.newest(histwriter::startOfHistory(), &newest));
  Progress p = readProgress(cfgPath(), t.object);
  ASSERT_TRUE(p.have1 && p.have2);
  EXPECT_EQ(p.time1, newest.time);
  EXPECT_EQ(p.time2, newest.time);
  EXPECT_EQ(p.num, static_cast<uint32_t>(newest.num));

  // The trim after the pass kept every row (all are recent) and dropped the damage.
  EXPECT_FALSE(exists(dir.file(t.fileName() + ".old")));
  std::string kept;
  for (const auto& d : m.delivered)
    kept += !d.bytes.empty() || d.index < 0 ? d.bytes : rows[static_cast<size_t>(d.index)].bytes;
  EXPECT_TRUE(slurp(dir.file(t.fileName())) == kept);

  RQHistorySource* again = newSource(parms.p, t);
  ExportResult r2 = runExport(again);
  EXPECT_EQ(r2.status, RQX_Success);
  EXPECT_TRUE(r2.rows.empty());
  EXPECT_GT(again->rowsSkipped, 0u);
  delete again;
  Progress p2 = readProgress(cfgPath(), t.object);
  EXPECT_EQ(p2.time2, newest.time);
}

TEST_F(HistoryPass, StartsAfterTheRecordedProgress) {
  TableSpec t = tableB();
  std::vector<Row> rows = recentRows(t, 30, 60, 1, 20);  // SAMPLES 20.. : compared with the counter
  Manifest m = dir.write(t, rows);
  Key start = rows[11].key();
  histwriter::CfgFile f;
  f.records.push_back(histwriter::historyConfig1(t.object, start.time));
  f.records.push_back(histwriter::historyConfig2(t.object, static_cast<uint32_t>(start.num),
                                                 start.time));
  uint64_t size = 0;
  std::string err;
  // The store reads its file when created: write it, then make a new store.
  RQExporterConfiguration* old = TheConfigMgr.get();
  ASSERT_TRUE(histwriter::writeProgressFile(cfgPath(), f, histwriter::CfgDamage(), &size, &err));
  TheConfigMgr = RQCNEW(RQExporterConfiguration, "RQExporterConfiguration", dir.path().c_str());
  delete old;

  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  ExportResult r = runExport(s);
  delete s;
  EXPECT_EQ(r.status, RQX_Success);
  std::vector<size_t> want = m.accepted(start);
  ASSERT_EQ(want.size(), 18u);
  ASSERT_EQ(r.rows.size(), want.size());
  expectDelivered(t, rows, m, want, r);
}

TEST_F(HistoryPass, TrimKeepsExactlyTheRowsWithinTheRetention) {
  TableSpec t = tableA();
  RowGen g;
  g.count = 61;
  g.startEpoch = kNow - 30 * 3600;  // 30 hours back, one row every 30 minutes
  g.stepSeconds = 1800;
  std::vector<Row> rows = histwriter::generateRows(t, g);
  // Rows one second before the cut, at the cut and one second after it.
  histwriter::RowValues v;
  for (long long at : {kNow - 24 * 3600 - 1, kNow - 24 * 3600, kNow - 24 * 3600 + 1}) {
    v.writeTime = histwriter::timestamp(at);
    v.id = "CUT" + std::to_string(at - kNow);
    v.samples = 1;
    Row row;
    std::string err;
    ASSERT_TRUE(histwriter::makeRow(t, v, &row, &err)) << err;
    rows.push_back(row);
  }
  Manifest m = dir.write(t, rows);
  std::string before = slurp(dir.file(t.fileName()));

  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  s->retentionHours = 24;
  ExportResult r = runExport(s);
  delete s;
  ASSERT_EQ(r.status, RQX_Success);
  EXPECT_EQ(r.rows.size(), rows.size());

  std::string cut = histwriter::timestamp(kNow - 24 * 3600);
  std::string want;
  size_t kept = 0;
  for (const Row& row : rows) {
    if (row.writeTime >= cut) {
      want += row.bytes;
      kept++;
    }
  }
  ASSERT_EQ(kept, 49u + 2u);  // rows from 24 h back on, plus the two at and after the cut
  std::string after = slurp(dir.file(t.fileName()));
  EXPECT_EQ(after.size(), want.size());
  EXPECT_TRUE(after == want);
  EXPECT_NE(after, before);
  EXPECT_FALSE(exists(dir.file(t.fileName() + ".old")));
}

TEST_F(HistoryPass, ExportLimitSplitsNoSampleGroup) {
  struct Case {
    int perSample;
    int32_t samplesStart;  // below 10 the rows are compared by time alone
    int limit;
  } cases[] = {{4, 10, 10}, {3, 1, 7}, {5, 50, 5}, {1, 1, 6}};
  RQGlobalParameters* gp = TheGlobalParms.get();
  if (gp == nullptr) {
    initGlobalParms(nullptr);
    gp = TheGlobalParms.get();
  }
  ASSERT_NE(gp, nullptr);
  int savedLimit = gp->exportLimit;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "perSample " << c.perSample << " limit " << c.limit);
    HistoryDir d;
    TableSpec t = tableA();
    std::vector<Row> rows = recentRows(t, 40, 60, c.perSample, c.samplesStart);
    Manifest m = d.write(t, rows);
    gp->exportLimit = c.limit;
    Parms parms;
    RQHistorySource* s = newSource(parms.p, t);
    ExportResult r = runExport(s);
    delete s;
    gp->exportLimit = savedLimit;
    EXPECT_EQ(r.status, RQX_Success);

    histwriter::ExportPlan plan = m.plan(histwriter::startOfHistory(), c.limit);
    ASSERT_EQ(r.rows.size(), rows.size());
    ASSERT_GE(r.rowsPerPass.size(), plan.passes.size());
    size_t from = 0;
    for (size_t i = 0; i < plan.passes.size(); ++i) {
      EXPECT_EQ(r.rowsPerPass[i], plan.passes[i].size()) << "pass " << i;
      expectDelivered(t, rows, m, plan.passes[i], r, from);
      from += plan.passes[i].size();
    }
    // A pass never ends inside a group: the last row of every pass has a newer key than
    // the first row of the next.
    for (size_t i = 0; i + 1 < plan.passes.size(); ++i) {
      const auto& last = m.delivered[plan.passes[i].back()];
      const auto& next = m.delivered[plan.passes[i + 1].front()];
      EXPECT_FALSE(last.key() == next.key());
    }
    Progress p = readProgress(d.file("zwxexp.cfg"), t.object);
    EXPECT_EQ(p.time2, plan.newest.time);
  }
}

TEST_F(HistoryPass, FailedExportRecordsNoProgressAndTrimsOnlyWithP1) {
  TableSpec t = tableB();
  // A row older than the retention first: a trim that runs drops it.
  RowGen old;
  old.count = 1;
  old.startEpoch = kNow - 30 * 3600;
  std::vector<Row> rows = histwriter::generateRows(t, old);
  for (const Row& r : recentRows(t, 12)) rows.push_back(r);
  dir.write(t, rows);
  std::string data = dir.file(t.fileName());
  const size_t all = slurp(data).size();
  {
    Parms parms;
    RQHistorySource* s = newSource(parms.p, t);
    ExportResult r = runExport(s, RQX_ConnectionFailed);
    delete s;
    EXPECT_EQ(r.status, RQX_ConnectionFailed);
    EXPECT_EQ(r.rows.size(), rows.size());
    EXPECT_EQ(slurp(data).size(), all);  // not trimmed
    EXPECT_FALSE(readProgress(cfgPath(), t.object).have2);
  }
  {
    Parms parms(ZWX_PARM_P1);
    RQHistorySource* s = newSource(parms.p, t);
    ExportResult r = runExport(s, RQX_ConnectionFailed);
    delete s;
    EXPECT_EQ(r.status, RQX_ConnectionFailed);
    EXPECT_LT(slurp(data).size(), all);  // trimmed although the export failed
    EXPECT_FALSE(readProgress(cfgPath(), t.object).have2);
  }
  // Nothing was recorded, so every row within the retention is delivered again.
  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  ExportResult r = runExport(s);
  delete s;
  EXPECT_EQ(r.status, RQX_Success);
  EXPECT_EQ(r.rows.size(), rows.size() - 1);
}

TEST_F(HistoryPass, SecondPassOfTheSameSessionDeliversNothing) {
  TableSpec t = tableB();
  std::vector<Row> rows = recentRows(t, 25, 60, 1, 30);
  Manifest m = dir.write(t, rows);
  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  ASSERT_EQ(s->startSession(nullptr, RQX_NativeFormat), RQX_Success);
  ExportResult r;
  EXPECT_EQ(runPass(s, &r), RQX_Success);
  EXPECT_EQ(runPass(s, &r), RQX_Success);
  s->endSession();
  delete s;
  ASSERT_EQ(r.rowsPerPass.size(), 2u);
  EXPECT_EQ(r.rowsPerPass[0], rows.size());
  EXPECT_EQ(r.rowsPerPass[1], 0u);
  expectDelivered(t, rows, m, m.accepted(histwriter::startOfHistory()), r);
  Progress p = readProgress(cfgPath(), t.object);
  EXPECT_EQ(p.time2, rows.back().writeTime);
  EXPECT_EQ(p.num, static_cast<uint32_t>(rows.back().samples));
}

TEST_F(HistoryPass, PassesOfASessionReadTheFileOnceAndReportDamageOnce) {
  RQGlobalParameters* gp = TheGlobalParms.get();
  if (gp == nullptr) {
    initGlobalParms(nullptr);
    gp = TheGlobalParms.get();
  }
  ASSERT_NE(gp, nullptr);
  int savedLimit = gp->exportLimit;
  struct Case {
    bool replaceBetweenPasses;  // the host swaps in a new file (a copy) after the first pass
  } cases[] = {{false}, {true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replaceBetweenPasses ? "file replaced" : "same file");
    HistoryDir d;
    TableSpec t = tableA();
    std::vector<Row> rows = recentRows(t, 600, 1);
    Manifest m = d.write(t, rows, {Damage::garbage(3, 10)});
    const std::string data = d.file(t.fileName());
    gp->exportLimit = 20;
    Parms parms;
    RQHistorySource* s = newSource(parms.p, t);
    ASSERT_EQ(s->startSession(nullptr, RQX_NativeFormat), RQX_Success);
    ExportResult r;
    TraceCapture cap("*=0x80");
    const int readsBefore = rqTestFileOpCount(RQFileOp::Read);
    RQX_Status st;
    do {
      r.passes++;
      st = runPass(s, &r);
      if (r.passes == 1 && c.replaceBetweenPasses) {
        std::string bytes = slurp(data), err;
        ASSERT_TRUE(histwriter::writeFile(data + ".new", bytes, &err)) << err;
        ASSERT_EQ(rename((data + ".new").c_str(), data.c_str()), 0);
      }
    } while (st == RQX_Success && (s->flags & RQ_DS_LIMIT_REACHED) != 0 && r.passes < 1000);
    const int reads = rqTestFileOpCount(RQFileOp::Read) - readsBefore;
    s->endSession();
    delete s;
    gp->exportLimit = savedLimit;
    EXPECT_EQ(st, RQX_Success);
    ASSERT_EQ(r.rows.size(), m.delivered.size());
    expectDelivered(t, rows, m, m.accepted(histwriter::startOfHistory()), r);
    // About 30 passes: from the start each would read 600 / 2 rows on average, 9,000 in
    // all; going on where the last stopped reads each row about once (and the trim once).
    EXPECT_LT(reads, c.replaceBetweenPasses ? 4 * 600 : 3 * 600) << r.passes << " passes";
    // The garbage near the start is reported by the first pass and by the trim after the
    // last, which reads the file from its start; once more when the file was replaced and
    // its next pass began at the start again.
    EXPECT_EQ(cap.count("corruption found at file position"),
              c.replaceBetweenPasses ? 3u : 2u);
  }
}

TEST_F(HistoryPass, TrimCopiesOnlyWhenThePassesSawSomethingToDrop) {
  struct Case {
    const char* name;
    std::vector<Damage> damage;
    bool oldRow;  // a row older than the retention first
    bool copied;
  } cases[] = {
      {"every row recent and in step", {}, false, false},
      {"a row past the retention", {}, true, true},
      {"garbage between rows", {Damage::garbage(4, 10)}, false, true},
      {"a cut last row", {Damage::truncateTail(7)}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryDir d;
    rqTestSetHistoryClock(&fixedNow);
    TableSpec t = tableA();
    std::vector<Row> rows;
    if (c.oldRow) {
      RowGen old;
      old.count = 1;
      old.startEpoch = kNow - 30 * 3600;
      rows = histwriter::generateRows(t, old);
    }
    for (const Row& r : recentRows(t, 20)) rows.push_back(r);
    d.write(t, rows, c.damage);
    const std::string data = d.file(t.fileName());
    const ino_t before = inode(data);
    Parms parms;
    RQHistorySource* s = newSource(parms.p, t);
    TraceCapture cap("*=0x90");
    ExportResult r = runExport(s);
    delete s;
    EXPECT_EQ(r.status, RQX_Success);
    EXPECT_EQ(inode(data) != before, c.copied);
    EXPECT_EQ(cap.contains("Nothing to trim in"), !c.copied);
  }
}

TEST_F(HistoryPass, NulPaddedFieldsGoOutBlankPaddedAmongPlainRows) {
  // Plain rows take the conversion's shortcut, a row with NUL padding the repair; mixed over
  // several read-ahead blocks, each row must come out right.
  TableSpec t = tableA();
  std::vector<Row> rows = recentRows(t, 3000, 1);
  const histwriter::Column& name = t.columns[static_cast<size_t>(t.find("NAME"))];
  const histwriter::Column& note = t.columns[static_cast<size_t>(t.find("NOTE"))];
  for (size_t i = 0; i < rows.size(); i += 7) {
    std::string& b = rows[i].bytes;
    const histwriter::Column& c = i % 2 == 0 ? name : note;
    size_t from = static_cast<size_t>(c.offset) + i % static_cast<size_t>(c.length);
    for (size_t k = from; k < static_cast<size_t>(c.offset + c.length); ++k) b[k] = '\0';
  }
  Manifest m = dir.write(t, rows);
  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  ASSERT_NE(s, nullptr);
  ExportResult r = runExport(s);
  EXPECT_EQ(r.status, RQX_Success);
  ASSERT_EQ(r.rows.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    ASSERT_EQ(r.rows[i], nativeRow(t, rows[i].bytes)) << "row " << i;
  delete s;
}
