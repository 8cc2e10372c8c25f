/*
 * Checks the search list end to end: a file is written to a temporary directory, read by buildList
 * and applied to small schemas, with the trace text captured to show which lines were refused. The
 * first test follows the marks through to a converted output row. The second covers builds that
 * must end with an empty list.
 */
#include "history/column_edit_list.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/attr_test_fixture.h"
#include "history/column_schema.h"
#include "tests/support/trace_capture.h"

namespace {

// Three of the seven lines are valid: Orders.*, Stock.Amount and Stock.Price. BadLineNoDot is
// traced as invalid, while the comment, leading-blank and empty lines are skipped silently.
const char* kList =
    "* comment\n"
    " leading-blank line ignored\n"
    "Orders.*\n"
    "Stock.Amount ; only Amount of Stock\n"
    "BadLineNoDot\n"
    "\n"
    "Stock.Price\n";

// Appends a column of four bytes at the given row offset. The returned pointer belongs to the
// schema, whose destructor deletes it.
RQExporterColumn* addProperty(ColumnSchema& s, const char* object, const char* property,
                              const char* column, short offset) {
  RQExporterColumn* c = nullptr;
  EXPECT_EQ(s.describeProperty(0, 452, 0, object, static_cast<short>(strlen(object)), property,
                               static_cast<short>(strlen(property)), "APP", 3, "TBL", 3, column,
                               static_cast<short>(strlen(column)), 4, 0, 0, offset, &c),
            RQX_Success);
  return c;
}

TEST(ColumnEditList, BuildsFromTheSearchListAndMarksColumns) {
  TraceCapture cap;
  TempDir dir;
  ASSERT_TRUE(writeTextFile(dir.file("list"), kList));
  ColumnEditList list;
  ASSERT_EQ(list.buildList(dir.file("list").c_str()), RQX_Success);
  EXPECT_EQ(list.validCount, 3);
  EXPECT_EQ(cap.count("Invalid Column Edit Item - \"BadLineNoDot\""), 1u);
  EXPECT_NE(list.findColumn("Orders", "x"), nullptr);
  EXPECT_NE(list.findColumn("Stock", "Amount"), nullptr);
  EXPECT_EQ(list.findColumn("Stock", "Qty"), nullptr);
  EXPECT_EQ(list.findColumn("stock", "Amount"), nullptr);  // exact names
  EXPECT_EQ(list.findTable("Nothing"), nullptr);

  ColumnSchema s(RQX_NativeFormat);
  RQExporterColumn* amount = addProperty(s, "Stock", "Amount", "AMT", 0);
  RQExporterColumn* qty = addProperty(s, "Stock", "Qty", "QTY", 4);
  RQExporterColumn* price = addProperty(s, "Stock", "Price", "PRC", 8);
  EXPECT_EQ(list.editColumnList(&s), RQX_Success);
  EXPECT_EQ(amount->flags & ZWX_COL_NOT_EXPORTED, 0u);
  EXPECT_NE(qty->flags & ZWX_COL_NOT_EXPORTED, 0u);
  EXPECT_EQ(price->flags & ZWX_COL_NOT_EXPORTED, 0u);
  // Three columns were described and Qty was marked, leaving two.
  EXPECT_EQ(s.expColCnt, 2);
  EXPECT_EQ(list.editColumnList(&s), RQX_Success);  // marking twice counts once
  EXPECT_EQ(s.expColCnt, 2);

  // Bound output rows leave the column out.
  char in[12] = "aaaabbbbccc";
  char out[16];
  ASSERT_EQ(s.bindInputColumns(in), RQX_Success);
  ASSERT_EQ(s.bindOutputColumns(out), RQX_Success);
  // Amount and Price take four bytes each; Price moves from input offset 8 to output offset 4.
  EXPECT_EQ(s.outRowLen, 8);
  ASSERT_EQ(s.transferData(nullptr), RQX_Success);
  // The last input field is "ccc" and a NUL, which the padding repair turns into a blank.
  EXPECT_EQ(std::string(out, 8), "aaaaccc ");

  ColumnSchema other(RQX_NativeFormat);
  RQExporterColumn* x = addProperty(other, "Other", "X", "X", 0);
  EXPECT_EQ(list.editColumnList(&other), RQX_Success);
  EXPECT_EQ(x->flags & ZWX_COL_NOT_EXPORTED, 0u);
}

TEST(ColumnEditList, MissingFileEmptyListAndLongParts) {
  TraceCapture cap("*=0x80");
  TempDir dir;
  ColumnEditList list;
  EXPECT_EQ(list.buildList(dir.file("missing").c_str()), RQX_Success);
  EXPECT_EQ(list.validCount, 0);
  EXPECT_TRUE(cap.contains("Unable to open search list file"));

  // Parts of 128 characters, one over the limit: the first line fails on its object, the second on
  // its property.
  std::string text = std::string(128, 'o') + ".P\nO." + std::string(128, 'p') + "\n";
  ASSERT_TRUE(writeTextFile(dir.file("long"), text));
  EXPECT_EQ(list.buildList(dir.file("long").c_str()), RQX_Success);
  EXPECT_EQ(list.validCount, 0);
  EXPECT_EQ(cap.count("Invalid Column Edit Item"), 2u);
  EXPECT_TRUE(cap.contains("contains zero valid entries"));

  ASSERT_TRUE(writeTextFile(dir.file("one"), "A.B\n"));
  rqTestFailMalloc(0, 1);
  RQX_Status rc = list.buildList(dir.file("one").c_str());
  // Reset before the checks, so the forced failure stays confined to buildList.
  rqTestFailMalloc(0, 0);
  EXPECT_EQ(rc, RQX_NoMemory);
  EXPECT_EQ(list.validCount, 0);
}

}  // namespace
