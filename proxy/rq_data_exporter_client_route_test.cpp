// The export conversation against the in-process fake proxy: buffers of whole rows, the last
// one flagged, the status wait and its outcomes, what is ended and closed on each path.
#include "proxy/rq_data_exporter_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "hostfw/als1.h"
#include "tests/support/fake_proxy.h"
#include "tests/support/trace_capture.h"

namespace {

using ftest::Buffer;
using ftest::FakeProxy;
using ftest::FakeSource;

// Drives whole exports through a fake source and a fake proxy, then compares what the proxy
// recorded with what the source was told and what the caller got back. Most tests make an exporter
// and a source, set how the proxy or the source should behave, call runOnce, and check buffers,
// creates, destroys and the close status. Table-driven tests reset the proxy before each case,
// since its records would otherwise add up. The status timeout is shortened where no answer is
// expected and lengthened where an answer must arrive early.
struct Export {
  RQX_Status status = RQX_Success;
  // No export reports -1, so a path that fails to write the count is noticed.
  int rows = -1;
};

// Makes one pass. Exporter and source stay with the caller, which can run the same pair again to
// test a second pass.
Export runOnce(RQDBExporterClient* e, FakeSource* s) {
  Export x;
  x.status = e->routeExportRequest(s, RQX_NativeFormat, &x.rows);
  return x;
}

class RouteTest : public ftest::FakeProxyTest {};

// One row layout and the buffers it must produce. skip holds the zero-based numbers of the rows
// the filter rejects.
struct BufferCase {
  int rowSize;
  int rows;
  std::vector<int> skip;
  // (rows, length, last) of every buffer
  std::vector<std::tuple<uint32_t, uint32_t, bool>> buffers;
};

// For 1000 rows of 100 bytes, three buffers of 327 rows carry 981 and the flagged last one the
// other 19, which is 1900 bytes.
TEST_F(RouteTest, RowsTravelInWholeRowBuffersTheLastFlagged) {
  std::vector<BufferCase> cases = {
      {100, 1000, {}, {{327, 32700, false}, {327, 32700, false}, {327, 32700, false},
                       {19, 1900, true}}},
      // An exact multiple: the last buffer is empty, indexes all ones.
      {100, 654, {}, {{327, 32700, false}, {327, 32700, false}, {0, 0, true}}},
      {32768, 2, {}, {{1, 32768, false}, {1, 32768, false}, {0, 0, true}}},
      // One-byte rows: the 16-bit row count caps a buffer at 32767 rows.
      {1, 40000, {}, {{32767, 32767, false}, {7233, 7233, true}}},
      // Skipped rows are neither sent nor counted.
      {100, 5, {1, 3}, {{3, 300, true}}},
  };
  for (const BufferCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.rowSize) + " x " + std::to_string(c.rows));
    proxy().reset();
    RQDBExporterClient* e = ftest::newExporter(parms);
    FakeSource* s = RQCNEW(FakeSource, "FakeSource", c.rowSize, c.rows);
    s->skip = c.skip;
    Export x = runOnce(e, s);
    EXPECT_EQ(x.status, RQX_Success);
    int sent = 0;
    ASSERT_EQ(proxy().buffers.size(), c.buffers.size());
    for (size_t i = 0; i < c.buffers.size(); ++i) {
      const Buffer& b = proxy().buffers[i];
      EXPECT_EQ(b.rows, std::get<0>(c.buffers[i])) << i;
      EXPECT_EQ(b.length, std::get<1>(c.buffers[i])) << i;
      EXPECT_EQ(b.last, std::get<2>(c.buffers[i])) << i;
      // For the empty last buffer 0 - 1u wraps to all ones, the same value the exporter sends.
      EXPECT_EQ(b.lastIndex, b.length - 1u) << i;
      EXPECT_EQ(b.maxIndex, b.length - 1u) << i;
      // The buffers must carry the handle of the request that is later destroyed.
      EXPECT_EQ(b.handle, proxy().destroys.empty() ? 0u : proxy().destroys[0]);
      sent += static_cast<int>(b.rows);
    }
    // The count reported to the caller, the rows that arrived and the rows not skipped must all
    // agree.
    EXPECT_EQ(x.rows, sent);
    EXPECT_EQ(sent, c.rows - static_cast<int>(c.skip.size()));
    // Row by row, in order, each whole.
    if (c.rowSize >= 6) {
      // Each row starts with its number in six characters, so a lost, repeated or shifted row
      // shows in the list. One-byte rows have no space for it and are checked by count alone.
      std::vector<int> numbers;
      for (const Buffer& b : proxy().buffers)
        for (uint32_t i = 0; i < b.rows; ++i)
          numbers.push_back(std::stoi(b.data.substr(i * static_cast<size_t>(c.rowSize), 6)));
      std::vector<int> want;
      for (int i = 0; i < c.rows; ++i)
        if (std::find(c.skip.begin(), c.skip.end(), i) == c.skip.end()) want.push_back(i);
      EXPECT_EQ(numbers, want);
    }
    ASSERT_EQ(proxy().destroys.size(), 1u);
    ASSERT_EQ(s->closedWith.size(), 1u);
    EXPECT_EQ(s->closedWith[0], RQX_Success);
    EXPECT_EQ(s->openSources, 1);
    // Exactly one, although routeData closes the files before the wait and its guard object is
    // destroyed later.
    EXPECT_EQ(s->closeSources, 1);
    delete s;
    delete e;
  }
}

// One way for an export to end. expect is the status the source is closed with, which differs from
// the returned one only when no rows were exported.
struct OutcomeCase {
  const char* name;
  int rowSize;
  int rows;
  bool post;
  uint32_t finalStatus;
  // The number of the send that fails in transport, counted from 1; 0 means none. With 700 rows of
  // 100 bytes and a failure at 2, only the first buffer arrives.
  uint32_t sendFailResultAt;
  // The number of the send the proxy refuses, counted likewise. A refused buffer did reach the
  // proxy, so it is among those that arrived.
  uint32_t sendStatusAt;
  bool noTimeFilter;
  RQX_Status expect;
  size_t buffers;   // buffers that arrived
  bool destroyed;   // a destroy call reached the proxy
};

TEST_F(RouteTest, EachPathEndsWithItsStatusAndClosesTheSourceWithIt) {
  std::vector<OutcomeCase> cases = {
      {"proxy posts failure", 100, 10, true, 219, 0, 0, false, static_cast<RQX_Status>(219), 1,
       true},
      {"no callback", 100, 10, false, 0, 0, 0, false, RQX_ServerDied, 1, true},
      {"all rows skipped", 100, 0, true, 0, 0, 0, false, RQX_NoRowsExported, 0, true},
      // A transport failure retires the connection: the destroy cannot be made on it.
      {"send fails in transport", 100, 700, true, 0, 2, 0, false, RQX_RPCError, 1, false},
      {"send refused by the proxy", 100, 700, true, 0, 0, 1, false, RQX_RPCError, 1, true},
      {"no time filter", 100, 10, true, 0, 0, 0, true, RQX_InternalError, 0, true},
      {"row over a buffer", 32769, 1, true, 0, 0, 0, false, RQX_InvalidParameter, 0, true},
  };
  // Short, because the case without a callback has to sit out the whole wait.
  rqTestSetStatusTimeoutMs(200);
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    proxy().reset();
    proxy().postOnLast = c.post;
    proxy().finalStatus = c.finalStatus;
    proxy().sendFailResultAt = c.sendFailResultAt;
    proxy().sendStatusAt = c.sendStatusAt;
    RQDBExporterClient* e = ftest::newExporter(parms);
    FakeSource* s = RQCNEW(FakeSource, "FakeSource", c.rowSize, c.rows);
    s->noTimeFilter = c.noTimeFilter;
    Export x = runOnce(e, s);
    RQX_Status closeGets = c.expect;
    // The export maps RQX_NoRowsExported to success for its caller, but only after the source was
    // closed with the original status.
    RQX_Status returned = c.expect == RQX_NoRowsExported ? RQX_Success : c.expect;
    EXPECT_EQ(x.status, returned);
    ASSERT_EQ(s->closedWith.size(), 1u);
    EXPECT_EQ(s->closedWith[0], closeGets);
    EXPECT_EQ(proxy().buffers.size(), c.buffers);
    EXPECT_EQ(proxy().destroys.size(), c.destroyed ? 1u : 0u);
    // Failures after openSource, such as an overlong row or a missing time filter, must still
    // release the files.
    EXPECT_EQ(s->openSources, s->closeSources);
    EXPECT_GE(x.rows, 0);
    delete s;
    delete e;
    // The next case connects anew after a retirement.
    TearDown();
    SetUp();
    rqTestSetStatusTimeoutMs(200);
  }
}

TEST_F(RouteTest, AStatusPostedBeforeTheWaitIsTakenAtOnce) {
  // The fake proxy posts while answering the last buffer, before the exporter waits.
  rqTestSetStatusTimeoutMs(20000);
  RQDBExporterClient* e = ftest::newExporter(parms);
  FakeSource* s = RQCNEW(FakeSource, "FakeSource", 64, 3);
  auto t0 = std::chrono::steady_clock::now();
  Export x = runOnce(e, s);
  EXPECT_EQ(x.status, RQX_Success);
  // Far below the 20-second timeout, so the wait must have ended through the status that was
  // already posted.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  delete s;
  delete e;
}

// Runs two passes on one exporter with a stray status posted between them. Creating the second
// request has to leave that status behind, or the second wait would return success without an
// answer.
TEST_F(RouteTest, ALateStatusOfTheEarlierPassDoesNotEndTheNextOne) {
  rqTestSetStatusTimeoutMs(300);
  RQDBExporterClient* e = ftest::newExporter(parms);
  FakeSource* s = RQCNEW(FakeSource, "FakeSource", 64, 3);
  ASSERT_EQ(runOnce(e, s).status, RQX_Success);
  uint32_t firstAlias = e->clientRequestHandle;
  ASSERT_NE(firstAlias, 0u);
  // A duplicate of the first pass's callback lands after its wait ended.
  e->postRouteStatus(RQX_Success);
  // The second pass gets no callback: it must time out, not take the stale success.
  proxy().postOnLast = false;
  Export x = runOnce(e, s);
  EXPECT_EQ(x.status, RQX_ServerDied);
  ASSERT_EQ(s->closedWith.size(), 2u);
  EXPECT_EQ(s->closedWith[1], RQX_ServerDied);
  // The second request went out on the kept binding under a new alias; the old one is gone.
  ASSERT_EQ(proxy().creates.size(), 2u);
  EXPECT_NE(proxy().creates[1].clientRequestHandle, firstAlias);
  EXPECT_EQ(proxy().creates[1].clientRequestHandle, e->clientRequestHandle);
  int rc = 0;
  // The first alias no longer resolves, so a late callback that uses it cannot reach the exporter.
  EXPECT_EQ(ALS1_ConvertAlias(firstAlias, &rc), nullptr);
  // One server query for two passes shows that the second did not bind anew.
  EXPECT_EQ(proxy().count(whsim::kOpQueryServerInfo), 1u);
  delete s;
  delete e;
}

// The server handle stays in the exporter after the request has ended, so requestLive, not the
// handle, must decide whether a destroy is sent.
TEST_F(RouteTest, ARequestIsEndedOnceAndAnEndedOneNeverAgain) {
  RQDBExporterClient* e = ftest::newExporter(parms);
  FakeSource* s = RQCNEW(FakeSource, "FakeSource", 64, 3);
  ASSERT_EQ(runOnce(e, s).status, RQX_Success);
  ASSERT_EQ(proxy().destroys.size(), 1u);
  EXPECT_EQ(proxy().destroys[0], e->serverRequestHandle);
  EXPECT_FALSE(e->requestLive);
  // A later failed pass (create refused) must not end the earlier request again.
  proxy().createStatus = 7;
  Export x = runOnce(e, s);
  EXPECT_EQ(x.status, RQX_RPCError);
  // Calling it directly with no live request succeeds without reaching the proxy: the count stays
  // at the one destroy of the first pass.
  EXPECT_EQ(e->destroyRouteRequest(), RQX_Success);
  EXPECT_EQ(proxy().destroys.size(), 1u);
  EXPECT_EQ(proxy().buffers.size(), 1u);
  delete s;
  delete e;
}

// The request is created before the source files are opened. The two openSource cases therefore
// have one create, which must be matched by one destroy, while the earlier failures have neither.
TEST_F(RouteTest, FailuresBeforeTheRequestCloseTheSourceAndSendNothing) {
  struct Case {
    const char* name;
    RQX_Status openStatus;
    RQX_Status openSourceStatus;
    bool noRoute;
    RQX_Status expect;
    // False only when open itself fails, as a source that never opened gets no close.
    bool closed;
    size_t creates;
  };
  std::vector<Case> cases = {
      {"open fails", RQX_MetafileNotfound, RQX_Success, false, RQX_MetafileNotfound, false, 0},
      {"no route", RQX_Success, RQX_Success, true, RQX_InvalidParameter, true, 0},
      {"openSource fails", RQX_Success, RQX_HistoryIOError, false, RQX_HistoryIOError, true, 1},
      {"no history data", RQX_Success, RQX_NoDataFound, false, RQX_Success, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy().reset();
    RQDBExporterClient* e = ftest::newExporter(parms);
    if (c.noRoute) {
      // Freed before the pointer is cleared, so the string is not leaked and the exporter finds no
      // route.
      RQFree(e->routeNode);
      e->routeNode = nullptr;
    }
    FakeSource* s = RQCNEW(FakeSource, "FakeSource", 64, 3);
    s->openStatus = c.openStatus;
    s->openSourceStatus = c.openSourceStatus;
    Export x = runOnce(e, s);
    EXPECT_EQ(x.status, c.expect);
    // The rows variable starts at -1, so 0 proves that the count is written even on the early
    // return after a failed open.
    EXPECT_EQ(x.rows, 0);
    EXPECT_EQ(s->closedWith.size(), c.closed ? 1u : 0u);
    EXPECT_EQ(proxy().creates.size(), c.creates);
    EXPECT_EQ(proxy().destroys.size(), c.creates);
    EXPECT_TRUE(proxy().buffers.empty());
    delete s;
    delete e;
  }
}

// The proxy answers the create with status 5. That is a refusal and not a transport failure, hence
// the text "RPC Function Error".
TEST_F(RouteTest, AFailedCreateIsNotEnded) {
  proxy().createStatus = 5;
  TraceCapture trace;
  RQDBExporterClient* e = ftest::newExporter(parms);
  FakeSource* s = RQCNEW(FakeSource, "FakeSource", 64, 3);
  Export x = runOnce(e, s);
  EXPECT_EQ(x.status, RQX_RPCError);
  EXPECT_TRUE(trace.contains("RPC Function Error"));
  EXPECT_TRUE(trace.contains("failed in createRouteRequest"));
  EXPECT_TRUE(proxy().destroys.empty());
  EXPECT_TRUE(proxy().buffers.empty());
  ASSERT_EQ(s->closedWith.size(), 1u);
  EXPECT_EQ(s->closedWith[0], RQX_RPCError);
  delete s;
  delete e;
}


// Three rows of 64 bytes fit in one buffer, whose capacity is 32768 / 64 = 512 rows. The expected
// texts repeat the trace formats to the letter, double spaces included, so a change of wording
// there must be made here too.
TEST_F(RouteTest, DetailTracesNameTheExportAndItsBuffers) {
  TraceCapture trace("zwxxdacl=0x11");
  RQDBExporterClient* e = ftest::newExporter(parms);
  FakeSource* s = RQCNEW(FakeSource, "FakeSource", 64, 3);
  Export x = runOnce(e, s);
  EXPECT_EQ(x.status, RQX_Success);
  EXPECT_TRUE(trace.contains("Export for object Fake_Object (table FAKETBL appl KTS)"));
  EXPECT_TRUE(trace.contains("Rowsize = 64, Rows per buffer = 512"));
  EXPECT_TRUE(trace.contains("Export Status 0 Received from Server for object  <FAKETBL>"));
  EXPECT_TRUE(trace.contains(
      "Export request for object Fake_Object table FAKETBL appl KTS), 3 rows, is successful."));
  delete s;
  delete e;
}

}  // namespace
