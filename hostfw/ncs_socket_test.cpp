// Socket address texts and records, families, UUID texts, the representation data and the
// header codec.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "ncs_net.h"
#include "ncs_pdu.h"
#include "ncs_rpc.h"

using namespace hostfw::ncs;

namespace {

// Checks the address, UUID, table, header and settings helpers by feeding them fixed inputs and
// comparing exact values and status codes. Address texts become 16-byte records through
// socket__from_name and are read back through the port and numeric-name calls; headers and UUIDs
// make a similar trip through encoder and decoder. Results come back through out-parameters, so
// the status is checked before other outputs are relied on. The list of valid families and the
// environment are shared by the whole process, so a test that changes either one puts it back
// before it ends.
struct NameCase {
  const char* text;
  uint32_t family;  // argument
  uint32_t port;    // argument
  uint32_t st;
  uint32_t wantFamily;
  uint32_t wantPort;
};

TEST(SocketNameTest, FromNameTable) {
  const NameCase cases[] = {
      {"ip:127.0.0.1[34543]", 0, 0, RPC_S_OK, 2, 34543},
      {"ip.pipe:127.0.0.1[4097]", 0, 0, RPC_S_OK, 34, 4097},
      {"127.0.0.1[80]", 0, 0, RPC_S_OK, 2, 80},  // no family: ip
      {"127.0.0.1", 0, 0, RPC_S_OK, 2, 0},       // no port: unspecified
      {"ip:127.0.0.1", 0, 0, RPC_S_OK, 2, 0},
      {"localhost[7]", 34, 0, RPC_S_OK, 34, 7},  // family from the argument
      {"ip:127.0.0.1[7]", 0, 9, RPC_S_OK, 2, 9},  // a port argument replaces the text's
      {"  ip:127.0.0.1[5]  ", 0, 0, RPC_S_OK, 2, 5},
      {"ip:127.0.0.1[7]", 34, 0, RPC_S_BAD_FAMILY, 0, 0},  // disagrees with the argument
      {"IP:127.0.0.1[1]", 0, 0, RPC_S_BAD_FAMILY, 0, 0},  // names are exact
      {"foo:127.0.0.1[1]", 0, 0, RPC_S_BAD_FAMILY, 0, 0},
      {":127.0.0.1[1]", 0, 0, RPC_S_BAD_NAME, 0, 0},
      {"ip:127.0.0.1[70000]", 0, 0, RPC_S_BAD_NAME, 0, 0},
      {"ip:127.0.0.1[x]", 0, 0, RPC_S_BAD_NAME, 0, 0},
      {"ip:127.0.0.1[1", 0, 0, RPC_S_BAD_NAME, 0, 0},
      {"ip:127.0.0.1[1]z", 0, 0, RPC_S_BAD_NAME, 0, 0},
      {"ip:[1]", 0, 0, RPC_S_BAD_NAME, 0, 0},
      {"ip:no.such.host.invalid[1]", 0, 0, RPC_S_BAD_NAME, 0, 0},
      {"", 0, 0, RPC_S_BAD_NAME, 0, 0},
  };
  for (const NameCase& c : cases) {
    socket_addr_t a;
    uint32_t alen = sizeof a;
    // The status starts nonzero, so an OK row passes only if the call really stores its result.
    uint32_t st = 12345;
    socket__from_name(c.family, c.text, uint32_t(strlen(c.text)), c.port, &a, &alen, &st);
    EXPECT_EQ(st, c.st) << c.text;
    // After a failure only the status counts; the zeros in wantFamily and wantPort of those rows
    // are fillers.
    if (st != RPC_S_OK) continue;
    EXPECT_EQ(alen, 16u) << c.text;
    EXPECT_EQ(a.family, c.wantFamily) << c.text;
    uint32_t port = 1;
    socket__inq_port(&a, alen, &port, &st);
    EXPECT_EQ(st, RPC_S_OK);
    EXPECT_EQ(port, c.wantPort) << c.text;
    EXPECT_EQ(memcmp(a.data + 2, "\x7f\x00\x00\x01", 4), 0) << c.text;
  }
}

TEST(SocketNameTest, FromNameWritesNoMoreThanTheRoomOffered) {
  // Room for exactly one 16-byte record; the bytes behind it belong to someone else.
  alignas(socket_addr_t) uint8_t room[sizeof(socket_addr_t)];
  memset(room, 0xAA, sizeof room);
  uint32_t alen = SOCKET_ADDR_INET_LEN;
  uint32_t st = 1;
  const char text[] = "ip.pipe:127.0.0.1[4097]";
  socket__from_name(0, text, uint32_t(strlen(text)), 0, reinterpret_cast<socket_addr_t*>(room),
                    &alen, &st);
  ASSERT_EQ(st, RPC_S_OK);
  EXPECT_EQ(alen, SOCKET_ADDR_INET_LEN);
  // A call that cleared the whole structure instead of the offered 16 bytes would turn 0xAA into 0
  // here.
  for (size_t i = SOCKET_ADDR_INET_LEN; i < sizeof room; ++i)
    ASSERT_EQ(room[i], 0xAA) << "byte " << i << " written past the room";
}

TEST(SocketNameTest, RecordLayoutIsThatOfSockaddrIn) {
  socket_addr_t a;
  uint32_t alen = sizeof a, st = 1;
  socket__from_name(0, "ip:10.1.2.3[258]", 16, 0, &a, &alen, &st);
  ASSERT_EQ(st, 0u);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&a);
  // The family is in host order (2, 0 on a little-endian machine) while the port is in network
  // order: 258 is 0x0102, giving 0x01, 0x02. The record starts uninitialised, so the call itself
  // must write the eight trailing zeros.
  const uint8_t want[16] = {2, 0, 0x01, 0x02, 10, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(raw, want, 16), 0);
}

TEST(SocketNameTest, NumericNameRoundTrips) {
  for (const char* text : {"ip:127.0.0.1[34543]", "ip.pipe:10.0.0.9[4097]"}) {
    socket_addr_t a;
    uint32_t alen = sizeof a, st = 1;
    socket__from_name(0, text, uint32_t(strlen(text)), 0, &a, &alen, &st);
    ASSERT_EQ(st, 0u);
    char name[100];
    // nameLen goes in as the room available and comes back as the text length without the
    // terminating null.
    uint32_t nameLen = sizeof name, port = 0;
    socket__to_numeric_name(&a, alen, name, &nameLen, &port, &st);
    ASSERT_EQ(st, 0u);
    EXPECT_EQ(nameLen, strlen(name));
    EXPECT_EQ(std::string(name) + "[" + std::to_string(port) + "]", text);
    char tiny[5];
    nameLen = sizeof tiny;
    socket__to_numeric_name(&a, alen, tiny, &nameLen, &port, &st);
    EXPECT_EQ(st, RPC_S_BAD_ARG);
  }
  socket_addr_t bad{};
  bad.family = 9;
  char name[100];
  uint32_t nameLen = sizeof name, port = 0, st = 0;
  socket__to_numeric_name(&bad, 16, name, &nameLen, &port, &st);
  EXPECT_EQ(st, RPC_S_BAD_FAMILY);
  // Family 9 is still bad here, yet the status changes to RPC_S_BAD_NAME: the length is judged
  // before the family.
  socket__to_numeric_name(&bad, 200, name, &nameLen, &port, &st);
  EXPECT_EQ(st, RPC_S_BAD_NAME);
}

TEST(SocketFamilyTest, NamesAndValidFamilies) {
  uint32_t fam = 0, st = 1;
  socket__family_from_name("ip", 2, &fam, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(fam, 2u);
  socket__family_from_name("ip.pipe", 7, &fam, &st);
  EXPECT_EQ(fam, 34u);
  socket__family_from_name("ip.pipe:x", 7, &fam, &st);  // only nameLen characters count
  EXPECT_EQ(st, 0u);
  // A valid name at the start is not enough; the whole given length must match.
  socket__family_from_name("ipx", 3, &fam, &st);
  EXPECT_EQ(st, RPC_S_BAD_FAMILY);

  uint32_t fams[128];
  uint32_t n = 128;
  socket__valid_families(&n, fams, &st);
  ASSERT_EQ(st, 0u);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(fams[0], 2u);
  EXPECT_EQ(fams[1], 34u);
  EXPECT_TRUE(socket__valid_family(34, &st));
  EXPECT_FALSE(socket__valid_family(3, &st));

  const uint32_t onlyIp[] = {2};
  // The restriction reaches every later lookup, including the well-formed ip.pipe text parsed
  // below.
  hostfw_rpc_set_valid_families(onlyIp, 1);
  n = 128;
  socket__valid_families(&n, fams, &st);
  EXPECT_EQ(n, 1u);
  EXPECT_FALSE(socket__valid_family(34, &st));
  socket_addr_t a;
  uint32_t alen = sizeof a;
  socket__from_name(0, "ip.pipe:127.0.0.1[1]", 20, 0, &a, &alen, &st);
  EXPECT_EQ(st, RPC_S_BAD_FAMILY);
  // A null list with count 0 brings back the default families; without this, later tests in the
  // process would still have ip.pipe refused.
  hostfw_rpc_set_valid_families(nullptr, 0);
  EXPECT_TRUE(socket__valid_family(34, &st));
  n = 1;  // room for one only
  socket__valid_families(&n, fams, &st);
  EXPECT_EQ(st, RPC_S_BAD_ARG);
}

TEST(UuidTest, DecodeEncodeAndNil) {
  ncs_uuid_t u;
  uint32_t st = 1;
  // The first 12 hex digits split into time_high (8) and time_low (4); the family and seven host
  // bytes follow. The text has no place for reserved, which must come out as 0.
  uuid__decode("865fc14a0000.02.0a.09.fe.31.00.00.00", &u, &st);
  ASSERT_EQ(st, 0u);
  EXPECT_EQ(u.time_high, 0x865fc14au);
  EXPECT_EQ(u.time_low, 0u);
  EXPECT_EQ(u.reserved, 0u);
  EXPECT_EQ(u.family, 2u);
  const uint8_t host[7] = {0x0a, 0x09, 0xfe, 0x31, 0, 0, 0};
  EXPECT_EQ(memcmp(u.host, host, 7), 0);
  // 36 characters plus the terminating null.
  char text[37];
  uuid__encode(&u, text);
  EXPECT_STREQ(text, "865fc14a0000.02.0a.09.fe.31.00.00.00");
  // Upper-case hex is accepted on input, though encoding yields lower case.
  uuid__decode("5A574C420000.00.00.00.00.00.00.00.01", &u, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_TRUE(uuid__equal(&u, &lb__if_spec.id));
  EXPECT_FALSE(uuid__equal(&u, &uuid__nil));
  // A null pointer compares equal to the nil UUID.
  EXPECT_TRUE(uuid__equal(nullptr, &uuid__nil));

  // In order: empty, one byte short, one digit too many, a dash for a dot, a non-hex digit, and
  // the dashed UUID form.
  for (const char* bad : {"", "865fc14a0000.02.0a.09.fe.31.00.00", "865fc14a0000.02.0a.09.fe.31.00.00.000",
                          "865fc14a0000-02.0a.09.fe.31.00.00.00", "865fc14g0000.02.0a.09.fe.31.00.00.00",
                          "865fc14a-0000-0000-020a-09fe31000000"}) {
    st = 0;
    uuid__decode(bad, &u, &st);
    EXPECT_EQ(st, RPC_S_BAD_UUID) << bad;
  }
}

TEST(RepresentationTest, InitDataOnceWithTheTables) {
  static int gate = 0;
  static IDLBASE_DATA_t data;
  RPXR1_InitData(&gate, &data);
  EXPECT_LT(gate, 0);
  EXPECT_EQ(data.local_drep, 1u);
  EXPECT_EQ(data.ascii_to_ebcdic['A'], 0xC1);
  EXPECT_EQ(data.ascii_to_ebcdic['\n'], 0x25);
  EXPECT_EQ(data.ascii_to_ebcdic[0xE9], 0);
  EXPECT_EQ(data.ebcdic_to_ascii[0xAD], '[');
  EXPECT_EQ(data.ebcdic_to_ascii[0x15], 0x0D);
  EXPECT_EQ(data.ebcdic_to_ascii[0x4A], '?');
  // Every printable character must survive both tables, so no two of them may share an EBCDIC
  // code.
  for (int c = 0x20; c < 0x7F; ++c)
    EXPECT_EQ(data.ebcdic_to_ascii[data.ascii_to_ebcdic[c]], c) << c;
  // 77 is a marker: a second initialisation would overwrite it with 1.
  data.local_drep = 77;
  RPXR1_InitData(&gate, &data);  // the gate is closed: nothing is written again
  EXPECT_EQ(data.local_drep, 77u);
}

TEST(PduCodecTest, HeaderInBothByteOrders) {
  PduHeader h;
  h.ptype = kPduRequest;
  uint32_t st;
  uuid__decode("865fc14a0000.02.0a.09.fe.31.00.00.00", &h.ifId, &st);
  h.ifVers = 100;
  h.seq = 0x01020304;
  h.opnum = 5;
  h.bodyLen = 0x1234;
  for (uint32_t drep : {0x000u, 0x001u, 0x010u}) {
    h.drep = drep;
    uint8_t b[80];
    encodeHeader(h, b);
    EXPECT_EQ(b[0], 4);
    // The two low nibbles of drep swap places in the packed byte: 0x001 becomes 0x10 and 0x010
    // becomes 0x01.
    EXPECT_EQ(b[4], ((drep & 0xF) << 4) | ((drep >> 4) & 0xF));
    // Only the lowest drep bit selects low byte first, so 0x010 takes the other branch. A bodyLen
    // of 0x1234 then starts with 0x34 or 0x12.
    if (drep & 1) {
      EXPECT_EQ(memcmp(b + 24, "\x4a\xc1\x5f\x86", 4), 0);
      EXPECT_EQ(b[74], 0x34);
    } else {
      EXPECT_EQ(memcmp(b + 24, "\x86\x5f\xc1\x4a", 4), 0);
      EXPECT_EQ(b[74], 0x12);
    }
    // The family and host are single bytes, so they look the same in both orders.
    EXPECT_EQ(memcmp(b + 32, "\x02\x0a\x09\xfe\x31\x00\x00\x00", 8), 0);
    PduHeader d;
    // The decoder gets no byte order from the caller; it must take it from the packed byte in the
    // header.
    ASSERT_TRUE(decodeHeader(b, sizeof b, &d));
    EXPECT_EQ(d.drep, drep);
    EXPECT_TRUE(uuid__equal(&d.ifId, &h.ifId));
    EXPECT_EQ(d.seq, h.seq);
    EXPECT_EQ(d.opnum, 5);
    EXPECT_EQ(d.bodyLen, 0x1234);
    EXPECT_EQ(d.ihint, 0xFFFF);
    // The header is 80 bytes long, so one byte less must be refused.
    EXPECT_FALSE(decodeHeader(b, 79, &d));
  }
}

}  // namespace

// Count and size settings reach their caps (a byte bound of 64 MB is honoured, not mistaken for
// an over-long time); time settings keep their one-hour limit.
TEST(SettingsTest, CountsAreCutToTheirCapAndTimesFallBackPastAnHour) {
  struct Case {
    const char* value;
    uint32_t count;  // envCount(def 7, max 1 GiB)
    uint32_t ms;     // envMs(def 7)
  } cases[] = {
      {"67108864", 67108864u, 7}, {"5000", 5000, 5000}, {"3600000", 3600000, 3600000},
      {"4294967296000", 1u << 30, 7}, {"0", 7, 7}, {"-5", 7, 7}, {"12abc", 7, 7}, {"", 7, 7},
  };
  for (const Case& c : cases) {
    setenv("HOSTFW_TEST_SETTING", c.value, 1);
    EXPECT_EQ(envCount("HOSTFW_TEST_SETTING", 7, 1u << 30), c.count) << c.value;
    EXPECT_EQ(envMs("HOSTFW_TEST_SETTING", 7), c.ms) << c.value;
  }
  // An unset variable must give the default just as an empty one does.
  unsetenv("HOSTFW_TEST_SETTING");
  EXPECT_EQ(envCount("HOSTFW_TEST_SETTING", 7, 1u << 30), 7u);
}
