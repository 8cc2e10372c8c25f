/*
 * Describes columns to a ColumnSchema and checks what it derives from them: types and display
 * widths, names found in the catalogue, counts, row lengths, list walks and output offsets. A
 * successful describeProperty call appends one column and adds to the schema's running totals,
 * while a refused one must change nothing. Object, application and table names belong to the
 * schema, property and column names to the single column; the renaming tests begin with such names
 * and have them replaced through the catalogue. No row is converted here, so the buffers that
 * appear serve for their addresses.
 */
#include "history/column_schema.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/support/attr_test_fixture.h"
#include "tests/support/trace_capture.h"

namespace {

// The catalogue must be in place before the first column is described, since add gives just the
// table and column names and expects the rest to be looked up.
class Schema : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_NE(installProcessCatalog(), nullptr); }

  // A column of table ORDTBL described as the history source does (column name only).
  static RQExporterColumn* add(ColumnSchema& s, const char* column, short dsType, short len,
                               short offset, short sqlType = 0) {
    // The pointer handed back is a node of the schema's list, and the tests go on using it after
    // more columns have been added.
    RQExporterColumn* c = nullptr;
    EXPECT_EQ(s.describeProperty(0, dsType, sqlType, nullptr, 0, nullptr, 0, nullptr, 0,
                                 "ORDTBL", 6, column, static_cast<short>(strlen(column)), len,
                                 0, 0, offset, &c),
              RQX_Success);
    return c;
  }
};

// Each case gets a schema of its own, because the description also sets names and totals. A type
// that is not known, or a 1008 of length 2, is not refused: the call succeeds with SQL type 0, C
// type 99 and the length itself as display width, and the trace is the one sign of it.
TEST_F(Schema, TypeConversions) {
  // The expected values are SQL type, C type and display width. The same input type can give
  // different ones: 496 with length 4 is 4, -16 and 12 for CNT, but 2, 2 and 15 for AMT because of
  // its scale.
  struct Case {
    const char* column;
    short dsType, sqlIn, len;
    short sql, ctype;
    int disp;
    const char* trace;
  } cases[] = {
      {"STATUS", 452, 0, 16, 1, 1, 16, nullptr},
      {"STATUS", 1022, 0, 32, -8, -8, 32, nullptr},
      {"CNT", 496, 0, 4, 4, -16, 12, nullptr},
      {"CNT", 497, 0, 4, 4, -16, 12, nullptr},  // odd types act as the even one below
      {"CNT", 500, 0, 2, 5, -15, 7, nullptr},
      {"AMT", 496, 0, 4, 2, 2, 15, nullptr},  // the catalogue's scale 2 makes it numeric
      {"AMT", 500, 0, 2, 2, 2, 10, nullptr},
      {"CNT", 1008, 0, 1, -6, -28, 4, nullptr},
      {"CNT", 1008, 0, 2, 0, 99, 2, "Unsupported sql_bitstring dtype - 1008, len=2"},
      {"CNT", 480, 0, 8, 6, 7, 17, nullptr},
      {"CNT", 1000, 0, 8, 8, 8, 17, nullptr},
      {"CNT", 9998, 0, 3, 0, 99, 3, "Unknown DS Datatype - 9998"},
      {"CNT", 0, 4, 4, 4, -16, 12, nullptr},  // from the SQL type
      {"CNT", 0, 2, 2, 2, 2, 10, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " " + std::to_string(c.dsType) + "/" +
                 std::to_string(c.len));
    TraceCapture cap("*=0x80");
    ColumnSchema s(RQX_NativeFormat);
    RQExporterColumn* col = add(s, c.column, c.dsType, c.len, 0, c.sqlIn);
    ASSERT_NE(col, nullptr);
    EXPECT_EQ(col->sqlDType, c.sql);
    EXPECT_EQ(col->cDataType, c.ctype);
    EXPECT_EQ(col->dispLen, c.disp);
    if (c.trace != nullptr) {
      EXPECT_TRUE(cap.contains(c.trace));
    }
    // The unsupported length leaves SQL type 0 behind, and that gets a trace line of its own
    // besides the one checked above.
    if (c.dsType == 1008 && c.len == 2) {
      EXPECT_TRUE(cap.contains("Unknown SQL Datatype - 0"));
    }
  }
  ColumnSchema s(RQX_NativeFormat);
  // With no DS type given, the length decides between the two: SQL type 2 gives 500 for 2 bytes
  // and 496 for 4.
  EXPECT_EQ(add(s, "CNT", 0, 2, 0, 2)->dsDataType, 500);  // the SQL type sets the DS type
  EXPECT_EQ(add(s, "CNT", 0, 4, 2, 2)->dsDataType, 496);
}

// The columns differ only in what is known about their names, and that decides whether they are
// hidden. All six calls that describe or look at them rest on the catalogue installed for the
// suite.
TEST_F(Schema, SpecialExcludedHiddenAndKnownColumns) {
  ColumnSchema s(RQX_NativeFormat);
  RQExporterColumn* tmz = add(s, "TMZDIFF", 496, 4, 0);
  RQExporterColumn* zattrib = add(s, "ZATTRIB", 452, 8, 4);
  RQExporterColumn* wt = add(s, "WRITETIME", 452, 16, 12);
  RQExporterColumn* ordid = add(s, "ORDID", 496, 4, 28);
  RQExporterColumn* foo = add(s, "FOO", 452, 4, 32);
  EXPECT_EQ(tmz->flags & ZWX_COL_HIDDEN, 0u);
  // The column name serves as property name here, and the column stays visible, unlike FOO below,
  // which gets its own name too but is hidden.
  EXPECT_STREQ(tmz->property, "TMZDIFF");
  EXPECT_NE(zattrib->flags & ZWX_COL_HIDDEN, 0u);  // known to the catalogue, still hidden
  EXPECT_STREQ(zattrib->property, "ZATTRIB");
  EXPECT_EQ(wt->flags & ZWX_COL_HIDDEN, 0u);
  EXPECT_STREQ(ordid->property, "Order_Id");
  EXPECT_EQ(ordid->propertyLen, 8);
  EXPECT_EQ(ordid->prec, 10);
  // A column that cannot be resolved is hidden and not refused: add has already checked for
  // success, and the field keeps its place in the input row.
  EXPECT_NE(foo->flags & ZWX_COL_HIDDEN, 0u);
  EXPECT_STREQ(foo->property, "FOO");
  // The schema remembers certain columns by name as they are described. The pointer stays null
  // when no such column came, so code using it has to check.
  EXPECT_EQ(s.writeTimeColumn, wt);
  EXPECT_EQ(s.tmzDiffColumn, tmz);
  EXPECT_EQ(s.samplesColumn, nullptr);
  // The names came from the table through the catalogue.
  EXPECT_STREQ(s.object, "Orders");
  EXPECT_STREQ(s.appl, "ORD");
  EXPECT_STREQ(s.table, "ORDTBL");
  EXPECT_EQ(s.objectLen, 6);
}

TEST_F(Schema, CountsOffsetsAndWalks) {
  ColumnSchema s(RQX_NativeFormat);
  RQExporterColumn* a = add(s, "CNT", 496, 4, 0);
  RQExporterColumn* h = add(s, "FOO", 452, 16, 4);  // hidden
  RQExporterColumn* c = add(s, "STATUS", 452, 10, 20);
  EXPECT_EQ(s.colCnt, 3);
  EXPECT_EQ(s.expColCnt, 3);  // hidden columns count here
  EXPECT_EQ(s.propCnt, 2);
  // The input length covers the hidden field, 4 + 16 + 10 = 30; the output and display lengths
  // leave it out.
  EXPECT_EQ(s.inRowLen, 30);
  EXPECT_EQ(s.outRowLen, 14);
  EXPECT_EQ(s.dispRowLen, 12 + 10);
  EXPECT_EQ(a->seq, 0);
  EXPECT_EQ(h->seq, 1);
  EXPECT_EQ(c->seq, 2);

  // The walk keeps its place in the schema itself, so two walks cannot run at the same time.
  // Setting the cursor to null makes the next call begin at the first column.
  s.cursor = nullptr;
  EXPECT_EQ(s.nextColumn(0), a);
  EXPECT_EQ(s.nextColumn(0), c);
  // The end is reported once with null; the call after that begins again, so a loop has to stop at
  // the first null.
  EXPECT_EQ(s.nextColumn(0), nullptr);
  EXPECT_EQ(s.nextColumn(0), a);  // starts again
  EXPECT_EQ(s.findAllColumn("FOO", 3), h);
  EXPECT_EQ(s.nextColumn(1), c);
  // The whole name has to match: a leading part such as FO does not find FOO.
  EXPECT_EQ(s.findAllColumn("FO", 2), nullptr);
  EXPECT_EQ(s.findColumn("FOO"), nullptr);  // hidden
  EXPECT_EQ(s.findColumn("STATUS"), c);
  EXPECT_EQ(s.findProperty("Orders", "Status"), c);
  EXPECT_EQ(s.findProperty("Other", "Status"), nullptr);

  s.setNotExported(c);
  s.setNotExported(c);  // counted once
  // The hidden column is still in this count, so 2 is not the number of columns the exported walk
  // below returns: it gives CNT alone.
  EXPECT_EQ(s.expColCnt, 2);
  s.cursor = nullptr;
  EXPECT_EQ(s.nextExportedColumn(), a);
  EXPECT_EQ(s.nextExportedColumn(), nullptr);
}

TEST_F(Schema, OutputOffsetsLeaveOutHiddenAndNotExportedColumns) {
  for (bool nulTerminate : {false, true}) {
    SCOPED_TRACE(nulTerminate);
    ColumnSchema s(RQX_NativeFormat);
    if (nulTerminate) s.flags |= ZWX_SCHEMA_NUL_TERMINATE;
    RQExporterColumn* a = add(s, "CNT", 496, 4, 0);
    add(s, "FOO", 452, 16, 4);  // hidden
    RQExporterColumn* n = add(s, "CODE", 500, 2, 20);
    RQExporterColumn* c = add(s, "STATUS", 452, 10, 22);
    // Taken out before the binding, so that the offsets worked out there no longer leave room for
    // it.
    s.setNotExported(n);
    EXPECT_EQ(s.colCnt, 4);
    // The two counts leave out different columns: this one drops CODE but keeps the hidden FOO,
    // while propCnt drops FOO and keeps CODE.
    EXPECT_EQ(s.expColCnt, 3);
    EXPECT_EQ(s.propCnt, 3);
    EXPECT_EQ(s.inRowLen, 32);
    std::vector<char> out(32);
    ASSERT_EQ(s.bindOutputColumns(out.data()), RQX_Success);
    int extra = nulTerminate ? 1 : 0;
    EXPECT_EQ(a->outRowOffset, 0);
    EXPECT_EQ(a->outData, out.data());
    // STATUS follows CNT directly although 18 input bytes lie between them. With NUL termination
    // each of the two written columns takes one byte more, so it moves from 4 to 5 and the row
    // grows from 14 to 16.
    EXPECT_EQ(c->outRowOffset, 4 + extra);
    EXPECT_EQ(c->outData, out.data() + 4 + extra);
    EXPECT_EQ(s.outRowLen, 14 + 2 * extra);
  }
}

// Five name and length pairs follow one another with the same types, so two swapped pairs would
// still compile; distinct texts make a swap show up.
TEST_F(Schema, NamesGivenInTheirArgumentOrder) {
  ColumnSchema s(RQX_NativeFormat);
  RQExporterColumn* col = nullptr;
  ASSERT_EQ(s.describeProperty(0, 452, 0, "OBJ", 3, "Prop", 4, "APP", 3, "TBL", 3, "COL", 3, 8,
                               0, 0, 0, &col),
            RQX_Success);
  EXPECT_STREQ(s.object, "OBJ");
  EXPECT_STREQ(s.appl, "APP");
  EXPECT_STREQ(s.table, "TBL");
  EXPECT_STREQ(col->column, "COL");
  EXPECT_STREQ(col->property, "Prop");
  // The caller named the property, so the column is visible; FOO, described by its column name
  // alone, is hidden elsewhere in these tests.
  EXPECT_EQ(col->flags & ZWX_COL_HIDDEN, 0u);

  // A property without a column: the catalogue gives the column.
  ColumnSchema p(RQX_NativeFormat);
  ASSERT_EQ(p.describeProperty(0, 496, 0, "Orders", 6, "Amount", 6, nullptr, 0, nullptr, 0,
                               nullptr, 0, 4, 0, 0, 0, &col),
            RQX_Success);
  EXPECT_STREQ(col->column, "AMT");
  // The length belongs to the name that was found, not to the 0 passed in.
  EXPECT_EQ(col->nmlen, 3);
  EXPECT_STREQ(p.table, "ORDTBL");
}

TEST_F(Schema, LongNamesAreBoundedToTheirFields) {
  std::string longName(200, 'N');
  ColumnSchema s(RQX_NativeFormat);
  // The order here is application, table, object, unlike describeProperty. A length of 0 does not
  // mean an empty name: the table still gets as much of the string as its field holds, 64
  // characters.
  s.setNames(1, longName.c_str(), 200, longName.c_str(), 0, longName.c_str(), 150);
  EXPECT_EQ(strlen(s.appl), 10u);
  EXPECT_EQ(strlen(s.table), 64u);
  EXPECT_EQ(strlen(s.object), 64u);
  // The stored length is that of the shortened name, not the 150 passed in.
  EXPECT_EQ(s.objectLen, 64);
  // A length longer than the string copies only the string.
  ColumnSchema t(RQX_NativeFormat);
  t.setNames(0, "AP", 9, "TB", 30, "OB", 60);
  EXPECT_STREQ(t.appl, "AP");
  EXPECT_EQ(t.tableLen, 2);
  RQExporterColumn* col = nullptr;
  ASSERT_EQ(t.describeProperty(0, 452, 0, nullptr, 0, longName.c_str(), 200, nullptr, 0, nullptr,
                               0, longName.c_str(), 100, 8, 0, 0, 0, &col),
            RQX_Success);
  EXPECT_EQ(strlen(col->column), 64u);
  EXPECT_EQ(strlen(col->property), 64u);
}

// Covers a refusal for a bad argument, a negative length, and one in the middle of the work, when
// memory runs out. Both must leave the totals as the first column set them.
TEST_F(Schema, RefusedDescriptionsLeaveTheSchemaUnchanged) {
  ColumnSchema s(RQX_NativeFormat);
  add(s, "CNT", 496, 4, 0);
  EXPECT_EQ(s.describeProperty(0, 452, 0, nullptr, 0, nullptr, 0, nullptr, 0, "ORDTBL", 6,
                               "STATUS", 6, -3, 0, 0, 4, nullptr),
            RQX_InvalidParameter);
  // Makes the allocation inside the call fail. The switch is turned off again before the status is
  // checked, so the failure does not reach other code.
  rqTestFailMalloc(0, 1);
  RQX_Status rc = s.describeProperty(0, 452, 0, nullptr, 0, nullptr, 0, nullptr, 0, "ORDTBL", 6,
                                     "STATUS", 6, 8, 0, 0, 4, nullptr);
  rqTestFailMalloc(0, 0);
  EXPECT_EQ(rc, RQX_NoMemory);
  EXPECT_EQ(s.colCnt, 1);
  EXPECT_EQ(s.expColCnt, 1);
  EXPECT_EQ(s.inRowLen, 4);
  EXPECT_EQ(s.outRowLen, 4);
  // With one column, head and tail of the list are the same node; a half-made second column left
  // linked would show here.
  EXPECT_EQ(s.lastColumn, s.columnList);
}

// Three outcomes: the object name is replaced by the table name, the table name is missing, or
// only the property is renamed.
TEST_F(Schema, DownLevelServerRenaming) {
  {
    ColumnSchema s(RQX_NativeFormat);
    RQExporterColumn* col = nullptr;
    ASSERT_EQ(s.describeProperty(0, 452, 0, "disk", 4, nullptr, 0, nullptr, 0, "DISKTBL", 7,
                                 "DISKNM", 6, 8, 0, 0, 0, &col),
              RQX_Success);
    EXPECT_STREQ(col->property, "DISK");
    // Both buffers are supplied by the caller; 65 bytes hold a name of 64 characters, the bound of
    // the object field, and its terminator.
    char oldName[65], newName[65];
    EXPECT_EQ(s.checkDownLevelServer(oldName, newName), RQX_ObjectNameReplaced);
    EXPECT_STREQ(oldName, "disk");
    EXPECT_STREQ(newName, "DISKTBL");
    EXPECT_STREQ(s.object, "DISKTBL");
    EXPECT_STREQ(col->property, "Disk_Name");
    EXPECT_EQ(col->propertyLen, 9);
  }
  {
    TraceCapture cap("*=0x80");
    ColumnSchema s(RQX_NativeFormat);
    RQExporterColumn* col = nullptr;
    ASSERT_EQ(s.describeProperty(0, 452, 0, "USER", 4, "user", 4, nullptr, 0, nullptr, 0, "UC",
                                 2, 8, 0, 0, 0, &col),
              RQX_Success);
    char oldName[65] = "-", newName[65] = "-";
    // The failure comes before any change: the property keeps its name and the old name buffer
    // still holds the dash put there.
    EXPECT_EQ(s.checkDownLevelServer(oldName, newName), RQX_NoTableName);
    EXPECT_STREQ(col->property, "user");
    EXPECT_STREQ(oldName, "-");
    EXPECT_TRUE(cap.contains("Required table name not found for object name \"USER\"."));
  }
  {
    ColumnSchema s(RQX_NativeFormat);
    RQExporterColumn* col = nullptr;
    ASSERT_EQ(s.describeProperty(0, 452, 0, "X", 1, "user", 4, nullptr, 0, "XT", 2, "UC", 2, 8,
                                 0, 0, 0, &col),
              RQX_Success);
    char oldName[65], newName[65];
    // Success does not mean that nothing changed: the property has a new name. The replaced status
    // reports a change of the object name, which stays X here.
    EXPECT_EQ(s.checkDownLevelServer(oldName, newName), RQX_Success);
    EXPECT_STREQ(col->property, "User_Name");
    EXPECT_STREQ(s.object, "X");
  }
}

// The opposite direction of the test before: the object goes from a table name to the catalogue's
// object name, and Disk_Name becomes Disk.
TEST_F(Schema, DownLevelExporterRenaming) {
  {
    // A table name used as object name: the catalogue's object replaces it.
    ColumnSchema s(RQX_NativeFormat);
    RQExporterColumn* col = nullptr;
    ASSERT_EQ(s.describeProperty(0, 452, 0, "unixdisk", 8, "Disk_Name", 9, nullptr, 0, "T", 1,
                                 "DN", 2, 8, 0, 0, 0, &col),
              RQX_Success);
    char oldName[65] = "-", newName[65] = "-";
    EXPECT_EQ(s.checkDownLevelExporter(oldName, newName), RQX_ObjectNameReplaced);
    EXPECT_STREQ(oldName, "unixdisk");
    EXPECT_STREQ(newName, "DISK");
    EXPECT_STREQ(s.object, "DISK");
    EXPECT_STREQ(col->property, "Disk");
  }
  {
    TraceCapture cap;
    ColumnSchema s(RQX_NativeFormat);
    // The last argument may be null when the caller has no use for the column.
    ASSERT_EQ(s.describeProperty(0, 452, 0, "UNIXUSER", 8, "User_Name", 9, nullptr, 0, "T", 1,
                                 "UN", 2, 8, 0, 0, 0, nullptr),
              RQX_Success);
    char oldName[65] = "-", newName[65] = "-";
    EXPECT_EQ(s.checkDownLevelExporter(oldName, newName), RQX_InternalError);
    // On this failure both buffers are emptied, whereas the failing server check above leaves the
    // old name buffer as it was.
    EXPECT_STREQ(oldName, "");
    EXPECT_STREQ(newName, "");
    EXPECT_TRUE(cap.contains("Does warehouse server have this product attribute file?"));
  }
}

// The hidden column is printed like the other, so two column entries are expected although propCnt
// is 1. The texts are matched literally, so a change to the wording of the trace has to be made
// here as well.
TEST_F(Schema, PrintSelfTracesSchemaAndEveryColumn) {
  TraceCapture cap;
  ColumnSchema s(RQX_NativeFormat);
  add(s, "CNT", 496, 4, 0);
  add(s, "FOO", 452, 16, 4);
  s.PrintSelf(1);
  EXPECT_TRUE(cap.contains("colCnt:2, expColCnt:2, propCnt:1"));
  EXPECT_TRUE(cap.contains("inRowLen:20, outRowLen:4, dispRowLen:12"));
  EXPECT_EQ(cap.count("RQExporterColumn (object"), 2u);
  EXPECT_TRUE(cap.contains("End of RQExporterColumn List"));
}

}  // namespace
