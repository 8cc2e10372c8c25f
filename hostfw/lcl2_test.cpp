/*
 * Exercises the locale record and both text conversions against the default UTF-8 setting. The
 * record comes from one getter and is shared by the whole process, so tests that need another code
 * page change a copy. Failures are checked as a null record or -1, and conversions also by their
 * exact bytes.
 */
#include "hostfw/lcl2.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

TEST(Lcl2, LocaleRecordAndFailureInjection) {
  int rc = -1;
  LCL2_LOCALE* loc = LCL2_GetLocale(nullptr, nullptr, nullptr, &rc);
  ASSERT_NE(loc, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(loc->codePage, LCL2_CP_UTF8);  // HOSTFW_CODEPAGE unset in tests
  // The code page is the record's second 32-bit word.
  int32_t words[2];
  memcpy(words, loc, sizeof words);
  EXPECT_EQ(words[1], LCL2_CP_UTF8);
  EXPECT_EQ(LCL2_GetLocale(nullptr, nullptr, nullptr, &rc), loc);  // one record per process

  // The injected failure is used up by one call: the next lookup must return the same record again
  // and reset rc to 0.
  hostfw_fail_locale(1);
  EXPECT_EQ(LCL2_GetLocale(nullptr, nullptr, nullptr, &rc), nullptr);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(LCL2_GetLocale(nullptr, nullptr, nullptr, &rc), loc);
  EXPECT_EQ(rc, 0);
}

TEST(Lcl2, LocalTextToUtf8) {
  int rc = -1;
  LCL2_LOCALE* loc = LCL2_GetLocale(nullptr, nullptr, nullptr, &rc);
  char out[16];
  EXPECT_EQ(LCL2_toUTF8(loc, "h\xC3\xA9", 3, out, sizeof out, &rc), 3);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(memcmp(out, "h\xC3\xA9", 3), 0);
  EXPECT_EQ(LCL2_toUTF8(loc, "\xFF", 1, out, sizeof out, &rc), -1);  // not UTF-8
  EXPECT_NE(rc, 0);
  EXPECT_EQ(LCL2_toUTF8(loc, "abcdef", 6, out, 3, &rc), -1);  // no room
  EXPECT_EQ(LCL2_toUTF8(nullptr, "a", 1, out, sizeof out, &rc), -1);
  // A local copy keeps the code page change away from the record that other tests read.
  LCL2_LOCALE latin = *loc;
  latin.codePage = LCL2_CP_LATIN1;
  EXPECT_EQ(LCL2_toUTF8(&latin, "\xE9", 1, out, sizeof out, &rc), 2);
  EXPECT_EQ(memcmp(out, "\xC3\xA9", 2), 0);
  latin.codePage = 4711;
  EXPECT_EQ(LCL2_toUTF8(&latin, "a", 1, out, sizeof out, &rc), -1);
  EXPECT_EQ(rc, LCL2_E_CODEPAGE);
}

TEST(Lcl2, TranslateString) {
  struct {
    int from, to;
    std::string in;
    int srcLen;  // -1: up to the NUL
    int room;
    int want;
    // Expected bytes with embedded NULs need an explicit length, or "A\0b\0" would stop after "A".
    // The UCS-2 rows put the low byte first, so they assume a little-endian host.
    std::string out;
  } cases[] = {
      {LCL2_CP_UTF8, LCL2_CP_UCS2, "Ab", -1, 16, 4, std::string("A\0b\0", 4)},
      {LCL2_CP_UTF8, LCL2_CP_UCS2, "\xC3\xA9", 2, 16, 2, std::string("\xE9\0", 2)},
      {LCL2_CP_UTF8, LCL2_CP_UCS2, "\xF0\x9F\x98\x80", -1, 16, -1, ""},  // outside the BMP
      {LCL2_CP_UTF8, LCL2_CP_UCS2, "\xC3", 1, 16, -1, ""},               // truncated
      {LCL2_CP_UTF8, LCL2_CP_UCS2, "abc", -1, 4, -1, ""},                // no room
      {LCL2_CP_UTF8, LCL2_CP_UCS2, "", -1, 4, 0, ""},
      {LCL2_CP_LATIN1, LCL2_CP_UTF8, "\xE9", -1, 8, 2, "\xC3\xA9"},
      {LCL2_CP_UCS2, LCL2_CP_UTF8, std::string("A\0", 2), 2, 8, 1, "A"},
      {LCL2_CP_UTF8, 4711, "a", -1, 8, -1, ""},
  };
  for (const auto& c : cases) {
    char out[32];
    int n = LCL2_TranslateString(c.from, c.to, c.in.data(), c.srcLen, out, c.room);
    EXPECT_EQ(n, c.want) << c.from << "->" << c.to << " " << c.in;
    // Skips the comparison for -1, which would turn into a huge size_t length.
    if (n > 0) {
      EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.out);
    }
  }
  char out[4];
  EXPECT_EQ(LCL2_TranslateString(LCL2_CP_UTF8, LCL2_CP_UCS2, nullptr, 1, out, 4), -1);
}

}  // namespace
