// What the maintenance entry points read from the host: the collected attributes checked
// before any file is touched and compared with a real metafile's schema, the retention text,
// and what a sync keeps of a data file before it deletes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/maintenance.h"
#include "tests/maintenance_support.h"
#include "tests/history_test_support.h"

using namespace htest;
using histwriter::Damage;
using histwriter::Row;
using histwriter::RowGen;
using histwriter::TableSpec;

namespace {

using mtest::Sync;

std::vector<Row> rowsOf(const TableSpec& t, size_t n) {
  RowGen g;
  g.count = n;
  return histwriter::generateRows(t, g);
}

class MaintenanceSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write(t, rowsOf(t, 3));
    source = newSource(parms.p, t);
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(source->startSession(nullptr, static_cast<RQX_ExportFormat>(0)), RQX_Success);
    ASSERT_NE(source->colDef, nullptr);
  }
  void TearDown() override {
    if (source != nullptr) {
      source->endSession();
      delete source;
    }
  }
  HistoryDir dir;
  TableSpec t = tableA();  // ... ORIGINNODE, NAME, VALUE, NOTE (hidden), SAMPLES, INTERVAL
  Parms parms;
  RQHistorySource* source = nullptr;
};

}  // namespace

TEST(MaintenanceSyncInfo, RefusesRecordsItCannotReadSafely) {
  EXPECT_EQ(rqSyncInfoCheck(nullptr), RQX_InvalidParameter);

  Sync ok({"ZTSTA.NAME", "VALUE"});
  EXPECT_EQ(rqSyncInfoCheck(&ok.info), RQX_Success);

  Sync shorter({"ZTSTA.NAME"});
  shorter.lengths[0] = 3;  // a prefix of the name is readable
  EXPECT_EQ(rqSyncInfoCheck(&shorter.info), RQX_Success);

  struct Case {
    const char* what;
    int32_t count;
    int nullName;  // index of a NULL name, -1 none
    int32_t length0;
  } cases[] = {
      {"negative count", -1, -1, 4},
      {"NULL name", 2, 1, 4},
      {"negative length", 2, -1, -1},
      {"length past the name", 2, -1, 5},
      {"length far past the name", 2, -1, 0x7fffffff},
  };
  for (const Case& c : cases) {
    Sync s({"NAME", "VALUE"});
    s.info.count = c.count;
    if (c.nullName >= 0) s.names[static_cast<size_t>(c.nullName)] = nullptr;
    s.lengths[0] = c.length0;
    EXPECT_EQ(rqSyncInfoCheck(&s.info), RQX_InvalidParameter) << c.what;
  }

  // Lists the comparison does not read are not walked.
  ZWX_SyncInfo bare{};
  bare.count = 5;
  EXPECT_EQ(rqSyncInfoCheck(&bare), RQX_Success);
}

TEST_F(MaintenanceSchema, SameColumnsInOrderWithOrWithoutPrefixAreUnchanged) {
  Sync bare({"ORIGINNODE", "NAME", "VALUE", "NOTE"});
  Sync prefixed({"ZTSTA.ORIGINNODE", "ZTSTA.NAME", "ZTSTA.VALUE", "ZTSTA.NOTE"});
  Sync mixed({"ORIGINNODE", "OTHER.NAME", "VALUE", "ZTSTA.NOTE"});
  EXPECT_FALSE(rqColumnSetChanged(source->colDef, &bare.info, "ZTSTA"));
  EXPECT_FALSE(rqColumnSetChanged(source->colDef, &prefixed.info, "ZTSTA"));
  EXPECT_FALSE(rqColumnSetChanged(source->colDef, &mixed.info, "ZTSTA"));

  // Without names or lengths only the count is compared.
  ZWX_SyncInfo countOnly{};
  countOnly.count = 4;
  EXPECT_FALSE(rqColumnSetChanged(source->colDef, &countOnly, "ZTSTA"));
  countOnly.count = 5;
  EXPECT_TRUE(rqColumnSetChanged(source->colDef, &countOnly, "ZTSTA"));
}

TEST_F(MaintenanceSchema, EachKindOfChangeIsFoundWithItsTrace) {
  struct Case {
    std::vector<std::string> names;
    const char* trace;
  } cases[] = {
      {{"ORIGINNODE", "NAME", "VALUE", "NOTE", "EXTRA"},
       "column count does not match for table <ZTSTA>. Old count = 4, new count = 5"},
      {{"ORIGINNODE", "NAME", "VALUE"},
       "column count does not match for table <ZTSTA>. Old count = 4, new count = 3"},
      {{"ORIGINNODE", "VALUE", "NAME", "NOTE"}, "Export sequence changed for table <ZTSTA>."},
      {{"ORIGINNODE", "NAME", "VALUE", "NOTES"}, "Export sequence changed for table <ZTSTA>."},
      {{"ORIGINNODE", "NAME", "VALUE", "name"}, "Export sequence changed for table <ZTSTA>."},
      {{"GONE", "NAME", "VALUE", "NOTE"},
       "column GONE not found in meta file for table <ZTSTA>"},
      // Found, but the metafile has no column after it.
      {{"INTERVAL", "NAME", "VALUE", "NOTE"},
       "column NAME not found in meta file for table <ZTSTA>"},
  };
  for (const Case& c : cases) {
    TraceCapture trace("zwxmnt=0x10");
    Sync s(c.names);
    EXPECT_TRUE(rqColumnSetChanged(source->colDef, &s.info, "ZTSTA")) << c.trace;
    EXPECT_TRUE(trace.contains(c.trace)) << c.trace;
  }
}

TEST_F(MaintenanceSchema, ComparesOnlyTheGivenLengthOfEachName) {
  // "NAMEX" with length 4 is "NAME"; the prefix is looked for inside the length only.
  Sync s({"ORIGINNODE", "NAMEX", "VALUE.NOTE", "NOTE"});
  EXPECT_TRUE(rqColumnSetChanged(source->colDef, &s.info, "ZTSTA"));
  s.lengths[1] = 4;
  s.lengths[2] = 5;
  EXPECT_FALSE(rqColumnSetChanged(source->colDef, &s.info, "ZTSTA"));
  s.lengths[2] = 10;  // "NOTE" after the dot: out of order
  EXPECT_TRUE(rqColumnSetChanged(source->colDef, &s.info, "ZTSTA"));
  // A name that is only a prefix ("T.") compares as an empty name.
  Sync p({"ORIGINNODE", "NAME", "VALUE", "ZTSTA."});
  EXPECT_TRUE(rqColumnSetChanged(source->colDef, &p.info, "ZTSTA"));
}

TEST(MaintenanceRetain, ReadsTheHoursAfterTheMarker) {
  struct Case {
    const char* text;
    RQX_Status status;
    int hours;
  } cases[] = {
      {nullptr, RQX_Success, 0},
      {"", RQX_Success, 0},
      {"TRIGGER(2)", RQX_Success, 0},
      {"RETAIN(48)", RQX_Success, 48},
      {"TRIGGER(2),RETAIN( 12)", RQX_Success, 12},
      {"RETAIN(+7)", RQX_Success, 7},
      {"RETAIN(0)", RQX_Success, 0},
      {"RETAIN(abc)", RQX_Success, 0},
      {"RETAIN(36h)", RQX_Success, 36},
      {"retain(48)", RQX_Success, 0},
      {"RETAIN(99999999999999999999)", RQX_Success, 2147483647},
      {"RETAIN(-5)", RQX_InvalidParameter, 0},
      {"RETAIN(-0)", RQX_Success, 0},
  };
  for (const Case& c : cases) {
    int hours = -1;
    EXPECT_EQ(rqRetainHours(c.text, &hours), c.status) << (c.text ? c.text : "NULL");
    EXPECT_EQ(hours, c.hours) << (c.text ? c.text : "NULL");
  }
}

// What a sync keeps before it deletes a data file: exactly the bytes that are no delivered
// row, in a side file; nothing when reading stops before the end (the file is saved whole).
TEST(MaintenanceKeepUnread, SideFileHoldsExactlyTheSkippedBytes) {
  TableSpec t = tableA();
  std::vector<Row> rows = rowsOf(t, 20);
  struct Case {
    const char* what;
    std::vector<Damage> damage;
    bool whole;
  } cases[] = {
      {"intact", {}, true},
      {"recoverable garbage", {Damage::garbage(4, 10)}, true},
      {"garbage at the start and a torn last row", {Damage::garbage(-1, 7), Damage::truncateTail(7)}, true},
      {"garbage without a row head", {Damage::garbage(6, 600)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HistoryDir dir;
    histwriter::Manifest m = dir.write(t, rows, c.damage);
    ASSERT_EQ(m.stoppedEarly, !c.whole) << "the writer's reading rules disagree";
    std::string original = slurp(dir.file(t.fileName()));
    // The bytes that are no delivered row, in file order.
    std::string skipped;
    size_t pos = 0;
    for (const auto& d : m.delivered) {
      skipped += original.substr(pos, d.offset - pos);
      pos = d.offset + static_cast<size_t>(t.rowLength());
    }
    skipped += original.substr(pos);
    Parms parms;
    RQHistorySource* s = newSource(parms.p, t);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->startSession(nullptr, static_cast<RQX_ExportFormat>(0)), RQX_Success);
    TraceCapture cap("*=0x80");
    bool whole = !c.whole;
    EXPECT_EQ(rqHistoryKeepUnread(s, &whole), RQX_Success);
    EXPECT_EQ(whole, c.whole);
    std::vector<std::string> side = mtest::filesStarting(dir.path(), t.fileName() + ".skipped.");
    if (!c.whole || skipped.empty()) {
      EXPECT_TRUE(side.empty());
    } else {
      ASSERT_EQ(side.size(), 1u);
      EXPECT_TRUE(slurp(dir.file(side[0])) == skipped);
      EXPECT_TRUE(cap.contains("ATTENTION: " + std::to_string(skipped.size()) + " bytes of"));
    }
    EXPECT_TRUE(slurp(dir.file(t.fileName())) == original);  // the data file is only read
    // A missing data file holds nothing that could be lost.
    ASSERT_EQ(unlink(dir.file(t.fileName()).c_str()), 0);
    whole = false;
    EXPECT_EQ(rqHistoryKeepUnread(s, &whole), RQX_Success);
    EXPECT_TRUE(whole);
    s->endSession();
    delete s;
  }
}
