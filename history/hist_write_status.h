// RQHistWriteStatus / TheHistWriteStatusMgr: watches the total size of the history data
// files against ZWX_TOTAL_HIST_MAXSIZE and keeps `writeAllowed`, which the host learns
// through ZWX_ValidateHistoryFile. Evaluated once at creation and then on a periodic timer
// (ZWX_HISTSIZE_EVAL_INTERVAL seconds, below 60 replaced by 900).
#ifndef ZWX_HISTORY_HIST_WRITE_STATUS_H
#define ZWX_HISTORY_HIST_WRITE_STATUS_H

#include <stdint.h>
#include <time.h>

#include <atomic>

#include "foundation/rq_once.h"
#include "foundation/rq_storage.h"
#include "zwx_status.h"

constexpr int kHistPathMax = 514;  // the directory with its "/"

class RQHistWriteStatus {
 public:
  RQ_OWNED_OBJECT
  // Settings from TheGlobalParms (created when missing).
  RQHistWriteStatus();
  // Explicit settings (tests): limit in KB, interval in seconds, directory (NULL: the
  // working directory); `addTimer` false evaluates once without adding the timer.
  RQHistWriteStatus(int64_t maxSizeKB, int evalIntervalSec, const char* directory,
                    bool addTimer);
  virtual ~RQHistWriteStatus();

  // One evaluation; always RQX_Success.
  RQX_Status setHistWriteStatus();
  RQX_Status addEventTimer();

  time_t stoppedAt = 0;
  std::atomic<bool> writeAllowed{true};
  char fullHistoryPath[kHistPathMax + 1] = {0};
  uint32_t maxSizeKB = 0;
  uint32_t evalIntervalSec = 0;
  uint32_t timerHandle = 0;
  bool timerActive = false;

#ifdef ZWX_TEST_SEAMS
  // Clock of the evaluations (tests move it to check the hours without data).
  time_t (*clockFn)(time_t*) = time;
#endif

  RQHistWriteStatus(const RQHistWriteStatus&) = delete;
  RQHistWriteStatus& operator=(const RQHistWriteStatus&) = delete;

 private:
  void setup(int64_t maxKB, int64_t interval, const char* directory, bool addTimer);
  time_t now();
};

extern RQSingletonPtr<RQHistWriteStatus> TheHistWriteStatusMgr;
extern RQX_Status initHistWriteStatusMgrStatus;
extern int initHistWriteStatusMgrOnceGate;

RQX_Status initHistWriteStatusMgr();
// The timer callback; the context is not used.
void histWrite_handler(void* context);

#endif
