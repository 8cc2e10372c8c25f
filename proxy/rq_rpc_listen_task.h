// Objects of the callback side that nothing in the library creates: a thread that would run
// the runtime's listener for the client itself, a counter of remote calls in progress, and
// an empty agent loader. The host framework's listener serves the callback interface
// instead; these stay for hosts built around them.
#ifndef ZWX_PROXY_RQ_RPC_LISTEN_TASK_H
#define ZWX_PROXY_RQ_RPC_LISTEN_TASK_H

#include <stdint.h>

#include "foundation/evq_event.h"
#include "foundation/rq_exporter_base.h"
#include "foundation/rq_thread.h"
#include "zwx_status.h"

class RQRPCAddressList;

class RQRPCListenTask : public RQThread {
 public:
  // socketList is not owned; its addresses become hostAddress (at most 500 bytes of text).
  RQRPCListenTask(uint32_t unused, RQRPCAddressList* socketList);
  ~RQRPCListenTask() override;
  // Serves calls with the runtime's listener (at most 5 at once) when the process asked the
  // client to listen (ZWX_GP_CLIENT_LISTEN set, ZWX_GP_NO_LISTEN clear).
  long run() override;
  // Stops that listener and waits up to 120 seconds for run to end. RQX_Success.
  virtual RQX_Status stopListenTask();
  RQX_Status waitForTermination();
  RQX_Status waitForRequest();
  // Waits for run to publish the host address when there is none yet.
  char* getHostAddress();

  uint32_t unused;
  EVQ_Event requestEvent;
  EVQ_Event hostAddrEvent;
  EVQ_Event terminationEvent;
  char* hostAddress = nullptr;
  RQRPCAddressList* socketList;
};

extern RQRPCListenTask* TheRPCListenTask;  // stays NULL

class RQRPCMonitor : public RQExporterBase {
 public:
  void startRPCActivity();
  void endRPCActivity();
  int32_t activeRequests = 0;
};

unsigned LoadAgents();

#endif
