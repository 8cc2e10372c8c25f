/*
 * Exercises RQHistorySource against small history directories built on disk, from parsing the
 * metafile through to recording progress and trimming the data file. A full pass runs
 * startSession, open, openSource, a fetch and filterRecord loop, closeSource, close and
 * endSession, and many cases stop or fail that sequence at one step and check what is left behind.
 * Two locks matter: open takes an export lock per data file, and openSource takes the history file
 * lock shared with the writer. The clock, the history path, the progress store, the write status
 * and the export limit are process-wide, so tests that replace one put it back at their end.
 */
#include "history/rq_history_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/rq_global_parms.h"
#include "history/rq_exporter_column.h"
#include "hostfw/exc1.h"
#include "tests/history_test_support.h"

using namespace htest;
using histwriter::Row;
using histwriter::TableSpec;

namespace {

// Row times and the source's clock both derive from this fixed instant, so whether a row counts as
// older than the retention does not depend on when the tests run.
constexpr long long kNow = 1767225600LL + 3 * 86400;
long long fixedNow() { return kNow; }

// Gives a null table entry a printable form for the case trace.
const char* nz(const char* s) { return s != nullptr ? s : "NULL"; }

// Rows start two hours before kNow, well inside the 24 hour retention, so a trim has no reason to
// drop them.
std::vector<Row> rowsOf(const TableSpec& t, size_t n, int32_t samplesStart = 1) {
  histwriter::RowGen g;
  g.count = n;
  g.startEpoch = kNow - 7200;
  g.samplesStart = samplesStart;
  return histwriter::generateRows(t, g);
}

// One row older than the retention, then `recent` rows within it.
std::vector<Row> oneOldThenRecent(const TableSpec& t, size_t recent) {
  histwriter::RowGen old;
  old.count = 1;
  // Thirty hours back is six hours past the 24 hour retention, so a trim that runs must shorten
  // the file by this row.
  old.startEpoch = kNow - 30 * 3600;
  std::vector<Row> rows = histwriter::generateRows(t, old);
  // The recent rows follow the old one, which keeps the file in ascending time order, as a writer
  // that appends would leave it.
  for (const Row& r : rowsOf(t, recent)) rows.push_back(r);
  return rows;
}

// A source over a hand-written metafile "M.hdr" (data file "M").
struct MetaCase {
  HistoryDir& dir;
  std::string text;
  RQHistorySource* s = nullptr;
  Parms parms;
  // Writes the metafile and names the connection but starts no session, so a test can call
  // describeColumns alone or go through startSession. The null object name in some tests makes the
  // source look the object up from the table name instead.
  MetaCase(HistoryDir& d, const std::string& meta, const char* object = "Obj_T",
           uint32_t options = 0)
      : dir(d), text(meta), parms(options) {
    std::string err;
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(histwriter::writeFile(dir.file("M.hdr"), meta, &err));
    s = RQCNEW(RQHistorySource, "RQHistorySource", parms.p);
    EXPECT_EQ(s->specifyConnectionParameters("M", nullptr, nullptr, nullptr, nullptr, object),
              RQX_Success);
  }
  // The source goes first: members are destroyed after this body, so parms is still alive while
  // the source's destructor runs. Tests that never call endSession depend on that destructor to
  // release the schema.
  ~MetaCase() { delete s; }
};

// Builds a valid metafile text whose columns exactly fill rowLen bytes. For 40, mid is 12, so X
// covers 20 to 31, SAMPLES sits at 32 and INTERVAL at 36. For 28, mid is 0, X is left out, SAMPLES
// sits at 20 and INTERVAL at 24. The text has no trailing tab, so a caller can append a further
// entry starting with one.
std::string entries(int rowLen) {
  // TMZDIFF, WRITETIME, a column, SAMPLES, INTERVAL: the smallest host layout is 28 bytes.
  int mid = rowLen - 28;
  std::string s = "T.TMZDIFF(int,0,4)\tT.WRITETIME(char,4,16)\t";
  if (mid > 0) s += "T.X(char,20," + std::to_string(mid) + ")\t";
  s += "T.SAMPLES(int," + std::to_string(rowLen - 8) + ",4)\tT.INTERVAL(int," +
       std::to_string(rowLen - 4) + ",4)";
  return s;
}

}  // namespace

// Gives each test its own history directory and resets the clock before the test body, so a clock
// replaced by one test cannot reach the next.
class HistorySourceTest : public ::testing::Test {
 protected:
  void SetUp() override { rqTestSetHistoryClock(&fixedNow); }
  HistoryDir dir;
};

TEST_F(HistorySourceTest, MetafileCases) {
  std::string many;  // more than 4094 bytes of entries: read whole
  // These 300 one-byte columns cover offsets 20 to 319, so SAMPLES follows at 320 and INTERVAL at
  // 324. The row ends at 328 and the count is 300 plus 4, the 304 and 328 expected below.
  for (int i = 0; i < 300; ++i) many += "T.C" + std::to_string(i) + "(char," + std::to_string(20 + i) + ",1)\t";
  many = "T.TMZDIFF(int,0,4)\tT.WRITETIME(char,4,16)\t" + many + "T.SAMPLES(int,320,4)\tT.INTERVAL(int,324,4)";
  // Guards the purpose of the long case: if the entries were shortened below this size, the case
  // would pass without showing that long metafiles are read whole.
  ASSERT_GT(many.size(), 4094u);
  // One metafile text with its expected outcome. The cases pin down the edges of the format: a
  // trailing newline is accepted but a trailing tab is not, type names match in any case, an int
  // must have a length the parser knows, and a row of 20 bytes is too short where 28 is enough. A
  // column starting at 32760 with 24 bytes would end at 32784, outside the row limit. An origin
  // node column of 8 or 6 bytes is refused, while one of 12 is taken.
  struct Case {
    std::string text;
    RQX_Status want;
    int columns;
    int rowLength;
    // Text that must appear in the error trace, or null where no message is checked.
    const char* trace;
  } cases[] = {
      {"T.A(char,0,24)\tT.B(int,24,4)", RQX_Success, 2, 28, nullptr},
      {"T.A(char,0,24)\tT.B(int,24,4)\n", RQX_Success, 2, 28, nullptr},
      {"T.A(char,0,24)\tT.B(int,24,4)\t", RQX_MetafileFormatError, 0, 0,
       "Unable to parse history metafile"},
      {"T.A(char,0,24)\tT.B(int,24,8)", RQX_MetafileFormatError, 0, 0,
       "Invalid history metafile dtype:0, len:8, col:\"B\""},
      {"T.A(CHAR,0,24)\tT.B(Int,24,4)", RQX_Success, 2, 28, nullptr},
      {"T.A(char,0,16)\tT.B(int,16,4)", RQX_MetafileFormatError, 0, 0, "row length 20"},
      {"T.A(char,-4,24)\tT.B(int,24,4)", RQX_MetafileFormatError, 0, 0, "outside the row"},
      {"T.A(char,0,0)\tT.B(int,24,4)", RQX_MetafileFormatError, 0, 0, "outside the row"},
      {"T.A(char,32760,24)", RQX_MetafileFormatError, 0, 0, "outside the row"},
      {entries(40) + "\tT.originnode(char,0,8)", RQX_MetafileFormatError, 0, 0, "ORIGINNODE"},
      {entries(40) + "\tT.ORIGINNODE(char,30,6)", RQX_MetafileFormatError, 0, 0, "ORIGINNODE"},
      {entries(40) + "\tT.originnode(char,20,12)", RQX_Success, 6, 40, nullptr},
      {"T.A(float,0,24)", RQX_MetafileFormatError, 0, 0, "dtype:0"},
      {"T.ABCDEFGHIJKL(char,0,28)", RQX_MetafileFormatError, 0, 0, "over its limit"},
      {many, RQX_Success, 304, 328, nullptr},
      {"", RQX_MetafileIOError, 0, 0, "Unable to read history metafile"},
  };
  for (const Case& c : cases) {
    // The long case holds several thousand bytes, so the failure message shows just its beginning.
    SCOPED_TRACE(c.text.substr(0, 80));
    TraceCapture cap("*=0x80");
    MetaCase m(dir, c.text);
    RQX_Status rc = m.s->describeColumns();
    EXPECT_EQ(rc, c.want);
    if (c.want == RQX_Success) {
      // ASSERT stops here, because the lines below read through colDef.
      ASSERT_NE(m.s->colDef, nullptr);
      EXPECT_EQ(m.s->colDef->colCnt, c.columns);
      EXPECT_EQ(m.s->colDef->inRowLen, c.rowLength);
      EXPECT_STREQ(m.s->tableName, "T");
    } else {
      EXPECT_EQ(m.s->colDef, nullptr);  // no partial schema stays behind
    }
    if (c.trace != nullptr) {
      EXPECT_TRUE(cap.contains(c.trace)) << c.trace;
    }
  }
}

TEST_F(HistorySourceTest, OriginNodeInAnyCaseSetsTheReaderPlace) {
  // The origin column covers the same bytes as column X, 20 to 31, so overlapping entries are
  // accepted as long as they lie inside the row.
  MetaCase m(dir, entries(40) + "\tT.originnode(char,20,12)");
  ASSERT_EQ(m.s->describeColumns(), RQX_Success);
  EXPECT_EQ(m.s->originOffset, 20);
  EXPECT_EQ(m.s->originLength, 12);
}

TEST_F(HistorySourceTest, MetafileWithMoreColumnsThanTheSchemaCountsIsRefused) {
  std::string text = entries(28);
  // Four columns from entries(28) plus 32764 make 32768, one more than the largest signed 16-bit
  // value. Repeating the same name and offset is enough, since duplicates are not refused. The
  // text is about 360 KB, which keeps it below the size limit, so the refusal comes from the
  // count.
  for (int i = 0; i < 32764; ++i) text += "\tA(int,0,4)";
  {
    MetaCase m(dir, text);
    EXPECT_EQ(m.s->describeColumns(), RQX_MetafileFormatError);
  }
  // One appended entry is 11 characters including its tab, so this removes exactly one column and
  // leaves the largest count that is accepted.
  text.resize(text.size() - 11);  // 32767 columns
  MetaCase m(dir, text);
  EXPECT_EQ(m.s->describeColumns(), RQX_Success);
  EXPECT_EQ(m.s->colDef->colCnt, 32767);
}

TEST_F(HistorySourceTest, MetafileOverOneMebibyteIsRefused) {
  std::string text = entries(28);
  // The padding alone has the size of the limit, so the entries in front of it push the text over.
  // They are valid by themselves, which leaves the size as the reason for the refusal.
  text += std::string(kMetafileMaxSize, ' ');
  MetaCase m(dir, text);
  EXPECT_EQ(m.s->describeColumns(), RQX_MetafileFormatError);
}

TEST_F(HistorySourceTest, MissingMetafileAndUnresolvedObject) {
  {
    Parms parms;
    RQHistorySource* s = RQCNEW(RQHistorySource, "RQHistorySource", parms.p);
    ASSERT_EQ(s->specifyConnectionParameters("NOPE", nullptr, nullptr, nullptr, nullptr, "X"),
              RQX_Success);
    TraceCapture cap("*=0x80");
    // Connection names are accepted without looking for the files; a missing metafile shows up
    // here, when the session starts.
    EXPECT_EQ(s->startSession(nullptr, RQX_NativeFormat), RQX_MetafileNotfound);
    EXPECT_TRUE(cap.contains("Unable to open Metafile"));
    // A nonzero start value makes it visible that the failing call sets the result to 0 rather
    // than leaving it untouched.
    unsigned q = 7;
    EXPECT_EQ(s->queryMetaFile(&q), RQX_MetafileNotfound);
    EXPECT_EQ(q, 0u);
    delete s;
  }
  {
    // A table the catalogue does not know and no object given.
    TraceCapture cap("*=0x80");
    // With no object given, the table name QQQ is all the source has to go by, so a failed lookup
    // ends the description even though the columns are well formed.
    MetaCase m(dir, "QQQ.A(char,0,24)\tQQQ.B(int,24,4)", nullptr);
    EXPECT_EQ(m.s->describeColumns(), RQX_NoObjectResolution);
    EXPECT_TRUE(cap.contains("Unable to Resolve Object Name from Metafile"));
  }
  {
    // The metafile's table resolves the object through the catalogue.
    std::string text = entries(28);
    // Changes each "T." prefix into "ZTSTA."; p then steps over the six characters just inserted
    // and the search goes on behind them.
    for (size_t p = 0; (p = text.find("T.", p)) != std::string::npos; p += 6)
      text.replace(p, 2, "ZTSTA.");
    MetaCase m(dir, text, nullptr);
    EXPECT_EQ(m.s->describeColumns(), RQX_Success);
    EXPECT_STREQ(m.s->objectName, "Test_A");
    EXPECT_STREQ(m.s->progressKey(), "Test_A");
  }
}

TEST_F(HistorySourceTest, NamesAndPaths) {
  // One set of connection names with the paths they must give. A null or empty directory leaves
  // bare file names. Without a metafile or rename name the defaults append ".hdr" and ".old" to
  // the history name, and "no" in either case turns renaming off. An absolute name, or one that
  // climbs out of the directory with "..", is refused.
  struct Case {
    const char* dir;
    const char* meta;
    const char* rename;
    RQX_Status want;
    const char* data;
    const char* metaPath;
    const char* oldPath;  // NULL: no rename target
  } cases[] = {
      {nullptr, nullptr, nullptr, RQX_Success, "ZT1", "ZT1.hdr", "ZT1.old"},
      {"/h", nullptr, nullptr, RQX_Success, "/h/ZT1", "/h/ZT1.hdr", "/h/ZT1.old"},
      {"", nullptr, nullptr, RQX_Success, "ZT1", "ZT1.hdr", "ZT1.old"},
      {"/h", "M.meta", "R.sav", RQX_Success, "/h/ZT1", "/h/M.meta", "/h/R.sav"},
      {"/h", nullptr, "no", RQX_Success, "/h/ZT1", "/h/ZT1.hdr", nullptr},
      {"/h", nullptr, "NO", RQX_Success, "/h/ZT1", "/h/ZT1.hdr", nullptr},
      {"/h", "../x.hdr", nullptr, RQX_InvalidParameter, nullptr, nullptr, nullptr},
      {"/h", nullptr, "/etc/passwd", RQX_InvalidParameter, nullptr, nullptr, nullptr},
      {"/h", nullptr, "a/../../b", RQX_InvalidParameter, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << nz(c.dir) << " " << nz(c.meta) << " " << nz(c.rename));
    // Set before the source takes its names, because the paths checked below are built from this
    // directory during specifyConnectionParameters.
    rqTestSetHistoryPath(c.dir);
    Parms parms;
    RQHistorySource* s = RQCNEW(RQHistorySource, "RQHistorySource", parms.p);
    TraceCapture cap("*=0x10");
    EXPECT_EQ(s->specifyConnectionParameters("ZT1", c.meta, c.rename, "KTS", "ZT1", "Obj"),
              c.want);
    if (c.want == RQX_Success) {
      EXPECT_STREQ(s->historyFileName, c.data);
      EXPECT_STREQ(s->metaFileName, c.metaPath);
      if (c.oldPath == nullptr) {
        EXPECT_EQ(s->oldFileName, nullptr);
        EXPECT_TRUE(cap.contains("History file will not be renamed"));
      } else {
        EXPECT_STREQ(s->oldFileName, c.oldPath);
      }
      EXPECT_STREQ(s->fileLockName, "ZT1");
      EXPECT_TRUE(cap.contains("fileLockName is ZT1"));
    }
    delete s;
  }
  // The loop leaves the process-wide path on its last value, "/h", so it is pointed back at the
  // fixture's directory.
  rqTestSetHistoryPath(dir.path().c_str());
  Parms parms;
  RQHistorySource* s = RQCNEW(RQHistorySource, "RQHistorySource", parms.p);
  TraceCapture cap("*=0x80");
  // Without a history name there is nothing to lock by; the table and object names given here do
  // not replace it.
  EXPECT_EQ(s->specifyConnectionParameters(nullptr, nullptr, nullptr, "KTS", "ZT1", "Obj"),
            RQX_InternalError);
  EXPECT_TRUE(cap.contains("Unable to set fileLockName"));
  EXPECT_EQ(s->historyFileName, nullptr);
  // A long name is kept whole as the lock key.
  std::string longName(40, 'L');
  // The same source takes valid names after the refused call, so a failed attempt does not make
  // the source unusable.
  EXPECT_EQ(s->specifyConnectionParameters(longName.c_str(), nullptr, nullptr, "KTS", "ZT1", "Obj"),
            RQX_Success);
  EXPECT_EQ(std::string(s->fileLockName), longName);
  delete s;
}

TEST_F(HistorySourceTest, HistoryFileNamesOutsideTheDirectoryAreRefused) {
  // Covers a direct climb, an absolute path, a climb hidden behind a subdirectory, and the parent
  // directory itself. All are refused before a path is stored, so no member is left half set.
  for (const char* name : {"../ZT1", "/tmp/ZT1", "a/../../ZT1", ".."}) {
    SCOPED_TRACE(name);
    Parms parms;
    RQHistorySource* s = RQCNEW(RQHistorySource, "RQHistorySource", parms.p);
    EXPECT_EQ(s->specifyConnectionParameters(name, nullptr, nullptr, "KTS", "ZT1", "Obj"),
              RQX_InvalidParameter);
    EXPECT_EQ(s->historyFileName, nullptr);
    EXPECT_EQ(s->metaFileName, nullptr);
    EXPECT_EQ(s->oldFileName, nullptr);
    EXPECT_STREQ(s->fileLockName, "");
    // Nothing to lock or open: the pass fails at once.
    EXPECT_EQ(s->openSource(), RQX_InternalError);
    delete s;
  }
}

TEST_F(HistorySourceTest, FiltersFollowTheSchema) {
  {
    // SAMPLES of length 2: compared by time alone.
    TraceCapture cap("*=0x80");
    // SAMPLES keeps its usual place at 20 but is 2 bytes long. The row still ends at 28, so the
    // metafile as a whole is valid and just the row counter comparison is given up.
    MetaCase m(dir, "T.TMZDIFF(int,0,4)\tT.WRITETIME(char,4,16)\tT.SAMPLES(int,20,2)\tT.INTERVAL(int,24,4)");
    ASSERT_EQ(m.s->startSession(nullptr, RQX_NativeFormat), RQX_Success);
    EXPECT_NE(m.s->timeFilter, nullptr);
    EXPECT_EQ(m.s->numFilter, nullptr);
    EXPECT_EQ(m.s->numFilterLen, 0);
    EXPECT_TRUE(cap.contains("Unexpected SAMPLES data length: 2, can't filter on row counter."));
    m.s->endSession();
  }
  {
    MetaCase m(dir, entries(28));
    ASSERT_EQ(m.s->startSession(nullptr, RQX_NativeFormat), RQX_Success);
    ASSERT_NE(m.s->timeFilter, nullptr);
    // The filters are pointers into the read buffer at the columns' offsets, WRITETIME at 4 and
    // SAMPLES at 20. They therefore follow each row read into the buffer, and must not be used
    // once endSession has released it.
    EXPECT_EQ(m.s->timeFilter, m.s->readBuffer + 4);
    EXPECT_EQ(m.s->numFilter, static_cast<const void*>(m.s->readBuffer + 20));
    EXPECT_EQ(m.s->numFilterLen, 4);
    EXPECT_EQ(m.s->rowLength, 28);
    m.s->endSession();
    EXPECT_EQ(m.s->readBuffer, nullptr);
    EXPECT_EQ(m.s->colDef, nullptr);
  }
  {
    // P3 without a Global_Timestamp column: no time filter at all.
    MetaCase m(dir, entries(28), "Test_A", ZWX_PARM_P3);
    ASSERT_EQ(m.s->startSession(nullptr, RQX_NativeFormat), RQX_Success);
    EXPECT_EQ(m.s->timeFilter, nullptr);
    m.s->endSession();
  }
}

// A pass that cannot tell old rows from new ones must change nothing. Here P3 asks for filtering
// by a column the table does not map, so the export fails. The data file must then keep both its
// bytes and its inode: an equal inode shows it was not replaced by a rewritten copy with the same
// content.
TEST_F(HistorySourceTest, WithoutTimeFilterAPassTrimsAndRecordsNothing) {
  TableSpec t = tableA();
  std::vector<Row> rows = rowsOf(t, 10);
  dir.write(t, rows);
  std::string data = dir.file(t.fileName());
  std::string before = slurp(data);
  ino_t ino = inode(data);
  Parms parms(ZWX_PARM_P3);
  RQHistorySource* s = newSource(parms.p, t);
  TraceCapture cap("*=0x80");
  ExportResult r = runExport(s);
  delete s;
  EXPECT_EQ(r.status, RQX_InternalError);
  EXPECT_TRUE(r.rows.empty());
  EXPECT_TRUE(cap.contains("timeFilter is NULL"));
  EXPECT_EQ(inode(data), ino);
  EXPECT_EQ(slurp(data), before);
  // Either outcome is accepted: no progress file at all, or one without a second record for this
  // object.
  EXPECT_FALSE(exists(dir.file("zwxexp.cfg")) &&
               readProgress(dir.file("zwxexp.cfg"), t.object).have2);
}

TEST_F(HistorySourceTest, CloseDecidesTrimAndProgress) {
  // One way a pass can end, with the two decisions close makes. Progress is recorded when the
  // export succeeded, even if the limit cut the pass short. The trim needs a pass that did not hit
  // the limit, and then either success, stopped writing, or the P1 option. For example, a failed
  // connection under P1 trims without recording, but the same ending with the limit reached does
  // neither.
  struct Case {
    RQX_Status exportStatus;
    uint32_t options;
    bool writingStopped;
    bool limit;
    bool trimmed;
    bool recorded;
  } cases[] = {
      {RQX_Success, 0, false, false, true, true},
      {RQX_Success, 0, false, true, false, true},
      {RQX_NoRowsExported, 0, false, false, false, false},
      {RQX_NoRowsExported, 0, true, false, true, false},
      {RQX_ConnectionFailed, 0, false, false, false, false},
      {RQX_ConnectionFailed, ZWX_PARM_P1, false, false, true, false},
      {RQX_ConnectionFailed, ZWX_PARM_P1, false, true, false, false},
      {RQX_ServerDied, ZWX_PARM_P3, true, false, true, false},
  };
  RQHistWriteStatus* ws = RQCNEW(RQHistWriteStatus, "RQHistWriteStatus", 0, 900, nullptr, false);
  ASSERT_NE(ws, nullptr);
  // The source finds the write status through this global, so it must be set before the passes and
  // cleared before ws is deleted, or later tests would reach a freed object.
  TheHistWriteStatusMgr = ws;
  TableSpec t = tableB();
  // A row older than the retention first: a trim that runs drops it.
  std::vector<Row> rows = oneOldThenRecent(t, 6);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << c.exportStatus << " options " << std::hex
                                    << c.options << " stopped " << c.writingStopped << " limit "
                                    << c.limit);
    // A new directory for each case keeps the progress recorded by one case from changing the rows
    // or the record seen by the next.
    HistoryDir d;
    d.write(t, rows);
    std::string data = d.file(t.fileName());
    const size_t before = slurp(data).size();
    ws->writeAllowed = !c.writingStopped;
    Parms parms(c.options);
    RQHistorySource* s = newSource(parms.p, t);
    ASSERT_EQ(s->startSession(nullptr, RQX_NativeFormat), RQX_Success);
    // Without this, P3 leaves the filter null and the pass fails before close has a decision to
    // make. Offset 4 is WRITETIME.
    if ((c.options & ZWX_PARM_P3) != 0) s->timeFilter = s->readBuffer + 4;  // as if mapped
    ColumnSchema* schema = nullptr;
    ASSERT_EQ(s->open(&schema), RQX_Success);
    ASSERT_EQ(s->openSource(), RQX_Success);
    while (s->fetch() == RQX_Success) s->filterRecord();
    s->closeSource();
    // Set by hand after the rows are read and before close, which consults it. This tests the
    // decision without needing enough rows to reach a real limit.
    if (c.limit) s->flags |= RQ_DS_LIMIT_REACHED;
    EXPECT_EQ(s->close(c.exportStatus), RQX_Success);
    s->endSession();
    delete s;
    // The first row is past the retention, so a trim always shortens the file and an equal size
    // means that none ran.
    EXPECT_EQ(slurp(data).size() < before, c.trimmed);
    EXPECT_EQ(readProgress(d.file("zwxexp.cfg"), t.object).have2, c.recorded);
    EXPECT_TRUE(lockIsFree(t.fileName()));
  }
  TheHistWriteStatusMgr = nullptr;
  delete ws;
}

TEST_F(HistorySourceTest, MissingDataFileFailsThePassAndReleasesTheLock) {
  TableSpec t = tableA();
  dir.write(t, rowsOf(t, 3));
  // The metafile stays, so startSession and open succeed and the failure happens in openSource,
  // after the lock was taken.
  unlink(dir.file(t.fileName()).c_str());
  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  ASSERT_EQ(s->startSession(nullptr, RQX_NativeFormat), RQX_Success);
  ColumnSchema* schema = nullptr;
  ASSERT_EQ(s->open(&schema), RQX_Success);
  // With no progress recorded the start time is sixteen zeros, which compares below real row
  // times, so a first export begins at the oldest row.
  EXPECT_EQ(std::string(s->startTime), "0000000000000000");
  // open hands out the source's own schema, not a copy. It is gone after endSession, so a caller
  // must not keep the pointer or free it.
  EXPECT_EQ(schema, s->colDef);
  TraceCapture cap("*=0x80");
  EXPECT_EQ(s->openSource(), RQX_HistoryFileNotfound);
  EXPECT_TRUE(cap.contains("Unable to open history data file <"));
  EXPECT_EQ(s->fileLocked, 0);
  EXPECT_TRUE(lockIsFree(t.fileName()));
  s->endSession();
  delete s;
}

TEST_F(HistorySourceTest, FaultInsideAPassReleasesTheLock) {
  TableSpec t = tableA();
  dir.write(t, rowsOf(t, 5));
  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  ASSERT_EQ(s->startSession(nullptr, RQX_NativeFormat), RQX_Success);
  // A fault raised while the file is locked unwinds the pass; the job then deletes its
  // objects, as the export entry point does after its abend frame.
  uint32_t rc = EXC1_Thread(
      EXC1_FRAME_ABEND,
      [](void* arg) {
        auto* src = static_cast<RQHistorySource*>(arg);
        ColumnSchema* schema = nullptr;
        if (src->open(&schema) != RQX_Success || src->openSource() != RQX_Success) return;
        src->fetch();
        EXC1__Raise(RQX_InternalError);
      },
      s);
  EXPECT_EQ(rc, static_cast<uint32_t>(RQX_InternalError));
  // The unwinding skipped closeSource, so the lock is still held at this point. The destructor has
  // to release it, or the writer would stay blocked.
  EXPECT_EQ(s->fileLocked, 1);
  delete s;
  EXPECT_TRUE(lockIsFree(t.fileName()));
}

TEST_F(HistorySourceTest, ProgressKeyStaysWhenTheObjectNameIsReplaced) {
  TableSpec t = tableA();
  std::vector<Row> rows = rowsOf(t, 8);
  dir.write(t, rows);
  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  ASSERT_EQ(s->startSession(nullptr, RQX_NativeFormat), RQX_Success);
  // The name is replaced after startSession has settled the progress key. If the key followed the
  // new name, the next session would find no record under the old one and export the same rows
  // again.
  s->setObjectName("ZTSTA");  // as a down-level proxy's request would
  ExportResult r;
  EXPECT_EQ(runPass(s, &r), RQX_Success);
  s->endSession();
  delete s;
  EXPECT_TRUE(readProgress(dir.file("zwxexp.cfg"), t.object).have2);
  EXPECT_FALSE(readProgress(dir.file("zwxexp.cfg"), "ZTSTA").have2);
}

TEST_F(HistorySourceTest, FetchCountsAndDumps) {
  TableSpec t = tableA();
  dir.write(t, rowsOf(t, 4));
  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  {
    TraceCapture cap;
    // Called before startSession, when no read buffer exists: the dump must say so instead of
    // reading through a null pointer.
    s->dumpFetchBuffer();
    EXPECT_TRUE(cap.contains("Unable to dump fetch buffer contents"));
  }
  ASSERT_EQ(s->startSession(nullptr, RQX_NativeFormat), RQX_Success);
  ColumnSchema* schema = nullptr;
  ASSERT_EQ(s->open(&schema), RQX_Success);
  ASSERT_EQ(s->openSource(), RQX_Success);
  int n = 0;
  while (s->fetch() == RQX_Success) n++;
  EXPECT_EQ(n, 4);
  // rowsFetched counts rows read, whether or not filterRecord is called. Here it is not, so the
  // skipped count in the dump stays 0.
  EXPECT_EQ(s->rowsFetched, 4u);
  {
    TraceCapture cap;
    s->dumpFetchBuffer();
    EXPECT_TRUE(cap.contains("Fetch buffer, \n\t object: Test_A, rowsFetched: 4, rowsSkipped: 0"));
  }
  EXPECT_EQ(s->closeSource(), RQX_Success);
  s->endSession();
  delete s;
}

TEST_F(HistorySourceTest, PassWaitsWhileTheWriterHoldsTheLock) {
  TableSpec t = tableA();
  std::vector<Row> rows = rowsOf(t, 30);
  std::vector<Row> firstPart(rows.begin(), rows.begin() + 10);
  dir.write(t, firstPart);
  std::string key = t.fileName();
  int reserved = 0;
  // The lock functions take a modifiable char pointer, hence &key[0] on a non-const string.
  ASSERT_EQ(ZWX_LockHistoryFile(ZWX_HISTFILE_DEFAULT, &key[0], &reserved), RQX_Success);
  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  // The pass runs on its own thread because it blocks inside openSource. If the thread starts late
  // and finds the lock already free, the result is the same, since all 30 rows are on disk before
  // the unlock.
  std::future<ExportResult> exp = std::async(std::launch::async, [s] { return runExport(s); });
  // The writer appends the rest while it holds the lock; the pass can only read after it.
  std::string rest;
  for (size_t i = 10; i < rows.size(); ++i) rest += rows[i].bytes;
  FILE* f = fopen(dir.file(key).c_str(), "ab");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(rest.data(), 1, rest.size(), f), rest.size());
  // Closing flushes the buffered rows to the file, so it has to come before the unlock that lets
  // the pass read.
  fclose(f);
  ASSERT_EQ(ZWX_UnlockHistoryFile(ZWX_HISTFILE_DEFAULT, &key[0], &reserved), RQX_Success);
  ExportResult r = exp.get();
  delete s;
  EXPECT_EQ(r.status, RQX_Success);
  EXPECT_EQ(r.rows.size(), rows.size());
  EXPECT_TRUE(lockIsFree(key));
}

TEST_F(HistorySourceTest, OpenWithoutProgressStoreFails) {
  TableSpec t = tableA();
  dir.write(t, rowsOf(t, 2));
  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  ASSERT_EQ(s->startSession(nullptr, RQX_NativeFormat), RQX_Success);
  RQExporterConfiguration* cfg = TheConfigMgr.get();
  // The raw pointer is saved first and put back below, before endSession, so that the store is
  // missing during open alone.
  TheConfigMgr = nullptr;
  ColumnSchema* schema = nullptr;
  EXPECT_EQ(s->open(&schema), RQX_NoMemory);
  // A failed open leaves the caller's schema pointer as it was.
  EXPECT_EQ(schema, nullptr);
  TheConfigMgr = cfg;
  s->endSession();
  delete s;
}

TEST_F(HistorySourceTest, P3FiltersAndRecordsByGlobalTimestamp) {
  TableSpec t = tableC();
  std::vector<Row> rows;
  // WRITETIME goes up, Global_Timestamp is older and not in order.
  const char* gts[] = {"1260102100000000", "1260102080000000", "1260102110000000"};
  for (int i = 0; i < 3; ++i) {
    histwriter::RowValues v;
    // These write times lie within ten minutes of kNow, so a trim by WRITETIME would keep all the
    // rows. The empty file at the end therefore shows that the other column decided.
    v.writeTime = histwriter::timestamp(kNow - 600 + i * 60);
    v.samples = 1;
    v.text = {{"GTS", gts[i]}};
    Row r;
    std::string err;
    ASSERT_TRUE(histwriter::makeRow(t, v, &r, &err)) << err;
    rows.push_back(r);
  }
  dir.write(t, rows);
  Parms parms(ZWX_PARM_P3);
  RQHistorySource* s = newSource(parms.p, t);
  ExportResult r = runExport(s);
  delete s;
  EXPECT_EQ(r.status, RQX_Success);
  // The second row's timestamp is lower than the first one's, yet it is exported: the filter
  // compares with the start of the pass, not with the row before.
  EXPECT_EQ(r.rows.size(), 3u);
  Progress p = readProgress(dir.file("zwxexp.cfg"), t.object);
  // The recorded time is the highest Global_Timestamp, which belongs to the third row.
  EXPECT_EQ(p.time2, std::string(gts[2]));
  // The trim under P3 cuts by Global_Timestamp: 24 hours before kNow drops all three.
  EXPECT_EQ(slurp(dir.file(t.fileName())), std::string());
}

TEST_F(HistorySourceTest, DamagedMetafilesGiveAStatusNeverACrash) {
  const char* tokens[] = {"T.A", "ORIGINNODE", "WRITETIME", "(", ")", ",", "\t", " ", "\n",
                          "char", "int", "utf8", "0", "4", "16", "-1", "32767", "28", "99999",
                          ".", "\x01", "SAMPLES", "T.INTERVAL(int,24,4)", "T.X(char,20,4)"};
  // A fixed seed gives the same 300 damaged texts in each run, so a failure can be reproduced. The
  // first text gets 99 % 12 = 3 insertions.
  uint64_t seed = 99;
  for (int i = 0; i < 300; ++i) {
    std::string text = entries(28);
    int n = static_cast<int>(seed % 12);
    for (int k = 0; k < n; ++k) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      // The + 1 lets a token land behind the last character too. Position and token use different
      // high bits of the seed, as the low bits of such a generator repeat with a short period.
      size_t pos = static_cast<size_t>((seed >> 20) % (text.size() + 1));
      text.insert(pos, tokens[(seed >> 40) % (sizeof tokens / sizeof tokens[0])]);
    }
    // Advances the seed outside the inner loop as well. Otherwise a text with no insertions would
    // leave the seed unchanged, and all the texts after it would also be undamaged.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    MetaCase m(dir, text);
    RQX_Status rc = m.s->startSession(nullptr, RQX_NativeFormat);
    EXPECT_TRUE(rc == RQX_Success || rc == RQX_MetafileFormatError) << rc << " " << text;
    if (rc == RQX_Success) {
      // Random damage can still give a valid metafile, but an accepted one must describe at least
      // the smallest host layout.
      EXPECT_GE(m.s->rowLength, 28);
      m.s->endSession();
    }
  }
}

namespace {

// The export limit of the process for the life of a test.
struct ScopedExportLimit {
  RQGlobalParameters* gp;
  int saved;
  // Creates the global parameters when no earlier code has, since the limit is stored in them. The
  // destructor restores the old value even when a failed ASSERT leaves the test early.
  explicit ScopedExportLimit(int limit) {
    if (TheGlobalParms.get() == nullptr) initGlobalParms(nullptr);
    gp = TheGlobalParms.get();
    saved = gp != nullptr ? gp->exportLimit : 0;
    if (gp != nullptr) gp->exportLimit = limit;
  }
  ~ScopedExportLimit() {
    if (gp != nullptr) gp->exportLimit = saved;
  }
};

// Replacements of the progress file among the file calls recorded.
int progressRewrites(const std::string& cfgPath) {
  int n = 0;
  for (int i = 0; i < rqTestFileCallCount(); ++i) {
    RQFileCall c = rqTestFileCallAt(i);
    if (c.op == RQFileOp::Rename && cfgPath == c.to) n++;
  }
  return n;
}

// Where a new session of the table would start: the store's record as open reads it.
std::string startOfNextSession(const TableSpec& t) {
  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  std::string at;
  if (s->startSession(nullptr, RQX_NativeFormat) == RQX_Success &&
      s->open(nullptr) == RQX_Success)
    at = s->startTime;
  s->endSession();
  delete s;
  return at;
}

// The clock hook is a plain function pointer that carries no state, so the time it returns has to
// be a global that a test can move.
long long movableNow = kNow;
long long movableClock() { return movableNow; }

}  // namespace

TEST_F(HistorySourceTest, PassesOfASessionRewriteTheProgressFileOnceAtTheLastPass) {
  // With 23 rows and 5 per pass, four passes stop at the limit and a fifth delivers the last 3 and
  // ends the loop.
  ScopedExportLimit limit(5);
  TableSpec t = tableB();
  std::vector<Row> rows = rowsOf(t, 23);
  dir.write(t, rows);
  const std::string cfg = dir.file("zwxexp.cfg");
  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  ASSERT_EQ(s->startSession(nullptr, RQX_NativeFormat), RQX_Success);
  ExportResult r;
  size_t delivered = 0;
  rqTestRecordFileCalls(true);
  RQX_Status st;
  do {
    r.passes++;
    st = runPass(s, &r);
    ASSERT_EQ(st, RQX_Success);
    delivered = r.rows.size();
    // A pass without new rows would mean that progress is not moving, and the loop would run on to
    // its cap of 100.
    ASSERT_GT(delivered, 0u);
    if ((s->flags & RQ_DS_LIMIT_REACHED) == 0) break;
    // Between passes: the file still lacks the progress, the store's memory holds it.
    EXPECT_EQ(progressRewrites(cfg), 0) << "pass " << r.passes;
    EXPECT_FALSE(readProgress(cfg, t.object).have2) << "pass " << r.passes;
    // The record in memory already points at the last delivered row, so a new session would not
    // repeat rows although the file is behind.
    EXPECT_EQ(startOfNextSession(t), rows[delivered - 1].writeTime) << "pass " << r.passes;
  } while (r.passes < 100);
  EXPECT_EQ(progressRewrites(cfg), 1);
  s->endSession();
  delete s;
  // Ending the session must not write again, since the last pass left nothing pending.
  EXPECT_EQ(progressRewrites(cfg), 1);
  rqTestRecordFileCalls(false);
  EXPECT_GE(r.passes, 4);
  EXPECT_EQ(delivered, rows.size());
  Progress p = readProgress(cfg, t.object);
  ASSERT_TRUE(p.have1 && p.have2);
  EXPECT_EQ(p.time2, rows.back().writeTime);
  EXPECT_EQ(p.time1, rows.back().writeTime);
}

// Progress held in memory must reach the file even when the caller leaves its loop early. Two
// passes of 5 rows leave rows[9] as the last delivered, and both ways of ending the source must
// record it.
TEST_F(HistorySourceTest, SessionEndedAfterAPassTheLimitStoppedKeepsItsProgress) {
  struct Case {
    const char* name;
    bool endSession;  // false: the source is deleted without it
  } cases[] = {{"endSession", true}, {"destructor alone", false}};
  ScopedExportLimit limit(5);
  TableSpec t = tableB();
  std::vector<Row> rows = rowsOf(t, 23);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryDir d;
    d.write(t, rows);
    const std::string data = d.file(t.fileName());
    const std::string before = slurp(data);
    Parms parms;
    RQHistorySource* s = newSource(parms.p, t);
    ASSERT_EQ(s->startSession(nullptr, RQX_NativeFormat), RQX_Success);
    ExportResult r;
    ASSERT_EQ(runPass(s, &r), RQX_Success);
    ASSERT_EQ(runPass(s, &r), RQX_Success);
    ASSERT_NE(s->flags & RQ_DS_LIMIT_REACHED, 0u);
    ASSERT_EQ(r.rows.size(), 10u);
    EXPECT_FALSE(readProgress(d.file("zwxexp.cfg"), t.object).have2);
    // The loop broke here (an error of the next step).
    if (c.endSession) {
      EXPECT_EQ(s->endSession(), RQX_Success);
    } else {
      delete s;
      // Cleared so that the common delete below does nothing in this case. In the other case the
      // file is read before that delete, which shows that endSession itself wrote the progress.
      s = nullptr;
    }
    Progress p = readProgress(d.file("zwxexp.cfg"), t.object);
    delete s;
    ASSERT_TRUE(p.have1 && p.have2);
    EXPECT_EQ(p.time2, rows[9].writeTime);
    EXPECT_EQ(p.time1, rows[9].writeTime);
    EXPECT_EQ(slurp(data), before);  // no trim without the last pass
  }
}

TEST_F(HistorySourceTest, APassAWindowAfterTheLastWriteRewritesTheProgressFile) {
  // Clock of each pass (seconds after the start of the session) and whether the file holds
  // that pass's progress afterwards.
  struct Step {
    // With two rows a pass, the file is empty after the first step and gets rows[3] at second 1.
    // It stays there while memory moves on to rows[5] and rows[7], then gets rows[9] at second 3.
    // Setting the clock back writes rows[11], and the last step stays in memory until endSession.
    long long at;
    bool durable;
  } steps[] = {{0, false}, {1, true}, {1, false}, {1, false}, {3, true},
               // A clock set back counts as a window gone by.
               {-10, true}, {-10, false}};
  // Seven passes of 2 rows use 14 of the 30, so each one stops at the limit. A last pass would
  // write the progress regardless of the time and hide the effect of the window.
  ScopedExportLimit limit(2);
  TableSpec t = tableB();
  std::vector<Row> rows = rowsOf(t, 30);
  dir.write(t, rows);
  const std::string cfg = dir.file("zwxexp.cfg");
  movableNow = kNow;
  rqTestSetHistoryClock(&movableClock);
  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  ASSERT_EQ(s->startSession(nullptr, RQX_NativeFormat), RQX_Success);
  ExportResult r;
  std::string onDisk;
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "pass " << r.passes + 1 << " at " << step.at);
    movableNow = kNow + step.at;
    r.passes++;
    ASSERT_EQ(runPass(s, &r), RQX_Success);
    ASSERT_NE(s->flags & RQ_DS_LIMIT_REACHED, 0u);
    const std::string passTime = rows[r.rows.size() - 1].writeTime;
    if (step.durable) onDisk = passTime;
    Progress p = readProgress(cfg, t.object);
    // An empty string stands for no record yet, which is the state after the first step.
    EXPECT_EQ(p.have2 ? p.time2 : std::string(), onDisk);
    EXPECT_EQ(startOfNextSession(t), passTime);
  }
  s->endSession();
  delete s;
  rqTestSetHistoryClock(&fixedNow);
  // endSession writes the progress that the last step left in memory.
  EXPECT_EQ(readProgress(cfg, t.object).time2, rows[r.rows.size() - 1].writeTime);
}

TEST_F(HistorySourceTest, TrimAfterAFailedLastPassFindsTheEarlierPassesOnDisk) {
  // The proxy exported nothing of the last pass while the writer is stopped: the pass is not
  // recorded but trims, and the passes before it must be on disk before the trim begins.
  RQHistWriteStatus* ws = RQCNEW(RQHistWriteStatus, "RQHistWriteStatus", 0, 900, nullptr, false);
  ASSERT_NE(ws, nullptr);
  TheHistWriteStatusMgr = ws;
  ws->writeAllowed = false;
  ScopedExportLimit limit(5);
  TableSpec t = tableB();
  // Thirteen rows with a limit of 5 give two limited passes and a third with 3 rows. That third
  // pass ends below the limit, which is one condition for the trim.
  std::vector<Row> rows = oneOldThenRecent(t, 12);
  dir.write(t, rows);
  const std::string data = dir.file(t.fileName());
  const std::string cfg = dir.file("zwxexp.cfg");
  const size_t before = slurp(data).size();
  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  ASSERT_EQ(s->startSession(nullptr, RQX_NativeFormat), RQX_Success);
  ExportResult r;
  rqTestRecordFileCalls(true);
  ASSERT_EQ(runPass(s, &r), RQX_Success);
  ASSERT_EQ(runPass(s, &r), RQX_Success);
  ASSERT_NE(s->flags & RQ_DS_LIMIT_REACHED, 0u);
  runPass(s, &r, RQX_NoRowsExported);
  ASSERT_EQ(s->flags & RQ_DS_LIMIT_REACHED, 0u);
  // The index of the first matching call stands for its time. Both must be found, checked below,
  // before comparing them means anything.
  int cfgRename = -1, trimOpen = -1;
  for (int i = 0; i < rqTestFileCallCount(); ++i) {
    RQFileCall c = rqTestFileCallAt(i);
    if (cfgRename < 0 && c.op == RQFileOp::Rename && cfg == c.to) cfgRename = i;
    if (trimOpen < 0 && c.op == RQFileOp::Open && std::string(c.path) == data + ".old")
      trimOpen = i;
  }
  rqTestRecordFileCalls(false);
  s->endSession();
  delete s;
  TheHistWriteStatusMgr = nullptr;
  delete ws;
  ASSERT_GE(cfgRename, 0);
  ASSERT_GE(trimOpen, 0);
  EXPECT_LT(cfgRename, trimOpen);
  EXPECT_EQ(progressRewrites(cfg), 1);
  EXPECT_LT(slurp(data).size(), before);  // the trim ran
  // Row 9 is the last one of the two successful passes. The three rows of the failed pass are not
  // recorded, so they are exported again.
  EXPECT_EQ(readProgress(cfg, t.object).time2, rows[9].writeTime);
}

// Exports of one data file run one at a time: a second source's open waits for the first
// source's close, and then starts at the progress the first recorded. A source of another
// file is not held up.
TEST_F(HistorySourceTest, SecondExportOfAFileStartsWhereTheFirstRecordedItsProgress) {
  TableSpec a = tableA();
  TableSpec b = tableB();
  std::vector<Row> rows = rowsOf(a, 12);
  dir.write(a, rows);
  dir.write(b, rowsOf(b, 3));
  Parms pa, pb, pc;
  RQHistorySource* first = newSource(pa.p, a);
  RQHistorySource* second = newSource(pb.p, a);
  RQHistorySource* other = newSource(pc.p, b);
  ASSERT_EQ(first->startSession(nullptr, RQX_NativeFormat), RQX_Success);
  ASSERT_EQ(second->startSession(nullptr, RQX_NativeFormat), RQX_Success);
  ASSERT_EQ(other->startSession(nullptr, RQX_NativeFormat), RQX_Success);
  ColumnSchema* schema = nullptr;
  ASSERT_EQ(first->open(&schema), RQX_Success);

  // A wait of 0 makes open fail at once instead of blocking, so the refusal can be checked on this
  // thread. The failed open leaves the second session usable for the retry below.
  second->setLockWait(0);
  {
    TraceCapture cap("*=0x80");
    EXPECT_EQ(second->open(&schema), RQX_ExportInProgress);
    EXPECT_TRUE(cap.contains("did not end within 0 ms"));
  }
  other->setLockWait(0);
  EXPECT_EQ(other->open(&schema), RQX_Success);
  EXPECT_EQ(other->close(RQX_NoRowsExported), RQX_Success);

  // The first pass runs to its close meanwhile; the second waits for it without a limit.
  second->setLockWait(-1);
  std::future<RQX_Status> opened =
      std::async(std::launch::async, [second, &schema] { return second->open(&schema); });
  // Still waiting after 200 ms means that open is blocked by the first export and has not failed.
  EXPECT_EQ(opened.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ASSERT_EQ(first->openSource(), RQX_Success);
  int n = 0;
  while (first->fetch() == RQX_Success)
    if (first->filterRecord() == RQX_Success) n++;
  EXPECT_EQ(n, 12);
  ASSERT_EQ(first->closeSource(), RQX_Success);
  ASSERT_EQ(first->close(RQX_Success), RQX_Success);
  EXPECT_EQ(opened.get(), RQX_Success);
  // The start time is read after the wait ends, not before it. Had it been read earlier, the
  // second export would start from the zeros and deliver the 12 rows again.
  EXPECT_EQ(std::string(second->startTime), std::string(first->highTime, 16));
  EXPECT_EQ(second->close(RQX_NoRowsExported), RQX_Success);

  for (RQHistorySource* s : {first, second, other}) {
    s->endSession();
    delete s;
  }
}

// A bounded wait for the host's lock gives up, fails the pass and leaves the host's lock
// with the host; the export lock is released by endSession.
TEST_F(HistorySourceTest, BoundedWaitForTheHostsLockGivesUp) {
  TableSpec t = tableA();
  dir.write(t, rowsOf(t, 3));
  std::string key = t.fileName();
  int reserved = 0;
  // The test plays the host and holds the file lock throughout. The export lock is separate, so
  // open below still succeeds and the wait happens in openSource.
  ASSERT_EQ(ZWX_LockHistoryFile(ZWX_HISTFILE_DEFAULT, &key[0], &reserved), RQX_Success);
  Parms parms, later;
  RQHistorySource* s = newSource(parms.p, t);
  s->setLockWait(50);
  ASSERT_EQ(s->startSession(nullptr, RQX_NativeFormat), RQX_Success);
  ColumnSchema* schema = nullptr;
  ASSERT_EQ(s->open(&schema), RQX_Success);
  {
    TraceCapture cap("*=0x80");
    EXPECT_EQ(s->openSource(), RQX_InternalError);
    EXPECT_TRUE(cap.contains("The history file lock of " + key + " was not free within 50 ms"));
  }
  EXPECT_EQ(s->fileLocked, 0);
  s->endSession();
  RQHistorySource* next = newSource(later.p, t);
  // With no waiting allowed, this open succeeds just if endSession released the export lock, even
  // though close was never called.
  next->setLockWait(0);
  ASSERT_EQ(next->startSession(nullptr, RQX_NativeFormat), RQX_Success);
  EXPECT_EQ(next->open(&schema), RQX_Success);  // the export lock was released
  next->endSession();
  delete next;
  delete s;
  // The unlock succeeds because giving up the wait did not release a lock the source never got.
  EXPECT_EQ(ZWX_UnlockHistoryFile(ZWX_HISTFILE_DEFAULT, &key[0], &reserved), RQX_Success);
}

// The static check applies the naming rules without a source or a session, so a request can be
// refused before any object exists.
TEST_F(HistorySourceTest, ConnectionNamesAreCheckedAsTheSourceWouldTakeThem) {
  EXPECT_EQ(RQHistorySource::checkConnectionNames("ZT", nullptr, nullptr), RQX_Success);
  EXPECT_EQ(RQHistorySource::checkConnectionNames("ZT", "ZT.hdr", "NO"), RQX_Success);
  // A name of exactly ZWX_HIST_PATH_MAX characters is already refused, so the usable length is
  // below that value.
  std::string longest(ZWX_HIST_PATH_MAX, 'H');
  TraceCapture cap("*=0x80");
  for (const std::string& h : {std::string(5000, 'H'), longest})
    EXPECT_EQ(RQHistorySource::checkConnectionNames(h.c_str(), nullptr, nullptr),
              RQX_InvalidParameter)
        << h.size();
  // The metafile name is checked for length by itself, even with a short history name and renaming
  // turned off.
  EXPECT_EQ(RQHistorySource::checkConnectionNames("ZT", std::string(600, 'M').c_str(), "NO"),
            RQX_InvalidParameter);
  EXPECT_EQ(RQHistorySource::checkConnectionNames("ZT", nullptr, "../x"), RQX_InvalidParameter);
  EXPECT_EQ(RQHistorySource::checkConnectionNames("", nullptr, nullptr), RQX_InvalidParameter);
}
