// The listener and the client under load and hostile input, on loopback: at-most-once with a
// full reply store, forged and older duplicates, idle and capped pipe connections,
// descriptor exhaustion, thread-creation failure, wildcard endpoints, exit without a stop,
// stale and duplicated handles, reconnects, time-outs and the probe time-out.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ncs_handle.h"
#include "ncs_pdu.h"
#include "ncs_rpc.h"

using namespace hostfw::ncs;

namespace {

std::atomic<int> gRuns{0};

// op 0: echo the body (counted). op 1: 14 KB reply. op 2: block until released.
// op 3: sleep the u32 in the body (milliseconds), then answer empty.
void echoStub(handle_t, const uint8_t* req, uint32_t len, uint8_t* area, uint32_t max, uint32_t,
              uint8_t** reply, uint32_t* replyLen, int* mustFree, uint32_t* st) {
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

constexpr uint32_t kBigReply = 14 * 1024;

void bigStub(handle_t, const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t, uint8_t** reply,
             uint32_t* replyLen, int* mustFree, uint32_t* st) {
  uint8_t* p = rpc__alloc_pkt(kBigReply);
  memset(p, 0x42, kBigReply);
  *reply = p;
  *replyLen = kBigReply;
  *mustFree = 1;
  *st = 0;
}

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
} gGate;

void blockStub(handle_t, const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t, uint8_t**,
               uint32_t* replyLen, int*, uint32_t* st) {
  std::unique_lock<std::mutex> lk(gGate.mu);
  gGate.entered = true;
  gGate.cv.notify_all();
  gGate.cv.wait_for(lk, std::chrono::seconds(20), [] { return gGate.open; });
  *replyLen = 0;
  *st = 0;
}

void sleepStub(handle_t, const uint8_t* req, uint32_t len, uint8_t*, uint32_t, uint32_t,
               uint8_t**, uint32_t* replyLen, int*, uint32_t* st) {
  uint32_t ms = 0;
  if (len >= 4) memcpy(&ms, req, 4);
  usleep(ms * 1000);
  *replyLen = 0;
  *st = 0;
}

const rpc_server_stub_t kStubs[4] = {echoStub, bigStub, blockStub, sleepStub};

rpc_if_spec_t makeIf() {
  rpc_if_spec_t s{};
  s.vers = 3;
  s.opcnt = 4;
  uint32_t st;
  uuid__decode("6c7374000000.02.0a.09.fe.31.00.00.07", &s.id, &st);
  return s;
}
const rpc_if_spec_t kIf = makeIf();

uint64_t msNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

struct Reply {
  uint32_t st = 0;
  std::vector<uint8_t> data;
};

Reply call(handle_t h, uint32_t op, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> pkt(RPC_PKT_HDR_LEN + body.size());
  if (!body.empty()) memcpy(pkt.data() + RPC_PKT_HDR_LEN, body.data(), body.size());
  uint8_t area[RPC_REPLY_AREA_LEN];
  uint8_t* r = nullptr;
  uint32_t rlen = 0, drep = 0;
  int mustFree = 0;
  Reply out;
  rpc__sar(h, &kIf, op, pkt.data(), uint32_t(body.size()), area, sizeof area, &r, &rlen, &drep,
           &mustFree, &out.st);
  if (out.st == 0) out.data.assign(r, r + rlen);
  if (mustFree) rpc__free_pkt(r);
  return out;
}

handle_t bindText(const std::string& text) {
  socket_addr_t a;
  uint32_t alen = sizeof a;
  uint32_t st = 1;
  socket__from_name(0, text.c_str(), uint32_t(text.size()), 0, &a, &alen, &st);
  EXPECT_EQ(st, 0u) << text;
  handle_t h = rpc__bind(nullptr, &a, alen, &st);
  EXPECT_EQ(st, 0u);
  return h;
}

void freeHandle(handle_t h) {
  uint32_t st = 1;
  rpc__free_handle(h, &st);
  EXPECT_EQ(st, 0u);
}

hostfw_rpc_stats_t stats() {
  hostfw_rpc_stats_t s;
  hostfw_rpc_get_stats(&s);
  return s;
}

sockaddr_in inetOf(const std::string& text) {
  socket_addr_t a;
  uint32_t alen = sizeof a, st = 1;
  socket__from_name(0, text.c_str(), uint32_t(text.size()), 0, &a, &alen, &st);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  memcpy(&sin.sin_port, a.data, 2);
  memcpy(&sin.sin_addr, a.data + 2, 4);
  return sin;
}

uint16_t portOf(const std::string& text) { return ntohs(inetOf(text).sin_port); }

// The first endpoint of the family in a bound list ("ip:..." or "ip.pipe:...").
std::string endpointOf(const std::string& bound, const std::string& family) {
  size_t pos = 0;
  while (pos < bound.size()) {
    size_t end = bound.find(';', pos);
    if (end == std::string::npos) end = bound.size();
    std::string ep = bound.substr(pos, end - pos);
    if (ep.rfind(family + ":", 0) == 0) return ep;
    pos = end + 1;
  }
  return std::string();
}

std::string listenOn(const char* addresses) {
  char bound[512];
  int rc = hostfw_rpc_listen(addresses, bound, sizeof bound);
  EXPECT_EQ(rc, 0) << addresses;
  return rc == 0 ? std::string(bound) : std::string();
}

// A caller that writes its own request PDUs from a UDP socket of its own, so that it can
// resend, forge and reorder them.
class RawCaller {
 public:
  explicit RawCaller(const std::string& server) : to_(inetOf(server)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  ~RawCaller() { close(fd_); }

  // Sends one request; the reply's type and body, or ptype 0xFF when none came.
  struct Answer {
    uint8_t ptype = 0xFF;
    std::vector<uint8_t> body;
  };
  // Waits waitMs for the answer (a reply that should come gets the long default).
  Answer Call(const ncs_uuid_t& activity, uint32_t seq, uint16_t op,
              const std::vector<uint8_t>& body, uint32_t waitMs = 5000) {
    PduHeader h;
    h.ifId = kIf.id;
    h.ifVers = kIf.vers;
    h.activity = activity;
    h.seq = seq;
    h.opnum = op;
    h.bodyLen = uint16_t(body.size());
    std::vector<uint8_t> p(kHdrLen + body.size());
    encodeHeader(h, p.data());
    if (!body.empty()) memcpy(p.data() + kHdrLen, body.data(), body.size());
    sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    Answer a;
    std::vector<uint8_t> buf(70000);
    const uint64_t deadline = msNow() + waitMs;
    for (;;) {
      const uint64_t now = msNow();
      pollfd p{fd_, POLLIN, 0};
      if (now >= deadline || poll(&p, 1, int(deadline - now)) <= 0) return a;
      ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) return a;
      PduHeader r;
      if (!decodeHeader(buf.data(), size_t(n), &r) || r.seq != seq ||
          !uuid__equal(&r.activity, &activity))
        continue;  // a late answer to an earlier request
      a.ptype = r.ptype;
      a.body.assign(buf.begin() + kHdrLen, buf.begin() + kHdrLen + r.bodyLen);
      return a;
    }
  }

 private:
  int fd_ = -1;
  sockaddr_in to_;
};

ncs_uuid_t fresh() {
  ncs_uuid_t u;
  newActivity(&u);
  return u;
}

uint32_t u32Of(const std::vector<uint8_t>& b) {
  uint32_t v = 0;
  if (b.size() >= 4) v = getU32(b.data(), RPC_LOCAL_DREP);
  return v;
}

size_t openDescriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// A descriptor limit that leaves exactly `room` descriptors free.
rlim_t limitLeaving(int room) {
  int fd = 0;
  for (int free = 0; fd < 65536; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && ++free == room) break;
  }
  return rlim_t(fd + 1);
}

size_t residentBytes() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  if (fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
  fclose(f);
  return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

// ---- a listener of this file's own, one per suite ------------------------------------------
class ListenerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    uint32_t st = 1;
    rpc__register_mgr(nullptr, &kIf, kStubs, nullptr, &st);
    ASSERT_EQ(st, 0u);
  }
  static void TearDownTestSuite() {
    uint32_t st;
    rpc__unregister_if(&kIf, &st);
  }
  void TearDown() override {
    hostfw_rpc_stop();
    unsetenv("HOSTFW_RPC_KEEP_BYTES");
    unsetenv("HOSTFW_RPC_IDLE_MS");
  }
};

// The reply of a recent call survives thousands of newer activities: its resend is answered
// from the kept reply and never runs again.
TEST_F(ListenerTest, ResentCallsAfterManyFreshActivitiesRunOnce) {
  std::string ip = endpointOf(listenOn("ip:127.0.0.1[0]"), "ip");
  RawCaller c(ip);
  auto fill = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(c.Call(fresh(), 1, 0, {1}).ptype, kPduResponse);
    }
  };
  fill(4096);  // the store is full from here on
  std::vector<ncs_uuid_t> sends(64);
  const int runs = gRuns.load();
  for (size_t i = 0; i < sends.size(); ++i) {
    sends[i] = fresh();
    ASSERT_EQ(c.Call(sends[i], 1, 0, {uint8_t(i), 7}).ptype, kPduResponse);
  }
  fill(4096 - 64 - 1);
  for (size_t i = 0; i < sends.size(); ++i) {
    RawCaller::Answer a = c.Call(sends[i], 1, 0, {uint8_t(i), 7});
    EXPECT_EQ(a.ptype, kPduResponse) << i;
    EXPECT_EQ(a.body, (std::vector<uint8_t>{uint8_t(i), 7})) << i;
  }
  EXPECT_EQ(gRuns.load() - runs, 4096 - 1) << "a resent call ran again";
}

// Kept replies stay under their byte bound however many fresh activities arrive.
TEST_F(ListenerTest, FloodOfFreshActivitiesStaysUnderTheByteBound) {
  constexpr uint32_t kBound = 1u << 20;
  setenv("HOSTFW_RPC_KEEP_BYTES", std::to_string(kBound).c_str(), 1);
  std::string ip = endpointOf(listenOn("ip:127.0.0.1[0]"), "ip");
  RawCaller c(ip);
  const size_t rss0 = residentBytes();
  for (int i = 0; i < 4096; ++i) {
    RawCaller::Answer a = c.Call(fresh(), 1, 1, {});
    ASSERT_EQ(a.body.size(), kBigReply) << i;
    if (i % 256 == 0) {
      ASSERT_LE(stats().kept_reply_bytes, kBound) << i;
    }
  }
  hostfw_rpc_stats_t s = stats();
  EXPECT_LE(s.kept_reply_bytes, kBound);
  EXPECT_GT(s.kept_replies, 10u);  // bounded, not switched off
  EXPECT_LT(s.kept_replies * kBigReply, kBound);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The process itself: 4096 kept replies of 14 KB would be 57 MB.
  EXPECT_LT(residentBytes() - rss0, size_t(kBound) + (8u << 20));
#else
  (void)rss0;
#endif
}

// The kept reply belongs to the caller's address, and to the call that made it.
TEST_F(ListenerTest, DuplicatesFromAnotherSocketOrOfAnotherShapeGetNoKeptReply) {
  std::string ip = endpointOf(listenOn("ip:127.0.0.1[0]"), "ip");
  RawCaller owner(ip), forger(ip);
  const ncs_uuid_t act = fresh();
  int runs = gRuns.load();
  ASSERT_EQ(owner.Call(act, 5, 0, {1, 1}).body, (std::vector<uint8_t>{1, 1}));
  // Another socket with the same activity and sequence is another caller: its call runs.
  RawCaller::Answer f = forger.Call(act, 5, 0, {2, 2});
  EXPECT_EQ(f.ptype, kPduResponse);
  EXPECT_EQ(f.body, (std::vector<uint8_t>{2, 2}));
  EXPECT_EQ(gRuns.load() - runs, 2);
  // The same caller repeating (activity, sequence) with another operation or length.
  struct Case {
    uint16_t op;
    std::vector<uint8_t> body;
  };
  const Case cases[] = {{1, {1, 1}}, {0, {1, 1, 1}}};
  for (const Case& k : cases) {
    RawCaller::Answer a = owner.Call(act, 5, k.op, k.body);
    EXPECT_EQ(a.ptype, kPduReject);
    EXPECT_EQ(u32Of(a.body), RPC_S_PROTOCOL_ERROR);
  }
  EXPECT_EQ(owner.Call(act, 5, 0, {1, 1}).body, (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(gRuns.load() - runs, 2);
}

// A request older than the caller's last call is dropped, and the newer reply stays kept.
TEST_F(ListenerTest, OlderSequenceAfterANewerOneIsNotRun) {
  std::string ip = endpointOf(listenOn("ip:127.0.0.1[0]"), "ip");
  RawCaller c(ip);
  const ncs_uuid_t act = fresh();
  int runs = gRuns.load();
  hostfw_rpc_stats_t before = stats();
  ASSERT_EQ(c.Call(act, 9, 0, {9}).ptype, kPduResponse);
  EXPECT_EQ(c.Call(act, 8, 0, {8}, 300).ptype, 0xFF);  // no answer
  EXPECT_EQ(c.Call(act, 9, 0, {9}).body, (std::vector<uint8_t>{9}));
  EXPECT_EQ(gRuns.load() - runs, 1);
  EXPECT_EQ(stats().dropped_stale - before.dropped_stale, 1u);
}

// A listener on 0.0.0.0 answers from the address each call came to.
TEST_F(ListenerTest, WildcardListenerAnswersACallTo127002) {
  std::string ip = endpointOf(listenOn("ip:0.0.0.0[0]"), "ip");
  const uint16_t port = portOf(ip);
  for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
    handle_t h = bindText(std::string("ip:") + host + "[" + std::to_string(port) + "]");
    hostfw_rpc_set_timeouts(h, 100, 3000);
    EXPECT_EQ(call(h, 0, {3}).st, 0u) << host;
    freeHandle(h);
  }
}

// Idle connections can neither hold the listener off nor stay for ever.
TEST_F(ListenerTest, IdlePipeConnectionsCannotHoldTheListenerOff) {
  setenv("HOSTFW_RPC_IDLE_MS", "20000", 1);
  std::string pipe = endpointOf(listenOn("ip.pipe:127.0.0.1[0]"), "ip.pipe");
  sockaddr_in to = inetOf(pipe);
  std::vector<int> idle;
  for (int i = 0; i < 256; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << i;
    idle.push_back(fd);
  }
  usleep(200 * 1000);  // all of them accepted
  handle_t h = bindText(pipe);
  hostfw_rpc_set_timeouts(h, 0, 5000);
  EXPECT_EQ(call(h, 0, {4}).st, 0u);
  // An idle connection made room: the listener closed it.
  std::vector<pollfd> p;
  for (int fd : idle) p.push_back(pollfd{fd, POLLIN, 0});
  ASSERT_GE(poll(p.data(), p.size(), 2000), 1);
  size_t closed = 0;
  char b;
  for (const pollfd& q : p)
    if (q.revents != 0 && recv(q.fd, &b, 1, MSG_DONTWAIT) == 0) ++closed;
  EXPECT_GE(closed, 1u);
  freeHandle(h);
  for (int fd : idle) close(fd);
}

TEST_F(ListenerTest, ConnectionWithoutAPduWithinTheIdleTimeIsClosed) {
  setenv("HOSTFW_RPC_IDLE_MS", "300", 1);
  std::string pipe = endpointOf(listenOn("ip.pipe:127.0.0.1[0]"), "ip.pipe");
  sockaddr_in to = inetOf(pipe);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // Half a header, then nothing.
  uint8_t half[40] = {4};
  ASSERT_EQ(send(fd, half, sizeof half, MSG_NOSIGNAL), ssize_t(sizeof half));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char b;
  EXPECT_EQ(recv(fd, &b, 1, 0), 0);
  close(fd);
}

// A thread that cannot be created fails the listen, and nothing of it stays open.
TEST_F(ListenerTest, ThreadCreationFailureInListenReturnsAnError) {
  for (uint32_t nth : {1u, 3u}) {
    SCOPED_TRACE(nth);
    const size_t fds = openDescriptors();
    hostfw_rpc_test_fail_thread(nth);
    char bound[256];
    EXPECT_NE(hostfw_rpc_listen("ip:127.0.0.1[0];ip.pipe:127.0.0.1[0]", bound, sizeof bound), 0);
    hostfw_rpc_test_fail_thread(0);
    EXPECT_EQ(openDescriptors(), fds);
    EXPECT_EQ(hostfw_rpc_stop(), int(RPC_S_NOT_LISTENING));
  }
  std::string ip = endpointOf(listenOn("ip:127.0.0.1[0]"), "ip");
  handle_t h = bindText(ip);
  EXPECT_EQ(call(h, 0, {5}).st, 0u);
  freeHandle(h);
}

// A kept pipe connection to a server that restarted is replaced before the call is sent.
TEST_F(ListenerTest, ReusedPipeConnectionReconnectsToARestartedServer) {
  std::string pipe = endpointOf(listenOn("ip.pipe:127.0.0.1[0]"), "ip.pipe");
  handle_t h = bindText(pipe);
  hostfw_rpc_set_timeouts(h, 0, 3000);
  ASSERT_EQ(call(h, 0, {1}).st, 0u);
  ASSERT_EQ(hostfw_rpc_stop(), 0);
  ASSERT_EQ(listenOn(pipe.c_str()), pipe + ";");
  int runs = gRuns.load();
  EXPECT_EQ(call(h, 0, {2}).st, 0u);
  EXPECT_EQ(gRuns.load() - runs, 1);
  freeHandle(h);
}

// ---- process-level faults, each in a child process of its own -------------------------------
class ListenerDeathTest : public ListenerTest {};

// A host that listens and returns from main without hostfw_rpc_stop exits cleanly.
TEST_F(ListenerDeathTest, ProcessThatListensExitsWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        char bound[256];
        int rc = hostfw_rpc_listen("ip:127.0.0.1[0];ip.pipe:127.0.0.1[0]", bound, sizeof bound);
        exit(rc == 0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// Under a low descriptor limit the acceptor neither spins nor stays stuck once clients close.
TEST_F(ListenerDeathTest, AfterDescriptorExhaustionTheListenerIdlesAndServesAgain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own (it opens /proc files)";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string pipe = endpointOf(listenOn("ip.pipe:127.0.0.1[0]"), "ip.pipe");
        sockaddr_in to = inetOf(pipe);
        // The acceptor gets two descriptors; the clients are another process, whose
        // closing frees none of the listener's.
        rlimit old{};
        getrlimit(RLIMIT_NOFILE, &old);
        rlimit low = old;
        low.rlim_cur = limitLeaving(2);
        setrlimit(RLIMIT_NOFILE, &low);
        pid_t clients = fork();
        if (clients == 0) {
          setrlimit(RLIMIT_NOFILE, &old);
          std::vector<int> fds;
          for (int i = 0; i < 12; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
            fds.push_back(fd);
          }
          usleep(300 * 1000);
          for (int fd : fds) close(fd);
          _exit(0);
        }
        int status = 0;
        waitpid(clients, &status, 0);
        usleep(500 * 1000);
        auto cpuMs = [] {
          timespec ts;
          clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
          return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
        };
        const uint64_t cpu0 = cpuMs();
        usleep(1000 * 1000);
        const uint64_t spent = cpuMs() - cpu0;
        setrlimit(RLIMIT_NOFILE, &old);
        handle_t h = bindText(pipe);
        hostfw_rpc_set_timeouts(h, 0, 3000);
        uint32_t st = call(h, 0, {1}).st;
        // _exit: this test is about the acceptor, not about the exit.
        if (spent > 300) _exit(10);
        _exit(st == 0 ? 0 : 11);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- client side -----------------------------------------------------------------------
TEST_F(ListenerTest, StaleHandleGivesBadHandle) {
  std::string ip = endpointOf(listenOn("ip:127.0.0.1[0]"), "ip");
  handle_t stale = bindText(ip);
  freeHandle(stale);
  // Bindings made after it must not be reachable through it.
  std::vector<handle_t> later;
  for (int i = 0; i < 8; ++i) later.push_back(bindText("ip:127.0.0.1[1]"));
  uint32_t st = 0;
  socket_addr_t a;
  uint32_t alen = sizeof a;
  rpc__inq_binding(stale, &a, &alen, &st);
  EXPECT_EQ(st, RPC_S_BAD_HANDLE);
  EXPECT_EQ(call(stale, 0, {1}).st, RPC_S_BAD_HANDLE);
  EXPECT_EQ(rpc__dup_handle(stale, &st), nullptr);
  EXPECT_EQ(st, RPC_S_BAD_HANDLE);
  rpc__free_handle(stale, &st);
  EXPECT_EQ(st, RPC_S_BAD_HANDLE);
  for (handle_t h : later) freeHandle(h);
}

TEST_F(ListenerTest, DuplicatingAHandleNeverWaitsForItsCallInFlight) {
  std::string ip = endpointOf(listenOn("ip:127.0.0.1[0]"), "ip");
  {
    std::lock_guard<std::mutex> g(gGate.mu);
    gGate.entered = false;
    gGate.open = false;
  }
  handle_t h = bindText(ip);
  hostfw_rpc_set_timeouts(h, 5000, 30000);
  std::thread inFlight([h] { EXPECT_EQ(call(h, 2, {}).st, 0u); });
  {
    std::unique_lock<std::mutex> lk(gGate.mu);
    ASSERT_TRUE(gGate.cv.wait_for(lk, std::chrono::seconds(10), [] { return gGate.entered; }));
  }
  auto dup = std::async(std::launch::async, [h] {
    uint32_t st = 1;
    handle_t d = rpc__dup_handle(h, &st);
    return std::make_pair(d, st);
  });
  const bool done = dup.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  {
    std::lock_guard<std::mutex> g(gGate.mu);
    gGate.open = true;
  }
  gGate.cv.notify_all();
  inFlight.join();
  EXPECT_TRUE(done) << "rpc__dup_handle waited for the call in flight";
  auto got = dup.get();
  EXPECT_EQ(got.second, 0u);
  if (got.first != nullptr) freeHandle(got.first);
  freeHandle(h);
}

// A socket that takes datagrams and never answers (no refusal either).
struct SilentPeer {
  int fd = -1;
  uint16_t port = 0;
  SilentPeer() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t sl = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &sl);
    port = ntohs(sin.sin_port);
  }
  ~SilentPeer() { close(fd); }
  std::string address() const { return "ip:127.0.0.1[" + std::to_string(port) + "]"; }
};

TEST(RpcTimeoutTest, UdpCallEndsAtItsDeadline) {
  SilentPeer peer;
  handle_t h = bindText(peer.address());
  hostfw_rpc_set_probe(h, 0);
  hostfw_rpc_set_timeouts(h, 1000, 1100);
  const uint64_t t0 = msNow();
  EXPECT_EQ(call(h, 0, {1}).st, RPC_S_TIMEOUT);
  const uint64_t took = msNow() - t0;
  EXPECT_GE(took, 1090u);
  EXPECT_LT(took, 1700u) << "the last wait ran past the deadline";
  freeHandle(h);
}

// A fresh binding to a dead address gives up after the probe time-out; once anything came
// back, calls have the whole call time-out.
TEST_F(ListenerTest, ProbeTimeOutForADeadAddressOnly) {
  SilentPeer dead;
  handle_t h = bindText(dead.address());
  hostfw_rpc_set_timeouts(h, 100, 30000);
  hostfw_rpc_set_probe(h, 400);
  uint64_t t0 = msNow();
  EXPECT_EQ(call(h, 0, {1}).st, RPC_S_TIMEOUT);
  EXPECT_LT(msNow() - t0, 5000u);
  freeHandle(h);

  std::string ip = endpointOf(listenOn("ip:127.0.0.1[0]"), "ip");
  h = bindText(ip);
  hostfw_rpc_set_timeouts(h, 2000, 30000);
  hostfw_rpc_set_probe(h, 400);
  ASSERT_EQ(call(h, 3, {0, 0, 0, 0}).st, 0u);
  const uint32_t ms = 900;
  std::vector<uint8_t> body(4);
  memcpy(body.data(), &ms, 4);
  EXPECT_EQ(call(h, 3, body).st, 0u);  // longer than the probe time-out, and fine
  freeHandle(h);
}

}  // namespace
