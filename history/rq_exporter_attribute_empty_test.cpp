// Without attribute files the catalogue stays empty: every lookup finds nothing, every
// conversion gives RQX_NotFound, and columns become hidden under their own names.
#include <gtest/gtest.h>

#include "tests/support/attr_test_fixture.h"
#include "history/column_schema.h"
#include "history/rq_exporter_attribute.h"
#include "tests/support/trace_capture.h"
#include "zwx_attr.h"

namespace {

// The catalogue is built once per process, so this test must be the first code in its process to
// construct an exporter object.
TEST(EmptyCatalogue, NothingFoundAndConversionsNotFound) {
  TempDir dir;
  // A header file is present but holds no attribute data, so the build has something to read and
  // still fails.
  ASSERT_TRUE(writeTextFile(dir.file("orders.hdr"), "not an attribute file"));
  ScopedEnv lib("ATTRLIB", dir.path().c_str());
  // The capture and ATTRLIB must both be in place before conv is constructed, because the
  // constructor itself reads the files and gives the traces.
  TraceCapture cap("*=0x80");
  RQExporterAttribute conv;  // the first exporter object builds the catalogue
  EXPECT_EQ(cap.count("Error building the attribute table!"), 1u);
  EXPECT_TRUE(cap.contains("Output will have wrong headers!"));
  EXPECT_TRUE(cap.contains("Historical warehousing will not operate properly!"));
  EXPECT_EQ(attrCatalog(), nullptr);

  char a[80], b[80];
  // The lengths start at -1 so that a value left over from here can't pass for a reported zero.
  short l1 = -1, l2 = -1, s = -1, p = -1;
  EXPECT_EQ(conv.convertTableToObject("ORDTBL", 6, a, &l1), RQX_NotFound);
  EXPECT_EQ(conv.convertObjectToTable("Orders", 6, a, &l1, b, &l2), RQX_NotFound);
  EXPECT_EQ(conv.convertColumnToProperty("ORDTBL", 6, "AMT", 3, a, &l1, &s, &p), RQX_NotFound);
  EXPECT_EQ(conv.convertPropertyToColumn("Orders", 6, "Amount", 6, a, &l1), RQX_NotFound);
  EXPECT_EQ(ZWX_AttrInitialize(), 0);  // not built again
  EXPECT_EQ(ATTR1_GetTableColumn("Orders.Amount", a, b), 0);
  EXPECT_EQ(ATTR1_GetApplTable("Orders", a, b), 0);
  EXPECT_EQ(ATTR1_GetAttributeName("ORDTBL.AMT", a, &s, &p), 0);
  EXPECT_EQ(ATTR1_GetAttributeTableName("ORDTBL", a, nullptr), 0);

  ColumnSchema schema(RQX_NativeFormat);
  RQExporterColumn* col = nullptr;
  // With no catalogue entry the column is still created: describeProperty succeeds, AMT serves as
  // its own property name, and the hidden flag keeps it out of the property count.
  ASSERT_EQ(schema.describeProperty(0, 452, 0, nullptr, 0, nullptr, 0, nullptr, 0, "ORDTBL", 6,
                                    "AMT", 3, 8, 0, 0, 0, &col),
            RQX_Success);
  EXPECT_NE(col->flags & ZWX_COL_HIDDEN, 0u);
  EXPECT_STREQ(col->property, "AMT");
  EXPECT_EQ(schema.propCnt, 0);
  EXPECT_STREQ(schema.object, "");
}

}  // namespace
