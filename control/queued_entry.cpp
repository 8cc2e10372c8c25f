// The queued entry points: they only report a table's roll-off or new rows to the status
// manager, which queues the export when the table is due.
#include <string.h>

#include "control/export_driver.h"
#include "control/rq_client_init.h"
#include "control/rq_exporter_status.h"
#include "foundation/rq_trace.h"
#include "zwx_client.h"

RQ_TRACE_UNIT("zwxqent");

namespace {

// Looks at no more than max + 1 characters, which is enough to tell a fitting text from a longer
// one: with max 8, a text of 50 characters yields 9 and fails. NULL fits because copyArray then
// copies nothing.
bool fits(const char* s, int max) {
  return s == nullptr || strnlen(s, static_cast<size_t>(max) + 1) <= static_cast<size_t>(max);
}

void copyArray(char* out, const char* s) {
  // NULL and empty text leave the target alone, so the array must already be zeroed, as
  // fillRequest does with its memset.
  if (s != nullptr && s[0] != '\0') memcpy(out, s, strlen(s) + 1);  // length checked
}

// Checks the host's arguments and fills the caller's record; RQX_InvalidParameter with a
// trace for input the record cannot hold or that names a file outside the history directory.
RQX_Status fillRequest(unsigned options, const ExportCallArgs& a, ZWX_ExportParms* p) {
  // The table name is checked first because the later traces print it.
  if (!rqStatusTableKeyable(a.tablename)) {
    RQ_TRACE_ALWAYS("Required input parm tablename is invalid.");
    return RQX_InvalidParameter;
  }
  if (a.histfile == nullptr || a.histfile[0] == '\0') {
    RQ_TRACE_ALWAYS("Required input parm histfile is invalid, table %s", a.tablename);
    return RQX_InvalidParameter;
  }
  // Over-long names are refused, not cut. The table name is not listed here because the keyable
  // check above already bounds it.
  struct Limit {
    const char* name;
    const char* value;
    int max;
  } limits[] = {{"applname", a.applname, kParmsApplNameMax},
                {"originnode", a.originnode, kParmsNodeNameMax},
                {"localMSVRName", a.localMSVRName, kParmsNodeNameMax}};
  for (const Limit& l : limits)
    if (!fits(l.value, l.max)) {
      RQ_TRACE_ALWAYS("Input parm %s is longer than %d characters, table %s", l.name, l.max,
                      a.tablename);
      return RQX_InvalidParameter;
    }
  RQX_Status bad = rqCheckHistoryFiles(a);
  if (bad != RQX_Success) return bad;

  // The record is written only once every check has passed, so after a refusal the caller must not
  // read it. Zeroing also gives the array copies their empty default and starts parms_buff_len at
  // 0 for the sum below.
  memset(p, 0, sizeof *p);
  p->options = options;
  // The pointers still refer to the host's strings. That is enough for the length of the call,
  // since the status manager copies the strings before it stores or queues a request.
  p->histfile = a.histfile;
  p->metafile = a.metafile;
  p->renamefile = a.renamefile;
  p->odbcDatasource = a.odbcDatasource;
  p->odbcTablename = a.odbcTablename;
  p->parms = a.parms;
  p->targetUserid = a.targetUserid;
  p->warehouseProxyAddr = a.warehouseProxyAddr;
  p->ipNotifySocket = a.ipNotifySocket;
  p->localLBHost = a.localLBHost;
  copyArray(p->applname, a.applname);
  copyArray(p->tablename, a.tablename);
  copyArray(p->originnode, a.originnode);
  copyArray(p->localMSVRName, a.localMSVRName);
  // Adds up the ten strings with their terminators; a histfile of "a.hst" alone gives 6.
  // copyExportParms refuses a length of 0 or one too small for the strings, so a pointer field
  // added to the record must be added here too.
  for (const char* s : {p->histfile, p->metafile, p->renamefile, p->odbcDatasource,
                        p->odbcTablename, p->parms, p->targetUserid, p->warehouseProxyAddr,
                        p->ipNotifySocket, p->localLBHost})
    if (s != nullptr) p->parms_buff_len += static_cast<uint32_t>(strlen(s) + 1);
  return RQX_Success;
}

// Both queued entry points; pureEvent selects the report.
RQX_Status report(bool pureEvent, unsigned count, unsigned options, const ExportCallArgs& a,
                  RQX_Status* pStatus) {
  // Bad input is refused before start-up, so that it touches nothing.
  options |= ZWX_OPT_STATUS_MANAGED;
  // A trigger of 0 would make a table due at each roll-off report, because its counter is then at
  // or above the trigger from the start.
  if (count == 0) {
    if (pureEvent)
      RQ_TRACE(RQ_TRC_STATE, "Input parm new_row_cnt is 0, nothing to do.");
    else
      RQ_TRACE(RQ_TRC_STATE, "Input parm rolloff_trigger is invalid.");
    return RQX_InvalidParameter;
  }
  ZWX_ExportParms request;
  RQX_Status status = fillRequest(options, a, &request);
  if (status != RQX_Success) return status;
  status = initClient(options, 0, nullptr);
  if (status != RQX_Success) return status;
  RQExporterStatus* mgr = TheStatusMgr.get();
  // Start-up can succeed without a manager: initStatusMgrOnce only traces a failed allocation, and
  // initClientOnce does not look at the result of initStatusMgr.
  if (mgr == nullptr) return RQX_NoMemory;
  int32_t last = RQX_Success;
  // Pure event reports pass a trigger of 0 because a timer, not a roll-off count, decides when
  // their table is due.
  status = pureEvent ? mgr->exportHistoryStatusEVT(count, 0, &request, &last)
                     : mgr->exportHistoryStatus(count, &request, &last);
  // Copied as 32 bits: a saturated 0xFFFF is no enumerator of RQX_Status.
  static_assert(sizeof(RQX_Status) == sizeof(int32_t), "RQX_Status is 32 bits");
  // The return value tells how this report went, while *pStatus receives the status stored for the
  // table's last export. The early returns above leave *pStatus untouched.
  if (pStatus != nullptr) memcpy(pStatus, &last, sizeof last);
  return status;
}

}  // namespace

extern "C" ZWX_EXPORT RQX_Status ZWX_ExportHistoryThread(
    unsigned int rolloff_trigger, unsigned int options, char* histfile, char* metafile,
    char* renamefile, char* applname, char* tablename, char* odbcDatasource,
    char* odbcTablename, char* originnode, char* parms, char* targetUserid,
    char* warehouseProxyAddr, char* ipNotifySocket, char* localLBHost, char* localMSVRName,
    RQX_Status* pStatus) {
  RQ_FLOW("ZWX_ExportHistoryThread");
  try {
    ExportCallArgs a = {histfile,      metafile,       renamefile,   applname,
                        tablename,     odbcDatasource, odbcTablename, originnode,
                        parms,         targetUserid,   warehouseProxyAddr, ipNotifySocket,
                        localLBHost,   localMSVRName};
    return rqFlow.ret(report(false, rolloff_trigger, options, a, pStatus));
  } catch (...) {
    // An exception must not cross the C interface into the host, so it ends here as an internal
    // error.
    RQ_TRACE_ALWAYS("Abend detected");
    return rqFlow.ret(RQX_InternalError);
  }
}

extern "C" ZWX_EXPORT RQX_Status ZWX_ExportHistoryThreadEVT(
    unsigned int new_row_cnt, unsigned int /*trigger: not used*/, unsigned int options,
    char* histfile, char* metafile, char* renamefile, char* applname, char* tablename,
    char* odbcDatasource, char* odbcTablename, char* originnode, char* parms,
    char* targetUserid, char* warehouseProxyAddr, char* ipNotifySocket, char* localLBHost,
    char* localMSVRName, RQX_Status* pStatus) {
  RQ_FLOW("ZWX_ExportHistoryThreadEVT");
  try {
    ExportCallArgs a = {histfile,      metafile,       renamefile,   applname,
                        tablename,     odbcDatasource, odbcTablename, originnode,
                        parms,         targetUserid,   warehouseProxyAddr, ipNotifySocket,
                        localLBHost,   localMSVRName};
    return rqFlow.ret(report(true, new_row_cnt, options, a, pStatus));
  } catch (...) {
    RQ_TRACE_ALWAYS("Abend detected");
    return rqFlow.ret(RQX_InternalError);
  }
}
