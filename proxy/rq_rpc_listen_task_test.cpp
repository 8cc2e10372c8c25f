// The dormant listen task, call monitor and agent loader, used directly.
#include "proxy/rq_rpc_listen_task.h"

#include <gtest/gtest.h>

#include "foundation/rq_global_parms.h"
#include "proxy/rq_rpc_address_list.h"
#include "tests/support/trace_capture.h"

namespace {

// The listen flag is cleared before any task exists, so run() takes its bypass path and returns 0
// at once.
TEST(RPCListenTask, HostAddressAndABypassedListen) {
  initGlobalParms(nullptr);
  TheGlobalParms->processFlags &= ~ZWX_GP_CLIENT_LISTEN;
  TraceCapture trace("zwxcback=0x11");
  RQRPCAddressList* list = RQRPCAddressList::CreateSocketList();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->AddUsingAddressList("ip:127.0.0.1[5000];ip.pipe:127.0.0.1[5001]", 0),
            RQX_Success);
  {
    RQRPCListenTask task(0, list);
    ASSERT_NE(task.hostAddress, nullptr);
    // Each address comes back followed by a semicolon, so the text ends with one that the input
    // did not have.
    EXPECT_STREQ(task.hostAddress, "ip:127.0.0.1[5000];ip.pipe:127.0.0.1[5001];");
    EXPECT_EQ(task.run(), 0);  // the process did not ask the client to listen
    EXPECT_TRUE(trace.contains("rpc__listen bypassed"));
    EXPECT_STREQ(task.getHostAddress(), "ip:127.0.0.1[5000];ip.pipe:127.0.0.1[5001];");
    EXPECT_EQ(task.stopListenTask(), RQX_Success);
  }
  {
    RQRPCListenTask none(0, nullptr);
    EXPECT_EQ(none.hostAddress, nullptr);
    EXPECT_TRUE(trace.contains("Input parm socketList is NULL"));
    none.run();  // publishes the (empty) address
    EXPECT_EQ(none.getHostAddress(), nullptr);
    EXPECT_TRUE(trace.contains("hostAddress is empty, waiting for hostAddrEvent"));
  }
  // The inner scopes have ended both tasks by now, so the list outlives the task that was given
  // it.
  delete list;
  EXPECT_EQ(TheRPCListenTask, nullptr);
}

TEST(RPCMonitor, CountsCallsInProgress) {
  TraceCapture trace("zwxcback=0x10");
  RQRPCMonitor m;
  m.startRPCActivity();
  m.startRPCActivity();
  m.endRPCActivity();
  // Two starts and one end leave 1. The traced line checked next dates from the second start, when
  // the count stood at 2.
  EXPECT_EQ(m.activeRequests, 1);
  EXPECT_TRUE(trace.contains("2 RPC Requests Active"));
  EXPECT_EQ(LoadAgents(), 0u);
}

}  // namespace
