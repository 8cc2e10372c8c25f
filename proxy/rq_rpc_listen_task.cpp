/*
 * Runs the runtime's listener on a thread when the process flags ask for it, and lets other
 * threads wait on its progress through events. The constructor turns an address list into host
 * address text; run posts the address event, stays in the listener, and posts the termination
 * event once that returns. stopListenTask shuts the listener down and waits for that last event. A
 * separate counter of active calls is kept under a lock.
 */
#include "proxy/rq_rpc_listen_task.h"

#include "foundation/rq_global_parms.h"
#include "foundation/rq_trace.h"
#include "hostfw/ncs_rpc.h"
#include "proxy/rq_rpc_address_list.h"

RQ_TRACE_UNIT("zwxcback");

RQRPCListenTask* TheRPCListenTask = nullptr;

namespace {

// The no-listen flag wins when both are set. run and stopListenTask share this test, so both take
// the same branch while the flags stay unchanged.
bool clientListens() {
  RQGlobalParameters* gp = TheGlobalParms.get();
  if (gp == nullptr) return false;
  uint32_t f = gp->processFlags.load();
  return (f & ZWX_GP_CLIENT_LISTEN) != 0 && (f & ZWX_GP_NO_LISTEN) == 0;
}

}  // namespace

RQRPCListenTask::RQRPCListenTask(uint32_t unusedIn, RQRPCAddressList* list)
    : unused(unusedIn), socketList(list) {
  // Set up before the early returns below, because the destructor destroys all three events in any
  // case.
  EVQ_InitEvent(&requestEvent);
  EVQ_InitEvent(&hostAddrEvent);
  EVQ_InitEvent(&terminationEvent);
  if (list == nullptr) {
    RQ_TRACE(RQ_TRC_DETAIL, "Input parm socketList is NULL");
    return;
  }
  char text[500];
  text[0] = '\0';
  // The status is not examined: a list too long for the buffer still gives the whole entries that
  // fit.
  list->BuildAddressList(text, sizeof text);
  if (text[0] == '\0') {
    RQ_TRACE(RQ_TRC_STATE, "Host address strings not found.\n");
    return;
  }
  hostAddress = RQStrdup(text, this, __FILE__, __LINE__);
}

RQRPCListenTask::~RQRPCListenTask() {
  RQFree(hostAddress);
  hostAddress = nullptr;
  EVQ_DestroyEvent(&requestEvent);
  EVQ_DestroyEvent(&hostAddrEvent);
  EVQ_DestroyEvent(&terminationEvent);
}

long RQRPCListenTask::run() {
  if (TheGlobalParms == nullptr) initGlobalParms(nullptr);
  // Posted before rpc__listen, which keeps this thread until the listener stops.
  EVQ_PostEvent(&hostAddrEvent, 1);
  if (clientListens()) {
    uint32_t st = 0;
    rpc__listen(5, &st);
    EVQ_PostEvent(&terminationEvent, 1);
  } else {
    RQ_TRACE(RQ_TRC_STATE, "rpc__listen bypassed");
  }
  return 0;
}

RQX_Status RQRPCListenTask::stopListenTask() {
  if (TheGlobalParms == nullptr) initGlobalParms(nullptr);
  if (clientListens()) {
    uint32_t st = 0;
    rpc__shutdown(&st);
    // Bounds the wait; RQX_Success is returned even when the time runs out.
    timespec deadline = rqDeadlineAfter(120);
    int value = 0;
    vtlvmtwf(&terminationEvent, &value, &deadline);
  }
  return RQX_Success;
}

RQX_Status RQRPCListenTask::waitForTermination() {
  int value = 0;
  vtlvmwfe(&terminationEvent, &value);
  return RQX_Success;
}

RQX_Status RQRPCListenTask::waitForRequest() {
  PthreadMutexGuard hold(&mutex);
  int value = 0;
  vtlvmwfe(&requestEvent, &value);
  return RQX_Success;
}

char* RQRPCListenTask::getHostAddress() {
  if (hostAddress == nullptr) {
    RQ_TRACE_ALWAYS("hostAddress is empty, waiting for hostAddrEvent");
    int value = 0;
    vtlvmwfe(&hostAddrEvent, &value);
  }
  return hostAddress;
}

void RQRPCMonitor::startRPCActivity() {
  ZWX_LockGuard g(objectLock);
  // Changed and traced under one lock, so the number traced is the one this call produced.
  ++activeRequests;
  RQ_TRACE(RQ_TRC_STATE, "%d RPC Requests Active", static_cast<int>(activeRequests));
}

void RQRPCMonitor::endRPCActivity() {
  ZWX_LockGuard g(objectLock);
  --activeRequests;
  RQ_TRACE(RQ_TRC_STATE, "%d RPC Requests Active", static_cast<int>(activeRequests));
}

unsigned LoadAgents() { return 0; }
