// Internal pieces of the runtime's server side. Its state lives in one context object
// (server()), made on first use and never destroyed, so that a host that exits without
// hostfw_rpc_stop meets no destructor of a running listener; its exit guard stops it.
//
//   ncs_registry.cpp     interfaces registered for the listener
//   ncs_dispatch.cpp     one request run through its server stub, the reply PDU built
//   ncs_reply_store.cpp  at-most-once: the replies kept for resent datagram calls
//   ncs_udp_server.cpp   datagram workers of an ip endpoint
//   ncs_tcp_server.cpp   acceptor and connections of an ip.pipe endpoint
//   ncs_listener.cpp     endpoints, hostfw_rpc_listen / stop, rpc__listen / shutdown
#ifndef HOSTFW_NCS_SERVER_H
#define HOSTFW_NCS_SERVER_H

#include <netinet/in.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ncs_pdu.h"
#include "ncs_reply_store.h"
#include "ncs_rpc.h"

namespace hostfw {
namespace ncs {

// ---- registry ---------------------------------------------------------------------------
struct Registration {
  ncs_uuid_t id;
  uint32_t vers;
  uint16_t opcnt;
  rpc_server_epv_t sepv;
  const void* mepv;
};

class Registry {
 public:
  bool Find(const ncs_uuid_t& id, uint32_t vers, Registration* out);
  uint32_t Add(const Registration& r);
  uint32_t Remove(const ncs_uuid_t& id, uint32_t vers);

 private:
  std::mutex mu_;
  std::vector<Registration> regs_;
};

// ---- dispatch ---------------------------------------------------------------------------
// The reject status of a request this listener does not serve (RPC_S_OK when it serves it,
// *reg then its interface). A reject runs nothing, so it is never kept for resends.
uint32_t refusal(const PduHeader& req, Registration* reg);
// Runs one request of reg and leaves the whole reply PDU (response or fault) in *out.
void dispatch(const PduHeader& req, const Registration& reg, const uint8_t* body,
              uint16_t family, const sockaddr_in& peer, uint32_t maxReplyBody, ReplyPdu* out);
// A reject or fault PDU answering req.
void buildStatusPdu(const PduHeader& req, uint8_t ptype, uint32_t status, ReplyPdu* out);

// ---- listener ---------------------------------------------------------------------------
struct Endpoint {
  uint16_t family = 0;
  int fd = -1;
  sockaddr_in bound{};
  std::vector<std::thread> threads;
  std::atomic<bool> closing{false};  // this endpoint alone is being closed
};

// One ip.pipe connection, served by a thread of its own. fd is closed by that thread when
// the connection ends (under ServerContext::connMu), so a descriptor never outlives its use.
enum ConnPhase : int {
  kConnWaiting = 0,  // for the next request
  kConnRunning = 1,  // a request through its stub, or a reply send not (yet) blocked
  kConnSending = 2,  // a reply send blocked on a peer that does not read
  kConnClosing = 3,  // closed to make room at the cap
};
struct Connection {
  int fd = -1;
  std::thread thread;
  std::atomic<bool> finished{false};
  std::atomic<bool> closing{false};  // chosen to make room at the cap
  std::atomic<int> phase{kConnWaiting};
  std::atomic<uint64_t> sinceMs{0};  // when the wait of its phase began
};

struct ListenSettings {
  uint32_t udpThreads = 4;        // HOSTFW_RPC_THREADS
  uint32_t idleMs = 30000;        // HOSTFW_RPC_IDLE_MS: an ip.pipe connection without a PDU
  uint32_t sendMs = 30000;        // HOSTFW_RPC_SEND_MS: an ip.pipe reply send
  uint32_t maxConnections = 256;  // HOSTFW_RPC_MAX_CONNECTIONS
};

struct ServerContext {
  Registry registry;
  ReplyStore replies;
  uint32_t bootTime = 0;

  std::mutex ctlMu;  // serialises listen and stop
  std::vector<std::unique_ptr<Endpoint>> endpoints;  // under ctlMu
  ListenSettings settings;                            // under ctlMu; read by threads it starts
  int stopFd = -1;
  std::atomic<bool> stopping{false};

  std::mutex stateMu;
  std::condition_variable stoppedCv;
  uint64_t generation = 0;  // under stateMu; bumped by every stop
  bool running = false;     // under stateMu

  std::mutex connMu;
  std::list<std::unique_ptr<Connection>> conns;  // under connMu

  // Listener threads alive; the exit guard waits (bounded) for them to end.
  std::mutex liveMu;
  std::condition_variable liveCv;
  size_t live = 0;  // under liveMu

  std::atomic<uint32_t> failThreadNth{0};  // test seam: the nth thread creation fails
  // Test seam: the next ip.pipe request read whole waits this long before it is run.
  std::atomic<uint32_t> pauseNextPipeRunMs{0};
  // Test seam: the next ip worker that sent a reply waits this long before it goes on.
  std::atomic<uint32_t> pauseAfterNextUdpReplyMs{0};
  std::atomic<uint32_t> threadsStarted{0};
};

ServerContext& server();

// Starts a listener thread running fn(arg); false when it cannot be created (or the test
// seam says so).
bool startThread(std::thread* t, void (*fn)(void*), void* arg);

void udpWorker(void* endpoint);
void tcpAcceptor(void* endpoint);
// Joins and forgets finished connections (all of them when all is set, after closing them).
void reapConnections(bool all);

// Waits for fd or the stop signal for at most timeoutMs (-1: no limit): 1 ready, 0 time-out,
// -1 stopping or error.
int waitOrStop(int fd, short events, int timeoutMs);

extern thread_local bool tInListener;

}  // namespace ncs
}  // namespace hostfw

#endif
