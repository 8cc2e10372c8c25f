// Binding handle records of the runtime. A handle_t points at a HandleBox, whose first member
// is the public head (packet header length), so callers read h->hdr_len directly.
//
// Client handles are boxes from a table of the runtime's own: a box never goes back to the
// heap, and a freed one is reused only after many later frees, so that a stale handle reads
// a dead box (RPC_S_BAD_HANDLE) rather than another binding. The handle a server stub gets
// is a box of the listener thread, known to implOf while the stub runs.
#ifndef HOSTFW_NCS_HANDLE_H
#define HOSTFW_NCS_HANDLE_H

#include <netinet/in.h>
#include <stdint.h>

#include <mutex>
#include <vector>

#include "ncs_rpc.h"

namespace hostfw {
namespace ncs {

// Call settings of a client handle; read by a call when it starts.
struct CallSettings {
  uint32_t resendMs = 500;
  uint32_t timeoutMs = 60000;
  uint32_t probeMs = 5000;  // first calls until anything came back; 0: none
  uint32_t drep = RPC_LOCAL_DREP;
  in_addr_t sourceIp = 0;   // network order; 0: any local address
};

struct HandleImpl {
  // Client and server side.
  ncs_uuid_t object{};
  socket_addr_t addr{};  // bound address; for a server-call handle, the caller's
  uint32_t addrLen = 0;
  uint16_t family = 0;
  uint32_t drep = RPC_LOCAL_DREP;  // server-call handles: the reply's representation

  // Client side only. setMu guards settings and never waits for I/O; mu serialises calls.
  std::mutex setMu;
  CallSettings settings;
  std::mutex mu;
  ncs_uuid_t activity{};
  uint32_t seq = 0;
  int fd = -1;
  in_addr_t fdSourceIp = 0;  // source address fd was bound to
  uint32_t recvWaitMs = 0;   // SO_RCVTIMEO currently set on a UDP fd
  bool udpDirty = false;     // the last UDP call failed: a socket error may be pending
  bool heardFrom = false;    // a reply came back on this binding once
  sockaddr_in connectedTo{};  // destination fd is connected to (ports may differ per ifspec)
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

// The record of a live handle; NULL for NULL, freed or foreign handles.
HandleImpl* implOf(handle_t h);
// A client handle for impl (NULL when storage is exhausted).
handle_t newHandle(HandleImpl* impl);
// Invalidates a client handle and returns its record (NULL when it was not live).
HandleImpl* releaseHandle(handle_t h);

// Makes box the server-call handle of this thread while a stub runs; returns the previous.
HandleBox* setServerCallBox(HandleBox* box);

// A fresh random activity UUID.
void newActivity(ncs_uuid_t* u);

}  // namespace ncs
}  // namespace hostfw

#endif
