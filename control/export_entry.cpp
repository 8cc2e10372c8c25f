// ZWX_ExportHistory, the direct export, and driveExport, which runs its passes.
#include <stdlib.h>
#include <string.h>

#include "control/control_seams.h"
#include "control/export_driver.h"
#include "control/rq_client_init.h"
#include "control/rq_exporter_status.h"
#include "foundation/rq_exporter_parms.h"
#include "foundation/rq_trace.h"
#include "history/history_paths.h"
#include "history/history_rotation.h"
#include "history/rq_history_source.h"
#include "hostfw/exc1.h"
#include "proxy/rq_db_exporter_client.h"
#include "proxy/rq_rpc_listen_task.h"
#include "zwx_client.h"

// Exports one table's history rows directly on the caller's thread of control: the arguments are
// checked, the client is started, a parameter object, exporter and history source are built, and
// the source is driven through the exporter pass by pass. One ExportJob carries the arguments, the
// objects and the outcome between the entry point and runJob, so that the entry point can still
// clean up and report after runJob was cut short by a fault. Two fields decide what happens
// afterwards: completed tells a fault from an ordinary failure, and finished tells whether the
// status manager is still to be told of an end. driveExport knows nothing of ExportJob and works
// on the source and exporter it is handed.
RQ_TRACE_UNIT("zwxexpt");

namespace {

// Keeps null pointers away from the %s conversions of the traces, where a null string is undefined
// behaviour.
const char* nz(const char* s) { return s != nullptr ? s : "NULL"; }

// One export job: the arguments, the objects it creates and what it reached.
struct ExportJob : ExportCallArgs {
  // Has no default, unlike the fields after it: it must stay the first member so that the
  // aggregate initialization in rqExportHistoryWithin fills it.
  unsigned options;
  RQExporterParameters* parmObj = nullptr;
  RQDBExporterClient* exporter = nullptr;
  RQHistorySource* source = nullptr;
  RQX_Status status = RQX_Success;
  // Written by driveExport through a pointer. It stays 0 for a job that never gets as far as its
  // first pass.
  short finished = 0;
  bool completed = false;  // the guarded code ran to its end (no fault)
  long long lockWaitMs = -1;  // longest wait for the file's locks (below 0: for ever)
};

// The RETAIN item: a number of hours when it converts to a number above 0.
void applyRetention(ExportJob* job) {
  // With RETAIN "48" the source keeps 48 hours. "0" or text without a leading number converts to 0
  // and leaves the source's own value without a trace, while "-5" leaves it with one.
  const char* retain = job->parmObj->locateParameter("RETAIN");
  if (retain == nullptr) return;
  int hours = atoi(retain);
  if (hours == 0) return;
  if (hours < 0) {
    RQ_TRACE_ALWAYS("RETAIN value %d is invalid, keeping %d hours", hours,
                    job->source->retentionHours);
    return;
  }
  job->source->retentionHours = hours;
}

// Steps 3 to 10 of the job; runs inside the abend frame.
void runJob(void* arg) {
  ExportJob* job = static_cast<ExportJob*>(arg);
  // A copy, because the flag added here concerns start-up alone; the later tests read the caller's
  // options unchanged.
  unsigned startOptions = job->options;
  if (job->ipNotifySocket == nullptr) startOptions |= ZWX_OPT_NO_NOTIFY;
  if (job->options & ZWX_OPT_VANTEX) RQ_TRACE(RQ_TRC_STATE, "Vantex mode specified");
  if (job->options & ZWX_OPT_HQS) RQ_TRACE(RQ_TRC_DETAIL, "HQS export specified");

  // A reference, so each assignment below lands in the job itself and the entry point sees it.
  RQX_Status& status = job->status;
  status = initClient(startOptions, 0, nullptr);
  if (status != RQX_Success) {
    // An early return must set completed too. Otherwise the entry point would take this ordinary
    // failure for a fault and replace its status with RQX_InternalError.
    job->completed = true;
    return;
  }
  job->parmObj = RQCNEW(RQExporterParameters, "RQExporterParameters");
  if (job->parmObj == nullptr) {
    RQ_TRACE_ALWAYS("unable to create RQExporterParms.");
    status = RQX_NoMemory;
    job->completed = true;
    return;
  }
  status = job->parmObj->parseWarehouseParms(job->parms);
  if (status == RQX_Success) {
    char* notify = job->ipNotifySocket;
    // A listen task of the client's own (none is ever created) would supply the address.
    if (TheRPCListenTask != nullptr) notify = TheRPCListenTask->getHostAddress();
    // The flags go into parmObj before the exporter and the source are built on it. driveExport
    // later looks for the status-managed flag in the source's parms, not in the call's options.
    if (job->options & ZWX_OPT_HQS) job->parmObj->optionFlags |= ZWX_PARM_P4;
    if (job->options & ZWX_OPT_STATUS_MANAGED)
      job->parmObj->optionFlags |= ZWX_PARM_STATUS_MANAGED;

    // From here each step runs as the condition of the next else-if: it stores its status, and the
    // first failure traces and skips the rest. The order therefore matters, and the final branch
    // may rely on both objects existing and being initialized. Whatever was created before a
    // failure is left for releaseJob.
    job->exporter = RQCNEW(RQDBExporterClient, "RQDBExporterClient", job->parmObj);
    if (job->exporter == nullptr) {
      RQ_TRACE_ALWAYS("Unable to create exporter.");
      status = RQX_NoMemory;
    } else if ((status = job->exporter->initInstance()) != RQX_Success) {
      RQ_TRACE_ALWAYS("exporter initInstance failed. status = %d", status);
    } else if ((status = job->exporter->specifyTarget(job->odbcDatasource, job->targetUserid,
                                                        nullptr, nullptr, job->applname,
                                                        job->tablename)) != RQX_Success) {
      RQ_TRACE_ALWAYS("specifyTarget failed. status = %d", status);
    } else if ((status = job->exporter->specifyRouteParameters(
                    job->warehouseProxyAddr, notify, job->localLBHost, job->localMSVRName,
                    job->originnode)) != RQX_Success) {
      RQ_TRACE_ALWAYS("specifyRouteParmeters failed. status = %d", status);
    } else if ((job->source = RQCNEW(RQHistorySource, "RQHistorySource", job->parmObj)) ==
               nullptr) {
      RQ_TRACE_ALWAYS("Unable to create history source.");
      status = RQX_NoMemory;
    } else if ((status = job->source->initInstance()) != RQX_Success) {
      RQ_TRACE_ALWAYS("source initInstance failed. status = %d", status);
    } else {
      applyRetention(job);
      status = job->source->specifyConnectionParameters(job->histfile, job->metafile,
                                                        job->renamefile, job->applname,
                                                        job->tablename, job->odbcTablename);
      if (status != RQX_Success) {
        RQ_TRACE_ALWAYS("specifyConnectionParmeters failed. status = %d", status);
      } else {
        // Must precede driveExport, which starts the session and with it the work on the data
        // file.
        job->source->setLockWait(job->lockWaitMs);
        status = driveExport(job->source, job->exporter, RQX_NativeFormat, &job->finished);
      }
    }
  }
  if (TheRPCListenTask != nullptr) TheRPCListenTask->stopListenTask();
  // Has to remain the last statement: a fault anywhere above leaves it false, which is how the
  // entry point learns of the fault.
  job->completed = true;
}

// Deletes what the job created, source first; also after a fault, whose unwinding left the
// objects whole (the source releases a file lock it still holds).
void releaseJob(ExportJob* job) {
  // Deleting null does nothing, so a job that stopped halfway needs no tests here. parmObj goes
  // last because the source and the exporter were both constructed with it.
  delete job->source;
  job->source = nullptr;
  delete job->exporter;
  job->exporter = nullptr;
  delete job->parmObj;
  job->parmObj = nullptr;
}

// A null name counts as not given and passes; whether a name is required is for the caller to
// decide.
RQX_Status checkHistoryName(const char* what, const char* name) {
  if (name == nullptr || rqHistoryNameSafe(name)) return RQX_Success;
  RQ_TRACE_ALWAYS("%s <%s> must be a name inside the history directory", what, name);
  return RQX_InvalidParameter;
}

}  // namespace

// The first check that fails decides the result. The rename check comes last, when each given name
// is already known to stay inside the history directory.
RQX_Status rqCheckHistoryFiles(const ExportCallArgs& a) {
  RQX_Status bad = checkHistoryName("histfile", a.histfile);
  if (bad == RQX_Success) bad = checkHistoryName("metafile", a.metafile);
  if (bad == RQX_Success) bad = checkHistoryName("renamefile", a.renamefile);
  // Names the history source would refuse when the export runs (too long for the lock key
  // or a path), refused now rather than each time the export is due.
  if (bad == RQX_Success && a.histfile != nullptr && a.histfile[0] != '\0')
    bad = RQHistorySource::checkConnectionNames(a.histfile, a.metafile, a.renamefile);
  if (bad == RQX_Success) bad = rqCheckRenameTarget(a.histfile, a.metafile, a.renamefile);
  return bad;
}

RQX_Status driveExport(RQDataSource* source, RQDataExporterClient* exporter,
                       RQX_ExportFormat format, short* finished) {
  RQ_FLOW("driveExport");
  // A session that does not start is not ended either: this return bypasses endSession and leaves
  // *finished as the caller set it.
  RQX_Status status = source->startSession(exporter, format);
  if (status != RQX_Success) return rqFlow.ret(status);
  bool managed = source->parms != nullptr &&
                 (source->parms->optionFlags & ZWX_PARM_STATUS_MANAGED) != 0;
  // One turn is one pass, with its own start and end at the status manager, inside a single
  // session. If the first two passes stop at the limit and the third does not, a managed job makes
  // three start and finish pairs and one endSession. The loop does not clear RQ_DS_LIMIT_REACHED
  // itself, so it relies on the pass to do so when the rows run out.
  for (;;) {
    if (managed) {
      RQExporterStatus* mgr = TheStatusMgr.get();
      if (mgr == nullptr) {
        RQ_TRACE_ALWAYS("TheStatusMgr pointer is NULL, unable to continue.");
        status = RQX_NoMemory;
        break;
      }
      status = mgr->exportHistoryStart(source->tableName);
      if (status != RQX_Success) {
        // Another export of the table is running: reporting this refusal as an end would
        // mark that export finished while it still runs.
        if (status == RQX_ExportInProgress) *finished = 1;
        // Leaves the loop, not the function, so the session opened above is still ended.
        break;
      }
      // This start is owed an end: by this pass, or by the entry point after a fault.
      *finished = 0;
    }
    if ((source->flags & RQ_DS_LIMIT_REACHED) && RQ_TRACE_ON(RQ_TRC_STATE))
      RQ_TRACE_ALWAYS("Redriving export, %s.%s, node %s", nz(source->applName),
                      nz(source->tableName), nz(source->originnode));
#ifdef ZWX_TEST_SEAMS
    // Sits after the start was reported and *finished set to 0, so the simulated fault leaves an
    // end owed and exercises the entry point's late report.
    if (rqTestTakeExportFault()) EXC1__Raise(0xDEAD0004u);
#endif
    int rows = 0;
    status = exporter->routeExportRequest(source, format, &rows);
    if (managed) {
      RQExporterStatus* mgr = TheStatusMgr.get();
      if (mgr != nullptr) mgr->exportHistoryFinish(source->tableName, status);
      *finished = 1;
    }
    // A failed pass ends the job even if the limit flag is set; only a successful one is followed
    // by another.
    if (status != RQX_Success || (source->flags & RQ_DS_LIMIT_REACHED) == 0) break;
  }
  RQX_Status ended = source->endSession();
  // The status of the passes takes precedence; a failure to end the session shows only when they
  // succeeded.
  if (status == RQX_Success) status = ended;
  return rqFlow.ret(status);
}

extern "C" ZWX_EXPORT RQX_Status ZWX_ExportHistory(
    unsigned int options, char* histfile, char* metafile, char* renamefile, char* applname,
    char* tablename, char* odbcDatasource, char* odbcTablename, char* originnode, char* parms,
    char* targetUserid, char* warehouseProxyAddr, char* ipNotifySocket, char* localLBHost,
    char* localMSVRName) {
  // -1 means no bound on the waits for the file's locks.
  return rqExportHistoryWithin(-1, options, histfile, metafile, renamefile, applname, tablename,
                               odbcDatasource, odbcTablename, originnode, parms, targetUserid,
                               warehouseProxyAddr, ipNotifySocket, localLBHost, localMSVRName);
}

RQX_Status rqExportHistoryWithin(long long lockWaitMs, unsigned int options, char* histfile,
                                 char* metafile, char* renamefile, char* applname,
                                 char* tablename, char* odbcDatasource, char* odbcTablename,
                                 char* originnode, char* parms, char* targetUserid,
                                 char* warehouseProxyAddr, char* ipNotifySocket,
                                 char* localLBHost, char* localMSVRName) {
  RQ_FLOW("ZWX_ExportHistory");
  // The inner braces fill the ExportCallArgs base in its declared order, and the remaining fields
  // take their defaults. All fourteen arguments are char*, so two swapped ones would compile
  // without complaint.
  ExportJob job = {{histfile, metafile, renamefile, applname, tablename, odbcDatasource,
                    odbcTablename, originnode, parms, targetUserid, warehouseProxyAddr,
                    ipNotifySocket, localLBHost, localMSVRName},
                   options};
  job.lockWaitMs = lockWaitMs;
  try {
    if (RQ_TRACE_ON(RQ_TRC_DETAIL))
      RQ_TRACE_ALWAYS(
          "Input parms: options=<0x%x>, histfile=<%s>, metafile=<%s>, renamefile=<%s>, "
          "\napplname=<%s>, tablename=<%s>, odbcDatasource=<%s>, \nodbcTablename=<%s>, "
          "originnode=<%s>, parms=<%s>, \ntargetUserid=<%s>, warehouseProxyAddr=<%s>, "
          "ipNotifySocket=<%s>, localLBHost=<%s>, localMSVRName=<%s>",
          options, nz(histfile), nz(metafile), nz(renamefile), nz(applname), nz(tablename),
          nz(odbcDatasource), nz(odbcTablename), nz(originnode), nz(parms), nz(targetUserid),
          nz(warehouseProxyAddr), nz(ipNotifySocket), nz(localLBHost), nz(localMSVRName));

    // Input that cannot name a table's history inside the history directory is refused
    // before anything (start-up included) is touched.
    if (histfile == nullptr || histfile[0] == '\0') {
      // Needed separately, because rqCheckHistoryFiles lets a null histfile pass.
      RQ_TRACE_ALWAYS("Required input parm histfile is invalid.");
      return rqFlow.ret(RQX_InvalidParameter);
    }
    if ((options & ZWX_OPT_STATUS_MANAGED) && !rqStatusTableKeyable(tablename)) {
      RQ_TRACE_ALWAYS("Required input parm tablename is invalid.");
      // The refusals return before the late report at the end of the function, so the status
      // manager hears nothing of a job that never began.
      return rqFlow.ret(RQX_InvalidParameter);
    }
    RQX_Status bad = rqCheckHistoryFiles(job);
    if (bad != RQX_Success) return rqFlow.ret(bad);

    // A fault inside runJob ends that call and control comes back here, with job still intact in
    // this function's frame.
    EXC1_Thread(EXC1_FRAME_ABEND, runJob, &job);
    if (!job.completed) {
      RQ_TRACE_ALWAYS("Abend detected");
      // Overwrites whatever status the last finished step had left, which could be RQX_Success.
      job.status = RQX_InternalError;
    }
    releaseJob(&job);
  } catch (...) {
    RQ_TRACE_ALWAYS("Abend detected");
    job.status = RQX_InternalError;
  }

  // Reached with finished at 0 when a fault struck between a pass's start and its end, and also
  // when the job failed before its first pass. The status manager then gets the final status,
  // RQX_InternalError after a fault. The manager is fetched again and may be null, for instance
  // when start-up failed.
  if ((options & ZWX_OPT_STATUS_MANAGED) && job.finished == 0) {
    RQExporterStatus* mgr = TheStatusMgr.get();
    if (mgr != nullptr && tablename != nullptr) {
      RQ_TRACE(RQ_TRC_DETAIL, "calling exportHistoryFinish for '%s', status %d", tablename,
               job.status);
      mgr->exportHistoryFinish(tablename, job.status);
    } else {
      RQ_TRACE_ALWAYS(
          "Unable to call exportHistoryFinish! TheStatusMgr: 0x%p, table 0x%p '%s', status %d",
          static_cast<void*>(mgr), static_cast<void*>(tablename), nz(tablename), job.status);
    }
  }
  return rqFlow.ret(job.status);
}
