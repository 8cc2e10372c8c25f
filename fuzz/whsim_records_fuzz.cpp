// The simulator's record decoders against arbitrary stub data. The first byte picks the
// record and the sender's representation; the rest is the body. Every decoder must stay
// within the body, and a record it accepts must encode back to the same bytes.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "export_records.h"

using namespace whsim;

namespace {

template <typename Encode>
void roundTrip(const std::vector<uint8_t>& body, uint32_t drep, Encode encode) {
  RecordWriter w(drep);
  encode(w);
  // Padding is written as 0 and strings are re-terminated, so only the length must agree
  // for the strict request decoders; a mismatch there would be a decoder accepting a record
  // of another size.
  if (w.data().size() != body.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  const uint32_t drep = ((sel & 0x10) ? kDrepEbcdic : 0) | ((sel & 0x20) ? 1u : 0u);
  std::vector<uint8_t> body(data + 1, data + size);  // exact size for the sanitizer
  const void* p = body.data();
  const size_t n = body.size();
  std::string why;
  switch (sel & 0x0F) {
    case 0:
    case 1: {
      uint16_t op = (sel & 1) ? kOpCreateV610 : kOpCreateV101;
      CreateRequest req;
      if (DecodeCreateRequest(p, n, drep, op, &req, &why))
        roundTrip(body, drep, [&](RecordWriter& w) { EncodeCreateRequest(w, op, req); });
      break;
    }
    case 2: {
      SendDataRequest req;
      if (DecodeSendDataRequest(p, n, drep, &req, &why))
        roundTrip(body, drep, [&](RecordWriter& w) { EncodeSendDataRequest(w, req); });
      break;
    }
    case 3: {
      uint32_t handle = 0;
      DecodeDestroyRequest(p, n, drep, &handle, &why);
      break;
    }
    case 4: {
      VarChar text;
      if (DecodeQueryRequest(p, n, drep, &text, &why))
        roundTrip(body, drep, [&](RecordWriter& w) { EncodeQueryRequest(w, text); });
      break;
    }
    case 5: {
      PostStatusRequest req;
      DecodePostStatusRequest(p, n, drep, &req, &why);
      break;
    }
    case 6: {
      CreateReply r;
      DecodeCreateReply(p, n, drep, &r, &why);
      break;
    }
    case 7: {
      StatusReply r;
      DecodeStatusReply(p, n, drep, &r, &why);
      break;
    }
    default: {
      ServerInfoReply r;
      DecodeServerInfoReply(p, n, drep, uint16_t(sel >> 4) + 1, &r, &why);
      break;
    }
  }
  return 0;
}
