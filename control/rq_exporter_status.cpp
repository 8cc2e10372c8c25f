/*
 * Keeps a status record for each reported table and decides when that table's history is exported.
 * Roll-off reports count up to a trigger, while pure event reports add rows and leave the decision
 * to a periodic timer; both end in queueExportRequest, which puts a private copy of the request on
 * a first-in, first-out queue. One worker thread takes the requests off and runs each export
 * without holding the queue's mutex. exportHistoryStart and exportHistoryFinish record the
 * progress. objectLock guards the records and queueMutex_ the queue; where both are needed,
 * objectLock is taken first.
 */
#include "control/rq_exporter_status.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "foundation/rq_global_parms.h"
#include "foundation/rq_timer.h"
#include "foundation/rq_trace.h"

RQ_TRACE_UNIT("zwxstat");

RQSingletonPtr<RQExporterStatus> TheStatusMgr;
RQX_Status initStatusMgrStatus = RQX_Success;
int initStatusMgrOnceGate = 0;

namespace {

const char* nz(const char* s) { return s != nullptr ? s : "NULL"; }

// BasicLockable view of a POSIX mutex, so that it is only ever taken through a guard.
class PthreadMutexRef {
 public:
  explicit PthreadMutexRef(pthread_mutex_t* m) : m_(m) {}
  void lock() { pthread_mutex_lock(m_); }
  void unlock() { pthread_mutex_unlock(m_); }

 private:
  pthread_mutex_t* m_;
};

bool isExporting(const _STATUSRECORD* rec) {
  // A queued table counts as exporting, which keeps further reports and timer pops from queueing
  // it a second time before the worker gets to it.
  return rec->exportState == RQ_EXPORT_QUEUED || rec->exportState == RQ_EXPORT_RUNNING;
}

// A report names a table a record can key; otherwise *lastStatus (when given) reads as an
// internal error.
bool reportable(const ZWX_ExportParms* parms, int32_t* lastStatus) {
  if (parms != nullptr && rqStatusTableKeyable(parms->tablename)) return true;
  if (lastStatus != nullptr) *lastStatus = RQX_InternalError;
  return false;
}

void useTrigger(_STATUSRECORD* rec, unsigned trigger) {
  // The latest report decides the trigger, and the counter is kept. With 3 roll-offs counted, a
  // change from 5 to 3 makes the table due at its next report.
  if (rec->rolloffTrigger == trigger) return;
  RQ_TRACE(RQ_TRC_STATE, "Using new trigger %d, old value was %d, table %s",
           static_cast<int>(trigger), static_cast<int>(rec->rolloffTrigger), rec->tableName);
  rec->rolloffTrigger = trigger;
}

// The ten pointer fields of a request record, in field order.
char** pointerField(ZWX_ExportParms* p, int i) {
  // The index must lie in 0 to 9, since the default branch answers for 9. copyExportParms uses
  // this order to measure the strings and to lay them out, so a new pointer field needs a case
  // here and a higher kPointerFields.
  switch (i) {
    case 0: return &p->histfile;
    case 1: return &p->metafile;
    case 2: return &p->renamefile;
    case 3: return &p->odbcDatasource;
    case 4: return &p->odbcTablename;
    case 5: return &p->parms;
    case 6: return &p->targetUserid;
    case 7: return &p->warehouseProxyAddr;
    case 8: return &p->ipNotifySocket;
    default: return &p->localLBHost;
  }
}
constexpr int kPointerFields = 10;

bool sameText(const char* a, const char* b) {
  // NULL matches only NULL; it differs from an empty text.
  if (a == nullptr || b == nullptr) return a == b;
  return strcmp(a, b) == 0;
}

const char* arrayArg(const char* s) { return s[0] != '\0' ? s : nullptr; }

#ifdef ZWX_TEST_SEAMS
std::atomic<RQWorkerExportFn> g_workerExport{nullptr};
std::atomic<unsigned> g_batchWait{0};
std::atomic<bool> g_failWorkerStart{false};
#endif

RQX_Status runExport(const ZWX_ExportParms* r) {
#ifdef ZWX_TEST_SEAMS
  RQWorkerExportFn fn = g_workerExport.load();
  if (fn != nullptr) return fn(r);
#endif
  // Empty arrays go as NULL: the host's NULL and "" are not told apart in the record.
  return ZWX_ExportHistory(r->options, r->histfile, r->metafile, r->renamefile,
                           const_cast<char*>(arrayArg(r->applname)),
                           const_cast<char*>(r->tablename), r->odbcDatasource, r->odbcTablename,
                           const_cast<char*>(arrayArg(r->originnode)), r->parms, r->targetUserid,
                           r->warehouseProxyAddr, r->ipNotifySocket, r->localLBHost,
                           const_cast<char*>(arrayArg(r->localMSVRName)));
}

int batchWaitSeconds() {
#ifdef ZWX_TEST_SEAMS
  unsigned w = g_batchWait.load();
  if (w != 0) return static_cast<int>(w);
#endif
  // If the global parameters cannot be created, gp stays NULL and the normal wait applies.
  if (TheGlobalParms == nullptr) initGlobalParms(nullptr);
  RQGlobalParameters* gp = TheGlobalParms.get();
  if (gp != nullptr && (gp->environmentFlags.load() & ZWX_ENV_EXPORT_DEBUG) != 0) {
    RQ_TRACE(RQ_TRC_STATE, "Overriding pure event export batch wait time to %d seconds",
             kBatchWaitDebugSeconds);
    return kBatchWaitDebugSeconds;
  }
  return kBatchWaitSeconds;
}

}  // namespace

#ifdef ZWX_TEST_SEAMS
void rqTestSetWorkerExport(RQWorkerExportFn fn) { g_workerExport.store(fn); }
void rqTestSetBatchWait(unsigned seconds) { g_batchWait.store(seconds); }
void rqTestFailWorkerStart(bool fail) { g_failWorkerStart.store(fail); }
#endif

uint16_t rqStatusTo16(long v) {
  // The record keeps the status in 16 bits. 12 stays 12, while -1 and 70000 both become 0xFFFF, so
  // that a value out of range cannot wrap round to a success code.
  return (v < 0 || v > 0xFFFF) ? 0xFFFF : static_cast<uint16_t>(v);
}

// ---- construction ------------------------------------------------------------------------

RQExporterStatus::RQExporterStatus() {
  // The mutex and the event must exist before the thread is created, because the worker uses both
  // as soon as it runs.
  pthread_mutex_init(&queueMutex_, nullptr);
  EVQ_InitEvent(&wakeEvent_);
  int rc = 0;
#ifdef ZWX_TEST_SEAMS
  if (g_failWorkerStart.load()) rc = EAGAIN;
#endif
  if (rc == 0) rc = pthread_create(&worker_, nullptr, clientExportThread, this);
  if (rc == 0) {
    // Nobody joins the thread; the destructor waits for workerExited_ instead.
    pthread_detach(worker_);
  } else {
    RQ_TRACE_ALWAYS("Unable to create warehouse thread, error code %u", static_cast<unsigned>(rc));
    // The manager still accepts reports without a worker, but queueExportRequest refuses on this
    // error. Setting the exit flag keeps the destructor from waiting for a thread that never ran.
    internalError_ = RQX_InternalError;
    workerExited_.store(true);
  }
}

RQExporterStatus::~RQExporterStatus() {
  // The worker looks at the quit flag only between requests, so the wait below lasts until an
  // export in progress has returned.
  stopExportThread();
  // The worker's last touch of the manager is its exit flag.
  while (!workerExited_.load(std::memory_order_acquire)) usleep(1000);
  {
    ZWX_LockGuard g(objectLock);
    for (_STATUSRECORD* r = first_; r != nullptr;) {
      _STATUSRECORD* next = r->next;
      // The timer goes before its record because its context points at the record's own table
      // name. A handle of 0 means that no timer was added.
      if (r->timer_handle != 0) RQTimer::deleteTimer(r->timer_handle);
      freeExportParms(r->exportParms);
      delete r;
      r = next;
    }
    first_ = last_ = nullptr;
  }
  {
    PthreadMutexRef m(&queueMutex_);
    std::lock_guard<PthreadMutexRef> g(m);
    // Requests that the worker had not taken when it quit are dropped here without being exported.
    for (ExportRecord* e = qFirst_; e != nullptr;) {
      ExportRecord* next = e->next;
      freeExportParms(e->parms);
      delete e;
      e = next;
    }
    qFirst_ = qLast_ = nullptr;
  }
  EVQ_DestroyEvent(&wakeEvent_);
  pthread_mutex_destroy(&queueMutex_);
}

namespace {
void initStatusMgrOnce(void*) {
  RQExporterStatus* m = RQCNEW(RQExporterStatus, "RQExporterStatus");
  if (m == nullptr) {
    RQ_TRACE_ALWAYS("Unable to allocate RQExporterStatus object!");
    return;
  }
  // Published only after the constructor has finished, so whoever finds the pointer set finds a
  // complete manager.
  TheStatusMgr = m;
}
}  // namespace

RQX_Status initStatusMgr() {
  rqRunOnce(&initStatusMgrOnceGate, initStatusMgrOnce);
  return initStatusMgrStatus;
}

void ZWX_stopStatusMgr() {
  RQExporterStatus* m = TheStatusMgr.get();
  if (m == nullptr) {
    RQ_TRACE_ALWAYS(" RQExporterStatus object is unavailable!");
    return;
  }
  m->stopExportThread();
}

// ---- records -----------------------------------------------------------------------------

int32_t RQExporterStatus::lastStatusOf(const _STATUSRECORD* rec) {
  // Without a record the caller reads an internal error, otherwise the status that the last
  // finished export left behind.
  return rec != nullptr ? static_cast<int32_t>(rec->exportStatus) : RQX_InternalError;
}

// Builds a record completely before it links it into the list. On any failure the half-built
// record is freed and NULL returned, with the reason in *status. The caller holds objectLock.
_STATUSRECORD* RQExporterStatus::newStatusRecord(unsigned trigger, unsigned char pureEvent,
                                                 const ZWX_ExportParms* parms,
                                                 RQX_Status* status) {
  *status = RQX_Success;
  const char* table = parms->tablename;
  _STATUSRECORD* rec = new (std::nothrow) _STATUSRECORD;
  if (rec == nullptr) {
    RQ_TRACE_ALWAYS("Unable to allocate StatusRecord structure, table %s", table);
    *status = RQX_NoMemory;
    return nullptr;
  }
  char object[65] = {};
  short objectLen = 0;
  convertTableToObject(table, static_cast<short>(strlen(table)), object, &objectLen);
  // The buffer holds 64 characters and a terminator. A length outside that range is treated as 0,
  // which leaves an empty object name.
  if (objectLen < 0 || objectLen > 64) objectLen = 0;
  object[objectLen] = '\0';
  if (strcmp(object, table) == 0)
    RQ_TRACE(RQ_TRC_STATE,
             "Warning: Unable to convert table %s to object name. DB table name may be wrong.",
             table);
  rec->pureEventType = pureEvent ? 1 : 0;
  rec->rolloffTrigger = trigger;
  memcpy(rec->tableName, table, strlen(table) + 1);  // keyable: at most 10 characters
  memcpy(rec->objectName, object, sizeof rec->objectName);
  // Only pure event records keep a copy of the request, because the timer that later queues them
  // has no caller to supply one. A roll-off report brings its own request when the table falls
  // due.
  if (pureEvent) {
    // calloc matters here: copyExportParms frees the target's old string block, which must
    // therefore start as NULL.
    rec->exportParms = static_cast<ZWX_ExportParms*>(calloc(1, sizeof(ZWX_ExportParms)));
    if (rec->exportParms == nullptr) {
      RQ_TRACE_ALWAYS("Unable to allocate export parms structure, table %s", table);
      *status = RQX_NoMemory;
    } else {
      *status = copyExportParms(parms, rec->exportParms);
    }
  }
  if (*status == RQX_Success) {
    *status = AddStatusRecord(rec);
    if (*status != RQX_Success)
      RQ_TRACE_ALWAYS("AddStatusRecord returned error %d for %s", *status, table);
  }
  if (*status != RQX_Success) {
    freeExportParms(rec->exportParms);
    delete rec;
    return nullptr;
  }
  return rec;
}

// Finds the table's record or creates it, with objectLock held by the caller. *status is written
// only when a record has to be created, so callers preset it to success. *created tells the pure
// event report that the record still needs its first timer.
_STATUSRECORD* RQExporterStatus::reportedRecord(unsigned trigger, unsigned char pureEvent,
                                                const ZWX_ExportParms* parms,
                                                RQX_Status* status, bool* created) {
  *created = false;
  _STATUSRECORD* rec = findStatusRecord(parms->tablename);
  if (rec != nullptr) {
    useTrigger(rec, trigger);
    return rec;
  }
  rec = newStatusRecord(trigger, pureEvent, parms, status);
  if (rec == nullptr)
    RQ_TRACE_ALWAYS("Unable to create new status record, error %d, for %s", *status,
                    parms->tablename);
  *created = rec != nullptr;
  return rec;
}

RQX_Status RQExporterStatus::AddStatusRecord(_STATUSRECORD* rec) {
  if (rec == nullptr) {
    RQ_TRACE_ALWAYS("Input record pointer is NULL, ignoring add request.");
    return RQX_InvalidParameter;
  }
  // New records go to the tail, so the list keeps the order in which tables were first reported.
  // The caller holds objectLock.
  rec->prev = last_;
  rec->next = nullptr;
  if (last_ != nullptr)
    last_->next = rec;
  else
    first_ = rec;
  last_ = rec;
  ++recordCount_;
  if (RQ_TRACE_ON(RQ_TRC_DETAIL)) {
    RQ_TRACE_ALWAYS("Added new status record: ");
    printStatusRecord(rec);
  }
  return RQX_Success;
}

_STATUSRECORD* RQExporterStatus::findStatusRecord(const char* table) {
  // Refusing an unusable name first keeps NULL away from strcmp. The caller must hold objectLock
  // for the search and for as long as it uses the record.
  if (!rqStatusTableKeyable(table)) return nullptr;
  for (_STATUSRECORD* r = first_; r != nullptr; r = r->next)
    if (strcmp(r->tableName, table) == 0) return r;
  return nullptr;
}

bool RQExporterStatus::snapshot(const char* table, _STATUSRECORD* out) {
  ZWX_LockGuard g(objectLock);
  _STATUSRECORD* r = findStatusRecord(table);
  if (r == nullptr) return false;
  *out = *r;
  // The list links and the request pointer are cleared because they are guarded by objectLock,
  // which is released on return. *out stays untouched when the table has no record.
  out->next = out->prev = nullptr;
  out->exportParms = nullptr;
  return true;
}

uint32_t RQExporterStatus::queuedRequests() {
  PthreadMutexRef m(&queueMutex_);
  std::lock_guard<PthreadMutexRef> g(m);
  // Counts waiting requests only; the one that the worker is exporting has already been taken off.
  return requestCount_;
}

// ---- reports -----------------------------------------------------------------------------

RQX_Status RQExporterStatus::exportHistoryStatus(unsigned trigger, ZWX_ExportParms* parms,
                                                 int32_t* lastStatus) {
  RQ_FLOW("exportHistoryStatus");
  if (!reportable(parms, lastStatus)) return rqFlow.ret(RQX_InvalidParameter);
  ZWX_LockGuard g(objectLock);
  RQX_Status status = RQX_Success;
  bool created = false;
  _STATUSRECORD* rec = reportedRecord(trigger, 0, parms, &status, &created);
  if (rec != nullptr) {
    // The counter also rises during an export. With a trigger of 3, the third report queues the
    // table and a fourth returns RQX_ExportInProgress. If that export fails, the counter stays at
    // 4 and the next report queues the table again; a success sets it back to 0.
    rec->rolloffCounter++;
    if (isExporting(rec)) {
      RQ_TRACE(RQ_TRC_STATE, "Export in-progress, state %d, table %s", rec->exportState,
               rec->tableName);
      status = RQX_ExportInProgress;
    } else if (rec->rolloffCounter >= rec->rolloffTrigger) {
      status = queueExportRequest(rec, parms);
    }
  }
  // Right after queueing this is still the result of the previous export, since the new one has
  // not finished.
  if (lastStatus != nullptr) *lastStatus = lastStatusOf(rec);
  if (rec != nullptr && RQ_TRACE_ON(RQ_TRC_DETAIL)) {
    RQ_TRACE_ALWAYS("At exit, table: %s", rec->tableName);
    printStatusRecord(rec);
  }
  return rqFlow.ret(status);
}

RQX_Status RQExporterStatus::exportHistoryStatusEVT(unsigned newRows, unsigned trigger,
                                                    ZWX_ExportParms* parms,
                                                    int32_t* lastStatus) {
  RQ_FLOW("exportHistoryStatusEVT");
  if (!reportable(parms, lastStatus)) return rqFlow.ret(RQX_InvalidParameter);
  ZWX_LockGuard g(objectLock);
  RQX_Status status = RQX_Success;
  bool created = false;
  _STATUSRECORD* rec = reportedRecord(trigger, 1, parms, &status, &created);
  // A new record already holds its copy of the request, so only the timer is missing. If adding it
  // fails, the record stays in the list and a later report tries again.
  if (created) {
    status = addEventTimer(rec);
  } else if (rec != nullptr) {
    if (rec->exportParms == nullptr) {
      RQ_TRACE_ALWAYS("Expected pointer for statusRec exportParms is NULL!");
      printStatusRecord(rec);
      status = RQX_InternalError;
    } else if (!compareExportParms(rec->exportParms, parms)) {
      status = copyExportParms(parms, rec->exportParms);
    }
  }
  if (status == RQX_Success && rec != nullptr) {
    // The timer is suspended once a request has been queued, so the first report of new rows after
    // that sets it going again.
    if (!rec->timer_running)
      // A record whose first timer could not be added gets one now.
      status = rec->timer_handle == 0 ? addEventTimer(rec) : resumeEventTimer(rec);
    // Rows are added only when the steps above succeeded; a report that returns an error leaves
    // the count as it was.
    rec->batch_rowcnt += newRows;
  }
  if (lastStatus != nullptr) *lastStatus = lastStatusOf(rec);
  if (rec != nullptr && RQ_TRACE_ON(RQ_TRC_DETAIL)) {
    RQ_TRACE_ALWAYS("Before exit, object: %s, status %d", rec->objectName, status);
    printStatusRecord(rec);
  }
  return rqFlow.ret(status);
}

// ---- timers ------------------------------------------------------------------------------

RQX_Status RQExporterStatus::addEventTimer(_STATUSRECORD* rec) {
  int wait = batchWaitSeconds();
  if (TheTimerManager == nullptr) {
    RQ_TRACE_ALWAYS("Error: TheTimerManager pointer is NULL! Unable to access timer.");
    return RQX_NoMemory;
  }
  unsigned handle = 0;
  // The timer is handed the table name and not the record, so that eventTimerExpired looks the
  // record up again under objectLock. The name lies inside the record, which must therefore
  // outlive the timer.
  RQTimerStatus ts = RQTimer::addTimer(export_EVT_handler, static_cast<unsigned>(wait), -1,
                                       rec->tableName, ZWX_TIMER_PERIODIC,
                                       "Export Status Record", &handle);
  if (ts != RQTimer_Success) {
    RQ_TRACE_ALWAYS("addTimer for %s returned error %d", rec->tableName, static_cast<int>(ts));
    return RQX_InternalError;
  }
  rec->timer_handle = handle;
  rec->timer_running = 1;
  RQ_TRACE(RQ_TRC_STATE, "Added event timer, handle %u, interval %d, for %s", handle, wait,
           rec->tableName);
  return RQX_Success;
}

RQX_Status RQExporterStatus::suspendEventTimer(_STATUSRECORD* rec) {
  if (TheTimerManager == nullptr) {
    RQ_TRACE_ALWAYS("Error: TheTimerManager pointer is NULL! Unable to access timer.");
    // Without a timer manager there is nothing to stop, so this counts as success and the queued
    // export is not reported as failed.
    return RQX_Success;
  }
  RQTimerStatus ts = RQTimer::suspendTimer(rec->timer_handle);
  if (ts != RQTimer_Success) {
    RQ_TRACE_ALWAYS("suspendTimer returned error %d, handle %u", static_cast<int>(ts),
                    rec->timer_handle);
    return RQX_InternalError;
  }
  // The flag changes only after the timer call succeeded, so a failed suspend leaves the record
  // marked as running.
  rec->timer_running = 0;
  return RQX_Success;
}

RQX_Status RQExporterStatus::resumeEventTimer(_STATUSRECORD* rec) {
  if (TheTimerManager == nullptr) return RQX_Success;
  RQTimerStatus ts = RQTimer::resumeTimer(rec->timer_handle);
  if (ts != RQTimer_Success) {
    RQ_TRACE_ALWAYS("resumeTimer returned error %d, handle %u for %s", static_cast<int>(ts),
                    rec->timer_handle, rec->objectName);
    return RQX_InternalError;
  }
  rec->timer_running = 1;
  RQ_TRACE(RQ_TRC_STATE, "Restarted timer %u for %s", rec->timer_handle, rec->objectName);
  return RQX_Success;
}

RQX_Status RQExporterStatus::eventTimerExpired(const char* table) {
  RQ_FLOW("eventTimerExpired");
  RQ_TRACE(RQ_TRC_DETAIL, "Timer thread expired for %s", nz(table));
  ZWX_LockGuard g(objectLock);
  _STATUSRECORD* rec = findStatusRecord(table);
  if (rec == nullptr) {
    RQ_TRACE_ALWAYS("Expected status record not found for table %s", nz(table));
    return rqFlow.ret(RQX_InternalError);
  }
  RQX_Status status = RQX_Success;
  // The timer is left as it is here, so the table is looked at again at a later pop. The row count
  // is kept too.
  if (isExporting(rec)) {
    RQ_TRACE(RQ_TRC_STATE, "Export in-progress, state %d, object %s", rec->exportState,
             rec->objectName);
    status = RQX_ExportInProgress;
  } else if (rec->exportParms == nullptr) {
    RQ_TRACE_ALWAYS("Expected pointer statusRec exportParms is NULL");
    printStatusRecord(rec);
    status = RQX_InternalError;
  } else {
    // The timer stops only once the request is on the queue: a failed queue leaves it running,
    // so the table is tried again at the next pop.
    status = queueExportRequest(rec, rec->exportParms);
    if (status == RQX_Success) {
      // The rows counted so far belong to the request just queued. Later reports start again from
      // 0 and resume the timer that is suspended next.
      rec->batch_rowcnt = 0;
      status = suspendEventTimer(rec);
    }
  }
  if (RQ_TRACE_ON(RQ_TRC_DETAIL)) {
    RQ_TRACE_ALWAYS("Before exit, object: %s", rec->objectName);
    printStatusRecord(rec);
  }
  return rqFlow.ret(status);
}

void export_EVT_handler(void* context) {
  if (context == nullptr) {
    RQ_TRACE_ALWAYS("Input parm pointer is NULL, unable to continue.");
    return;
  }
  RQExporterStatus* m = TheStatusMgr.get();
  if (m == nullptr) {
    RQ_TRACE_ALWAYS("TheStatusMgr pointer is NULL, unable to continue.");
    return;
  }
  m->eventTimerExpired(static_cast<const char*>(context));
}

// ---- queue -------------------------------------------------------------------------------

RQX_Status RQExporterStatus::queueExportRequest(_STATUSRECORD* rec, const ZWX_ExportParms* parms) {
  // Set when the worker thread could not be created. Requests would otherwise pile up with nobody
  // to take them.
  if (internalError_ != 0) {
    RQ_TRACE_ALWAYS("Export for %s aborted due to internal error.", rec->tableName);
    return RQX_InternalError;
  }
  // The queue needs its own copy: the caller's strings may be gone after the report, and a later
  // report may replace the request stored in the record while this one waits.
  ZWX_ExportParms* copy = static_cast<ZWX_ExportParms*>(calloc(1, sizeof(ZWX_ExportParms)));
  if (copy == nullptr) {
    RQ_TRACE_ALWAYS("Unable to allocate ZWX_ExportParms structure for %s", rec->tableName);
    return RQX_NoMemory;
  }
  RQX_Status status = copyExportParms(parms, copy);
  if (status == RQX_Success) {
    RQ_TRACE(RQ_TRC_DETAIL, "Queue export request for  %s", rec->tableName);
    status = Enqueue(copy);
  }
  if (status != RQX_Success) {
    // Until Enqueue succeeds the copy belongs to this method; afterwards it belongs to the queue
    // and is freed by the worker or the destructor.
    freeExportParms(copy);
    return status;
  }
  // The worker may already have taken the request by now. exportHistoryStart needs objectLock,
  // which the caller of this method still holds, so it cannot mark the table as running before
  // this line and then be overwritten.
  rec->exportState = RQ_EXPORT_QUEUED;
  return RQX_Success;
}

// Takes over parms only on success; after RQX_NoMemory the caller still has to free it.
RQX_Status RQExporterStatus::Enqueue(ZWX_ExportParms* parms) {
  ExportRecord* e = new (std::nothrow) ExportRecord;
  if (e == nullptr) {
    RQ_TRACE_ALWAYS("Unable to allocate ExportRecord structure, table %s", parms->tablename);
    return RQX_NoMemory;
  }
  e->parms = parms;
  PthreadMutexRef m(&queueMutex_);
  std::lock_guard<PthreadMutexRef> g(m);
  e->prev = qLast_;
  if (qLast_ != nullptr)
    qLast_->next = e;
  else
    qFirst_ = e;
  qLast_ = e;
  ++requestCount_;
  RQ_TRACE(RQ_TRC_DETAIL, "Add request to chain, table %s, total reqs: %d", parms->tablename,
           static_cast<int>(requestCount_));
  // Posted after the request is linked, so a worker woken by it finds the queue filled once it
  // gets the mutex.
  EVQ_PostEvent(&wakeEvent_, lastWake_.load());
  return RQX_Success;
}

// ---- start and end of an export ------------------------------------------------------------

RQX_Status RQExporterStatus::exportHistoryStart(const char* table) {
  RQ_FLOW("exportHistoryStart");
  if (table == nullptr || table[0] == '\0') {
    RQ_TRACE(RQ_TRC_DETAIL, "Input parm table is NULL.");
    return rqFlow.ret(RQX_InvalidParameter);
  }
  if (!rqStatusTableKeyable(table)) return rqFlow.ret(RQX_InvalidParameter);
  ZWX_LockGuard g(objectLock);
  _STATUSRECORD* rec = findStatusRecord(table);
  if (rec == nullptr) {
    RQ_TRACE_ALWAYS("No export status record found for table %s", table);
    return rqFlow.ret(RQX_NotFound);
  }
  // A running table may be started again only when its last status is RQX_ExportLimitReached, the
  // case in which exportHistoryFinish leaves it in the running state.
  if (rec->exportState == RQ_EXPORT_RUNNING && rec->exportStatus != RQX_ExportLimitReached) {
    RQ_TRACE(RQ_TRC_STATE, "Export in-progress, table %s", table);
    return rqFlow.ret(RQX_ExportInProgress);
  }
  rec->exportState = RQ_EXPORT_RUNNING;
  return rqFlow.ret(RQX_Success);
}

RQX_Status RQExporterStatus::exportHistoryFinish(const char* table, long status) {
  RQ_FLOW("exportHistoryFinish");
  if (table == nullptr) {
    RQ_TRACE(RQ_TRC_DETAIL, "Input parm table_name is NULL.");
    return rqFlow.ret(RQX_InvalidParameter);
  }
  ZWX_LockGuard g(objectLock);
  _STATUSRECORD* rec = findStatusRecord(table);
  if (rec == nullptr) {
    RQ_TRACE_ALWAYS("Unable to update export status. No status record found for %s", table);
    return rqFlow.ret(RQX_NotFound);
  }
  RQX_Status result = RQX_Success;
  // The stored value is cut to 16 bits, so the branches below test the full status and not the
  // stored one.
  rec->exportStatus = rqStatusTo16(status);
  if (status == RQX_Success) {
    rec->exportState = RQ_EXPORT_SUCCEEDED;
    // Only roll-off tables fall due by this counter. Roll-offs counted while the export ran are
    // cleared as well.
    if (!rec->pureEventType) rec->rolloffCounter = 0;
  } else if (status == RQX_ExportLimitReached) {
    // Staying in the running state keeps reports from queueing the table, while exportHistoryStart
    // still lets the export go on.
    rec->exportState = RQ_EXPORT_RUNNING;
  } else {
    rec->exportState = RQ_EXPORT_FAILED;
    // The timer was suspended when the request was queued. Resuming it here retries the table at a
    // later pop even if no new rows are reported. A failed roll-off table keeps its counter and is
    // retried at its next report.
    if (rec->pureEventType && !rec->timer_running) result = resumeEventTimer(rec);
  }
  if (RQ_TRACE_ON(RQ_TRC_DETAIL)) {
    RQ_TRACE_ALWAYS("Status record updated: ");
    printStatusRecord(rec);
  }
  return rqFlow.ret(result);
}

// ---- worker ------------------------------------------------------------------------------

RQX_Status RQExporterStatus::stopExportThread() {
  ZWX_LockGuard g(objectLock);
  // The flag is set before the event is posted, so a worker woken from its wait sees it. This only
  // asks for the stop; waiting for the end is left to the destructor.
  quit_.store(1);
  EVQ_PostEvent(&wakeEvent_, lastWake_.load());
  return RQX_Success;
}

void RQExporterStatus::runWorker() {
  PthreadMutexRef m(&queueMutex_);
  std::unique_lock<PthreadMutexRef> q(m);
  // The flag is tested before each request, so a stop lets the current export finish but leaves
  // the rest of the queue alone.
  while (quit_.load() == 0) {
    if (qFirst_ == nullptr) {
      // The mutex is released for the wait, because Enqueue needs it to add the request that ends
      // the wait.
      q.unlock();
      int value = 0;
      vtlvmwfe(&wakeEvent_, &value);
      q.lock();
      // Posters pass this value to EVQ_PostEvent. A wake-up may mean a request or a stop, so the
      // loop goes back to test both.
      lastWake_.store(static_cast<uint32_t>(value));
      continue;
    }
    ExportRecord* e = qFirst_;
    qFirst_ = e->next;
    if (qFirst_ != nullptr)
      qFirst_->prev = nullptr;
    else
      qLast_ = nullptr;
    --requestCount_;
    RQ_TRACE(RQ_TRC_DETAIL, "Removed req for table %s, total reqs: %d", e->parms->tablename,
             static_cast<int>(requestCount_));
    // From here the request is off the queue and belongs to the worker alone. Exporting without
    // the mutex lets reports queue other tables meanwhile and keeps a slow export from blocking
    // them.
    q.unlock();
    RQX_Status status = runExport(e->parms);
    RQ_TRACE(RQ_TRC_STATE, "ZWX_ExportHistory returned final status %d", status);
    freeExportParms(e->parms);
    delete e;
    q.lock();
  }
  int left = static_cast<int>(requestCount_);
  q.unlock();
  RQ_TRACE_ALWAYS("Exiting function clientExportThread, quit: %d, requests on queue: %d",
                  static_cast<int>(quit_.load()), left);
  // The release store pairs with the acquire load in the destructor, which may destroy the manager
  // as soon as it sees the flag. Nothing after this line may touch a member.
  workerExited_.store(true, std::memory_order_release);
}

void* clientExportThread(void* manager) {
  if (manager == nullptr) {
    RQ_TRACE_ALWAYS("Invalid input RQExporterStatus object pointer, exiting warehouse thread!");
    return nullptr;
  }
  static_cast<RQExporterStatus*>(manager)->runWorker();
  return nullptr;
}

// ---- request records ---------------------------------------------------------------------

RQX_Status RQExporterStatus::copyExportParms(const ZWX_ExportParms* from, ZWX_ExportParms* to) {
  if (from == nullptr || to == nullptr) {
    RQ_TRACE_ALWAYS("Invalid input parm, unable to continue.");
    return RQX_InvalidParameter;
  }
  // The cast is needed only because pointerField hands out writable slots; the source is read and
  // not changed.
  ZWX_ExportParms* src = const_cast<ZWX_ExportParms*>(from);
  // The block is sized by the strings themselves; a length that cannot hold them is refused.
  size_t need = 0;
  for (int i = 0; i < kPointerFields; ++i) {
    const char* s = *pointerField(src, i);
    if (s != nullptr) need += strlen(s) + 1;
  }
  // Two strings of 5 and 9 characters need 6 + 10 = 16 bytes, so a length of 15 is refused. A
  // larger length is accepted and leaves spare zero bytes at the end of the block.
  if (from->parms_buff_len == 0 || need > from->parms_buff_len) {
    RQ_TRACE_ALWAYS("Input parms_buff_len is invalid, unable to store parms for %s",
                    from->tablename);
    return RQX_InvalidParameter;
  }
  char* block = static_cast<char*>(calloc(1, from->parms_buff_len));
  if (block == nullptr) {
    RQ_TRACE_ALWAYS("Unable to allocate export parms storage, table %s", from->tablename);
    return RQX_NoMemory;
  }
  // The result is built in a local record, so a refusal or a failed allocation above leaves the
  // target with its old request intact.
  ZWX_ExportParms copy;
  memcpy(&copy, from, sizeof copy);  // options, lengths and the four arrays
  copy.parms_buff = block;
  char* pos = block;
  for (int i = 0; i < kPointerFields; ++i) {
    const char* s = *pointerField(src, i);
    if (s == nullptr) {
      *pointerField(&copy, i) = nullptr;
      continue;
    }
    // The strings are packed one after the other with their terminators: "a.hst" takes bytes 0 to
    // 5 and the next string starts at offset 6.
    size_t n = strlen(s) + 1;
    memcpy(pos, s, n);
    *pointerField(&copy, i) = pos;
    pos += n;
  }
  // The arrays are terminated within their bounds whatever the source held.
  copy.applname[sizeof copy.applname - 1] = '\0';
  copy.tablename[sizeof copy.tablename - 1] = '\0';
  copy.originnode[sizeof copy.originnode - 1] = '\0';
  copy.localMSVRName[sizeof copy.localMSVRName - 1] = '\0';
  // The old block is released only now that the new one is complete. The target must therefore be
  // zeroed or filled by an earlier copy, never raw memory.
  free(to->parms_buff);
  memcpy(to, &copy, sizeof copy);
  return RQX_Success;
}

unsigned char RQExporterStatus::compareExportParms(const ZWX_ExportParms* a,
                                                   const ZWX_ExportParms* b) {
  // Two missing requests count as equal, one missing request as different.
  if (a == nullptr || b == nullptr) return a == b;
  return a->parms_buff_len == b->parms_buff_len && a->options == b->options &&
         sameText(a->histfile, b->histfile) && sameText(a->metafile, b->metafile) &&
         sameText(a->warehouseProxyAddr, b->warehouseProxyAddr);
}

void RQExporterStatus::freeExportParms(ZWX_ExportParms* p) {
  if (p == nullptr) return;
  // The strings lie inside this one block and must not be freed singly. Both the block and the
  // record come from calloc, so free is the matching call.
  free(p->parms_buff);
  free(p);
}

void RQExporterStatus::printStatusRecord(const _STATUSRECORD* rec) {
  if (rec == nullptr) {
    RQ_TRACE_ALWAYS("Input StatusRecord is NULL");
    return;
  }
  // Stays empty for a record without a stored request. snprintf cuts a longer text to fit and
  // still terminates it.
  char tail[1024] = "";
  const ZWX_ExportParms* p = rec->exportParms;
  if (p != nullptr)
    snprintf(tail, sizeof tail,
             "options: 0x%X, filename: %s, applname: %s, tablename: %s, \noriginnode: %s, "
             "warehouseProxyAddr: %s, ipSocket: %s, localLBHost: %s, localMSVRName: %s",
             p->options, nz(p->histfile), p->applname, p->tablename, p->originnode,
             nz(p->warehouseProxyAddr), nz(p->ipNotifySocket), nz(p->localLBHost),
             p->localMSVRName);
  RQ_TRACE_ALWAYS(
      "\nStatus Record: tableName: %s, objectName: %s, \nexportState: %d, exportStatus: %d, "
      "rolloffTrigger: %u, rolloffCounter: %u, \npureEventType: %d, timer_running: %d, "
      "batch_rowcnt: %u, timer_handle: %u, exportParms: %p %s",
      rec->tableName, rec->objectName, rec->exportState, static_cast<int>(rec->exportStatus),
      rec->rolloffTrigger, rec->rolloffCounter, rec->pureEventType, rec->timer_running,
      rec->batch_rowcnt, rec->timer_handle, static_cast<const void*>(p), tail);
}
