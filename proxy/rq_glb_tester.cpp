/*
 * Asks the location broker where the warehouse proxy is registered and records whether any broker
 * answered. RQGLBTester::run makes sure that the global settings and the timer manager exist, does
 * one lookup and, on an answer, sets a process flag and deletes its own timer, so probing ends
 * there. A failed lookup leaves both alone, and a later run can try again.
 */
#include "proxy/rq_glb_tester.h"

#include <stdio.h>
#include <string.h>

#include "foundation/rq_global_parms.h"
#include "foundation/rq_trace.h"
#include "hostfw/ncs_rpc.h"

RQ_TRACE_UNIT("zwxxdacl");

unsigned glbTimerHandle = 0;

namespace {
const char kProxyObjectUuid[] = "85f536a00000.02.0a.09.fe.31.00.00.00";
const unsigned kMaxObjectResults = 5;
}  // namespace

// out is emptied first, so every failure leaves an empty string. It may be NULL when only the
// status matters.
RQX_Status ZWX_LookupWarehouseProxy(int, char* out) {
  if (out != nullptr) out[0] = '\0';
  ncs_uuid_t object;
  uint32_t st = 0;
  uuid__decode(kProxyObjectUuid, &object, &st);
  if (st != RPC_S_OK) return RQX_RPCError;
  lb_entry_t results[kMaxObjectResults];
  lb_entry_handle_t entry = 0;
  uint32_t found = 0;
  lb__lookup_object(&object, &entry, kMaxObjectResults, &found, results, &st);
  if (st != RPC_S_OK && st != RPC_S_NOT_FOUND) return RQX_LookupError;
  // Nothing found can show up as a status or as a zero count; both mean that a broker replied.
  if (found == 0 || st == RPC_S_NOT_FOUND) return RQX_WarehouseProxyNotRegistered;
  // Keeps the loop inside results whatever count comes back.
  if (found > kMaxObjectResults) found = kMaxObjectResults;
  for (uint32_t i = 0; i < found; ++i) {
    char name[100];
    uint32_t nameLen = sizeof name;
    uint32_t port = 0;
    // An entry with an unusable address length is skipped, as is one that fails to convert, so a
    // bad registration does not hide a good one after it.
    if (results[i].saddr_len == 0 || results[i].saddr_len > SOCKET_ADDR_MAX) continue;
    socket__to_numeric_name(&results[i].saddr, results[i].saddr_len, name, &nameLen, &port, &st);
    if (st != RPC_S_OK) continue;
    name[sizeof name - 1] = '\0';
    // Fits: at most 99 characters of name, two brackets, five port digits and the NUL make 107 of
    // 112.
    if (out != nullptr) snprintf(out, ZWX_LOOKUP_OUT_SIZE, "%s[%d]", name, static_cast<int>(port));
    return RQX_Success;
  }
  // Entries were found, but none could be converted.
  return RQX_RPCError;
}

RQGLBTester::RQGLBTester(unsigned intervalIn, void* argIn, unsigned optionsIn, const char* nameIn)
    : RQTimerThread(intervalIn, -1, argIn, optionsIn, nameIn) {}

RQGLBTester::~RQGLBTester() = default;

long RQGLBTester::run() {
  if (TheGlobalParms == nullptr) initGlobalParms(nullptr);
  if (TheTimerManager == nullptr) initTimerMgr();
  char out[ZWX_LOOKUP_OUT_SIZE];
  RQX_Status st = ZWX_LookupWarehouseProxy(0, out);
  if (st == RQX_Success || st == RQX_WarehouseProxyNotRegistered) {
    // A broker answered, whether or not it knows the proxy.
    if (RQGlobalParameters* gp = TheGlobalParms.get()) gp->processFlags |= ZWX_GP_GLB_DETECTED;
    if (TheTimerManager != nullptr) RQTimer::deleteTimer(handle);
    RQ_TRACE(RQ_TRC_STATE, "GLB Detected");
  }
  return st;
}

RQX_Status cancelGLBLookupTimer() {
  RQTimer::deleteTimer(glbTimerHandle);
  return RQX_Success;
}
