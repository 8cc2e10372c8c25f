/*
 * Runs the trim, delete and save steps of a history source on real files and compares the bytes
 * left on disk afterwards. A typical test writes rows into the fixture's directory, builds a
 * source for the same table, calls one step, then checks the status, the trace text and the
 * contents of the data, rename target and side files. The fixture pins the clock, so row times and
 * the retention cut come from the same instant. File faults are armed outside the source object
 * and stay in force until they are used up or cleared, so a test that arms them clears them before
 * its next block.
 */
#include "history/history_rotation.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/history_test_support.h"

using namespace htest;
using histwriter::Damage;
using histwriter::Row;
using histwriter::TableSpec;

namespace {

constexpr long long kNow = 1767225600LL + 5 * 86400;
long long fixedNow() { return kNow; }

class Rotation : public ::testing::Test {
 protected:
  // Must run before a source computes its cut: with the real clock, a row meant to lie exactly on
  // the cut would fall behind it.
  void SetUp() override { rqTestSetHistoryClock(&fixedNow); }
  HistoryDir dir;
  TableSpec t = tableA();
  std::string data() const { return dir.file(t.fileName()); }
  std::string meta() const { return dir.file(t.fileName() + ".hdr"); }
  std::string old() const { return dir.file(t.fileName() + ".old"); }

  // Rows at the given offsets (seconds) from now.
  std::vector<Row> rowsAt(const std::vector<long long>& offsets) {
    // Offsets are negative for the past. The ids R0, R1 and so on follow the position in the list,
    // so two rows differ in their bytes even at equal times, and a comparison of file contents
    // shows which row survived.
    std::vector<Row> rows;
    int i = 0;
    for (long long off : offsets) {
      histwriter::RowValues v;
      v.writeTime = histwriter::timestamp(kNow + off);
      v.samples = 1;
      v.id = "R" + std::to_string(i++);
      Row r;
      std::string err;
      EXPECT_TRUE(histwriter::makeRow(t, v, &r, &err)) << err;
      rows.push_back(r);
    }
    return rows;
  }
  // Builds the expected file image from row indexes: {1, 2} gives the bytes of the second and
  // third row back to back, with nothing between them.
  static std::string concat(const std::vector<Row>& rows, const std::vector<int>& which) {
    std::string s;
    for (int i : which) s += rows[static_cast<size_t>(i)].bytes;
    return s;
  }
  // Files of the directory whose names start with `prefix`.
  std::vector<std::string> filesStarting(const std::string& prefix) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.path().c_str());
    // A directory that can't be opened gives an empty list, so the caller's size check fails. The
    // order of the names is whatever readdir yields, so callers first assert a single match before
    // they use element 0.
    while (d != nullptr) {
      struct dirent* e = readdir(d);
      if (e == nullptr) break;
      std::string n(e->d_name);
      if (n.compare(0, prefix.size(), prefix) == 0) out.push_back(n);
    }
    if (d != nullptr) closedir(d);
    return out;
  }
};

}  // namespace

// With retain 24 the cut is 86400 seconds back: row 0 (-108000) goes, row 1 (-86400) is on the cut
// and stays. With retain 1 the cut is 3600 seconds back, so row 2 (-86399) goes and row 3 (-3600)
// stays. Taken literally, -5 would put the cut five hours ahead and drop even the row written now.
TEST_F(Rotation, RetentionCutKeepsRowsAtAndAfterIt) {
  struct Case {
    int retain;
    std::vector<int> kept;
  } cases[] = {
      {24, {1, 2, 3, 4}},
      {48, {0, 1, 2, 3, 4}},
      {1, {3, 4}},  // the row exactly at the cut is kept
      {0, {1, 2, 3, 4}},    // below 1 acts as 24
      {-5, {1, 2, 3, 4}},   // never a cut in the future
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "retain " << c.retain);
    std::vector<Row> rows = rowsAt({-30 * 3600, -24 * 3600, -24 * 3600 + 1, -3600, 0});
    // Written anew for each case, because the trim of the case before may have replaced the file
    // with a shorter one.
    dir.write(t, rows);
    Parms parms;
    RQHistorySource* s = newSource(parms.p, t);
    s->retentionHours = c.retain;
    EXPECT_EQ(s->trimHistoryFile(), RQX_Success);
    delete s;
    EXPECT_EQ(slurp(data()), concat(rows, c.kept));
    EXPECT_FALSE(exists(old()));
  }
}

TEST_F(Rotation, RepairKeepsOldRowsAndDropsCorruptOnes) {
  histwriter::RowGen g;
  g.count = 30;
  g.startEpoch = kNow - 100 * 86400;  // all far older than any retention
  std::vector<Row> rows = histwriter::generateRows(t, g);
  histwriter::Manifest m = dir.write(t, rows, {Damage::garbage(9, 10), Damage::tear(20, 12)});
  Parms parms(ZWX_PARM_REPAIR);
  RQHistorySource* s = newSource(parms.p, t, nullptr, false);  // repair gives no object
  TraceCapture cap("*=0x80");
  EXPECT_EQ(s->trimHistoryFile(), RQX_Success);
  delete s;
  std::string want;
  // A delivered entry carries its own bytes when they differ from the generated row; otherwise its
  // index points to the row as generated.
  for (const auto& d : m.delivered) want += d.bytes.empty() ? rows[static_cast<size_t>(d.index)].bytes : d.bytes;
  EXPECT_EQ(slurp(data()), want);
  // Guards the test itself: if the damage cost no row, the comparison above would hold without
  // anything having been skipped.
  EXPECT_LT(m.delivered.size(), rows.size());
  EXPECT_TRUE(cap.contains("corrupted rows for \"ZTSTA\". Rows were skipped during copying."));
}

TEST_F(Rotation, WithoutTimeFilterEveryValidRowIsKept) {
  // The first two rows are older than the cut that drops a 40-hour-old row in the other tests, so
  // they survive here only because no time filter applies.
  std::vector<Row> rows = rowsAt({-90 * 86400, -40 * 3600, 0});
  dir.write(t, rows);
  Parms parms(ZWX_PARM_P3);  // no Global_Timestamp column: no time filter
  RQHistorySource* s = newSource(parms.p, t);
  EXPECT_EQ(s->trimHistoryFile(), RQX_Success);
  delete s;
  EXPECT_EQ(slurp(data()), concat(rows, {0, 1, 2}));
}

TEST_F(Rotation, RenameDisabled) {
  std::vector<Row> rows = rowsAt({-40 * 3600, 0});
  dir.write(t, rows);
  Parms parms;
  // Lower case on purpose: the word that turns renaming off is matched without regard to case.
  RQHistorySource* s = newSource(parms.p, t, "no");
  TraceCapture cap("*=0x80");
  EXPECT_EQ(s->trimHistoryFile(), RQX_RenameDisabled);
  // Disabled renaming is a result of its own and isn't traced as a failed trim.
  EXPECT_FALSE(cap.contains("Unable to trim"));
  delete s;
  EXPECT_EQ(slurp(data()), concat(rows, {0, 1}));
}

TEST_F(Rotation, StaleTargetBesideDataIsKeptUnderAUniqueName) {
  std::vector<Row> rows = rowsAt({-40 * 3600, -3600, 0});
  dir.write(t, rows);
  // Not valid rows, so these bytes can't pass for table data; they have to turn up unchanged under
  // the new name.
  std::string stale = "rows of an unfinished trim";
  std::string err;
  ASSERT_TRUE(histwriter::writeFile(old(), stale, &err));
  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  TraceCapture cap("*=0x80");
  EXPECT_EQ(s->trimHistoryFile(), RQX_Success);
  delete s;
  EXPECT_TRUE(cap.contains("ATTENTION: an earlier"));
  EXPECT_EQ(slurp(data()), concat(rows, {1, 2}));
  EXPECT_FALSE(exists(old()));
  // The final dot leaves out the plain ".old" name and matches just the names with a suffix after
  // it.
  std::vector<std::string> kept = filesStarting(t.fileName() + ".old.");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(slurp(dir.file(kept[0])), stale);
}

TEST_F(Rotation, StaleTargetWithoutDataIsRestoredFirst) {
  std::vector<Row> rows = rowsAt({-40 * 3600, -3600, 0});
  dir.write(t, rows);
  ASSERT_EQ(rename(data().c_str(), old().c_str()), 0);  // a crash after the rename
  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  TraceCapture cap("*=0x80");
  EXPECT_EQ(s->trimHistoryFile(), RQX_Success);
  delete s;
  EXPECT_TRUE(cap.contains("it is restored before the trim"));
  // Shows both steps: the restored file held three rows, and the trim that followed cut the
  // 40-hour-old one.
  EXPECT_EQ(slurp(data()), concat(rows, {1, 2}));
  EXPECT_FALSE(exists(old()));
}

TEST_F(Rotation, UnrecoverableCorruptionKeepsEveryByte) {
  histwriter::RowGen g;
  g.count = 20;
  g.startEpoch = kNow - 3600;
  std::vector<Row> rows = histwriter::generateRows(t, g);
  histwriter::Manifest m = dir.write(t, rows, {Damage::garbage(9, 4096, 0)});
  // Makes sure the garbage is heavy enough to stop a plain read; with lighter damage this would
  // only repeat the ordinary skipping of corrupt rows.
  ASSERT_TRUE(m.stoppedEarly);
  // Taken before the trim, which puts a new file under this name; the check below needs the old
  // bytes.
  std::string original = slurp(data());
  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  TraceCapture cap("*=0x80");
  EXPECT_EQ(s->trimHistoryFile(), RQX_Success);
  delete s;
  EXPECT_TRUE(cap.contains("ATTENTION: reading of " + data() + " went on past 1 stretches"));
  // The rows before the stop stay rows, the bytes up to the next readable row go to the
  // side file, and the rows behind the garbage stay in the data file.
  std::vector<std::string> side = filesStarting(t.fileName() + ".skipped.");
  ASSERT_EQ(side.size(), 1u);
  // Offsets in the original file of the rows delivered before the stop. Together with the new data
  // file and the side file they let bytesKept account for the original's bytes.
  std::vector<uint64_t> kept;
  for (const auto& d : m.delivered) kept.push_back(d.offset);
  std::string why;
  EXPECT_TRUE(htest::bytesKept(original, kept, {}, t.rowLength(), slurp(data()),
                               slurp(dir.file(side[0])), &why))
      << why;
  EXPECT_FALSE(exists(old()));
}

TEST_F(Rotation, DeleteAndSave) {
  std::vector<Row> rows = rowsAt({0});
  {
    // Missing files: delete succeeds, save reports "not found".
    Parms parms;
    RQHistorySource* s = newSource(parms.p, t);
    EXPECT_EQ(s->deleteHistoryFile(), RQX_Success);
    EXPECT_EQ(s->deleteMetaFile(), RQX_Success);
    EXPECT_EQ(s->saveHistoryFile(), RQX_HistoryFileNotfound);
    EXPECT_EQ(s->saveMetaFile(), RQX_MetafileNotfound);
    delete s;
  }
  {
    dir.write(t, rows);
    // Read before the saves, since these move both files away from their names.
    std::string d = slurp(data()), h = slurp(meta());
    std::string err;
    ASSERT_TRUE(histwriter::writeFile(data() + ".prv", "earlier", &err));
    Parms parms;
    RQHistorySource* s = newSource(parms.p, t);
    TraceCapture cap("*=0x80");
    EXPECT_EQ(s->saveHistoryFile(), RQX_Success);
    EXPECT_EQ(s->saveMetaFile(), RQX_Success);
    delete s;
    EXPECT_TRUE(cap.contains("previous version of saved history file  <"));
    EXPECT_FALSE(exists(data()));
    EXPECT_FALSE(exists(meta()));
    EXPECT_EQ(slurp(data() + ".prv"), d);
    EXPECT_EQ(slurp(dir.file(t.fileName() + ".prvhdr")), h);
    // The earlier saved file held rows never exported: it is kept, not replaced.
    std::vector<std::string> kept = filesStarting(t.fileName() + ".prv.");
    // The prefix ends in a dot, so neither the new ".prv" nor the ".prvhdr" file, both present by
    // now, is counted.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(slurp(dir.file(kept[0])), "earlier");
    EXPECT_TRUE(cap.contains("ATTENTION: the earlier"));
  }
  {
    // The saves above moved both files away, so they are written again to give the deletes
    // something to remove.
    dir.write(t, rows);
    Parms parms;
    RQHistorySource* s = newSource(parms.p, t);
    EXPECT_EQ(s->deleteHistoryFile(), RQX_Success);
    EXPECT_EQ(s->deleteMetaFile(), RQX_Success);
    delete s;
    EXPECT_FALSE(exists(data()));
    EXPECT_FALSE(exists(meta()));
  }
  {
    // A metafile named X.meta is saved as X.mprvhdr.
    std::string err;
    ASSERT_TRUE(histwriter::writeFile(dir.file("X.meta"), "m", &err));
    Parms parms;
    // Built by hand because the metafile needs a name of its own choice. Both saved names fit one
    // rule: the last three characters give way to "prvhdr", so "ZTSTA.hdr"-style names end in
    // ".prvhdr" and "X.meta" becomes "X.m" plus "prvhdr".
    RQHistorySource* s = RQCNEW(RQHistorySource, "RQHistorySource", parms.p);
    ASSERT_EQ(s->specifyConnectionParameters(t.fileName().c_str(), "X.meta", nullptr, "KTS",
                                             "ZTSTA", "Test_A"),
              RQX_Success);
    EXPECT_EQ(s->saveMetaFile(), RQX_Success);
    delete s;
    EXPECT_EQ(slurp(dir.file("X.mprvhdr")), "m");
  }
}

TEST_F(Rotation, FailuresOtherThanAbsentAreReported) {
  std::vector<Row> rows = rowsAt({0});
  dir.write(t, rows);
  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  {
    // The existence test fails for another reason: the file is not taken for absent.
    rqTestFailFileOp(RQFileOp::Stat, 0, 1, EACCES, t.fileName().c_str());
    // Six failures use up all kHistoryFileAttempts. The retry trace comes after each failure but
    // the last, hence five of them below.
    rqTestFailFileOp(RQFileOp::Unlink, 0, 6, EBUSY, t.fileName().c_str());
    TraceCapture cap("*=0x80");
    EXPECT_EQ(s->deleteHistoryFile(), RQX_DeleteHistoryFailed);
    EXPECT_EQ(cap.count("Will retry in 2 seconds"), 5u);
    EXPECT_TRUE(cap.contains("Delete history data file <"));
    EXPECT_TRUE(exists(data()));
    // The source and its files are shared by the blocks of this test, so a leftover fault would
    // spoil the next one.
    rqTestClearFileFaults();
  }
  {
    rqTestFailFileOp(RQFileOp::Rename, 0, 6, EBUSY, t.fileName().c_str());
    TraceCapture cap("*=0x80");
    EXPECT_EQ(s->saveHistoryFile(), RQX_SaveHistoryFailed);
    EXPECT_EQ(cap.count("Will retry in 2 seconds"), 5u);
    EXPECT_TRUE(cap.contains("Unable to save history data file <"));
    // Armed again because the six failures above were spent on the data file. The filter is the
    // bare table file name, which the metafile's name also contains, so it hits this rename too.
    rqTestFailFileOp(RQFileOp::Rename, 0, 6, EBUSY, t.fileName().c_str());
    EXPECT_EQ(s->saveMetaFile(), RQX_SaveMetafileFailed);
    rqTestClearFileFaults();
    EXPECT_TRUE(exists(data()));
    EXPECT_TRUE(exists(meta()));
  }
  {
    // Five failures then success: saved on the sixth attempt.
    rqTestFailFileOp(RQFileOp::Unlink, 0, 5, EBUSY, (t.fileName() + ".hdr").c_str());
    EXPECT_EQ(s->deleteMetaFile(), RQX_Success);
    EXPECT_FALSE(exists(meta()));
    rqTestClearFileFaults();
  }
  delete s;
}

TEST(HistoryRetry, AttemptsAndAbsentSource) {
  hostfw_set_sleep_scale(1);
  int calls = 0, retries = 0;
  errno = 0;
  EXPECT_EQ(rqRetryFileCall(
                [&] {
                  calls++;
                  errno = EBUSY;
                  return -1;
                },
                [&](int e) {
                  EXPECT_EQ(e, EBUSY);
                  retries++;
                }),
            EBUSY);
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(retries, 5);
  calls = retries = 0;
  EXPECT_EQ(rqRetryFileCall(
                [&] {
                  calls++;
                  errno = ENOENT;
                  return -1;
                },
                [&](int) { retries++; }),
            ENOENT);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(retries, 0);
  calls = 0;
  EXPECT_EQ(rqRetryFileCall(
                [&] {
                  errno = EBUSY;
                  // Fails twice and succeeds on the third call. errno still holds EBUSY at that
                  // point, so the expected 0 shows that the return value decides, not errno.
                  return ++calls < 3 ? -1 : 0;
                },
                [&](int) {}),
            0);
  EXPECT_EQ(calls, 3);
}

TEST_F(Rotation, AsideNamesNeverReuseAFile) {
  std::string base = dir.file("ZTSTA.old");
  char first[512], second[512];
  ASSERT_EQ(rqHistoryAsideName(base.c_str(), first, sizeof first), RQX_Success);
  // The first 13 characters of the row timestamp are the CYYMMDDHHMMSS part; the fraction after
  // them is left out.
  EXPECT_EQ(std::string(first), base + "." + histwriter::timestamp(kNow).substr(0, 13));
  std::string err;
  // The file has to exist for the clash: the clock stands still, so the second call arrives at the
  // same name and must add ".1".
  ASSERT_TRUE(histwriter::writeFile(first, "x", &err));
  ASSERT_EQ(rqHistoryAsideName(base.c_str(), second, sizeof second), RQX_Success);
  EXPECT_EQ(std::string(second), std::string(first) + ".1");
  // 520 characters don't fit the 512-byte buffer even without the suffix; the name is refused, not
  // cut short.
  std::string tooLong(520, 'A');
  EXPECT_EQ(rqHistoryAsideName(tooLong.c_str(), second, sizeof second), RQX_InvalidParameter);
}

TEST_F(Rotation, RenameTargetInAMissingDirectoryLeavesTheFile) {
  std::vector<Row> rows = rowsAt({-40 * 3600, 0});
  dir.write(t, rows);
  Parms parms;
  RQHistorySource* s = newSource(parms.p, t, "nodir/ZTSTA.sav");
  TraceCapture cap("*=0x80");
  EXPECT_EQ(s->trimHistoryFile(), RQX_HistoryIOError);
  delete s;
  EXPECT_TRUE(cap.contains("CopyHistoryFile status = 29"));
  // The 40-hour-old row is still there: the copy failed before anything could replace the data
  // file.
  EXPECT_EQ(slurp(data()), concat(rows, {0, 1}));
}

TEST_F(Rotation, TrimOfAMissingDataFileIsNotRetried) {
  dir.write(t, rowsAt({0}));
  // Only the data file is removed; the metafile stays, so the result concerns the data file alone.
  unlink(data().c_str());
  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  TraceCapture cap("*=0x80");
  EXPECT_EQ(s->trimHistoryFile(), RQX_HistoryFileNotfound);
  delete s;
  EXPECT_EQ(cap.count("Will retry in 2 seconds"), 0u);
  // A failed trim must not leave an empty data file behind, which a later run would take for a
  // real history.
  EXPECT_FALSE(exists(data()));
  EXPECT_FALSE(exists(old()));
}

TEST_F(Rotation, DataFileKeepsItsNameUntilTheCopyReplacesIt) {
  std::vector<Row> rows = rowsAt({-40 * 3600, -3600, 0});
  dir.write(t, rows);
  std::string original = slurp(data());
  // The inode tells a replaced file from one rewritten in place: it must be unchanged after the
  // first step and different after the copy, when the target has been renamed over the data file.
  ino_t before = inode(data());
  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  // Drives the steps singly, in the order session, rename step, copy, so that the state between
  // the last two can be examined.
  ASSERT_EQ(s->startSession(nullptr, static_cast<RQX_ExportFormat>(0)), RQX_Success);
  ASSERT_EQ(s->renameHistoryFile(), RQX_Success);
  // Between the two steps the data file is where it was, whole.
  EXPECT_EQ(inode(data()), before);
  EXPECT_EQ(slurp(data()), original);
  EXPECT_FALSE(exists(old()));
  EXPECT_EQ(s->copyHistoryFile(), RQX_Success);
  s->endSession();
  delete s;
  EXPECT_EQ(slurp(data()), concat(rows, {1, 2}));
  EXPECT_NE(inode(data()), before);
  EXPECT_FALSE(exists(old()));
}
