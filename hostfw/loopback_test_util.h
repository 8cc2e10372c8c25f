// Helpers shared by the runtime's loopback tests: own sockets on 127.0.0.1, binding by
// address text, one call, the counters, an echo stub that counts its runs.
#ifndef HOSTFW_LOOPBACK_TEST_UTIL_H
#define HOSTFW_LOOPBACK_TEST_UTIL_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <vector>

#include "ncs_rpc.h"

namespace hostfw_test {

// A socket of the type bound to 127.0.0.1, port chosen by the system (*port).
inline int loopbackSocket(int type, uint16_t* port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  socklen_t sl = sizeof sin;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &sl);
  *port = ntohs(sin.sin_port);
  return fd;
}

inline handle_t bindText(const std::string& text) {
  socket_addr_t a;
  uint32_t alen = sizeof a;
  uint32_t st = 1;
  socket__from_name(0, text.c_str(), uint32_t(text.size()), 0, &a, &alen, &st);
  EXPECT_EQ(st, 0u) << text;
  handle_t h = rpc__bind(nullptr, &a, alen, &st);
  EXPECT_EQ(st, 0u);
  return h;
}

inline void freeHandle(handle_t h) {
  uint32_t st = 1;
  rpc__free_handle(h, &st);
  EXPECT_EQ(st, 0u);
}

// What a call gave back: status, data, the replier's representation, whether it was a packet.
struct Reply {
  uint32_t st = 0;
  std::vector<uint8_t> data;
  uint32_t drep = 0;
  int mustFree = 0;
};

// One call with the body behind the handle's header room; the reply lands in the area
// or in a runtime packet, as the runtime promises, and on failure nowhere.
inline Reply call(handle_t h, const rpc_if_spec_t& ifs, uint32_t op, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> pkt(h->hdr_len + body.size());
  if (!body.empty()) memcpy(pkt.data() + h->hdr_len, body.data(), body.size());
  uint8_t area[RPC_REPLY_AREA_LEN];
  uint8_t* r = nullptr;
  uint32_t rlen = 0;
  Reply out;
  rpc__sar(h, &ifs, op, pkt.data(), uint32_t(body.size()), area, sizeof area, &r, &rlen,
           &out.drep, &out.mustFree, &out.st);
  if (out.st == 0) {
    out.data.assign(r, r + rlen);
    if (out.mustFree) {
      EXPECT_NE(r, area);
      rpc__free_pkt(r);
    } else {
      EXPECT_EQ(r, area);
    }
  } else {
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(out.mustFree, 0);
  }
  return out;
}

inline hostfw_rpc_stats_t stats() {
  hostfw_rpc_stats_t s;
  hostfw_rpc_get_stats(&s);
  return s;
}

// Server stubs run so far (each test binary has its own count).
inline std::atomic<int> gRuns{0};

// Answers the request body as it came (counted in gRuns).
inline void echoStub(handle_t, const uint8_t* req, uint32_t len, uint8_t* area, uint32_t max,
                     uint32_t, uint8_t** reply, uint32_t* replyLen, int* mustFree,
                     uint32_t* st) {
  gRuns++;
  uint8_t* out = area;
  if (len > max) {
    out = rpc__alloc_pkt(len);
    *mustFree = 1;
  }
  if (len > 0) memcpy(out, req, len);
  *reply = out;
  *replyLen = len;
  *st = 0;
}

}  // namespace hostfw_test

#endif
