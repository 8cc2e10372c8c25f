/*
 * Checks the entry parser with tables of accepted and refused texts, then with generated bytes,
 * and the type codes with a table of their own. The helper passes text by pointer and size, as the
 * parser expects. The tables sit on the limits, with values just inside and just outside, so a
 * shifted comparison shows up as a failing row.
 */
#include "history/history_meta_entry.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {
HistoryMetaParse parse(const std::string& s, HistoryMetaEntry* e) {
  return rqParseMetaEntry(s.data(), s.size(), e);
}
}  // namespace

// The odd names show the split rule: ".A" and "T." have an empty side and stay whole as the
// column, while "T.A.B" splits at the first dot into T and A.B. The entry with -4 and +2 shows
// that signs are taken.
TEST(HistoryMetaEntry, EntriesAsTheHostWritesThem) {
  struct Case {
    const char* text;
    const char* table;
    const char* column;
    const char* type;
    int offset, length;
  } cases[] = {
      {"T.A(char,0,16)", "T", "A", "char", 0, 16},
      {"T.B(int,16,4)", "T", "B", "int", 16, 4},
      {"  ZTAB.originnode ( CHAR , 20 , 32 )", "ZTAB", "ORIGINNODE", "CHAR", 20, 32},
      {"\nWRITETIME(char,4,16)\n", "", "WRITETIME", "char", 4, 16},
      {"T.X(int,-4,+2", "T", "X", "int", -4, 2},  // ')' is not checked
      {".A(int,0,4)", "", ".A", "int", 0, 4},
      {"T.(int,0,4)", "", "T.", "int", 0, 4},
      {"T.A.B(int,0,4)", "T", "A.B", "int", 0, 4},
  };
  for (const auto& c : cases) {
    HistoryMetaEntry e;
    ASSERT_EQ(parse(c.text, &e), ZWX_META_OK) << c.text;
    EXPECT_STREQ(e.table, c.table) << c.text;
    EXPECT_STREQ(e.column, c.column) << c.text;
    EXPECT_STREQ(e.type, c.type) << c.text;
    EXPECT_EQ(e.offset, c.offset) << c.text;
    EXPECT_EQ(e.length, c.length) << c.text;
  }
}

// Separates the two kinds of refusal: a missing or unreadable field is a syntax error, and a field
// that is there but too big is too long. The number of twenty digits would overflow a long if the
// parser did not stop early.
TEST(HistoryMetaEntry, MalformedAndOverlongEntriesAreRefused) {
  struct Case {
    const char* text;
    HistoryMetaParse want;
  } cases[] = {
      {"", ZWX_META_SYNTAX},
      {"   ", ZWX_META_SYNTAX},
      {"T.A", ZWX_META_SYNTAX},
      {"T.A(char)", ZWX_META_SYNTAX},
      {"T.A(char,0)", ZWX_META_SYNTAX},
      {"T.A(char,x,4)", ZWX_META_SYNTAX},
      {"T.A char,0,4)", ZWX_META_SYNTAX},
      {"(char,0,4)", ZWX_META_SYNTAX},
      {"T.A(,0,4)", ZWX_META_SYNTAX},
      {"T.A(char,0,32768)", ZWX_META_TOO_LONG},
      {"T.A(char,-32769,4)", ZWX_META_TOO_LONG},
      {"T.A(char,99999999999999999999,4)", ZWX_META_TOO_LONG},
      {"T.ABCDEFGHIJK(char,0,4)", ZWX_META_TOO_LONG},        // column of 11
      {"ABCDEFGHIJK.A(char,0,4)", ZWX_META_TOO_LONG},        // table of 11
      {"ABCDEFGHIJ.ABCDEFGHIJK(char,0,4)", ZWX_META_TOO_LONG},  // name of 22
      {"T.A(bitstrings,0,4)", ZWX_META_TOO_LONG},            // type of 10
  };
  for (const auto& c : cases) {
    HistoryMetaEntry e;
    EXPECT_EQ(parse(c.text, &e), c.want) << c.text;
  }
  HistoryMetaEntry e;
  // Every text field at its limit at once: table 10, column 10, name 10 + 1 + 10 = 21, and a type
  // of 9 characters.
  EXPECT_EQ(parse("ABCDEFGHIJ.ABCDEFGHIJ(bitstring,0,4)", &e), ZWX_META_OK);
}

// Covers mixed case, and lengths that matter for int but not for the other types. Unknown and
// empty types give 0.
TEST(HistoryMetaEntry, TypeCodes) {
  struct Case {
    const char* type;
    int length;
    short code;
  } cases[] = {
      {"char", 7, 452},  {"CHAR", 1, 452},   {"utf8", 64, 1022}, {"Utf8", 2, 1022},
      {"int", 4, 496},   {"INT", 2, 500},    {"int", 1, 1008},   {"int", 8, 0},
      {"int", 3, 0},     {"long", 8, 496},   {"short", 4, 500},  {"byte", 9, 1008},
      {"BitString", 2, 1008}, {"float", 4, 0}, {"", 4, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(rqMetaTypeCode(c.type, c.length), c.code) << c.type;
}

TEST(HistoryMetaEntry, ArbitraryBytesStayWithinThePiece) {
  // Pieces without a terminator in buffers of their exact size: a read past the end would
  // show under the address sanitizer.
  const char alphabet[] = "AT.(,) \n0123456789-+xcharint\x01\xff";
  // A fixed seed gives the same pieces in every run, so a failure can be repeated.
  uint64_t seed = 12345;
  for (int i = 0; i < 20000; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    size_t len = static_cast<size_t>(seed >> 59);  // 0..31
    // At least one byte is allocated so that data() is a usable pointer for a piece of length 0.
    std::vector<char> buf(len == 0 ? 1 : len);
    for (size_t k = 0; k < len; ++k) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      // The size less one leaves out the terminator of the alphabet string.
      buf[k] = alphabet[(seed >> 33) % (sizeof alphabet - 1)];
    }
    HistoryMetaEntry e;
    HistoryMetaParse r = rqParseMetaEntry(buf.data(), len, &e);
    // Refused pieces are the majority to be expected; for accepted ones the strings must end
    // inside their arrays, and the type cannot be empty.
    if (r == ZWX_META_OK) {
      EXPECT_LT(strlen(e.table), sizeof e.table);
      EXPECT_LT(strlen(e.column), sizeof e.column);
      EXPECT_GT(strlen(e.type), 0u);
    }
  }
}
