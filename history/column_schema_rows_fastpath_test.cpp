// The prebuilt native row plan against the general conversion: random schemas and rows must
// give the same output bytes, input repairs, statuses, column flags and trace lines.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "history/column_schema.h"
#include "tests/support/trace_capture.h"

namespace {

// One generated column as plain data, so that the same shape can be described to two separate
// schemas. The offset is the field's place in the input row; notExported is not a description
// option but is applied afterwards through setNotExported.
struct ColSpec {
  short type;
  short len;
  short offset;
  unsigned options;
  bool notExported;
};

struct SchemaSpec {
  bool nulTerminate = false;
  bool boundOutput = false;
  std::vector<ColSpec> cols;
};

const short kTypes[] = {452, 453, 448, 460, 392, 1018, 1022, 496, 497, 500, 1008, 480, 1000};

// Clearing the lowest bit folds an odd type onto the even one below it: 497 gets length 4 like
// 496, and 453 falls to the default with 452. The types with a case have a fixed width; the rest
// may have any length from 0 to 40, so empty fields occur too.
short lengthFor(short type, std::mt19937& rng) {
  switch (type & ~1) {
    case 496:
      return 4;
    case 500:
      return 2;
    case 1008:
      return 1;
    case 480:
    case 1000:
      return 8;
    default:
      return static_cast<short>(rng() % 41);  // 0..40, short fields included
  }
}

// Everything is drawn from the caller's generator, so a seed alone reproduces the schema and the
// rows that follow. Adding, removing or reordering a draw changes what the later draws give for
// every seed.
SchemaSpec randomSchema(std::mt19937& rng) {
  SchemaSpec s;
  s.nulTerminate = rng() % 4 == 0;
  s.boundOutput = rng() % 2 == 0;
  int n = 1 + static_cast<int>(rng() % 10);
  short off = 0;
  for (int i = 0; i < n; ++i) {
    ColSpec c{};
    c.type = kTypes[rng() % (sizeof(kTypes) / sizeof(kTypes[0]))];
    c.len = lengthFor(c.type, rng);
    unsigned pick = rng() % 10;
    if (pick < 7) {
      c.offset = off;  // the usual layout: one field after the other
    } else if (pick < 9) {
      // The + 1 keeps the divisor above zero while off is still 0, and it lets the offset equal
      // off, which is the usual layout again.
      c.offset = static_cast<short>(rng() % (off + 1));  // over earlier fields
    } else {
      c.offset = static_cast<short>(off + rng() % 5);  // after a gap
    }
    // The end of the furthest field so far, not of the last one. With off at 10, a field of 4 at
    // offset 2 leaves it at 10, while one of 5 at offset 8 moves it to 13.
    if (c.offset + c.len > off) off = static_cast<short>(c.offset + c.len);
    if (rng() % 7 == 0) c.options |= ZWX_COL_HIDDEN;
    if (rng() % 15 == 0) c.options |= ZWX_COL_TRIM;
    c.notExported = rng() % 7 == 0;
    s.cols.push_back(c);
  }
  return s;
}

// Gives each column a distinct name, C0 and P0 onwards, so that trace lines tell the columns
// apart. It returns void because ASSERT_EQ needs that; a failed assertion leaves build but not the
// calling test.
void build(ColumnSchema& s, const SchemaSpec& shape) {
  if (shape.nulTerminate) s.flags |= ZWX_SCHEMA_NUL_TERMINATE;
  for (size_t i = 0; i < shape.cols.size(); ++i) {
    const ColSpec& c = shape.cols[i];
    std::string col = "C" + std::to_string(i);
    std::string prop = "P" + std::to_string(i);
    RQExporterColumn* out = nullptr;
    ASSERT_EQ(s.describeProperty(c.options, c.type, 0, nullptr, 0, prop.c_str(),
                                 static_cast<short>(prop.size()), "KAP", 3, "TBL", 3,
                                 col.c_str(), static_cast<short>(col.size()), c.len, 0, 0,
                                 c.offset, &out),
              RQX_Success);
    if (c.notExported) s.setNotExported(out);
  }
}

// Walks the list from its head and gives null when i is past the end. The callers use the result
// unchecked, so i must be below the number of described columns.
RQExporterColumn* columnAt(ColumnSchema& s, size_t i) {
  RQExporterColumn* c = s.columnList;
  while (c != nullptr && i-- > 0) c = c->next;
  return c;
}

// One schema with its own buffers; `plan` says whether it may use the row plan.
struct Side {
  ColumnSchema schema{RQX_NativeFormat};
  std::vector<char> in;
  std::vector<char> out;
  bool plan;
  explicit Side(bool usePlan) : plan(usePlan) {}
};

// What one call produced besides the buffers. outPos is the distance the output pointer moved, so
// it stays 0 when transferData was given no pointer.
struct Result {
  RQX_Status status;
  long outPos;
  std::vector<std::string> trace;
};

// The plan switch takes no schema and so is not tied to one side: it is set just before the call
// and put back to true after it, because later tests expect a plan without asking for one.
// Clearing the capture first makes the returned trace belong to this row alone.
Result transfer(Side& side, TraceCapture& cap, bool withPtr) {
  cap.clear();
  rqTestUseRowPlan(side.plan);
  char* p = side.out.data();
  RQX_Status rc = side.schema.transferData(withPtr ? &p : nullptr);
  rqTestUseRowPlan(true);
  return Result{rc, static_cast<long>(p - side.out.data()), cap.lines()};
}

// Two schemas of one shape get the same rows, one kept off the plan and one allowed to use it. A
// row need not succeed: the status is compared between the sides, so a row that both refuse in the
// same way also passes.
TEST(RowPlan, RandomSchemasAndRowsMatchTheGeneralPath) {
  TraceCapture cap("*=0xFF");
  int plannedRows = 0;
  int fusedRows = 0;
  int rows = 0;
  for (unsigned seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    SchemaSpec shape = randomSchema(rng);
    Side ref(false), fast(true);
    build(ref.schema, shape);
    build(fast.schema, shape);
    ASSERT_EQ(ref.schema.outRowLen, fast.schema.outRowLen);
    size_t inSize = static_cast<size_t>(ref.schema.inRowLen) + 1;
    // Room for the numeric text a column may grow to later; never reallocated once bound.
    size_t outSize = static_cast<size_t>(ref.schema.outRowLen) + 256;
    for (Side* s : {&ref, &fast}) {
      s->in.assign(inSize, 'x');
      s->out.assign(outSize, '#');
      ASSERT_EQ(s->schema.bindInputColumns(s->in.data()), RQX_Success);
      if (shape.boundOutput) {
        ASSERT_EQ(s->schema.bindOutputColumns(s->out.data()), RQX_Success);
      }
    }
    for (int row = 0; row < 6; ++row) {
      // Between rows the columns may change the way an export changes them.
      if (row == 3 && rng() % 3 == 0) {
        // The draws are made once, outside the loop over the sides, so both schemas get the same
        // change to the same column. Three rows have gone through by then, so a plan made earlier
        // has to give way.
        size_t i = rng() % shape.cols.size();
        bool numeric = rng() % 2 == 0;
        for (Side* s : {&ref, &fast}) {
          RQExporterColumn* c = columnAt(s->schema, i);
          // The numeric conversion is asked for on types 496 and 500 alone; another type drawn
          // with numeric set is taken out of the export instead.
          if (numeric && (c->dsType() == 496 || c->dsType() == 500))
            s->schema.setConvertNumeric(c);
          else
            s->schema.setNotExported(c);
        }
      }
      unsigned nulRate = rng() % 4;  // none, few, many, all
      for (size_t b = 0; b < inSize; ++b) {
        char v = static_cast<char>('A' + rng() % 26);
        // Rate 1 makes about one byte in 20 a NUL and rate 2 about one in 3, which leaves NULs
        // inside and at the ends of text fields. Rate 3 makes the whole row NUL.
        if (nulRate == 3 || (nulRate > 0 && rng() % (nulRate == 1 ? 20 : 3) == 0)) v = '\0';
        ref.in[b] = fast.in[b] = v;
      }
      // Without the refill, a byte that a transfer failed to write could still hold the right
      // value from the row before.
      std::fill(ref.out.begin(), ref.out.end(), '#');
      std::fill(fast.out.begin(), fast.out.end(), '#');
      // With no bound output the pointer is the one place to write to, so it is passed on each
      // row; with bound output both ways of calling are tried.
      bool withPtr = !shape.boundOutput || rng() % 2 == 0;
      Result r = transfer(ref, cap, withPtr);
      Result f = transfer(fast, cap, withPtr);
      ++rows;
      if (fast.schema.rowPlanReady()) ++plannedRows;
      if (fast.schema.rowPlanFused()) ++fusedRows;
      // Shows that the switch really keeps the reference side off the plan; otherwise the plan
      // would be compared with itself.
      ASSERT_FALSE(ref.schema.rowPlanReady());
      ASSERT_EQ(f.status, r.status) << "row " << row;
      ASSERT_EQ(f.outPos, r.outPos) << "row " << row;
      ASSERT_EQ(fast.out, ref.out) << "row " << row;
      // The input is compared as well, because padding is repaired in the input row itself.
      ASSERT_EQ(fast.in, ref.in) << "row " << row;
      ASSERT_EQ(f.trace, r.trace) << "row " << row;
      for (size_t i = 0; i < shape.cols.size(); ++i)
        ASSERT_EQ(columnAt(fast.schema, i)->flags, columnAt(ref.schema, i)->flags);
    }
  }
  // The comparison means something only when most rows went through the plan.
  EXPECT_GT(plannedRows, rows / 2);
  // Both forms of the plan's shortcut took part.
  EXPECT_GT(fusedRows, rows / 20);
  // A full run has 400 seeds of 6 rows, 2400 in all, so more than 1200 must be planned, and more
  // than 120 each must be fused and planned without being fused.
  EXPECT_GT(plannedRows - fusedRows, rows / 20);
}

// Schemas with a layout chosen by the test. The column name comes from colCnt, so columns are C0,
// C1 and so on in the order of the calls, and the same text serves as property name.
class RowPlanFixed : public ::testing::Test {
 protected:
  static RQExporterColumn* add(ColumnSchema& s, short type, short len, short offset) {
    std::string name = "C" + std::to_string(s.colCnt);
    RQExporterColumn* c = nullptr;
    EXPECT_EQ(s.describeProperty(0, type, 0, nullptr, 0, name.c_str(),
                                 static_cast<short>(name.size()), "KAP", 3, "TBL", 3,
                                 name.c_str(), static_cast<short>(name.size()), len, 0, 0,
                                 offset, &c),
              RQX_Success);
    return c;
  }
};

TEST_F(RowPlanFixed, PaddingIsRepairedInTheInputAndReportedOncePerColumn) {
  TraceCapture cap("zwxrows=0x08");
  ColumnSchema s(RQX_NativeFormat);
  add(s, 496, 4, 0);
  add(s, 452, 12, 4);
  add(s, 452, 6, 16);
  std::vector<char> in(22);
  ASSERT_EQ(s.bindInputColumns(in.data()), RQX_Success);
  for (int row = 0; row < 3; ++row) {
    // Restores the NULs the previous transfer turned into blanks, so each of the three rows needs
    // its repair again: six repairs, but two reports. The literal is split after \x04 because the
    // A, B and C that follow would be read as further hex digits.
    memcpy(in.data(), "\x01\x02\x03\x04" "ABC\0\0\0\0\0\0\0\0\0" "XYZ\0\0\0", 22);
    std::vector<char> out(22, '#');
    char* p = out.data();
    ASSERT_EQ(s.transferData(&p), RQX_Success);
    EXPECT_TRUE(s.rowPlanReady());
    EXPECT_EQ(p, out.data() + 22);
    EXPECT_EQ(std::string(out.data(), 22),
              std::string("\x01\x02\x03\x04" "ABC         " "XYZ   ", 22));
    EXPECT_EQ(std::string(in.data() + 4, 18), "ABC         XYZ   ");
  }
  EXPECT_EQ(cap.count("incorrectly padded"), 2u);
  EXPECT_TRUE(cap.contains("Column C1 (C1) from table KAP.TBL incorrectly padded"));
  EXPECT_TRUE(cap.contains("Column C2 (C2) from table KAP.TBL incorrectly padded"));
}

TEST_F(RowPlanFixed, ColumnChangesAfterRowsRebuildThePlan) {
  ColumnSchema s(RQX_NativeFormat);
  add(s, 452, 3, 0);
  RQExporterColumn* mid = add(s, 452, 3, 3);
  add(s, 496, 4, 6);
  std::vector<char> in(10);
  memcpy(in.data(), "abcdef\x05\0\0\0", 10);
  ASSERT_EQ(s.bindInputColumns(in.data()), RQX_Success);
  std::vector<char> out(32, '#');
  char* p = out.data();
  ASSERT_EQ(s.transferData(&p), RQX_Success);
  EXPECT_EQ(std::string(out.data(), 10), std::string("abcdef\x05\0\0\0", 10));

  // The later fields close up over the dropped one: the row shrinks from 10 bytes to 3 + 4 = 7,
  // and the byte after it keeps its filler.
  s.setNotExported(mid);
  std::fill(out.begin(), out.end(), '#');
  p = out.data();
  ASSERT_EQ(s.transferData(&p), RQX_Success);
  EXPECT_EQ(p, out.data() + 7);
  EXPECT_EQ(std::string(out.data(), 8), std::string("abc\x05\0\0\0#", 8));

  // A column added after the binding has no input: the general path reports it.
  ColumnSchema t(RQX_NativeFormat);
  add(t, 452, 4, 0);
  ASSERT_EQ(t.bindInputColumns(in.data()), RQX_Success);
  p = out.data();
  ASSERT_EQ(t.transferData(&p), RQX_Success);
  EXPECT_TRUE(t.rowPlanReady());
  add(t, 452, 2, 4);
  p = out.data();
  EXPECT_EQ(t.transferData(&p), RQX_InternalError);
  EXPECT_FALSE(t.rowPlanReady());
}

TEST_F(RowPlanFixed, OutputOverTheInputTakesTheGeneralOrder) {
  // The output row starts on the second input field: the general path copies field by
  // field, so the second field is read after the first one's copy overwrote it.
  std::vector<char> buf(16, '.');
  ColumnSchema s(RQX_NativeFormat);
  add(s, 496, 4, 0);
  add(s, 496, 4, 4);
  memcpy(buf.data(), "abcdefgh", 8);
  ASSERT_EQ(s.bindInputColumns(buf.data()), RQX_Success);
  char* p = buf.data() + 4;
  EXPECT_EQ(s.transferData(&p), RQX_Success);
  EXPECT_EQ(p, buf.data() + 12);
  // The first copy turns "abcdefgh" into "abcdabcd", so the second field now reads "abcd" and
  // writes it at 8. Copying both fields as one saved block would end in "efgh" instead.
  EXPECT_EQ(std::string(buf.data(), 12), "abcdabcdabcd");
}

}  // namespace
