// Internal pieces shared by the runtime's client, server and broker: socket address codec,
// settings, counters and the test seams (loss injection, tap).
#ifndef HOSTFW_NCS_NET_H
#define HOSTFW_NCS_NET_H

#include <netinet/in.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <string>

#include "ncs_rpc.h"

namespace hostfw {
namespace ncs {

// The socket address record <-> sockaddr_in. False for a family other than 2 and 34 or a
// length under 16 or over 104.
bool toSockaddr(const socket_addr_t* a, uint32_t len, uint16_t* family, sockaddr_in* out);
void fromSockaddr(uint16_t family, const sockaddr_in& in, socket_addr_t* a, uint32_t* len);
// "ip:127.0.0.1[5000]" (0.0.0.0 is written as 127.0.0.1: the stand-in serves loopback).
std::string addressText(uint16_t family, const sockaddr_in& in);
bool familySupported(uint32_t family);

// A setting in milliseconds: the value of the variable when it is a positive number, else def.
uint32_t envMs(const char* name, uint32_t def);
// A count or size setting: a positive whole number, at most max (larger is cut to max); anything
// else gives def.
uint32_t envCount(const char* name, uint32_t def, uint32_t max);
uint64_t nowMs();
// Storage a runtime packet (rpc__alloc_pkt) takes: its capacity and the room in front of it.
size_t pktFootprint(const uint8_t* pkt);
// Milliseconds from now until a nowMs() deadline; 0 once it has passed.
int msLeft(uint64_t deadline);

struct Counters {
  std::atomic<uint64_t> callsRun{0};
  std::atomic<uint64_t> duplicates{0};
  std::atomic<uint64_t> resends{0};
  std::atomic<uint64_t> droppedMalformed{0};
  std::atomic<uint64_t> droppedMismatch{0};
  std::atomic<uint64_t> rejects{0};
  std::atomic<uint64_t> faults{0};
  std::atomic<uint64_t> keptReplies{0};
  std::atomic<uint64_t> keptReplyBytes{0};
  std::atomic<uint64_t> droppedStale{0};
};
Counters& counters();

// Every UDP datagram of the runtime goes through these two: they apply loss injection and the
// tap. udpSend returns the sendmsg result (a dropped datagram counts as sent); udpRecv returns
// the datagram length (MSG_TRUNC semantics: may exceed cap), -1 with errno, or -2 when the
// datagram was dropped by injection.
// A non-NULL src (network order) sends from that local address (IP_PKTINFO), so that a reply
// leaves from the address its request came to. A non-NULL local receives the address the
// datagram was sent to (the socket needs IP_PKTINFO set; 0 when unknown).
ssize_t udpSend(int fd, const struct iovec* iov, int iovcnt, const sockaddr_in* to,
                const in_addr* src = nullptr);
ssize_t udpRecv(int fd, uint8_t* buf, size_t cap, sockaddr_in* from, int flags,
                in_addr* local = nullptr);

// A trace line that outside input can provoke at will (junk datagrams, bad headers): at most
// one line per interval, carrying how many were suppressed since the last one, so that a
// flood can neither fill a disk nor stall callers on the trace lock.
class RateLimitedTrace {
 public:
  explicit RateLimitedTrace(uint64_t intervalMs = 1000) : intervalMs_(intervalMs) {}
  // True when this occurrence should be traced; *suppressed is the number of occurrences
  // not traced since the last line.
  bool Due(uint64_t* suppressed);

 private:
  const uint64_t intervalMs_;
  std::atomic<uint64_t> nextMs_{0};
  std::atomic<uint64_t> count_{0};
};

}  // namespace ncs
}  // namespace hostfw

#endif
