// The host's listener: endpoints opened from an address list, their threads started and
// stopped, rpc__listen / rpc__shutdown, and the stop at process exit.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ncs_net.h"
#include "ncs_server.h"
#include "trc1.h"

namespace hostfw {
namespace ncs {

// True in threads started by startThread. It marks the threads that must not wait for the listener
// to end, because they would be waiting for themselves.
thread_local bool tInListener = false;

namespace {

TRC1__CUB_ gTrc = TRC1_UNIT("ncssrv");

// Longest time that process exit waits for listener threads.
constexpr uint32_t kExitWaitMs = 2000;

struct ThreadStart {
  void (*fn)(void*);
  void* arg;
};

// Balances the count taken by startThread. fn must return normally: an exception leaving a
// thread's function ends the process.
void threadMain(ThreadStart start) {
  tInListener = true;
  start.fn(start.arg);
  ServerContext& ctx = server();
  std::lock_guard<std::mutex> g(ctx.liveMu);
  --ctx.live;
  ctx.liveCv.notify_all();
}

}  // namespace

// On true, *t is running and must be joined later. On false, *t is left without a thread and the
// live count is as before.
bool startThread(std::thread* t, void (*fn)(void*), void* arg) {
  ServerContext& ctx = server();
  const uint32_t n = ctx.threadsStarted.fetch_add(1) + 1;
  // Counts attempts, not successes. After hostfw_rpc_test_fail_thread(3) the third attempt fails,
  // and with 0 none is singled out, since n starts at 1.
  if (n == ctx.failThreadNth.load()) return false;
  {
    // Counted before the thread exists, so that a thread which ends at once cannot lower the count
    // first.
    std::lock_guard<std::mutex> g(ctx.liveMu);
    ++ctx.live;
  }
  try {
    *t = std::thread(threadMain, ThreadStart{fn, arg});
    return true;
  } catch (...) {
    // threadMain never ran, so its decrement has to be made here.
    std::lock_guard<std::mutex> g(ctx.liveMu);
    --ctx.live;
    return false;
  }
}

// Returns 1 when fd has an event, 0 on time-out and -1 on a stop or a poll error. Errors and
// hang-ups on fd also give 1, and the caller's next read or write then reports them.
int waitOrStop(int fd, short events, int timeoutMs) {
  ServerContext& ctx = server();
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {ctx.stopFd, POLLIN, 0}};
    int r = poll(p, 2, timeoutMs);
    if (r < 0) {
      // A signal starts the wait again with the full time-out.
      if (errno == EINTR) continue;
      return -1;
    }
    // Looked at before fd, so a stop wins even when data is waiting. The flag covers a stop whose
    // write to stopFd failed.
    if (p[1].revents != 0 || ctx.stopping.load()) return -1;
    if (r == 0) return 0;
    if (p[0].revents != 0) return 1;
  }
}

namespace {

// Opens one endpoint (socket, bind, listen); threads start later.
uint32_t openEndpoint(const std::string& text, std::unique_ptr<Endpoint>* out) {
  socket_addr_t a;
  uint32_t alen = sizeof a;
  uint32_t st = RPC_S_OK;
  socket__from_name(0, text.c_str(), uint32_t(text.size()), 0, &a, &alen, &st);
  if (st != RPC_S_OK) return st;
  std::unique_ptr<Endpoint> ep(new Endpoint);
  sockaddr_in sin;
  toSockaddr(&a, alen, &ep->family, &sin);
  // The plain IP family uses datagrams with several workers on one socket; the other one uses a
  // listening stream socket.
  const bool udp = ep->family == SOCKET_FAMILY_IP;
  ep->fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (ep->fd < 0) return RPC_S_CANT_LISTEN;
  int one = 1;
  if (udp) {
    // Asks for 1 MiB each way. The results are ignored because the endpoint also works with
    // smaller buffers.
    int big = 1 << 20;
    setsockopt(ep->fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(ep->fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // Workers block in recvfrom; the time-out lets them see a stop even if shutdown() on
    // the socket did not wake them.
    timeval tv{0, 200000};
    setsockopt(ep->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The address each request came to, so that its reply leaves from there.
    setsockopt(ep->fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  } else {
    // Lets a restarted host bind its port again while old connections are still in TIME_WAIT.
    setsockopt(ep->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A pending connection can vanish between poll and accept; without this flag the acceptor
    // would then block and miss a stop.
    fcntl(ep->fd, F_SETFL, fcntl(ep->fd, F_GETFL) | O_NONBLOCK);
  }
  if (bind(ep->fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      (!udp && listen(ep->fd, 64) != 0)) {
    close(ep->fd);
    ep->fd = -1;
    return RPC_S_CANT_LISTEN;
  }
  // Reads back the real port when port 0 was asked for.
  socklen_t bl = sizeof ep->bound;
  getsockname(ep->fd, reinterpret_cast<sockaddr*>(&ep->bound), &bl);
  *out = std::move(ep);
  return RPC_S_OK;
}

// Wakes every thread of the endpoints (they are told to stop before this).
void wakeEndpoints(std::vector<std::unique_ptr<Endpoint>>* eps) {
  for (auto& ep : *eps) {
    // Shut down but not closed: the descriptor number must not be reused while a thread still
    // holds it.
    if (ep->fd >= 0) shutdown(ep->fd, SHUT_RDWR);
  }
}

// The order matters: wake the threads, join them, and only then close the descriptors and destroy
// the endpoints they use. The caller must have set a stop flag first, or the joins may not end.
void closeEndpoints(std::vector<std::unique_ptr<Endpoint>>* eps) {
  wakeEndpoints(eps);
  for (auto& ep : *eps) {
    // An endpoint whose last thread failed to start holds an empty std::thread, which must not be
    // joined.
    for (auto& t : ep->threads)
      if (t.joinable()) t.join();
  }
  for (auto& ep : *eps) {
    if (ep->fd >= 0) close(ep->fd);
  }
  eps->clear();
}

// Closes only the endpoints of a listen call that failed half-way.
void abandonEndpoints(std::vector<std::unique_ptr<Endpoint>>* eps) {
  // Uses the flag of each endpoint instead of the common stop flag, which would also end endpoints
  // opened by earlier calls.
  for (auto& ep : *eps) ep->closing.store(true);
  closeEndpoints(eps);
}

// Keeps the exit handler from being registered again on later listen calls.
bool listenedOnce = false;  // under ctlMu

int stopListener(bool atExit) {
  ServerContext& ctx = server();
  std::lock_guard<std::mutex> ctl(ctx.ctlMu);
  // A negative stopFd is the "not listening" state; ctlMu keeps it steady against a listen or stop
  // in another thread.
  if (ctx.stopFd < 0) return int(RPC_S_NOT_LISTENING);
  // Set before anything is woken, so that a woken thread finds the reason.
  ctx.stopping.store(true);
  uint64_t one = 1;
  if (write(ctx.stopFd, &one, sizeof one) < 0) {
    // The stop flag and the socket shutdown below still end every thread.
  }
  if (atExit) {
    // A stub that never returns must not hold the process at exit: wake everything, wait a
    // bounded time, and leave whatever still runs (nothing is destroyed under it).
    wakeEndpoints(&ctx.endpoints);
    {
      std::lock_guard<std::mutex> g(ctx.connMu);
      for (auto& c : ctx.conns)
        if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
    }
    std::unique_lock<std::mutex> lk(ctx.liveMu);
    // When a stub itself calls exit, its own thread is part of live and the count could not reach
    // 0, so the wait is skipped. Returning here leaves sockets and threads as they are.
    if (tInListener ||
        !ctx.liveCv.wait_for(lk, std::chrono::milliseconds(kExitWaitMs),
                             [&ctx] { return ctx.live == 0; }))
      return 0;
  }
  closeEndpoints(&ctx.endpoints);
  reapConnections(true);
  // Closed only after the threads that poll it have ended.
  close(ctx.stopFd);
  ctx.stopFd = -1;
  ctx.replies.Clear();
  {
    // Changed under the mutex that rpc__listen waits with, so the wake-up cannot slip between its
    // check and its wait.
    std::lock_guard<std::mutex> g(ctx.stateMu);
    ctx.running = false;
    ++ctx.generation;
  }
  ctx.stoppedCv.notify_all();
  return 0;
}

void stopAtExit() { stopListener(true); }

}  // namespace
}  // namespace ncs
}  // namespace hostfw

using namespace hostfw::ncs;

extern "C" {

int hostfw_rpc_listen(const char* addresses, char* bound, size_t boundLen) {
  if (addresses == nullptr || bound == nullptr || boundLen == 0) return int(RPC_S_BAD_ARG);
  ServerContext& ctx = server();
  try {
    std::lock_guard<std::mutex> ctl(ctx.ctlMu);
    std::vector<std::unique_ptr<Endpoint>> opened;
    std::string text(addresses);
    std::string boundText;
    size_t pos = 0;
    uint32_t st = RPC_S_OK;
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
    if (st == RPC_S_OK && boundText.size() + 1 > boundLen) st = RPC_S_BAD_ARG;
    if (st != RPC_S_OK) {
      closeEndpoints(&opened);
      return int(st);
    }
    const bool first = ctx.stopFd < 0;
    if (first) {
      ctx.stopFd = eventfd(0, EFD_CLOEXEC);
      if (ctx.stopFd < 0) {
        closeEndpoints(&opened);
        return int(RPC_S_CANT_LISTEN);
      }
      ctx.stopping.store(false);
      if (ctx.bootTime == 0) ctx.bootTime = uint32_t(time(nullptr));
      ctx.settings.udpThreads = envCount("HOSTFW_RPC_THREADS", 4, 64);
      ctx.settings.idleMs = envMs("HOSTFW_RPC_IDLE_MS", 30000);
      ctx.settings.sendMs = envMs("HOSTFW_RPC_SEND_MS", 30000);
      ctx.settings.maxConnections = envCount("HOSTFW_RPC_MAX_CONNECTIONS", 256, 4096);
      // A caller resends until its call time-out: its reply is kept that long.
      ctx.replies.Configure(envCount("HOSTFW_RPC_KEEP_REPLIES", ReplyStore::kDefaultEntries,
                                    1u << 20),
                            envCount("HOSTFW_RPC_KEEP_BYTES", ReplyStore::kDefaultBytes,
                                     1u << 30),
                            envMs("HOSTFW_RPC_TIMEOUT_MS", ReplyStore::kDefaultKeepMs));
    }
    bool started = true;
    for (auto& ep : opened) {
      Endpoint* raw = ep.get();
      const bool udp = raw->family == SOCKET_FAMILY_IP;
      const uint32_t n = udp ? ctx.settings.udpThreads : 1;
      for (uint32_t i = 0; i < n && started; ++i) {
        raw->threads.emplace_back();
        started = startThread(&raw->threads.back(), udp ? udpWorker : tcpAcceptor, raw);
      }
      if (!started) break;
    }
    if (!started) {
      if (TRC1_Sync(&gTrc) & 0x80)
        TRC1_Printf(&gTrc, "Cannot start a listener thread for <%s>", addresses);
      abandonEndpoints(&opened);
      if (first) {
        close(ctx.stopFd);
        ctx.stopFd = -1;
      }
      return int(RPC_S_CANT_LISTEN);
    }
    for (auto& ep : opened) ctx.endpoints.push_back(std::move(ep));
    if (first) {
      std::lock_guard<std::mutex> g(ctx.stateMu);
      ctx.running = true;
    }
    if (!listenedOnce) {
      // Registered after the host's static objects exist, so it runs before they go.
      listenedOnce = true;
      atexit(stopAtExit);
    }
    memcpy(bound, boundText.c_str(), boundText.size() + 1);
    return 0;
  } catch (...) {
    return int(RPC_S_NO_MEMORY);
  }
}

int hostfw_rpc_stop(void) {
  if (tInListener) return int(RPC_S_BAD_ARG);  // a listener thread cannot join itself
  return stopListener(false);
}

// Test hook: makes the nth thread start from now on fail, counting from 1.
void hostfw_rpc_test_fail_thread(uint32_t nth) {
  ServerContext& ctx = server();
  ctx.threadsStarted.store(0);
  ctx.failThreadNth.store(nth);
}

// Blocks until the listener is stopped. If it is already running, no address is opened and the
// call only waits.
void rpc__listen(uint32_t maxCalls, uint32_t* st) {
  (void)maxCalls;  // the listener's own thread counts bound concurrency
  uint32_t dummy;
  if (st == nullptr) st = &dummy;
  ServerContext& ctx = server();
  bool running;
  uint64_t gen;
  {
    std::lock_guard<std::mutex> g(ctx.stateMu);
    running = ctx.running;
    gen = ctx.generation;
  }
  if (!running) {
    const char* env = getenv("HOSTFW_RPC_LISTEN");
    char bound[512];
    const char* addresses =
        env != nullptr && *env != '\0' ? env : "ip:127.0.0.1[0];ip.pipe:127.0.0.1[0]";
    int r = hostfw_rpc_listen(addresses, bound, sizeof bound);
    if (r != 0) {
      *st = uint32_t(r);
      return;
    }
  }
  // gen was read before listening began, so any stop from now on ends the wait.
  std::unique_lock<std::mutex> lk(ctx.stateMu);
  // Compares generations instead of the running flag, so a stop followed at once by a new listen
  // still ends this wait.
  ctx.stoppedCv.wait(lk, [&ctx, gen] { return ctx.generation != gen; });
  *st = RPC_S_OK;
}

void rpc__shutdown(uint32_t* st) {
  int r = hostfw_rpc_stop();
  // Shutting down when nothing listens counts as success. From a listener thread the result is
  // RPC_S_BAD_ARG.
  if (st != nullptr) *st = r == int(RPC_S_NOT_LISTENING) ? RPC_S_OK : uint32_t(r);
}

}  // extern "C"
