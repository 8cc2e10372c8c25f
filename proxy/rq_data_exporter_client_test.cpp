// The proxy exporter class: string arguments, construction from the settings, the export
// list under concurrent construction and destruction, and what destruction releases.
#include "proxy/rq_data_exporter_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rq_exporter_parms.h"
#include "foundation/rq_global_parms.h"
#include "hostfw/als1.h"
#include "tests/support/trace_capture.h"

namespace {

// Settings read when the global settings are first created in this process.
const bool kSettings = (setenv("ZWX_STATUSTIMEOUT", "1200", 1), setenv("ZWX_STATUSCHECK", "7", 1),
                        true);

// The smallest concrete exporter: it supplies the route-parameter override and leaves the rest to
// RQDataExporterClient, whose behavior the tests look at.
class TestExporter : public RQDataExporterClient {
 public:
  explicit TestExporter(RQExporterParameters* p) : RQDataExporterClient(RQX_DBExporterClient, p) {}
  // The alias is released here, in the most derived destructor, because once the base destructor
  // runs the override below is gone and a callback must no longer find this object.
  ~TestExporter() override { releaseCallbackAlias(); }
  // Reports success without writing the eight outputs, so a caller must not read them afterwards.
  RQX_Status buildRouteParameters(RPCVarChar**, RPCVarChar**, RPCVarChar**, RPCVarChar**,
                                  RPCVarChar**, RPCVarChar**, RPCVarChar**,
                                  RPCVarChar**) override {
    return RQX_Success;
  }
};

// The caller owns the result and deletes it. Without an argument the exporter is built with NULL
// parameters, which selects the built-in status settings.
TestExporter* make(RQExporterParameters* p = nullptr) {
  return RQCNEW(TestExporter, "TestExporter", p);
}

// Takes a snapshot of the circular list, from the anchor round to the anchor again; an empty list
// gives an empty vector. The guard ends with the call, so the pointers are fit for comparison
// only, unless the caller knows the exporters are alive.
std::vector<RQDataExporterClient*> listed() {
  std::vector<RQDataExporterClient*> v;
  ZwxExportListGuard g;
  for (ZWX_ExportEntry* e = ZWX_exportAnchor.next; e != &ZWX_exportAnchor; e = e->next)
    v.push_back(e->exporter);
  return v;
}

TEST(ExporterClient, BuildRPCVarChar) {
  ASSERT_TRUE(kSettings);
  TestExporter* x = make();
  struct Case {
    const char* text;
    int length;
    RQX_Status st;
    uint32_t len;
    const char* chars;
  };
  // Length 0 takes the whole string and a positive length is an upper limit: "abcdef" with 2 gives
  // "ab", while "ab" with 9 stops at its own end. NULL text becomes an empty string, not an error.
  // A NULL in chars marks the rows that must be rejected.
  const Case cases[] = {
      {nullptr, 0, RQX_Success, 0, ""},     {"abc", 0, RQX_Success, 3, "abc"},
      {"abcdef", 2, RQX_Success, 2, "ab"},  {"", 0, RQX_Success, 0, ""},
      {nullptr, 5, RQX_Success, 0, ""},     {"ab", 9, RQX_Success, 2, "ab"},
      {"abc", -1, RQX_InvalidParameter, 0, nullptr},
      {"abc", 65535, RQX_InvalidParameter, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text ? c.text : "NULL") + "/" + std::to_string(c.length));
    // Starts as a non-null junk value, so the NULL expected after a rejection proves that the call
    // wrote the output.
    RPCVarChar* v = reinterpret_cast<RPCVarChar*>(1);
    EXPECT_EQ(x->buildRPCVarChar(c.text, c.length, &v), c.st);
    if (c.chars == nullptr) {
      EXPECT_EQ(v, nullptr);
      continue;
    }
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->len, c.len);
    // One character more than len is compared, to cover the terminating NUL that len does not
    // count.
    EXPECT_EQ(std::string(v->text, c.len + 1), std::string(c.chars, c.len + 1));
    RQFree(v);
  }
  TraceCapture trace;
  // Lets no allocation through before the single failing one, so the string's own storage request
  // fails.
  rqTestFailMalloc(0, 1);
  RPCVarChar* v = reinterpret_cast<RPCVarChar*>(1);
  EXPECT_EQ(x->buildRPCVarChar("abc", 0, &v), RQX_NoMemory);
  rqTestFailMalloc(0, 0);
  EXPECT_EQ(v, nullptr);
  EXPECT_TRUE(trace.contains("Unable to Allocate Storage"));
  delete x;
}

// The exporter without parameters keeps 5 and 900, while the one with parameters takes 7 and 1200
// from the environment values set during static initialization. Those must be in place before the
// global settings are first created.
TEST(ExporterClient, StatusSettingsComeFromTheGlobalSettingsOnlyWithParameters) {
  TestExporter* bare = make();
  EXPECT_EQ(bare->statusCheck, 5);
  EXPECT_EQ(bare->statusTimeout, 900);
  ASSERT_NE(TheGlobalParms.get(), nullptr);
  // The exporter keeps a pointer to this object without owning it, so withParms is deleted before
  // it goes out of scope.
  RQExporterParameters parms;
  TestExporter* withParms = make(&parms);
  EXPECT_EQ(withParms->statusCheck, 7);
  EXPECT_EQ(withParms->statusTimeout, 1200);
  EXPECT_NE(withParms->routeAddressList, nullptr);
  EXPECT_NE(withParms->notifyAddressList, nullptr);
  EXPECT_EQ(withParms->connectionId, 0);
  EXPECT_EQ(withParms->bindingHandle, nullptr);
  EXPECT_EQ(withParms->clientRequestHandle, 0u);
  EXPECT_EQ(withParms->exportType, RQX_DBExporterClient);
  delete bare;
  delete withParms;
}

TEST(ExporterClient, ExportListHoldsLiveExportersInCreationOrder) {
  // The list is shared by the whole process, so the checks count from what is already on it
  // instead of assuming it is empty.
  const auto before = listed();
  TestExporter* a = make();
  TestExporter* b = make();
  TestExporter* c = make();
  auto now = listed();
  ASSERT_EQ(now.size(), before.size() + 3);
  EXPECT_EQ(now[now.size() - 3], a);
  EXPECT_EQ(now[now.size() - 2], b);
  EXPECT_EQ(now[now.size() - 1], c);
  // Removing the middle one of the three shows that its neighbours are joined up and keep their
  // order.
  delete b;
  now = listed();
  ASSERT_EQ(now.size(), before.size() + 2);
  EXPECT_EQ(now[now.size() - 2], a);
  EXPECT_EQ(now[now.size() - 1], c);
  {
    ZwxExportListGuard g;
    EXPECT_EQ(RQDataExporterClient::exportCount, before.size() + 2);
  }
  TraceCapture trace;
  // Removing an exporter that is no longer listed still counts as success and only leaves a trace
  // message.
  EXPECT_EQ(RQDataExporterClient::RemoveFromExportList(b), RQX_Success);  // long gone
  EXPECT_TRUE(trace.contains("on export list!"));
  delete a;
  delete c;
  EXPECT_EQ(listed(), before);
}

// Threads create and destroy exporters while another walks the list and posts into every
// live exporter's event, as a shutdown notice does (lock order: list, then event).
TEST(ExporterClient, ConcurrentConstructionDestructionAndNotices) {
  const size_t base = listed().size();
  std::atomic<bool> stop{false};
  std::thread notifier([&] {
    while (!stop.load()) {
      // Held for a whole walk, so no entry can be unlinked while its exporter's event is being
      // posted, and dropped between walks to let the workers in.
      ZwxExportListGuard g;
      for (ZWX_ExportEntry* e = ZWX_exportAnchor.next; e != &ZWX_exportAnchor; e = e->next)
        EVQ_PostEvent(&e->exporter->statusEvent, RQX_ClientShutdown);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([] {
      std::vector<TestExporter*> mine;
      for (int i = 0; i < 150; ++i) {
        mine.push_back(make());
        // Every third creation deletes the oldest exporter of this thread, so entries leave from
        // within the list. Of 150 created, 50 go here and 100 remain for the loop below.
        if (i % 3 == 2) {
          delete mine.front();
          mine.erase(mine.begin());
        }
      }
      for (TestExporter* x : mine) delete x;
    });
  }
  // The workers are joined before the notifier is stopped, so notices keep coming until the last
  // exporter is gone.
  for (auto& w : workers) w.join();
  stop = true;
  notifier.join();
  EXPECT_EQ(listed().size(), base);
  ZwxExportListGuard g;
  EXPECT_EQ(RQDataExporterClient::exportCount, base);
}

TEST(ExporterClient, DestructionReleasesTheAliasAndTheBinding) {
  TraceCapture trace("zwxxdacl=0x01");
  TestExporter* x = make();
  int rc = 0;
  uint32_t alias = ALS1_ReserveAlias(x, &rc);
  ASSERT_NE(alias, 0u);
  // Storing the alias hands it to the exporter, whose destructor is then responsible for releasing
  // it.
  x->clientRequestHandle = alias;
  socket_addr_t sa{};
  uint32_t len = sizeof sa, st = 0;
  // The length 15 leaves out the NUL: 3 characters of family prefix, 9 of host and 3 of bracketed
  // port. len goes in as the size of sa and comes back as the length used.
  socket__from_name(0, "ip:127.0.0.1[9]", 15, 0, &sa, &len, &st);
  ASSERT_EQ(st, 0u);
  x->bindingHandle = rpc__bind(nullptr, &sa, len, &st);
  ASSERT_EQ(st, 0u);
  char route[] = "ip:127.0.0.1[9]";
  x->routeNode = RQStrdup(route, x, __FILE__, __LINE__);
  x->notifyAddr = RQStrdup(route, x, __FILE__, __LINE__);
  ASSERT_EQ(x->routeAddressList->AddUsingAddressList(route, 1), RQX_Success);
  delete x;
  // A callback that arrives late with the old alias now resolves to nothing instead of to freed
  // memory.
  EXPECT_EQ(ALS1_ConvertAlias(alias, &rc), nullptr);
  EXPECT_TRUE(trace.contains("Released ALS1 handle"));
  EXPECT_TRUE(trace.contains("Freeing rpc handle"));

  // Drops the messages of the first exporter, which would otherwise make the two negative checks
  // fail.
  trace.clear();
  delete make();  // holds neither
  EXPECT_FALSE(trace.contains("Released ALS1 handle"));
  EXPECT_FALSE(trace.contains("Freeing rpc handle"));
}

}  // namespace
