// The listener and the client under load and hostile input, on loopback: at-most-once with a
// full reply store (kept replies outliving floods, too-busy answers and the client's back-off,
// both bounds), forged and older duplicates, refused authentication, idle, capped and
// non-reading pipe peers, descriptor exhaustion, thread-creation failure, wildcard endpoints,
// exit without a stop, stale and duplicated handles, reconnects, time-outs and the probe
// time-out.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <netinet/tcp.h>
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

#include "loopback_test_util.h"
#include "ncs_handle.h"
#include "ncs_pdu.h"
#include "ncs_rpc.h"
#include "ncs_server.h"

using namespace hostfw::ncs;
using hostfw_test::bindText;
using hostfw_test::echoStub;
using hostfw_test::freeHandle;
using hostfw_test::gRuns;
using hostfw_test::stats;

namespace {

// op 0: echo the body (counted). op 1: 14 KB reply. op 2: block until released.
// op 3: sleep the u32 in the body (milliseconds), then answer empty.

constexpr uint32_t kBigReply = 14 * 1024;
constexpr uint32_t kPeerRequests = 3;  // per non-reading peer: enough to fill the buffers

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

using hostfw_test::Reply;

Reply call(handle_t h, uint32_t op, const std::vector<uint8_t>& body) {
  return hostfw_test::call(h, kIf, op, body);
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
    return Send(h, body, waitMs);
  }
  // A request with the header as given (its body length set here).
  Answer Send(PduHeader h, const std::vector<uint8_t>& body, uint32_t waitMs = 5000) {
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
      if (!decodeHeader(buf.data(), size_t(n), &r) || r.seq != h.seq ||
          !uuid__equal(&r.activity, &h.activity))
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
    unsetenv("HOSTFW_RPC_KEEP_REPLIES");
    unsetenv("HOSTFW_RPC_TIMEOUT_MS");
    unsetenv("HOSTFW_RPC_IDLE_MS");
    unsetenv("HOSTFW_RPC_SEND_MS");
    unsetenv("HOSTFW_RPC_MAX_CONNECTIONS");
  }
};

ncs_uuid_t unknownIf() {
  ncs_uuid_t u;
  uint32_t st;
  uuid__decode("6c7374000000.02.0a.09.fe.31.00.00.99", &u, &st);
  return u;
}

// A flood of fresh activities after a call whose reply was lost: calls the listener serves,
// and calls to an interface it does not have. The lost reply is still kept for the resend;
// the served calls beyond the bound are answered too busy, the others rejected without an
// entry.
TEST_F(ListenerTest, ResentCallAfterAFloodOfFreshActivitiesRunsOnce) {
  std::string ip = endpointOf(listenOn("ip:127.0.0.1[0]"), "ip");
  RawCaller c(ip);
  const int runs = gRuns.load();
  const ncs_uuid_t lost = fresh();
  ASSERT_EQ(c.Call(lost, 1, 0, {5, 5}).ptype, kPduResponse);  // as if it never arrived
  int served = 0, busy = 0;
  for (int i = 0; i < 4097; ++i) {
    RawCaller::Answer a = c.Call(fresh(), 1, 0, {1});
    if (a.ptype == kPduResponse) ++served;
    if (a.ptype == kPduReject && u32Of(a.body) == RPC_S_SERVER_TOO_BUSY) ++busy;
    PduHeader other;
    other.ifId = unknownIf();
    other.ifVers = kIf.vers;
    other.activity = fresh();
    other.seq = 1;
    RawCaller::Answer r = c.Send(other, {1});
    ASSERT_EQ(r.ptype, kPduReject) << i;
    ASSERT_EQ(u32Of(r.body), RPC_S_UNKNOWN_IF) << i;
  }
  EXPECT_EQ(served, 4095);  // the bound is 4096 entries, the lost call's among them
  EXPECT_EQ(busy, 2);
  EXPECT_EQ(stats().kept_replies, 4096u);
  RawCaller::Answer again = c.Call(lost, 1, 0, {5, 5});
  EXPECT_EQ(again.ptype, kPduResponse);
  EXPECT_EQ(again.body, (std::vector<uint8_t>{5, 5}));
  EXPECT_EQ(gRuns.load() - runs, 1 + served) << "the resent call ran again";
}

// Past their keep time (the call time-out) the oldest kept replies make room again.
TEST_F(ListenerTest, KeptRepliesPastTheirKeepTimeMakeRoom) {
  setenv("HOSTFW_RPC_KEEP_REPLIES", "8", 1);
  setenv("HOSTFW_RPC_TIMEOUT_MS", "1000", 1);
  std::string ip = endpointOf(listenOn("ip:127.0.0.1[0]"), "ip");
  unsetenv("HOSTFW_RPC_TIMEOUT_MS");
  RawCaller c(ip);
  std::vector<ncs_uuid_t> acts;
  for (int i = 0; i < 8; ++i) {
    acts.push_back(fresh());
    ASSERT_EQ(c.Call(acts.back(), 1, 0, {uint8_t(i)}).ptype, kPduResponse);
  }
  RawCaller::Answer a = c.Call(fresh(), 1, 0, {9});
  EXPECT_EQ(a.ptype, kPduReject);
  EXPECT_EQ(u32Of(a.body), RPC_S_SERVER_TOO_BUSY);
  usleep(600 * 1000);
  // Used again: their time starts anew.
  EXPECT_EQ(c.Call(acts[6], 1, 0, {6}).body, (std::vector<uint8_t>{6}));
  EXPECT_EQ(c.Call(acts[7], 1, 0, {7}).body, (std::vector<uint8_t>{7}));
  usleep(600 * 1000);
  const int runs = gRuns.load();
  // Six replies are past their time now; two were used again since.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c.Call(fresh(), 1, 0, {9}).ptype, kPduResponse) << i;
  a = c.Call(fresh(), 1, 0, {9});
  EXPECT_EQ(a.ptype, kPduReject);
  EXPECT_EQ(u32Of(a.body), RPC_S_SERVER_TOO_BUSY);
  EXPECT_EQ(c.Call(acts[6], 1, 0, {6}).body, (std::vector<uint8_t>{6}));
  EXPECT_EQ(c.Call(acts[7], 1, 0, {7}).body, (std::vector<uint8_t>{7}));
  EXPECT_EQ(gRuns.load() - runs, 6);
}

// Kept replies stay under their byte bound however many fresh activities arrive; the calls
// that find no room are answered too busy.
TEST_F(ListenerTest, FloodOfFreshActivitiesStaysUnderTheByteBound) {
  constexpr uint32_t kBound = 1u << 20;
  setenv("HOSTFW_RPC_KEEP_BYTES", std::to_string(kBound).c_str(), 1);
  std::string ip = endpointOf(listenOn("ip:127.0.0.1[0]"), "ip");
  RawCaller c(ip);
  const size_t rss0 = residentBytes();
  int served = 0, busy = 0;
  for (int i = 0; i < 4096; ++i) {
    RawCaller::Answer a = c.Call(fresh(), 1, 1, {});
    if (a.ptype == kPduResponse) {
      ASSERT_EQ(a.body.size(), kBigReply) << i;
      ++served;
    } else {
      ASSERT_EQ(a.ptype, kPduReject) << i;
      ASSERT_EQ(u32Of(a.body), RPC_S_SERVER_TOO_BUSY) << i;
      ++busy;
    }
    if (i % 256 == 0) {
      ASSERT_LE(stats().kept_reply_bytes, kBound) << i;
    }
  }
  hostfw_rpc_stats_t s = stats();
  EXPECT_LE(s.kept_reply_bytes, kBound);
  EXPECT_GT(s.kept_replies, 10u);  // bounded, not switched off
  EXPECT_LT(s.kept_replies * kBigReply, kBound);
  EXPECT_GT(busy, 0);
  EXPECT_EQ(served + busy, 4096);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The process itself: 4096 kept replies of 14 KB would be 57 MB.
  EXPECT_LT(residentBytes() - rss0, size_t(kBound) + (8u << 20));
#else
  (void)rss0;
#endif
}

// With the entry bound raised, the byte bound still holds the store: each entry's own
// bookkeeping counts, not only its reply.
TEST_F(ListenerTest, ByteBoundCountsEachEntryNotOnlyItsReply) {
  constexpr uint32_t kBound = 1u << 20;
  setenv("HOSTFW_RPC_KEEP_BYTES", std::to_string(kBound).c_str(), 1);
  setenv("HOSTFW_RPC_KEEP_REPLIES", "1048576", 1);
  std::string ip = endpointOf(listenOn("ip:127.0.0.1[0]"), "ip");
  RawCaller c(ip);
  const size_t rss0 = residentBytes();
  int served = 0;
  for (int i = 0; i < 60000; ++i) {
    RawCaller::Answer a = c.Call(fresh(), 1, 0, {1});
    ASSERT_NE(a.ptype, 0xFF) << i;
    if (a.ptype == kPduResponse) ++served;
  }
  EXPECT_LE(stats().kept_reply_bytes, kBound);
  EXPECT_GT(served, 100);
  EXPECT_LT(served, 60000);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(residentBytes() - rss0, size_t(kBound) + (8u << 20));
#else
  (void)rss0;
#endif
}

// The header of a request to the test interface: a fresh activity, sequence 1.
PduHeader testRequest() {
  PduHeader h;
  h.ifId = kIf.id;
  h.ifVers = kIf.vers;
  h.activity = fresh();
  h.seq = 1;
  return h;
}

// n bytes from fd, none more than 5 s after the one before; false when they did not come.
bool recvAll(int fd, uint8_t* p, size_t n) {
  for (size_t got = 0; got < n;) {
    pollfd q{fd, POLLIN, 0};
    if (poll(&q, 1, 5000) != 1) return false;
    ssize_t r = recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// One request on an ip.pipe connection of the caller's own; false when it did not go whole.
bool pipeSend(int fd, PduHeader h, const std::vector<uint8_t>& body) {
  h.bodyLen = uint16_t(body.size());
  std::vector<uint8_t> pdu(kHdrLen + body.size());
  encodeHeader(h, pdu.data());
  if (!body.empty()) memcpy(pdu.data() + kHdrLen, body.data(), body.size());
  return send(fd, pdu.data(), pdu.size(), MSG_NOSIGNAL) == ssize_t(pdu.size());
}

// One request on an ip.pipe connection of the caller's own, and its whole answer (header in
// *r, body in *answer); false when none came.
bool pipeExchange(int fd, PduHeader h, const std::vector<uint8_t>& body, PduHeader* r,
                  std::vector<uint8_t>* answer) {
  if (!pipeSend(fd, h, body)) return false;
  uint8_t in[kHdrLen];
  if (!recvAll(fd, in, kHdrLen) || !decodeHeader(in, kHdrLen, r)) return false;
  answer->resize(r->bodyLen);
  return recvAll(fd, answer->data(), answer->size());
}

// A request that asks for authentication is refused, never served unauthenticated, on
// either family.
TEST_F(ListenerTest, RequestWithAnAuthenticationProtocolIsRejected) {
  std::string bound = listenOn("ip:127.0.0.1[0];ip.pipe:127.0.0.1[0]");
  const int runs = gRuns.load();
  PduHeader h = testRequest();
  h.authProto = 1;
  RawCaller c(endpointOf(bound, "ip"));
  RawCaller::Answer a = c.Send(h, {1, 2});
  EXPECT_EQ(a.ptype, kPduReject);
  EXPECT_EQ(u32Of(a.body), RPC_S_UNSUPPORTED_AUTHN_LEVEL);

  sockaddr_in to = inetOf(endpointOf(bound, "ip.pipe"));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  PduHeader r;
  std::vector<uint8_t> answer;
  ASSERT_TRUE(pipeExchange(fd, h, {1, 2}, &r, &answer));
  EXPECT_EQ(r.ptype, kPduReject);
  ASSERT_EQ(answer.size(), 4u);
  EXPECT_EQ(getU32(answer.data(), r.drep), RPC_S_UNSUPPORTED_AUTHN_LEVEL);
  close(fd);
  EXPECT_EQ(gRuns.load(), runs);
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

// A caller that has its reply and sends the call again at once (its reply was taken for
// lost) is answered from the kept reply, even while the worker that ran the call has not
// gone on yet: the reply is kept before it goes out.
TEST_F(ListenerTest, ResendRightAfterTheReplyIsAnsweredFromTheKeptReply) {
  std::string ip = endpointOf(listenOn("ip:127.0.0.1[0]"), "ip");
  RawCaller c(ip);
  const ncs_uuid_t act = fresh();
  int runs = gRuns.load();
  server().pauseAfterNextUdpReplyMs.store(1000);
  ASSERT_EQ(c.Call(act, 3, 0, {3}).body, (std::vector<uint8_t>{3}));
  RawCaller::Answer again = c.Call(act, 3, 0, {3}, 500);
  EXPECT_EQ(again.ptype, kPduResponse);
  EXPECT_EQ(again.body, (std::vector<uint8_t>{3}));
  EXPECT_EQ(gRuns.load() - runs, 1);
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

// A peer that sends echo requests of 65000 bytes on ip.pipe and never reads the replies, with
// small segments and a small receive buffer, so that the listener's reply send blocks soon.
int nonReadingPeer(const sockaddr_in& to) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096, mss = 536, big = 1 << 20;
  timeval bounded{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bounded, sizeof bounded);
  setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  PduHeader h = testRequest();
  h.bodyLen = 65000;
  std::vector<uint8_t> pdu(kHdrLen + h.bodyLen, 0x33);
  for (uint32_t seq = 1; seq <= kPeerRequests; ++seq) {
    h.seq = seq;
    encodeHeader(h, pdu.data());
    // The first goes whole; the others never block: once the listener stops reading, the
    // rest stays unsent.
    const int flags = MSG_NOSIGNAL | (seq > 1 ? MSG_DONTWAIT : 0);
    if (send(fd, pdu.data(), pdu.size(), flags) != ssize_t(pdu.size())) break;
  }
  return fd;
}

// One echo call of one byte on a connection of the caller's own; true when it was answered.
bool pipeEcho(int fd, uint8_t b) {
  PduHeader r;
  std::vector<uint8_t> answer;
  return pipeExchange(fd, testRequest(), {b}, &r, &answer) && r.ptype == kPduResponse &&
         answer == std::vector<uint8_t>{b};
}

// Connections of the listener blocked in a reply send, once there are `want` (at most 10 s).
size_t blockedSendsReach(size_t want) {
  size_t n = 0;
  for (int i = 0; i < 1000; ++i) {
    n = 0;
    {
      std::lock_guard<std::mutex> g(server().connMu);
      for (auto& c : server().conns)
        if (!c->finished.load() && c->phase.load() == kConnSending) ++n;
    }
    if (n == want) break;
    usleep(10 * 1000);
  }
  return n;
}

// Peers that never read their replies cannot hold the listener off: at the cap a connection
// blocked in its reply send makes room.
TEST_F(ListenerTest, NonReadingPipePeersCannotHoldTheListenerOff) {
  std::string pipe = endpointOf(listenOn("ip.pipe:127.0.0.1[0]"), "ip.pipe");
  sockaddr_in to = inetOf(pipe);
  std::vector<int> peers;
  for (int i = 0; i < 256; ++i) {
    int fd = nonReadingPeer(to);
    ASSERT_GE(fd, 0) << i;
    peers.push_back(fd);
  }
  ASSERT_EQ(blockedSendsReach(256), 256u);
  handle_t h = bindText(pipe);
  hostfw_rpc_set_timeouts(h, 0, 5000);
  EXPECT_EQ(call(h, 0, {4}).st, 0u);
  freeHandle(h);
  for (int fd : peers) close(fd);
}

// A reply send has a time of its own, apart from the idle time: a peer that never reads is
// closed when it runs out.
TEST_F(ListenerTest, ReplySendThatCannotFinishClosesItsConnection) {
  setenv("HOSTFW_RPC_SEND_MS", "300", 1);
  std::string pipe = endpointOf(listenOn("ip.pipe:127.0.0.1[0]"), "ip.pipe");
  unsetenv("HOSTFW_RPC_SEND_MS");
  int peer = nonReadingPeer(inetOf(pipe));
  ASSERT_GE(peer, 0);
  ASSERT_EQ(blockedSendsReach(1), 1u);
  usleep(1000 * 1000);
  // Reading now finds the end of the connection after whatever was sent, not more replies
  // and then a wait for the idle time (30 s).
  std::vector<uint8_t> buf(1 << 16);
  ssize_t n = 1;
  while (n > 0) {
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "the connection is still open";
    n = recv(peer, buf.data(), buf.size(), 0);
  }
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << errno;
  close(peer);
}

// An ip.pipe listener that serves at most cap connections (the fixture unsets the setting).
std::string pipeListenerWithCap(const char* cap) {
  setenv("HOSTFW_RPC_MAX_CONNECTIONS", cap, 1);
  return endpointOf(listenOn("ip.pipe:127.0.0.1[0]"), "ip.pipe");
}

// At the cap the connection that has waited longest goes first, whether it waits for a
// request or in a blocked reply send.
TEST_F(ListenerTest, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  std::string pipe = pipeListenerWithCap("2");
  sockaddr_in to = inetOf(pipe);
  int blocked = nonReadingPeer(to);
  ASSERT_GE(blocked, 0);
  ASSERT_EQ(blockedSendsReach(1), 1u);
  // Idle after its first call, since later than the blocked one.
  int idle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(pipeEcho(idle, 1));
  handle_t h = bindText(pipe);
  hostfw_rpc_set_timeouts(h, 0, 5000);
  EXPECT_EQ(call(h, 0, {2}).st, 0u);
  EXPECT_EQ(blockedSendsReach(0), 0u);
  EXPECT_TRUE(pipeEcho(idle, 3)) << "the idle connection was closed, not the blocked one";
  freeHandle(h);
  close(idle);
  close(blocked);
}

// At the cap, a connection whose request has just been read whole is not closed as idle
// under its call: either the call runs and its caller gets the reply, or it does not run at
// all. A call run whose reply is lost with its connection looks failed to its caller, which
// may then send the same data again.
TEST_F(ListenerTest, ARequestReadWholeIsRunAndAnsweredOrNotRunAtAll) {
  std::string pipe = pipeListenerWithCap("1");
  sockaddr_in to = inetOf(pipe);
  hostfw_rpc_stats_t before;
  hostfw_rpc_get_stats(&before);
  // The first connection's request is read whole, then waits before it runs; meanwhile a
  // second connection comes at the cap.
  server().pauseNextPipeRunMs.store(600);
  int first = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(first, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(pipeSend(first, testRequest(), {7}));
  for (int i = 0; i < 500 && server().pauseNextPipeRunMs.load() != 0; ++i) usleep(2000);
  ASSERT_EQ(server().pauseNextPipeRunMs.load(), 0u) << "the request was not read";
  handle_t second = bindText(pipe);
  hostfw_rpc_set_timeouts(second, 0, 5000);
  EXPECT_EQ(call(second, 0, {2}).st, 0u);
  freeHandle(second);
  // The first connection either gets its reply or ends; then its call did not run.
  PduHeader r;
  uint8_t in[kHdrLen];
  pollfd p{first, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  const bool answered = recvAll(first, in, kHdrLen) && decodeHeader(in, kHdrLen, &r) &&
                        r.ptype == kPduResponse;
  usleep(700 * 1000);  // past the pause: a call that was going to run has run
  hostfw_rpc_stats_t after;
  hostfw_rpc_get_stats(&after);
  EXPECT_EQ(after.calls_run - before.calls_run, answered ? 2u : 1u)
      << (answered ? "answered" : "closed, yet its call ran");
  close(first);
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
  SilentPeer() { fd = hostfw_test::loopbackSocket(SOCK_DGRAM, &port); }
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

// A server that answers the first `busy` requests "too busy" and then echoes; it notes when
// each request came.
struct BusyPeer {
  SilentPeer sock;
  std::vector<uint64_t> arrivals;
  std::thread thread;
  explicit BusyPeer(int busy, int serveFor) {
    thread = std::thread([this, busy, serveFor] {
      std::vector<uint8_t> buf(70000);
      const uint64_t end = msNow() + uint64_t(serveFor);
      for (;;) {
        const uint64_t now = msNow();
        pollfd p{sock.fd, POLLIN, 0};
        if (now >= end || poll(&p, 1, int(end - now)) <= 0) return;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(sock.fd, buf.data(), buf.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &fl);
        PduHeader h;
        if (n < 0 || !decodeRequest(buf.data(), size_t(n), &h)) continue;
        arrivals.push_back(msNow());
        const bool tooBusy = int(arrivals.size()) <= busy;
        std::vector<uint8_t> body(buf.begin() + kHdrLen, buf.begin() + kHdrLen + h.bodyLen);
        if (tooBusy) {
          body.assign(4, 0);
          putU32(body.data(), RPC_S_SERVER_TOO_BUSY, RPC_LOCAL_DREP);
        }
        h.ptype = tooBusy ? kPduReject : kPduResponse;
        h.drep = RPC_LOCAL_DREP;
        h.bodyLen = uint16_t(body.size());
        std::vector<uint8_t> out(kHdrLen + body.size());
        encodeHeader(h, out.data());
        memcpy(out.data() + kHdrLen, body.data(), body.size());
        sendto(sock.fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  // The arrivals, once the peer has stopped serving.
  const std::vector<uint64_t>& Join() {
    if (thread.joinable()) thread.join();
    return arrivals;
  }
  ~BusyPeer() { Join(); }
};

// A call answered "too busy" goes again, after waits that double, beyond the probe time-out
// (the server is alive), and is served in the end.
TEST(RpcBusyTest, CallAnsweredTooBusyIsResentWithBackOff) {
  BusyPeer peer(3, 4000);
  handle_t h = bindText(peer.sock.address());
  hostfw_rpc_set_probe(h, 300);
  hostfw_rpc_set_timeouts(h, 100, 5000);
  Reply r = call(h, 0, {4, 2});
  EXPECT_EQ(r.st, 0u);
  EXPECT_EQ(r.data, (std::vector<uint8_t>{4, 2}));
  freeHandle(h);
  const std::vector<uint64_t>& at = peer.Join();
  ASSERT_EQ(at.size(), 4u);
  EXPECT_GE(at[1] - at[0], 95u);
  EXPECT_GE(at[2] - at[1], 195u);
  EXPECT_GE(at[3] - at[2], 395u);
}

// A server that stays too busy: the call ends at its time-out with that status, having sent
// a few requests only.
TEST(RpcBusyTest, CallStillTooBusyAtItsTimeOutFails) {
  BusyPeer peer(1000, 2500);
  handle_t h = bindText(peer.sock.address());
  hostfw_rpc_set_timeouts(h, 100, 1600);
  EXPECT_EQ(call(h, 0, {1}).st, RPC_S_SERVER_TOO_BUSY);
  freeHandle(h);
  // 0, 100, 300, 700, 1500 ms; resent every 100 ms it would be 16.
  EXPECT_LE(peer.Join().size(), 6u);
  EXPECT_GE(peer.Join().size(), 4u);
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
