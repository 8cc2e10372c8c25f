// Client side of the runtime: binding handles, rpc__sar over UDP (ip) and TCP (ip.pipe),
// runtime storage.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "ncs_handle.h"
#include "ncs_net.h"
#include "ncs_pdu.h"
#include "ncs_rpc.h"
#include "trc1.h"

namespace hostfw {
namespace ncs {

void newActivity(ncs_uuid_t* u) {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t r = getrandom(b + got, sizeof b - got, 0);
    if (r <= 0) break;
    got += size_t(r);
  }
  // Never two equal activities in one process, even if the random source failed.
  static std::atomic<uint32_t> counter{0};
  uint32_t c = counter.fetch_add(1) + 1;
  u->time_high = (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]) ^ c;
  u->time_low = uint16_t(b[4] << 8 | b[5]);
  u->reserved = uint16_t(((b[6] << 8 | b[7]) & 0x0FFF) | 0x4000);
  u->family = uint8_t((b[8] & 0x3F) | 0x80);
  memcpy(u->host, b + 9, 7);
}

namespace {

TRC1__CUB_ gTrc = TRC1_UNIT("ncscli");

RateLimitedTrace gDropTrace;

// Junk from the network is traced at most once per interval.
void traceDropped(const char* why, size_t n) {
  uint64_t more = 0;
  if (!gDropTrace.Due(&more) || !(TRC1_Sync(&gTrc) & 0x80)) return;
  TRC1_Printf(&gTrc, "Dropped %s reply of %lu bytes (%llu more dropped since the last line)", why,
              (unsigned long)n, (unsigned long long)more);
}

constexpr size_t kRecvCap = 65536 + kHdrLen;
constexpr int kSockBuf = 1 << 20;  // a 32 KB PDU must never be dropped for lack of room
constexpr uint64_t kMaxBusyWaitMs = 5000;  // longest wait before a too-busy call goes again

bool tooBusy(const PduHeader& hdr, const uint8_t* body) {
  return hdr.ptype == kPduReject && hdr.bodyLen >= 4 &&
         getU32(body, hdr.drep) == RPC_S_SERVER_TOO_BUSY;
}

void closeFd(HandleImpl* h) {
  if (h->fd >= 0) close(h->fd);
  h->fd = -1;
  h->fdSourceIp = 0;
  h->recvWaitMs = 0;
  memset(&h->connectedTo, 0, sizeof h->connectedTo);
}

uint32_t errnoStatus(int e) {
  if (e == ECONNREFUSED) return RPC_S_CONN_REFUSED;
  if (e == EMSGSIZE) return RPC_S_PKT_TOO_BIG;
  return RPC_S_COMM_FAILURE;
}

// Binds a fresh socket to the handle's source address, if it has one.
bool bindSource(HandleImpl* h, const CallSettings& cs) {
  h->fdSourceIp = cs.sourceIp;
  if (cs.sourceIp == 0) return true;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = cs.sourceIp;
  return bind(h->fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) == 0;
}

bool sameDest(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Outcome of checking one received PDU against the call.
enum class Match { kMine, kOther, kMalformed };

Match checkReply(const uint8_t* buf, size_t n, const HandleImpl* h, PduHeader* hdr) {
  if (!decodeHeader(buf, n, hdr)) return Match::kMalformed;
  if (size_t(hdr->bodyLen) > n - kHdrLen) return Match::kMalformed;
  if (hdr->ptype != kPduResponse && hdr->ptype != kPduFault && hdr->ptype != kPduReject)
    return Match::kMalformed;
  if (!uuid__equal(&hdr->activity, &h->activity) || hdr->seq != h->seq) return Match::kOther;
  return Match::kMine;
}

// Hands a matching reply to the caller; its body is h->rbody. A reply too big for the
// caller's area is handed over in the receive packet itself (no copy), and the handle takes
// a fresh one.
uint32_t deliver(HandleImpl* h, const PduHeader& hdr, uint8_t* replyArea, uint32_t replyMax,
                 uint8_t** reply, uint32_t* replyLen, uint32_t* replyDrep, int* mustFree) {
  const uint8_t* body = h->rbody;
  if (hdr.ptype == kPduFault || hdr.ptype == kPduReject) {
    if (hdr.bodyLen < 4) return RPC_S_BAD_REPLY;
    uint32_t s = getU32(body, hdr.drep);
    // A fault that says 0 must never read as success.
    return s != 0 ? s : RPC_S_BAD_REPLY;
  }
  if (replyArea != nullptr && hdr.bodyLen <= replyMax) {
    if (hdr.bodyLen > 0) memcpy(replyArea, body, hdr.bodyLen);
    *reply = replyArea;
  } else {
    uint8_t* fresh = rpc__alloc_pkt(kRecvCap - kHdrLen);
    if (fresh == nullptr) return RPC_S_NO_MEMORY;
    *reply = h->rbody;
    *mustFree = 1;
    h->rbody = fresh;
  }
  *replyLen = hdr.bodyLen;
  *replyDrep = hdr.drep;
  return RPC_S_OK;
}

// The receive packet with the header room in front of it.
inline uint8_t* recvBase(HandleImpl* h) { return h->rbody - kHdrLen; }

bool ensureRecvPacket(HandleImpl* h) {
  if (h->rbody == nullptr) h->rbody = rpc__alloc_pkt(kRecvCap - kHdrLen);
  return h->rbody != nullptr;
}

uint32_t udpCall(HandleImpl* h, const CallSettings& cs, uint32_t timeoutMs,
                 const sockaddr_in& dest, uint8_t* pkt, size_t pktLen, uint8_t* replyArea,
                 uint32_t replyMax, uint8_t** reply, uint32_t* replyLen, uint32_t* replyDrep,
                 int* mustFree) {
  if (h->fd >= 0 && h->fdSourceIp != cs.sourceIp) closeFd(h);
  if (h->fd < 0) {
    h->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (h->fd < 0) return RPC_S_COMM_FAILURE;
    if (!bindSource(h, cs)) {
      closeFd(h);
      return RPC_S_COMM_FAILURE;
    }
    setsockopt(h->fd, SOL_SOCKET, SO_SNDBUF, &kSockBuf, sizeof kSockBuf);
    setsockopt(h->fd, SOL_SOCKET, SO_RCVBUF, &kSockBuf, sizeof kSockBuf);
  }
  if (!sameDest(h->connectedTo, dest)) {
    // Connected so that only the server's datagrams arrive and ICMP refusals are reported.
    if (connect(h->fd, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) != 0) {
      int e = errno;
      closeFd(h);
      return errnoStatus(e);
    }
    h->connectedTo = dest;
  }
  if (!ensureRecvPacket(h)) return RPC_S_NO_MEMORY;

  // Receives block for at most one resend interval, and never past the deadline, so that a
  // reply costs one system call, a silence ends in a resend and the time-out is kept.
  auto setWait = [h](uint32_t waitMs) {
    if (waitMs == 0) waitMs = 1;
    if (waitMs == h->recvWaitMs) return;
    timeval tv{time_t(waitMs / 1000), suseconds_t((waitMs % 1000) * 1000)};
    setsockopt(h->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    h->recvWaitMs = waitMs;
  };

  if (h->udpDirty) {
    // An ICMP refusal that arrived after the last call failed must not fail this one.
    int err = 0;
    socklen_t el = sizeof err;
    getsockopt(h->fd, SOL_SOCKET, SO_ERROR, &err, &el);
    h->udpDirty = false;
  }

  iovec iov{pkt, pktLen};
  const uint64_t start = nowMs();
  uint64_t deadline = start + timeoutMs;
  uint64_t nextResend = start + cs.resendMs;
  uint64_t busyWait = cs.resendMs;
  bool busy = false;  // the last answer said too busy
  if (udpSend(h->fd, &iov, 1, nullptr) < 0) return errnoStatus(errno);
  for (;;) {
    const int left = msLeft(deadline);
    if (left == 0) return busy ? RPC_S_SERVER_TOO_BUSY : RPC_S_TIMEOUT;
    setWait(cs.resendMs < uint32_t(left) ? cs.resendMs : uint32_t(left));
    sockaddr_in from;
    ssize_t n = udpRecv(h->fd, recvBase(h), kRecvCap, &from, 0);
    if (n < 0 && n != -2 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return errnoStatus(errno);
    if (n >= 0) {
      if (size_t(n) > kRecvCap) {
        counters().droppedMalformed++;
        traceDropped("an oversized", size_t(n));
      } else {
        PduHeader hdr;
        Match m = checkReply(recvBase(h), size_t(n), h, &hdr);
        if (m != Match::kMalformed) h->heardFrom = true;
        if (m == Match::kMine && tooBusy(hdr, h->rbody)) {
          // Nothing ran: the same request goes again after a growing wait, within the call
          // time-out (the server answered, so a probe time-out no longer applies).
          if (start + cs.timeoutMs > deadline) deadline = start + cs.timeoutMs;
          busy = true;
          nextResend = nowMs() + busyWait;
          busyWait = std::max<uint64_t>(cs.resendMs, std::min(busyWait * 2, kMaxBusyWaitMs));
          if (TRC1_Sync(&gTrc) & 0x01)
            TRC1_Printf(&gTrc, "Server too busy for seq %u; resending later", unsigned(h->seq));
        } else if (m == Match::kMine) {
          return deliver(h, hdr, replyArea, replyMax, reply, replyLen, replyDrep, mustFree);
        } else if (m == Match::kMalformed) {
          counters().droppedMalformed++;
          traceDropped("a malformed", size_t(n));
        } else {
          counters().droppedMismatch++;  // late reply of an earlier call, or a stranger's
          if (TRC1_Sync(&gTrc) & 0x01)
            TRC1_Printf(&gTrc, "Dropped reply for another call: seq %u, expected %u",
                        unsigned(hdr.seq), unsigned(h->seq));
        }
      }
    }
    const uint64_t now = nowMs();
    if (now >= deadline) return busy ? RPC_S_SERVER_TOO_BUSY : RPC_S_TIMEOUT;
    if (now >= nextResend) {
      counters().resends++;
      if (udpSend(h->fd, &iov, 1, nullptr) < 0) return errnoStatus(errno);
      nextResend = now + cs.resendMs;
    }
  }
}

// Waits until fd is ready for events or the deadline passes; false on time-out or error.
bool waitFd(int fd, short events, uint64_t deadline, bool* timedOut) {
  for (;;) {
    int left = msLeft(deadline);
    if (left == 0) {
      *timedOut = true;
      return false;
    }
    pollfd pfd{fd, events, 0};
    int r = poll(&pfd, 1, left);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

uint32_t tcpConnect(HandleImpl* h, const CallSettings& cs, const sockaddr_in& dest,
                    uint64_t deadline) {
  h->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (h->fd < 0) return RPC_S_COMM_FAILURE;
  if (!bindSource(h, cs)) {
    closeFd(h);
    return RPC_S_COMM_FAILURE;
  }
  int one = 1;
  setsockopt(h->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(h->fd, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) != 0) {
    if (errno != EINPROGRESS) {
      int e = errno;
      closeFd(h);
      return errnoStatus(e);
    }
    bool timedOut = false;
    if (!waitFd(h->fd, POLLOUT, deadline, &timedOut)) {
      closeFd(h);
      return timedOut ? RPC_S_TIMEOUT : RPC_S_COMM_FAILURE;
    }
    int err = 0;
    socklen_t el = sizeof err;
    getsockopt(h->fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) {
      closeFd(h);
      return errnoStatus(err);
    }
  }
  h->connectedTo = dest;
  return RPC_S_OK;
}

uint32_t tcpWrite(int fd, const uint8_t* p, size_t n, uint64_t deadline) {
  while (n > 0) {
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r > 0) {
      p += r;
      n -= size_t(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      bool timedOut = false;
      if (!waitFd(fd, POLLOUT, deadline, &timedOut))
        return timedOut ? RPC_S_TIMEOUT : RPC_S_COMM_FAILURE;
      continue;
    }
    return errnoStatus(errno);
  }
  return RPC_S_OK;
}

uint32_t tcpRead(int fd, uint8_t* p, size_t n, uint64_t deadline) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r > 0) {
      p += r;
      n -= size_t(r);
      continue;
    }
    if (r == 0) return RPC_S_COMM_FAILURE;  // peer closed mid-call
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      bool timedOut = false;
      if (!waitFd(fd, POLLIN, deadline, &timedOut))
        return timedOut ? RPC_S_TIMEOUT : RPC_S_COMM_FAILURE;
      continue;
    }
    return errnoStatus(errno);
  }
  return RPC_S_OK;
}

// True when a kept connection can still carry a call: the peer has not closed or reset it
// (a server that restarted did). Nothing is pending on an idle connection between calls.
bool connectionUsable(int fd) {
  pollfd p{fd, short(POLLIN | POLLRDHUP), 0};
  int r = poll(&p, 1, 0);
  if (r == 0) return true;
  if (r < 0) return errno == EINTR;
  if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return false;
  uint8_t b;
  ssize_t n = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0;  // stray bytes: the reply reader drops what is not this call's
}

uint32_t tcpCall(HandleImpl* h, const CallSettings& cs, uint32_t timeoutMs,
                 const sockaddr_in& dest, uint8_t* pkt, size_t pktLen, uint8_t* replyArea,
                 uint32_t replyMax, uint8_t** reply, uint32_t* replyLen, uint32_t* replyDrep,
                 int* mustFree) {
  const uint64_t deadline = nowMs() + timeoutMs;
  if (h->fd >= 0 && (!sameDest(h->connectedTo, dest) || h->fdSourceIp != cs.sourceIp))
    closeFd(h);
  // Nothing of this call was sent yet: a connection the peer closed is replaced once.
  if (h->fd >= 0 && !connectionUsable(h->fd)) closeFd(h);
  if (h->fd < 0) {
    uint32_t s = tcpConnect(h, cs, dest, deadline);
    if (s != RPC_S_OK) return s;
  }
  if (!ensureRecvPacket(h)) return RPC_S_NO_MEMORY;
  // Any failure leaves the stream in an unknown state: close it, no retry.
  uint32_t s = tcpWrite(h->fd, pkt, pktLen, deadline);
  if (s != RPC_S_OK) {
    closeFd(h);
    return s;
  }
  for (;;) {
    s = tcpRead(h->fd, recvBase(h), kHdrLen, deadline);
    if (s != RPC_S_OK) break;
    h->heardFrom = true;
    PduHeader hdr;
    if (!decodeHeader(recvBase(h), kHdrLen, &hdr)) {
      counters().droppedMalformed++;
      traceDropped("a malformed stream", kHdrLen);
      s = RPC_S_BAD_REPLY;
      break;
    }
    s = tcpRead(h->fd, h->rbody, hdr.bodyLen, deadline);
    if (s != RPC_S_OK) break;
    Match m = checkReply(recvBase(h), kHdrLen + hdr.bodyLen, h, &hdr);
    if (m == Match::kMalformed) {
      counters().droppedMalformed++;
      continue;
    }
    if (m == Match::kOther) {
      counters().droppedMismatch++;
      continue;
    }
    return deliver(h, hdr, replyArea, replyMax, reply, replyLen, replyDrep, mustFree);
  }
  closeFd(h);
  return s;
}

HandleImpl* newImpl(const ncs_uuid_t* obj, const socket_addr_t* addr, uint32_t len,
                    uint16_t family) {
  HandleImpl* h = new (std::nothrow) HandleImpl;
  if (h == nullptr) return nullptr;
  h->object = obj != nullptr ? *obj : uuid__nil;
  memset(&h->addr, 0, sizeof h->addr);
  memcpy(&h->addr, addr, len);
  h->addrLen = len;
  h->family = family;
  newActivity(&h->activity);
  h->settings.resendMs = envMs("HOSTFW_RPC_RESEND_MS", 500);
  h->settings.timeoutMs = envMs("HOSTFW_RPC_TIMEOUT_MS", 60000);
  const char* probe = getenv("HOSTFW_RPC_PROBE_MS");
  h->settings.probeMs = probe != nullptr && strcmp(probe, "0") == 0
                            ? 0
                            : envMs("HOSTFW_RPC_PROBE_MS", 5000);
  return h;
}

// ---- packet cache ----------------------------------------------------------------------
constexpr size_t kPktPrefix = 16 + kHdrLen;  // capacity word (padded), then header room
constexpr size_t kPktCacheMin = 4096;
constexpr size_t kPktCacheCap = kRecvCap - kHdrLen;  // the largest body of a PDU
constexpr size_t kPktCacheSlots = 8;

std::mutex gPktMu;
uint8_t* gPktCache[kPktCacheSlots];
size_t gPktCached = 0;  // under gPktMu

uint8_t* pktCacheTake() {
  std::lock_guard<std::mutex> g(gPktMu);
  return gPktCached > 0 ? gPktCache[--gPktCached] : nullptr;
}

bool pktCachePut(uint8_t* base) {
  std::lock_guard<std::mutex> g(gPktMu);
  if (gPktCached == kPktCacheSlots) return false;
  gPktCache[gPktCached++] = base;
  return true;
}

}  // namespace

size_t pktFootprint(const uint8_t* pkt) {
  size_t cap;
  memcpy(&cap, pkt - kPktPrefix, sizeof cap);
  return cap + kPktPrefix;
}

}  // namespace ncs
}  // namespace hostfw

using namespace hostfw::ncs;

extern "C" {

handle_t rpc__bind(const ncs_uuid_t* obj, const socket_addr_t* addr, uint32_t addrLen,
                   uint32_t* st) {
  uint32_t dummy;
  if (st == nullptr) st = &dummy;
  uint16_t fam = 0;
  sockaddr_in sin;
  if (addr == nullptr || addrLen < SOCKET_ADDR_INET_LEN || addrLen > SOCKET_ADDR_MAX) {
    *st = RPC_S_BAD_NAME;
    return nullptr;
  }
  if (!toSockaddr(addr, addrLen, &fam, &sin) || !familySupported(fam)) {
    *st = RPC_S_BAD_FAMILY;
    return nullptr;
  }
  HandleImpl* impl = newImpl(obj, addr, addrLen, fam);
  handle_t h = impl != nullptr ? newHandle(impl) : nullptr;
  if (h == nullptr) {
    delete impl;
    *st = RPC_S_NO_MEMORY;
    return nullptr;
  }
  *st = RPC_S_OK;
  return h;
}

handle_t rpc__dup_handle(handle_t h, uint32_t* st) {
  uint32_t dummy;
  if (st == nullptr) st = &dummy;
  HandleImpl* src = implOf(h);
  if (src == nullptr) {
    *st = RPC_S_BAD_HANDLE;
    return nullptr;
  }
  HandleImpl* impl = newImpl(&src->object, &src->addr, src->addrLen, src->family);
  if (impl != nullptr) {
    // Settings only: a call in flight on src holds its call lock, never this one.
    std::lock_guard<std::mutex> g(src->setMu);
    impl->settings = src->settings;
  }
  handle_t d = impl != nullptr ? newHandle(impl) : nullptr;
  if (d == nullptr) {
    delete impl;
    *st = RPC_S_NO_MEMORY;
    return nullptr;
  }
  *st = RPC_S_OK;
  return d;
}

void rpc__free_handle(handle_t h, uint32_t* st) {
  uint32_t dummy;
  if (st == nullptr) st = &dummy;
  HandleImpl* impl = implOf(h);
  if (impl == nullptr || impl->serverCall) {
    *st = RPC_S_BAD_HANDLE;
    return;
  }
  impl = releaseHandle(h);
  if (impl == nullptr) {  // freed by another thread meanwhile
    *st = RPC_S_BAD_HANDLE;
    return;
  }
  closeFd(impl);
  rpc__free_pkt(impl->rbody);
  delete impl;
  *st = RPC_S_OK;
}

void rpc__inq_binding(handle_t h, socket_addr_t* addr, uint32_t* addrLen, uint32_t* st) {
  uint32_t dummy;
  if (st == nullptr) st = &dummy;
  HandleImpl* impl = implOf(h);
  if (impl == nullptr) {
    *st = RPC_S_BAD_HANDLE;
    return;
  }
  if (addr == nullptr || addrLen == nullptr || *addrLen < impl->addrLen) {
    *st = RPC_S_BAD_ARG;
    return;
  }
  memcpy(addr, &impl->addr, impl->addrLen);
  *addrLen = impl->addrLen;
  *st = RPC_S_OK;
}

void hostfw_rpc_set_timeouts(handle_t h, uint32_t resendMs, uint32_t timeoutMs) {
  HandleImpl* impl = implOf(h);
  if (impl == nullptr || impl->serverCall) return;
  std::lock_guard<std::mutex> g(impl->setMu);
  if (resendMs != 0) impl->settings.resendMs = resendMs;
  if (timeoutMs != 0) impl->settings.timeoutMs = timeoutMs;
}

void hostfw_rpc_set_probe(handle_t h, uint32_t probeMs) {
  HandleImpl* impl = implOf(h);
  if (impl == nullptr || impl->serverCall) return;
  std::lock_guard<std::mutex> g(impl->setMu);
  impl->settings.probeMs = probeMs;
}

void hostfw_rpc_set_source(handle_t h, const char* host, uint32_t* st) {
  uint32_t dummy;
  if (st == nullptr) st = &dummy;
  HandleImpl* impl = implOf(h);
  if (impl == nullptr || impl->serverCall) {
    *st = RPC_S_BAD_HANDLE;
    return;
  }
  in_addr ip{};
  if (host != nullptr && *host != '\0' && inet_pton(AF_INET, host, &ip) != 1) {
    *st = RPC_S_BAD_NAME;
    return;
  }
  std::lock_guard<std::mutex> g(impl->setMu);
  impl->settings.sourceIp = ip.s_addr;  // the next call makes a socket of that address
  *st = RPC_S_OK;
}

void hostfw_rpc_set_drep(handle_t h, uint32_t drep) {
  HandleImpl* impl = implOf(h);
  if (impl == nullptr) return;
  // Only representations the header codec can write.
  if ((drep & 0x0F) > 1 || ((drep >> 4) & 0x0F) > 1) return;
  if (impl->serverCall) {
    impl->drep = drep;
    return;
  }
  std::lock_guard<std::mutex> g(impl->setMu);
  impl->settings.drep = drep;
}

void rpc__sar(handle_t h, const rpc_if_spec_t* ifspec, uint32_t opnum, uint8_t* request,
              uint32_t requestLen, uint8_t* replyArea, uint32_t replyMax, uint8_t** reply,
              uint32_t* replyLen, uint32_t* replyDrep, int* mustFree, uint32_t* st) {
  if (st == nullptr) return;
  if (reply == nullptr || replyLen == nullptr || replyDrep == nullptr || mustFree == nullptr ||
      ifspec == nullptr || request == nullptr) {
    *st = RPC_S_BAD_ARG;
    return;
  }
  *reply = nullptr;
  *replyLen = 0;
  *mustFree = 0;
  HandleImpl* impl = implOf(h);
  if (impl == nullptr || impl->serverCall) {
    *st = RPC_S_BAD_HANDLE;
    return;
  }
  if (opnum > 0xFFFF) {
    *st = RPC_S_OP_RNG_ERROR;
    return;
  }
  const uint32_t maxBody = impl->family == SOCKET_FAMILY_IP ? RPC_MAX_UDP_BODY : RPC_MAX_BODY;
  if (requestLen > maxBody) {
    *st = RPC_S_PKT_TOO_BIG;
    return;
  }
  uint16_t fam = 0;
  sockaddr_in dest;
  toSockaddr(&impl->addr, impl->addrLen, &fam, &dest);
  if (dest.sin_port == 0) {
    uint16_t wk = fam < RPC_MAX_FAMILY_PORTS ? ifspec->port[fam] : 0;
    if (wk == 0) {
      *st = RPC_S_NO_PORT;
      return;
    }
    dest.sin_port = htons(wk);
  }

  std::lock_guard<std::mutex> g(impl->mu);
  CallSettings cs;
  {
    std::lock_guard<std::mutex> sg(impl->setMu);
    cs = impl->settings;
  }
  // Until anything came back on this binding, a silent address costs the probe time only.
  uint32_t timeoutMs = cs.timeoutMs;
  if (!impl->heardFrom && cs.probeMs != 0 && cs.probeMs < timeoutMs) timeoutMs = cs.probeMs;
  PduHeader hdr;
  hdr.ptype = kPduRequest;
  hdr.drep = cs.drep;
  hdr.object = impl->object;
  hdr.ifId = ifspec->id;
  hdr.activity = impl->activity;
  hdr.ifVers = ifspec->vers;
  hdr.seq = ++impl->seq;
  hdr.opnum = uint16_t(opnum);
  hdr.bodyLen = uint16_t(requestLen);
  encodeHeader(hdr, request);
  const size_t pktLen = kHdrLen + requestLen;
  uint32_t s;
  if (impl->family == SOCKET_FAMILY_IP) {
    s = udpCall(impl, cs, timeoutMs, dest, request, pktLen, replyArea, replyMax, reply, replyLen,
                replyDrep, mustFree);
    impl->udpDirty = s != RPC_S_OK;
  } else {
    s = tcpCall(impl, cs, timeoutMs, dest, request, pktLen, replyArea, replyMax, reply, replyLen,
                replyDrep, mustFree);
  }
  if (s != RPC_S_OK) {
    if (*mustFree) rpc__free_pkt(*reply);
    *reply = nullptr;
    *replyLen = 0;
    *mustFree = 0;
  }
  *st = s;
}

// Every packet has header room in front of it, so that the runtime can put a PDU header
// before a body it was handed without copying the body. In front of that room a word holds
// the packet's capacity. Packets of a PDU's size are kept in a small cache when released:
// every call with a large reply takes one and releases one, and handing such blocks back to
// the heap and taking them again costs page faults on each call.
uint8_t* rpc__alloc_pkt(uint32_t size) {
  size_t cap = size;
  if (size >= kPktCacheMin && size <= kPktCacheCap) {
    cap = kPktCacheCap;
    if (uint8_t* base = pktCacheTake()) return base + kPktPrefix;
  }
  uint8_t* base = static_cast<uint8_t*>(malloc(cap + kPktPrefix));
  if (base == nullptr) return nullptr;
  memcpy(base, &cap, sizeof cap);
  return base + kPktPrefix;
}

void rpc__free_pkt(uint8_t* pkt) {
  if (pkt == nullptr) return;
  uint8_t* base = pkt - kPktPrefix;
  size_t cap;
  memcpy(&cap, base, sizeof cap);
  if (cap == kPktCacheCap && pktCachePut(base)) return;
  free(base);
}

void rpc__block_copy(const void* src, void* dst, uint32_t count) {
  if (count > 0) memmove(dst, src, count);
}

void* rpc__malloc(uint32_t size) { return malloc(size > 0 ? size : 1); }

void rpc__free(void* p) { free(p); }

}  // extern "C"
