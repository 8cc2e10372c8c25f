// Client start-up and shutdown.
#include "control/rq_client_init.h"

#include "control/control_seams.h"
#include "control/rq_exporter_status.h"
#include "foundation/dravos.h"
#include "foundation/rq_global_parms.h"
#include "foundation/rq_timer.h"
#include "foundation/rq_trace.h"
#include "history/attr_catalog.h"
#include "history/hist_write_status.h"
#include "history/rq_exporter_configuration.h"
#include "history/rq_history_file_access.h"
#include "history/rq_history_source.h"
#include "proxy/rq_data_exporter_client.h"
#include "proxy/zwx_export_callback.h"
#include "zwx_client.h"

RQ_TRACE_UNIT("zwxinit");

// Written only by initClientOnce; every caller reads it after passing the gate.
RQX_Status initStatus = RQX_Success;
int initClientOnceGate = 0;

namespace {

// What initClient hands through the gate; only the option word is read.
struct InitInfo {
  unsigned options;
  int reserved1;
  void* reserved2;
};

void initClientOnce(void* arg) {
  // The record lives on the stack of initClient, which stays in rqRunOnce until this function
  // returns, so the pointer must not be kept.
  const InitInfo* info = static_cast<const InitInfo*>(arg);
  unsigned options = info->options;
#ifdef ZWX_TEST_SEAMS
  rqArmControlSeamsFromEnv();
#endif
  RQ_TRACE(RQ_TRC_DETAIL, "initInfo options: 0x%x", options);

  // The global parameters come first because the option flags below are stored in them; without
  // them nothing else is started.
  if (initGlobalParms(nullptr) != RQX_Success || TheGlobalParms == nullptr) {
    initStatus = RQX_NoMemory;
    RQ_TRACE_ALWAYS("initGlobalParm failed, initStatus is %d", initStatus);
    return;
  }
  // fetch_or adds the bit and leaves flags that are already set as they are.
  if (options & ZWX_OPT_NO_NOTIFY) TheGlobalParms->processFlags.fetch_or(ZWX_GP_CLIENT_LISTEN);
  if (options & ZWX_OPT_VANTEX) {
    TheGlobalParms->environmentFlags.fetch_or(ZWX_ENV_WELLKNOWNPORT);
    RQ_TRACE(RQ_TRC_STATE, "Using wellknown host/port");
  }

  InitializeAttributes();
  initRQHistorySource();
  initStatusMgr();
  initFileAccessMgr();
  initConfigurationMgr();
  RQDataExporterClient::initRQDataExporterClient();

  // A timer failure ends start-up here: the managers created above remain, but the history write
  // status, RPC and Dravos steps are not run.
  if (initTimerMgr() != RQTimer_Success) {
    initStatus = RQX_InitializationFailed;
    RQ_TRACE_ALWAYS("initTimerMgr failed, initStatus is %d", initStatus);
    return;
  }
  initHistWriteStatusMgr();

  initStatus = initRPCClient();
  // Dravos is started only after RPC succeeded, and its own error code is replaced by the general
  // initialisation error.
  if (initStatus == RQX_Success && initDravosCl() != RQX_Success)
    initStatus = RQX_InitializationFailed;
}

}  // namespace

RQX_Status initClient(unsigned options, int reserved1, void* reserved2) {
  // Built on every call, though only the first call through the gate has its record read.
  InitInfo info = {options, reserved1, reserved2};
  rqRunOnce(&initClientOnceGate, initClientOnce, &info);
  return initStatus;
}

RQX_Status terminateClient() {
  termRPCClient();
  termTimerMgr();
  termConfigurationMgr();
  termGlobalParms();
  return termDravosCl();
}

extern "C" ZWX_EXPORT int ZWX_Client_Shutdown(void) {
  RQ_FLOW("ZWX_Client_Shutdown");
  try {
    RQDataExporterClient::shutdownRQDataExporterClient();
    // This asks the export worker to stop and returns without waiting for an export that is still
    // running.
    ZWX_stopStatusMgr();
  } catch (...) {
    RQ_TRACE_ALWAYS("Abend detected");
  }
  // The result is 0 even after an exception, so a host cannot tell a failed shutdown from it; only
  // the trace shows it.
  return 0;
}
