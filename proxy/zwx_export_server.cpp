/*
 * Sends export requests to the warehouse proxy as remote calls and unpacks its answers. A client
 * entry goes through a table set up once to its stub, which sizes a packet, writes the arguments
 * with an NDR writer, makes the call and reads the reply. One StubCall object per call owns the
 * packets: begin must come before data and call, and reply values must be copied out before
 * release. Faults do not come back as return values; they are raised after the packets are
 * released. The function result and the status are the proxy's own words.
 */
#include "proxy/zwx_export_server.h"

#include <stddef.h>
#include <string.h>

#include <atomic>
#include <initializer_list>

#include "foundation/rq_once.h"
#include "foundation/rq_storage.h"
#include "foundation/rq_trace.h"
#include "proxy/zwx_ndr.h"

RQ_TRACE_UNIT("zwxxdcs");

const rpc_if_spec_t ZWX_EXPORT_SERVER_v100_if_spec = {
    100,
    {0, 0, 34543, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
     0, 0, 0,     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    6,
    {0x865fc14au, 0, 0, 2, {0x0a, 0x09, 0xfe, 0x31, 0x00, 0x00, 0x00}},
};

// Filled by position, so the order must follow the members of the table type. The two later create
// variants stand at the end.
const ZWX_EXPORT_SERVER_v100_epv_t ZWX_EXPORT_SERVER_v100_client_epv = {
    ZWX_CreateExportRequest_csr,      ZWX_SendData_csr,
    ZWX_DestroyExportRequest_csr,     ZWX_QueryServerInfo_csr,
    ZWX_CreateExportRequest_V101_csr, ZWX_CreateExportRequest_V610_csr,
};

namespace {

int epvGate__ = 0;
// Written inside the once gate and read after it, so epv() must pass the gate before it returns
// the pointer.
const ZWX_EXPORT_SERVER_v100_epv_t* g_epv = nullptr;

void epvInit__(void*) { g_epv = &ZWX_EXPORT_SERVER_v100_client_epv; }

const ZWX_EXPORT_SERVER_v100_epv_t* epv() {
  rqRunOnce(&epvGate__, epvInit__);
  return g_epv;
}

#ifdef ZWX_TEST_SEAMS
// Replaces the runtime's send-and-receive routine while it is set. It is atomic because a test may
// change it while calls run on other threads.
std::atomic<zwx_test_sar_t> g_testSar{nullptr};
#endif
// Counts request packets taken from the runtime. Requests that fit on the stack and reply packets
// are not counted.
std::atomic<uint64_t> g_stubPackets{0};

// Includes the header. With an 80-byte header, 944 bytes of data stay on the stack and 945 take a
// runtime packet.
constexpr size_t kStackRoom = 1024;
constexpr size_t kStringAllowance = 12;  // MAX, padding, len, COUNT, NUL-side padding
constexpr size_t kListAllowance = 12;

// The packets of one call: the request (on the stack when it fits, else from the runtime)
// and the reply (the offered area, or a runtime packet to release).
class StubCall {
 public:
  StubCall(handle_t h, uint32_t op) : h_(h), op_(op) {}
  // Covers the ordinary return paths. After an explicit release it finds the pointers and flags
  // cleared and does nothing.
  ~StubCall() { release(); }

  // Room for bound bytes of data behind the header; a fault status when there is none.
  uint32_t begin(size_t bound) {
    // Tested before the header length is read through the handle.
    if (h_ == nullptr) return RPC_S_BAD_HANDLE;
    hdr_ = h_->hdr_len;
    // Refused before anything is allocated, so an oversized request costs no storage.
    if (bound > RPC_MAX_BODY) return RPC_S_BAD_ARG;
    if (hdr_ + bound <= kStackRoom) {
      pkt_ = stack_;
    } else {
      pkt_ = rpc__alloc_pkt(static_cast<uint32_t>(hdr_ + bound));
      if (pkt_ == nullptr) return RPC_S_NO_MEMORY;
      // Set after the allocation has succeeded, so release() hands back runtime packets and never
      // the stack area.
      fromRuntime_ = true;
      g_stubPackets.fetch_add(1, std::memory_order_relaxed);
    }
    data_ = pkt_ + hdr_;
    bound_ = bound;
    return 0;
  }
  uint8_t* data() { return data_; }
  size_t bound() const { return bound_; }

  // requestLen counts the data alone, while the packet pointer is the start of the header room in
  // front of it.
  uint32_t call(size_t requestLen) {
    uint32_t st = 0;
    decltype(&rpc__sar) sar = rpc__sar;
#ifdef ZWX_TEST_SEAMS
    if (zwx_test_sar_t t = g_testSar.load()) sar = t;
#endif
    // The reply lands in replyArea_ or in a packet of the runtime's own. mustFree_ tells which,
    // and release() depends on it.
    sar(h_, &ZWX_EXPORT_SERVER_v100_if_spec, op_, pkt_, static_cast<uint32_t>(requestLen),
        replyArea_, sizeof replyArea_, &reply_, &replyLen_, &replyDrep_, &mustFree_, &st);
    if (st != 0) {
      // After a failure a packet that must be freed keeps its pointer so release() can return it.
      // The length becomes 0 either way, so its content is not read as a reply.
      if (mustFree_ == 0) reply_ = nullptr;
      replyLen_ = 0;
    }
    return st;
  }
  const uint8_t* reply() const { return reply_; }
  // A missing reply has length 0, so the reader fails on the first field and the stub raises a
  // bound fault instead of reading through NULL.
  uint32_t replyLen() const { return reply_ != nullptr ? replyLen_ : 0; }
  uint32_t replyDrep() const { return replyDrep_; }

  void release() {
    if (fromRuntime_) rpc__free_pkt(pkt_);
    fromRuntime_ = false;
    pkt_ = data_ = nullptr;
    // Ends the life of reply(). A stub that still needs reply values must have copied them before
    // this.
    if (mustFree_ != 0 && reply_ != nullptr) rpc__free_pkt(reply_);
    mustFree_ = 0;
    reply_ = nullptr;
  }

  // Releases the packets, then raises the fault into the caller's frame.
  [[noreturn]] void fail(uint32_t status) {
    release();
    EXC1__Raise(status);
  }

  // A copy would point into the first object's stack area and would release the same packets
  // twice.
  StubCall(const StubCall&) = delete;
  StubCall& operator=(const StubCall&) = delete;

 private:
  handle_t h_;
  uint32_t op_;
  size_t hdr_ = 0;
  size_t bound_ = 0;
  alignas(8) uint8_t stack_[kStackRoom];
  uint8_t* pkt_ = nullptr;
  uint8_t* data_ = nullptr;
  bool fromRuntime_ = false;
  alignas(8) uint8_t replyArea_[RPC_REPLY_AREA_LEN];
  uint8_t* reply_ = nullptr;
  uint32_t replyLen_ = 0;
  uint32_t replyDrep_ = 0;
  int mustFree_ = 0;
};

// Lets a NULL string count as an empty one when the packet is sized, in step with writeVarChar.
uint32_t varLen(const RPCVarChar* v) { return v != nullptr ? v->len : 0; }

void writeVarChar(ZwxNdrWriter& w, const RPCVarChar* v) {
  if (v == nullptr)
    w.varChar(0, nullptr);
  else
    w.varChar(v->len, rpcVarCharText(v));
}

// Chooses the element layout and its size allowance. Nothing in the list says which layout it
// holds, so the kind must match what the caller filled in.
enum class ElementKind { Plain, V101, V610 };

// Upper bounds for one written element, padding included. A field added to writeElement must be
// added here too, or a long list could outgrow its packet and be refused.
size_t elementAllowance(ElementKind k) {
  switch (k) {
    case ElementKind::V610: return 97;
    case ElementKind::V101: return 85;
    default: return 39;
  }
}

void writeElement(ZwxNdrWriter& w, ElementKind k, const RPCPropertyList* list, uint32_t i) {
  // The elements start right after the 4-byte lastIndex. The address is computed in bytes because
  // the list type is shared by all three layouts.
  const char* base = reinterpret_cast<const char*>(list) + 4;
  // An element ends with raw name bytes, so the next one could otherwise start at an odd offset.
  w.align(2);
  if (k == ElementKind::Plain) {
    RPCProperty e;
    // Copied out rather than read in place, so the element's address in the list needs no
    // particular alignment.
    memcpy(&e, base + i * sizeof(RPCProperty), sizeof e);
    w.u16(e.dsDataType);
    w.u16(e.dataLen);
    w.u16(e.scale);
    w.bytes(e.name, sizeof e.name);
  } else if (k == ElementKind::V101) {
    RPCPropertyV101 e;
    memcpy(&e, base + i * sizeof(RPCPropertyV101), sizeof e);
    w.u16(e.dsDataType);
    w.u16(e.dataLen);
    w.u16(e.scale);
    w.u16(e.prec);
    w.u32(e.reserved1);
    w.u32(e.reserved2);
    w.u16(e.propNameLen);
    w.bytes(e.propName, sizeof e.propName);
  } else {
    RPCPropertyV610 e;
    memcpy(&e, base + i * sizeof(RPCPropertyV610), sizeof e);
    w.u16(e.dsDataType);
    w.u16(e.dataLen);
    w.u16(e.scale);
    w.u16(e.prec);
    w.u32(e.reserved1);
    w.u32(e.reserved2);
    w.u16(e.propNameLen);
    w.u16(e.colNameLen);
    w.bytes(e.propName, sizeof e.propName);
    w.bytes(e.colName, sizeof e.colName);
  }
}

// The fixed fields of a create request in the order they are written. They take 24 bytes, which is
// the first term of the packet's bound.
struct CreateHeader {
  uint32_t clientRequestHandle;
  uint16_t exportType;
  uint16_t exportFormat;
  uint32_t w1;
  uint32_t w2;
  uint16_t s1;
  uint16_t s2;
  uint16_t numColumns;
  uint16_t rowLength;
};

// Shared by the three create stubs, which differ in operation number, element layout and number of
// strings. The strings go out in the order given, so their order in the braces is part of the
// protocol.
uint32_t createCall(uint32_t op, ElementKind kind, handle_t h, const CreateHeader& hd,
                    std::initializer_list<RPCVarChar*> strings, RPCPropertyList* list,
                    RPCVarChar* last, uint32_t* serverRequestHandle, uint32_t* status) {
  StubCall c(h, op);
  if (list == nullptr) c.fail(RPC_S_BAD_ARG);
  const uint32_t elements = list->lastIndex + 1;  // 0 elements: last index 0xFFFFFFFF
  // The element count is written twice as a 16-bit value, so 65535 is the most it can express.
  if (elements > 65535) c.fail(RPC_S_BAD_ARG);
  // Plain layout, three elements and fourteen NULL strings: 24 + 12 + 3 * 39 = 153, plus 14 * (0 +
  // 1 + 12) = 182, makes 335 bytes.
  size_t bound = 24 + kListAllowance + elements * elementAllowance(kind);
  for (const RPCVarChar* v : strings) bound += varLen(v) + 1 + kStringAllowance;
  bound += varLen(last) + 1 + kStringAllowance;
  if (uint32_t f = c.begin(bound)) c.fail(f);

  ZwxNdrWriter w(c.data(), c.bound());
  w.u32(hd.clientRequestHandle);
  w.u16(hd.exportType);
  w.u16(hd.exportFormat);
  w.u32(hd.w1);
  w.u32(hd.w2);
  w.u16(hd.s1);
  w.u16(hd.s2);
  w.u16(hd.numColumns);
  w.u16(hd.rowLength);
  for (const RPCVarChar* v : strings) writeVarChar(w, v);
  // The list goes out like a string: the maximum first, then the last index, then the actual
  // count. Maximum and count are equal here because the list is sent full.
  w.u16(static_cast<uint16_t>(elements));
  w.u32(list->lastIndex);
  w.u16(static_cast<uint16_t>(elements));
  for (uint32_t i = 0; i < elements; ++i) writeElement(w, kind, list, i);
  writeVarChar(w, last);
  // Checked once at the end instead of after each field. A request that did not fit is not sent.
  if (!w.ok()) c.fail(RPC_S_BAD_ARG);

  if (uint32_t st = c.call(w.length())) c.fail(st);
  ZwxNdrReader r(c.reply(), c.replyLen(), c.replyDrep());
  uint32_t handle = 0, stat = 0, result = 0;
  r.u32(&handle);
  r.u32(&stat);
  r.u32(&result);
  if (!r.ok()) c.fail(ZWX_FAULT_INVALID_BOUND);
  // The three words are held in locals by now, so the reply packet can go before the caller's
  // variables are set.
  c.release();
  if (serverRequestHandle != nullptr) *serverRequestHandle = handle;
  if (status != nullptr) *status = stat;
  return result;
}

// Replies of the form u32 status | u32 result.
uint32_t statusReply(StubCall& c, uint32_t* status) {
  // Shared by the send and destroy stubs. It releases the packets itself, so the caller must not
  // use the reply afterwards.
  ZwxNdrReader r(c.reply(), c.replyLen(), c.replyDrep());
  uint32_t stat = 0, result = 0;
  r.u32(&stat);
  r.u32(&result);
  // A reply too short for both words is raised as a fault, and *status keeps its old value.
  if (!r.ok()) c.fail(ZWX_FAULT_INVALID_BOUND);
  c.release();
  if (status != nullptr) *status = stat;
  return result;
}

}  // namespace

#ifdef ZWX_TEST_SEAMS
void zwxTestSetSar(zwx_test_sar_t sar) { g_testSar.store(sar); }
uint64_t zwxTestStubPacketCount() { return g_stubPackets.load(); }
#endif

// ---- transmitted form of a row buffer ---------------------------------------------------

void ZWX_SendBuff_to_xmit_rep(const ZWX_SendBuff* b, ZWX_SendBuffXmit** xmit) {
  // *xmit is NULL after any refusal, so the caller needs to test just that one value.
  if (xmit == nullptr) return;
  *xmit = nullptr;
  if (b == nullptr) return;
  // Counts in 32-bit arithmetic: an empty buffer has both indexes 0xFFFFFFFF.
  const uint32_t count = b->lastIndex + 1;
  const uint32_t capacity = b->maxIndex + 1;
  // A count of 5 with a capacity of 4 is refused, and so is a buffer that has a count but no data.
  // An empty buffer may have a NULL data pointer.
  if (count > capacity || capacity > 65535 || (count > 0 && b->data == nullptr)) return;
  auto* x = static_cast<ZWX_SendBuffXmit*>(
      RQMalloc(static_cast<size_t>(capacity) + 52, nullptr, __FILE__, __LINE__, "xmitBuffer"));
  if (x == nullptr) return;
  RQStampStorage(x, nullptr, __FILE__, __LINE__, "xmitBuffer");
  memcpy(x->header, b->header, sizeof x->header);
  x->lastIndex = b->lastIndex;
  x->maxIndex = b->maxIndex;
  // Room is taken for the whole capacity but only the used bytes are copied. An empty buffer skips
  // the copy, as its data may be NULL.
  if (count > 0)
    rpc__block_copy(b->data, reinterpret_cast<char*>(x) + offsetof(ZWX_SendBuffXmit, data),
                    count);
  *xmit = x;
}

void ZWX_SendBuff_free_xmit_rep(ZWX_SendBuffXmit* xmit) {
  if (xmit != nullptr) RQFree(xmit);
}

// ---- client stubs -------------------------------------------------------------------------

uint32_t ZWX_CreateExportRequest_csr(handle_t h, uint32_t crh, uint16_t type, uint16_t fmt,
                                     uint32_t w1, uint32_t w2, uint16_t s1, uint16_t s2,
                                     uint16_t ncols, uint16_t rowlen, RPCVarChar* v1,
                                     RPCVarChar* v2, RPCVarChar* v3, RPCVarChar* v4,
                                     RPCVarChar* v5, RPCVarChar* v6, RPCVarChar* v7,
                                     RPCVarChar* v8, RPCVarChar* v9, RPCVarChar* v10,
                                     RPCVarChar* v11, RPCVarChar* v12, RPCVarChar* v13,
                                     RPCPropertyList* list, RPCVarChar* last, uint32_t* srh,
                                     uint32_t* status) {
  return createCall(ZWX_OP_CreateExportRequest, ElementKind::Plain, h,
                    CreateHeader{crh, type, fmt, w1, w2, s1, s2, ncols, rowlen},
                    {v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13}, list, last, srh,
                    status);
}

uint32_t ZWX_CreateExportRequest_V101_csr(
    handle_t h, uint32_t crh, uint16_t type, uint16_t fmt, uint32_t w1, uint32_t w2,
    uint16_t s1, uint16_t s2, uint16_t ncols, uint16_t rowlen, RPCVarChar* v1, RPCVarChar* v2,
    RPCVarChar* v3, RPCVarChar* v4, RPCVarChar* v5, RPCVarChar* v6, RPCVarChar* v7,
    RPCVarChar* v8, RPCVarChar* v9, RPCVarChar* v10, RPCVarChar* v11, RPCVarChar* v12,
    RPCVarChar* v13, RPCPropertyList* list, RPCVarChar* last, uint32_t* srh,
    uint32_t* status) {
  return createCall(ZWX_OP_CreateExportRequest_V101, ElementKind::V101, h,
                    CreateHeader{crh, type, fmt, w1, w2, s1, s2, ncols, rowlen},
                    {v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13}, list, last, srh,
                    status);
}

uint32_t ZWX_CreateExportRequest_V610_csr(
    handle_t h, uint32_t crh, uint16_t type, uint16_t fmt, uint32_t w1, uint32_t w2,
    uint16_t s1, uint16_t s2, uint16_t ncols, uint16_t rowlen, RPCVarChar* v1, RPCVarChar* v2,
    RPCVarChar* v3, RPCVarChar* v4, RPCVarChar* v5, RPCVarChar* v6, RPCVarChar* v7,
    RPCVarChar* v8, RPCVarChar* v9, RPCVarChar* v10, RPCVarChar* v11, RPCVarChar* v12,
    RPCVarChar* v13, RPCVarChar* v14, RPCPropertyList* list, RPCVarChar* last, uint32_t* srh,
    uint32_t* status) {
  // This variant carries a fourteenth string before the list. The elements must be RPCPropertyV610
  // records.
  return createCall(ZWX_OP_CreateExportRequest_V610, ElementKind::V610, h,
                    CreateHeader{crh, type, fmt, w1, w2, s1, s2, ncols, rowlen},
                    {v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14}, list, last,
                    srh, status);
}

uint32_t ZWX_SendData_csr(handle_t h, ZWX_SendBuff* buff, uint32_t* status) {
  StubCall c(h, ZWX_OP_SendData);
  if (buff == nullptr) c.fail(RPC_S_BAD_ARG);
  // A last index of 99 means 100 bytes. An empty buffer wraps from 0xFFFFFFFF to 0 and is sent
  // with no data.
  const uint32_t count = buff->lastIndex + 1;
  const uint32_t capacity = buff->maxIndex + 1;
  if (count > capacity || capacity > 65535) c.fail(RPC_S_BAD_ARG);
  // Sized by the bytes in use and not by the capacity, so a large buffer holding few rows can
  // still fit on the stack.
  if (uint32_t f = c.begin(static_cast<size_t>(count) + 54)) c.fail(f);

  ZWX_SendBuffXmit* x = nullptr;
  ZWX_SendBuff_to_xmit_rep(buff, &x);
  if (x == nullptr) c.fail(RPC_S_NO_MEMORY);
  ZwxNdrWriter w(c.data(), c.bound());
  // The capacity was limited to 65535 above, so the cast to 16 bits loses nothing.
  w.u16(static_cast<uint16_t>(capacity));
  for (uint32_t word : x->header) w.u32(word);
  w.u32(x->lastIndex);
  w.u32(x->maxIndex);
  w.u16(static_cast<uint16_t>(count));
  w.bytes(reinterpret_cast<const char*>(x) + offsetof(ZWX_SendBuffXmit, data), count);
  // Freed before the check below, because fail() releases the packets of the call but knows
  // nothing of this storage.
  ZWX_SendBuff_free_xmit_rep(x);
  if (!w.ok()) c.fail(RPC_S_BAD_ARG);

  if (uint32_t st = c.call(w.length())) c.fail(st);
  return statusReply(c, status);
}

uint32_t ZWX_DestroyExportRequest_csr(handle_t h, uint32_t serverRequestHandle,
                                      uint32_t* status) {
  StubCall c(h, ZWX_OP_DestroyExportRequest);
  // The request is a single word, so 4 bytes hold it exactly.
  if (uint32_t f = c.begin(4)) c.fail(f);
  ZwxNdrWriter w(c.data(), c.bound());
  w.u32(serverRequestHandle);
  if (uint32_t st = c.call(w.length())) c.fail(st);
  return statusReply(c, status);
}

uint32_t ZWX_QueryServerInfo_csr(handle_t h, uint16_t* level, uint32_t* word1, uint32_t* word2,
                                 uint32_t* word3, RPCVarChar* text, uint32_t* status) {
  StubCall c(h, ZWX_OP_QueryServerInfo);
  // The text is sent with its NUL, so a length of 65534 gives a count of 65535, the largest a
  // 16-bit field can hold.
  if (text == nullptr || text->len > 65534) c.fail(RPC_S_BAD_ARG);
  // The 11 covers MAX, two bytes of padding, the 4-byte len, COUNT and the NUL. A length of 255
  // needs 266 bytes.
  if (uint32_t f = c.begin(static_cast<size_t>(text->len) + 11)) c.fail(f);
  ZwxNdrWriter w(c.data(), c.bound());
  writeVarChar(w, text);
  if (!w.ok()) c.fail(RPC_S_BAD_ARG);

  if (uint32_t st = c.call(w.length())) c.fail(st);
  ZwxNdrReader r(c.reply(), c.replyLen(), c.replyDrep());
  uint16_t lvl = 0;
  uint32_t a = 0, b = 0, d = 0, stat = 0, result = 0;
  r.u16(&lvl);
  r.u32(&a);
  r.u32(&b);
  r.u32(&d);
  // The text comes back into the caller's record: no more than the request offered.
  const uint32_t offered = text->len + 1;
  // The text length on entry stands for the room in the caller's record. With 255, at most 256
  // characters are accepted, so the caller must not claim more than it has.
  char* chars = rpcVarCharText(text);
  uint16_t count = 0;
  uint32_t len = 0;
  r.varChar(offered, chars, &count, &len);
  // The characters can end at any offset, so the reader moves to the next multiple of 4 where the
  // status lies.
  r.align(4);
  r.u32(&stat);
  r.u32(&result);
  // When this raises, the caller's characters may already have been overwritten, but text->len and
  // the other outputs are unchanged.
  if (!r.ok()) c.fail(ZWX_FAULT_INVALID_BOUND);
  c.release();
  // The last of the COUNT characters is the terminator's place, whatever the proxy put there.
  const size_t keep = count > 0 ? count - 1u : 0u;
  // The len in the reply is not used. "PX1" with its NUL has COUNT 4, so 3 characters are kept.
  // Four characters without a NUL also keep 3, and the fourth gives way to the NUL. COUNT 0 gives
  // an empty text.
  text->len = static_cast<uint32_t>(strnlen(chars, keep));
  chars[text->len] = '\0';
  // Set after the whole reply has been read, so a caller sees all the values or none. A NULL
  // pointer skips that value.
  if (level != nullptr) *level = lvl;
  if (word1 != nullptr) *word1 = a;
  if (word2 != nullptr) *word2 = b;
  if (word3 != nullptr) *word3 = d;
  if (status != nullptr) *status = stat;
  return result;
}

// ---- client entries -----------------------------------------------------------------------

uint32_t ZWX_CreateExportRequest(handle_t h, uint32_t crh, uint16_t type, uint16_t fmt,
                                 uint32_t w1, uint32_t w2, uint16_t s1, uint16_t s2,
                                 uint16_t ncols, uint16_t rowlen, RPCVarChar* v1, RPCVarChar* v2,
                                 RPCVarChar* v3, RPCVarChar* v4, RPCVarChar* v5, RPCVarChar* v6,
                                 RPCVarChar* v7, RPCVarChar* v8, RPCVarChar* v9,
                                 RPCVarChar* v10, RPCVarChar* v11, RPCVarChar* v12,
                                 RPCVarChar* v13, RPCPropertyList* list, RPCVarChar* last,
                                 uint32_t* srh, uint32_t* status) {
  // The entries add nothing to the stubs' behaviour: a fault raised in a stub passes through here
  // to the caller.
  return epv()->ZWX_CreateExportRequest(h, crh, type, fmt, w1, w2, s1, s2, ncols, rowlen, v1, v2,
                                        v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, list,
                                        last, srh, status);
}

uint32_t ZWX_SendData(handle_t h, ZWX_SendBuff* buff, uint32_t* status) {
  return epv()->ZWX_SendData(h, buff, status);
}

uint32_t ZWX_DestroyExportRequest(handle_t h, uint32_t serverRequestHandle, uint32_t* status) {
  return epv()->ZWX_DestroyExportRequest(h, serverRequestHandle, status);
}

uint32_t ZWX_QueryServerInfo(handle_t h, uint16_t* level, uint32_t* word1, uint32_t* word2,
                             uint32_t* word3, RPCVarChar* text, uint32_t* status) {
  // text is both input and output, so its length must be set again before the same record is used
  // for another query.
  return epv()->ZWX_QueryServerInfo(h, level, word1, word2, word3, text, status);
}

uint32_t ZWX_CreateExportRequest_V101(
    handle_t h, uint32_t crh, uint16_t type, uint16_t fmt, uint32_t w1, uint32_t w2,
    uint16_t s1, uint16_t s2, uint16_t ncols, uint16_t rowlen, RPCVarChar* v1, RPCVarChar* v2,
    RPCVarChar* v3, RPCVarChar* v4, RPCVarChar* v5, RPCVarChar* v6, RPCVarChar* v7,
    RPCVarChar* v8, RPCVarChar* v9, RPCVarChar* v10, RPCVarChar* v11, RPCVarChar* v12,
    RPCVarChar* v13, RPCPropertyList* list, RPCVarChar* last, uint32_t* srh,
    uint32_t* status) {
  // The list is passed on untouched and must hold RPCPropertyV101 elements, since the stub behind
  // this entry reads it with that layout.
  return epv()->ZWX_CreateExportRequest_V101(h, crh, type, fmt, w1, w2, s1, s2, ncols, rowlen,
                                             v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12,
                                             v13, list, last, srh, status);
}

uint32_t ZWX_CreateExportRequest_V610(
    handle_t h, uint32_t crh, uint16_t type, uint16_t fmt, uint32_t w1, uint32_t w2,
    uint16_t s1, uint16_t s2, uint16_t ncols, uint16_t rowlen, RPCVarChar* v1, RPCVarChar* v2,
    RPCVarChar* v3, RPCVarChar* v4, RPCVarChar* v5, RPCVarChar* v6, RPCVarChar* v7,
    RPCVarChar* v8, RPCVarChar* v9, RPCVarChar* v10, RPCVarChar* v11, RPCVarChar* v12,
    RPCVarChar* v13, RPCVarChar* v14, RPCPropertyList* list, RPCVarChar* last, uint32_t* srh,
    uint32_t* status) {
  return epv()->ZWX_CreateExportRequest_V610(h, crh, type, fmt, w1, w2, s1, s2, ncols, rowlen,
                                             v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12,
                                             v13, v14, list, last, srh, status);
}
