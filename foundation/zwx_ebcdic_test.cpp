/*
 * Checks the two conversion tables and the functions that use them. The forward table is compared
 * with the system's iconv, and the reverse table is then checked against the forward one, so the
 * first test anchors the second. The other tests cover round trips, single bytes, the returned end
 * pointer, in-place use and how ZWX_ConvertArray chooses by representation and type.
 */
#include "foundation/zwx_ebcdic.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "tests/support/trace_capture.h"

namespace {

// The system's own code page 1047 converter for the bytes 0x00-0x7F.
std::string iconv1047(const TempDir& dir) {
  std::string path = dir.file("ascii.bin");
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return "";
  for (int i = 0; i < 128; ++i) fputc(i, f);
  fclose(f);
  std::string cmd = "iconv -f ISO-8859-1 -t IBM1047 '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A failed iconv yields an empty string even after partial output, so the caller's size check
  // stops the test before any byte is compared.
  if (pclose(p) != 0) return "";
  return out;
}

TEST(ZwxEbcdic, AsciiTableMatchesIconvCodePage1047) {
  TempDir dir;
  std::string ref = iconv1047(dir);
  ASSERT_EQ(ref.size(), 128u) << "iconv IBM1047 unavailable";
  for (int i = 0; i < 128; ++i)
    EXPECT_EQ(ZWX_ascii_to_ebcdic[i], static_cast<unsigned char>(ref[i])) << "byte " << i;
  for (int i = 128; i < 256; ++i) EXPECT_EQ(ZWX_ascii_to_ebcdic[i], 0) << "byte " << i;
}

TEST(ZwxEbcdic, ReverseTableIsTheInverseWithItsExceptions) {
  struct {
    unsigned char ebcdic;
    unsigned char ascii;
  } exceptions[] = {
      {0x1C, '?'}, {0x1D, '?'}, {0x1E, '?'}, {0x1F, '?'}, {0x07, 0x10}, {0x15, 0x0D},
      {0x22, 0x1C}, {0x35, 0x1E}, {0x30, 0x00}, {0x31, 0x00}, {0x33, 0x00}, {0x3E, 0x00},
      {0xFA, '|'},
  };
  std::vector<bool> isException(256, false);
  for (const auto& e : exceptions) {
    EXPECT_EQ(ZWX_ebcdic_to_ascii[e.ebcdic], e.ascii) << "ebcdic " << int(e.ebcdic);
    isException[e.ebcdic] = true;
  }
  // Rebuilds the inverse from the forward table: 'A' maps to 0xC1, so image[0xC1] becomes 65.
  // Codes left at -1 have no ASCII source and must read back as '?'. Only the first 128 bytes are
  // entered, because the upper half all maps to 0 and would overwrite image[0].
  std::vector<int> image(256, -1);
  for (int a = 0; a < 128; ++a) image[ZWX_ascii_to_ebcdic[a]] = a;
  for (int e = 0; e < 256; ++e) {
    // Placed before the skip so that the exceptions are held to the 7-bit range too.
    EXPECT_LT(ZWX_ebcdic_to_ascii[e], 0x80) << "ebcdic " << e;
    if (isException[e]) continue;
    int want = image[e] >= 0 ? image[e] : '?';
    EXPECT_EQ(ZWX_ebcdic_to_ascii[e], want) << "ebcdic " << e;
  }
}

TEST(ZwxEbcdic, RoundTripKeepsPrintableAscii) {
  for (int a = 0; a < 128; ++a) {
    unsigned char in = static_cast<unsigned char>(a), mid, back;
    ZWX_ConvertASCIIToEBCDIC(&in, &mid, 1);
    ZWX_ConvertEBCDICToASCII(&mid, &back, 1);
    // The reverse table's exceptions break these round trips: 0x7F becomes 0x07, which reads back
    // as 0x10. The remaining control bytes are asserted neither way.
    bool lost = (a >= 0x1C && a <= 0x1F) || a == 0x7F;
    if (a >= 0x20 && a <= 0x7E) {
      EXPECT_EQ(back, in) << a;
    }
    if (lost) {
      EXPECT_NE(back, in) << a;
    }
  }
}

TEST(ZwxEbcdic, SingleBytes) {
  struct {
    bool toEbcdic;
    unsigned char in;
    unsigned char out;
  } cases[] = {
      {true, 'A', 0xC1},  {true, '\n', 0x25}, {true, 0xE9, 0x00}, {true, '\t', 0x05},
      {false, 0xAD, '['}, {false, 0x15, 0x0D}, {false, 0x4A, '?'}, {false, 0x25, '\n'},
  };
  for (const auto& c : cases) {
    // No case expects 0x55, so an output byte that was never written fails the comparison.
    unsigned char o = 0x55;
    unsigned char* end = c.toEbcdic ? ZWX_ConvertASCIIToEBCDIC(&c.in, &o, 1)
                                    : ZWX_ConvertEBCDICToASCII(&c.in, &o, 1);
    EXPECT_EQ(o, c.out) << int(c.in);
    EXPECT_EQ(end, &o + 1);
  }
}

TEST(ZwxEbcdic, InPlaceAndEmptyConversions) {
  unsigned char buf[] = {'H', 'i', '!'};
  EXPECT_EQ(ZWX_ConvertASCIIToEBCDIC(buf, buf, 3), buf + 3);
  EXPECT_EQ(buf[0], 0xC8);
  EXPECT_EQ(buf[1], 0x89);
  EXPECT_EQ(buf[2], 0x5A);
  EXPECT_EQ(ZWX_ConvertEBCDICToASCII(buf, buf, 3), buf + 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "Hi!");
  EXPECT_EQ(ZWX_ConvertEBCDICToASCII(buf, buf, 0), buf);
  EXPECT_EQ(ZWX_ConvertEBCDICToASCII(buf, buf, -5), buf);
}

TEST(ZwxEbcdic, ConvertArrayByRepresentationAndType) {
  EXPECT_EQ(zwxCharRep(ZWX_local_drep), 0u);
  EXPECT_EQ(ZWX_local_drep & 0xFu, 1u);
  const unsigned char ebcdic[] = {0xC8, 0x89, 0x5A};
  unsigned char out[3] = {0, 0, 0};

  // Capture has to begin before the first conversion, whose trace lines are checked below; 0x10 is
  // the RQ_TRC_STATE bit.
  TraceCapture cap("*=0x10");
  // Same representation (ASCII): copied unchanged.
  EXPECT_EQ(ZWX_ConvertArray(0x00000001u, 2, ebcdic, out, 3), out + 3);
  EXPECT_EQ(out[0], 0xC8);
  EXPECT_TRUE(cap.contains("local char_rep  = 0"));
  EXPECT_TRUE(cap.contains("remote char_rep = 0"));
  EXPECT_TRUE(cap.contains("Converting ebcdic to ascii"));

  // Remote EBCDIC: translated to ASCII.
  EXPECT_EQ(ZWX_ConvertArray(0x00000011u, 2, ebcdic, out, 3), out + 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "Hi!");
  EXPECT_TRUE(cap.contains("remote char_rep = 1"));

  // Any other type copies nothing.
  unsigned char untouched[3] = {1, 2, 3};
  // The word 0x11 did convert in the call above, so only the type can account for the untouched
  // output.
  EXPECT_EQ(ZWX_ConvertArray(0x11u, 1, ebcdic, untouched, 3), untouched);
  EXPECT_EQ(untouched[0], 1);
}

}  // namespace
