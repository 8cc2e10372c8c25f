// The listener's at-most-once record against arbitrary sequences of requests (activity,
// caller, sequence, operation, length, and the time between them: all outside input): its
// bounds hold, and a call that ran is never let run again within its keep time, however the
// store is filled meanwhile.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <memory>
#include <tuple>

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
namespace hostfw {
namespace ncs {
size_t pktFootprint(const uint8_t*) { return 0; }  // only small replies here
}  // namespace ncs
}  // namespace hostfw

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  ReplyStore store;
  const size_t maxEntries = 1 + data[0] % 16;
  const size_t maxBytes = size_t(data[1]) * 64;
  const uint64_t keepMs = data[2] % 32;
  store.Configure(maxEntries, maxBytes, keepMs);
  // Per caller: the last sequence that ran and when it was last used.
  std::map<std::tuple<uint32_t, uint16_t>, std::pair<uint32_t, uint64_t>> ran;
  uint64_t now = 0;
  for (size_t i = 3; i + 5 <= size; i += 5) {
    const uint8_t* p = data + i;
    CallKey key{};
    key.activity.time_high = p[0] & 7;   // few activities, so that they repeat
    key.peerPort = uint16_t(p[1] & 3);  // and few callers
    now += p[1] >> 4;                   // time passes, or not
    const uint32_t seq = p[2] & 7;
    const uint16_t op = p[3] & 1;
    const uint16_t len = uint16_t(p[4] & 0x3F);
    const auto who = std::make_tuple(key.activity.time_high, key.peerPort);
    std::shared_ptr<const ReplyPdu> kept;
    ReplyStore::Verdict v = store.Admit(key, seq, op, len, now, &kept);
    if (v == ReplyStore::Verdict::kAnswer && (!kept || kept->size() < kHdrLen)) __builtin_trap();
    auto last = ran.find(who);
    if (v == ReplyStore::Verdict::kRun && last != ran.end() && last->second.first == seq &&
        now < last->second.second + keepMs)
      __builtin_trap();  // ran again within its keep time
    if (v == ReplyStore::Verdict::kAnswer && last != ran.end()) last->second.second = now;
    if (v == ReplyStore::Verdict::kRun) {
      std::unique_ptr<ReplyPdu> reply(new ReplyPdu);
      reply->resizeSmall(kHdrLen + len);
      store.Finish(key, seq, std::move(reply), now);
      ran[who] = std::make_pair(seq, now);
      // A resend of what just finished is answered or dropped, never run again.
      std::shared_ptr<const ReplyPdu> again;
      ReplyStore::Verdict w = store.Admit(key, seq, op, len, now, &again);
      if (w == ReplyStore::Verdict::kRun || w == ReplyStore::Verdict::kMismatch ||
          w == ReplyStore::Verdict::kBusy)
        __builtin_trap();
      if (w == ReplyStore::Verdict::kAnswer) ran[who].second = now;
    }
    if (store.entries() > maxEntries) __builtin_trap();
    if (store.bytes() > maxBytes) __builtin_trap();
  }
  return 0;
}
