/*
 * Sends small hand-made rows through a ColumnSchema and compares the output bytes, the repaired
 * input, the moved pointer and the status. A row test describes its columns, binds the input
 * buffer, may bind an output buffer, and then calls transferData, with a pointer that is moved
 * past the row or with null when the output is bound. Columns keep addresses into the bound
 * buffers, so these are refilled in place and not resized after binding. The locale settings and
 * the allocation switch are shared by the process, so a test that changes them puts them back
 * itself.
 */
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/support/attr_test_fixture.h"
#include "foundation/rq_global_parms.h"
#include "history/column_schema.h"
#include "hostfw/lcl2.h"
#include "tests/support/trace_capture.h"

namespace {

// The local code page of this process is Latin-1, for the conversions to UTF-8; the host
// framework reads it once, on first use.
const int kCodePage = (setenv("HOSTFW_CODEPAGE", "819", 1), 0);

// Columns are described by table and column name, which leaves the property names to the
// catalogue; it is therefore installed once, before the first test of the suite.
class Rows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    (void)kCodePage;
    ASSERT_NE(installProcessCatalog(), nullptr);
  }

  // A column of ORDTBL known to the catalogue (or, for FOO, hidden).
  static RQExporterColumn* add(ColumnSchema& s, const char* column, short dsType, short len,
                               short offset, unsigned options = 0) {
    RQExporterColumn* c = nullptr;
    EXPECT_EQ(s.describeProperty(options, dsType, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                 "ORDTBL", 6, column, static_cast<short>(strlen(column)), len,
                                 0, 0, offset, &c),
              RQX_Success);
    return c;
  }
};

// Writes in the byte order of the machine through memcpy, so the offset need not be aligned. The
// caller names T, which fixes the number of bytes, and must leave room for them in the row.
template <class T>
void put(std::vector<char>& row, size_t off, T v) {
  memcpy(row.data() + off, &v, sizeof(v));
}

// Carries the length along, so that comparisons go on past NUL bytes instead of stopping at the
// first.
std::string bytes(const char* p, size_t n) { return std::string(p, n); }

TEST_F(Rows, NativeRowsAreByteExact) {
  TraceCapture cap("zwxrows=0x08");
  ColumnSchema s(RQX_NativeFormat);
  add(s, "CNT", 496, 4, 0);
  add(s, "FOO", 452, 16, 4);  // hidden: left out of the output
  add(s, "STATUS", 452, 10, 20);
  add(s, "CODE", 500, 2, 30);
  add(s, "ODISK", 1008, 1, 32);
  // The input length includes the hidden field, 4 + 16 + 10 + 2 + 1 = 33; the output length leaves
  // its 16 bytes out.
  ASSERT_EQ(s.inRowLen, 33);
  ASSERT_EQ(s.outRowLen, 17);

  // The filler stays in the hidden field, so an h in the output would show that the field had been
  // copied.
  std::vector<char> in(33, 'h');
  ASSERT_EQ(s.bindInputColumns(in.data()), RQX_Success);
  for (int row = 0; row < 2; ++row) {
    put<int32_t>(in, 0, 0x01020304 + row);
    // The NULs are put back for the second row, so it is repaired as well, yet the trace is
    // expected to name the column once.
    memcpy(in.data() + 20, "AB\0\0\0\0\0\0\0\0", 10);
    put<int16_t>(in, 30, static_cast<int16_t>(-2));
    in[32] = static_cast<char>(0xF0);

    std::vector<char> out(40, '#');
    char* p = out.data();
    ASSERT_EQ(s.transferData(&p), RQX_Success);
    EXPECT_EQ(p, out.data() + 17);

    // Integers in the history file's byte order, the text with its padding as blanks.
    std::vector<char> want(17);
    int32_t i4 = 0x01020304 + row;
    int16_t i2 = -2;
    memcpy(want.data(), &i4, 4);
    memcpy(want.data() + 4, "AB        ", 10);
    memcpy(want.data() + 14, &i2, 2);
    want[16] = static_cast<char>(0xF0);
    EXPECT_EQ(bytes(out.data(), 17), bytes(want.data(), 17));
    EXPECT_EQ(out[17], '#');
    EXPECT_EQ(bytes(in.data() + 20, 10), "AB        ");  // repaired in the input row itself
  }
  EXPECT_EQ(cap.count("Column STATUS (Status) from table ORD.ORDTBL incorrectly padded"), 1u);
}

// Calls checkString directly, with no binding. The buffer has no room for a terminator, so the
// length has to come from the column. In the third case C and E are lost: text after the first NUL
// counts as padding.
TEST_F(Rows, PaddingRepairCases) {
  ColumnSchema s(RQX_NativeFormat);
  RQExporterColumn* c = add(s, "STATUS", 452, 6, 0);
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"\0\0\0\0\0\0", "      "},  // first byte NUL: all blanks
      {"ABCDEF", "ABCDEF"},        // no NUL: untouched
      {"A\0C\0E\0", "A     "},     // everything after the first NUL
  };
  for (const auto& k : cases) {
    char buf[6];
    memcpy(buf, k.in, 6);
    s.checkString(c, buf, ' ');
    EXPECT_EQ(bytes(buf, 6), bytes(k.out, 6));
  }
}

// The refused second call must leave the first addresses in place. No row is transferred, so the
// arrays serve for their addresses and their contents do not matter.
TEST_F(Rows, BindingTwiceIsRefused) {
  ColumnSchema s(RQX_NativeFormat);
  RQExporterColumn* c = add(s, "CNT", 496, 4, 8);
  char a[16], b[16], o1[16], o2[16];
  EXPECT_EQ(s.bindInputColumns(a), RQX_Success);
  EXPECT_EQ(s.bindInputColumns(b), RQX_ColumnsAlreadyBound);
  EXPECT_EQ(c->inData, a + 8);
  EXPECT_EQ(s.bindOutputColumns(o1), RQX_Success);
  EXPECT_EQ(s.bindOutputColumns(o2), RQX_ColumnsAlreadyBound);
  EXPECT_EQ(c->outData, o1);
}

TEST_F(Rows, TextFormatWidths) {
  TraceCapture cap;
  ColumnSchema s(RQX_TextFormat);
  add(s, "CODE", 500, 2, 0);    // display width 7
  add(s, "CNT", 496, 4, 2);     // display width 12
  add(s, "FOO", 452, 3, 6);     // hidden
  add(s, "STATUS", 452, 6, 9);  // display width 6
  add(s, "ODISK", 1022, 4, 15); // no text form
  std::vector<char> in(19, 0);
  put<int16_t>(in, 0, static_cast<int16_t>(-5));
  put<int32_t>(in, 2, 123456);
  memcpy(in.data() + 9, "XY\0\0\0\0", 6);
  memcpy(in.data() + 15, "abcd", 4);
  std::vector<char> out(40, '#');
  ASSERT_EQ(s.bindInputColumns(in.data()), RQX_Success);
  ASSERT_EQ(s.bindOutputColumns(out.data()), RQX_Success);
  // Each column in the output takes its display width and one byte more, 33 in all, so the fields
  // start at 0, 8, 21 and 28. The hidden column takes nothing.
  EXPECT_EQ(s.outRowLen, 8 + 13 + 7 + 5);
  // A type without a text form does not fail the row: it is traced, its field is left as it was,
  // and the status is still success.
  ASSERT_EQ(s.transferData(nullptr), RQX_Success);
  EXPECT_EQ(bytes(out.data(), 8), "      -5");
  EXPECT_EQ(bytes(out.data() + 8, 13), "       123456");
  EXPECT_EQ(bytes(out.data() + 21, 7), bytes("XY\0\0\0\0#", 7));  // dataLen bytes, rest kept
  EXPECT_EQ(bytes(out.data() + 28, 5), "#####");                  // untouched
  EXPECT_EQ(out[33], '#');
  EXPECT_TRUE(cap.contains("Unknown datatype - 1022"));
}

TEST_F(Rows, Utf8ToUcs2) {
  TraceCapture cap;
  ColumnSchema s(RQX_NativeFormat);
  RQExporterColumn* u = nullptr;
  ASSERT_EQ(s.describeProperty(ZWX_COL_UCS2, 1022, 0, "Orders", 6, "Status", 6, nullptr, 0,
                               nullptr, 0, "STATUS", 6, 4, 0, 0, 0, &u),
            RQX_Success);
  add(s, "CODE", 500, 2, 4);
  ASSERT_EQ(u->dispLen, 4);
  std::vector<char> in(6, 0);
  ASSERT_EQ(s.bindInputColumns(in.data()), RQX_Success);

  memcpy(in.data(), "AB\0\0", 4);
  put<int16_t>(in, 4, 7);
  std::vector<char> out(16, '#');
  char* p = out.data();
  ASSERT_EQ(s.transferData(&p), RQX_Success);
  // Each character becomes two bytes, low byte first, so the two letters already fill the four
  // bytes and the NUL padding has no room left.
  EXPECT_EQ(bytes(out.data(), 4), bytes("A\0B\0", 4));  // UCS-2, first dispLen bytes
  EXPECT_EQ(p, out.data() + 6);

  // Not UTF-8: the column is reported and skipped, the next one still converted.
  memcpy(in.data(), "A\xFF\xFE""B", 4);
  out.assign(16, '#');
  p = out.data();
  // The error status survives the successful conversion of the column after the failed one.
  EXPECT_EQ(s.transferData(&p), RQX_TranslationError);
  int16_t code;
  memcpy(&code, out.data(), 2);
  EXPECT_EQ(code, 7);  // written where the failed field would have started
  // The failed column does not move the pointer: it advances by 2 and not by the full 6, so after
  // an error the row length does not tell where the output ended.
  EXPECT_EQ(p, out.data() + 2);
  EXPECT_TRUE(cap.contains("Error when translating from UTF8 to UCS2"));
}

TEST_F(Rows, LocalCodePageToUtf8NeverEndsInsideACharacter) {
  ColumnSchema first(RQX_NativeFormat);  // the first exporter object makes the settings
  ASSERT_NE(TheGlobalParms.get(), nullptr);
  ASSERT_NE(TheGlobalParms->localeInfo, nullptr);
  // The expected bytes hold for Latin-1, where E9 becomes C3 A9; another code page would make the
  // table below meaningless.
  ASSERT_EQ(TheGlobalParms->localeInfo->codePage, LCL2_CP_LATIN1);
  // The text is padded first, then converted, then cut to 8 bytes. "caf\xE9" with four blanks
  // grows to 9 bytes and loses one blank. "ABCDEF\xE9Z" also grows to 9; the cut falls right after
  // C3 A9, and that whole character is replaced by blanks too.
  struct Case {
    const char* in;  // 8 bytes, Latin-1
    const char* out;
    bool failLocale;
  } cases[] = {
      {"ABC\0\0\0\0\0", "ABC     ", false},            // ASCII: left alone
      {"caf\xE9\0\0\0\0", "caf\xC3\xA9   ", false},    // longer after the padding: cut
      {"ABCDEFG\xE9", "ABCDEFG ", false},             // cut inside a character
      {"ABCDEF\xE9Z", "ABCDEF  ", false},             // a complete last character, too
      {"\xE0\xE1\xE2\xE3\0\0\0\0", "\xC3\xA0\xC3\xA1\xC3\xA2  ", false},
      {"\xE9\xE9\0\0\0\0\0\0", "Error   ", true},       // no locale
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.out);
    ColumnSchema s(RQX_NativeFormat);
    add(s, "STATUS", 452, 8, 0, ZWX_COL_LOCAL_TO_UTF8);
    std::vector<char> in(k.in, k.in + 8);
    ASSERT_EQ(s.bindInputColumns(in.data()), RQX_Success);
    std::vector<char> out(9, '#');
    char* p = out.data();
    LCL2_LOCALE* locale = TheGlobalParms->localeInfo;
    if (k.failLocale) TheGlobalParms->localeInfo = nullptr;  // as after a locale error
    RQX_Status rc = s.transferData(&p);
    // Put back before anything is checked, because the settings are shared and the next case needs
    // its locale again.
    TheGlobalParms->localeInfo = locale;
    EXPECT_EQ(rc, k.failLocale ? RQX_TranslationError : RQX_Success);
    // The converted text is written back into the input row and not just to the output. This holds
    // for the failing case as well, where both get the word Error padded to 8 bytes.
    EXPECT_EQ(bytes(in.data(), 8), bytes(k.out, 8));
    EXPECT_EQ(bytes(out.data(), 8), bytes(k.out, 8));
    EXPECT_EQ(out[8], '#');
  }
}

TEST_F(Rows, NothingAllocatedOnTheNativePath) {
  ColumnSchema s(RQX_NativeFormat);
  add(s, "CNT", 496, 4, 0);
  add(s, "STATUS", 1022, 12, 4);
  add(s, "CODE", 500, 2, 16);
  std::vector<char> in(18, 0);
  memcpy(in.data() + 4, "\xC3\xA9t\xC3\xA9", 6);
  ASSERT_EQ(s.bindInputColumns(in.data()), RQX_Success);
  std::vector<char> buf(18 * 100);
  char* p = buf.data();
  // Armed after the buffers exist and before the first row, so that work put off until the first
  // transfer may not allocate either. It is disarmed before the checks, which may allocate
  // themselves.
  rqTestFailMalloc(0, 1 << 30);  // any allocation now fails
  RQX_Status rc = RQX_Success;
  for (int i = 0; i < 100 && rc == RQX_Success; ++i) rc = s.transferData(&p);
  rqTestFailMalloc(0, 0);
  EXPECT_EQ(rc, RQX_Success);
  // The pointer is carried from call to call, so 100 rows of 18 bytes lie one behind the other and
  // end exactly at the end of the buffer.
  EXPECT_EQ(p, buf.data() + buf.size());
  EXPECT_EQ(bytes(buf.data() + 4, 12), "\xC3\xA9t\xC3\xA9       ");
}

TEST_F(Rows, UnboundRowNeverWiderThanItsLength) {
  // A trimmed column takes one byte more than the row length counts for it.
  ColumnSchema s(RQX_NativeFormat);
  add(s, "STATUS", 452, 6, 0, ZWX_COL_TRIM);
  std::vector<char> in(6, 'x');
  ASSERT_EQ(s.bindInputColumns(in.data()), RQX_Success);
  std::vector<char> out(8, '#');
  char* p = out.data();
  // The field needs 7 bytes where the row length counts 6. The row is refused before anything is
  // written, so the pointer and the filler stay as they were.
  EXPECT_EQ(s.transferData(&p), RQX_InternalError);
  EXPECT_EQ(p, out.data());
  EXPECT_EQ(bytes(out.data(), 8), "########");
  // Bound, the same column has its full field.
  ColumnSchema b(RQX_NativeFormat);
  add(b, "STATUS", 452, 6, 0, ZWX_COL_TRIM);
  memcpy(in.data(), "ab  \0\0", 6);
  ASSERT_EQ(b.bindInputColumns(in.data()), RQX_Success);
  ASSERT_EQ(b.bindOutputColumns(out.data()), RQX_Success);
  EXPECT_EQ(b.outRowLen, 7);
  EXPECT_EQ(b.transferData(nullptr), RQX_Success);
  // Both the NULs and the blanks before them are trimmed, and the rest of the 7-byte field is
  // filled with NULs; the eighth byte is outside it.
  EXPECT_EQ(bytes(out.data(), 8), bytes("ab\0\0\0\0\0#", 8));
}

TEST_F(Rows, RawPrefixFieldsDoNotOverlap) {
  ColumnSchema s(RQX_NativeFormat);
  s.flags |= ZWX_SCHEMA_RAW_PREFIX;
  add(s, "CODE", 500, 2, 0);
  add(s, "STATUS", 452, 3, 2);
  std::vector<char> in = {'\x01', '\x02', 'a', 'b', 'c'};
  std::vector<char> out(12, '#');
  ASSERT_EQ(s.bindInputColumns(in.data()), RQX_Success);
  ASSERT_EQ(s.bindOutputColumns(out.data()), RQX_Success);
  EXPECT_EQ(s.outRowLen, 4 + 6);
  ASSERT_EQ(s.transferData(nullptr), RQX_Success);
  // Each field appears twice, which doubles its width: 2 + 2 and 3 + 3. The integer comes first
  // with its bytes reversed and then in input order; for the text both halves are equal.
  EXPECT_EQ(bytes(out.data(), 11), bytes("\x02\x01\x01\x02" "abcabc#", 11));
}

TEST_F(Rows, DisplayFormOfAScaledInteger) {
  ColumnSchema s(RQX_NativeFormat);
  RQExporterColumn* c = nullptr;
  // The 2 after the length 4 is the scale: it puts the point two digits from the right, so -12345
  // is shown as -123.45.
  ASSERT_EQ(s.describeProperty(ZWX_COL_DISPLAY, 496, 0, "Orders", 6, "Count", 5, nullptr, 0,
                               nullptr, 0, "CNT", 3, 4, 2, 0, 0, &c),
            RQX_Success);
  ASSERT_EQ(c->dispLen, 15);
  EXPECT_EQ(s.outRowLen, 15);
  std::vector<char> in(4);
  put<int32_t>(in, 0, -12345);
  ASSERT_EQ(s.bindInputColumns(in.data()), RQX_Success);
  std::vector<char> out(16, '#');
  char* p = out.data();
  ASSERT_EQ(s.transferData(&p), RQX_Success);
  // Building the string without a length relies on the NUL after the seven characters. The pointer
  // still moves by the full display width of 15.
  EXPECT_EQ(std::string(out.data()), "-123.45");  // sign kept; the field is NUL-filled after
  EXPECT_EQ(p, out.data() + 15);
}

// The byte at the index given as second argument is changed too: with 5, a[5] becomes NUL. The
// buffer must therefore hold one byte more than that number.
TEST(RTrim, RemovesTrailingBlanksAndNuls) {
  char a[] = "ab  \0 ";
  EXPECT_EQ(ColumnSchema::RTrim(a, 5), RQX_Success);
  EXPECT_EQ(bytes(a, 6), bytes("ab\0\0\0\0", 6));
  char b[] = "   ";
  ColumnSchema::RTrim(b, 2);
  EXPECT_EQ(bytes(b, 3), bytes("\0\0\0", 3));
  char c[] = "x ";
  ColumnSchema::RTrim(c, 0);  // nothing below index 1
  EXPECT_EQ(bytes(c, 2), "x ");
}

}  // namespace
