// The listener's at-most-once record against arbitrary sequences of requests (activity,
// caller, sequence, operation, length: all outside input): its bounds hold, and a call it let
// run and kept is never let run again while it is kept.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "ncs_net.h"
#include "ncs_pdu.h"
#include "ncs_reply_store.h"

using namespace hostfw::ncs;

// What the store needs of the rest of the runtime.
namespace hostfw {
namespace ncs {
Counters& counters() {
  static Counters c;
  return c;
}
}  // namespace ncs
}  // namespace hostfw
extern "C" int uuid__equal(const ncs_uuid_t* a, const ncs_uuid_t* b) {
  return memcmp(a, b, sizeof *a) == 0;
}
extern "C" void rpc__free_pkt(uint8_t* pkt) { free(pkt - kHdrLen); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  ReplyStore store;
  const size_t maxEntries = 1 + data[0] % 16;
  const size_t maxBytes = size_t(data[1]) * 64;
  store.Configure(maxEntries, maxBytes);
  uint64_t now = 0;
  for (size_t i = 2; i + 5 <= size; i += 5) {
    const uint8_t* p = data + i;
    CallKey key{};
    key.activity.time_high = p[0] & 7;   // few activities, so that they repeat
    key.peerPort = uint16_t(p[1] & 3);  // and few callers
    const uint32_t seq = p[2] & 7;
    const uint16_t op = p[3] & 1;
    const uint16_t len = uint16_t(p[4] & 0x3F);
    std::shared_ptr<const ReplyPdu> kept;
    ReplyStore::Verdict v = store.Admit(key, seq, op, len, ++now, &kept);
    if (v == ReplyStore::Verdict::kAnswer && (!kept || kept->size() < kHdrLen)) __builtin_trap();
    if (v == ReplyStore::Verdict::kRun) {
      std::unique_ptr<ReplyPdu> reply(new ReplyPdu);
      reply->resizeSmall(kHdrLen + len);
      store.Finish(key, seq, std::move(reply), ++now);
      // A resend of what just finished is answered or dropped, never run again.
      std::shared_ptr<const ReplyPdu> again;
      ReplyStore::Verdict w = store.Admit(key, seq, op, len, ++now, &again);
      if (w == ReplyStore::Verdict::kRun || w == ReplyStore::Verdict::kMismatch)
        __builtin_trap();
    }
    if (store.entries() > maxEntries) __builtin_trap();
    if (store.bytes() > maxBytes) __builtin_trap();
  }
  return 0;
}
