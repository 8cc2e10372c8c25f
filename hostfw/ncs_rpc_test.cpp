// Calls over the runtime on loopback: both families, resends and at-most-once execution,
// mismatched and malformed PDUs, time-outs, refusals, faults, rejects, byte order.
#include "ncs_rpc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exc1.h"
#include "loopback_test_util.h"
#include "ncs_handle.h"
#include "ncs_pdu.h"
#include "trc1.h"

using namespace hostfw::ncs;
using hostfw_test::bindText;
using hostfw_test::call;
using hostfw_test::echoStub;
using hostfw_test::freeHandle;
using hostfw_test::gRuns;
using hostfw_test::loopbackSocket;
using hostfw_test::Reply;
using hostfw_test::stats;

namespace {

// op 0: echo the body. op 1: read a u32 in the sender's order, answer it + 1 in big-endian
// order. op 2: fail with status 0x1234. op 3: raise the count fault. op 4: answer the
// caller's family, port and IPv4 address. op 5: answer 32 KB of a pattern.

void plusOneStub(handle_t h, const uint8_t* req, uint32_t len, uint8_t* area, uint32_t,
                 uint32_t drep, uint8_t** reply, uint32_t* replyLen, int*, uint32_t* st) {
  // Counts executions, not calls: tests take the difference before and after a call to prove how
  // often a body really ran.
  gRuns++;
  if (len < 4) {
    *st = 0x1C000007u;
    return;
  }
  // The body arrives in the sender's byte order, so it has to be decoded with the drep passed in.
  // Bytes 01 02 03 04 with drep 0 read as 0x01020304, and the answer goes out as 01 02 03 05.
  uint32_t v = getU32(req, drep);
  // The label on the reply must agree with the order the two putU32 calls write, because the
  // caller decodes the body by the drep it receives.
  hostfw_rpc_set_drep(h, 0);
  putU32(area, v + 1, 0);
  // Hands back the drep this stub was given, so the caller can check what the server passed on.
  putU32(area + 4, drep, 0);
  *reply = area;
  *replyLen = 8;
  *st = 0;
}

void failStub(handle_t, const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t, uint8_t**,
              uint32_t* replyLen, int*, uint32_t* st) {
  *replyLen = 0;
  *st = 0x1234;
}

void raiseStub(handle_t, const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t, uint8_t**,
               uint32_t*, int*, uint32_t*) {
  // Leaves through the exception path with no output parameter set. The caller is expected to see
  // the raised code itself as its status.
  EXC1__Raise(0x1C000007u);
}

void callerStub(handle_t h, const uint8_t*, uint32_t, uint8_t* area, uint32_t, uint32_t,
                uint8_t** reply, uint32_t* replyLen, int*, uint32_t* st) {
  socket_addr_t a;
  uint32_t alen = sizeof a;
  // alen goes in as the room in a and is then passed on as the length of the address.
  rpc__inq_binding(h, &a, &alen, st);
  if (*st != 0) return;
  uint32_t port = 0;
  socket__inq_port(&a, alen, &port, st);
  putU32(area, a.family, RPC_LOCAL_DREP);
  putU32(area + 4, port, RPC_LOCAL_DREP);
  memcpy(area + 8, a.data + 2, 4);
  *reply = area;
  *replyLen = 12;
}

void bigStub(handle_t, const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t, uint8_t** reply,
             uint32_t* replyLen, int* mustFree, uint32_t* st) {
  // The reply is built in a packet of its own instead of the area, and mustFree tells the runtime
  // that this buffer needs releasing. The pattern wraps at 256: the last byte is 32767 * 7 mod 256
  // = 249.
  uint8_t* p = rpc__alloc_pkt(32768);
  for (uint32_t i = 0; i < 32768; ++i) p[i] = uint8_t(i * 7);
  *reply = p;
  *replyLen = 32768;
  *mustFree = 1;
  *st = 0;
}

// op 6: claims more reply than the area holds.
void overrunStub(handle_t, const uint8_t*, uint32_t, uint8_t*, uint32_t max, uint32_t,
                 uint8_t**, uint32_t* replyLen, int*, uint32_t* st) {
  *replyLen = max + 1;
  *st = 0;
}

// The operation number is the index here, so the order must match the op numbers used by the
// tests. Registration takes no table length; the entry count has to equal opcnt in kIf.
const rpc_server_stub_t kStubs[7] = {echoStub,   plusOneStub, failStub,   raiseStub,
                                     callerStub, bigStub,     overrunStub};

// Every spec made here carries the same UUID, so specs differ only in version and operation count.
// The zeroed struct also leaves the well-known ports at 0, which the RPC_S_NO_PORT checks rely on.
rpc_if_spec_t makeIf(uint32_t vers, uint16_t opcnt) {
  rpc_if_spec_t s{};
  s.vers = vers;
  s.opcnt = opcnt;
  uint32_t st;
  uuid__decode("74657374000a.02.0a.09.fe.31.00.00.42", &s.id, &st);
  return s;
}

const rpc_if_spec_t kIf = makeIf(7, 7);

std::string ipText(uint16_t port, const char* family = "ip") {
  return std::string(family) + ":127.0.0.1[" + std::to_string(port) + "]";
}

// One server serves the whole suite, and its counters run on from test to test. Tests therefore
// compare differences in stats() and gRuns, never absolute values.
class RpcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    uint32_t st = 1;
    // Registered before listening, so the interface is already known when the first request can
    // arrive.
    rpc__register_mgr(nullptr, &kIf, kStubs, nullptr, &st);
    ASSERT_EQ(st, 0u);
    char bound[256];
    // Port 0 lets the kernel pick free ports; the real ones are reported in bound, joined by
    // semicolons.
    ASSERT_EQ(hostfw_rpc_listen("ip:127.0.0.1[0];ip.pipe:127.0.0.1[0]", bound, sizeof bound), 0);
    std::string b(bound);
    size_t semi = b.find(';');
    ipAddr = b.substr(0, semi);
    pipeAddr = b.substr(semi + 1, b.find(';', semi + 1) - semi - 1);
  }
  static void TearDownTestSuite() {
    // Stops the server before the interface goes away, so no request is dispatched while its stubs
    // are being unregistered.
    EXPECT_EQ(hostfw_rpc_stop(), 0);
    uint32_t st;
    rpc__unregister_if(&kIf, &st);
  }
  // The drop and tap hooks are not tied to a handle. Clearing them keeps a drop that was armed but
  // not used up from hitting the next test.
  void TearDown() override {
    hostfw_rpc_test_drop(0, 0);
    hostfw_rpc_test_tap(nullptr, nullptr);
  }
  static std::string ipAddr, pipeAddr;
};
std::string RpcTest::ipAddr, RpcTest::pipeAddr;

TEST_F(RpcTest, ListenerReportsBothEndpoints) {
  EXPECT_EQ(ipAddr.rfind("ip:127.0.0.1[", 0), 0u) << ipAddr;
  EXPECT_EQ(pipeAddr.rfind("ip.pipe:127.0.0.1[", 0), 0u) << pipeAddr;
}

TEST_F(RpcTest, EchoSmallAndLargeBodiesOnBothFamilies) {
  for (const std::string& addr : {ipAddr, pipeAddr}) {
    handle_t h = bindText(addr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->hdr_len, 80);
    for (size_t n : {size_t(0), size_t(5), size_t(1024), size_t(32768)}) {
      std::vector<uint8_t> body(n);
      for (size_t i = 0; i < n; ++i) body[i] = uint8_t(i * 31 + 7);
      Reply r = call(h, kIf, 0, body);
      ASSERT_EQ(r.st, 0u) << addr << " " << n;
      EXPECT_EQ(r.data, body);
      // A reply that fits the caller's fixed area is returned in it; a longer one comes in an
      // allocated buffer the caller has to free.
      EXPECT_EQ(r.mustFree, n > RPC_REPLY_AREA_LEN ? 1 : 0);
      EXPECT_EQ(r.drep, RPC_LOCAL_DREP);
    }
    Reply big = call(h, kIf, 5, {});
    ASSERT_EQ(big.st, 0u);
    ASSERT_EQ(big.data.size(), 32768u);
    EXPECT_EQ(big.data[32767], uint8_t(32767 * 7));
    freeHandle(h);
  }
}

TEST_F(RpcTest, ServerStubSeesTheCallersAddress) {
  struct Case {
    std::string addr;
    uint32_t family;
  };
  // 2 is the family number of ip and 34 that of ip.pipe, as the server side sees them.
  for (const Case& c : {Case{ipAddr, 2}, Case{pipeAddr, 34}}) {
    handle_t h = bindText(c.addr);
    Reply r = call(h, kIf, 4, {});
    ASSERT_EQ(r.st, 0u);
    ASSERT_EQ(r.data.size(), 12u);
    EXPECT_EQ(getU32(r.data.data(), RPC_LOCAL_DREP), c.family);
    // The client's port is chosen by the kernel, so all that can be checked is that it is not 0.
    EXPECT_NE(getU32(r.data.data() + 4, RPC_LOCAL_DREP), 0u);
    EXPECT_EQ(memcmp(r.data.data() + 8, "\x7f\x00\x00\x01", 4), 0);
    freeHandle(h);
  }
}

TEST_F(RpcTest, StatusesOfRejectsAndFaults) {
  rpc_if_spec_t unknown = makeIf(8, 7);  // same UUID, other version
  // The caller's spec claims 20 operations while the server registered 7, so operation 9 is out of
  // range only by the server's count.
  rpc_if_spec_t wider = makeIf(7, 20);
  for (const std::string& addr : {ipAddr, pipeAddr}) {
    handle_t h = bindText(addr);
    EXPECT_EQ(call(h, unknown, 0, {1}).st, RPC_S_UNKNOWN_IF);
    EXPECT_EQ(call(h, wider, 9, {1}).st, RPC_S_OP_RNG_ERROR);
    EXPECT_EQ(call(h, kIf, 2, {1}).st, 0x1234u);
    EXPECT_EQ(call(h, kIf, 3, {1}).st, 0x1C000007u);
    EXPECT_EQ(call(h, kIf, 6, {1}).st, RPC_S_SERVER_FAULT);  // never sent past the area
    // The handle stays usable after failures.
    EXPECT_EQ(call(h, kIf, 0, {9}).st, 0u);
    freeHandle(h);
  }
}

TEST_F(RpcTest, BigEndianSenderIsConverted) {
  for (const std::string& addr : {ipAddr, pipeAddr}) {
    handle_t h = bindText(addr);
    // Setting the drep does not convert the body, so the test writes its integer big-endian itself
    // to match.
    hostfw_rpc_set_drep(h, 0);  // big-endian integers, ASCII
    std::vector<uint8_t> body(4);
    putU32(body.data(), 0x01020304u, 0);
    Reply r = call(h, kIf, 1, body);
    ASSERT_EQ(r.st, 0u) << addr;
    EXPECT_EQ(r.drep & 0x0F, 0u);  // the server answered big-endian too
    ASSERT_EQ(r.data.size(), 8u);
    EXPECT_EQ(getU32(r.data.data(), r.drep), 0x01020305u);
    EXPECT_EQ(getU32(r.data.data() + 4, r.drep) & 0xFF, 0u);  // the drep the stub saw
    freeHandle(h);
  }
}

TEST_F(RpcTest, LostRequestIsResentAndRunsOnce) {
  handle_t h = bindText(ipAddr);
  // A short first interval makes the resend come quickly, while the long overall limit leaves a
  // slow machine time to finish.
  hostfw_rpc_set_timeouts(h, 50, 5000);
  hostfw_rpc_stats_t before = stats();
  int runs = gRuns.load();
  hostfw_rpc_test_drop(1, 0);  // the request's first datagram
  Reply r = call(h, kIf, 0, {1, 2, 3});
  EXPECT_EQ(r.st, 0u);
  EXPECT_EQ(gRuns.load() - runs, 1);
  // At least one, not exactly one: on a loaded machine the client may resend again before the
  // reply arrives.
  EXPECT_GE(stats().resends - before.resends, 1u);
  freeHandle(h);
}

TEST_F(RpcTest, LostReplyIsAnsweredFromTheKeptReply) {
  handle_t h = bindText(ipAddr);
  hostfw_rpc_set_timeouts(h, 50, 5000);
  hostfw_rpc_stats_t before = stats();
  int runs = gRuns.load();
  // The argument is a position, not a count: datagram 1 passes and only datagram 2 is lost. The
  // client then resends, and the server must recognise the activity and sequence and answer
  // without running the stub again.
  hostfw_rpc_test_drop(2, 0);  // 1: the request, 2: the server's reply
  std::vector<uint8_t> body(32768, 0x5A);
  Reply r = call(h, kIf, 0, body);
  EXPECT_EQ(r.st, 0u);
  EXPECT_EQ(r.data, body);
  EXPECT_EQ(gRuns.load() - runs, 1);
  EXPECT_GE(stats().duplicates - before.duplicates, 1u);
  // The next call on the same activity runs normally.
  EXPECT_EQ(call(h, kIf, 0, {4}).st, 0u);
  // A new sequence number on the same activity must not be taken for a duplicate, so the count
  // rises to 2.
  EXPECT_EQ(gRuns.load() - runs, 2);
  freeHandle(h);
}

TEST_F(RpcTest, LostReceivedDatagramIsRecovered) {
  handle_t h = bindText(ipAddr);
  hostfw_rpc_set_timeouts(h, 50, 5000);
  int runs = gRuns.load();
  // The second argument counts receipts instead of sends, so here the datagram leaves the client
  // normally and is lost on arrival.
  hostfw_rpc_test_drop(0, 1);  // the server's receipt of the first request
  EXPECT_EQ(call(h, kIf, 0, {7}).st, 0u);
  EXPECT_EQ(gRuns.load() - runs, 1);
  freeHandle(h);
}

// A scripted UDP server: answers the first request first for another activity, then for
// another sequence number, then correctly.
TEST(RpcPeerTest, ReplyOfAnotherActivityOrSequenceIsDropped) {
  uint16_t port = 0;
  int fd = loopbackSocket(SOCK_DGRAM, &port);
  // The thread uses fd until it has answered, so it must be joined before the socket is closed.
  std::thread peer([fd] {
    std::vector<uint8_t> buf(70000);
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    PduHeader req;
    if (n < 80 || !decodeHeader(buf.data(), size_t(n), &req)) return;
    // Starts from a copy of the request's header, so the reply matches in everything except what
    // the caller of this lambda changed. 81 bytes are the 80-byte header and one body byte that
    // tells which answer was accepted.
    auto answer = [&](const PduHeader& h, uint8_t value) {
      uint8_t out[81];
      PduHeader r = h;
      r.ptype = kPduResponse;
      r.bodyLen = 1;
      encodeHeader(r, out);
      out[80] = value;
      sendto(fd, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), fl);
    };
    PduHeader other = req;
    other.activity.time_high ^= 1;
    answer(other, 1);
    PduHeader stale = req;
    stale.seq += 1;
    answer(stale, 2);
    answer(req, 3);
  });
  hostfw_rpc_stats_t before = stats();
  handle_t h = bindText(ipText(port));
  // The first interval is long so that no resend mixes into the exchange; the peer reads just one
  // request.
  hostfw_rpc_set_timeouts(h, 2000, 5000);
  Reply r = call(h, kIf, 0, {0});
  peer.join();
  close(fd);
  ASSERT_EQ(r.st, 0u);
  ASSERT_EQ(r.data.size(), 1u);
  EXPECT_EQ(r.data[0], 3);
  // Exactly the two wrong answers are counted, and the value 3 above shows that neither ended the
  // call.
  EXPECT_EQ(stats().dropped_mismatch - before.dropped_mismatch, 2u);
  freeHandle(h);
}

TEST(RpcPeerTest, SilentServerTimesOut) {
  uint16_t udpPort = 0, tcpPort = 0;
  int udp = loopbackSocket(SOCK_DGRAM, &udpPort);
  int tcp = loopbackSocket(SOCK_STREAM, &tcpPort);
  // The kernel completes the handshake from the backlog, so connect succeeds. The UDP socket is
  // bound too and just queues what it gets. Neither case is a refusal, which leaves the time-out
  // as the only way out.
  ASSERT_EQ(listen(tcp, 4), 0);  // accepted by the kernel, never answered
  for (const std::string& addr : {ipText(udpPort), ipText(tcpPort, "ip.pipe")}) {
    handle_t h = bindText(addr);
    hostfw_rpc_set_timeouts(h, 20, 200);
    EXPECT_EQ(call(h, kIf, 0, {1}).st, RPC_S_TIMEOUT) << addr;
    freeHandle(h);
  }
  close(udp);
  close(tcp);
}

TEST(RpcPeerTest, ClosedPortIsRefused) {
  uint16_t udpPort = 0, tcpPort = 0;
  // Binding and closing at once yields a port number that was free a moment ago and now has no
  // listener.
  close(loopbackSocket(SOCK_DGRAM, &udpPort));
  close(loopbackSocket(SOCK_STREAM, &tcpPort));
  for (const std::string& addr : {ipText(udpPort), ipText(tcpPort, "ip.pipe")}) {
    handle_t h = bindText(addr);
    hostfw_rpc_set_timeouts(h, 100, 2000);
    EXPECT_EQ(call(h, kIf, 0, {1}).st, RPC_S_CONN_REFUSED) << addr;
    freeHandle(h);
  }
}

TEST(RpcPeerTest, HandleServesAgainAfterARefusal) {
  uint16_t port = 0;
  close(loopbackSocket(SOCK_DGRAM, &port));
  handle_t h = bindText(ipText(port));
  hostfw_rpc_set_timeouts(h, 50, 2000);
  EXPECT_EQ(call(h, kIf, 0, {1}).st, RPC_S_CONN_REFUSED);
  // The second call checks that a refusal is reported afresh and leaves the handle in a state that
  // can send again.
  EXPECT_EQ(call(h, kIf, 0, {1}).st, RPC_S_CONN_REFUSED);
  // A server appears on that port: the same handle reaches it.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  // Another process may have taken the port since it was closed. That says nothing about the
  // runtime, so the test is skipped, after releasing what it holds because GTEST_SKIP returns.
  if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    close(fd);
    freeHandle(h);
    GTEST_SKIP() << "port taken meanwhile";
  }
  std::thread peer([fd] {
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    PduHeader req;
    if (n < 80 || !decodeHeader(buf, size_t(n), &req)) return;
    // The request's own header is turned into the reply, which keeps activity and sequence
    // matching. With bodyLen 0 the 80 header bytes are the whole datagram.
    req.ptype = kPduResponse;
    req.bodyLen = 0;
    encodeHeader(req, buf);
    sendto(fd, buf, 80, 0, reinterpret_cast<sockaddr*>(&from), fl);
  });
  Reply r = call(h, kIf, 0, {1});
  peer.join();
  close(fd);
  EXPECT_EQ(r.st, 0u);
  EXPECT_TRUE(r.data.empty());
  freeHandle(h);
}

TEST_F(RpcTest, MalformedDatagramsAreDroppedAndTracedAtARateLimit) {
  uint16_t port = 0;
  int fd = loopbackSocket(SOCK_DGRAM, &port);
  socket_addr_t a;
  uint32_t alen = sizeof a, st;
  socket__from_name(0, ipAddr.c_str(), uint32_t(ipAddr.size()), 0, &a, &alen, &st);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // The port bytes are already in network order, so they are copied without htons.
  memcpy(&to.sin_port, a.data, 2);
  memcpy(&to.sin_addr, a.data + 2, 4);

  PduHeader h;
  h.ifId = kIf.id;
  h.ifVers = kIf.vers;
  h.seq = 1;
  newActivity(&h.activity);
  std::vector<std::vector<uint8_t>> bad;
  // Ten bytes of value 4, not a list of two values.
  bad.push_back(std::vector<uint8_t>(10, 4));  // short header
  {
    std::vector<uint8_t> p(80 + 10);
    h.bodyLen = 500;  // body length beyond the datagram
    encodeHeader(h, p.data());
    bad.push_back(p);
  }
  {
    std::vector<uint8_t> p(80);
    // Back to a consistent length, so that in the next two datagrams the byte patched after
    // encoding is the only thing wrong.
    h.bodyLen = 0;
    encodeHeader(h, p.data());
    p[0] = 5;  // unknown protocol version
    bad.push_back(p);
  }
  {
    std::vector<uint8_t> p(80);
    encodeHeader(h, p.data());
    p[4] = 0x20;  // unknown integer format
    bad.push_back(p);
  }
  // The sink can be called from the server's threads while the test runs, hence the mutex. The
  // lambda below captures nothing and reaches this object through ctx.
  struct Lines {
    std::mutex mu;
    std::vector<std::string> v;
  } lines;
  // lines is a local, so the sink must be removed before the function returns. Up to that point
  // the test uses only EXPECT, which does not return early.
  hostfw_trace_set_sink(
      [](const char* unit, const char* line, void* ctx) {
        Lines* l = static_cast<Lines*>(ctx);
        std::lock_guard<std::mutex> g(l->mu);
        if (strcmp(unit, "ncssrv") == 0) l->v.push_back(line);
      },
      &lines);
  hostfw_rpc_stats_t before = stats();
  int runs = gRuns.load();
  // A flood of junk: one trace line per interval, with a count, whatever arrives.
  constexpr size_t kFlood = 1000;
  // Cycles through the four kinds, 250 of each.
  for (size_t i = 0; i < kFlood; ++i) {
    const auto& p = bad[i % bad.size()];
    sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Nothing comes back for any of them, and the server still serves.
  pollfd pfd{fd, POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 200), 0);
  handle_t c = bindText(ipAddr);
  EXPECT_EQ(call(c, kIf, 0, {1}).st, 0u);
  freeHandle(c);
  // Only the echo call ran a stub; none of the junk reached one.
  EXPECT_EQ(gRuns.load() - runs, 1);
  // After the interval the next one is traced with the count of those left out.
  usleep(1100 * 1000);
  sendto(fd, bad[0].data(), bad[0].size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // The last datagram is handled asynchronously, so this waits up to about a second for the
  // counter to pass kFlood.
  for (int i = 0; i < 100 && stats().dropped_malformed - before.dropped_malformed <= kFlood; ++i)
    usleep(10 * 1000);
  EXPECT_EQ(stats().dropped_malformed - before.dropped_malformed, kFlood + 1);
  hostfw_trace_set_sink(nullptr, nullptr);
  const std::string want =
      "Dropped malformed datagram of 10 bytes from ip:127.0.0.1[" + std::to_string(port) + "]";
  std::lock_guard<std::mutex> g(lines.mu);
  ASSERT_GE(lines.v.size(), 1u);
  // One line for the start of the flood, one for the last datagram, and one more if the flood runs
  // over into another interval.
  EXPECT_LE(lines.v.size(), 3u);
  // Every line names its datagram and counts those left out since the line before, so the
  // lines account for every datagram dropped, however the flood fell across the intervals.
  // The last is the datagram sent after the interval.
  EXPECT_EQ(lines.v.back().rfind(want, 0), 0u) << lines.v.back();
  unsigned long long accounted = 0;
  for (const std::string& line : lines.v) {
    EXPECT_EQ(line.rfind("Dropped malformed datagram of ", 0), 0u) << line;
    unsigned long long more = 0;
    size_t at = line.find(" (");
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_EQ(sscanf(line.c_str() + at, " (%llu more dropped", &more), 1) << line;
    // Each line stands for its own datagram plus the ones it counts. With two lines counting 0 and
    // 999, the sum is 1 + 0 + 1 + 999 = 1001, which is kFlood + 1.
    accounted += 1 + more;
  }
  EXPECT_EQ(accounted, kFlood + 1);
  close(fd);
}

TEST_F(RpcTest, MalformedStreamHeaderClosesOnlyThatConnection) {
  socket_addr_t a;
  uint32_t alen = sizeof a, st;
  socket__from_name(0, pipeAddr.c_str(), uint32_t(pipeAddr.size()), 0, &a, &alen, &st);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  memcpy(&to.sin_port, a.data, 2);
  memcpy(&to.sin_addr, a.data + 2, 4);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // As long as a full header, so the server can judge it at once instead of waiting for more
  // bytes.
  std::vector<uint8_t> junk(80, 0xEE);
  ASSERT_EQ(send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), 80);
  pollfd pfd{fd, POLLIN, 0};
  // End of stream also makes a socket readable, so poll returns 1 when the server closes.
  ASSERT_EQ(poll(&pfd, 1, 5000), 1);
  uint8_t b;
  EXPECT_EQ(recv(fd, &b, 1, 0), 0);  // closed by the server
  close(fd);
  handle_t c = bindText(pipeAddr);
  EXPECT_EQ(call(c, kIf, 0, {1}).st, 0u);
  freeHandle(c);
}

TEST_F(RpcTest, DuplicateHandlesAreIndependent) {
  handle_t h = bindText(ipAddr);
  uint32_t st = 1;
  handle_t d = rpc__dup_handle(h, &st);
  ASSERT_EQ(st, 0u);
  ASSERT_NE(d, nullptr);
  freeHandle(h);  // the duplicate outlives the original
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it. Each thread makes its own duplicate of
    // d, so four duplications may run at once, but no handle is shared for calls.
    threads.emplace_back([&, t] {
      uint32_t s;
      handle_t mine = rpc__dup_handle(d, &s);
      for (int i = 0; i < 20; ++i) {
        // Length varies by thread and fill byte by round, so a reply delivered to the wrong thread
        // or round would fail the comparison. 4 threads times 20 rounds give the 80 expected
        // below.
        std::vector<uint8_t> body(100 + t, uint8_t(i));
        Reply r = call(mine, kIf, 0, body);
        if (r.st == 0 && r.data == body) ok++;
      }
      rpc__free_handle(mine, &s);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
  freeHandle(d);
}

TEST_F(RpcTest, PortZeroTakesTheWellKnownPortOfTheInterface) {
  uint32_t port = 0, st = 1;
  socket_addr_t a;
  uint32_t alen = sizeof a;
  socket__from_name(0, ipAddr.c_str(), uint32_t(ipAddr.size()), 0, &a, &alen, &st);
  // Recovers the port the kernel gave the server, to pose as the interface's well-known port.
  socket__inq_port(&a, alen, &port, &st);
  rpc_if_spec_t wk = kIf;
  wk.port[SOCKET_FAMILY_IP] = uint16_t(port);
  handle_t h = bindText("ip:127.0.0.1");
  EXPECT_EQ(call(h, wk, 0, {1}).st, 0u);
  // The same handle fails with kIf, whose port slots are 0: the port found for wk is not kept for
  // other interfaces.
  EXPECT_EQ(call(h, kIf, 0, {1}).st, RPC_S_NO_PORT);
  freeHandle(h);
  handle_t p = bindText("ip.pipe:127.0.0.1");  // family 34 has no well-known slot
  EXPECT_EQ(call(p, wk, 0, {1}).st, RPC_S_NO_PORT);
  freeHandle(p);
}

TEST(RpcHandleTest, BindingChecksAndTooBigBody) {
  uint32_t st = 0;
  socket_addr_t a{};
  a.family = 7;
  // Family and length are checked separately: an unknown family with a usable length first, then a
  // known family with a length too short and one too long.
  EXPECT_EQ(rpc__bind(nullptr, &a, 16, &st), nullptr);
  EXPECT_EQ(st, RPC_S_BAD_FAMILY);
  a.family = 2;
  EXPECT_EQ(rpc__bind(nullptr, &a, 8, &st), nullptr);
  EXPECT_EQ(st, RPC_S_BAD_NAME);
  EXPECT_EQ(rpc__bind(nullptr, &a, 200, &st), nullptr);
  EXPECT_EQ(st, RPC_S_BAD_NAME);
  rpc__free_handle(nullptr, &st);
  EXPECT_EQ(st, RPC_S_BAD_HANDLE);
  EXPECT_EQ(rpc__dup_handle(nullptr, &st), nullptr);
  EXPECT_EQ(st, RPC_S_BAD_HANDLE);

  // Binding does no I/O: nothing listens at this address and bind still succeeds.
  handle_t h = bindText("ip:127.0.0.1[9]");
  ASSERT_NE(h, nullptr);
  // One byte over the limit. The status shows that the size is checked before anything is sent,
  // since nobody at this address would answer.
  std::vector<uint8_t> body(RPC_MAX_UDP_BODY + 1);
  EXPECT_EQ(call(h, kIf, 0, body).st, RPC_S_PKT_TOO_BIG);
  freeHandle(h);
}

TEST_F(RpcTest, RegistrationRules) {
  uint32_t st = 1;
  rpc__register_mgr(nullptr, &kIf, kStubs, nullptr, &st);
  EXPECT_EQ(st, 0u);  // the same tables again
  const rpc_server_stub_t other[1] = {echoStub};
  // A different table for a registered interface has to be refused; other has a single entry while
  // kIf counts seven operations.
  rpc__register_mgr(nullptr, &kIf, other, nullptr, &st);
  EXPECT_EQ(st, RPC_S_ALREADY_REGISTERED);
  rpc_if_spec_t fresh = makeIf(99, 1);
  rpc__unregister_if(&fresh, &st);
  EXPECT_EQ(st, RPC_S_UNKNOWN_IF);
}

TEST(RpcListenTest, BadAddressesOpenNothing) {
  char bound[128];
  // The first address is valid and the second is not, so the whole call must fail and leave no
  // socket open from the first. The final stop confirms it by finding nothing listening.
  EXPECT_EQ(hostfw_rpc_listen("ip:127.0.0.1[0];bogus:x[1]", bound, sizeof bound),
            int(RPC_S_BAD_FAMILY));
  EXPECT_EQ(hostfw_rpc_listen("", bound, sizeof bound), int(RPC_S_BAD_NAME));
  // The size given is 4, too small for the text of any bound address, which is an error rather
  // than a cut-off result.
  EXPECT_EQ(hostfw_rpc_listen("ip:127.0.0.1[0]", bound, 4), int(RPC_S_BAD_ARG));
  EXPECT_EQ(hostfw_rpc_stop(), int(RPC_S_NOT_LISTENING));
}

TEST(RpcListenTest, ListenBlocksUntilShutdown) {
  // rpc__listen takes no address, so it comes from the environment. It is set before the thread
  // starts because setenv must not race with a reader.
  setenv("HOSTFW_RPC_LISTEN", "ip:127.0.0.1[0]", 1);
  std::atomic<bool> returned{false};
  uint32_t listenSt = 1;
  std::thread t([&] {
    rpc__listen(5, &listenSt);
    returned = true;
  });
  // Wait until the listener runs, then stop it.
  for (int i = 0; i < 500; ++i) {
    hostfw_rpc_stats_t s;
    hostfw_rpc_get_stats(&s);
    uint32_t st = 1;
    rpc__shutdown(&st);
    if (returned.load()) break;
    usleep(10000);
  }
  t.join();
  EXPECT_TRUE(returned.load());
  // listenSt is a plain integer written by the thread; reading it is sound only after the join.
  EXPECT_EQ(listenSt, 0u);
  unsetenv("HOSTFW_RPC_LISTEN");
}

}  // namespace
