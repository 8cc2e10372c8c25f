// The export server stubs' reply decoders against arbitrary replies. Built once per decoder
// (PROXY_FUZZ_REPLY: 1 create, 2 status of send/destroy, 3 server information). The first
// byte picks the replier's representation (and, for server information, the text offered);
// the rest is the reply, delivered in a packet of exactly its size so that any read past it
// is caught. Every outcome must be a result or the invalid-bound fault, never a crash, and
// the packets must be released either way (leak check).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "proxy/zwx_export_server.h"

namespace {

const uint8_t* g_data = nullptr;
size_t g_size = 0;
uint32_t g_drep = 0;

void fuzzSar(handle_t, const rpc_if_spec_t*, uint32_t, uint8_t*, uint32_t, uint8_t*, uint32_t,
             uint8_t** reply, uint32_t* replyLen, uint32_t* replyDrep, int* mustFree,
             uint32_t* st) {
  uint8_t* p = rpc__alloc_pkt(static_cast<uint32_t>(g_size));
  if (g_size > 0) memcpy(p, g_data, g_size);
  *reply = p;
  *mustFree = 1;
  *replyLen = static_cast<uint32_t>(g_size);
  *replyDrep = g_drep;
  *st = 0;
}

struct VarCharBox {
  explicit VarCharBox(uint32_t len) : storage(len + 8, 'o') {
    memcpy(storage.data(), &len, 4);
    storage[4 + len] = 0;
  }
  RPCVarChar* get() { return reinterpret_cast<RPCVarChar*>(storage.data()); }
  std::vector<uint8_t> storage;
};

rpc_handle_rec g_handle{RPC_PKT_HDR_LEN};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static bool installed = (zwxTestSetSar(fuzzSar), true);
  (void)installed;
  const uint8_t sel = data[0];
  g_drep = (sel & 0x01) | ((sel & 0x02) << 3);  // big/little endian, ASCII/EBCDIC
  g_data = data + 1;
  g_size = size - 1;
  handle_t h = &g_handle;
  uint32_t result = 0;
#if PROXY_FUZZ_REPLY == 1
  VarCharBox s(0);
  std::vector<uint32_t> list(1 + 24, 0);  // one V610 element
  uint32_t srh = 0, st = 0;
  RPCVarChar* v = s.get();
  result = zwxRpcFrame([&] {
    return ZWX_CreateExportRequest_V610(h, 1, 2, 2, 0, 0, 0, 0, 1, 4, v, v, v, v, v, v, v, v, v,
                                        v, v, v, v, v,
                                        reinterpret_cast<RPCPropertyList*>(list.data()), v,
                                        &srh, &st);
  });
#elif PROXY_FUZZ_REPLY == 2
  uint32_t st = 0;
  if ((sel & 0x04) != 0) {
    char row[8] = {};
    ZWX_SendBuff b{};
    b.lastIndex = b.maxIndex = 7;
    b.data = row;
    result = zwxRpcFrame([&] { return ZWX_SendData(h, &b, &st); });
  } else {
    result = zwxRpcFrame([&] { return ZWX_DestroyExportRequest(h, 5, &st); });
  }
#else
  const uint32_t offered = (sel >> 2) & 0x1F;  // texts of 0 to 31 characters
  VarCharBox text(offered);
  uint16_t level = 0;
  uint32_t a = 0, b = 0, c = 0, st = 0;
  result = zwxRpcFrame([&] {
    return ZWX_QueryServerInfo(h, &level, &a, &b, &c, text.get(), &st);
  });
  if (result == 0 && text.get()->len > offered) __builtin_trap();
#endif
  (void)result;
  return 0;
}
