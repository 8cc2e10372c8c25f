// Resolution and binding against real peers on loopback: the simulator and the location
// broker as child processes. One table of routes; the well-known address and the renewal of
// the binding apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostfw/ncs_rpc.h"
#include "tests/support/link_peers.h"

using linktest::Broker;
using linktest::Exporter;
using linktest::Sim;

namespace {

// Placeholders in a case's texts, replaced by the peers' addresses.
std::string expand(std::string s, const std::vector<std::pair<std::string, std::string>>& vars) {
  for (const auto& v : vars)
    for (size_t at; (at = s.find(v.first)) != std::string::npos;)
      s.replace(at, v.first.size(), v.second);
  return s;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find(';', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class BindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientRouteConnection::TestReset();
    std::string why;
    ASSERT_TRUE(sim_.start({}, &why)) << why;
  }
  void TearDown() override {
    hostfw_rpc_set_valid_families(nullptr, 0);
    ClientRouteConnection::TestReset();
  }

  ScopedEnv timeout_{"HOSTFW_RPC_TIMEOUT_MS", "2000"};
  Sim sim_;
};

TEST_F(BindTest, ResolutionAndBindingTable) {
  // The broker knows the simulator under both annotations; its ip.pipe entry is found under
  // the monitoring server's name.
  Broker lb;
  lb.add("Varnel_Warehouse_Proxy", sim_.ip());
  lb.add("MSVR1", sim_.pipe());
  lb.add("OTHER", "ip:127.0.0.1[1]");
  lb.add("Varnel_Warehouse_Proxy", "ip:127.0.0.1[2]", "123456780000.02.0a.09.fe.31.00.00.00");
  std::string why;
  ASSERT_TRUE(lb.start(&why)) << why;
  ScopedEnv defaultBroker("HOSTFW_LB", lb.ip().c_str());
  // A peer that takes datagrams and never answers: only the probe time-out of a fresh
  // binding moves the bind on.
  ScopedEnv probe("HOSTFW_RPC_PROBE_MS", "300");
  int silent = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t salen = sizeof sa;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &salen), 0);
  const std::vector<std::pair<std::string, std::string>> vars = {
      {"{IP}", sim_.ip()},
      {"{PIPE}", sim_.pipe()},
      {"{LB}", lb.ip()},
      {"{DEADUDP}", "ip:127.0.0.1[" + std::to_string(linktest::deadPort(SOCK_DGRAM)) + "]"},
      {"{DEADTCP}", "ip.pipe:127.0.0.1[" + std::to_string(linktest::deadPort(SOCK_STREAM)) + "]"},
      {"{SILENT}", "ip:127.0.0.1[" + std::to_string(ntohs(sa.sin_port)) + "]"},
  };
  const char* kBoth = "ip:127.0.0.1[9];ip.pipe:127.0.0.1[8]";

  struct Case {
    const char* what;
    const char* route;
    const char* notify;
    const char* lbHost;
    const char* msvr;
    uint32_t options;
    const char* routeNode;   // after specifyRouteParameters
    const char* candidates;  // route list after resolution, ";"-separated
    RQX_Status resolved;
    RQX_Status connected;
    const char* boundRoute;  // the connection's route and notify addresses
    const char* boundNotify;
    const char* traced;      // a trace line that must appear ("" for none)
  } cases[] = {
      {"explicit ip route", "{IP}", kBoth, nullptr, nullptr, 0, "{IP}", "{IP}", RQX_Success,
       RQX_Success, "{IP}", "ip:127.0.0.1[9]", ""},
      {"dead first entry, the next binds", "{DEADUDP};{PIPE}", kBoth, nullptr, nullptr, 0,
       "{DEADUDP};{PIPE}", "{DEADUDP};{PIPE}", RQX_Success, RQX_Success, "{PIPE}",
       "ip.pipe:127.0.0.1[8]", "RPC Error"},
      {"dead stream entry, then ip", "{DEADTCP};{IP}", kBoth, nullptr, nullptr, 0,
       "{DEADTCP};{IP}", "{DEADTCP};{IP}", RQX_Success, RQX_Success, "{IP}",
       "ip:127.0.0.1[9]", "ZWX_QueryServerInfo"},
      {"silent first entry, the next binds", "{SILENT};{IP}", kBoth, nullptr, nullptr, 0,
       "{SILENT};{IP}", "{SILENT};{IP}", RQX_Success, RQX_Success, "{IP}", "ip:127.0.0.1[9]",
       "RPC Error"},
      {"no notify of the first route's family", "{IP};{PIPE}", "ip.pipe:127.0.0.1[8]", nullptr,
       nullptr, 0, "{IP};{PIPE}", "{IP};{PIPE}", RQX_Success, RQX_Success, "{PIPE}",
       "ip.pipe:127.0.0.1[8]", "Can't match export route & client notify protocols, family 2."},
      {"first notify of the family wins", "{IP}", "ip:127.0.0.1[7];ip.pipe:127.0.0.1[8];ip:127.0.0.1[6]",
       nullptr, nullptr, 0, "{IP}", "{IP}", RQX_Success, RQX_Success, "{IP}", "ip:127.0.0.1[7]",
       ""},
      {"no notify of any route's family", "{IP}", "ip.pipe:127.0.0.1[8]", nullptr, nullptr, 0,
       "{IP}", "{IP}", RQX_Success, RQX_ConnectionFailed, nullptr, nullptr,
       "Can't match export route & client notify protocols, family 2."},
      {"local broker first, route list unread", "{DEADUDP}", kBoth, "{LB}", nullptr, 0,
       "{DEADUDP}", "{IP}", RQX_Success, RQX_Success, "{IP}", "ip:127.0.0.1[9]", ""},
      {"local broker, monitoring server's annotation first", "", kBoth, "{LB}", "MSVR1", 0,
       "*AGF", "{PIPE};{IP}", RQX_Success, RQX_Success, "{PIPE}", "ip.pipe:127.0.0.1[8]", ""},
      {"*lookup in lower case asks the default broker", "*lookup", kBoth, nullptr, nullptr, 0,
       "*lookup", "{IP}", RQX_Success, RQX_Success, "{IP}", "ip:127.0.0.1[9]",
       "looking up annotation \"Varnel_Warehouse_Proxy\""},
      {"no route with P4 is *LOOKUP", "", kBoth, nullptr, nullptr, ZWX_PARM_P4, "*LOOKUP",
       "{IP}", RQX_Success, RQX_Success, "{IP}", "ip:127.0.0.1[9]", ""},
      {"no route is *AGF: nothing to bind", "", kBoth, nullptr, nullptr, 0, "*AGF", "",
       RQX_WarehouseProxyNotRegistered, RQX_ConnectionFailed, nullptr, nullptr,
       "Warehouse proxy not registered"},
      {"*agf in lower case adds nothing", "*agf", kBoth, nullptr, nullptr, 0, "*agf", "",
       RQX_WarehouseProxyNotRegistered, RQX_ConnectionFailed, nullptr, nullptr, ""},
      {"a broker host that is no address", "", kBoth, "bogus:127.0.0.1", nullptr, 0, "*AGF", "",
       RQX_RPCError, RQX_ConnectionFailed, nullptr, nullptr, "socket__from_name("},
  };

  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ClientRouteConnection::TestReset();
    TraceCapture trace("zwxxdacl=0x90");
    std::string route = expand(k.route, vars);
    std::string lbHost = k.lbHost != nullptr ? expand(k.lbHost, vars) : std::string();
    Exporter e(route.c_str(), k.notify, k.lbHost != nullptr ? lbHost.c_str() : nullptr, k.msvr,
               k.options);
    EXPECT_EQ(e.specifyStatus, RQX_Success);
    ASSERT_NE(e.client->routeNode, nullptr);
    EXPECT_EQ(std::string(e.client->routeNode), expand(k.routeNode, vars));

    // Resolution alone, on a twin exporter, shows the candidates in order.
    Exporter twin(route.c_str(), k.notify, k.lbHost != nullptr ? lbHost.c_str() : nullptr,
                  k.msvr, k.options);
    EXPECT_EQ(twin.client->resolveServerAddress(), k.resolved);
    EXPECT_EQ(linktest::names(twin.client->routeAddressList), split(expand(k.candidates, vars)));

    EXPECT_EQ(e.connect(), k.connected);
    if (k.connected == RQX_Success) {
      ASSERT_NE(e.client->routeAddr, nullptr);
      EXPECT_EQ(std::string(e.client->routeAddr), expand(k.boundRoute, vars));
      ASSERT_NE(e.client->notifyAddr, nullptr);
      EXPECT_STREQ(e.client->notifyAddr, k.boundNotify);
      EXPECT_EQ(e.parms->serverLevel, 610);
      EXPECT_EQ(e.call(), 0);
    } else {
      EXPECT_EQ(e.client->bindingHandle, nullptr);
    }
    if (k.traced[0] != '\0') {
      EXPECT_TRUE(trace.contains(k.traced)) << k.traced;
    }
  }
  close(silent);
}

TEST_F(BindTest, BrokerResultsOfAFamilyTheHostLacksAreLeftOut) {
  Broker lb;
  lb.add("Varnel_Warehouse_Proxy", sim_.pipe());
  lb.add("Varnel_Warehouse_Proxy", sim_.ip());
  std::string why;
  ASSERT_TRUE(lb.start(&why)) << why;
  const uint32_t ipOnly[] = {SOCKET_FAMILY_IP};
  hostfw_rpc_set_valid_families(ipOnly, 1);
  Exporter e("", "ip:127.0.0.1[9]", lb.ip().c_str());
  EXPECT_EQ(e.client->resolveServerAddress(), RQX_Success);
  EXPECT_EQ(linktest::names(e.client->routeAddressList), std::vector<std::string>{sim_.ip()});
}

// The well-known address uses the fixed ports 34543 (ip) and 4097 (ip.pipe). So that it can
// run beside other tests, the simulator serves them on a loopback address of this test's own
// (127.0.0.61), which the test names as the well-known host.
TEST(WellKnownAddress, FixedPortsOnTheWellKnownHost) {
  ClientRouteConnection::TestReset();
  initGlobalParms(nullptr);
  ASSERT_NE(TheGlobalParms.get(), nullptr);
  EXPECT_STREQ(TheGlobalParms->wellKnownHostName, "localhost");  // the default
  Sim sim;
  std::string why;
  if (!sim.start({"--listen", "ip:127.0.0.61[34543];ip.pipe:127.0.0.61[4097]"}, &why))
    GTEST_SKIP() << "the fixed ports on 127.0.0.61 are taken: " << why;
  const char* savedHost = TheGlobalParms->wellKnownHostName;
  TheGlobalParms->wellKnownHostName = "127.0.0.61";
  TheGlobalParms->environmentFlags |= ZWX_ENV_WELLKNOWNPORT;

  // Only an ip.pipe notify address: the ip entry is passed over for the one of its family.
  Exporter e("", "ip.pipe:127.0.0.1[8]");
  EXPECT_EQ(e.specifyStatus, RQX_Success);
  ASSERT_NE(e.client->routeNode, nullptr);
  EXPECT_STREQ(e.client->routeNode, "ip:127.0.0.61[34543];ip.pipe:127.0.0.61[4097];");
  EXPECT_EQ(linktest::names(e.client->routeAddressList),
            (std::vector<std::string>{"ip:127.0.0.61[34543]", "ip.pipe:127.0.0.61[4097]"}));
  EXPECT_EQ(e.connect(), RQX_Success);
  EXPECT_STREQ(e.client->routeAddr, "ip.pipe:127.0.0.61[4097]");
  EXPECT_EQ(e.call(), 0);

  // A route given explicitly wins over the well-known address.
  Exporter given("ip:127.0.0.1[5]", "ip:127.0.0.1[9]");
  EXPECT_STREQ(given.client->routeNode, "ip:127.0.0.1[5]");
  EXPECT_EQ(given.client->routeAddressList->count, 0u);

  TheGlobalParms->environmentFlags &= ~ZWX_ENV_WELLKNOWNPORT;
  TheGlobalParms->wellKnownHostName = savedHost;
  ClientRouteConnection::TestReset();
}

TEST_F(BindTest, RenewalOfTheBinding) {
  TraceCapture trace("zwxxdacl=0x80");
  Exporter a(sim_.ip().c_str(), "ip:127.0.0.1[9]");
  // No connection yet: nothing to renew.
  EXPECT_EQ(a.client->rebindServer(), RQX_Success);
  EXPECT_EQ(ClientRouteConnection::TestSnapshot().currentId, 0);

  ASSERT_EQ(a.connect(), RQX_Success);
  EXPECT_EQ(a.client->rebindServer(), RQX_Success);
  auto s = ClientRouteConnection::TestSnapshot();
  EXPECT_EQ(s.currentId, 1);
  EXPECT_EQ(s.currentState, Connected);
  EXPECT_TRUE(s.currentHasHandle);
  Exporter b(sim_.ip().c_str(), "ip:127.0.0.1[9]");
  ASSERT_EQ(b.connect(), RQX_Success);  // a duplicate of the renewed binding
  EXPECT_EQ(b.call(), 0);
  EXPECT_EQ(a.call(), 0);

  // The renewal fails (the host no longer offers the route's family) while a call is in
  // flight: the connection is retired, not left connected without a binding.
  ASSERT_EQ(ClientRouteConnection::UseConnection(1), RQX_Success);
  const uint32_t pipeOnly[] = {SOCKET_FAMILY_IP_PIPE};
  hostfw_rpc_set_valid_families(pipeOnly, 1);
  EXPECT_EQ(a.client->rebindServer(), RQX_RPCError);
  EXPECT_TRUE(trace.contains("rpc__bind failed for route address " + sim_.ip()));
  s = ClientRouteConnection::TestSnapshot();
  EXPECT_EQ(s.currentId, 0);
  EXPECT_EQ(s.discardCount, 1);
  EXPECT_EQ(ClientRouteConnection::UseConnection(1), RQX_NotConnected);
  EXPECT_EQ(ClientRouteConnection::DropConnection(1), RQX_Success);
  EXPECT_EQ(ClientRouteConnection::TestSnapshot().discardCount, 0);

  // The next export makes a new connection with a binding of its own.
  hostfw_rpc_set_valid_families(nullptr, 0);
  Exporter c(sim_.ip().c_str(), "ip:127.0.0.1[9]");
  ASSERT_EQ(c.connect(), RQX_Success);
  EXPECT_EQ(c.client->connectionId, 2);
  EXPECT_NE(c.client->bindingHandle, nullptr);
  EXPECT_EQ(c.call(), 0);
  EXPECT_EQ(a.client->rebindServer(), RQX_Success);  // renews connection 2
  EXPECT_TRUE(ClientRouteConnection::TestSnapshot().currentHasHandle);

  // With no call in flight a failed renewal destroys the connection at once.
  hostfw_rpc_set_valid_families(pipeOnly, 1);
  EXPECT_EQ(c.client->rebindServer(), RQX_RPCError);
  s = ClientRouteConnection::TestSnapshot();
  EXPECT_EQ(s.currentId, 0);
  EXPECT_EQ(s.discardCount, 0);
}

}  // namespace
