// The marshalling codec: alignment from the data start, room, conversion by the sender's
// representation, and the count checks of conformant-varying strings.
#include "proxy/zwx_ndr.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

TEST(Ndr, WriterAlignsFromTheDataStartAndRefusesWhatDoesNotFit) {
  uint8_t buf[16];
  memset(buf, 0xEE, sizeof buf);
  ZwxNdrWriter w(buf, 11);
  w.bytes("A", 1);
  w.u16(0x0102);    // at 2
  w.u32(0x03040506);  // at 4
  w.varChar(0, nullptr);  // MAX at 8, then len at 12 does not fit 11
  EXPECT_FALSE(w.ok());
  const uint8_t want[] = {'A', 0, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x01, 0x00};
  EXPECT_EQ(memcmp(buf, want, sizeof want), 0);
  EXPECT_EQ(buf[11], 0xEE);
}

TEST(Ndr, ReaderConvertsBySenderRepresentation) {
  // u16 0x0102, u32 0x03040506 big-endian; then EBCDIC "AB" (0xC1 0xC2).
  const uint8_t be[] = {0x01, 0x02, 0, 0, 0x03, 0x04, 0x05, 0x06, 0xC1, 0xC2};
  struct Case {
    uint32_t drep;
    uint16_t u16;
    uint32_t u32;
    std::string chars;
  };
  const Case cases[] = {
      {0x00, 0x0102, 0x03040506, "\xC1\xC2"},  // big-endian ASCII sender
      {0x10, 0x0102, 0x03040506, "AB"},        // big-endian EBCDIC sender
      {0x01, 0x0201, 0x06050403, "\xC1\xC2"},  // our own representation
  };
  for (const Case& c : cases) {
    ZwxNdrReader r(be, sizeof be, c.drep);
    uint16_t a = 0;
    uint32_t b = 0;
    char chars[2];
    ASSERT_TRUE(r.u16(&a) && r.u32(&b) && r.chars(chars, 2));
    EXPECT_EQ(a, c.u16);
    EXPECT_EQ(b, c.u32);
    EXPECT_EQ(std::string(chars, 2), c.chars);
    EXPECT_FALSE(r.u16(&a));  // past the bytes received
    EXPECT_FALSE(r.ok());
  }
}

TEST(Ndr, VarCharCountsAreCheckedAgainstTheirCapacity) {
  // MAX 2, len 1, COUNT 2, "x\0"; and the same claiming COUNT 3 against MAX 2.
  const uint8_t ok[] = {2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 'x', 0};
  const uint8_t over[] = {2, 0, 0, 0, 1, 0, 0, 0, 3, 0, 'x', 'y', 0};
  char out[65536];
  uint16_t count = 0;
  uint32_t len = 0;
  {
    ZwxNdrReader r(ok, sizeof ok, RPC_LOCAL_DREP);
    EXPECT_TRUE(r.varChar(ZwxNdrReader::kCapacityIsMax, out, &count, &len));
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(out, "x");
  }
  {
    ZwxNdrReader r(ok, sizeof ok, RPC_LOCAL_DREP);
    EXPECT_FALSE(r.varChar(1, out, &count, &len));  // more than the offered capacity
  }
  {
    ZwxNdrReader r(over, sizeof over, RPC_LOCAL_DREP);
    EXPECT_FALSE(r.varChar(ZwxNdrReader::kCapacityIsMax, out, &count, &len));
  }
  {
    ZwxNdrReader r(ok, 11, RPC_LOCAL_DREP);  // a character short
    EXPECT_FALSE(r.varChar(ZwxNdrReader::kCapacityIsMax, out, &count, &len));
  }
}

}  // namespace
