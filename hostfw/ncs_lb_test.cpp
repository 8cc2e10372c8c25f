// The location broker service and its client calls, in one process over loopback.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "ncs_pdu.h"
#include "ncs_rpc.h"

using namespace hostfw::ncs;

namespace {

// st starts at 1 so that a call which leaves it untouched fails the check. The same holds for the
// other tests that preset it.
ncs_uuid_t uuidOf(const char* text) {
  ncs_uuid_t u;
  uint32_t st = 1;
  uuid__decode(text, &u, &st);
  EXPECT_EQ(st, 0u) << text;
  return u;
}

// *len goes in as the capacity of a and comes back as the length of the parsed address.
socket_addr_t addrOf(const std::string& text, uint32_t* len) {
  socket_addr_t a;
  *len = sizeof a;
  uint32_t st = 1;
  socket__from_name(0, text.c_str(), uint32_t(text.size()), 0, &a, len, &st);
  EXPECT_EQ(st, 0u) << text;
  return a;
}

// Zeroing first also terminates the annotation, since strncpy copies at most one character less
// than the field holds.
lb_entry_t entryFor(const ncs_uuid_t& ifid, const char* annotation, const std::string& where) {
  lb_entry_t e;
  memset(&e, 0, sizeof e);
  e.obj_interface = ifid;
  strncpy(e.annotation, annotation, sizeof e.annotation - 1);
  e.saddr = addrOf(where, &e.saddr_len);
  return e;
}

std::string numericName(const lb_entry_t& e) {
  char name[100];
  uint32_t nameLen = sizeof name, port = 0, st = 1;
  socket__to_numeric_name(&e.saddr, e.saddr_len, name, &nameLen, &port, &st);
  EXPECT_EQ(st, 0u);
  return std::string(name) + "[" + std::to_string(port) + "]";
}

// One listener with a datagram and a stream endpoint serves the whole suite, and each test starts
// with an empty registry. Client and broker share the process, so tests may fill the registry
// directly or through calls.
class BrokerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    uint32_t st = 1;
    hostfw_lb_server_register(&st);
    ASSERT_EQ(st, 0u);
    char bound[256];
    ASSERT_EQ(hostfw_rpc_listen("ip:127.0.0.1[0];ip.pipe:127.0.0.1[0]", bound, sizeof bound), 0);
    std::string b(bound);
    size_t semi = b.find(';');
    ipText = b.substr(0, semi);
    pipeText = b.substr(semi + 1, b.find(';', semi + 1) - semi - 1);
  }
  static void TearDownTestSuite() {
    // Stops the listener before the interface is unregistered, so its threads have ended by then.
    hostfw_rpc_stop();
    uint32_t st;
    rpc__unregister_if(&lb__if_spec, &st);
  }
  void SetUp() override {
    hostfw_lb_server_clear();
    loc = addrOf(ipText, &locLen);
  }

  // Makes a single call from handle 0, so it sees at most max entries. A caller that passes stOut
  // judges the status itself; otherwise a failure is reported here.
  std::vector<lb_entry_t> lookup(const ncs_uuid_t* ifid, const char* annotation,
                                 uint32_t max = 10, uint32_t* stOut = nullptr) {
    std::vector<lb_entry_t> out(max > 0 ? max : 1);
    lb_entry_handle_t eh = 0;
    uint32_t n = 99, st = 1;
    lb__lookup_range(&uuid__nil, &uuid__nil, ifid, annotation, &loc, locLen, &eh, max, &n,
                     out.data(), &st);
    if (stOut != nullptr) *stOut = st;
    else EXPECT_EQ(st, 0u);
    // Cuts the vector to what was returned; after a failure n is not used.
    out.resize(st == 0 ? n : 0);
    return out;
  }

  static std::string ipText, pipeText;
  socket_addr_t loc;
  uint32_t locLen = 0;
};
std::string BrokerTest::ipText, BrokerTest::pipeText;

const char* const kProxyIf = "865fc14a0000.02.0a.09.fe.31.00.00.00";

TEST_F(BrokerTest, RegisterLookupUnregister) {
  ncs_uuid_t ifid = uuidOf(kProxyIf);
  lb_entry_t e1 = entryFor(ifid, "Varnel_Warehouse_Proxy", "ip:127.0.0.1[34543]");
  lb_entry_t e2 = entryFor(ifid, "Varnel_Warehouse_Proxy", "ip.pipe:127.0.0.1[4097]");
  lb_entry_t other = entryFor(ifid, "Other_Proxy", "ip:127.0.0.1[1000]");
  uint32_t st = 1;
  for (const lb_entry_t* e : {&e1, &e2, &other}) {
    lb__register(e, &loc, locLen, &st);
    ASSERT_EQ(st, 0u);
  }
  lb__register(&e1, &loc, locLen, &st);  // again: replaces, does not duplicate
  ASSERT_EQ(st, 0u);

  auto found = lookup(&ifid, "Varnel_Warehouse_Proxy");
  ASSERT_EQ(found.size(), 2u);
  // Results come in order of registration. The repeated registration of e1 replaced it in place,
  // so it is still first.
  EXPECT_EQ(numericName(found[0]), "ip:127.0.0.1[34543]");
  EXPECT_EQ(numericName(found[1]), "ip.pipe:127.0.0.1[4097]");
  EXPECT_STREQ(found[0].annotation, "Varnel_Warehouse_Proxy");
  EXPECT_TRUE(uuid__equal(&found[0].obj_interface, &ifid));
  EXPECT_EQ(lookup(&ifid, "").size(), 3u);          // empty annotation: any
  EXPECT_EQ(lookup(&uuid__nil, "Other_Proxy").size(), 1u);  // nil interface: any
  ncs_uuid_t otherIf = uuidOf("865fc6b30000.02.0a.09.fe.31.00.00.00");
  EXPECT_EQ(lookup(&otherIf, "Varnel_Warehouse_Proxy").size(), 0u);

  lb__unregister(&e1, &loc, locLen, &st);
  EXPECT_EQ(st, 0u);
  found = lookup(&ifid, "Varnel_Warehouse_Proxy");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(numericName(found[0]), "ip.pipe:127.0.0.1[4097]");
  lb__unregister(&e1, &loc, locLen, &st);
  // The call itself succeeds; this status is read from the broker's reply.
  EXPECT_EQ(st, RPC_S_NOT_FOUND);
}

TEST_F(BrokerTest, EntryHandleWalksInPieces) {
  ncs_uuid_t ifid = uuidOf(kProxyIf);
  uint32_t st = 1;
  for (int i = 1; i <= 5; ++i) {
    lb_entry_t e = entryFor(ifid, "A", "ip:127.0.0.1[" + std::to_string(i) + "]");
    // Fills the registry without a call, so only the lookups below depend on the network path.
    hostfw_lb_server_add(&e, &st);
    ASSERT_EQ(st, 0u);
  }
  lb_entry_handle_t eh = 0;
  std::vector<std::string> seen;
  // Three rounds are expected, with 2, 2 and 1 entries and handles 2, 4 and 0. The limit of 10
  // makes a handle that never returns to 0 fail the test instead of hanging it.
  for (int round = 0; round < 10; ++round) {
    lb_entry_t out[2];
    uint32_t n = 0;
    lb__lookup_range(nullptr, nullptr, &ifid, "A", &loc, locLen, &eh, 2, &n, out, &st);
    ASSERT_EQ(st, 0u);
    ASSERT_LE(n, 2u);
    for (uint32_t i = 0; i < n; ++i) seen.push_back(numericName(out[i]));
    if (eh == 0) break;
  }
  // The total and the last name together show that the walk reached the end without repeating or
  // losing entries.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[4], "ip:127.0.0.1[5]");
}

TEST_F(BrokerTest, DefaultBrokerAndDefaultPort) {
  ncs_uuid_t obj = uuidOf("85f536a00000.02.0a.09.fe.31.00.00.00");
  lb_entry_t e = entryFor(uuidOf(kProxyIf), "G", "ip:127.0.0.1[2222]");
  e.object = obj;
  uint32_t st = 1;
  hostfw_lb_server_add(&e, &st);
  uint32_t port = 0;
  // Remembers the port the suite's listener was given, for the HOSTFW_LB_PORT part below.
  socket__inq_port(&loc, locLen, &port, &st);

  // lb__lookup_object asks the broker named by HOSTFW_LB.
  setenv("HOSTFW_LB", ipText.c_str(), 1);
  lb_entry_t out[5];
  uint32_t n = 0;
  lb_entry_handle_t eh = 0;
  lb__lookup_object(&obj, &eh, 5, &n, out, &st);
  EXPECT_EQ(st, 0u);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(numericName(out[0]), "ip:127.0.0.1[2222]");
  unsetenv("HOSTFW_LB");

  // A location without a port takes HOSTFW_LB_PORT.
  setenv("HOSTFW_LB_PORT", std::to_string(port).c_str(), 1);
  uint32_t bareLen = 0;
  socket_addr_t bare = addrOf("127.0.0.1", &bareLen);
  // Begins a new walk, independent of the lookup above.
  eh = 0;
  lb__lookup_range(nullptr, nullptr, nullptr, "G", &bare, bareLen, &eh, 5, &n, out, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(n, 1u);
  unsetenv("HOSTFW_LB_PORT");
}

TEST_F(BrokerTest, BrokerOverPipeAndBadArguments) {
  uint32_t pipeLen = 0;
  socket_addr_t pipe = addrOf(pipeText, &pipeLen);
  lb_entry_t e = entryFor(uuidOf(kProxyIf), "P", "ip:127.0.0.1[3]");
  uint32_t st = 1;
  lb__register(&e, &pipe, pipeLen, &st);
  EXPECT_EQ(st, 0u);
  // Registered over the stream endpoint and found over the datagram one: both serve the same
  // registry.
  EXPECT_EQ(lookup(nullptr, "P").size(), 1u);

  lb_entry_t bad = e;
  // putEntry sends the length 0 unchanged and the broker's getEntry refuses it, so this status
  // travels back in a reply. The NULL entry below is refused before any binding is made.
  bad.saddr_len = 0;
  lb__register(&bad, &loc, locLen, &st);
  EXPECT_EQ(st, RPC_S_BAD_ARG);
  lb__register(nullptr, &loc, locLen, &st);
  EXPECT_EQ(st, RPC_S_BAD_ARG);
  lb_entry_handle_t eh = 0;
  uint32_t n = 0;
  // A location length of 3 is too short for an address, so bindBroker fails before anything is
  // sent.
  lb__lookup_range(nullptr, nullptr, nullptr, "P", &loc, 3, &eh, 1, &n, &e, &st);
  EXPECT_EQ(st, RPC_S_BAD_NAME);
}

// A broker whose answer claims more entries than asked for, or than it carries, is refused.
const rpc_if_spec_t kFakeIf = lb__if_spec;
std::atomic<uint32_t> gFakeCount{0};  // set by the test, read on a listener thread
std::atomic<uint32_t> gFakeLen{0};

// Answers with handle 0, status 0 and zeroed entries, so only the count, the length or the entry's
// address can be at fault. The 512 bytes cover the longest answer used, 236.
void fakeLookup(handle_t, const uint8_t*, uint32_t, uint8_t* area, uint32_t, uint32_t,
                uint8_t** reply, uint32_t* replyLen, int*, uint32_t* st) {
  memset(area, 0, 512);
  putU32(area + 4, gFakeCount.load(), RPC_LOCAL_DREP);
  *reply = area;
  *replyLen = gFakeLen;
  *st = 0;
}
const rpc_server_stub_t kFakeStubs[3] = {fakeLookup, fakeLookup, fakeLookup};

// Registers the broker's own interface with other stubs, so the ordinary client code talks to the
// fake without knowing it.
TEST(BrokerReplyTest, CountsBeyondTheReplyAreRefused) {
  uint32_t st = 1;
  rpc__register_mgr(nullptr, &kFakeIf, kFakeStubs, nullptr, &st);
  ASSERT_EQ(st, 0u);
  char bound[128];
  ASSERT_EQ(hostfw_rpc_listen("ip:127.0.0.1[0]", bound, sizeof bound), 0);
  std::string b(bound);
  // Drops the ';' that follows the single address.
  b.pop_back();
  uint32_t locLen = 0;
  socket_addr_t loc = addrOf(b, &locLen);
  struct Case {
    uint32_t count, len;
  };
  // With max 2, {1, 12} lacks its entry, {3, 236} and {1000, 12} exceed max, and {0, 4} is shorter
  // than the 12 bytes of an empty reply. The last case has a fitting size and fails only in
  // getEntry.
  for (Case c : {Case{1, 12}, Case{3, 8 + 224 + 4}, Case{0, 4}, Case{1000, 12},
                 Case{1, 8 + 224 + 4} /* its address length 0 */}) {
    gFakeCount = c.count;
    gFakeLen = c.len;
    lb_entry_t out[2];
    lb_entry_handle_t eh = 0;
    // A value no case could return, so the 0 expected below proves that lookup reset it.
    uint32_t n = 77;
    lb__lookup_range(nullptr, nullptr, nullptr, "", &loc, locLen, &eh, 2, &n, out, &st);
    EXPECT_EQ(st, RPC_S_BAD_REPLY) << c.count << " " << c.len;
    EXPECT_EQ(n, 0u);
  }
  hostfw_rpc_stop();
  rpc__unregister_if(&kFakeIf, &st);
}

}  // namespace
