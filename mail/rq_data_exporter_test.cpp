// The row export driver's order of steps and status precedence, and the descriptor area
// reader, with a recording exporter over a source without rows.
#include "mail/rq_data_exporter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "history/column_schema.h"
#include "history/rq_data_source.h"

namespace {

// Notes the order of the session calls and lets a test choose what endSession returns. The
// remaining overrides only satisfy the pure virtual methods.
class Recorder : public RQDataExporter {
 public:
  Recorder() : RQDataExporter(RQX_EmailExporter, nullptr) {}
  RQX_Status startSession() override {
    calls.push_back("startSession");
    return RQX_Success;
  }
  RQX_Status extractRouteParameters(RPCVarChar*, RPCVarChar*, RPCVarChar*, RPCVarChar*,
                                    RPCVarChar*, RPCVarChar*, RPCVarChar*, RPCVarChar*) override {
    return RQX_Success;
  }
  RQX_Status endSession() override {
    calls.push_back("endSession");
    return endStatus;
  }
  RQX_Status exportRow(char*) override { return RQX_Success; }
  RQX_Status processRow() override { return RQX_Success; }
  std::vector<std::string> calls;
  RQX_Status endStatus = RQX_Success;
};

// Keeps the status passed to close. The initial -1 is not an RQX_Status value, so it shows that
// close was not called.
class EmptySource : public RQNullSource {
 public:
  RQX_Status close(RQX_Status status) override {
    closedWith = int(status);
    return RQX_Success;
  }
  int closedWith = -1;
};

TEST(RQDataExporterTest, FormatIsCheckedBeforeTheSession) {
  EmptySource source;
  Recorder r;
  int rows = 5;
  // 3 lies outside RQX_ExportFormat, whose values are 1 and 2.
  EXPECT_EQ(r.driveExport(&source, RQX_ExportFormat(3), &rows), RQX_InvalidOutputFormat);
  EXPECT_TRUE(r.calls.empty());  // neither its own session start nor its end
  EXPECT_EQ(source.closedWith, -1);
}

TEST(RQDataExporterTest, SessionEndRunsAfterAFailedExportWithoutReplacingItsStatus) {
  // With RQX_DSError the end fails as well, which shows that the earlier export error still wins.
  for (RQX_Status end : {RQX_Success, RQX_DSError}) {
    EmptySource source;  // its schema has no properties
    Recorder r;
    r.endStatus = end;
    // Starts nonzero so that the later check for 0 proves the driver wrote the count.
    int rows = 5;
    EXPECT_EQ(r.driveExport(&source, RQX_NativeFormat, &rows), RQX_NoProperties);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"startSession", "endSession"}));
    EXPECT_EQ(source.closedWith, int(RQX_NoProperties));
    EXPECT_EQ(rows, 0);
  }
}

TEST(RQDataExporterTest, DescriptorAreaGivesColumnsAtRunningOffsets) {
  // The third name has 13 characters after its dot, more than the 10 kept for an undotted name, so
  // it must come through whole.
  RQSqlvar vars[3] = {{452, 10, 11, "ORDTBL.STAT"}, {496, 4, 3, "CNT"}, {500, 2, 15, "T.VERYLONGNAMEX"}};
  RQSqlda da{3, vars};
  Recorder r;
  ASSERT_EQ(r.describeColumns(&da), RQX_Success);
  ASSERT_NE(r.colDef, nullptr);
  std::vector<std::string> names;
  std::vector<int> offsets;
  for (RQExporterColumn* c = r.colDef->nextColumn(1); c != nullptr; c = r.colDef->nextColumn(1)) {
    names.push_back(c->column);
    offsets.push_back(c->rowOffset);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"STAT", "CNT", "VERYLONGNAMEX"}));
  EXPECT_EQ(offsets, (std::vector<int>{0, 10, 14}));
  // The cast selects the handle overload, since a bare nullptr would fit both. That overload does
  // nothing and succeeds.
  EXPECT_EQ(r.describeColumns(static_cast<JCT1_CommonHandle>(nullptr)), RQX_Success);
}

}  // namespace
