// The shared proxy connection against the simulator on loopback: ids, use counts, retirement
// and destruction, the one connecting thread, sharing across threads, and a new connection
// after the simulator restarts.
#include "proxy/client_route_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/link_peers.h"

using linktest::Exporter;
using linktest::Sim;
using Snap = ClientRouteConnection::Snapshot;

namespace {

const char kNotify[] = "ip:127.0.0.1[9];ip.pipe:127.0.0.1[9]";

class RouteConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientRouteConnection::TestReset();
    std::string why;
    ASSERT_TRUE(sim_.start({}, &why)) << why;
  }
  void TearDown() override { ClientRouteConnection::TestReset(); }

  ScopedEnv timeout_{"HOSTFW_RPC_TIMEOUT_MS", "2000"};
  Sim sim_;
};

Snap snap() { return ClientRouteConnection::TestSnapshot(); }

TEST_F(RouteConnectionTest, IdsCountsAndRetirementFollowTheCalls) {
  Exporter a(sim_.ip().c_str(), kNotify);
  ASSERT_EQ(a.connect(), RQX_Success);
  EXPECT_EQ(a.client->connectionId, 1);
  ASSERT_NE(a.client->bindingHandle, nullptr);
  EXPECT_STREQ(a.client->routeAddr, sim_.ip().c_str());
  EXPECT_STREQ(a.client->notifyAddr, "ip:127.0.0.1[9]");
  EXPECT_EQ(a.parms->serverLevel, 610);
  Snap s = snap();
  EXPECT_EQ(s.currentId, 1);
  EXPECT_EQ(s.currentState, Connected);
  EXPECT_EQ(s.currentUseCount, 1);

  // A second exporter shares it; handing it out counts nothing.
  Exporter b(sim_.ip().c_str(), kNotify);
  ASSERT_EQ(b.connect(), RQX_Success);
  EXPECT_EQ(b.client->connectionId, 1);
  EXPECT_NE(b.client->bindingHandle, a.client->bindingHandle);
  EXPECT_EQ(snap().currentUseCount, 1);
  EXPECT_EQ(a.call(), 0);
  EXPECT_EQ(b.call(), 0);
  EXPECT_EQ(snap().currentUseCount, 1);

  // Two calls in flight, then one of them fails: the connection is retired at once and kept
  // for the other.
  ASSERT_EQ(ClientRouteConnection::UseConnection(1), RQX_Success);
  ASSERT_EQ(ClientRouteConnection::UseConnection(1), RQX_Success);
  EXPECT_EQ(snap().currentUseCount, 3);
  EXPECT_EQ(ClientRouteConnection::InvalidatePrefRouteAddr(1), RQX_Success);
  s = snap();
  EXPECT_EQ(s.currentId, 0);
  EXPECT_EQ(s.discardCount, 1);
  EXPECT_EQ(ClientRouteConnection::TestDiscardUseCount(1), 2);
  EXPECT_EQ(ClientRouteConnection::InvalidatePrefRouteAddr(1), RQX_NotConnected);
  EXPECT_EQ(ClientRouteConnection::UseConnection(1), RQX_NotConnected);
  EXPECT_EQ(ClientRouteConnection::DropConnection(1), RQX_Success);  // the failed call ends
  EXPECT_EQ(ClientRouteConnection::TestDiscardUseCount(1), 1);

  // The next export makes connection 2; the retired id is refused for new calls.
  Exporter c(sim_.ip().c_str(), kNotify);
  ASSERT_EQ(c.connect(), RQX_Success);
  EXPECT_EQ(c.client->connectionId, 2);
  EXPECT_EQ(ClientRouteConnection::UseConnection(1), RQX_InvalidParameter);
  EXPECT_EQ(a.call(), -static_cast<long>(RQX_InvalidParameter));
  EXPECT_EQ(ClientRouteConnection::DropConnection(77), RQX_NotConnected);
  s = snap();
  EXPECT_EQ(s.currentId, 2);
  EXPECT_EQ(s.currentUseCount, 1);
  EXPECT_EQ(s.discardCount, 1);

  // The last call in flight on the retired connection destroys it.
  EXPECT_EQ(ClientRouteConnection::DropConnection(1), RQX_Success);
  EXPECT_EQ(snap().discardCount, 0);
  EXPECT_EQ(ClientRouteConnection::TestDiscardUseCount(1), -1);
  EXPECT_EQ(ClientRouteConnection::DropConnection(1), RQX_NotConnected);
  EXPECT_EQ(c.call(), 0);
}

TEST_F(RouteConnectionTest, FailedAttemptKeepsTheObjectAndItsId) {
  TraceCapture trace("zwxcrcn=0x10");
  const std::string dead = "ip.pipe:127.0.0.1[" +
                           std::to_string(linktest::deadPort(SOCK_STREAM)) + "]";
  struct Case {
    const char* what;
    std::string route;
    RQX_Status expect;
  } cases[] = {
      {"no address (*AGF)", "", RQX_ConnectionFailed},
      {"nothing answers", dead, RQX_ConnectionFailed},
      {"the simulator", sim_.ip(), RQX_Success},
  };
  for (const Case& k : cases) {
    Exporter e(k.route.c_str(), kNotify);
    EXPECT_EQ(e.connect(), k.expect) << k.what;
    Snap s = snap();
    EXPECT_EQ(s.currentId, 1) << k.what;
    EXPECT_EQ(s.lastId, 1) << k.what;
    EXPECT_EQ(s.currentState, k.expect == RQX_Success ? Connected : NotConnected) << k.what;
    EXPECT_EQ(e.client->bindingHandle != nullptr, k.expect == RQX_Success) << k.what;
  }
  EXPECT_EQ(trace.count("No connection available, id 1, state 0"), 2u);
}

TEST_F(RouteConnectionTest, CallerDuringAnAttemptFailsAtOnce) {
  // The first server-information query is held unanswered, so the first attempt stays in
  // progress until its call times out.
  Sim slow;
  std::string why;
  ASSERT_TRUE(slow.start({"--fault", "query:noreply@1", "--noreply-ms", "4000"}, &why)) << why;
  TraceCapture trace("zwxcrcn=0x10");

  std::atomic<int> first{-1};
  std::thread connecting([&] {
    Exporter a(slow.ip().c_str(), kNotify);
    first = a.connect();
  });
  ASSERT_TRUE(linktest::waitUntil([] { return snap().currentState == ConnectionInProgress; }));
  Exporter b(slow.ip().c_str(), kNotify);
  EXPECT_EQ(b.connect(), RQX_ConnectionFailed);
  // b came back while the attempt was still running: it did not wait for it.
  EXPECT_EQ(snap().currentState, ConnectionInProgress);
  EXPECT_EQ(b.client->bindingHandle, nullptr);
  EXPECT_TRUE(trace.contains("Connection attempt already in progress, id 1! Will attempt later."));
  connecting.join();
  EXPECT_EQ(first.load(), RQX_ConnectionFailed);  // its query timed out

  // The next attempt reuses the object and its id, and succeeds.
  Exporter c(slow.ip().c_str(), kNotify);
  EXPECT_EQ(c.connect(), RQX_Success);
  EXPECT_EQ(c.client->connectionId, 1);
}

TEST_F(RouteConnectionTest, ExportsOnSeveralThreadsShareOneConnection) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 5;
  std::vector<int> ids(kThreads, -1);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Exporter e(sim_.ip().c_str(), kNotify);
      RQX_Status st = RQX_ConnectionFailed;
      // A thread that finds the connection being made fails fast; an export would be tried
      // again later.
      for (int i = 0; i < 400 && st == RQX_ConnectionFailed; ++i) {
        st = e.connect();
        if (st == RQX_ConnectionFailed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (st != RQX_Success) return;
      ids[t] = e.client->connectionId;
      for (int i = 0; i < kCalls; ++i)
        if (e.call() != 0) ++failures[t];
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(ids[t], 1) << "thread " << t;
    EXPECT_EQ(failures[t], 0) << "thread " << t;
  }
  Snap s = snap();
  EXPECT_EQ(s.currentId, 1);
  EXPECT_EQ(s.currentUseCount, 1);
  EXPECT_EQ(s.lastId, 1);
  EXPECT_EQ(s.discardCount, 0);
}

TEST_F(RouteConnectionTest, TransportFailureRetiresAndARestartedProxyGetsANewConnection) {
  // A simulator on a port of its own that can be started again on the same port.
  Sim first;
  std::string why;
  ASSERT_TRUE(first.start({"--listen", "ip:127.0.0.1[0]"}, &why)) << why;
  const std::string route = first.ip();
  const std::string port = route.substr(route.find('[') + 1, route.find(']') - route.find('[') - 1);

  Exporter a(route.c_str(), kNotify);
  ASSERT_EQ(a.connect(), RQX_Success);
  ASSERT_EQ(a.call(), 0);
  // Another export's call is in flight on the connection when the proxy goes away.
  ASSERT_EQ(ClientRouteConnection::UseConnection(1), RQX_Success);
  first.stop();
  EXPECT_NE(a.call(), 0);  // transport failure: retired, kept for the call still in flight
  Snap s = snap();
  EXPECT_EQ(s.currentId, 0);
  EXPECT_EQ(s.discardCount, 1);
  EXPECT_EQ(ClientRouteConnection::TestDiscardUseCount(1), 1);
  EXPECT_EQ(ClientRouteConnection::DropConnection(1), RQX_Success);  // that call ends
  EXPECT_EQ(snap().discardCount, 0);

  Sim again;
  ASSERT_TRUE(again.start({"--listen", "ip:127.0.0.1[" + port + "]"}, &why)) << why;
  ASSERT_EQ(again.ip(), route);
  Exporter b(route.c_str(), kNotify);
  ASSERT_EQ(b.connect(), RQX_Success);
  EXPECT_EQ(b.client->connectionId, 2);
  EXPECT_EQ(b.call(), 0);
  // The exporter of the old connection cannot start calls on it.
  EXPECT_EQ(a.call(), -static_cast<long>(RQX_InvalidParameter));
}

TEST(RouteConnectionArgs, MissingParametersAreRefused) {
  ClientRouteConnection::TestReset();
  TraceCapture trace;
  Exporter e("ip:127.0.0.1[9]", kNotify);
  handle_t h = reinterpret_cast<handle_t>(1);
  char* n = reinterpret_cast<char*>(1);
  char* r = n;
  int id = 5;
  EXPECT_EQ(ClientRouteConnection::GetPrefRouteAddr(e.client, &h, &n, &r, &id, nullptr),
            RQX_InvalidParameter);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(n, nullptr);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(id, 0);
  EXPECT_TRUE(trace.contains("Input pointer parms is NULL! Unable to provide server info!"));
  EXPECT_EQ(ClientRouteConnection::TestSnapshot().lastId, 0);  // nothing was made
  // Storing a binding outside an attempt is refused and keeps nothing.
  ZWX_PREF_SERVERINFO info{};
  EXPECT_EQ(ClientRouteConnection::SetPrefRouteAddr(nullptr, "n", "r", nullptr, 0, &info),
            RQX_InternalError);
  EXPECT_TRUE(trace.contains("routeObj object unavailable! Unable to set new connection!"));
  EXPECT_FALSE(ClientRouteConnection::RouteObjExist());
}

}  // namespace
