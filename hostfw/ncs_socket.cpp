// Socket addresses of families ip (2, UDP) and ip.pipe (34, TCP), the valid-family switch,
// settings and the datagram seams of the runtime.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <mutex>
#include <string>

#include "ncs_net.h"
#include "ncs_rpc.h"

namespace hostfw {
namespace ncs {

namespace {

// Converts between textual names, the runtime's address records and sockaddr_in, and decides which
// address families are enabled. The C functions check their arguments, then rely on splitName,
// resolveHost, toSockaddr and fromSockaddr for the work. The family mask is settled on first use
// from the environment, or set directly by the host. Datagrams pass through udpSend and udpRecv,
// where tests can drop the nth one or watch what is sent; gSeamsOn keeps that cost to one atomic
// load otherwise.
constexpr uint32_t kFamilyBitIp = 1u;
constexpr uint32_t kFamilyBitPipe = 2u;

// An unknown family maps to 0, so callers can OR the result into a mask without checking it.
uint32_t familyBit(uint32_t family) {
  if (family == SOCKET_FAMILY_IP) return kFamilyBitIp;
  if (family == SOCKET_FAMILY_IP_PIPE) return kFamilyBitPipe;
  return 0;
}

// 0 until first use; then the mask of supported families with bit 31 set.
std::atomic<uint32_t> gFamilies{0};

uint32_t familyMask() {
  uint32_t m = gFamilies.load(std::memory_order_acquire);
  // Bit 31 keeps a settled mask from being 0 even if no family is enabled, so 0 can mean not yet
  // read.
  if (m != 0) return m;
  uint32_t mask = kFamilyBitIp | kFamilyBitPipe;
  const char* env = getenv("HOSTFW_RPC_FAMILIES");
  if (env != nullptr && *env != '\0') {
    // A non-empty setting replaces the default rather than adding to it. "2,34" gives 3, while
    // "2,x" gives 1 because text that is not a number parses as 0.
    mask = 0;
    std::string s(env);
    size_t pos = 0;
    while (pos <= s.size()) {
      size_t end = s.find(',', pos);
      if (end == std::string::npos) end = s.size();
      mask |= familyBit(uint32_t(strtoul(s.substr(pos, end - pos).c_str(), nullptr, 10)));
      pos = end + 1;
    }
  }
  uint32_t expected = 0;
  // If another thread stored a mask first, the exchange fails and the reload returns that one, so
  // callers agree on a single value.
  gFamilies.compare_exchange_strong(expected, mask | 0x80000000u);
  return gFamilies.load(std::memory_order_acquire);
}

std::mutex gSeamMu;  // guards the tap and drop targets
hostfw_rpc_tap_t gTap = nullptr;
void* gTapCtx = nullptr;
std::atomic<uint32_t> gSendNth{0}, gRecvNth{0};
std::atomic<uint32_t> gSendCount{0}, gRecvCount{0};
std::atomic<bool> gSeamsOn{false};

Counters gCounters;

// Parses "family:host[port]" and its shorter forms into parts. Strict: lowercase family
// names, decimal port 0..65535, nothing after ']'.
struct NameParts {
  std::string family;  // empty when the text names none
  std::string host;
  bool hasPort = false;
  uint32_t port = 0;
};

// Splits " ip:host[80] " into family ip, host and port 80; family and port may be missing, the
// host may not. On failure out may be partly filled, so callers must look at the result first.
bool splitName(const char* name, size_t len, NameParts* out) {
  std::string s(name, len);
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  if (b == std::string::npos) return false;
  s = s.substr(b, e - b + 1);
  // The first colon ends the family. A second one lands in the host and is refused below, so IPv6
  // literals are not accepted.
  size_t colon = s.find(':');
  std::string rest = s;
  if (colon != std::string::npos) {
    out->family = s.substr(0, colon);
    if (out->family.empty()) return false;
    rest = s.substr(colon + 1);
  }
  size_t br = rest.find('[');
  if (br == std::string::npos) {
    out->host = rest;
  } else {
    out->host = rest.substr(0, br);
    size_t close = rest.find(']', br);
    if (close == std::string::npos || close != rest.size() - 1) return false;
    std::string digits = rest.substr(br + 1, close - br - 1);
    // Five digits at most keep v at 99999 or less, so the sum cannot overflow before the range
    // test; 70000 gets that far and is refused there.
    if (digits.empty() || digits.size() > 5) return false;
    uint32_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + uint32_t(c - '0');
    }
    if (v > 65535) return false;
    out->hasPort = true;
    out->port = v;
  }
  if (out->host.empty() || out->host.find_first_of(" \t[]:") != std::string::npos) return false;
  return true;
}

// Takes a dotted address directly and asks the resolver only for other names, which may block. The
// first IPv4 result wins.
bool resolveHost(const std::string& host, in_addr* out) {
  if (inet_pton(AF_INET, host.c_str(), out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  bool ok = false;
  for (addrinfo* r = res; r != nullptr; r = r->ai_next) {
    if (r->ai_family == AF_INET && r->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sin;
      memcpy(&sin, r->ai_addr, sizeof sin);
      *out = sin.sin_addr;
      ok = true;
      break;
    }
  }
  freeaddrinfo(res);
  return ok;
}

}  // namespace

bool familySupported(uint32_t family) {
  uint32_t bit = familyBit(family);
  return bit != 0 && (familyMask() & bit) != 0;
}

// The record's data holds the port in bytes 0 and 1 and the address in bytes 2 to 5. The length is
// checked before the record is read, and neither output is touched on failure. Whether the family
// is enabled is not considered here.
bool toSockaddr(const socket_addr_t* a, uint32_t len, uint16_t* family, sockaddr_in* out) {
  if (a == nullptr || len < SOCKET_ADDR_INET_LEN || len > SOCKET_ADDR_MAX) return false;
  if (a->family != SOCKET_FAMILY_IP && a->family != SOCKET_FAMILY_IP_PIPE) return false;
  *family = a->family;
  memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  memcpy(&out->sin_port, a->data, 2);      // network order already
  memcpy(&out->sin_addr, a->data + 2, 4);  // network order already
  return true;
}

void fromSockaddr(uint16_t family, const sockaddr_in& in, socket_addr_t* a, uint32_t* len) {
  // Only the 16 bytes of the record: callers may offer no more room than that.
  memset(a, 0, SOCKET_ADDR_INET_LEN);
  a->family = family;
  memcpy(a->data, &in.sin_port, 2);
  memcpy(a->data + 2, &in.sin_addr, 4);
  *len = SOCKET_ADDR_INET_LEN;
}

std::string addressText(uint16_t family, const sockaddr_in& in) {
  char host[INET_ADDRSTRLEN] = "127.0.0.1";
  if (in.sin_addr.s_addr != htonl(INADDR_ANY)) inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
  char buf[64];
  snprintf(buf, sizeof buf, "%s:%s[%u]", family == SOCKET_FAMILY_IP ? "ip" : "ip.pipe", host,
           unsigned(ntohs(in.sin_port)));
  return buf;
}

uint32_t envMs(const char* name, uint32_t def) {
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return def;
  char* end = nullptr;
  unsigned long n = strtoul(v, &end, 10);
  // Accepts 1 to 3600000 with nothing after the number; "250ms", "0" and values too large for
  // strtoul all fall back to def.
  if (end == v || *end != '\0' || n == 0 || n > 3600000UL) return def;
  return uint32_t(n);
}

// Counts on the monotonic clock, so setting the system time does not disturb intervals. 5 s and
// 250000000 ns give 5250; only differences between values mean anything.
uint64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

Counters& counters() { return gCounters; }

ssize_t udpSend(int fd, const struct iovec* iov, int iovcnt, const sockaddr_in* to,
                const in_addr* src) {
  if (gSeamsOn.load(std::memory_order_relaxed)) {
    // Counting starts at 1, so a target of 0 leaves sends alone.
    uint32_t n = gSendCount.fetch_add(1) + 1;
    size_t total = 0;
    for (int i = 0; i < iovcnt; ++i) total += iov[i].iov_len;
    // Reports the full length, so the caller believes the datagram left, just as with a loss on
    // the network. It returns before the tap, which therefore does not see dropped sends.
    if (n == gSendNth.load()) return ssize_t(total);
    // Held while the tap runs, so a tap must not change the seams or send through this function
    // itself; either would lock the same mutex again.
    std::lock_guard<std::mutex> g(gSeamMu);
    if (gTap != nullptr) {
      sockaddr_in self{};
      socklen_t sl = sizeof self;
      getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl);
      if (src != nullptr && src->s_addr != 0) self.sin_addr = *src;
      sockaddr_in peer{};
      if (to != nullptr) {
        peer = *to;
      } else {
        sl = sizeof peer;
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &sl);
      }
      // The tap takes one contiguous block, so the pieces are joined for it; the real send below
      // still uses the original pieces.
      std::string flat;
      flat.reserve(total);
      for (int i = 0; i < iovcnt; ++i)
        flat.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
      gTap(gTapCtx, self.sin_addr.s_addr, self.sin_port, peer.sin_addr.s_addr, peer.sin_port,
           reinterpret_cast<const uint8_t*>(flat.data()), uint32_t(flat.size()));
    }
  }
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_in*>(to);
  // Without a destination the socket must be connected, and the kernel uses its peer.
  msg.msg_namelen = to != nullptr ? sizeof *to : 0;
  msg.msg_iov = const_cast<struct iovec*>(iov);
  msg.msg_iovlen = size_t(iovcnt);
  // Declared outside the branch because msg points into it until sendmsg returns; the alignment is
  // needed for the cmsghdr placed at its start.
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(in_pktinfo))];
  if (src != nullptr && src->s_addr != 0) {
    memset(ctl, 0, sizeof ctl);
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo pi{};
    // Chooses the source address of this one datagram, which matters on a host with several
    // addresses. The interface index stays 0, leaving the route to the kernel.
    pi.ipi_spec_dst = *src;
    memcpy(CMSG_DATA(c), &pi, sizeof pi);
  }
  ssize_t r;
  do {
    r = sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  return r;
}

ssize_t udpRecv(int fd, uint8_t* buf, size_t cap, sockaddr_in* from, int flags,
                in_addr* local) {
  ssize_t r;
  if (local == nullptr) {
    socklen_t fl = sizeof *from;
    // MSG_TRUNC makes the result the datagram's real length, which can exceed cap. Callers must
    // compare the two before trusting the contents.
    r = recvfrom(fd, buf, cap, flags | MSG_TRUNC, reinterpret_cast<sockaddr*>(from), &fl);
  } else {
    // Stays 0 if no packet information arrives, as when IP_PKTINFO is not enabled on the socket;
    // udpSend takes a source of 0 as no preference.
    local->s_addr = 0;
    iovec iov{buf, cap};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = from;
    msg.msg_namelen = sizeof *from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    r = recvmsg(fd, &msg, flags | MSG_TRUNC);
    if (r >= 0) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo pi;
          memcpy(&pi, CMSG_DATA(c), sizeof pi);
          *local = pi.ipi_addr;
        }
      }
    }
  }
  if (r >= 0 && gSeamsOn.load(std::memory_order_relaxed)) {
    uint32_t n = gRecvCount.fetch_add(1) + 1;
    // The datagram has already been taken from the socket, so -2 loses it for good. It differs
    // from -1 so that callers do not go on to read errno.
    if (n == gRecvNth.load()) return -2;
  }
  return r;
}

// Lets one caller through per interval and counts the others. With an interval of 1000, calls at
// 5000, 5200, 5900 and 6000 give true, false, false and true, the last with suppressed 2. The
// output is written only on true.
bool RateLimitedTrace::Due(uint64_t* suppressed) {
  const uint64_t now = nowMs();
  uint64_t next = nextMs_.load(std::memory_order_relaxed);
  // When several threads find the interval over, the exchange lets one win; the losers are counted
  // as suppressed.
  if (now >= next && nextMs_.compare_exchange_strong(next, now + intervalMs_)) {
    *suppressed = count_.exchange(0);
    return true;
  }
  count_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

}  // namespace ncs
}  // namespace hostfw

using namespace hostfw::ncs;

extern "C" {

// Parses, checks the family, resolves the host, and writes the record only once everything has
// succeeded. addrLen holds the room on entry and the record's length on return.
void socket__from_name(uint32_t family, const char* name, uint32_t nameLen, uint32_t port,
                       socket_addr_t* addr, uint32_t* addrLen, uint32_t* st) {
  if (st == nullptr) return;
  if (name == nullptr || addr == nullptr || addrLen == nullptr) {
    *st = RPC_S_BAD_ARG;
    return;
  }
  if (*addrLen < SOCKET_ADDR_INET_LEN) {
    *st = RPC_S_BAD_ARG;
    return;
  }
  NameParts parts;
  if (!splitName(name, strnlen(name, nameLen), &parts)) {
    *st = RPC_S_BAD_NAME;
    return;
  }
  uint32_t fam = family;
  if (!parts.family.empty()) {
    uint32_t textFam = 0;
    uint32_t fst = 0;
    socket__family_from_name(parts.family.c_str(), uint32_t(parts.family.size()), &textFam, &fst);
    // A family given both ways must agree; 0 as the argument accepts whatever the text names.
    if (fst != RPC_S_OK || (family != 0 && family != textFam)) {
      *st = RPC_S_BAD_FAMILY;
      return;
    }
    fam = textFam;
  }
  if (fam == 0) fam = SOCKET_FAMILY_IP;
  if (!familySupported(fam)) {
    *st = RPC_S_BAD_FAMILY;
    return;
  }
  if (port > 65535) {
    *st = RPC_S_BAD_ARG;
    return;
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  if (!resolveHost(parts.host, &sin.sin_addr)) {
    *st = RPC_S_BAD_NAME;
    return;
  }
  // A non-zero port argument beats the one in the text: for "[8080]", port 0 gives 8080 and port
  // 9000 gives 9000. With neither, the port is 0.
  sin.sin_port = htons(uint16_t(port != 0 ? port : parts.port));
  fromSockaddr(uint16_t(fam), sin, addr, addrLen);
  *st = RPC_S_OK;
}

void socket__to_numeric_name(const socket_addr_t* addr, uint32_t addrLen, char* name,
                             uint32_t* nameLen, uint32_t* port, uint32_t* st) {
  if (st == nullptr) return;
  uint16_t fam = 0;
  sockaddr_in sin;
  if (name == nullptr || nameLen == nullptr || port == nullptr) {
    *st = RPC_S_BAD_ARG;
    return;
  }
  if (!toSockaddr(addr, addrLen, &fam, &sin)) {
    *st = addr != nullptr && addrLen >= 2 && addrLen <= SOCKET_ADDR_MAX ? RPC_S_BAD_FAMILY
                                                                          : RPC_S_BAD_NAME;
    return;
  }
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sin.sin_addr, host, sizeof host);
  char text[64];
  int n = snprintf(text, sizeof text, "%s:%s", fam == SOCKET_FAMILY_IP ? "ip" : "ip.pipe", host);
  if (n < 0 || uint32_t(n) + 1 > *nameLen) {
    *st = RPC_S_BAD_ARG;
    return;
  }
  memcpy(name, text, size_t(n) + 1);
  *nameLen = uint32_t(n);
  *port = ntohs(sin.sin_port);
  *st = RPC_S_OK;
}

void socket__family_from_name(const char* name, uint32_t nameLen, uint32_t* family,
                              uint32_t* st) {
  if (st == nullptr) return;
  if (name == nullptr || family == nullptr) {
    *st = RPC_S_BAD_ARG;
    return;
  }
  // The name may end at nameLen or at an earlier zero byte. The match is exact and case-sensitive.
  size_t n = strnlen(name, nameLen);
  if (n == 2 && memcmp(name, "ip", 2) == 0) {
    *family = SOCKET_FAMILY_IP;
  } else if (n == 7 && memcmp(name, "ip.pipe", 7) == 0) {
    *family = SOCKET_FAMILY_IP_PIPE;
  } else {
    *st = RPC_S_BAD_FAMILY;
    return;
  }
  *st = RPC_S_OK;
}

void socket__inq_port(const socket_addr_t* addr, uint32_t addrLen, uint32_t* port,
                      uint32_t* st) {
  if (st == nullptr) return;
  uint16_t fam = 0;
  sockaddr_in sin;
  if (port == nullptr || !toSockaddr(addr, addrLen, &fam, &sin)) {
    *st = port == nullptr ? RPC_S_BAD_ARG : RPC_S_BAD_NAME;
    return;
  }
  *port = ntohs(sin.sin_port);
  *st = RPC_S_OK;
}

void socket__set_port(socket_addr_t* addr, uint32_t addrLen, uint32_t port, uint32_t* st) {
  if (st == nullptr) return;
  uint16_t fam = 0;
  sockaddr_in sin;
  // The conversion serves only as a check of the record; its result is discarded and the port
  // bytes are changed in place.
  if (port > 65535 || !toSockaddr(addr, addrLen, &fam, &sin)) {
    *st = port > 65535 ? RPC_S_BAD_ARG : RPC_S_BAD_NAME;
    return;
  }
  uint16_t p = htons(uint16_t(port));
  memcpy(addr->data, &p, 2);
  *st = RPC_S_OK;
}

int socket__valid_family(uint32_t family, uint32_t* st) {
  if (st != nullptr) *st = RPC_S_OK;
  return familySupported(family) ? 1 : 0;
}

// count is the capacity on entry and the number written on return. If the array is too small the
// call fails and leaves count alone, though earlier entries may have been written.
void socket__valid_families(uint32_t* count, uint32_t families[], uint32_t* st) {
  if (st == nullptr) return;
  if (count == nullptr || (families == nullptr && *count > 0)) {
    *st = RPC_S_BAD_ARG;
    return;
  }
  const uint32_t all[] = {SOCKET_FAMILY_IP, SOCKET_FAMILY_IP_PIPE};
  uint32_t n = 0;
  for (uint32_t f : all) {
    if (!familySupported(f)) continue;
    if (n >= *count) {
      *st = RPC_S_BAD_ARG;
      return;
    }
    families[n++] = f;
  }
  *count = n;
  *st = RPC_S_OK;
}

// Overrides the environment setting from now on. No list enables both families again, while a list
// of unknown families enables none.
void hostfw_rpc_set_valid_families(const uint32_t* families, uint32_t count) {
  uint32_t mask = 0;
  if (families == nullptr || count == 0) {
    mask = kFamilyBitIp | kFamilyBitPipe;
  } else {
    for (uint32_t i = 0; i < count; ++i) mask |= familyBit(families[i]);
  }
  gFamilies.store(mask | 0x80000000u, std::memory_order_release);
}

// Both counters restart, so the nth datagram is counted from this call.
void hostfw_rpc_test_drop(uint32_t sendNth, uint32_t recvNth) {
  std::lock_guard<std::mutex> g(gSeamMu);
  gSendCount.store(0);
  gRecvCount.store(0);
  gSendNth.store(sendNth);
  gRecvNth.store(recvNth);
  gSeamsOn.store(sendNth != 0 || recvNth != 0 || gTap != nullptr);
}

// Waits for a tap in progress, because udpSend holds the same mutex; once this returns, the
// previous tap and its context are no longer in use.
void hostfw_rpc_test_tap(hostfw_rpc_tap_t tap, void* ctx) {
  std::lock_guard<std::mutex> g(gSeamMu);
  gTap = tap;
  gTapCtx = ctx;
  gSeamsOn.store(gSendNth.load() != 0 || gRecvNth.load() != 0 || gTap != nullptr);
}

// The counters are read one after another, so under load the values need not belong to the same
// instant.
void hostfw_rpc_get_stats(hostfw_rpc_stats_t* out) {
  if (out == nullptr) return;
  out->calls_run = gCounters.callsRun.load();
  out->duplicates = gCounters.duplicates.load();
  out->resends = gCounters.resends.load();
  out->dropped_malformed = gCounters.droppedMalformed.load();
  out->dropped_mismatch = gCounters.droppedMismatch.load();
  out->rejects = gCounters.rejects.load();
  out->faults = gCounters.faults.load();
  out->kept_replies = gCounters.keptReplies.load();
  out->kept_reply_bytes = gCounters.keptReplyBytes.load();
  out->dropped_stale = gCounters.droppedStale.load();
}

}  // extern "C"
