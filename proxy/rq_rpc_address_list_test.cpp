// Address lists: parsing address texts, iteration, writing back, the well-known address.
#include "proxy/rq_rpc_address_list.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "foundation/rq_global_parms.h"
#include "tests/support/trace_capture.h"

namespace {

// One list entry copied out by value. The string holds its own copy of the name, so entries can be
// compared without the list.
struct Entry {
  uint32_t family;
  uint32_t port;
  uint32_t socklen;
  std::string name;
  bool operator==(const Entry& o) const {
    return family == o.family && port == o.port && socklen == o.socklen && name == o.name;
  }
};

// GoogleTest uses this to print entries when an expectation fails.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << "(" << e.family << "," << e.port << "," << e.socklen << "," << e.name << ")";
}

// Walks from a null cursor to the first status other than RQX_Success, so the tests see the order
// a caller sees. The port has no out-parameter and is read through the cursor, which by then
// points at the entry just returned.
std::vector<Entry> entries(RQRPCAddressList& l) {
  std::vector<Entry> out;
  RQRPCAddress* cursor = nullptr;
  socket_addr_t* sa;
  uint32_t len, fam;
  char* name;
  while (l.GetNextSocket(&cursor, &sa, &len, &fam, &name) == RQX_Success)
    out.push_back({fam, cursor->port, len, name});
  return out;
}

// Sets the host's valid families for one scope and restores the default at its end, so that one
// case cannot affect the next. An empty vector also passes size 0 and so selects the default.
class FamiliesScope {
 public:
  explicit FamiliesScope(std::vector<uint32_t> f) {
    hostfw_rpc_set_valid_families(f.data(), uint32_t(f.size()));
  }
  ~FamiliesScope() { hostfw_rpc_set_valid_families(nullptr, 0); }
};

const std::string k99 = "ip:" + std::string(89, 'h') + "[34543]";  // 99 characters
// The first name has 3 + 90 + 7 = 100 characters, one more than fits beside the NUL. The second
// entry shows that parsing goes on after the refusal.
const std::string k100List = "ip:" + std::string(90, 'h') + "[34543];ip:b[2]";

TEST(AddressList, ParsesAddressTexts) {
  ASSERT_EQ(k99.size(), 99u);
  // Status and entries are expected separately, because a text may fail and still leave its good
  // entries on the list.
  struct Case {
    const char* text;
    int resolve;
    std::vector<uint32_t> families;  // empty: the host's default
    RQX_Status status;
    std::vector<Entry> want;
  };
  const std::vector<Case> cases = {
      {"ip:host1[34543];ip.pipe:host2[4097]", 0, {}, RQX_Success,
       {{2, 0, 104, "ip:host1[34543]"}, {34, 0, 104, "ip.pipe:host2[4097]"}}},
      {"ip:host1[34543];ip.pipe:host2[4097];", 0, {}, RQX_Success,
       {{2, 0, 104, "ip:host1[34543]"}, {34, 0, 104, "ip.pipe:host2[4097]"}}},
      {"ip:127.0.0.1[34543]", 1, {}, RQX_Success, {{2, 34543, 16, "ip:127.0.0.1[34543]"}}},
      {"ip.pipe:127.0.0.1[4097];ip:127.0.0.1[7]", 1, {}, RQX_Success,
       {{34, 4097, 16, "ip.pipe:127.0.0.1[4097]"}, {2, 7, 16, "ip:127.0.0.1[7]"}}},
      // A missing port is port 0: the call takes the interface's well-known port.
      {"ip:127.0.0.1", 1, {}, RQX_Success, {{2, 0, 16, "ip:127.0.0.1"}}},
      {"ip:a[1];bogus;ip.pipe:b[2]", 0, {}, RQX_InternalError,
       {{2, 0, 104, "ip:a[1]"}, {34, 0, 104, "ip.pipe:b[2]"}}},
      {"foo:a[1]", 0, {}, RQX_InternalError, {}},
      {":a[1]", 0, {}, RQX_InternalError, {}},
      {"IP:a[1]", 0, {}, RQX_InternalError, {}},
      {"ip:127.0.0.1[70000]", 1, {}, RQX_InternalError, {}},
      {"ip:127.0.0.1[x]", 1, {}, RQX_InternalError, {}},
      {"ip:127.0.0.1[1", 1, {}, RQX_InternalError, {}},
      {"ip:127.0.0.1[x]", 0, {}, RQX_Success, {{2, 0, 104, "ip:127.0.0.1[x]"}}},
      {"ip.pipe:h[1];ip:h[2]", 0, {2}, RQX_InternalError, {{2, 0, 104, "ip:h[2]"}}},
      // Empty entries and blanks.
      {"", 0, {}, RQX_Success, {}},
      {";;;", 0, {}, RQX_Success, {}},
      {" ; \t;", 1, {}, RQX_Success, {}},
      {" ip:a[1] ;\tip:b[2]\t", 0, {}, RQX_Success,
       {{2, 0, 104, "ip:a[1]"}, {2, 0, 104, "ip:b[2]"}}},
      // The route keywords are the caller's: to the parser they name no family.
      {"*LOOKUP", 0, {}, RQX_InternalError, {}},
      {"*AGF", 1, {}, RQX_InternalError, {}},
      // Names fill at most 99 characters; a longer one is refused, never cut.
      {k99.c_str(), 0, {}, RQX_Success, {{2, 0, 104, k99}}},
      {k100List.c_str(), 0, {}, RQX_InternalError, {{2, 0, 104, "ip:b[2]"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FamiliesScope fams(c.families);
    // A writable copy that includes the NUL, so the comparison with before would also show a moved
    // end.
    std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
    const std::vector<char> before = text;
    RQRPCAddressList* l = RQRPCAddressList::CreateSocketList();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->AddUsingAddressList(text.data(), c.resolve), c.status);
    EXPECT_EQ(entries(*l), c.want);
    EXPECT_EQ(l->count, c.want.size());
    EXPECT_EQ(text, before);  // the caller's text is never cut
    delete l;
  }
}

TEST(AddressList, NullTextAndStorageFailure) {
  RQRPCAddressList l;
  EXPECT_EQ(l.AddUsingAddressList(nullptr, 0), RQX_InvalidParameter);
  EXPECT_EQ(l.count, 0u);
  // The private copy, then the first entry, succeed; the second entry's storage fails.
  rqTestFailMalloc(2, 1);
  // The failed second entry reaches append as a null pointer. The third is still added, and its
  // success does not hide RQX_NoMemory.
  EXPECT_EQ(l.AddUsingAddressList("ip:a[1];ip:b[2];ip:c[3]", 0), RQX_NoMemory);
  // Switches the forced failure off before later code allocates.
  rqTestFailMalloc(0, 0);
  std::vector<Entry> want = {{2, 0, 104, "ip:a[1]"}, {2, 0, 104, "ip:c[3]"}};
  EXPECT_EQ(entries(l), want);
}

TEST(AddressList, IterationEndsClearingEveryOutParameter) {
  RQRPCAddressList l;
  RQRPCAddress* cursor = nullptr;
  // Starting values that are neither null nor zero, so the checks below prove that the call
  // cleared them.
  socket_addr_t* sa = reinterpret_cast<socket_addr_t*>(1);
  uint32_t len = 7, fam = 7;
  char* name = reinterpret_cast<char*>(1);
  EXPECT_EQ(l.GetNextSocket(&cursor, &sa, &len, &fam, &name), RQX_EndOfData);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(sa, nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(fam, 0u);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(l.AnySocketEntries(), 1);

  ASSERT_EQ(l.AddUsingAddressList("ip:a[1];ip:b[2]", 0), RQX_Success);
  EXPECT_EQ(l.AnySocketEntries(), 0);
  // A cursor that is not on the list ends the iteration.
  RQRPCAddressList other;
  ASSERT_EQ(other.AddUsingAddressList("ip:z[9]", 0), RQX_Success);
  // A real entry, but of another list: l finds no match among its own entries and does not follow
  // it.
  cursor = other.first;
  EXPECT_EQ(l.GetNextSocket(&cursor, &sa, &len, &fam, &name), RQX_EndOfData);
  EXPECT_EQ(cursor, nullptr);

  // Remove the first entry by the bytes handed out.
  cursor = nullptr;
  ASSERT_EQ(l.GetNextSocket(&cursor, &sa, &len, &fam, &name), RQX_Success);
  EXPECT_EQ(l.RemoveSocket(sa), RQX_Success);
  // sa now points into a deleted entry. RemoveSocket only compares the address, so the second call
  // finds nothing.
  EXPECT_EQ(l.RemoveSocket(sa), RQX_EndOfData);
  std::vector<Entry> want = {{2, 0, 104, "ip:b[2]"}};
  EXPECT_EQ(entries(l), want);
}

TEST(AddressList, SocketAddressesTakeTheirNumericName) {
  socket_addr_t sa{};
  uint32_t len = sizeof sa, st = 0;
  // 23 is the length of the text: 8 for the family and colon, 9 for the host, 6 for the port in
  // brackets.
  socket__from_name(0, "ip.pipe:127.0.0.1[4097]", 23, 0, &sa, &len, &st);
  ASSERT_EQ(st, 0u);
  RQRPCAddressList l;
  EXPECT_EQ(l.AddSocket(&sa, len), RQX_Success);
  socket_addr_t junk{};
  // The length 16 passes the size check, so the refusal must come from the conversion to a numeric
  // name.
  junk.family = 77;
  EXPECT_EQ(l.AddSocket(&junk, 16), RQX_InternalError);
  EXPECT_EQ(l.AddSocket(&sa, 200), RQX_InternalError);  // longer than a socket address
  std::vector<Entry> want = {{34, 4097, 16, "ip.pipe:127.0.0.1[4097]"}};
  EXPECT_EQ(entries(l), want);
  EXPECT_EQ(memcmp(&l.first->sockaddr, &sa, len), 0);
}

TEST(AddressList, BuildAddressListWritesWholeEntries) {
  RQRPCAddressList l;
  // The input has no trailing semicolon; the output has one after each name.
  ASSERT_EQ(l.AddUsingAddressList("ip:a[1];ip.pipe:bb[22]", 0), RQX_Success);
  char out[64];
  EXPECT_EQ(l.BuildAddressList(out, sizeof out), RQX_Success);
  EXPECT_STREQ(out, "ip:a[1];ip.pipe:bb[22];");
  EXPECT_EQ(l.BuildAddressList(out, 0), RQX_InvalidParameter);
  EXPECT_EQ(l.BuildAddressList(nullptr, 10), RQX_InvalidParameter);
  // Room for the first entry only (9 bytes with its NUL).
  char small[12];
  memset(small, 'Z', sizeof small);
  // The size given is 10 for a 12-byte array, so small[10] lies just outside and must keep its Z.
  // Both entries together would need 8 + 15 + 1 = 24 bytes.
  EXPECT_EQ(l.BuildAddressList(small, 10), RQX_InvalidParameter);
  EXPECT_STREQ(small, "ip:a[1];");
  EXPECT_EQ(small[10], 'Z');
  RQRPCAddressList empty;
  EXPECT_EQ(empty.BuildAddressList(out, sizeof out), RQX_Success);
  EXPECT_STREQ(out, "");
}

TEST(AddressList, WellKnownAddressPerFamily) {
  // Set before initGlobalParms, which takes the host name from it.
  ScopedEnv host("ZWX_WELLKNOWNHOSTNAME", "proxyhost");
  ASSERT_EQ(initGlobalParms(nullptr), RQX_Success);
  ASSERT_STREQ(TheGlobalParms->wellKnownHostName, "proxyhost");
  struct Case {
    std::vector<uint32_t> families;
    int room;
    const char* want;
  };
  // In 25 bytes the first entry needs 20 + 1, but adding the second would take 20 + 24 + 1 = 45.
  // In 5 bytes neither fits. Family 99 has no well-known port and yields no entry.
  const Case cases[] = {
      {{2, 34}, 500, "ip:proxyhost[34543];ip.pipe:proxyhost[4097];"},
      {{2}, 500, "ip:proxyhost[34543];"},
      {{34}, 500, "ip.pipe:proxyhost[4097];"},
      {{99}, 500, ""},
      // An entry that does not fit the caller's buffer is left out whole.
      {{2, 34}, 25, "ip:proxyhost[34543];"},
      {{2, 34}, 5, ""},
  };
  // Stays empty: the well-known text does not depend on entries, so one list serves the whole
  // table.
  RQRPCAddressList l;
  for (const Case& c : cases) {
    FamiliesScope fams(c.families);
    char out[600];
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(l.GetWellKnownExporterAddress(out, c.room), RQX_Success);
    EXPECT_STREQ(out, c.want);
    // The byte just past the stated room must be untouched. The array is larger than the biggest
    // room, 500, so this index is valid.
    EXPECT_EQ(out[c.room], 'Z');
  }
}

TEST(AddressList, PrintListTracesEveryEntry) {
  TraceCapture trace;
  RQRPCAddressList l;
  ASSERT_EQ(l.AddUsingAddressList("ip:a[1];ip.pipe:b[2]", 0), RQX_Success);
  l.PrintList();
  EXPECT_TRUE(trace.contains("Num entries=<2>"));
  // Entries added without resolve show the full length 104, and numbering starts at 0.
  EXPECT_TRUE(trace.contains("Entry 0: Socket name=<ip:a[1]>, len=<104>, family=<2>"));
  EXPECT_TRUE(trace.contains("Entry 1: Socket name=<ip.pipe:b[2]>, len=<104>, family=<34>"));
}

}  // namespace
