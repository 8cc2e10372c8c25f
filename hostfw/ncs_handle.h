// Binding handle records of the runtime. A handle_t points at a HandleBox, whose first member
// is the public head (packet header length), so callers read h->hdr_len directly.
#ifndef HOSTFW_NCS_HANDLE_H
#define HOSTFW_NCS_HANDLE_H

#include <netinet/in.h>
#include <stdint.h>

#include <mutex>
#include <vector>

#include "ncs_rpc.h"

namespace hostfw {
namespace ncs {

struct HandleImpl {
  // Client and server side.
  ncs_uuid_t object{};
  socket_addr_t addr{};  // bound address; for a server-call handle, the caller's
  uint32_t addrLen = 0;
  uint16_t family = 0;
  uint32_t drep = RPC_LOCAL_DREP;

  // Client side only. mu serialises calls on the handle.
  std::mutex mu;
  ncs_uuid_t activity{};
  uint32_t seq = 0;
  uint32_t resendMs = 500;
  uint32_t timeoutMs = 60000;
  int fd = -1;
  uint32_t recvWaitMs = 0;  // SO_RCVTIMEO currently set on a UDP fd
  bool udpDirty = false;    // the last UDP call failed: a socket error may be pending
  sockaddr_in connectedTo{};  // destination fd is connected to (ports may differ per ifspec)
  in_addr_t sourceIp = 0;   // network order; 0: any local address
  uint8_t* rbody = nullptr;  // receive packet (rpc__alloc_pkt): header lands in front of it

  // Server-call handles only.
  bool serverCall = false;
  const void* mepv = nullptr;
};

constexpr uint32_t kHandleMagic = 0x4E435348u;  // "NCSH"

struct HandleBox {
  rpc_handle_rec pub;  // must stay first
  uint16_t pad = 0;
  uint32_t magic = kHandleMagic;
  HandleImpl* impl = nullptr;
};

inline HandleImpl* implOf(handle_t h) {
  if (h == nullptr) return nullptr;
  HandleBox* box = reinterpret_cast<HandleBox*>(h);
  if (box->magic != kHandleMagic) return nullptr;
  return box->impl;
}

// A fresh random activity UUID.
void newActivity(ncs_uuid_t* u);

}  // namespace ncs
}  // namespace hostfw

#endif
