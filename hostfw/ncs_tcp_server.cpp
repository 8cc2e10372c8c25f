// Acceptor and connections of an ip.pipe endpoint. Each connection has a thread of its own,
// an idle time-out and a time-out of its own for a reply send; at the connection cap the
// connection waiting longest (idle, or blocked sending to a peer that does not read) makes
// room, so that neither idle nor non-reading peers can hold the listener off; a connection's
// descriptor is closed when it ends; when descriptors run out the acceptor backs off instead
// of spinning.
#include <errno.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>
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
RateLimitedTrace gBadStreamTrace;
RateLimitedTrace gAcceptTrace;

constexpr size_t kRecvCap = 65536 + kHdrLen;
constexpr int kAcceptBackoffMs = 100;

// false on end of stream, error, stop or the deadline.
bool readAll(int fd, uint8_t* p, size_t n, uint64_t deadline) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r > 0) {
      p += r;
      n -= size_t(r);
    } else if (r == 0) {
      return false;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      int left = msLeft(deadline);
      if (left == 0 || waitOrStop(fd, POLLIN, left) != 1) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// A send that blocks marks its connection as one that can be closed to make room.
bool writeAll(Connection* c, const uint8_t* p, size_t n, uint64_t deadline) {
  const int fd = c->fd;
  while (n > 0) {
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r > 0) {
      p += r;
      n -= size_t(r);
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int running = kConnRunning;
      if (c->phase.load() == kConnRunning) {
        c->sinceMs.store(nowMs());
        c->phase.compare_exchange_strong(running, kConnSending);
      }
      int left = msLeft(deadline);
      if (left == 0 || waitOrStop(fd, POLLOUT, left) != 1) return false;
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

struct ConnectionArgs {
  Connection* c;
  sockaddr_in peer;
  uint32_t idleMs;
  uint32_t sendMs;
};

void tcpConnection(void* arg) {
  std::unique_ptr<ConnectionArgs> a(static_cast<ConnectionArgs*>(arg));
  Connection* c = a->c;
  ServerContext& ctx = server();
  std::vector<uint8_t> buf;
  ReplyPdu out;
  try {
    buf.resize(kRecvCap);
  } catch (...) {
    buf.clear();
  }
  while (!buf.empty()) {
    // A whole PDU must arrive within the idle time-out after the last one.
    c->sinceMs.store(nowMs());
    int was = c->phase.load();
    if (was == kConnClosing || !c->phase.compare_exchange_strong(was, kConnWaiting)) break;
    const uint64_t deadline = nowMs() + a->idleMs;
    if (!readAll(c->fd, buf.data(), kHdrLen, deadline)) break;
    PduHeader hdr;
    if (!decodeHeader(buf.data(), kHdrLen, &hdr)) {
      // The stream cannot be resynchronised after a bad header.
      counters().droppedMalformed++;
      uint64_t more = 0;
      if (gBadStreamTrace.Due(&more) && (TRC1_Sync(&gTrc) & 0x80))
        TRC1_Printf(&gTrc,
                    "Closing connection from %s: malformed PDU header (%llu more since the last "
                    "line)",
                    addressText(SOCKET_FAMILY_IP_PIPE, a->peer).c_str(), (unsigned long long)more);
      break;
    }
    if (!readAll(c->fd, buf.data() + kHdrLen, hdr.bodyLen, deadline)) break;
    if (hdr.ptype != kPduRequest) {
      counters().droppedMalformed++;
      continue;
    }
    if (uint32_t pause = ctx.pauseNextPipeRunMs.exchange(0)) usleep(pause * 1000);
    // A connection closed to make room while its request came in does not run it: a call
    // must not run once its reply can no longer reach the caller.
    int waiting = kConnWaiting;
    if (!c->phase.compare_exchange_strong(waiting, kConnRunning)) break;
    Registration reg;
    const uint32_t refused = refusal(hdr, &reg);
    if (refused != RPC_S_OK)
      buildStatusPdu(hdr, kPduReject, refused, &out);
    else
      dispatch(hdr, reg, buf.data() + kHdrLen, SOCKET_FAMILY_IP_PIPE, a->peer, RPC_MAX_BODY,
               &out);
    if (!writeAll(c, out.data(), out.size(), nowMs() + a->sendMs)) break;
  }
  std::lock_guard<std::mutex> g(ctx.connMu);
  shutdown(c->fd, SHUT_RDWR);
  close(c->fd);
  c->fd = -1;
  c->finished.store(true);
}

// Makes room at the cap (under connMu): closes the connection that has waited longest, for
// its next request or in a blocked reply send. False when every connection is running a call.
bool closeLongestWaiting(ServerContext& ctx) {
  for (;;) {
    Connection* victim = nullptr;
    int phase = kConnWaiting;
    for (auto& c : ctx.conns) {
      const int p = c->phase.load();
      if (c->finished.load() || c->fd < 0 || c->closing.load() || p == kConnRunning ||
          p == kConnClosing)
        continue;
      if (victim == nullptr || c->sinceMs.load() < victim->sinceMs.load()) {
        victim = c.get();
        phase = p;
      }
    }
    if (victim == nullptr) return false;
    // Taken from the phase it was seen in: a request that its thread began to run in the
    // meantime keeps its connection, and another is looked for.
    if (!victim->phase.compare_exchange_strong(phase, kConnClosing)) continue;
    victim->closing.store(true);      // not chosen twice
    shutdown(victim->fd, SHUT_RDWR);  // its thread sees the end (or the failed send) and closes it
    return true;
  }
}

size_t liveConnections(ServerContext& ctx) {
  size_t n = 0;
  for (auto& c : ctx.conns)
    if (!c->finished.load() && !c->closing.load()) ++n;
  return n;
}

}  // namespace

void reapConnections(bool all) {
  ServerContext& ctx = server();
  std::list<std::unique_ptr<Connection>> done;
  {
    std::lock_guard<std::mutex> g(ctx.connMu);
    for (auto it = ctx.conns.begin(); it != ctx.conns.end();) {
      if (all && (*it)->fd >= 0) shutdown((*it)->fd, SHUT_RDWR);
      if (all || (*it)->finished.load()) {
        done.push_back(std::move(*it));
        it = ctx.conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done) {
    if (c->thread.joinable()) c->thread.join();
  }
}

void tcpAcceptor(void* endpoint) {
  Endpoint* ep = static_cast<Endpoint*>(endpoint);
  ServerContext& ctx = server();
  const uint32_t idleMs = ctx.settings.idleMs;
  const uint32_t sendMs = ctx.settings.sendMs;
  const size_t maxConns = ctx.settings.maxConnections;
  while (!ep->closing.load() && waitOrStop(ep->fd, POLLIN, -1) == 1) {
    if (ep->closing.load()) break;
    sockaddr_in peer{};
    socklen_t pl = sizeof peer;
    int fd = accept4(ep->fd, reinterpret_cast<sockaddr*>(&peer), &pl,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The pending connection stays queued: make descriptors free, then wait a little.
        uint64_t more = 0;
        if (gAcceptTrace.Due(&more) && (TRC1_Sync(&gTrc) & 0x80))
          TRC1_Printf(&gTrc, "accept failed, errno %d; backing off (%llu more since the last line)",
                      errno, (unsigned long long)more);
        reapConnections(false);
        if (waitOrStop(-1, 0, kAcceptBackoffMs) < 0) break;
      }
      continue;
    }
    reapConnections(false);
    std::lock_guard<std::mutex> g(ctx.connMu);
    if (liveConnections(ctx) >= maxConns && !closeLongestWaiting(ctx)) {
      close(fd);  // every connection is in a call: refuse rather than grow without bound
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<Connection> c(new (std::nothrow) Connection);
    ConnectionArgs* args = new (std::nothrow) ConnectionArgs{c.get(), peer, idleMs, sendMs};
    if (!c || args == nullptr) {
      delete args;
      close(fd);
      continue;
    }
    c->fd = fd;
    c->sinceMs.store(nowMs());
    if (!startThread(&c->thread, tcpConnection, args)) {
      delete args;
      close(fd);
      continue;
    }
    try {
      ctx.conns.push_back(std::move(c));
    } catch (...) {
      // Cannot happen without storage; the thread still closes its connection. Keep the
      // record alive (leaked) so the thread never touches freed storage.
      Connection* leaked = c.release();
      leaked->thread.detach();
    }
  }
}

}  // namespace ncs
}  // namespace hostfw
