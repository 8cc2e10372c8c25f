/*
 * Checks the four name conversions against a filled catalogue in which object Orders is table
 * ORDTBL of application ORD. Output buffers are filled with marker characters or reused from an
 * earlier success, so that each test shows what a call writes, what it clears and what it leaves
 * alone. Over-long names are passed as well, to show that they end as not found.
 */
#include "history/rq_exporter_attribute.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "tests/support/attr_test_fixture.h"
#include "tests/support/trace_capture.h"

namespace {

class Conversions : public ::testing::Test {
 protected:
  // The catalogue is installed before the first conv is constructed, since constructing one would
  // otherwise build it from the attribute files.
  static void SetUpTestSuite() { ASSERT_NE(installProcessCatalog(), nullptr); }
  RQExporterAttribute conv;
};

TEST_F(Conversions, TableToObjectTrimsAndWritesNoTerminator) {
  TraceCapture cap("zwxxattr=0x01");
  char out[80];
  // The '#' fill shows where writing stops: the seventh character is still '#' after the six of
  // "Orders".
  memset(out, '#', sizeof(out));
  short len = -1;
  EXPECT_EQ(conv.convertTableToObject("ORDTBL    ", 10, out, &len), RQX_Success);
  EXPECT_EQ(len, 6);
  EXPECT_EQ(std::string(out, 7), "Orders#");
  EXPECT_TRUE(cap.contains("Table name converted from <ORDTBL> to <Orders>"));

  EXPECT_EQ(conv.convertTableToObject("NOPE", 4, out, &len), RQX_NotFound);
  EXPECT_EQ(len, 0);
  EXPECT_TRUE(cap.contains("Object name not found for table <NOPE>!"));
  // Only the given length counts: "ORDTBLXX" cut to 6.
  EXPECT_EQ(conv.convertTableToObject("ORDTBLXX", 6, out, &len), RQX_Success);
  std::string longName(200, 'T');
  EXPECT_EQ(conv.convertTableToObject(longName.c_str(), 200, out, &len), RQX_NotFound);
}

TEST_F(Conversions, ObjectToTable) {
  char appl[ATTR_SHORT_SIZE + 2], table[ATTR_SHORT_SIZE + 2];
  short al = -1, tl = -1;
  // The lower-case "orders" finds the object Orders, so the lookup ignores case.
  EXPECT_EQ(conv.convertObjectToTable("orders", 6, appl, &al, table, &tl), RQX_Success);
  EXPECT_STREQ(appl, "ORD");
  EXPECT_STREQ(table, "ORDTBL");
  EXPECT_EQ(al, 3);
  EXPECT_EQ(tl, 6);
  // The buffers still hold ORD and ORDTBL here, so the empty strings show that a miss clears them.
  EXPECT_EQ(conv.convertObjectToTable("Nothing", 7, appl, &al, table, &tl), RQX_NotFound);
  EXPECT_STREQ(appl, "");
  EXPECT_STREQ(table, "");
  EXPECT_EQ(al, 0);
  EXPECT_EQ(tl, 0);
}

TEST_F(Conversions, ColumnToProperty) {
  char prop[80];
  memset(prop, '#', sizeof(prop));
  short len = -1, scale = -1, prec = -1;
  EXPECT_EQ(conv.convertColumnToProperty("ORDTBL", 6, "AMT   ", 6, prop, &len, &scale, &prec),
            RQX_Success);
  EXPECT_EQ(std::string(prop, 7), "Amount#");
  EXPECT_EQ(len, 6);
  EXPECT_EQ(scale, 2);
  EXPECT_EQ(prec, 0);
  EXPECT_EQ(conv.convertColumnToProperty("ORDTBL", 6, "ORDID", 5, prop, &len, &scale, &prec),
            RQX_Success);
  EXPECT_EQ(prec, 10);
  // The call before left precision 10, so the zero shows a reset.
  EXPECT_EQ(conv.convertColumnToProperty("ORDTBL", 6, "NOPE", 4, prop, &len, &scale, &prec),
            RQX_NotFound);
  EXPECT_EQ(prop[0], '\0');
  EXPECT_EQ(len, 0);
  EXPECT_EQ(scale, 0);
  EXPECT_EQ(prec, 0);
}

TEST_F(Conversions, PropertyToColumn) {
  TraceCapture cap("*=0x80");
  char col[ATTR_SHORT_SIZE + 2];
  short len = -1;
  // Zero lengths still find AMT, because both names are read up to their NUL.
  EXPECT_EQ(conv.convertPropertyToColumn("Orders", 0, "Amount", 0, col, &len), RQX_Success);
  EXPECT_STREQ(col, "AMT");
  EXPECT_EQ(len, 3);
  EXPECT_EQ(conv.convertPropertyToColumn(nullptr, 0, "Amount", 0, col, &len), RQX_NotFound);
  EXPECT_STREQ(col, "");
  EXPECT_EQ(len, 0);

  // "keep" and 9 must survive, as a NULL property is refused before any output is touched.
  strcpy(col, "keep");
  len = 9;
  EXPECT_EQ(conv.convertPropertyToColumn("Orders", 6, nullptr, 0, col, &len),
            RQX_InvalidParameter);
  EXPECT_STREQ(col, "keep");
  EXPECT_EQ(len, 9);
  EXPECT_TRUE(cap.contains("Input property name is NULL. Exiting with error."));

  std::string longProp(300, 'p');
  EXPECT_EQ(conv.convertPropertyToColumn("Orders", 6, longProp.c_str(), 0, col, &len),
            RQX_NotFound);
}

}  // namespace
