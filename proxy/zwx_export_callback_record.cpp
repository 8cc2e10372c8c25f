// The one decoder of the ZWX_PostStatus request record, apart from the dispatch so that it
// can be fuzzed on its own.
#include <stddef.h>
#include <string.h>

#include "proxy/zwx_export_callback.h"
#include "proxy/zwx_ndr.h"

uint32_t ZWX_DecodePostStatus(const uint8_t* req, uint32_t len, uint32_t senderDrep,
                              ZWX_PostStatusArgs* args, RPCVarChar** textOut) {
  *textOut = nullptr;
  ZwxNdrReader r(req, len, senderDrep);
  uint16_t s1 = 0, s2 = 0, max = 0, count = 0;
  uint32_t textLen = 0;
  r.u32(&args->clientRequestHandle);
  r.u32(&args->infoFlags);
  r.u32(&args->word1);
  r.u16(&s1);
  r.u16(&s2);
  r.u32(&args->routeStatus);
  r.u32(&args->word2);
  r.u32(&args->word3);
  r.u16(&max);
  r.u32(&textLen);
  r.u16(&count);
  args->short1 = static_cast<int16_t>(s1);
  args->short2 = static_cast<int16_t>(s2);
  // COUNT is held against the capacity and against the bytes that arrived; len may not
  // claim more characters than were sent.
  if (!r.checkCount(count, max) || count > r.remaining() || textLen > count)
    return ZWX_FAULT_INVALID_BOUND;

  RPCVarChar* text = static_cast<RPCVarChar*>(rpc__malloc(max + 7u));
  if (text == nullptr) return RPC_S_NO_MEMORY;
  memset(text, 0, max + 7u);
  text->len = textLen;
  // The characters run past the declared array into the storage taken for them.
  char* out = rpcVarCharText(text);
  if (!r.chars(out, count)) {
    rpc__free(text);
    return ZWX_FAULT_INVALID_BOUND;
  }
  out[count] = '\0';  // the text ends within what was received
  *textOut = text;
  return 0;
}
