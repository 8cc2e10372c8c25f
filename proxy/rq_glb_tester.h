// The probe of a global location broker: a timer thread that asks the default broker for the
// warehouse proxy's object and notes in the global settings that a broker answered. Nothing
// in the library starts the probe; it is kept for hosts that do.
#ifndef ZWX_PROXY_RQ_GLB_TESTER_H
#define ZWX_PROXY_RQ_GLB_TESTER_H

#include "foundation/rq_timer.h"
#include "zwx_status.h"

// Room that ZWX_LookupWarehouseProxy's out must offer: a numeric name, its port in brackets
// and the NUL.
#define ZWX_LOOKUP_OUT_SIZE 112

// Looks up the proxy's object (85f536a00000.02.0a.09.fe.31.00.00.00) at the default broker
// and writes the first result as "family:host[port]" into out (ZWX_LOOKUP_OUT_SIZE bytes).
// The integer is not read. RQX_RPCError when the UUID does not decode or no result converts,
// RQX_LookupError when the lookup fails, RQX_WarehouseProxyNotRegistered when it finds
// nothing.
RQX_Status ZWX_LookupWarehouseProxy(int unused, char* out);

class RQGLBTester : public RQTimerThread {
 public:
  RQGLBTester(unsigned interval, void* arg, unsigned options, const char* name);
  ~RQGLBTester() override;
  // One probe: on an answer from a broker (found or not registered) sets ZWX_GP_GLB_DETECTED
  // and deletes its own timer. Returns the lookup's result.
  long run() override;
};

// The probe's timer handle (nothing stores one: 0).
extern unsigned glbTimerHandle;
RQX_Status cancelGLBLookupTimer();

#endif
