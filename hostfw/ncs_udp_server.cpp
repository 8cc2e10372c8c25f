// Datagram workers of an ip endpoint: at-most-once execution through the reply store, and
// every reply sent from the address its request came to.
#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <vector>

#include "ncs_net.h"
#include "ncs_server.h"
#include "trc1.h"

namespace hostfw {
namespace ncs {

namespace {

TRC1__CUB_ gTrc = TRC1_UNIT("ncssrv");
RateLimitedTrace gJunkTrace;
RateLimitedTrace gBusyTrace;

constexpr size_t kRecvCap = 65536 + kHdrLen;

void traceJunk(ssize_t n, const sockaddr_in& from) {
  uint64_t more = 0;
  if (!gJunkTrace.Due(&more) || !(TRC1_Sync(&gTrc) & 0x80)) return;
  TRC1_Printf(&gTrc,
              "Dropped malformed datagram of %ld bytes from %s (%llu more dropped since the last "
              "line)",
              long(n), addressText(SOCKET_FAMILY_IP, from).c_str(), (unsigned long long)more);
}

void traceBusy(const sockaddr_in& from) {
  uint64_t more = 0;
  if (!gBusyTrace.Due(&more) || !(TRC1_Sync(&gTrc) & 0x80)) return;
  TRC1_Printf(&gTrc,
              "Kept replies at their bound, none past its keep time: call from %s answered too "
              "busy (%llu more since the last line)",
              addressText(SOCKET_FAMILY_IP, from).c_str(), (unsigned long long)more);
}

}  // namespace

void udpWorker(void* endpoint) {
  Endpoint* ep = static_cast<Endpoint*>(endpoint);
  ServerContext& ctx = server();
  // On a wildcard endpoint the reply must leave from the address the request came to, or
  // the caller's connected socket never sees it.
  const bool wildcard = ep->bound.sin_addr.s_addr == htonl(INADDR_ANY);
  std::vector<uint8_t> buf(kRecvCap);
  std::unique_ptr<ReplyPdu> out;
  ReplyPdu reject;
  while (!ctx.stopping.load() && !ep->closing.load()) {
    sockaddr_in from{};
    in_addr local{};
    ssize_t n = udpRecv(ep->fd, buf.data(), kRecvCap, &from, 0, wildcard ? &local : nullptr);
    if (n < 0) continue;  // dropped by injection, time-out, signal, or shut down for a stop
    if (n == 0 && (ctx.stopping.load() || ep->closing.load())) break;
    const in_addr* src = wildcard ? &local : nullptr;
    auto reply = [&](const ReplyPdu& pdu) {
      iovec iov{const_cast<uint8_t*>(pdu.data()), pdu.size()};
      udpSend(ep->fd, &iov, 1, &from, src);
    };
    PduHeader hdr;
    if (size_t(n) > kRecvCap || !decodeRequest(buf.data(), size_t(n), &hdr)) {
      counters().droppedMalformed++;
      traceJunk(n, from);
      continue;
    }
    Registration reg;
    const uint32_t refused = refusal(hdr, &reg);
    if (refused != RPC_S_OK) {
      buildStatusPdu(hdr, kPduReject, refused, &reject);
      reply(reject);
      continue;
    }
    if (!out) out.reset(new (std::nothrow) ReplyPdu);
    if (!out) continue;  // no storage: the caller's resend tries again
    const CallKey key{hdr.activity, from.sin_addr.s_addr, from.sin_port};
    std::shared_ptr<const ReplyPdu> kept;
    ReplyStore::Verdict verdict;
    try {
      verdict = ctx.replies.Admit(key, hdr.seq, hdr.opnum, hdr.bodyLen, nowMs(), &kept);
    } catch (...) {
      continue;  // as above
    }
    switch (verdict) {
      case ReplyStore::Verdict::kRun:
        break;
      case ReplyStore::Verdict::kAnswer: {
        counters().duplicates++;
        reply(*kept);
        continue;
      }
      case ReplyStore::Verdict::kInProgress:  // its reply goes out when it is done
      case ReplyStore::Verdict::kForgotten:   // never run twice: the caller times out
        counters().duplicates++;
        continue;
      case ReplyStore::Verdict::kStale:
        counters().droppedStale++;
        continue;
      case ReplyStore::Verdict::kMismatch: {
        buildStatusPdu(hdr, kPduReject, RPC_S_PROTOCOL_ERROR, &reject);
        reply(reject);
        continue;
      }
      case ReplyStore::Verdict::kBusy: {
        traceBusy(from);
        buildStatusPdu(hdr, kPduReject, RPC_S_SERVER_TOO_BUSY, &reject);
        reply(reject);
        continue;
      }
    }
    dispatch(hdr, reg, buf.data() + kHdrLen, SOCKET_FAMILY_IP, from, RPC_MAX_UDP_BODY, out.get());
    // Kept before it goes out: a caller that has its reply finds the call done, not running.
    std::shared_ptr<const ReplyPdu> done(std::move(out));
    ctx.replies.Finish(key, hdr.seq, done, nowMs());
    reply(*done);
    if (uint32_t pause = ctx.pauseAfterNextUdpReplyMs.exchange(0)) usleep(pause * 1000);
  }
}

}  // namespace ncs
}  // namespace hostfw
