// Client side of the warehouse proxy's remote interface ZWX_EXPORT_SERVER_v100: the interface
// record, the records as the caller holds them, the client entries and their stubs.
//
// How a caller invokes an operation:
//  1. Every entry takes the binding handle first and returns the operation's function result
//     (0: the call went through; the proxy's own status is the u32 out-argument `status`).
//  2. A communication failure, a reply that does not decode (a count above its capacity or
//     past the bytes received: 0x1C000007) or storage that cannot be had is raised as a fault
//     (EXC1__Raise) into the caller's exception frame, after the stub has released every
//     packet it took. Call the entries only inside a frame: zwxRpcFrame below, or EXC1_Thread.
//  3. Several threads may call at once, each on its own binding handle.
//
// Wire form (offsets from the first byte after the packet header; u16 aligned to 2, u32 to 4,
// padding 0; the sender's representation, converted by the receiver):
//   RPCVarChar       u16 MAX = len+1 | u32 len | u16 COUNT = len+1 | COUNT chars, NUL included
//   RPCPropertyList  u16 MAX = last+1 | u32 last index | u16 COUNT = last+1 | COUNT elements,
//                    each starting aligned to 2, its fields aligned as usual; name arrays whole
//   create (0, 4, 5) 0 u32 clientRequestHandle | 4 u16 export type | 6 u16 export format |
//                    8 u32 | 12 u32 | 16 u16 | 18 u16 | 20 u16 columns | 22 u16 row length |
//                    13 (op 0, 4) or 14 (op 5) RPCVarChar | RPCPropertyList | RPCVarChar
//   op 1 SendData    0 u16 MAX = maxIndex+1 | 4 ten u32 header words | 44 u32 lastIndex |
//                    48 u32 maxIndex | 52 u16 COUNT = lastIndex+1 | 54 the data bytes
//   op 2 Destroy     0 u32 serverRequestHandle
//   op 3 Query       0 RPCVarChar (in, out)
// Replies: the [out] arguments in order, then the u32 function result.
//   ops 0, 4, 5      u32 serverRequestHandle | u32 status | u32 result
//   ops 1, 2         u32 status | u32 result
//   op 3             0 u16 level | 4 u32 word1 | 8 u32 word2 | 12 u32 word3 | 16 RPCVarChar text
//                    (COUNT at most the request's len+1) | aligned 4: u32 status | u32 result
#ifndef ZWX_PROXY_ZWX_EXPORT_SERVER_H
#define ZWX_PROXY_ZWX_EXPORT_SERVER_H

#include <stddef.h>
#include <stdint.h>

#include "hostfw/exc1.h"
#include "hostfw/ncs_rpc.h"

// Fault of a received count above its capacity or past the bytes received.
#define ZWX_FAULT_INVALID_BOUND 0x1C000007u

enum ZWX_ExportServerOp : uint32_t {
  ZWX_OP_CreateExportRequest = 0,
  ZWX_OP_SendData = 1,
  ZWX_OP_DestroyExportRequest = 2,
  ZWX_OP_QueryServerInfo = 3,
  ZWX_OP_CreateExportRequest_V101 = 4,
  ZWX_OP_CreateExportRequest_V610 = 5,
};

// Flag of header word 5 of a ZWX_SendBuff: the last buffer of a request.
#define ZWX_SENDBUFF_LAST 0x80000000u

extern const rpc_if_spec_t ZWX_EXPORT_SERVER_v100_if_spec;

// ---- records as the caller holds them --------------------------------------------------

// A string argument: len, then len characters and a NUL. Storage holds len + 8 bytes
// (RQDataExporterClient::buildRPCVarChar makes it); read the characters through text, which
// runs past the declared array into that storage.
struct RPCVarChar {
  uint32_t len;
  char text[4];
};

// The characters of a string argument, read and written through the record's storage.
inline char* rpcVarCharText(RPCVarChar* v) {
  return reinterpret_cast<char*>(v) + offsetof(RPCVarChar, text);
}
inline const char* rpcVarCharText(const RPCVarChar* v) {
  return reinterpret_cast<const char*>(v) + offsetof(RPCVarChar, text);
}

struct RPCPropertyV610 {
  uint16_t dsDataType;
  uint16_t dataLen;
  uint16_t scale;
  uint16_t prec;
  uint32_t reserved1;  // 0
  uint32_t reserved2;  // 0
  uint16_t propNameLen;
  uint16_t colNameLen;
  char propName[64];
  char colName[10];
};

struct RPCPropertyV101 {
  uint16_t dsDataType;
  uint16_t dataLen;
  uint16_t scale;
  uint16_t prec;
  uint32_t reserved1;
  uint32_t reserved2;
  uint16_t propNameLen;
  char propName[64];
};

// Operation 0 only; the library never fills one.
struct RPCProperty {
  uint16_t dsDataType;
  uint16_t dataLen;
  uint16_t scale;
  char name[32];
};

static_assert(sizeof(RPCPropertyV610) == 96, "V610 element layout");
static_assert(sizeof(RPCPropertyV101) == 84, "V101 element layout");
static_assert(sizeof(RPCProperty) == 38, "property element layout");

// The create request's column list: last index (elements - 1), then the elements, which
// start 4 bytes in (storage 4 + n * element size, zero-filled).
struct RPCPropertyList {
  uint32_t lastIndex;
};

inline RPCPropertyV610* rpcPropertiesV610(RPCPropertyList* l) {
  return reinterpret_cast<RPCPropertyV610*>(reinterpret_cast<char*>(l) + 4);
}
inline RPCPropertyV101* rpcPropertiesV101(RPCPropertyList* l) {
  return reinterpret_cast<RPCPropertyV101*>(reinterpret_cast<char*>(l) + 4);
}
inline RPCProperty* rpcProperties(RPCPropertyList* l) {
  return reinterpret_cast<RPCProperty*>(reinterpret_cast<char*>(l) + 4);
}

// One row buffer as presented: header words (5 flags, 8 serverRequestHandle, 9 rows; the
// others 0), last and highest index of the data (both its length - 1), the data bytes.
struct ZWX_SendBuff {
  uint32_t header[10];
  uint32_t lastIndex;
  uint32_t maxIndex;
  char* data;
};

// The transmitted form: the twelve words, then the data bytes (storage maxIndex + 53).
struct ZWX_SendBuffXmit {
  uint32_t header[10];
  uint32_t lastIndex;
  uint32_t maxIndex;
  unsigned char data[4];
};

// The proxy's server information as the caller keeps it; name is an owned copy of the text.
struct ZWX_PREF_SERVERINFO {
  int16_t level;
  uint32_t word1;
  uint32_t word2;
  uint32_t word3;
  char* name;
};

// Makes the transmitted form of a row buffer (stamped "xmitBuffer", zero-filled); *xmit is
// NULL when storage cannot be had or the indexes do not describe a buffer that can travel
// (lastIndex above maxIndex, more than 65535 bytes).
void ZWX_SendBuff_to_xmit_rep(const ZWX_SendBuff* presented, ZWX_SendBuffXmit** xmit);
void ZWX_SendBuff_free_xmit_rep(ZWX_SendBuffXmit* xmit);

// ---- client entries, in operation order -------------------------------------------------

// Operations 0 and 4 take thirteen strings before the column list, operation 5 fourteen.
typedef uint32_t ZWX_CreateExportRequest_fn(
    handle_t h, uint32_t clientRequestHandle, uint16_t exportType, uint16_t exportFormat,
    uint32_t w1, uint32_t w2, uint16_t s1, uint16_t s2, uint16_t numColumns, uint16_t rowLength,
    RPCVarChar* v1, RPCVarChar* v2, RPCVarChar* v3, RPCVarChar* v4, RPCVarChar* v5,
    RPCVarChar* v6, RPCVarChar* v7, RPCVarChar* v8, RPCVarChar* v9, RPCVarChar* v10,
    RPCVarChar* v11, RPCVarChar* v12, RPCVarChar* v13, RPCPropertyList* list, RPCVarChar* last,
    uint32_t* serverRequestHandle, uint32_t* status);
typedef ZWX_CreateExportRequest_fn ZWX_CreateExportRequest_V101_fn;
typedef uint32_t ZWX_CreateExportRequest_V610_fn(
    handle_t h, uint32_t clientRequestHandle, uint16_t exportType, uint16_t exportFormat,
    uint32_t w1, uint32_t w2, uint16_t s1, uint16_t s2, uint16_t numColumns, uint16_t rowLength,
    RPCVarChar* v1, RPCVarChar* v2, RPCVarChar* v3, RPCVarChar* v4, RPCVarChar* v5,
    RPCVarChar* v6, RPCVarChar* v7, RPCVarChar* v8, RPCVarChar* v9, RPCVarChar* v10,
    RPCVarChar* v11, RPCVarChar* v12, RPCVarChar* v13, RPCVarChar* v14, RPCPropertyList* list,
    RPCVarChar* last, uint32_t* serverRequestHandle, uint32_t* status);

ZWX_CreateExportRequest_fn ZWX_CreateExportRequest;
uint32_t ZWX_SendData(handle_t h, ZWX_SendBuff* buff, uint32_t* status);
uint32_t ZWX_DestroyExportRequest(handle_t h, uint32_t serverRequestHandle, uint32_t* status);
// text is [in,out]: the reply's text comes back into it and may not be longer than the text
// offered (the library offers an empty text). The received characters are NUL-terminated and
// text->len becomes their number before the first NUL.
uint32_t ZWX_QueryServerInfo(handle_t h, uint16_t* level, uint32_t* word1, uint32_t* word2,
                             uint32_t* word3, RPCVarChar* text, uint32_t* status);
ZWX_CreateExportRequest_V101_fn ZWX_CreateExportRequest_V101;
ZWX_CreateExportRequest_V610_fn ZWX_CreateExportRequest_V610;

// ---- the client operation table and its stubs ------------------------------------------

typedef decltype(ZWX_SendData) ZWX_SendData_fn;
typedef decltype(ZWX_DestroyExportRequest) ZWX_DestroyExportRequest_fn;
typedef decltype(ZWX_QueryServerInfo) ZWX_QueryServerInfo_fn;

struct ZWX_EXPORT_SERVER_v100_epv_t {
  ZWX_CreateExportRequest_fn* ZWX_CreateExportRequest;
  ZWX_SendData_fn* ZWX_SendData;
  ZWX_DestroyExportRequest_fn* ZWX_DestroyExportRequest;
  ZWX_QueryServerInfo_fn* ZWX_QueryServerInfo;
  ZWX_CreateExportRequest_V101_fn* ZWX_CreateExportRequest_V101;
  ZWX_CreateExportRequest_V610_fn* ZWX_CreateExportRequest_V610;
};

extern const ZWX_EXPORT_SERVER_v100_epv_t ZWX_EXPORT_SERVER_v100_client_epv;

// The stubs take the entries' arguments.
ZWX_CreateExportRequest_fn ZWX_CreateExportRequest_csr;
ZWX_SendData_fn ZWX_SendData_csr;
ZWX_DestroyExportRequest_fn ZWX_DestroyExportRequest_csr;
ZWX_QueryServerInfo_fn ZWX_QueryServerInfo_csr;
ZWX_CreateExportRequest_V101_fn ZWX_CreateExportRequest_V101_csr;
ZWX_CreateExportRequest_V610_fn ZWX_CreateExportRequest_V610_csr;

// ---- calling inside an exception frame ---------------------------------------------------

// Runs call() (which returns a function result) inside an RPC exception frame; returns its
// result, or the status of a fault raised during it.
template <class Call>
uint32_t zwxRpcFrame(Call&& call) {
  struct Ctx {
    Call* call;
    uint32_t result;
  } ctx{&call, 0};
  uint32_t fault = EXC1_Thread(
      EXC1_FRAME_RPC, [](void* arg) {
        Ctx* c = static_cast<Ctx*>(arg);
        c->result = (*c->call)();
      },
      &ctx);
  return fault != 0 ? fault : ctx.result;
}

#ifdef ZWX_TEST_SEAMS
// Replaces rpc__sar for the stubs of this interface (NULL: the runtime again). Tests see the
// request exactly as built and answer with chosen bytes and representation.
typedef void (*zwx_test_sar_t)(handle_t h, const rpc_if_spec_t* ifspec, uint32_t opnum,
                               uint8_t* request, uint32_t requestLen, uint8_t* replyArea,
                               uint32_t replyMax, uint8_t** reply, uint32_t* replyLen,
                               uint32_t* replyDrep, int* mustFree, uint32_t* st);
void zwxTestSetSar(zwx_test_sar_t sar);
// Request packets the stubs took from the runtime (rpc__alloc_pkt) since the process began.
uint64_t zwxTestStubPacketCount();
#endif

#endif
