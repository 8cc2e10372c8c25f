// The callback interface: the request record's decoding, the dispatch of callbacks that
// arrive over loopback through this process's listener (genuine and forged), and the
// registration's traces.
#include "proxy/zwx_export_callback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/evq_event.h"
#include "hostfw/als1.h"
#include "tests/support/link_peers.h"
#include "tools/whsim/export_records.h"
#include "tools/whsim/rpc_call.h"

using linktest::Exporter;
using linktest::Sim;

namespace {

// Encodes a request as a sender with the representation drep would, so the tests can damage single
// fields of a valid record.
std::vector<uint8_t> record(const whsim::PostStatusRequest& req, uint32_t drep) {
  whsim::RecordWriter w(drep);
  whsim::EncodePostStatusRequest(w, req);
  return w.data();
}

// Each field has a value of its own, and short1 is negative, so a swapped field, a wrong byte
// order or a lost sign shows up in the decoded arguments.
whsim::PostStatusRequest sample(const std::string& text) {
  whsim::PostStatusRequest r;
  r.clientRequestHandle = 0x01020304;
  r.infoFlags = 0x80000000u;
  r.word1 = 0x11223344;
  r.short1 = -2;
  r.short2 = 3;
  r.routeStatus = 219;
  r.word2 = 7;
  r.word3 = 0xA0B0C0D0u;
  r.text = whsim::MakeVarChar(text);
  return r;
}

// The bytes after COUNT start at 38; MAX, len and COUNT sit at 28, 32 and 36.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { memcpy(&b[at], &v, 2); }
// Patches in this machine's byte order, so it suits records made with drep 0x01 on a little-endian
// host. The big-endian and EBCDIC records are left unpatched.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }

// Reads up to the NUL, which also checks that the decoder ended the text when the record carried
// no NUL.
std::string textOf(const RPCVarChar* v) { return rpcVarCharText(v); }

// Each record starts out valid and is damaged in one respect, so a refusal can be tied to one
// rule. MakeVarChar counts the NUL: "abc" has len 3, COUNT 4 and MAX 4.
TEST(PostStatusRecord, DecodingTable) {
  auto le = record(sample(""), 0x01);
  auto be = record(sample("PX1"), 0x00);
  auto ebcdic = record(sample("PX1"), 0x11);
  auto noNul = record(sample("abc"), 0x01);
  noNul.pop_back();  // COUNT 3 of "abc" without its NUL; MAX stays 4
  put32(noNul, 32, 3);
  put16(noNul, 36, 3);
  // The encoded empty text is a lone NUL with COUNT 1. Dropping that byte and zeroing MAX and
  // COUNT gives a record that ends right after COUNT.
  auto empty = record(sample(""), 0x01);
  empty.pop_back();
  put16(empty, 28, 0);
  put16(empty, 36, 0);
  // COUNT stays 4 while MAX becomes 3, although all four characters are present.
  auto countOverMax = record(sample("abc"), 0x01);
  put16(countOverMax, 28, 3);
  // COUNT still says 4 but three characters remain.
  auto pastEnd = record(sample("abc"), 0x01);
  pastEnd.pop_back();
  // The len of 9 lies above COUNT 4, so it claims more characters than were sent.
  auto lenOverCount = record(sample("abc"), 0x01);
  put32(lenOverCount, 32, 9);
  // Thirty bytes reach the end of MAX at offset 28 and stop before len at 32.
  std::vector<uint8_t> shortRecord(le.begin(), le.begin() + 30);

  struct Case {
    const char* what;
    const std::vector<uint8_t>& bytes;
    uint32_t drep;
    uint32_t fault;
    const char* text;
    uint32_t len;
  } cases[] = {
      {"little-endian ASCII", le, 0x01, 0, "", 0},
      {"big-endian sender", be, 0x00, 0, "PX1", 3},
      {"EBCDIC sender", ebcdic, 0x11, 0, "PX1", 3},
      {"characters without a NUL", noNul, 0x01, 0, "abc", 3},
      {"MAX 0 and COUNT 0", empty, 0x01, 0, "", 0},
      {"COUNT above MAX", countOverMax, 0x01, ZWX_FAULT_INVALID_BOUND, nullptr, 0},
      {"COUNT past the bytes received", pastEnd, 0x01, ZWX_FAULT_INVALID_BOUND, nullptr, 0},
      {"len above COUNT", lenOverCount, 0x01, ZWX_FAULT_INVALID_BOUND, nullptr, 0},
      {"shorter than the fixed part", shortRecord, 0x01, ZWX_FAULT_INVALID_BOUND, nullptr, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ZWX_PostStatusArgs a{};
    // A pointer that is not NULL, so a refusal that left *text untouched would fail the check
    // below.
    RPCVarChar* text = reinterpret_cast<RPCVarChar*>(1);
    EXPECT_EQ(ZWX_DecodePostStatus(k.bytes.data(), uint32_t(k.bytes.size()), k.drep, &a, &text),
              k.fault);
    // A refused record promises nothing about the arguments, so just the NULL text is checked.
    if (k.fault != 0) {
      EXPECT_EQ(text, nullptr);
      continue;
    }
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(a.clientRequestHandle, 0x01020304u);
    EXPECT_EQ(a.infoFlags, 0x80000000u);
    EXPECT_EQ(a.word1, 0x11223344u);
    EXPECT_EQ(a.short1, -2);
    EXPECT_EQ(a.short2, 3);
    EXPECT_EQ(a.routeStatus, 219u);
    EXPECT_EQ(a.word2, 7u);
    EXPECT_EQ(a.word3, 0xA0B0C0D0u);
    EXPECT_EQ(textOf(text), k.text);
    EXPECT_EQ(text->len, k.len);
    rpc__free(text);
  }
}

// Restores this machine's own addresses and the refusal trace's interval.
struct SeamReset {
  ~SeamReset() {
    zwxTestSetLocalAddresses(nullptr);
    zwxTestSetRefusalTraceIntervalMs(-1);
  }
};

// A non-loopback IPv4 address of one of this machine's interfaces that are up, or "".
std::string interfaceAddress() {
  ifaddrs* list = nullptr;
  std::string out;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr && out.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                  sizeof text) != nullptr)
      out = text;
  }
  freeifaddrs(list);
  return out;
}

TEST(PostStatusSender, ProxyHostTable) {
  SeamReset reset;
  struct Case {
    const char* local;  // this machine's addresses narrowed to these; NULL: its interfaces
    const char* sender;
    const char* route;
    bool accepted;
  } cases[] = {
      {nullptr, "ip:127.0.0.1[7]", "ip:127.0.0.1[5]", true},
      {nullptr, "ip.pipe:127.0.0.1[7]", "ip.pipe:127.0.0.1[5]", true},
      // A proxy on this machine bound to a well-known address answers from another one.
      {nullptr, "ip:127.0.0.1[7]", "ip:127.0.0.77[5]", true},
      {nullptr, "ip:127.0.0.2[7]", "ip:127.0.0.1[5]", true},
      {nullptr, "ip:127.0.0.2[7]", "ip.pipe:localhost[5]", true},
      {nullptr, "ip:192.0.2.1[7]", "ip:127.0.0.1[5]", false},  // not this machine
      // A proxy on another machine (127.0.0.3 is not one of this machine's addresses here):
      // only its bound address and its host name's addresses count, not the notify address.
      {"127.0.0.1", "ip:127.0.0.3[7]", "ip:127.0.0.3[5]", true},
      {"127.0.0.1", "ip.pipe:127.0.0.3[7]", "ip.pipe:127.0.0.3[5]", true},
      {"127.0.0.1", "ip:127.0.0.1[7]", "ip:127.0.0.3[5]", false},
      {"127.0.0.1", "ip:127.0.0.2[7]", "ip:127.0.0.1[5]", false},
      {"127.0.0.1", "ip:127.0.0.1[7]", "ip:localhost[5]", true},  // its host name's address
      {"127.0.0.1;127.0.0.3", "ip:127.0.0.1[7]", "ip:127.0.0.3[5]", true},
      {nullptr, "ip:127.0.0.1[7]", "", false},
      {nullptr, "ip:127.0.0.1[7]", nullptr, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.local != nullptr ? k.local : "interfaces") + ": " + k.sender +
                 " / " + (k.route != nullptr ? k.route : "NULL"));
    zwxTestSetLocalAddresses(k.local);
    socket_addr_t a;
    uint32_t len = sizeof a;
    uint32_t st = 0;
    socket__from_name(0, k.sender, uint32_t(strlen(k.sender)), 0, &a, &len, &st);
    ASSERT_EQ(st, 0u);
    EXPECT_EQ(zwxSenderIsRouteHost(&a, len, k.route), k.accepted);
  }
  zwxTestSetLocalAddresses(nullptr);
  EXPECT_FALSE(zwxSenderIsRouteHost(nullptr, 0, "ip:127.0.0.1[5]"));

  // An interface's own address is this machine's as well (only where there is one).
  const std::string own = interfaceAddress();
  if (!own.empty()) {
    SCOPED_TRACE(own);
    const std::string sender = "ip:" + own + "[7]";
    socket_addr_t a;
    uint32_t len = sizeof a;
    uint32_t st = 0;
    socket__from_name(0, sender.c_str(), uint32_t(sender.size()), 0, &a, &len, &st);
    ASSERT_EQ(st, 0u);
    EXPECT_TRUE(zwxSenderIsRouteHost(&a, len, "ip:127.0.0.77[5]"));
    zwxTestSetLocalAddresses("127.0.0.1");
    EXPECT_FALSE(zwxSenderIsRouteHost(&a, len, "ip:127.0.0.77[5]"));
  }
}

// One waiting exporter, reached through this process's listener on ip and ip.pipe.
class CallbackDispatchTest : public ::testing::Test {
 protected:
  // The interface is registered before the listener starts, so no callback can arrive for an
  // unknown interface. The two ports are chosen once here, because exporters are given these
  // addresses and a restarted listener must return to them.
  void SetUp() override {
    ClientRouteConnection::TestReset();
    ASSERT_EQ(initRPCClient(), RQX_Success);
    notifyIp_ = "ip:127.0.0.1[" + std::to_string(linktest::deadPort(SOCK_DGRAM)) + "]";
    notifyPipe_ = "ip.pipe:127.0.0.1[" + std::to_string(linktest::deadPort(SOCK_STREAM)) + "]";
    restartListener();
    std::string why;
    ASSERT_TRUE(sim_.start({}, &why)) << why;
  }
  void TearDown() override {
    // The listener stops first, so no callback is running while the connection state is reset.
    hostfw_rpc_stop();
    ClientRouteConnection::TestReset();
  }

  // Listens on the two notify addresses (the same ports each time).
  void restartListener() {
    char bound[256];
    const std::string want = notifyIp_ + ";" + notifyPipe_;
    ASSERT_EQ(hostfw_rpc_listen(want.c_str(), bound, sizeof bound), 0);
    // The listener reports what it bound with a semicolon after each address. Equality proves that
    // it took the requested ports and no others.
    ASSERT_EQ(std::string(bound), want + ";");
  }

  // Sends one ZWX_PostStatus to notify, from the local address from ("" for any).
  static uint32_t send(const std::string& notify, const std::vector<uint8_t>& body,
                       const char* from = "", uint32_t* outStatus = nullptr) {
    uint32_t st = 0;
    handle_t h = whsim::BindText(notify, &st);
    // A failed bind returns its own status, which a caller sees in place of the call's result.
    if (h == nullptr) return st;
    // The source must be set before the call is made. This is how a forged callback appears to
    // come from 127.0.0.2.
    if (from[0] != '\0') hostfw_rpc_set_source(h, from, &st);
    hostfw_rpc_set_timeouts(h, 0, 3000);
    whsim::CallOutcome out = whsim::CallRpc(h, &whsim::kCallbackIfSpec, 0, body);
    // outStatus is written when the reply decodes and its function result is 0. Callers preset it
    // with a value no reply is expected to hold, so a missing reply is noticed.
    if (out.st == 0 && outStatus != nullptr) {
      whsim::StatusReply reply;
      std::string why;
      if (whsim::DecodeStatusReply(out.reply.data(), out.reply.size(), out.replyDrep, &reply,
                                   &why) &&
          reply.result == 0)
        *outStatus = reply.status;
    }
    uint32_t fst = 0;
    rpc__free_handle(h, &fst);
    return out.st;
  }

  // A thread waiting (20 s at most) for the status of an exporter whose alias handle is
  // reserved as a create request reserves it.
  struct StatusWait {
    uint32_t handle = 0;
    std::atomic<bool> done{false};
    int value = -1, result = -1;
    std::thread thread;
    void join() {
      if (thread.joinable()) thread.join();
    }
    ~StatusWait() { join(); }
  };
  // Connects e to its route, reserves its handle and starts w waiting on it.
  static void startWaiting(Exporter& e, StatusWait* w) {
    ASSERT_EQ(e.connect(), RQX_Success);
    int rc = 0;
    e.client->clientRequestHandle = ALS1_ReserveAlias(e.client, &rc);
    w->handle = e.client->clientRequestHandle;
    ASSERT_NE(w->handle, 0u);
    w->thread = std::thread([&e, w] {
      timespec deadline = rqDeadlineAfter(20);
      w->result = vtlvmtwf(&e.client->statusEvent, &w->value, &deadline);
      w->done = true;
    });
  }

  // Fields not set here keep the request type's defaults. An empty text still sends its NUL, so
  // COUNT and MAX are 1.
  static std::vector<uint8_t> post(uint32_t handle, uint32_t routeStatus, uint32_t infoFlags = 0,
                                   const std::string& text = "") {
    whsim::PostStatusRequest r;
    r.clientRequestHandle = handle;
    r.infoFlags = infoFlags;
    r.routeStatus = routeStatus;
    r.text = whsim::MakeVarChar(text);
    return record(r, 0x01);
  }

  std::string notifyIp_, notifyPipe_;
  Sim sim_;
};

TEST_F(CallbackDispatchTest, ForgedCallbacksAreRefusedAndTheGenuineOneIsWaitedFor) {
  SeamReset reset;
  zwxTestSetRefusalTraceIntervalMs(0);  // every refusal traced
  // Only 127.0.0.1 is this machine's, so that 127.0.0.2 is another host.
  zwxTestSetLocalAddresses("127.0.0.1");
  for (const std::string& notify : {notifyIp_, notifyPipe_}) {
    SCOPED_TRACE(notify);
    ClientRouteConnection::TestReset();
    TraceCapture trace;
    const std::string route = notify == notifyIp_ ? sim_.ip() : sim_.pipe();
    Exporter e(route.c_str(), notify.c_str());
    StatusWait w;
    ASSERT_NO_FATAL_FAILURE(startWaiting(e, &w));
    const uint32_t live = w.handle;

    // An exporter that has released its handle, and an object that is no exporter.
    Exporter released(route.c_str(), notify.c_str());
    int rc = 0;
    uint32_t gone = ALS1_ReserveAlias(released.client, &rc);
    ALS1_ReleaseAlias(gone);
    int notAnExporter = 0;
    uint32_t other = ALS1_ReserveAlias(&notAnExporter, &rc);
    auto malformed = post(live, 0);
    put16(malformed, 28, 0);  // COUNT 1 above MAX 0

    struct Forged {
      const char* what;
      std::vector<uint8_t> body;
      const char* from;
      uint32_t rpcStatus;
      uint32_t answer;  // the [out] status
      const char* traced;
    } forged[] = {
        {"unknown handle", post(live + 7777, 0), "", 0, RQX_RPCRequestHandleError,
         "Unable to resolve clientRequestHandle"},
        {"released exporter", post(gone, 0), "", 0, RQX_RPCRequestHandleError,
         "Unable to resolve clientRequestHandle"},
        {"handle of another object", post(other, 0), "", 0, RQX_RPCRequestHandleError,
         "Unable to resolve clientRequestHandle"},
        {"live handle from another host", post(live, 0), "127.0.0.2", 0,
         RQX_RPCRequestHandleError, "refused: sender <127.0.0.2>"},
        {"malformed record", malformed, "", ZWX_FAULT_INVALID_BOUND, 0, nullptr},
        {"server information only", post(live, 0, 0x80000000u, "PX1"), "", 0, 0, nullptr},
    };
    for (const Forged& f : forged) {
      SCOPED_TRACE(f.what);
      trace.clear();
      uint32_t outStatus = 99;
      EXPECT_EQ(send(notify, f.body, f.from, &outStatus), f.rpcStatus);
      if (f.rpcStatus == 0) {
        EXPECT_EQ(outStatus, f.answer);
      }
      if (f.traced != nullptr) {
        EXPECT_TRUE(trace.contains(f.traced));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(w.done.load()) << "a forged callback ended the wait with " << w.value;

    // The proxy's own callback, from its host, ends the wait with its status.
    uint32_t answer = 99;
    EXPECT_EQ(send(notify, post(live, 219), "", &answer), 0u);
    EXPECT_EQ(answer, 0u);
    w.join();
    EXPECT_EQ(w.result, 0);
    EXPECT_EQ(w.value, 219);
    ALS1_ReleaseAlias(other);
    // The listener's threads end here, so their writes are seen: the server information was
    // kept without ending the wait.
    hostfw_rpc_stop();
    EXPECT_STREQ(e.client->serverInfo, "PX1");
    restartListener();
  }
}

// A proxy on another machine (this machine's addresses narrowed to 127.0.0.1) bound at
// 127.0.0.3: its post from 127.0.0.3 is taken; one from 127.0.0.1, the notify listener's
// own address, is refused, although a check against the notify address would pass it.
TEST_F(CallbackDispatchTest, TheBoundAddressCountsNotTheNotifyAddress) {
  SeamReset reset;
  zwxTestSetRefusalTraceIntervalMs(0);
  zwxTestSetLocalAddresses("127.0.0.1");
  Sim far;
  std::string why;
  ASSERT_TRUE(far.start({"--listen", "ip:127.0.0.3[0];ip.pipe:127.0.0.3[0]"}, &why)) << why;
  for (const std::string& notify : {notifyIp_, notifyPipe_}) {
    SCOPED_TRACE(notify);
    ClientRouteConnection::TestReset();
    TraceCapture trace;
    const std::string route = notify == notifyIp_ ? far.ip() : far.pipe();
    ASSERT_NE(route.find("127.0.0.3["), std::string::npos) << route;
    Exporter e(route.c_str(), notify.c_str());
    StatusWait w;
    ASSERT_NO_FATAL_FAILURE(startWaiting(e, &w));
    ASSERT_NE(std::string(e.client->routeAddr).find("127.0.0.3"), std::string::npos);
    const uint32_t live = w.handle;
    uint32_t answer = 99;
    EXPECT_EQ(send(notify, post(live, 0), "127.0.0.1", &answer), 0u);
    EXPECT_EQ(answer, uint32_t(RQX_RPCRequestHandleError));
    EXPECT_TRUE(trace.contains("refused: sender <127.0.0.1>"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(w.done.load()) << "the post from the notify address ended the wait with "
                                << w.value;
    answer = 99;
    EXPECT_EQ(send(notify, post(live, 219), "127.0.0.3", &answer), 0u);
    EXPECT_EQ(answer, 0u);
    w.join();
    EXPECT_EQ(w.result, 0);
    EXPECT_EQ(w.value, 219);
  }
}

// A flood of junk callbacks is answered one by one but traced once per interval, with the
// count of the others.
TEST(CallbackRefusals, AFloodIsTracedOncePerIntervalWithACount) {
  SeamReset reset;
  zwxTestSetRefusalTraceIntervalMs(400);
  TraceCapture trace;
  socket_addr_t from;
  uint32_t fromLen = sizeof from;
  uint32_t st = 0;
  socket__from_name(0, "ip:127.0.0.1[7]", 15, 0, &from, &fromLen, &st);
  ASSERT_EQ(st, 0u);
  const int kJunk = 3000;
  int refused = 0;
  for (int i = 0; i < kJunk; ++i)
    if (postClientStatus(0x40000000u + uint32_t(i) * 7919u, 0, 0, 0, 0, 0, 0, 0, nullptr, &from,
                         fromLen) == RQX_RPCRequestHandleError)
      ++refused;
  EXPECT_EQ(refused, kJunk);
  EXPECT_EQ(trace.count("Unable to resolve clientRequestHandle"), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The next callback after the interval reports the count, and is traced itself.
  EXPECT_EQ(postClientStatus(3, 0, 0, 0, 0, 0, 0, 0, nullptr, &from, fromLen),
            RQX_RPCRequestHandleError);
  EXPECT_TRUE(trace.contains(std::to_string(kJunk - 1) +
                             " more status callbacks refused in the last"))
     ;
  EXPECT_EQ(trace.count("Unable to resolve clientRequestHandle"), 2u);
}

// Callbacks keep arriving while exporters end: a post either reaches a live exporter (its
// pin holds the release back) or finds the handle gone; none reaches a destroyed one (the
// sanitizers watch the storage).
TEST(CallbackRace, PostsRacingTheExportersEndNeverReachADestroyedOne) {
  ClientRouteConnection::TestReset();
  TraceCapture quiet;  // the refused posts trace without a level test
  int resolved = 0, refused = 0;
  for (int round = 0; round < 200; ++round) {
    // On the heap, so it can be deleted while the posting threads still run. No connection is
    // made, since the posts go straight to the dispatch.
    auto* e = new Exporter("ip:127.0.0.1[9]", "ip:127.0.0.1[9]");
    int rc = 0;
    e->client->clientRequestHandle = ALS1_ReserveAlias(e->client, &rc);
    // The threads use this copy of the handle, because reading it through e after the delete would
    // touch freed storage.
    const uint32_t h = e->client->clientRequestHandle;
    std::atomic<bool> go{false};
    std::atomic<int> hits{0}, misses{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; ++t)
      posters.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        // Three threads make 150 posts a round, enough for some to fall on each side of the
        // delete.
        for (int i = 0; i < 50; ++i) {
          int prc = 0;
          // A probe for the counters alone. The exporter may end between it and the post, so a hit
          // does not prove that the post arrived.
          void* alive = ALS1_ConvertAlias(h, &prc);
          // No sender is passed, so the host check is skipped and a live exporter is really posted
          // to.
          postClientStatus(h, 0, 0, 0, 0, 219, 0, 0, nullptr);
          (alive != nullptr ? hits : misses)++;
        }
      });
    go = true;
    // The pause moves between 0 and 299 microseconds: round 42 waits 294, and round 43 waits 301 %
    // 300 = 1. The delete thus lands at different points of the posting.
    std::this_thread::sleep_for(std::chrono::microseconds(round * 7 % 300));
    delete e;  // releases the alias, waiting for a post in flight
    for (auto& th : posters) th.join();
    resolved += hits.load();
    refused += misses.load();
  }
  // Both counts must be above zero, or the rounds ran wholly before or wholly after the deletes
  // and the race was not exercised.
  EXPECT_GT(resolved, 0);
  EXPECT_GT(refused, 0);
}

// Registration runs once per process: each case in a process of its own.
class CallbackRegistrationTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary again for the child, so the child starts with its
  // own unused once gate.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The flag is set before initRPCClient, because the once routine reads it right after registering.
// The child reports through its exit code, and 0 means that each expected line was traced.
TEST_F(CallbackRegistrationTest, ListenFlagAfterARegistrationTracesTheTerminalLines) {
  EXPECT_EXIT(
      {
        initGlobalParms(nullptr);
        TheGlobalParms->processFlags |= ZWX_GP_CLIENT_LISTEN;
        TraceCapture trace("zwxcback=0x10");
        bool ok = initRPCClient() == RQX_Success &&
                  trace.contains("Callback Interface Registration status = 00000000") &&
                  trace.contains("****TERMINAL ERROR: RPC Listen unsupported by client****") &&
                  trace.contains("****TERMINAL ERROR: Must AGF Framework RPC Listen****");
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The other party registers first, so both the direct call and the one behind the once gate are
// refused. initRPCClient still returns success, and the early return keeps the terminal lines out
// even though the listen flag is set.
TEST_F(CallbackRegistrationTest, FailedRegistrationIsTracedAndStartUpGoesOn) {
  EXPECT_EXIT(
      {
        initGlobalParms(nullptr);
        TheGlobalParms->processFlags |= ZWX_GP_CLIENT_LISTEN;
        // Another party holds the interface with tables of its own.
        static const rpc_server_stub_t otherTable[1] = {nullptr};
        uint32_t st = 0;
        rpc__register_mgr(nullptr, &ZWX_EXPORT_CALLBACK_v100_if_spec, otherTable, nullptr, &st);
        TraceCapture trace("zwxcback=0x10");
        bool ok = st == 0 && registerCallbackInterface() == RQX_CallbackRegistrationFailed &&
                  initRPCClient() == RQX_Success &&
                  trace.contains("Callback interface registration failed, status 87") &&
                  !trace.contains("TERMINAL ERROR");
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
