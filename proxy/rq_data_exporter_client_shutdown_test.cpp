// A client shutdown wakes every live exporter at once and stops every later request and
// buffer. The quit flag is never reset, so this runs in a process of its own.
#include "proxy/rq_data_exporter_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/support/fake_proxy.h"
#include "tests/support/trace_capture.h"

namespace {

using ftest::FakeSource;

class ShutdownTest : public ftest::FakeProxyTest {};

TEST_F(ShutdownTest, WaitingExportsWakeAndLaterOnesAreRefused) {
  rqTestSetStatusTimeoutMs(60000);
  proxy().postOnLast = false;
  RQDBExporterClient* waiting = ftest::newExporter(parms);
  RQDBExporterClient* idle = ftest::newExporter(parms);
  FakeSource* s = RQCNEW(FakeSource, "FakeSource", 64, 10);
  std::future<RQX_Status> f = std::async(std::launch::async, [&] {
    int rows = -1;
    return waiting->routeExportRequest(s, RQX_NativeFormat, &rows);
  });
  // Wait (bounded) until the last buffer went out, then a little for the wait to begin.
  for (int i = 0; i < 500 && !proxy().lastSent(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(proxy().lastSent());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  TraceCapture trace("*=0x10");
  auto t0 = std::chrono::steady_clock::now();
  RQDataExporterClient::shutdownRQDataExporterClient();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(f.get(), RQX_ClientShutdown);
  ASSERT_EQ(s->closedWith.size(), 1u);
  EXPECT_EQ(s->closedWith[0], RQX_ClientShutdown);
  EXPECT_EQ(RQDataExporterClient::quit.load(), 1);
  EXPECT_TRUE(trace.contains("objects on shutdown list"));

  // The idle exporter got the notice too.
  pthread_mutex_lock(&idle->statusEvent.mutex);
  EXPECT_EQ(idle->statusEvent.posted, 1u);
  EXPECT_EQ(idle->statusEvent.value, static_cast<uint32_t>(RQX_ClientShutdown));
  pthread_mutex_unlock(&idle->statusEvent.mutex);

  // Nothing new goes out: no create, no buffer.
  size_t creates = proxy().creates.size();
  size_t buffers = proxy().buffers.size();
  trace.clear();
  int rows = -1;
  EXPECT_EQ(idle->routeExportRequest(s, RQX_NativeFormat, &rows), RQX_ClientShutdown);
  EXPECT_TRUE(trace.contains("Shutdown detected."));
  char data[8] = {0};
  EXPECT_EQ(waiting->routeDataBuffer(data, 8, 1, 1), RQX_ClientShutdown);
  EXPECT_EQ(proxy().creates.size(), creates);
  EXPECT_EQ(proxy().buffers.size(), buffers);
  delete s;
  delete idle;
  delete waiting;
}

}  // namespace
