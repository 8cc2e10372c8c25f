// Golden layouts of the export records: offsets as the record layouts fix them, decoding of
// a big-endian / EBCDIC sender, and refusal of counts that do not fit.
#include "export_records.h"

#include <gtest/gtest.h>

#include <cstring>

namespace whsim {
namespace {

// Assembles the value byte by byte, so the result does not depend on the host's byte order. The
// at() calls throw std::out_of_range on a short record, which fails the test instead of reading
// past the buffer.
uint32_t LeU32(const std::vector<uint8_t>& b, size_t off) {
  return uint32_t{b.at(off)} | uint32_t{b.at(off + 1)} << 8 | uint32_t{b.at(off + 2)} << 16 |
         uint32_t{b.at(off + 3)} << 24;
}
// The operands promote to int, which holds the largest result, 65535, before the cast narrows it
// again.
uint16_t LeU16(const std::vector<uint8_t>& b, size_t off) {
  return static_cast<uint16_t>(b.at(off) | b.at(off + 1) << 8);
}

// The two name lengths count characters without a terminating NUL, unlike the COUNT of a VarChar,
// which includes it: "Server_Name" gives 11 here.
PropertyRecord Prop(const std::string& name, const std::string& col, uint16_t len) {
  PropertyRecord p;
  p.dsDataType = 4;
  p.dataLen = len;
  p.propNameLen = static_cast<uint16_t>(name.size());
  p.colNameLen = static_cast<uint16_t>(col.size());
  p.propName = name;
  p.colName = col;
  return p;
}

// Every offset checked below depends on these exact strings, since each one shifts what follows
// it. The row length of 20 is the sum of the two property lengths, 16 and 4, and listLastIndex is
// zero-based, hence 1 for two properties.
CreateRequest SampleV610() {
  CreateRequest req;
  req.clientRequestHandle = 0x01020304;
  req.exportType = 2;
  req.exportFormat = 2;
  req.numColumns = 2;
  req.rowLength = 20;
  for (const char* s : {"N1", "ip:127.0.0.1[5000]", "", "APPL", "OBJ", "TBL", "DSN", "USR", "",
                        "TBL", "OBJ", "0", "", ""}) {
    req.strings.push_back(MakeVarChar(s));
  }
  req.properties = {Prop("Server_Name", "SRVNAME", 16), Prop("Value", "VAL", 4)};
  req.listMax = 2;
  req.listLastIndex = 1;
  req.last = MakeVarChar("");
  return req;
}

TEST(ExportRecords, EmptyStringTravelsAsOneNul) {
  RecordWriter w(kDrepLittleEndian);
  EncodeVarChar(w, MakeVarChar(""));
  // MAX 1, two bytes of padding, a four-byte len of 0, COUNT 1, then the NUL. MAX and COUNT
  // include the terminator and len does not.
  std::vector<uint8_t> want = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
  EXPECT_EQ(w.data(), want);
}

TEST(ExportRecords, V610CreateRequestOffsets) {
  RecordWriter w(kDrepLittleEndian);
  EncodeCreateRequest(w, kOpCreateV610, SampleV610());
  const std::vector<uint8_t>& b = w.data();
  // The last string starts at 414, so its len falls on 416 without padding and it takes 9 bytes:
  // 414 + 9 = 423. The same empty string takes 11 bytes when it starts on a multiple of 4.
  ASSERT_EQ(b.size(), 423u);
  EXPECT_EQ(LeU32(b, 0), 0x01020304u);
  EXPECT_EQ(LeU16(b, 20), 2);
  EXPECT_EQ(LeU16(b, 22), 20);
  // First string: MAX at 24, len at 28, COUNT at 32, "N1\0" at 34.
  EXPECT_EQ(LeU16(b, 24), 3);
  EXPECT_EQ(LeU32(b, 28), 2u);
  EXPECT_EQ(LeU16(b, 32), 3);
  EXPECT_EQ(0, std::memcmp(&b[34], "N1", 3));
  // "N1" and its NUL end at 36, and the next two-byte field is aligned to 38. The address has 18
  // characters, so MAX is 19.
  EXPECT_EQ(LeU16(b, 38), 19);  // notify address MAX
  EXPECT_EQ(LeU32(b, 40), 18u);
  // This empty string runs from 200 to 210, and alignment puts the list header at 212. MAX, last
  // index and COUNT then sit at 212, 216 and 220, so the elements start at 222.
  EXPECT_EQ(LeU16(b, 200), 1);  // string 14
  // Property list header, then elements 96 bytes apart.
  EXPECT_EQ(LeU16(b, 212), 2);
  EXPECT_EQ(LeU32(b, 216), 1u);
  EXPECT_EQ(LeU16(b, 220), 2);
  EXPECT_EQ(LeU16(b, 222), 4);   // dsDataType of element 0
  EXPECT_EQ(LeU16(b, 224), 16);  // dataLen
  EXPECT_EQ(LeU16(b, 240), 11);  // property-name length
  EXPECT_EQ(LeU16(b, 242), 7);   // column-name length
  EXPECT_EQ(0, std::memcmp(&b[244], "Server_Name", 11));
  // The column name starts 64 bytes after the property name at 244, however short that name is.
  // Its field ends at 318, where element 1 begins (222 + 96).
  EXPECT_EQ(0, std::memcmp(&b[308], "SRVNAME", 7));
  EXPECT_EQ(LeU16(b, 318), 4);
  EXPECT_EQ(LeU16(b, 414), 1);  // last string MAX
  EXPECT_EQ(LeU32(b, 416), 0u);

  CreateRequest got;
  std::string why;
  ASSERT_TRUE(DecodeCreateRequest(b.data(), b.size(), kDrepLittleEndian, kOpCreateV610, &got, &why))
      << why;
  ASSERT_EQ(got.strings.size(), 14u);
  EXPECT_EQ(got.strings[1].text, "ip:127.0.0.1[5000]");
  ASSERT_EQ(got.properties.size(), 2u);
  EXPECT_EQ(got.properties[0].PropName(), "Server_Name");
  EXPECT_EQ(got.properties[0].ColName(), "SRVNAME");
  EXPECT_EQ(got.properties[1].dataLen, 4);
}

TEST(ExportRecords, V101CreateRequestRoundTrip) {
  CreateRequest req = SampleV610();
  req.strings.pop_back();
  // The V101 element is 12 bytes shorter than the V610 one, which is the column-name length and
  // its 10-byte field, so the sample drops both.
  for (PropertyRecord& p : req.properties) {
    p.colNameLen = 0;
    p.colName.clear();
  }
  RecordWriter w(kDrepLittleEndian);
  EncodeCreateRequest(w, kOpCreateV101, req);
  // 13 strings end where string 14 would start (200); the list header at 200, 84-byte
  // elements from 210, then the last string.
  const std::vector<uint8_t>& b = w.data();
  EXPECT_EQ(LeU16(b, 200), 2);
  EXPECT_EQ(LeU32(b, 204), 1u);
  // The total is 387. Two 84-byte elements reach from 210 to 378, and the last string adds 9 bytes
  // because its len is already aligned at 380.
  EXPECT_EQ(b.size(), 210u + 84 + 82 + 11);
  CreateRequest got;
  std::string why;
  ASSERT_TRUE(DecodeCreateRequest(b.data(), b.size(), kDrepLittleEndian, kOpCreateV101, &got, &why))
      << why;
  EXPECT_EQ(got.strings.size(), 13u);
  EXPECT_EQ(got.properties[1].PropName(), "Value");
  // The same bytes are not a V610 request.
  EXPECT_FALSE(DecodeCreateRequest(b.data(), b.size(), kDrepLittleEndian, kOpCreateV610, &got, &why));
}

TEST(ExportRecords, SendDataLayout) {
  // Each size is also the row count, so every row is one byte long. Size 0 is sent as the last
  // buffer, which shows that the closing buffer may carry no data.
  for (size_t n : {size_t{0}, size_t{1}, size_t{100}, size_t{32768}}) {
    SCOPED_TRACE(n);
    RecordWriter w(kDrepLittleEndian);
    EncodeSendDataRequest(w, MakeSendData(7, std::string(n, 'x'), static_cast<uint32_t>(n), n == 0));
    const std::vector<uint8_t>& b = w.data();
    ASSERT_EQ(b.size(), n + 54);
    EXPECT_EQ(LeU16(b, 0), static_cast<uint16_t>(n));
    EXPECT_EQ(LeU32(b, 4 + 5 * 4), n == 0 ? kLastBufferFlag : 0u);
    EXPECT_EQ(LeU32(b, 4 + 8 * 4), 7u);
    // The last index wraps to 0xFFFFFFFF when n is 0; the record carries that value and the
    // decoder has to accept it together with a COUNT of 0.
    EXPECT_EQ(LeU32(b, 44), static_cast<uint32_t>(n - 1));
    EXPECT_EQ(LeU16(b, 52), static_cast<uint16_t>(n));
    SendDataRequest got;
    std::string why;
    ASSERT_TRUE(DecodeSendDataRequest(b.data(), b.size(), kDrepLittleEndian, &got, &why)) << why;
    EXPECT_EQ(got.data.size(), n);
    EXPECT_EQ(got.rows(), n);
  }
}

TEST(ExportRecords, RefusesWhatDoesNotFit) {
  RecordWriter w(kDrepLittleEndian);
  EncodeSendDataRequest(w, MakeSendData(7, "abcd", 1, true));
  // A valid record of 58 bytes, 54 fixed and 4 of data, from which every case below is derived by
  // one kind of damage.
  std::vector<uint8_t> b = w.data();
  SendDataRequest got;
  std::string why;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"truncated data", std::vector<uint8_t>(b.begin(), b.end() - 1)});
  cases.push_back({"trailing byte", b});
  cases.back().bytes.push_back(0);
  cases.push_back({"COUNT above MAX", b});
  cases.back().bytes[52] = 5;
  cases.push_back({"COUNT beyond the bytes", b});
  // MAX is raised along with COUNT, so 255 passes the COUNT against MAX comparison and the refusal
  // has to come from the four data bytes really present.
  cases.back().bytes[0] = 0xFF;
  cases.back().bytes[52] = 0xFF;
  cases.push_back({"header only", std::vector<uint8_t>(b.begin(), b.begin() + 10)});
  // data() of an empty vector may be null, so the decoder has to look at the length before it
  // touches the pointer.
  cases.push_back({"empty", {}});
  for (const Case& c : cases) {
    EXPECT_FALSE(DecodeSendDataRequest(c.bytes.data(), c.bytes.size(), kDrepLittleEndian, &got, &why))
        << c.name;
  }

  // A string whose COUNT exceeds its MAX, and one whose counts disagree.
  RecordWriter q(kDrepLittleEndian);
  EncodeQueryRequest(q, MakeVarChar(""));
  std::vector<uint8_t> s = q.data();
  VarChar text;
  // The untouched record must decode first; otherwise the refusals below would not show that the
  // changed byte caused them.
  ASSERT_TRUE(DecodeQueryRequest(s.data(), s.size(), kDrepLittleEndian, &text, &why)) << why;
  // Offset 8 is the low byte of COUNT, while MAX at offset 0 is still 1.
  s[8] = 2;
  EXPECT_FALSE(DecodeQueryRequest(s.data(), s.size(), kDrepLittleEndian, &text, &why));
  s = q.data();
  s[4] = 3;  // len 3 with COUNT 1
  EXPECT_FALSE(DecodeQueryRequest(s.data(), s.size(), kDrepLittleEndian, &text, &why));
}

TEST(ExportRecords, BigEndianEbcdicSenderIsConverted) {
  uint32_t drep = kDrepBigEndian | kDrepEbcdic;
  PostStatusRequest req;
  req.clientRequestHandle = 0x11223344;
  req.routeStatus = 219;
  // A negative value checks that the 16-bit field keeps its sign through the byte swap.
  req.short1 = -2;
  req.text = MakeVarChar("Proxy 7");
  RecordWriter w(drep);
  EncodePostStatusRequest(w, req);
  const std::vector<uint8_t>& b = w.data();
  // 38 bytes precede the text, which is seven characters and a NUL.
  ASSERT_EQ(b.size(), 38u + 8);
  EXPECT_EQ(b[0], 0x11);  // most significant byte first
  EXPECT_EQ(b[38], 0xD7);  // 'P' in EBCDIC
  PostStatusRequest got;
  std::string why;
  ASSERT_TRUE(DecodePostStatusRequest(b.data(), b.size(), drep, &got, &why)) << why;
  EXPECT_EQ(got.clientRequestHandle, 0x11223344u);
  EXPECT_EQ(got.routeStatus, 219u);
  EXPECT_EQ(got.short1, -2);
  EXPECT_EQ(got.text.text, "Proxy 7");
}

TEST(ExportRecords, ServerInfoReplyTextBoundedByOffer) {
  ServerInfoReply reply;
  reply.level = 610;
  reply.text = MakeVarChar("");
  RecordWriter w(kDrepLittleEndian);
  EncodeServerInfoReply(w, reply);
  ASSERT_EQ(w.data().size(), 36u);
  EXPECT_EQ(LeU32(w.data(), 28), 0u);
  ServerInfoReply got;
  std::string why;
  // The argument 1 is the room the caller offered for the text, NUL included. An empty text just
  // fits, while "WPROXY" below needs 6 + 1 = 7.
  EXPECT_TRUE(DecodeServerInfoReply(w.data().data(), w.data().size(), kDrepLittleEndian, 1, &got, &why));
  EXPECT_EQ(got.level, 610);

  reply.text = MakeVarChar("WPROXY");
  RecordWriter w2(kDrepLittleEndian);
  EncodeServerInfoReply(w2, reply);
  EXPECT_FALSE(DecodeServerInfoReply(w2.data().data(), w2.data().size(), kDrepLittleEndian, 1, &got, &why));
  EXPECT_TRUE(DecodeServerInfoReply(w2.data().data(), w2.data().size(), kDrepLittleEndian, 7, &got, &why));
  EXPECT_EQ(got.text.text, "WPROXY");
}

// Every proper prefix of a valid record is refused, and flipped bytes never read past the
// record (run under ASan in CI).
TEST(ExportRecords, PrefixesRefusedAndMutationsBounded) {
  RecordWriter cw(kDrepLittleEndian);
  EncodeCreateRequest(cw, kOpCreateV610, SampleV610());
  RecordWriter sw(kDrepLittleEndian);
  EncodeSendDataRequest(sw, MakeSendData(3, std::string(40, 'r'), 4, false));
  RecordWriter pw(kDrepLittleEndian);
  PostStatusRequest ps;
  ps.text = MakeVarChar("abc");
  EncodePostStatusRequest(pw, ps);
  // Runs the same bytes through decoders of other record types and the other byte order too, so
  // damaged counts are met at many offsets. The number accepted is not checked, because a changed
  // record can still be valid.
  auto decodeAll = [](const std::vector<uint8_t>& b) {
    CreateRequest c;
    SendDataRequest s;
    PostStatusRequest p;
    ServerInfoReply q;
    std::string why;
    int ok = 0;
    ok += DecodeCreateRequest(b.data(), b.size(), kDrepLittleEndian, kOpCreateV610, &c, &why);
    ok += DecodeCreateRequest(b.data(), b.size(), kDrepBigEndian, kOpCreateV101, &c, &why);
    ok += DecodeSendDataRequest(b.data(), b.size(), kDrepLittleEndian, &s, &why);
    ok += DecodePostStatusRequest(b.data(), b.size(), kDrepLittleEndian, &p, &why);
    ok += DecodeServerInfoReply(b.data(), b.size(), kDrepLittleEndian, 0xFFFF, &q, &why);
    return ok;
  };
  using Own = bool (*)(const std::vector<uint8_t>&);
  // The pointer refers to a buffer inside one of the writers above, so those must outlive the
  // table. The lambdas capture nothing, which lets them convert to plain function pointers.
  struct Rec {
    const std::vector<uint8_t>* bytes;
    Own own;
  };
  const Rec recs[] = {
      {&cw.data(),
       [](const std::vector<uint8_t>& b) {
         CreateRequest c;
         std::string why;
         return DecodeCreateRequest(b.data(), b.size(), kDrepLittleEndian, kOpCreateV610, &c, &why);
       }},
      {&sw.data(),
       [](const std::vector<uint8_t>& b) {
         SendDataRequest s;
         std::string why;
         return DecodeSendDataRequest(b.data(), b.size(), kDrepLittleEndian, &s, &why);
       }},
      {&pw.data(),
       [](const std::vector<uint8_t>& b) {
         PostStatusRequest p;
         std::string why;
         return DecodePostStatusRequest(b.data(), b.size(), kDrepLittleEndian, &p, &why);
       }},
  };
  for (const Rec& rec : recs) {
    // Without a full record that decodes, the refusal of its prefixes would prove nothing.
    ASSERT_TRUE(rec.own(*rec.bytes));
    for (size_t n = 0; n < rec.bytes->size(); ++n) {
      std::vector<uint8_t> prefix(rec.bytes->begin(), rec.bytes->begin() + static_cast<long>(n));
      EXPECT_FALSE(rec.own(prefix)) << "prefix of " << n << " bytes";
    }
    // The fixed seed, restarted for each record, makes a failing round repeatable.
    uint32_t seed = 12345;
    for (int round = 0; round < 2000; ++round) {
      std::vector<uint8_t> m = *rec.bytes;
      for (int k = 0; k < 3; ++k) {
        // Unsigned arithmetic wraps by definition. The first step from 12345 gives 3554416254; for
        // the 423-byte create record that writes 0xD3 at offset 309.
        seed = seed * 1103515245u + 12345u;
        m[(seed >> 8) % m.size()] = static_cast<uint8_t>(seed >> 24);
      }
      decodeAll(m);  // must not crash or over-read
    }
  }
}

}  // namespace
}  // namespace whsim
