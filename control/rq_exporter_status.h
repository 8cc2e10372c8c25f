// RQExporterStatus: the export status manager. It keeps one status record per table reported
// through the queued entry points, decides when a table is due (roll-off count reached, or the
// batch timer of a pure-event table popped), queues a copy of the table's export request and
// runs the queue, oldest first, on its one worker thread through ZWX_ExportHistory.
//
// Locks, in this order: the manager lock (objectLock: records, timers, quit), then the queue
// mutex (queue and request count), then the wake event's mutex. Timer calls are made under the
// manager lock; the timer handler takes it. The worker never holds either lock during an
// export, whose start and finish reports take the manager lock.
//
// The manager lives for the life of the process; records are never removed. A request copy
// belongs to its queue element, then to the worker, which frees both after the export.
#ifndef ZWX_CONTROL_RQ_EXPORTER_STATUS_H
#define ZWX_CONTROL_RQ_EXPORTER_STATUS_H

#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "foundation/evq_event.h"
#include "foundation/rq_once.h"
#include "history/rq_exporter_attribute.h"
#include "zwx_client.h"
#include "zwx_status.h"

// Longest table name a status record keys (the record's own array holds 11 bytes).
constexpr int kStatusTableNameMax = 10;
// A table name a record can key: not empty, at most kStatusTableNameMax characters.
inline bool rqStatusTableKeyable(const char* table) {
  return table != nullptr && table[0] != '\0' &&
         strnlen(table, kStatusTableNameMax + 1) <= static_cast<size_t>(kStatusTableNameMax);
}
// Longest texts the request record's arrays hold.
constexpr int kParmsApplNameMax = 10;
constexpr int kParmsNodeNameMax = 39;

// Batch waits of pure-event tables (seconds).
constexpr int kBatchWaitSeconds = 1800;
constexpr int kBatchWaitDebugSeconds = 300;

enum RQExportState : int16_t {
  RQ_EXPORT_NEW = 0,
  RQ_EXPORT_QUEUED = 1,
  RQ_EXPORT_RUNNING = 2,
  RQ_EXPORT_SUCCEEDED = 3,
  RQ_EXPORT_FAILED = 4,
};

struct _STATUSRECORD {
  _STATUSRECORD* next = nullptr;
  _STATUSRECORD* prev = nullptr;
  int16_t exportState = RQ_EXPORT_NEW;
  // The last finished export's status; values that do not fit 16 bits are kept as 0xFFFF so
  // that a failure never reads back as success.
  uint16_t exportStatus = 0;
  int16_t pureEventType = 0;
  int16_t timer_running = 0;
  uint32_t rolloffTrigger = 0;
  uint32_t rolloffCounter = 0;
  uint32_t batch_rowcnt = 0;
  uint32_t timer_handle = 0;
  char tableName[11] = {};
  char objectName[65] = {};
  ZWX_ExportParms* exportParms = nullptr;  // pure-event records: the latest request
};

struct ExportRecord {
  ExportRecord* next = nullptr;
  ExportRecord* prev = nullptr;
  ZWX_ExportParms* parms = nullptr;  // owned
};

class RQExporterStatus : public RQExporterAttribute, public virtual RQExporterBase {
 public:
  RQExporterStatus();
  ~RQExporterStatus() override;

  // lastStatus receives the table's last export status as a plain 32-bit value: a status kept
  // as 0xFFFF is not one of RQX_Status's enumerators.
  RQX_Status exportHistoryStatus(unsigned trigger, ZWX_ExportParms* parms, int32_t* lastStatus);
  RQX_Status exportHistoryStatusEVT(unsigned newRows, unsigned trigger, ZWX_ExportParms* parms,
                                    int32_t* lastStatus);
  RQX_Status exportHistoryStart(const char* table);
  // status is the export's status as the proxy or the driver gave it (any 32-bit value).
  RQX_Status exportHistoryFinish(const char* table, long status);
  RQX_Status eventTimerExpired(const char* table);
  RQX_Status stopExportThread();

  // The worker's loop (clientExportThread runs it).
  void runWorker();

  // Copy and compare of request records (a copy packs every string into one block).
  static RQX_Status copyExportParms(const ZWX_ExportParms* from, ZWX_ExportParms* to);
  static unsigned char compareExportParms(const ZWX_ExportParms* a, const ZWX_ExportParms* b);
  static void freeExportParms(ZWX_ExportParms* p);  // the block and the record (malloc'd)
  static void printStatusRecord(const _STATUSRECORD* rec);

  // A snapshot of a table's record, taken under the manager lock (tests, tools).
  bool snapshot(const char* table, _STATUSRECORD* out);
  uint32_t queuedRequests();

  RQExporterStatus(const RQExporterStatus&) = delete;
  RQExporterStatus& operator=(const RQExporterStatus&) = delete;

 private:
  _STATUSRECORD* newStatusRecord(unsigned trigger, unsigned char pureEvent,
                                 const ZWX_ExportParms* parms, RQX_Status* status);
  // The reported table's record, found (its trigger updated) or made (*created); NULL with
  // *status when none could be made. Manager lock held.
  _STATUSRECORD* reportedRecord(unsigned trigger, unsigned char pureEvent,
                                const ZWX_ExportParms* parms, RQX_Status* status,
                                bool* created);
  RQX_Status AddStatusRecord(_STATUSRECORD* rec);
  _STATUSRECORD* findStatusRecord(const char* table);
  RQX_Status queueExportRequest(_STATUSRECORD* rec, const ZWX_ExportParms* parms);
  RQX_Status Enqueue(ZWX_ExportParms* parms);
  RQX_Status addEventTimer(_STATUSRECORD* rec);
  RQX_Status suspendEventTimer(_STATUSRECORD* rec);
  RQX_Status resumeEventTimer(_STATUSRECORD* rec);
  static int32_t lastStatusOf(const _STATUSRECORD* rec);

  // Records (manager lock).
  _STATUSRECORD* first_ = nullptr;
  _STATUSRECORD* last_ = nullptr;
  uint32_t recordCount_ = 0;
  // Requests (queue mutex).
  ExportRecord* qFirst_ = nullptr;
  ExportRecord* qLast_ = nullptr;
  uint32_t requestCount_ = 0;

  pthread_t worker_{};
  pthread_mutex_t queueMutex_;
  EVQ_Event wakeEvent_;
  std::atomic<uint32_t> lastWake_{0};  // carries no meaning; read by stop, written by the worker
  std::atomic<uint16_t> quit_{0};
  uint32_t internalError_ = 0;
  std::atomic<bool> workerExited_{false};  // set by the worker as its last act
};

extern RQSingletonPtr<RQExporterStatus> TheStatusMgr;
extern RQX_Status initStatusMgrStatus;
extern int initStatusMgrOnceGate;

RQX_Status initStatusMgr();
void ZWX_stopStatusMgr();
void export_EVT_handler(void* context);
void* clientExportThread(void* manager);

// Stores a status in the record's 16 bits: values outside 0..0xFFFF become 0xFFFF.
uint16_t rqStatusTo16(long status);

#ifdef ZWX_TEST_SEAMS
// Replaces the export the worker runs for each request (NULL: ZWX_ExportHistory).
typedef RQX_Status (*RQWorkerExportFn)(const ZWX_ExportParms* request);
void rqTestSetWorkerExport(RQWorkerExportFn fn);
// Batch wait of pure-event timers in seconds (0: the normal wait).
void rqTestSetBatchWait(unsigned seconds);
// The next worker start fails as if the thread could not be created.
void rqTestFailWorkerStart(bool fail);
#endif

#endif
