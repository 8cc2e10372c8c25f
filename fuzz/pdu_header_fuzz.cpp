// The PDU header codec and the listener's request check against arbitrary datagrams: never a read past the bytes given, and a
// header it accepts encodes back to the same fields.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "ncs_pdu.h"

using namespace hostfw::ncs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that the sanitizer sees any read beyond the datagram.
  std::vector<uint8_t> in(data, data + size);
  PduHeader h;
  // The listener's reading of a request datagram: its body always lies within it.
  PduHeader req;
  if (decodeRequest(in.data(), in.size(), &req) &&
      (req.ptype != kPduRequest || in.size() < kHdrLen + size_t(req.bodyLen)))
    __builtin_trap();
  if (!decodeHeader(in.data(), in.size(), &h)) return 0;
  if (in.size() < kHdrLen) __builtin_trap();
  // What the listener checks before it touches the body.
  if (size_t(h.bodyLen) <= in.size() - kHdrLen && h.bodyLen > 0) {
    volatile uint8_t last = in[kHdrLen + h.bodyLen - 1];
    (void)last;
  }
  uint8_t out[kHdrLen];
  encodeHeader(h, out);
  PduHeader again;
  if (!decodeHeader(out, sizeof out, &again)) __builtin_trap();
  if (again.ptype != h.ptype || again.drep != h.drep || again.seq != h.seq ||
      again.opnum != h.opnum || again.bodyLen != h.bodyLen || again.ifVers != h.ifVers ||
      again.authProto != h.authProto || again.authProto != in[78] ||
      memcmp(&again.activity, &h.activity, sizeof h.activity) != 0)
    __builtin_trap();
  return 0;
}
