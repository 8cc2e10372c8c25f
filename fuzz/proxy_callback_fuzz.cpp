// The callback stub's record decoder against arbitrary stub data. The first byte picks the
// sender's representation; the rest is the body. A record must be refused with the count
// fault or decoded into a text that ends within the storage the decoder took for it.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "hostfw/ncs_rpc.h"
#include "proxy/zwx_export_callback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t drep = ((data[0] & 0x10) ? 0x10u : 0u) | ((data[0] & 0x20) ? 1u : 0u);
  std::vector<uint8_t> body(data + 1, data + size);  // exact size for the sanitizer
  ZWX_PostStatusArgs args;
  RPCVarChar* text = nullptr;
  uint32_t r = ZWX_DecodePostStatus(body.data(), static_cast<uint32_t>(body.size()), drep, &args,
                                    &text);
  if (r != 0) {
    if (text != nullptr || r != ZWX_FAULT_INVALID_BOUND) __builtin_trap();
    return 0;
  }
  if (text == nullptr || body.size() < 38) __builtin_trap();
  uint16_t max, count;
  memcpy(&max, &body[28], 2);
  memcpy(&count, &body[36], 2);
  if ((drep & 0x0Fu) == 0) {
    max = __builtin_bswap16(max);
    count = __builtin_bswap16(count);
  }
  const char* chars = reinterpret_cast<const char*>(text) + offsetof(RPCVarChar, text);
  // The text ends at or before the received characters, within MAX + 7 bytes.
  if (count > max || 38u + count > body.size() || text->len > count) __builtin_trap();
  if (strnlen(chars, count + 1u) > count) __builtin_trap();
  rpc__free(text);
  return 0;
}
