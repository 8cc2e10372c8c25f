// Server side of the runtime: interface registration, the host's listener (UDP workers with
// at-most-once execution, TCP connections), dispatch to the server stubs.
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "exc1.h"
#include "ncs_handle.h"
#include "ncs_net.h"
#include "ncs_pdu.h"
#include "ncs_rpc.h"
#include "trc1.h"

namespace hostfw {
namespace ncs {
namespace {

// Implements the server half of the RPC runtime, from registering interfaces to answering
// requests. Datagram workers and connection threads decode a PDU header and hand the body to
// dispatch, which looks up the interface, runs the stub and leaves a complete reply in a ReplyPdu.
// Datagram calls also pass through the activity store, so a resent request gets the kept reply
// instead of a second run. Listening opens the sockets before it starts threads. Stopping sets
// gStopping, signals gStopFd, joins the threads, and then closes what they were using.
TRC1__CUB_ gTrc = TRC1_UNIT("ncssrv");

// ---- registry -------------------------------------------------------------------------
struct Registration {
  ncs_uuid_t id;
  uint32_t vers;
  uint16_t opcnt;
  rpc_server_epv_t sepv;
  const void* mepv;
};

std::mutex gRegMu;
std::vector<Registration> gRegs;

// Copies the record out under gRegMu, so dispatch can go on using it without the lock even if the
// interface is unregistered meanwhile.
bool findRegistration(const ncs_uuid_t& id, uint32_t vers, Registration* out) {
  std::lock_guard<std::mutex> g(gRegMu);
  for (const Registration& r : gRegs) {
    if (r.vers == vers && uuid__equal(&r.id, &id)) {
      *out = r;
      return true;
    }
  }
  return false;
}

// ---- dispatch ----------------------------------------------------------------------------
uint32_t gBootTime = 0;

// A whole reply PDU: either small and owned here, or a stub's runtime packet with the header
// written into the room in front of it (a large reply is never copied).
class ReplyPdu {
 public:
  ReplyPdu() = default;
  ReplyPdu(const ReplyPdu&) = delete;
  ReplyPdu& operator=(const ReplyPdu&) = delete;
  ~ReplyPdu() { reset(); }
  // Exchanges buffers and packet ownership without copying bytes, which keeps it cheap enough to
  // do under gActMu.
  void swap(ReplyPdu& o) {
    small_.swap(o.small_);
    std::swap(pkt_, o.pkt_);
    std::swap(len_, o.len_);
  }
  // Gives back an adopted packet and forgets the small buffer's contents. The vector keeps its
  // capacity, so a ReplyPdu reused in a loop seldom has to allocate for small replies.
  void reset() {
    if (pkt_ != nullptr) rpc__free_pkt(pkt_);
    pkt_ = nullptr;
    small_.clear();
    len_ = 0;
  }
  // The reset comes first because data() prefers pkt_; a packet left from the previous reply would
  // otherwise hide the small buffer.
  uint8_t* resizeSmall(size_t n) {
    reset();
    small_.resize(n);
    len_ = n;
    return small_.data();
  }
  // Takes a packet whose body is bodyLen bytes; returns where the header goes.
  uint8_t* adopt(uint8_t* body, size_t bodyLen) {
    // Ownership passes to this object here: the next reset or the destructor frees the packet, so
    // the caller must not.
    reset();
    pkt_ = body;
    len_ = kHdrLen + bodyLen;
    return body - kHdrLen;
  }
  // An adopted packet starts kHdrLen before its body pointer, where adopt told the caller to write
  // the header, so header and body are contiguous for the send.
  const uint8_t* data() const { return pkt_ != nullptr ? pkt_ - kHdrLen : small_.data(); }
  size_t size() const { return len_; }

 private:
  std::vector<uint8_t> small_;
  uint8_t* pkt_ = nullptr;
  size_t len_ = 0;
};

// Copies the activity, sequence and operation numbers of the request into the answer, so that it
// can be matched to its call. The body is the 4-byte status, written in the same representation
// that h.drep announces.
void buildStatusPdu(const PduHeader& req, uint8_t ptype, uint32_t status, ReplyPdu* out) {
  PduHeader h;
  h.ptype = ptype;
  h.drep = RPC_LOCAL_DREP;
  h.object = req.object;
  h.ifId = req.ifId;
  h.activity = req.activity;
  h.serverBoot = gBootTime;
  h.ifVers = req.ifVers;
  h.seq = req.seq;
  h.opnum = req.opnum;
  h.bodyLen = 4;
  uint8_t* p = out->resizeSmall(kHdrLen + 4);
  encodeHeader(h, p);
  putU32(p + kHdrLen, status, RPC_LOCAL_DREP);
  if (ptype == kPduReject)
    counters().rejects++;
  else
    counters().faults++;
}

// Runs one request and leaves the whole reply PDU in *out.
void dispatch(const PduHeader& req, const uint8_t* body, uint16_t family,
              const sockaddr_in& peer, uint32_t maxReplyBody, ReplyPdu* out) {
  Registration reg;
  if (!findRegistration(req.ifId, req.ifVers, &reg)) {
    buildStatusPdu(req, kPduReject, RPC_S_UNKNOWN_IF, out);
    return;
  }
  // The range test must come before the table is indexed. With opcnt 3, operations 0 to 2 reach
  // the table and 3 is rejected; an empty slot is rejected with the same status.
  if (req.opnum >= reg.opcnt || reg.sepv == nullptr || reg.sepv[req.opnum] == nullptr) {
    buildStatusPdu(req, kPduReject, RPC_S_OP_RNG_ERROR, out);
    return;
  }
  HandleImpl call;
  // Marks the handle as one made for a running call, which rpc__inq_mgr_epv requires before it
  // hands out mepv.
  call.serverCall = true;
  call.object = req.object;
  fromSockaddr(family, peer, &call.addr, &call.addrLen);
  call.family = family;
  call.drep = RPC_LOCAL_DREP;
  call.mepv = reg.mepv;
  // The box and the call it points to live on this stack frame, so the handle a stub receives is
  // good only until the stub returns.
  HandleBox box;
  box.pub.hdr_len = uint16_t(kHdrLen);
  box.impl = &call;

  alignas(8) uint8_t area[RPC_REPLY_AREA_LEN];
  // Starts out pointing at the local area, so a stub that fills the area need not set the pointer.
  // With replyLen left at 0 the result is a response with an empty body.
  uint8_t* reply = area;
  uint32_t replyLen = 0;
  int mustFree = 0;
  uint32_t st = RPC_S_OK;
  // The stub runs in an exception frame of the host framework: a fault it raises becomes
  // the status of a fault PDU.
  struct StubCall {
    rpc_server_stub_t stub;
    handle_t h;
    const uint8_t* body;
    uint32_t len;
    uint8_t* area;
    uint32_t drep;
    uint8_t** reply;
    uint32_t* replyLen;
    int* mustFree;
    uint32_t* st;
  } sc{reg.sepv[req.opnum], reinterpret_cast<handle_t>(&box), body, req.bodyLen, area,
       req.drep, &reply, &replyLen, &mustFree, &st};
  // The lambda captures nothing, so it can be passed as a plain function pointer; the stub's
  // arguments travel through sc instead.
  uint32_t fault = EXC1_Thread(
      EXC1_FRAME_RPC,
      [](void* arg) {
        StubCall* c = static_cast<StubCall*>(arg);
        c->stub(c->h, c->body, c->len, c->area, RPC_REPLY_AREA_LEN, c->drep, c->reply,
                c->replyLen, c->mustFree, c->st);
      },
      &sc);
  // A raised fault overrides whatever status the stub had stored before it was interrupted.
  if (fault != 0) st = fault;
  counters().callsRun++;
  // Checks what the stub reported before its reply is read: a length without a buffer or beyond
  // the local area is a server fault, and a reply above the transport's limit is too big. Each
  // failure turns into a fault PDU below.
  if (st == RPC_S_OK) {
    if (reply == nullptr && replyLen > 0) st = RPC_S_SERVER_FAULT;
    else if (reply == area && replyLen > RPC_REPLY_AREA_LEN) st = RPC_S_SERVER_FAULT;
    else if (replyLen > maxReplyBody) st = RPC_S_PKT_TOO_BIG;
  }
  if (st != RPC_S_OK) {
    // On this path no ReplyPdu takes over the packet, so it has to be given back here. The local
    // area is excluded because it is stack memory.
    if (mustFree && reply != nullptr && reply != area) rpc__free_pkt(reply);
    buildStatusPdu(req, kPduFault, st, out);
    return;
  }
  PduHeader h;
  h.ptype = kPduResponse;
  // Read back from the call after the stub has returned, not taken afresh from RPC_LOCAL_DREP.
  h.drep = call.drep;
  h.object = req.object;
  h.ifId = req.ifId;
  h.activity = req.activity;
  h.serverBoot = gBootTime;
  h.ifVers = req.ifVers;
  h.seq = req.seq;
  h.opnum = req.opnum;
  h.bodyLen = uint16_t(replyLen);
  // Only a packet the stub hands over is adopted. The local area, which ends with this function,
  // and memory the stub keeps for itself are copied instead.
  if (mustFree && reply != area && reply != nullptr) {
    encodeHeader(h, out->adopt(reply, replyLen));
  } else {
    uint8_t* p = out->resizeSmall(kHdrLen + replyLen);
    encodeHeader(h, p);
    if (replyLen > 0) memcpy(p + kHdrLen, reply, replyLen);
  }
}

// ---- at-most-once reply store (datagram calls) ------------------------------------------
struct ActivityKey {
  ncs_uuid_t a;
  bool operator==(const ActivityKey& o) const { return uuid__equal(&a, &o.a) != 0; }
};
struct ActivityHash {
  // Folds the UUID fields in order, multiplying before each xor so that position counts. Starting
  // from x = 0, host bytes 1, 2 give 129 while 2, 1 give 263.
  size_t operator()(const ActivityKey& k) const {
    uint64_t x = k.a.time_high;
    x = x * 1000003u ^ k.a.time_low;
    x = x * 1000003u ^ k.a.reserved;
    x = x * 1000003u ^ k.a.family;
    for (uint8_t b : k.a.host) x = x * 131u ^ b;
    return size_t(x);
  }
};
// The latest call known for one activity. While done is false a worker is still running seq and
// reply is empty; afterwards reply answers duplicates of seq.
struct ActivityState {
  uint32_t seq = 0;
  bool done = false;
  uint64_t lastUse = 0;
  ReplyPdu reply;  // the whole reply PDU of seq, once done
};

constexpr size_t kMaxActivities = 4096;
constexpr uint64_t kActivityKeepMs = 60000;

std::mutex gActMu;
std::unordered_map<ActivityKey, ActivityState, ActivityHash> gActivities;

// Makes room for one more activity; the caller holds gActMu. Entries of running calls are kept in
// both passes, as losing one would let a duplicate start the same call again. The map can
// therefore stay at the limit if too few calls are finished.
void pruneActivities(uint64_t now) {
  if (gActivities.size() < kMaxActivities) return;
  for (auto it = gActivities.begin(); it != gActivities.end();) {
    if (it->second.done && now - it->second.lastUse > kActivityKeepMs)
      it = gActivities.erase(it);
    else
      ++it;
  }
  // Still full: forget finished calls first; a client resending one of them then runs again
  // only if it also outlived the store, which needs thousands of newer activities.
  for (auto it = gActivities.begin(); it != gActivities.end() && gActivities.size() >= kMaxActivities;) {
    if (it->second.done)
      it = gActivities.erase(it);
    else
      ++it;
  }
}

// ---- listener -----------------------------------------------------------------------------
struct Endpoint {
  uint16_t family = 0;
  int fd = -1;
  sockaddr_in bound{};
  std::vector<std::thread> threads;
};

// Owned by gConns until reaped. The connection's thread sets finished as its last step, and the
// reaper joins it and closes fd.
struct Connection {
  int fd = -1;
  std::thread thread;
  std::atomic<bool> finished{false};
};

std::mutex gCtlMu;  // serialises listen and stop
std::mutex gStateMu;
std::condition_variable gStoppedCv;
std::vector<std::unique_ptr<Endpoint>> gEndpoints;  // under gCtlMu
int gStopFd = -1;
std::atomic<bool> gStopping{false};
uint64_t gGeneration = 0;  // under gStateMu; bumped by every stop
bool gRunning = false;     // under gStateMu
std::mutex gConnMu;
std::list<std::unique_ptr<Connection>> gConns;

thread_local bool tInListener = false;

// Room for a header and 65536 body bytes.
constexpr size_t kRecvCap = 65536 + kHdrLen;

// Several workers block on the same socket, each with its own buffer and reply, so one slow stub
// occupies one worker. The endpoint must outlive them, which stopEndpoints ensures by joining
// before it clears the list.
void udpWorker(Endpoint* ep) {
  tInListener = true;
  std::vector<uint8_t> buf(kRecvCap);
  ReplyPdu out;
  while (!gStopping.load()) {
    sockaddr_in from{};
    ssize_t n = udpRecv(ep->fd, buf.data(), kRecvCap, &from, 0);
    // udpRecv returns -2 for a datagram that the test seam swallowed.
    if (n == -2) continue;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (gStopping.load()) break;
      continue;
    }
    // A receive woken by shutdown() returns 0 bytes. While not stopping, an empty datagram goes on
    // to the header check instead.
    if (n == 0 && gStopping.load()) break;
    PduHeader hdr;
    // udpRecv reports the datagram's real length even if it was cut to fit, hence the test against
    // kRecvCap. With 8 bytes after the header, a bodyLen of 8 passes and 9 is dropped; surplus
    // bytes are ignored.
    if (size_t(n) > kRecvCap || !decodeHeader(buf.data(), size_t(n), &hdr) ||
        hdr.ptype != kPduRequest || size_t(hdr.bodyLen) > size_t(n) - kHdrLen) {
      counters().droppedMalformed++;
      if (TRC1_Sync(&gTrc) & 0x80)
        TRC1_Printf(&gTrc, "Dropped malformed datagram of %ld bytes from %s", long(n),
                    addressText(SOCKET_FAMILY_IP, from).c_str());
      continue;
    }
    const ActivityKey key{hdr.activity};
    const uint64_t now = nowMs();
    {
      // Looking up and claiming the call happen under one lock, so when two workers receive copies
      // of a request, one claims it and the other sees a duplicate.
      std::lock_guard<std::mutex> g(gActMu);
      auto it = gActivities.find(key);
      if (it != gActivities.end()) {
        ActivityState& s = it->second;
        if (hdr.seq == s.seq) {
          counters().duplicates++;
          s.lastUse = now;
          if (s.done) {
            iovec iov{const_cast<uint8_t*>(s.reply.data()), s.reply.size()};
            // Sent with gActMu held, because another worker could otherwise reset or erase the
            // reply while it is being read.
            udpSend(ep->fd, &iov, 1, &from);
          }
          continue;  // still running: the reply goes out when it is done
        }
        // If the store holds sequence 7, then 7 is a duplicate, 8 replaces it and 6 is ignored.
        if (hdr.seq < s.seq) continue;  // older than the call we know: stale
      } else {
        // Only a new activity adds an entry, so only then is room needed. Pruning must precede the
        // insertion, or it would run while a reference into the map is held.
        pruneActivities(now);
      }
      ActivityState& s = gActivities[key];
      s.seq = hdr.seq;
      s.done = false;
      s.lastUse = now;
      // A newer call makes the previous reply obsolete, so its memory is released before the stub
      // runs.
      s.reply.reset();
    }
    // Runs without gActMu, so other workers can accept and answer calls meanwhile. The entry
    // marked as not done keeps duplicates out.
    dispatch(hdr, buf.data() + kHdrLen, SOCKET_FAMILY_IP, from, RPC_MAX_UDP_BODY, &out);
    iovec iov{const_cast<uint8_t*>(out.data()), out.size()};
    udpSend(ep->fd, &iov, 1, &from);
    std::lock_guard<std::mutex> g(gActMu);
    auto it = gActivities.find(key);
    // The lock was released during the call, so a newer sequence may have taken over the entry.
    // Storing this reply then would answer the newer call with the wrong result.
    if (it != gActivities.end() && it->second.seq == hdr.seq) {
      it->second.done = true;
      it->second.lastUse = nowMs();
      // After the swap the store owns the reply and out holds the entry's empty one, ready for the
      // next request.
      it->second.reply.swap(out);
    }
  }
}

// Waits for fd or the stop signal; false once stopping.
bool waitOrStop(int fd, short events) {
  for (;;) {
    // Nothing reads gStopFd, so once signalled it stays readable and wakes each thread that polls
    // it, now or later.
    pollfd p[2] = {{fd, events, 0}, {gStopFd, POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Stopping is tested before readiness, so a busy peer cannot keep a thread going. Errors and
    // hang-ups on fd count as ready, leaving the next socket call to report them.
    if (p[1].revents != 0 || gStopping.load()) return false;
    if (p[0].revents != 0) return true;
  }
}

// Tries the socket first and polls only when it is empty, so the descriptor must be non-blocking
// for a stop to be noticed. A length of 0 succeeds at once, which covers requests without a body.
// End of stream is a failure, even between PDUs.
bool readAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r > 0) {
      p += r;
      n -= size_t(r);
    } else if (r == 0) {
      return false;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitOrStop(fd, POLLIN)) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Continues after partial sends until the whole PDU is out. MSG_NOSIGNAL makes a vanished peer an
// error return instead of a SIGPIPE for the host process.
bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r > 0) {
      p += r;
      n -= size_t(r);
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitOrStop(fd, POLLOUT)) return false;
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// Serves one connection strictly in turn: a request is answered before the next is read. There is
// no reply store here, since TCP itself does not deliver a request twice.
void tcpConnection(Connection* c, sockaddr_in peer) {
  tInListener = true;
  std::vector<uint8_t> buf(kRecvCap);
  ReplyPdu out;
  for (;;) {
    if (!readAll(c->fd, buf.data(), kHdrLen)) break;
    PduHeader hdr;
    if (!decodeHeader(buf.data(), kHdrLen, &hdr)) {
      // The stream cannot be resynchronised after a bad header.
      counters().droppedMalformed++;
      if (TRC1_Sync(&gTrc) & 0x80)
        TRC1_Printf(&gTrc, "Closing connection from %s: malformed PDU header",
                    addressText(SOCKET_FAMILY_IP_PIPE, peer).c_str());
      break;
    }
    // The body is read before the type is judged, so that skipping an unexpected PDU leaves the
    // stream at the next header.
    if (!readAll(c->fd, buf.data() + kHdrLen, hdr.bodyLen)) break;
    if (hdr.ptype != kPduRequest) {
      counters().droppedMalformed++;
      continue;
    }
    dispatch(hdr, buf.data() + kHdrLen, SOCKET_FAMILY_IP_PIPE, peer, RPC_MAX_BODY, &out);
    if (!writeAll(c->fd, out.data(), out.size())) break;
  }
  // Ends the conversation for the peer at once but leaves the descriptor open. The reaper closes
  // it after the join, so its number cannot be reused while this record still refers to it.
  shutdown(c->fd, SHUT_RDWR);
  c->finished.store(true);
}

// Moves the chosen connections to a local list under gConnMu, then joins them without the lock.
// With all set, the stop signal must already be given, or the join would wait for peers to hang
// up.
void reapConnections(bool all) {
  std::list<std::unique_ptr<Connection>> done;
  {
    std::lock_guard<std::mutex> g(gConnMu);
    for (auto it = gConns.begin(); it != gConns.end();) {
      if (all || (*it)->finished.load()) {
        done.push_back(std::move(*it));
        it = gConns.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done) {
    if (c->thread.joinable()) c->thread.join();
    close(c->fd);
  }
}

constexpr size_t kMaxConnections = 256;

void tcpAcceptor(Endpoint* ep) {
  tInListener = true;
  while (waitOrStop(ep->fd, POLLIN)) {
    sockaddr_in peer{};
    socklen_t pl = sizeof peer;
    // The accepted socket has to be non-blocking, because readAll and writeAll reach the
    // stop-aware wait only through EAGAIN.
    int fd = accept4(ep->fd, reinterpret_cast<sockaddr*>(&peer), &pl,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    // Ended connections still count until reaped, so they go first: with 256 listed and 3
    // finished, the newcomer finds 253.
    reapConnections(false);
    std::lock_guard<std::mutex> g(gConnMu);
    if (gConns.size() >= kMaxConnections) {
      close(fd);  // refuse rather than grow without bound
      continue;
    }
    int one = 1;
    // Replies go out without waiting to be merged with later data, which suits a request and reply
    // exchange.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<Connection> c(new Connection);
    c->fd = fd;
    Connection* raw = c.get();
    try {
      // Started while gConnMu is held, so the reaper cannot meet the record before it is complete
      // and listed.
      c->thread = std::thread(tcpConnection, raw, peer);
    } catch (...) {
      close(fd);
      continue;
    }
    gConns.push_back(std::move(c));
  }
}

// Uses envMs as a general number reader: unset, 0 or malformed text gives 4, and 200 is cut to 64.
uint32_t udpThreads() {
  uint32_t n = envMs("HOSTFW_RPC_THREADS", 4);
  return n > 64 ? 64 : n;
}

// Opens one endpoint (socket, bind, listen); threads start later.
uint32_t openEndpoint(const std::string& text, std::unique_ptr<Endpoint>* out) {
  socket_addr_t a;
  uint32_t alen = sizeof a;
  uint32_t st = RPC_S_OK;
  // Family 0 leaves the choice to the prefix in the text, with ip as the default.
  socket__from_name(0, text.c_str(), uint32_t(text.size()), 0, &a, &alen, &st);
  if (st != RPC_S_OK) return st;
  std::unique_ptr<Endpoint> ep(new Endpoint);
  sockaddr_in sin;
  toSockaddr(&a, alen, &ep->family, &sin);
  const bool udp = ep->family == SOCKET_FAMILY_IP;
  ep->fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (ep->fd < 0) return RPC_S_CANT_LISTEN;
  int one = 1;
  if (udp) {
    int big = 1 << 20;
    setsockopt(ep->fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(ep->fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // Workers block in recvfrom; the time-out lets them see a stop even if shutdown() on
    // the socket did not wake them.
    timeval tv{0, 200000};
    setsockopt(ep->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  } else {
    setsockopt(ep->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A pending connection can vanish between poll and accept; a blocking accept would then hang
    // and miss the stop signal.
    fcntl(ep->fd, F_SETFL, fcntl(ep->fd, F_GETFL) | O_NONBLOCK);
  }
  if (bind(ep->fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      (!udp && listen(ep->fd, 64) != 0)) {
    close(ep->fd);
    ep->fd = -1;
    return RPC_S_CANT_LISTEN;
  }
  socklen_t bl = sizeof ep->bound;
  // Asks for the real address, since port 0 lets the system pick one and callers need to learn it.
  getsockname(ep->fd, reinterpret_cast<sockaddr*>(&ep->bound), &bl);
  *out = std::move(ep);
  return RPC_S_OK;
}

// Shuts down datagram sockets to wake their workers, joins the threads, and closes descriptors
// last so none is closed under a thread. Where threads exist, gStopping and gStopFd must be set
// beforehand. Endpoints that have no threads yet are simply closed.
void stopEndpoints(std::vector<std::unique_ptr<Endpoint>>* eps) {
  for (auto& ep : *eps) {
    if (ep->family == SOCKET_FAMILY_IP) shutdown(ep->fd, SHUT_RDWR);
  }
  for (auto& ep : *eps) {
    for (auto& t : ep->threads)
      if (t.joinable()) t.join();
  }
  for (auto& ep : *eps) {
    if (ep->fd >= 0) close(ep->fd);
  }
  eps->clear();
}

}  // namespace
}  // namespace ncs
}  // namespace hostfw

using namespace hostfw::ncs;

extern "C" {

// Repeating an identical registration succeeds without adding a second entry; the same interface
// and version with other tables or operation count is refused. The tables are kept by pointer, so
// they must outlive the registration.
void rpc__register_mgr(const ncs_uuid_t* type, const rpc_if_spec_t* ifspec,
                       rpc_server_epv_t sepv, const void* mepv, uint32_t* st) {
  (void)type;  // one manager per interface: the type is not used to choose it
  if (st == nullptr) return;
  if (ifspec == nullptr || sepv == nullptr) {
    *st = RPC_S_BAD_ARG;
    return;
  }
  try {
    std::lock_guard<std::mutex> g(gRegMu);
    for (const Registration& r : gRegs) {
      if (r.vers == ifspec->vers && uuid__equal(&r.id, &ifspec->id)) {
        *st = (r.sepv == sepv && r.mepv == mepv && r.opcnt == ifspec->opcnt)
                  ? RPC_S_OK
                  : RPC_S_ALREADY_REGISTERED;
        return;
      }
    }
    gRegs.push_back(Registration{ifspec->id, ifspec->vers, ifspec->opcnt, sepv, mepv});
    *st = RPC_S_OK;
  } catch (...) {
    *st = RPC_S_NO_MEMORY;
  }
}

// A call that has already copied the record may still be in its stub when this returns, so the
// tables must stay valid until such calls end.
void rpc__unregister_if(const rpc_if_spec_t* ifspec, uint32_t* st) {
  if (st == nullptr) return;
  if (ifspec == nullptr) {
    *st = RPC_S_BAD_ARG;
    return;
  }
  std::lock_guard<std::mutex> g(gRegMu);
  for (auto it = gRegs.begin(); it != gRegs.end(); ++it) {
    if (it->vers == ifspec->vers && uuid__equal(&it->id, &ifspec->id)) {
      gRegs.erase(it);
      *st = RPC_S_OK;
      return;
    }
  }
  *st = RPC_S_UNKNOWN_IF;
}

const void* rpc__inq_mgr_epv(handle_t h, uint32_t* st) {
  uint32_t dummy;
  if (st == nullptr) st = &dummy;
  HandleImpl* impl = implOf(h);
  if (impl == nullptr || !impl->serverCall) {
    *st = RPC_S_BAD_HANDLE;
    return nullptr;
  }
  *st = RPC_S_OK;
  return impl->mepv;
}

// Opens the whole semicolon-separated list before starting a thread, so a bad entry leaves nothing
// half listening. While already listening, it adds further endpoints to the running set.
int hostfw_rpc_listen(const char* addresses, char* bound, size_t boundLen) {
  if (addresses == nullptr || bound == nullptr || boundLen == 0) return int(RPC_S_BAD_ARG);
  try {
    std::lock_guard<std::mutex> ctl(gCtlMu);
    std::vector<std::unique_ptr<Endpoint>> opened;
    std::string text(addresses);
    std::string boundText;
    size_t pos = 0;
    uint32_t st = RPC_S_OK;
    // For "a;b" pos goes 0, 2, 4 and the loop ends; a trailing semicolon yields an empty token,
    // which is skipped.
    while (pos <= text.size() && st == RPC_S_OK) {
      size_t end = text.find(';', pos);
      if (end == std::string::npos) end = text.size();
      std::string tok = text.substr(pos, end - pos);
      pos = end + 1;
      size_t b = tok.find_first_not_of(" \t");
      if (b == std::string::npos) continue;
      tok = tok.substr(b, tok.find_last_not_of(" \t") - b + 1);
      std::unique_ptr<Endpoint> ep;
      st = openEndpoint(tok, &ep);
      if (st != RPC_S_OK && (TRC1_Sync(&gTrc) & 0x80))
        TRC1_Printf(&gTrc, "Cannot listen on <%s>, status 0x%08X", tok.c_str(), unsigned(st));
      if (st == RPC_S_OK) {
        boundText += addressText(ep->family, ep->bound) + ";";
        opened.push_back(std::move(ep));
      }
    }
    if (st == RPC_S_OK && opened.empty()) st = RPC_S_BAD_NAME;
    // Checked, with the terminating zero included, before threads start, because the caller could
    // not learn the ports from a cut text.
    if (st == RPC_S_OK && boundText.size() + 1 > boundLen) st = RPC_S_BAD_ARG;
    if (st != RPC_S_OK) {
      stopEndpoints(&opened);
      return int(st);
    }
    // A negative gStopFd means not listening. The stop state is prepared before the first thread
    // exists, and gBootTime is set once, so it survives a stop and a new listen.
    if (gStopFd < 0) {
      gStopFd = eventfd(0, EFD_CLOEXEC);
      if (gStopFd < 0) {
        stopEndpoints(&opened);
        return int(RPC_S_CANT_LISTEN);
      }
      gStopping.store(false);
      if (gBootTime == 0) gBootTime = uint32_t(time(nullptr));
      std::lock_guard<std::mutex> g(gStateMu);
      gRunning = true;
    }
    for (auto& ep : opened) {
      Endpoint* raw = ep.get();
      if (raw->family == SOCKET_FAMILY_IP) {
        for (uint32_t i = 0; i < udpThreads(); ++i) raw->threads.emplace_back(udpWorker, raw);
      } else {
        raw->threads.emplace_back(tcpAcceptor, raw);
      }
      gEndpoints.push_back(std::move(ep));
    }
    memcpy(bound, boundText.c_str(), boundText.size() + 1);
    return 0;
  } catch (...) {
    return int(RPC_S_NO_MEMORY);
  }
}

int hostfw_rpc_stop(void) {
  if (tInListener) return int(RPC_S_BAD_ARG);  // a listener thread cannot join itself
  std::lock_guard<std::mutex> ctl(gCtlMu);
  if (gStopFd < 0) return int(RPC_S_NOT_LISTENING);
  gStopping.store(true);
  uint64_t one = 1;
  if (write(gStopFd, &one, sizeof one) < 0) {
    // The stop flag and the socket shutdown below still end every thread.
  }
  // Acceptors are joined before connections are reaped, so no new connection can appear behind the
  // reaper. gStopFd is closed after both, since those threads poll it.
  stopEndpoints(&gEndpoints);
  reapConnections(true);
  close(gStopFd);
  gStopFd = -1;
  {
    std::lock_guard<std::mutex> g(gActMu);
    gActivities.clear();
  }
  {
    // The generation changes under the mutex the waiters use, so a thread about to wait in
    // rpc__listen cannot miss it.
    std::lock_guard<std::mutex> g(gStateMu);
    gRunning = false;
    ++gGeneration;
  }
  gStoppedCv.notify_all();
  return 0;
}

// Starts the listener if it is not running, then blocks until some thread stops it.
void rpc__listen(uint32_t maxCalls, uint32_t* st) {
  (void)maxCalls;  // the listener's own thread counts bound concurrency
  uint32_t dummy;
  if (st == nullptr) st = &dummy;
  bool running;
  uint64_t gen;
  {
    std::lock_guard<std::mutex> g(gStateMu);
    running = gRunning;
    gen = gGeneration;
  }
  if (!running) {
    const char* env = getenv("HOSTFW_RPC_LISTEN");
    char bound[512];
    int r = hostfw_rpc_listen(env != nullptr && *env != '\0' ? env
                                                             : "ip:127.0.0.1[0];ip.pipe:127.0.0.1[0]",
                              bound, sizeof bound);
    if (r != 0) {
      *st = uint32_t(r);
      return;
    }
  }
  // gen was read before listening began, so any stop from now on ends the wait.
  std::unique_lock<std::mutex> lk(gStateMu);
  // Waits for a changed generation rather than for gRunning. If gen was 3, a stop makes it 4 and
  // ends the wait even when a new listen has already set gRunning again.
  gStoppedCv.wait(lk, [gen] { return gGeneration != gen; });
  *st = RPC_S_OK;
}

// Having nothing to stop counts as success. A call from a listener thread still reports the error
// of hostfw_rpc_stop.
void rpc__shutdown(uint32_t* st) {
  int r = hostfw_rpc_stop();
  if (st != nullptr) *st = r == int(RPC_S_NOT_LISTENING) ? RPC_S_OK : uint32_t(r);
}

}  // extern "C"
