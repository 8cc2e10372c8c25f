// The export server stubs: request bytes against buffers built by hand from the record
// offsets and read back by the simulator's own decoder; replies in other representations,
// short or over-long replies, packets released on every fault path; a smoke test through the
// running simulator.
#include "proxy/zwx_export_server.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>

#include <string>
#include <vector>

#include "export_records.h"
#include "foundation/rq_storage.h"
#include "record_writer.h"
#include "tests/support/trace_capture.h"
#include "whsim_client.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- a fake transport: records the request, answers with chosen bytes -------------------

struct FakeProxy {
  // Counts calls that end in a transport failure too, so a test that expects 0 proves the stub
  // raised its fault before it reached the transport.
  int calls = 0;
  uint32_t op = 0;
  // Holds the body alone, without the packet header, so index 0 here is offset 0 of the wire form.
  Bytes request;
  Bytes reply;
  uint32_t replyDrep = RPC_LOCAL_DREP;
  bool inPacket = false;  // deliver the reply in a runtime packet of exactly its size
  uint32_t transportStatus = 0;
};
// The replacement hook is a plain function pointer with no context argument, so the current
// fixture's fake is reached through this global. fakeSar dereferences it unchecked; it must be set
// while the hook is installed.
FakeProxy* g_fake = nullptr;

// Stands in for rpc__sar: it copies the request, then hands back the configured reply or the
// configured transport status. requestLen counts the body only, while request points at the packet
// header, so the copy starts hdr_len bytes in.
void fakeSar(handle_t h, const rpc_if_spec_t* ifspec, uint32_t opnum, uint8_t* request,
             uint32_t requestLen, uint8_t* replyArea, uint32_t replyMax, uint8_t** reply,
             uint32_t* replyLen, uint32_t* replyDrep, int* mustFree, uint32_t* st) {
  FakeProxy& f = *g_fake;
  ++f.calls;
  EXPECT_EQ(ifspec, &ZWX_EXPORT_SERVER_v100_if_spec);
  f.op = opnum;
  // The bytes are copied because the stub's buffer, on its stack or in a runtime packet, does not
  // outlast the call.
  f.request.assign(request + h->hdr_len, request + h->hdr_len + requestLen);
  *reply = nullptr;
  *mustFree = 0;
  *replyLen = 0;
  // The request is already recorded here. The failure leaves *reply null and *mustFree 0, so the
  // stub has only its own request packet to release.
  if (f.transportStatus != 0) {
    *st = f.transportStatus;
    return;
  }
  *replyDrep = f.replyDrep;
  // A reply larger than replyMax goes into a packet even when the test did not ask for one, since
  // copying it into replyArea would overrun the stub's buffer.
  if (f.inPacket || f.reply.size() > replyMax) {
    uint8_t* p = rpc__alloc_pkt(static_cast<uint32_t>(f.reply.size()));
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes; the replies cut to length 0 take this path.
    if (!f.reply.empty()) memcpy(p, f.reply.data(), f.reply.size());
    *reply = p;
    *mustFree = 1;
  } else {
    // The reply stays in the stub's own storage, so *mustFree keeps its 0 and the stub has no
    // packet to give back.
    if (!f.reply.empty()) memcpy(replyArea, f.reply.data(), f.reply.size());
    *reply = replyArea;
  }
  *replyLen = static_cast<uint32_t>(f.reply.size());
  *st = 0;
}

// Routes the stubs through fakeSar for the length of one test. Each test gets a new FakeProxy, so
// the call count and the recorded bytes start from nothing.
class StubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = &fake_;
    zwxTestSetSar(fakeSar);
  }
  void TearDown() override {
    // The hook is removed before the pointer is cleared, so fakeSar is not installed while g_fake
    // is null. It also gives tests outside this fixture the real runtime again.
    zwxTestSetSar(nullptr);
    g_fake = nullptr;
  }
  FakeProxy fake_;
  // No binding is made for this handle. fakeSar reads only its hdr_len, which must match the room
  // the stub leaves ahead of the body.
  rpc_handle_rec handle_{RPC_PKT_HDR_LEN};
  handle_t h() { return &handle_; }
};

// ---- hand-built little-endian buffers -----------------------------------------------------

void put16(Bytes& b, size_t off, uint16_t v) {
  // Growing by resize zero-fills the gap, so bytes skipped for alignment compare as the 0 padding
  // the wire form demands.
  if (b.size() < off + 2) b.resize(off + 2);
  b[off] = uint8_t(v);
  b[off + 1] = uint8_t(v >> 8);
}
void put32(Bytes& b, size_t off, uint32_t v) {
  if (b.size() < off + 4) b.resize(off + 4);
  // Written byte by byte, low byte first, whatever the host: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
}
void putBytes(Bytes& b, size_t off, const std::string& s) {
  if (b.size() < off + s.size()) b.resize(off + s.size());
  memcpy(b.data() + off, s.data(), s.size());
}
// A string at even offset s: MAX at s, len at the next multiple of 4, COUNT after it, then
// the characters and the NUL; returns the offset after the NUL.
size_t putVarChar(Bytes& b, size_t s, const std::string& text) {
  uint32_t len = uint32_t(text.size());
  put16(b, s, uint16_t(len + 1));
  // The length word moves up to a multiple of 4. For s = 24 it lands at 28 after two padding
  // bytes; for s = 26 it also lands at 28, with no padding.
  size_t l = (s + 2 + 3) & ~size_t(3);
  put32(b, l, len);
  put16(b, l + 4, uint16_t(len + 1));
  putBytes(b, l + 6, text + std::string(1, '\0'));
  // The NUL is counted but no padding follows it. "N1" at 24 has its characters at 34 and its NUL
  // at 36, so 37 is returned and the caller must round up to 38 for the next string.
  return l + 6 + len + 1;
}
// Rounds up to the 2-byte alignment of the u16 that opens a string, a list or an element; an even
// offset is returned unchanged.
size_t even(size_t o) { return (o + 1) & ~size_t(1); }

// Builds replies made only of u32 fields. For a create, {77, 0, 0} is the server request handle,
// the status and the function result.
Bytes le32s(std::initializer_list<uint32_t> words) {
  Bytes b;
  size_t off = 0;
  for (uint32_t w : words) put32(b, off, w), off += 4;
  return b;
}

// ---- records as the library holds them ------------------------------------------------------

struct VarCharBox {
  // The 8 extra bytes cover the 4-byte length and leave four zeros behind the characters, the
  // first of which is the terminator. An empty string therefore still has a NUL to send.
  explicit VarCharBox(const std::string& s) : storage(s.size() + 8, 0) {
    uint32_t len = uint32_t(s.size());
    memcpy(storage.data(), &len, 4);
    memcpy(storage.data() + 4, s.data(), s.size());
  }
  // The record points into storage, so the box must outlive the call it is passed to.
  RPCVarChar* get() { return reinterpret_cast<RPCVarChar*>(storage.data()); }
  std::vector<uint8_t> storage;
};

// One column as a test states it, from which both the caller's record and the expected wire bytes
// are made. cname is used for V610 elements only.
struct Prop {
  uint16_t type, len, scale, prec;
  std::string pname, cname;
};

// Builds the caller's column list in uint32_t words, so its u32 fields are aligned. The caller
// keeps the vector alive and casts its data to RPCPropertyList. Names must fit the element's
// arrays, as their lengths are not checked here.
template <class Elem>
std::vector<uint32_t> makeList(const std::vector<Prop>& props) {
  // One word for the last index, then the elements rounded up to whole words: two V610 elements
  // are 192 bytes, so 1 + 48 = 49 words. The zero fill supplies the reserved fields and the tails
  // of the name arrays.
  std::vector<uint32_t> words(1 + (props.size() * sizeof(Elem) + 3) / 4, 0);
  auto* l = reinterpret_cast<RPCPropertyList*>(words.data());
  // props must not be empty: a size of 0 would wrap the last index to 0xFFFFFFFF.
  l->lastIndex = uint32_t(props.size()) - 1;
  auto* e = reinterpret_cast<Elem*>(reinterpret_cast<char*>(l) + 4);
  for (size_t i = 0; i < props.size(); ++i) {
    e[i].dsDataType = props[i].type;
    e[i].dataLen = props[i].len;
    e[i].scale = props[i].scale;
    e[i].prec = props[i].prec;
    e[i].propNameLen = uint16_t(props[i].pname.size());
    memcpy(e[i].propName, props[i].pname.data(), props[i].pname.size());
    // The branch has to be discarded at compile time, because RPCPropertyV101 has no column name
    // members.
    if constexpr (std::is_same<Elem, RPCPropertyV610>::value) {
      e[i].colNameLen = uint16_t(props[i].cname.size());
      memcpy(e[i].colName, props[i].cname.data(), props[i].cname.size());
    }
  }
  return words;
}

// Hand-built element at e (which is 2 mod 4 after a list header).
size_t putElement(Bytes& b, size_t e, const Prop& p, bool v610) {
  // Lays out one element as it travels and returns the offset after it. From e = 222 the u16
  // fields end at 230, the two u32 follow at 232 after padding, and a V610 element ends at 318.
  // That is 96 bytes on and again 2 mod 4, so the next element is padded the same way.
  put16(b, e, p.type);
  put16(b, e + 2, p.len);
  put16(b, e + 4, p.scale);
  put16(b, e + 6, p.prec);
  size_t w = (e + 8 + 3) & ~size_t(3);  // two u32 0
  put32(b, w, 0);
  put32(b, w + 4, 0);
  put16(b, w + 8, uint16_t(p.pname.size()));
  size_t names = w + 10;
  // The column name length stands before both name arrays, so for V610 it moves the property name
  // 2 bytes further on.
  if (v610) put16(b, names, uint16_t(p.cname.size())), names += 2;
  // The array travels whole, so the name is widened to 64 bytes with zeros; its real length is
  // known only from the count written above.
  std::string field(64, '\0');
  memcpy(&field[0], p.pname.data(), p.pname.size());
  putBytes(b, names, field);
  names += 64;
  if (v610) {
    std::string col(10, '\0');
    memcpy(&col[0], p.cname.data(), p.cname.size());
    putBytes(b, names, col);
    names += 10;
  }
  return names;
}

// Fourteen texts, as operation 5 takes, with lengths from 0 to 18 so that the strings meet both
// cases of padding before their length word.
const std::vector<std::string> kV610Strings = {
    "N1", "ip:127.0.0.1[5000]", "", "APPL", "OBJ", "TBL", "DSN",
    "USR", "",                  "TBL", "OBJ", "0",  "",   ""};
// The second column has a nonzero scale and precision that differ, so a stub that swapped or
// dropped them would fail the byte comparison.
const std::vector<Prop> kTwoProps = {{3, 4, 0, 0, "Disk_Name", "DISK"},
                                     {1, 8, 2, 10, "Used_Percent", "USEDPCT"}};

// Calls the operation inside an exception frame, so a fault comes back as the return value instead
// of leaving the test. s must hold at least fourteen boxes. ncols is sent as given and is not
// derived from the list.
uint32_t callV610(handle_t h, std::vector<VarCharBox>& s, RPCPropertyList* list,
                  RPCVarChar* last, uint32_t* srh, uint32_t* st, uint16_t ncols = 2,
                  uint16_t rowlen = 20) {
  return zwxRpcFrame([&] {
    return ZWX_CreateExportRequest_V610(h, 0xA1B2C3D4u, 2, 2, 0, 0, 0, 0, ncols, rowlen,
                                        s[0].get(), s[1].get(), s[2].get(), s[3].get(),
                                        s[4].get(), s[5].get(), s[6].get(), s[7].get(),
                                        s[8].get(), s[9].get(), s[10].get(), s[11].get(),
                                        s[12].get(), s[13].get(), list, last, srh, st);
  });
}

std::vector<VarCharBox> boxes(const std::vector<std::string>& texts) {
  std::vector<VarCharBox> v;
  for (const auto& t : texts) v.emplace_back(t);
  return v;
}

// The fixed 24 bytes ahead of the first string. Export type and format are 2 here because the
// calls compared against it pass 2 for both.
Bytes createHeader(uint32_t crh, uint16_t ncols, uint16_t rowlen) {
  Bytes b;
  put32(b, 0, crh);
  put16(b, 4, 2);
  put16(b, 6, 2);
  put32(b, 8, 0);
  put32(b, 12, 0);
  put16(b, 16, 0);
  put16(b, 18, 0);
  put16(b, 20, ncols);
  put16(b, 22, rowlen);
  return b;
}

// ---- golden bytes ---------------------------------------------------------------------------

TEST_F(StubTest, CreateV610RequestMatchesTheRecordOffsetsAndDecodes) {
  auto s = boxes(kV610Strings);
  auto words = makeList<RPCPropertyV610>(kTwoProps);
  VarCharBox last("");
  fake_.reply = le32s({77, 0, 0});
  // st starts at 1, so reading 0 afterwards shows that the stub stored the reply's status.
  uint32_t srh = 0, st = 1;
  ASSERT_EQ(callV610(h(), s, reinterpret_cast<RPCPropertyList*>(words.data()), last.get(), &srh,
                     &st),
            0u);
  EXPECT_EQ(fake_.op, 5u);
  EXPECT_EQ(srh, 77u);
  EXPECT_EQ(st, 0u);

  Bytes want = createHeader(0xA1B2C3D4u, 2, 20);
  size_t off = 24;
  // Each string begins at the next even offset after the previous NUL; the fourteenth ends at 211,
  // which puts the list at 212.
  for (const auto& t : kV610Strings) off = putVarChar(want, even(off), t);
  off = even(off);
  ASSERT_EQ(off, 212u);  // list MAX
  // MAX is at 212, two padding bytes follow, the last index is at 216 and COUNT at 220. MAX and
  // COUNT are element counts (2), while the middle word is an index (1).
  put16(want, 212, 2);
  put32(want, 216, 1);
  put16(want, 220, 2);
  size_t e = 222;
  // The two elements run from 222 to 318 and from 318 to 414, where the final string starts.
  for (const auto& p : kTwoProps) e = putElement(want, even(e), p, true);
  ASSERT_EQ(even(e), 414u);
  size_t end = putVarChar(want, 414, "");
  ASSERT_EQ(end, 423u);
  // The first string: MAX at 24, len at 28, COUNT at 32.
  EXPECT_EQ(want[24], 3);
  EXPECT_EQ(want[28], 2);
  EXPECT_EQ(fake_.request, want);

  whsim::CreateRequest got;
  std::string why;
  // The simulator's decoder is a second reading of the layout, separate from the put helpers, so a
  // mistake those helpers made in the expected bytes would not pass on its own.
  ASSERT_TRUE(whsim::DecodeCreateRequest(fake_.request.data(), fake_.request.size(),
                                         RPC_LOCAL_DREP, whsim::kOpCreateV610, &got, &why))
      << why;
  EXPECT_EQ(got.clientRequestHandle, 0xA1B2C3D4u);
  EXPECT_EQ(got.numColumns, 2);
  EXPECT_EQ(got.rowLength, 20);
  ASSERT_EQ(got.strings.size(), 14u);
  for (size_t i = 0; i < 14; ++i) EXPECT_EQ(got.strings[i].text, kV610Strings[i]) << i;
  ASSERT_EQ(got.properties.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got.properties[i].dsDataType, kTwoProps[i].type);
    EXPECT_EQ(got.properties[i].dataLen, kTwoProps[i].len);
    EXPECT_EQ(got.properties[i].scale, kTwoProps[i].scale);
    EXPECT_EQ(got.properties[i].prec, kTwoProps[i].prec);
    EXPECT_EQ(got.properties[i].PropName(), kTwoProps[i].pname);
    EXPECT_EQ(got.properties[i].ColName(), kTwoProps[i].cname);
  }
  EXPECT_EQ(got.last.text, "");
}

// Requests of every operation, each against its hand-built bytes.
TEST_F(StubTest, RequestBodiesOfEveryOperation) {
  struct Case {
    const char* name;
    uint32_t op;
    std::function<uint32_t(handle_t)> call;
    Bytes want;
    Bytes reply;
  };
  // Static objects can be used in the lambdas below without being captured. There are fourteen
  // boxes, of which operations 0 and 4 use the first thirteen.
  static std::vector<VarCharBox> empty13 = boxes(std::vector<std::string>(14, ""));
  static auto v101 = makeList<RPCPropertyV101>({{3, 4, 0, 0, "Disk_Name", ""}});
  // One word for the last index and ten for the element, whose 38 bytes need 40. Last index 0
  // means one element, not none.
  static std::vector<uint32_t> plain(1 + 10, 0);  // one RPCProperty, all zero
  plain[0] = 0;
  static VarCharBox lastEmpty("");
  static VarCharBox offered("");

  Bytes v101Want = createHeader(9, 1, 4);
  {
    size_t off = 24;
    // An empty string at a multiple of 4 takes 11 bytes, 12 once rounded to even, so thirteen of
    // them run from 24 to 24 + 13 * 12 = 180.
    for (int i = 0; i < 13; ++i) off = putVarChar(v101Want, even(off), "");
    EXPECT_EQ(even(off), 180u);
    put16(v101Want, 180, 1);
    put32(v101Want, 184, 0);
    put16(v101Want, 188, 1);
    size_t e = putElement(v101Want, 190, {3, 4, 0, 0, "Disk_Name", ""}, false);
    EXPECT_EQ(e, 274u);
    EXPECT_EQ(putVarChar(v101Want, 274, ""), 283u);  // 199 + 84 n
  }
  Bytes op0Want = createHeader(9, 1, 4);
  {
    size_t off = 24;
    for (int i = 0; i < 13; ++i) off = putVarChar(op0Want, even(off), "");
    put16(op0Want, 180, 1);
    put32(op0Want, 184, 0);
    put16(op0Want, 188, 1);
    // This element has no u32 field and so no inner padding: three u16 from 190, then the 32 name
    // bytes from 196 to 228.
    put16(op0Want, 190, 0), put16(op0Want, 192, 0), put16(op0Want, 194, 0);
    putBytes(op0Want, 196, std::string(32, '\0'));
    EXPECT_EQ(putVarChar(op0Want, 228, ""), 239u);
  }
  auto e = [](int i) { return empty13[size_t(i)].get(); };
  std::vector<Case> cases = {
      {"destroy", 2,
       [](handle_t h) {
         uint32_t st;
         // Four different bytes in the handle make a wrong byte order visible in the expected 04
         // 03 02 01.
         return ZWX_DestroyExportRequest(h, 0x01020304u, &st);
       },
       {0x04, 0x03, 0x02, 0x01}, le32s({0, 0})},
      {"query", 3,
       [](handle_t h) {
         uint16_t lvl;
         uint32_t a, b, c, st;
         // The offered empty text makes an 11-byte request: MAX 1, two padding bytes, length 0,
         // COUNT 1 and the NUL.
         return ZWX_QueryServerInfo(h, &lvl, &a, &b, &c, offered.get(), &st);
       },
       {0x01, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0},
       [] {
         Bytes r;
         put16(r, 0, 610);
         // Starting the text at 16 leaves the three words at 4 to 15 zero-filled. Its NUL is at
         // 26, so the status is aligned up to 28.
         putVarChar(r, 16, "");
         put32(r, 28, 0);
         put32(r, 32, 0);
         return r;
       }()},
      {"create V101", 4,
       [e](handle_t h) {
         uint32_t srh, st;
         return ZWX_CreateExportRequest_V101(
             h, 9, 2, 2, 0, 0, 0, 0, 1, 4, e(0), e(1), e(2), e(3), e(4), e(5), e(6), e(7), e(8),
             e(9), e(10), e(11), e(12), reinterpret_cast<RPCPropertyList*>(v101.data()),
             lastEmpty.get(), &srh, &st);
       },
       v101Want, le32s({1, 0, 0})},
      {"create op 0", 0,
       [e](handle_t h) {
         uint32_t srh, st;
         return ZWX_CreateExportRequest(
             h, 9, 2, 2, 0, 0, 0, 0, 1, 4, e(0), e(1), e(2), e(3), e(4), e(5), e(6), e(7), e(8),
             e(9), e(10), e(11), e(12), reinterpret_cast<RPCPropertyList*>(plain.data()),
             lastEmpty.get(), &srh, &st);
       },
       op0Want, le32s({1, 0, 0})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.reply = c.reply;
    EXPECT_EQ(zwxRpcFrame([&] { return c.call(h()); }), 0u);
    EXPECT_EQ(fake_.op, c.op);
    EXPECT_EQ(fake_.request, c.want);
    // The simulator's decoder reads the same fields back.
    std::string why;
    const uint8_t* d = fake_.request.data();
    const size_t n = fake_.request.size();
    // Operation 0 has no branch here; the byte comparison above is its whole check.
    if (c.op == 2) {
      uint32_t handle = 0;
      ASSERT_TRUE(whsim::DecodeDestroyRequest(d, n, RPC_LOCAL_DREP, &handle, &why)) << why;
      EXPECT_EQ(handle, 0x01020304u);
    } else if (c.op == 3) {
      whsim::VarChar t;
      ASSERT_TRUE(whsim::DecodeQueryRequest(d, n, RPC_LOCAL_DREP, &t, &why)) << why;
      EXPECT_EQ(t.count, 1);
      EXPECT_EQ(t.text, "");
    } else if (c.op == 4) {
      whsim::CreateRequest got;
      ASSERT_TRUE(whsim::DecodeCreateRequest(d, n, RPC_LOCAL_DREP, 4, &got, &why)) << why;
      EXPECT_EQ(got.clientRequestHandle, 9u);
      EXPECT_EQ(got.strings.size(), 13u);
      ASSERT_EQ(got.properties.size(), 1u);
      EXPECT_EQ(got.properties[0].PropName(), "Disk_Name");
      EXPECT_EQ(got.properties[0].dsDataType, 3);
      EXPECT_EQ(got.properties[0].dataLen, 4);
    }
  }
}

TEST_F(StubTest, SendDataBuffersTravelAsTheirBytesPlus54) {
  // The sizes cover no data, a single byte, buffers on either side of the stack limit, and 32768,
  // whose count needs the top bit of a u16.
  for (uint32_t n : {0u, 1u, 100u, 1000u, 32768u}) {
    SCOPED_TRACE(n);
    std::string data(n, '\0');
    // The pattern steps by 7, so neighbouring bytes differ and a shifted or truncated copy shows.
    for (uint32_t i = 0; i < n; ++i) data[i] = char(i * 7 + 1);
    ZWX_SendBuff b{};
    b.header[5] = ZWX_SENDBUFF_LAST;
    b.header[8] = 0x55AA;
    b.header[9] = n / 4;
    // For n = 0 both indexes wrap to 0xFFFFFFFF; adding 1 wraps back to 0, which is the MAX and
    // COUNT expected for an empty buffer.
    b.lastIndex = b.maxIndex = n - 1;
    // Valid for n = 0 as well, since element 0 of an empty std::string is its terminator.
    b.data = &data[0];
    fake_.reply = le32s({0, 0});
    uint64_t packetsBefore = zwxTestStubPacketCount();
    uint32_t st = 9;
    EXPECT_EQ(zwxRpcFrame([&] { return ZWX_SendData(h(), &b, &st); }), 0u);
    EXPECT_EQ(st, 0u);
    // Requests that fit 1024 bytes with the header are built on the stub's stack.
    EXPECT_EQ(zwxTestStubPacketCount() - packetsBefore, n + 54 + 80 > 1024 ? 1u : 0u);

    Bytes want;
    put16(want, 0, uint16_t(n));
    put16(want, 2, 0);
    for (int w = 0; w < 10; ++w) put32(want, 4 + 4 * w, b.header[w]);
    put32(want, 44, n - 1);
    put32(want, 48, n - 1);
    put16(want, 52, uint16_t(n));
    want.resize(54);
    want.insert(want.end(), data.begin(), data.end());
    ASSERT_EQ(fake_.request.size(), size_t(n) + 54);
    EXPECT_EQ(fake_.request, want);

    whsim::SendDataRequest got;
    std::string why;
    ASSERT_TRUE(whsim::DecodeSendDataRequest(fake_.request.data(), fake_.request.size(),
                                             RPC_LOCAL_DREP, &got, &why)) << why;
    EXPECT_TRUE(got.last());
    EXPECT_EQ(got.serverHandle(), 0x55AAu);
    EXPECT_EQ(got.rows(), n / 4);
    EXPECT_EQ(got.data, data);
  }
}

TEST_F(StubTest, LongPropertyListsAreBuiltInARuntimePacket) {
  for (size_t n : {1u, 5u, 12u, 200u}) {
    SCOPED_TRACE(n);
    std::vector<Prop> props(n, {5, 2, 0, 0, "P", "C"});
    auto words = makeList<RPCPropertyV610>(props);
    auto s = boxes(std::vector<std::string>(14, ""));
    VarCharBox last("");
    fake_.reply = le32s({1, 0, 0});
    uint64_t before = zwxTestStubPacketCount();
    uint32_t srh, st;
    ASSERT_EQ(callV610(h(), s, reinterpret_cast<RPCPropertyList*>(words.data()), last.get(),
                       &srh, &st, uint16_t(n)),
              0u);
    // Fourteen empty strings fill 24 to 192, the list header ends at 202, each element adds 96,
    // and the last string takes 9 bytes from an offset that is 2 mod 4: 202 + 9 = 211.
    EXPECT_EQ(fake_.request.size(), 211 + 96 * n);
    // The bound: 24 + 15 strings of 13 + 12 + 97 per element.
    size_t bound = 24 + 15 * 13 + 12 + 97 * n;
    // Five elements give a bound of 716, or 796 with the header, and stay on the stack; twelve
    // give 1395, or 1475, and take a packet.
    EXPECT_EQ(zwxTestStubPacketCount() - before, bound + 80 > 1024 ? 1u : 0u);
    whsim::CreateRequest got;
    std::string why;
    ASSERT_TRUE(whsim::DecodeCreateRequest(fake_.request.data(), fake_.request.size(),
                                           RPC_LOCAL_DREP, whsim::kOpCreateV610, &got, &why))
        << why;
    EXPECT_EQ(got.properties.size(), n);
  }
}

// ---- replies ------------------------------------------------------------------------------

TEST_F(StubTest, BigEndianAndEbcdicRepliesAreConverted) {
  // Create reply from a big-endian proxy.
  whsim::RecordWriter be(whsim::kDrepBigEndian);
  // The first two words have four different bytes each, so an unconverted value cannot pass. The
  // third is the function result and must be 0 for the call to return 0.
  whsim::EncodeCreateReply(be, {0x01020304u, 0x0A0B0C0Du, 0});
  fake_.reply = be.data();
  fake_.replyDrep = whsim::kDrepBigEndian;
  auto s = boxes(kV610Strings);
  auto words = makeList<RPCPropertyV610>(kTwoProps);
  VarCharBox last("");
  uint32_t srh = 0, st = 0;
  EXPECT_EQ(callV610(h(), s, reinterpret_cast<RPCPropertyList*>(words.data()), last.get(), &srh,
                     &st),
            0u);
  EXPECT_EQ(srh, 0x01020304u);
  EXPECT_EQ(st, 0x0A0B0C0Du);

  // Server information from a big-endian EBCDIC proxy, into an offered text of 6.
  whsim::ServerInfoReply info;
  info.level = 610;
  info.word1 = 0x11223344u;
  info.word2 = 2;
  info.word3 = 3;
  info.text = whsim::MakeVarChar("WPROXY");
  info.status = 0x00000102u;
  whsim::RecordWriter w(whsim::kDrepBigEndian | whsim::kDrepEbcdic);
  whsim::EncodeServerInfoReply(w, info);
  fake_.reply = w.data();
  fake_.replyDrep = whsim::kDrepBigEndian | whsim::kDrepEbcdic;
  // The earlier reply came back in the stub's own area; this one arrives in a packet, so
  // conversion is exercised on both delivery paths.
  fake_.inPacket = true;
  // Six characters offered give a capacity of 7 with the NUL, exactly the COUNT of "WPROXY", so
  // this is the longest text the call can accept.
  VarCharBox text("abcdef");
  uint16_t level = 0;
  uint32_t a = 0, b = 0, c = 0, status = 0;
  EXPECT_EQ(zwxRpcFrame([&] {
              return ZWX_QueryServerInfo(h(), &level, &a, &b, &c, text.get(), &status);
            }),
            0u);
  EXPECT_EQ(level, 610);
  EXPECT_EQ(a, 0x11223344u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(c, 3u);
  EXPECT_EQ(status, 0x102u);
  EXPECT_EQ(text.get()->len, 6u);
  EXPECT_STREQ(text.get()->text, "WPROXY");
}

// Encoded in the local representation, which is the fake's default replyDrep, so a test using it
// need not set one.
Bytes serverInfoReply(const std::string& text) {
  whsim::ServerInfoReply info;
  info.level = 610;
  info.text = whsim::MakeVarChar(text);
  whsim::RecordWriter w(RPC_LOCAL_DREP);
  whsim::EncodeServerInfoReply(w, info);
  return w.data();
}

TEST_F(StubTest, ServerInfoTextLongerThanOfferedFaults) {
  // Runs once with the reply in the stub's own area and once in a packet, as the fault has to be
  // raised from both.
  for (bool inPacket : {false, true}) {
    fake_.inPacket = inPacket;
    fake_.reply = serverInfoReply("X");  // COUNT 2 against an offered COUNT 1
    VarCharBox text("");
    uint16_t level = 0;
    uint32_t a, b, c, st;
    EXPECT_EQ(zwxRpcFrame([&] {
                return ZWX_QueryServerInfo(h(), &level, &a, &b, &c, text.get(), &st);
              }),
              ZWX_FAULT_INVALID_BOUND);
    // The same reply with a text that fits goes through, which ties the fault above to the text's
    // length and not to the rest of the layout.
    fake_.reply = serverInfoReply("");
    EXPECT_EQ(zwxRpcFrame([&] {
                return ZWX_QueryServerInfo(h(), &level, &a, &b, &c, text.get(), &st);
              }),
              0u);
    EXPECT_EQ(level, 610);
  }
}

// A reply text whose terminator's place holds a character still ends within what was offered.
TEST_F(StubTest, ServerInfoTextWithoutItsTerminatorStaysWithinTheOffer) {
  Bytes r;
  put16(r, 0, 610);
  put16(r, 16, 1);
  put32(r, 20, 1);
  put16(r, 24, 1);
  // The character lands at 26, the single position COUNT 1 allows. The NUL has to replace it,
  // because one placed after it would lie outside the offer; the text is then empty although the
  // reply's length word says 1.
  r.push_back('X');
  put32(r, 28, 0);
  put32(r, 32, 0);
  fake_.reply = r;
  VarCharBox text("");
  uint16_t level = 0;
  uint32_t a, b, c, st;
  EXPECT_EQ(zwxRpcFrame([&] {
              return ZWX_QueryServerInfo(h(), &level, &a, &b, &c, text.get(), &st);
            }),
            0u);
  EXPECT_EQ(text.get()->len, 0u);
  EXPECT_STREQ(text.get()->text, "");
}

// Every reply cut short of its layout faults without reading past what was received (the
// reply sits in a packet of exactly its size, so ASan sees any over-read).
TEST_F(StubTest, ShortRepliesFaultWithoutReadingPastThem) {
  fake_.inPacket = true;
  VarCharBox text("abc");
  auto s = boxes(std::vector<std::string>(14, ""));
  // A long list, so that the request packet comes from the runtime as well.
  auto words = makeList<RPCPropertyV610>(std::vector<Prop>(40, {5, 2, 0, 0, "P", "C"}));
  VarCharBox last("");
  std::string data(40, 'r');
  ZWX_SendBuff sb{};
  sb.lastIndex = sb.maxIndex = 39;
  sb.data = &data[0];
  struct Op {
    const char* name;
    Bytes full;
    std::function<uint32_t()> call;
  };
  // Each entry pairs a complete reply with the call that reads it, so one loop can cut replies of
  // different layouts.
  std::vector<Op> ops = {
      {"create", le32s({1, 0, 0}),
       [&] {
         uint32_t srh, st;
         return callV610(h(), s, reinterpret_cast<RPCPropertyList*>(words.data()), last.get(),
                         &srh, &st);
       }},
      {"send", le32s({0, 0}),
       [&] { return zwxRpcFrame([&] { uint32_t st; return ZWX_SendData(h(), &sb, &st); }); }},
      {"destroy", le32s({0, 0}),
       [&] {
         return zwxRpcFrame([&] { uint32_t st; return ZWX_DestroyExportRequest(h(), 1, &st); });
       }},
      {"query", serverInfoReply("abc"),
       [&] {
         return zwxRpcFrame([&] {
           uint16_t l;
           uint32_t a, b, c, st;
           // The length is in and out, so it is set again before each call; every round then
           // offers three characters whatever the previous one left there.
           text.get()->len = 3;
           return ZWX_QueryServerInfo(h(), &l, &a, &b, &c, text.get(), &st);
         });
       }},
  };
  for (auto& op : ops) {
    SCOPED_TRACE(op.name);
    fake_.reply = op.full;
    // The whole reply must succeed first, otherwise the faults below could have another cause than
    // the cut.
    EXPECT_EQ(op.call(), 0u);
    // Tries each shorter length, from no bytes at all to a reply lacking just the last byte of the
    // function result.
    for (size_t cut = 0; cut < op.full.size(); ++cut) {
      fake_.reply.assign(op.full.begin(), op.full.begin() + long(cut));
      EXPECT_EQ(op.call(), ZWX_FAULT_INVALID_BOUND) << "cut at " << cut;
    }
  }
}

TEST_F(StubTest, TransportFaultsReachTheCallersFrameWithPacketsReleased) {
  fake_.transportStatus = RPC_S_COMM_FAILURE;
  std::vector<Prop> props(40, {5, 2, 0, 0, "P", "C"});  // built in a runtime packet
  auto words = makeList<RPCPropertyV610>(props);
  auto s = boxes(std::vector<std::string>(14, ""));
  VarCharBox last("");
  uint32_t srh = 0, st = 0;
  // Forty elements give a bound of 24 + 195 + 12 + 3880 = 4111 bytes, so the fault is raised while
  // the stub holds a request packet.
  EXPECT_EQ(callV610(h(), s, reinterpret_cast<RPCPropertyList*>(words.data()), last.get(), &srh,
                     &st, 40),
            RPC_S_COMM_FAILURE);
  std::string data(5000, 'x');
  ZWX_SendBuff sb{};
  sb.lastIndex = sb.maxIndex = 4999;
  sb.data = &data[0];
  EXPECT_EQ(zwxRpcFrame([&] { return ZWX_SendData(h(), &sb, &st); }), RPC_S_COMM_FAILURE);
  // A fault leaves the stub without a normal return; depth 0 shows that the frames entered by
  // zwxRpcFrame were still removed.
  EXPECT_EQ(EXC1_FrameDepth(), 0);
}

TEST_F(StubTest, RowBufferWithoutStorageIsNotSent) {
  std::string data(10, 'x');
  ZWX_SendBuff sb{};
  sb.lastIndex = sb.maxIndex = 9;
  sb.data = &data[0];
  fake_.reply = le32s({0, 0});
  rqTestFailMalloc(0, 1);
  uint32_t st = 0;
  // Without storage the transmitted form comes back NULL, and the call has to fault instead of
  // sending; the call count below confirms it.
  EXPECT_EQ(zwxRpcFrame([&] { return ZWX_SendData(h(), &sb, &st); }), RPC_S_NO_MEMORY);
  // Allocation works again from here, so the next faults can only come from the indexes.
  rqTestFailMalloc(0, 0);
  EXPECT_EQ(fake_.calls, 0);
  // Indexes that do not describe a buffer never go out either.
  sb.lastIndex = 10;
  EXPECT_EQ(zwxRpcFrame([&] { return ZWX_SendData(h(), &sb, &st); }), RPC_S_BAD_ARG);
  // 70001 bytes exceed what the u16 MAX and COUNT can carry, although the two indexes agree with
  // each other.
  sb.lastIndex = sb.maxIndex = 70000;
  EXPECT_EQ(zwxRpcFrame([&] { return ZWX_SendData(h(), &sb, &st); }), RPC_S_BAD_ARG);
  EXPECT_EQ(fake_.calls, 0);
}

TEST(XmitRep, CopiesTheTwelveWordsAndTheData) {
  char data[5] = {'a', 'b', 'c', 'd', 'e'};
  ZWX_SendBuff b{};
  for (int i = 0; i < 10; ++i) b.header[i] = uint32_t(i * 3);
  b.lastIndex = 3;  // 4 bytes of a 5-byte buffer
  b.maxIndex = 4;
  b.data = data;
  ZWX_SendBuffXmit* x = nullptr;
  ZWX_SendBuff_to_xmit_rep(&b, &x);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(memcmp(x->header, b.header, sizeof b.header), 0);
  EXPECT_EQ(x->lastIndex, 3u);
  EXPECT_EQ(x->maxIndex, 4u);
  // The data starts after twelve 4-byte words, at 48. It is read through the record pointer
  // because five bytes are wanted and the member is declared with four.
  const char* bytes = reinterpret_cast<const char*>(x) + 48;
  EXPECT_EQ(std::string(bytes, 5), std::string("abcd\0", 5));  // the rest zero-filled
  // The caller owns the transmitted form and gives it back through its own release function.
  ZWX_SendBuff_free_xmit_rep(x);
}

TEST(InterfaceRecord, IdentityOfTheExportServer) {
  const rpc_if_spec_t& s = ZWX_EXPORT_SERVER_v100_if_spec;
  EXPECT_EQ(s.vers, 100u);
  EXPECT_EQ(s.opcnt, 6);
  for (int f = 0; f < RPC_MAX_FAMILY_PORTS; ++f) EXPECT_EQ(s.port[f], f == 2 ? 34543 : 0) << f;
  // 36 characters and the NUL.
  char text[37];
  uuid__encode(&s.id, text);
  EXPECT_STREQ(text, "865fc14a0000.02.0a.09.fe.31.00.00.00");
  // The table must hold the _csr stubs, not the public entries of the same names.
  EXPECT_EQ(ZWX_EXPORT_SERVER_v100_client_epv.ZWX_SendData, &ZWX_SendData_csr);
  EXPECT_EQ(ZWX_EXPORT_SERVER_v100_client_epv.ZWX_CreateExportRequest_V610,
            &ZWX_CreateExportRequest_V610_csr);
}

// ---- the simulator --------------------------------------------------------------------------

TEST(StubSmoke, OneExportThroughTheSimulator) {
  // This test does not use the fixture, so the stubs go through the real runtime to a separate
  // simulator process.
  TempDir dir;
  whsim::WhsimProcess sim;
  std::string why;
  ASSERT_TRUE(sim.Start(whsim::WhsimProcess::DefaultBinary(),
                        {"--db", dir.file("whsim.db"), "--callback-none", "--seconds", "60"},
                        &why))
      << why;
  // The same sequence runs over both addresses the simulator offers, each with its own binding
  // handle.
  for (const std::string& addr : {sim.ipAddress(), sim.pipeAddress()}) {
    SCOPED_TRACE(addr);
    socket_addr_t sa{};
    uint32_t len = sizeof sa, st = 0;
    socket__from_name(0, addr.c_str(), uint32_t(addr.size()), 0, &sa, &len, &st);
    ASSERT_EQ(st, 0u);
    handle_t h = rpc__bind(nullptr, &sa, len, &st);
    ASSERT_EQ(st, 0u);
    hostfw_rpc_set_timeouts(h, 100, 10000);

    VarCharBox text("");
    uint16_t level = 0;
    uint32_t a, b, c, status = 1;
    ASSERT_EQ(zwxRpcFrame([&] {
                return ZWX_QueryServerInfo(h, &level, &a, &b, &c, text.get(), &status);
              }),
              0u);
    EXPECT_EQ(level, 610);
    EXPECT_EQ(status, 0u);

    auto s = boxes({"NODE1", "ip:127.0.0.1[1]", "", "APPL1", "OBJECT1", "TABLE1", "DSN1",
                    "USER1", "", "TABLE1", "OBJECT1", "0", "", ""});
    // 40 columns of 64-byte rows: the create and the full buffer are built in runtime packets.
    std::vector<Prop> props(40, {5, 2, 0, 0, "Prop", "COL"});
    auto words = makeList<RPCPropertyV610>(props);
    VarCharBox last("");
    uint32_t srh = 0;
    ASSERT_EQ(callV610(h, s, reinterpret_cast<RPCPropertyList*>(words.data()), last.get(), &srh,
                       &status, 40, 64),
              0u);
    EXPECT_EQ(status, 0u);
    EXPECT_NE(srh, 0u);

    // 512 rows make 32768 bytes and need a runtime packet; 3 rows make 192 bytes and fit the
    // stub's stack. Only the second buffer carries the last-buffer flag, so the order matters.
    for (uint32_t rows : {512u, 3u}) {
      std::string data(rows * 64, 'q');
      ZWX_SendBuff sb{};
      sb.header[5] = rows == 3 ? ZWX_SENDBUFF_LAST : 0;
      // The handle returned by the create ties each buffer to its request; the destroy below names
      // it again once the last buffer has gone.
      sb.header[8] = srh;
      sb.header[9] = rows;
      sb.lastIndex = sb.maxIndex = rows * 64 - 1;
      sb.data = &data[0];
      ASSERT_EQ(zwxRpcFrame([&] { return ZWX_SendData(h, &sb, &status); }), 0u);
      EXPECT_EQ(status, 0u);
    }
    ASSERT_EQ(zwxRpcFrame([&] { return ZWX_DestroyExportRequest(h, srh, &status); }), 0u);
    EXPECT_EQ(status, 0u);
    rpc__free_handle(h, &st);
  }
  sim.Stop();
}

}  // namespace
