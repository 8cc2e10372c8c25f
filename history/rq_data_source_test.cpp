// Data source: the row filter (time, SAMPLES counter, export limit, sample groups), names.
#include "history/rq_data_source.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "foundation/rq_global_parms.h"
#include "histwriter.h"
#include "history/column_schema.h"
#include "tests/support/trace_capture.h"

namespace hw = histwriter;

namespace {

// The attribute catalogue is built once per process: give it its directory before any test.
class CatalogueEnvironment : public ::testing::Environment {
 public:
  // The one table written here, ZTSTTAB of application ZAPP with object Test_Object, is what the
  // name tests further down look up.
  void SetUp() override {
    hw::TableSpec t = hw::hostTable("ZTSTTAB", "ZAPP", "Test_Object",
                                    {hw::UserColumn{"ROWID", "char", 12, "Row_Id"}}, 32);
    std::string err;
    uint64_t size = 0;
    ASSERT_TRUE(hw::writeAttributeFile(dir_.file("zapp.atr"), hw::catalogueEntries(t), &size,
                                       &err))
        << err;
    setenv("ATTRLIB", dir_.path().c_str(), 1);
    // ScopedLimit dereferences TheGlobalParms without a check, so the parameters must exist before
    // the first test runs.
    ASSERT_EQ(RQX_Success, initGlobalParms(nullptr));
  }

 private:
  // A member rather than a local, so the directory outlives SetUp and is there whenever the
  // catalogue is read.
  TempDir dir_;
};

::testing::Environment* const catalogueEnv =
    ::testing::AddGlobalTestEnvironment(new CatalogueEnvironment);

// A source whose current row is a 16-character time and a 32-bit counter set by the test.
class RowSource : public RQDataSource {
 public:
  explicit RowSource(bool withCounter) : RQDataSource(nullptr) {
    // The pointers are set once and stay. offer overwrites the bytes behind them, as a real source
    // does with its fetch buffer.
    timeFilter = row_;
    if (withCounter) {
      numFilter = &num_;
      numFilterLen = 4;
    }
  }
  // Begins a pass. highTime, highNum and the key of the last accepted row are left alone, so one
  // source can run several passes and carry its mark along. The time must have at least 16
  // characters.
  void start(const std::string& time, int32_t num) {
    memcpy(startTime, time.c_str(), 16);
    startTime[16] = '\0';
    startNum = num;
    rowsFetched = rowsSkipped = 0;
    flags = 0;
  }
  // fetch + filterRecord on one row.
  RQX_Status offer(const std::string& time, int32_t num) {
    // Exactly 16 bytes without a terminator, so the filter is exercised on the kind of field that
    // it must not treat as a C string.
    memcpy(row_, time.c_str(), 16);
    num_ = num;
    // The row has to be counted before it is filtered, because the limit check expects the current
    // row in rowsFetched.
    rowsFetched++;
    // preparePass is not called in this class, so the limit is looked up for each row and a change
    // made by ScopedLimit takes effect at once.
    return filterRecord();
  }
  RQX_Status initInstance() override { return RQX_Success; }
  RQX_Status startSession(RQDataExporterCommon*, RQX_ExportFormat) override { return RQX_Success; }
  RQX_Status open(ColumnSchema**) override { return RQX_Success; }
  RQX_Status fetch() override { return RQX_EndOfData; }
  RQX_Status close(RQX_Status) override { return RQX_Success; }
  RQX_Status endSession() override { return RQX_Success; }
  RQX_Status describeColumns() override { return RQX_Success; }

 private:
  char row_[16] = {0};
  int32_t num_ = 0;
};

// Sets the export limit for a scope.
class ScopedLimit {
 public:
  explicit ScopedLimit(int limit) : old_(TheGlobalParms->exportLimit) {
    TheGlobalParms->exportLimit = limit;
  }
  // Restoring in the destructor also covers a test that leaves early through a failed ASSERT.
  ~ScopedLimit() { TheGlobalParms->exportLimit = old_; }

 private:
  int old_;
};

// Each case offers one row to a fresh source, so the mark is empty beforehand and shows directly
// whether the row was accepted.
TEST(FilterRecord, NewerThanTheStartPoint) {
  struct Case {
    const char* name;
    // False leaves numFilter null; the counter of the row and that of the start then play no part.
    bool counter;
    const char* start;
    int32_t startNum;
    const char* row;
    int32_t num;
    RQX_Status expected;
  } cases[] = {
      {"start of history", true, "0000000000000000", 0, "1260101000000000", 1, RQX_Success},
      {"same time, SAMPLES 5", true, "1260101120000000", 0, "1260101120000000", 5,
       RQX_RowSkipped},
      {"older", true, "1260101120000000", 0, "1260101115959000", 1, RQX_RowSkipped},
      {"same second, higher counter", true, "1260101120000500", 12, "1260101120000100", 13,
       RQX_Success},
      {"same second, same counter", true, "1260101120000500", 12, "1260101120000100", 12,
       RQX_RowSkipped},
      {"same second, counter 10, start counter 9", true, "1260101120000500", 9,
       "1260101120000100", 10, RQX_Success},
      {"same second, SAMPLES 9: milliseconds count", true, "1260101120000500", 3,
       "1260101120000100", 9, RQX_RowSkipped},
      {"one second later, SAMPLES 1", true, "1260101120000500", 12, "1260101120001000", 1,
       RQX_Success},
      {"earlier second, higher counter", true, "1260101120000500", 12, "1260101115959999", 50,
       RQX_RowSkipped},
      {"time alone", false, "1260101120000500", 12, "1260101120000600", 13, RQX_Success},
      {"time alone, earlier milliseconds", false, "1260101120000500", 0, "1260101120000100", 13,
       RQX_RowSkipped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowSource src(c.counter);
    src.start(c.start, c.startNum);
    EXPECT_EQ(c.expected, src.offer(c.row, c.num));
    // A refused row must be counted as skipped, since the limit is measured on fetched minus
    // skipped rows.
    EXPECT_EQ(c.expected == RQX_RowSkipped ? 1u : 0u, src.rowsSkipped);
    if (c.expected == RQX_Success) {
      // An empty mark is all zero bytes, which sort below any digit, so the first accepted row
      // becomes the mark.
      EXPECT_STREQ(c.row, src.highTime);
      // Counters below 10 are stored as 0, because such a row is placed by its time alone.
      EXPECT_EQ(c.counter && c.num >= 10 ? c.num : 0, src.highNum);
    } else {
      EXPECT_STREQ("", src.highTime);
    }
  }
}

TEST(FilterRecord, HighWaterMarkOnlyRises) {
  RowSource src(true);
  src.start("0000000000000000", 0);
  EXPECT_EQ(RQX_Success, src.offer("1260101120000000", 20));
  EXPECT_EQ(RQX_Success, src.offer("1260101120000000", 25));
  // Compared by second, this time lies before the mark, so the higher counter of 30 is not looked
  // at and the mark keeps 25.
  EXPECT_EQ(RQX_Success, src.offer("1260101110000000", 30));  // newer than the start only
  EXPECT_STREQ("1260101120000000", src.highTime);
  EXPECT_EQ(25, src.highNum);
  EXPECT_EQ(RQX_Success, src.offer("1260101130000000", 3));
  EXPECT_STREQ("1260101130000000", src.highTime);
  // The row at 13:00 has counter 3, below 10, so the mark takes its time and drops the earlier 25
  // instead of keeping it.
  EXPECT_EQ(0, src.highNum);
}

TEST(FilterRecord, WithoutTimeColumn) {
  TraceCapture cap;
  RowSource src(false);
  // Replaces the pointer set by the constructor, as for a table that has no time column.
  src.timeFilter = nullptr;
  src.specifyConnectionParameters("Obj", "ZAPP", "ZTAB");
  // offer is bypassed here, so the row is counted by hand.
  src.rowsFetched = 1;
  EXPECT_EQ(RQX_InternalError, src.filterRecord());
  EXPECT_EQ(0u, src.rowsSkipped);
  // The originnode was not set, so the message prints the word NULL in its place.
  EXPECT_TRUE(cap.contains("timeFilter is NULL, can't process record for ZTAB, NULL"));
}

TEST(FilterRecord, ExportLimitAndGroups) {
  struct Row {
    const char* time;
    int32_t num;
  };
  struct Case {
    const char* name;
    int limit;
    bool counter;
    std::vector<Row> rows;
    // Includes rows taken beyond the limit to complete a group, but not the row that ends the
    // pass.
    size_t accepted;  // rows accepted before the pass stops
    bool stopped;     // by the limit
  } cases[] = {
      {"below the limit", 3, true, {{"1260101000001000", 1}, {"1260101000002000", 1}}, 2, false},
      {"distinct rows", 3, true,
       {{"1260101000001000", 1}, {"1260101000002000", 1}, {"1260101000003000", 1},
        {"1260101000004000", 1}},
       3, true},
      {"group at the limit", 3, true,
       {{"1260101000001000", 1}, {"1260101000002000", 1}, {"1260101000003000", 1},
        {"1260101000003000", 1}, {"1260101000003000", 1}, {"1260101000004000", 1}},
       5, true},
      {"counter group, milliseconds differ", 2, true,
       {{"1260101000001000", 12}, {"1260101000002100", 12}, {"1260101000002900", 12},
        {"1260101000002000", 13}},
       3, true},
      {"group ends with the file", 2, true,
       {{"1260101000001000", 1}, {"1260101000002000", 1}, {"1260101000002000", 1}}, 3, false},
      {"time-only group", 1, false,
       {{"1260101000001000", 1}, {"1260101000001000", 2}, {"1260101000002000", 3}}, 2, true},
  };
  // In the counter group case the limit is 2. The third row makes the count 3, but shares second
  // 1260101000002 and counter 12 with the second row, so it is taken; the fourth has counter 13
  // and stops the pass.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLimit limit(c.limit);
    TraceCapture cap("*=0x90");
    RowSource src(c.counter);
    // The limit message names the table as ZAPP.ZTAB, so both names must be set for the check at
    // the end of the loop.
    src.specifyConnectionParameters("Obj", "ZAPP", "ZTAB");
    src.start("0000000000000000", 0);
    size_t accepted = 0;
    RQX_Status st = RQX_Success;
    for (const Row& r : c.rows) {
      st = src.offer(r.time, r.num);
      if (st == RQX_EndOfData) break;
      EXPECT_EQ(RQX_Success, st);
      accepted++;
    }
    EXPECT_EQ(c.accepted, accepted);
    EXPECT_EQ(c.stopped, st == RQX_EndOfData);
    // The flag, not the number of rows, says that more remain: a group that ends with the input
    // goes past the limit without setting it.
    EXPECT_EQ(c.stopped, (src.flags & RQ_DS_LIMIT_REACHED) != 0);
    EXPECT_EQ(0u, src.rowsSkipped);  // the row that trips the limit is not skipped
    // The traced number includes the refused row. For the group at the limit, five rows are
    // accepted and the message says 6.
    EXPECT_EQ(c.stopped, cap.contains("Export limit (" + std::to_string(accepted + 1) +
                                      ") reached for table ZAPP.ZTAB"));
  }
}

TEST(FilterRecord, DefaultLimitOfAThousand) {
  RowSource src(false);
  src.start("0000000000000000", 0);
  {
    ScopedLimit limit(1000);
    for (int i = 0; i < 1000; ++i) {
      char t[17];
      // Nine fixed digits, four of the index and three zeros make the 16 characters. The filter
      // compares characters only, so an index such as 0075 need not be a valid clock time.
      snprintf(t, sizeof t, "126010100%04d000", i);
      ASSERT_EQ(RQX_Success, src.offer(t, 1));
    }
    // This is row 1001. Its time differs from the last accepted one, so no group keeps the pass
    // open.
    EXPECT_EQ(RQX_EndOfData, src.offer("1260101009999000", 1));
    EXPECT_EQ(0u, src.rowsSkipped);
  }
  // A limit below 1 acts as 1000 rather than stopping every pass at once.
  TraceCapture cap;
  ScopedLimit zero(0);
  // The mark left by the first half does not matter, since acceptance depends on the start point
  // alone.
  src.start("0000000000000000", 0);
  src.flags = 0;
  for (int i = 0; i < 1000; ++i) {
    char t[17];
    snprintf(t, sizeof t, "126010100%04d000", i);
    ASSERT_EQ(RQX_Success, src.offer(t, 1));
  }
  EXPECT_EQ(RQX_EndOfData, src.offer("1260101009999000", 1));
}

TEST(FilterRecord, PassesMatchTheWritersPlan) {
  // Rows of three per sample, the counter crossing 10: every pass must take whole groups,
  // and together the passes take every row once.
  hw::TableSpec t = hw::hostTable("ZTSTTAB", "ZAPP", "Test_Object",
                                  {hw::UserColumn{"ROWID", "char", 12, "Row_Id"}}, 32);
  struct Gen {
    const char* name;
    int stepSeconds;
    bool realMillis;
    int32_t samplesStart;
  } gens[] = {{"a second per sample, real milliseconds", 1, true, 5},
              {"one second, counters from 10", 0, false, 10}};
  for (const Gen& gen : gens) {
    hw::RowGen g;
    g.count = 60;
    g.rowsPerSample = 3;
    g.samplesStart = gen.samplesStart;
    g.stepSeconds = gen.stepSeconds;
    g.realMillis = gen.realMillis;
    std::vector<hw::Row> rows = hw::generateRows(t, g);
    std::string data;
    hw::Manifest m = hw::buildHistory(t, rows, {}, &data);
    // Nothing may be lost in building the history, or the totals compared below would mean little.
    ASSERT_EQ(rows.size(), m.delivered.size());
    // With three rows to a sample, limits of 4 and 7 fall on the first row of a sample, so a pass
    // has to run on to 6 and 9 rows. 1000 exceeds the 60 rows and needs one pass.
    for (int limit : {1, 4, 7, 1000}) {
      SCOPED_TRACE(std::string(gen.name) + ", limit " + std::to_string(limit));
      ScopedLimit scoped(limit);
      hw::ExportPlan plan = m.plan(hw::startOfHistory(), limit);
      RowSource src(true);
      std::string progress = "0000000000000000";
      int32_t progressNum = 0;
      std::vector<std::vector<size_t>> passes;
      size_t total = 0;
      // The bound turns a filter that makes no progress into a failed comparison instead of an
      // endless test.
      for (int pass = 0; pass < 100; ++pass) {
        src.start(progress, progressNum);
        std::vector<size_t> taken;
        // Each pass reads from the first row again. Only the start point keeps rows of earlier
        // passes from being taken twice.
        for (size_t i = 0; i < m.delivered.size(); ++i) {
          RQX_Status st = src.offer(m.delivered[i].writeTime, m.delivered[i].samples);
          if (st == RQX_EndOfData) break;
          if (st == RQX_Success) taken.push_back(i);
        }
        total += taken.size();
        passes.push_back(taken);
        // The start point moves only after a pass that took rows; otherwise the previous one stays
        // valid.
        if (!taken.empty()) {
          progress = src.highTime;
          progressNum = src.highNum;
        }
        if ((src.flags & RQ_DS_LIMIT_REACHED) == 0) break;
      }
      // Compares the row indexes pass by pass, so a group split at the wrong place fails even when
      // the total is right.
      EXPECT_EQ(plan.passes, passes);
      EXPECT_EQ(rows.size(), total);  // every row once
      EXPECT_EQ(plan.newest.time, progress);
      EXPECT_EQ(plan.newest.num, progressNum);
    }
  }
}

TEST(DataSourceNames, SetObjectName) {
  TraceCapture cap("*=0x10");
  RowSource src(false);
  src.setObjectName("First");
  EXPECT_STREQ("First", src.objectName);
  EXPECT_EQ(5, src.objectNameLen);
  EXPECT_TRUE(cap.contains("Setting objectName to \"First\", len=5"));
  src.setObjectName("");
  // Null and empty are both ignored, hence the two messages counted below, and the name set first
  // survives.
  src.setObjectName(nullptr);
  EXPECT_STREQ("First", src.objectName);
  EXPECT_EQ(2u, cap.count("Input parm is NULL. Ignoring request."));
}

TEST(DataSourceNames, TableNameFillsObjectAndApplicationFromTheCatalogue) {
  RowSource src(false);
  // Takes two steps through the catalogue: the table gives Test_Object, and that object then gives
  // ZAPP.
  EXPECT_EQ(RQX_Success, src.specifyConnectionParameters(nullptr, nullptr, "ZTSTTAB"));
  ASSERT_NE(nullptr, src.objectName);
  EXPECT_STREQ("Test_Object", src.objectName);
  ASSERT_NE(nullptr, src.applName);
  EXPECT_STREQ("ZAPP", src.applName);
  EXPECT_EQ(4, src.applNameLen);
  // The first names win.
  EXPECT_EQ(RQX_Success, src.specifyConnectionParameters("Other", "OAPP", "OTAB"));
  EXPECT_STREQ("Test_Object", src.objectName);
  EXPECT_STREQ("ZTSTTAB", src.tableName);
}

TEST(DataSourceNames, ObjectNameFillsTableAndApplication) {
  RowSource src(false);
  EXPECT_EQ(RQX_Success, src.specifyConnectionParameters("Test_Object", nullptr, nullptr));
  ASSERT_NE(nullptr, src.tableName);
  EXPECT_STREQ("ZTSTTAB", src.tableName);
  EXPECT_STREQ("ZAPP", src.applName);
}

TEST(DataSourceNames, UnknownTableLeavesTheObjectUnset) {
  RowSource src(false);
  // An unknown table is not an error. With application and table both given, the second lookup is
  // not needed either.
  EXPECT_EQ(RQX_Success, src.specifyConnectionParameters(nullptr, "ZAPP", "NOSUCH"));
  EXPECT_EQ(nullptr, src.objectName);
  EXPECT_STREQ("NOSUCH", src.tableName);
}

TEST(DataSourceNames, OriginnodeAndPrintSelf) {
  TraceCapture cap;
  RowSource src(false);
  EXPECT_EQ(RQX_Success, src.setOriginnode("NODE1"));
  EXPECT_STREQ("NODE1", src.originnode);
  src.PrintSelf();
  EXPECT_TRUE(cap.contains("originnode=<NODE1>, hqsnode=<NULL>"));
  EXPECT_TRUE(cap.contains("table=<NULL>,len=0"));
}

TEST(NullSource, HasNoRows) {
  RQNullSource src;
  EXPECT_EQ(RQX_Success, src.initInstance());
  EXPECT_EQ(RQX_Success, src.specifyConnectionParameters());
  EXPECT_EQ(RQX_Success, src.startSession(nullptr, RQX_NativeFormat));
  ASSERT_NE(nullptr, src.colDef);
  ColumnSchema* schema = nullptr;
  EXPECT_EQ(RQX_Success, src.open(&schema));
  // The schema is the source's own object, not a copy, so the test must not delete it.
  EXPECT_EQ(src.colDef, schema);
  EXPECT_EQ(RQX_Success, src.openSource());
  EXPECT_EQ(RQX_EndOfData, src.fetch());
  EXPECT_EQ(RQX_Success, src.closeSource());
  EXPECT_EQ(RQX_Success, src.close(RQX_Success));
  EXPECT_EQ(RQX_Success, src.endSession());
}

TEST(NullSource, SchemaWithoutStorage) {
  TraceCapture cap;
  RQNullSource src;
  rqTestFailMalloc(0, 1);
  EXPECT_EQ(RQX_NoMemory, src.describeColumns());
  // Allocation has to work again before the checks below and the tests that follow.
  rqTestFailMalloc(0, 0);
  // A null colDef lets the destructor run without touching a schema that was not built.
  EXPECT_EQ(nullptr, src.colDef);
  EXPECT_TRUE(cap.contains("Unable to Allocate Storage"));
}

}  // namespace
