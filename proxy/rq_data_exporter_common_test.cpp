// The exporter common base: the name rules, the state dump, destruction.
#include "proxy/rq_data_exporter_common.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/rq_storage.h"
#include "tests/support/trace_capture.h"

namespace {

// Turns NULL into a visible word, which keeps it distinct from "" in comparisons and avoids
// building a std::string from a null pointer.
std::string str(const char* s) { return s != nullptr ? s : "<unset>"; }

// Runs up to two calls on a fresh exporter and gives all three names the same text, so one table
// covers the three of them.
TEST(ExporterCommon, TargetNamesAreSetOnceFromNonEmptyArguments) {
  struct Case {
    const char* first;   // NULL: no first call
    const char* second;
    const char* want;
  };
  // In {"", "A", "A"} the empty first argument leaves the name unset and the second call fills it;
  // in {"A", "B", "A"} the first name stays.
  const Case cases[] = {
      {nullptr, nullptr, nullptr}, {nullptr, "", nullptr}, {nullptr, "A", "A"},
      {"", "A", "A"},              {"A", "B", "A"},       {"A", nullptr, "A"},
      {"A", "", "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(str(c.first) + " then " + str(c.second));
    RQDataExporterCommon e(RQX_DBExporterClient, nullptr);
    // NULL here means that no first call is made, so NULL as an argument is tried only in the
    // second call.
    if (c.first != nullptr) {
      EXPECT_EQ(e.specifyTarget(const_cast<char*>(c.first), const_cast<char*>(c.first),
                                const_cast<char*>(c.first)),
                RQX_Success);
    }
    EXPECT_EQ(e.specifyTarget(const_cast<char*>(c.second), const_cast<char*>(c.second),
                              const_cast<char*>(c.second)),
              RQX_Success);
    for (const char* name : {e._objectName, e._applName, e._tableName}) {
      EXPECT_EQ(str(name), str(c.want));
    }
    // An unset name must have length 0, not a leftover value.
    int16_t wantLen = c.want != nullptr ? int16_t(strlen(c.want)) : 0;
    EXPECT_EQ(e._objectNameLen, wantLen);
    EXPECT_EQ(e._applNameLen, wantLen);
    EXPECT_EQ(e._tableNameLen, wantLen);
  }
}

TEST(ExporterCommon, OnlySetObjectNameReplacesTheObjectName) {
  RQDataExporterCommon e(RQX_DBExporterClient, nullptr);
  char a[] = "DISK", b[] = "Disk_Stats", empty[] = "";
  e.specifyTarget(a, nullptr, nullptr);
  // The name is already set, so this call changes nothing and "DISK" stays.
  e.specifyTarget(b, nullptr, nullptr);
  EXPECT_STREQ(e._objectName, "DISK");
  e.setObjectName(b);
  EXPECT_STREQ(e._objectName, "Disk_Stats");
  EXPECT_EQ(e._objectNameLen, 10);
  // NULL and empty input are ignored: they neither clear the name nor replace it.
  e.setObjectName(nullptr);
  e.setObjectName(empty);
  EXPECT_STREQ(e._objectName, "Disk_Stats");
}

// The dump must work before anything has been set. It prints the enumerators as numbers, so
// RQX_EmailExporter appears as type=1.
TEST(ExporterCommon, FreshObjectPrintsNullStringsAndZeroCounters) {
  TraceCapture trace;
  RQDataExporterCommon e(RQX_EmailExporter, nullptr);
  EXPECT_EQ(e.initInstance(), RQX_Success);
  e.PrintSelf();
  EXPECT_TRUE(trace.contains(",type=1,format=0,flags=0x0) "));
  EXPECT_TRUE(trace.contains("object=<NULL>,len=0, appl=<NULL>,len=0, table=<NULL>,len=0, "));
  EXPECT_TRUE(trace.contains("srcOriginnode=<NULL>,len=0, srcHQSNode=<NULL>"));
  EXPECT_TRUE(trace.contains("rowsRetrieved=0, rowsSkipped=0, rowsExported=0"));
}

TEST(ExporterCommon, DestructorReleasesOwnedStorageOnly) {
  // Under ASan a leak or a double release fails the run.
  auto* e = RQCNEW(RQDataExporterCommon, "RQDataExporterCommon", RQX_EmailExporter, nullptr);
  ASSERT_NE(e, nullptr);
  // Allocated with RQMalloc because the destructor hands it to RQFree.
  e->ioRec = RQMalloc(4096, e, __FILE__, __LINE__, "ioRec");
  e->srcOriginnode = RQStrdup("NODE", e, __FILE__, __LINE__);
  char name[] = "OBJ";
  e->specifyTarget(name, name, name);
  // This lives on the stack, so a destructor that tried to free the data source would fail at
  // once.
  int marker = 0;
  e->sourceObject = reinterpret_cast<RQDataSource*>(&marker);  // not owned: never touched
  delete e;
  // The counterpart, with every owned pointer still NULL, shows that destruction copes with an
  // exporter that was never filled.
  auto* bare = RQCNEW(RQDataExporterCommon, "RQDataExporterCommon", RQX_EmailExporter, nullptr);
  delete bare;
}

}  // namespace
