// The dormant probe of a global location broker, run directly against the broker.
#include "proxy/rq_glb_tester.h"

#include <gtest/gtest.h>

#include "foundation/rq_global_parms.h"
#include "tests/support/link_peers.h"

namespace {

const char kProxyObject[] = "85f536a00000.02.0a.09.fe.31.00.00.00";

// Covers the three outcomes a probe has to tell apart: proxy found, broker without the proxy, and
// no broker at all.
TEST(GlobalBrokerProbe, LookupTable) {
  linktest::Broker withProxy;
  withProxy.add("Varnel_Warehouse_Proxy", std::string("ip:127.0.0.1[4444],") + kProxyObject);
  linktest::Broker empty;
  empty.add("Varnel_Warehouse_Proxy", "ip:127.0.0.1[4445]");  // another object
  std::string why;
  ASSERT_TRUE(withProxy.start(&why)) << why;
  ASSERT_TRUE(empty.start(&why)) << why;
  // Nobody listens on this port, so the lookup itself fails instead of reporting an unregistered
  // proxy.
  const std::string dead = "ip:127.0.0.1[" + std::to_string(linktest::deadPort(SOCK_DGRAM)) + "]";
  // Limits how long the row with the dead broker waits.
  ScopedEnv shortWait("HOSTFW_LB_TIMEOUT_MS", "1000");

  struct Case {
    std::string broker;
    RQX_Status expect;
    const char* out;
  } cases[] = {
      {withProxy.ip(), RQX_Success, "ip:127.0.0.1[4444]"},
      {empty.ip(), RQX_WarehouseProxyNotRegistered, ""},
      {dead, RQX_LookupError, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.broker);
    // Chooses the default broker for this row only; the setting ends with the loop pass.
    ScopedEnv lb("HOSTFW_LB", k.broker.c_str());
    // Starts non-empty, so the "" expected on failure proves that out was cleared.
    char out[ZWX_LOOKUP_OUT_SIZE] = "x";
    EXPECT_EQ(ZWX_LookupWarehouseProxy(0, out), k.expect);
    EXPECT_STREQ(out, k.out);
  }

  // The probe notes an answering broker, even one that does not know the proxy.
  initGlobalParms(nullptr);
  // Cleared first, so that the bit seen later can only come from the probe below.
  TheGlobalParms->processFlags &= ~ZWX_GP_GLB_DETECTED;
  {
    ScopedEnv lb("HOSTFW_LB", dead.c_str());
    RQGLBTester probe(60, nullptr, 0, "GLBTester");
    EXPECT_EQ(probe.run(), RQX_LookupError);
    // Without an answer the flag must stay clear.
    EXPECT_EQ(TheGlobalParms->processFlags & ZWX_GP_GLB_DETECTED, 0u);
  }
  ScopedEnv lb("HOSTFW_LB", empty.ip().c_str());
  TraceCapture trace("zwxxdacl=0x10");
  RQGLBTester probe(60, nullptr, 0, "GLBTester");
  EXPECT_EQ(probe.run(), RQX_WarehouseProxyNotRegistered);
  EXPECT_NE(TheGlobalParms->processFlags & ZWX_GP_GLB_DETECTED, 0u);
  EXPECT_TRUE(trace.contains("GLB Detected"));
  // No handle was stored, so this cancels handle 0 and still reports success.
  EXPECT_EQ(cancelGLBLookupTimer(), RQX_Success);
}

}  // namespace
