/*
 * Adds up the sizes of the files that a scan of the history directory lists, and clears or sets a
 * write permission flag by comparing the total with a maximum. The single manager is built through
 * initHistWriteStatusMgr; its construction settles the limits and the directory, evaluates once
 * and then starts a periodic timer. Each timer call reaches the manager through the global pointer
 * and evaluates again. With a maximum of 0, or no usable directory, writing stays allowed and
 * neither evaluation nor timer is started.
 */
#include "history/hist_write_status.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "foundation/rq_global_parms.h"
#include "foundation/rq_timer.h"
#include "foundation/rq_trace.h"
#include "history/attr_catalog.h"
#include "history/file_ops.h"

RQ_TRACE_UNIT("zwxhsize");

RQSingletonPtr<RQHistWriteStatus> TheHistWriteStatusMgr;
RQX_Status initHistWriteStatusMgrStatus = RQX_Success;
int initHistWriteStatusMgrOnceGate = 0;

namespace {

constexpr int kDirNameMax = 512;   // the directory without its "/"
constexpr int kFilePathMax = 512;  // a listed file's full path

void initHistWriteStatusMgrOnce(void*) {
  RQHistWriteStatus* mgr = RQCNEW(RQHistWriteStatus, "RQHistWriteStatus");
  if (mgr == nullptr) {
    RQ_TRACE_ALWAYS("Unable to allocate RQHistWriteStatus object!");
    return;
  }
  // Assigned only after construction, which includes the first evaluation. Until then
  // histWrite_handler finds a null pointer and returns.
  TheHistWriteStatusMgr = mgr;
}

}  // namespace

RQHistWriteStatus::RQHistWriteStatus() {
  if (TheGlobalParms == nullptr) initGlobalParms(nullptr);
  RQGlobalParameters* gp = TheGlobalParms.get();
  if (gp == nullptr) {
    // Without parameters the maximum of 0 turns the check off; 900 merely passes the interval test
    // without a trace.
    setup(0, 900, nullptr, false);
    return;
  }
  setup(gp->totalHistMaxSizeKB, gp->histSizeEvalInterval, gp->histDir, true);
}

RQHistWriteStatus::RQHistWriteStatus(int64_t maxKB, int interval, const char* directory,
                                     bool addTimer) {
  setup(maxKB, interval, directory, addTimer);
}

RQHistWriteStatus::~RQHistWriteStatus() {
  // timerActive is set only after a successful addTimer, so the handle is valid here.
  if (TheTimerManager != nullptr && timerActive) {
    RQTimerStatus rc = RQTimer::suspendTimer(timerHandle);
    if (rc != RQTimer_Success)
      RQ_TRACE_ALWAYS("suspendTimer returned error %d, handle %u", static_cast<int>(rc),
                      timerHandle);
    timerActive = false;
  }
}

time_t RQHistWriteStatus::now() {
#ifdef ZWX_TEST_SEAMS
  return clockFn(nullptr);
#else
  return time(nullptr);
#endif
}

void RQHistWriteStatus::setup(int64_t maxKB, int64_t interval, const char* directory,
                              bool addTimer) {
  writeAllowed = true;
  fullHistoryPath[0] = '\0';
  stoppedAt = 0;
  if (maxKB < 0) {
    // The value is clamped for the trace because %d takes an int.
    RQ_TRACE_ALWAYS("ZWX_TOTAL_HIST_MAXSIZE (%d) < 0, defaulting to 0 (disabled)",
                    static_cast<int>(maxKB < INT_MIN ? INT_MIN : maxKB));
    maxKB = 0;
  }
  // Clamped because a plain cast would wrap: 4294967296 KB would become 0 and switch the check
  // off.
  maxSizeKB = maxKB > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(maxKB);
  // 59 becomes 900, while 60 is kept.
  if (interval < 60) {
    RQ_TRACE_ALWAYS("ZWX_HISTSIZE_EVAL_INTERVAL (%d) < 60, defaulting to 900",
                    static_cast<int>(interval < INT_MIN ? INT_MIN : interval));
    interval = 900;
  }
  evalIntervalSec = interval > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(interval);
  if (maxSizeKB == 0) return;

  char dir[kDirNameMax + 1];
  dir[0] = '\0';
  if (directory != nullptr && directory[0] != '\0') {  // empty would mean the root directory
    // A name of exactly 512 characters still fits with its terminator. A longer one is not cut,
    // since that would name another directory; dir stays empty and the check is disabled below.
    if (strlen(directory) <= static_cast<size_t>(kDirNameMax))
      snprintf(dir, sizeof dir, "%s", directory);
    else
      RQ_TRACE_ALWAYS("History directory name is longer than %d characters.", kDirNameMax);
  } else if (getcwd(dir, sizeof dir) == nullptr) {
    // Saved at once, as tracing may change errno.
    int err = errno;
    RQ_TRACE_ALWAYS("Failed to determine current directory, errno: %d, %s.", err, strerror(err));
    // After a failed getcwd the buffer content is undefined, so it is emptied for the test below.
    dir[0] = '\0';
  }
  if (dir[0] == '\0') {
    RQ_TRACE_ALWAYS(
        "Failed to determine historical files directory. Periodic evalution of total size of "
        "historical files is disabled.");
    return;
  }
  snprintf(fullHistoryPath, sizeof fullHistoryPath, "%s/", dir);
  RQ_TRACE(RQ_TRC_STATE, "Obtained fullHistoryPath %s.", fullHistoryPath);
  // Evaluated right away, so the flag is correct before the first timer period ends. This needs
  // fullHistoryPath to be set.
  setHistWriteStatus();
  if (addTimer) addEventTimer();
}

// A failure is traced and returned, but setup ignores it: the result of the first evaluation then
// stays in force.
RQX_Status RQHistWriteStatus::addEventTimer() {
  RQX_Status status = RQX_Success;
  if (TheTimerManager == nullptr) {
    RQ_TRACE_ALWAYS("Error: TheTimerManager pointer is NULL! Unable to access timer.");
    status = RQX_NoMemory;
  } else {
    RQTimerStatus rc = RQTimer::addTimer(histWrite_handler, evalIntervalSec, -1, nullptr,
                                         ZWX_TIMER_PERIODIC, "HistWriteStatus", &timerHandle);
    if (rc == RQTimer_Success) {
      timerActive = true;
      RQ_TRACE(RQ_TRC_STATE, "Added event timer, handle %u, interval %d.", timerHandle,
               static_cast<int>(evalIntervalSec));
    } else {
      RQ_TRACE_ALWAYS("addTimer returned error %d.", static_cast<int>(rc));
      status = RQX_InternalError;
    }
  }
  if (status != RQX_Success)
    RQ_TRACE_ALWAYS(
        "Failed to add timer. Periodic evalution of total size of historical files is "
        "disabled.");
  return status;
}

RQX_Status RQHistWriteStatus::setHistWriteStatus() {
  // Read once before the scan, so the stop and restart times are both taken at the start of an
  // evaluation.
  const time_t evaluatedAt = now();
  DpList* list = nullptr;
  int n = ZWX_ScanDirectory(fullHistoryPath, &list, 1);
  if (n <= 0 || list == nullptr) {
    RQ_TRACE(RQ_TRC_STATE, "Directory %s scan returned no entries.", fullHistoryPath);
    // The scan may hand back a list even with a count of zero or less, and it must be freed on
    // this path too.
    if (list != nullptr) ZWX_freeDpList(list);
    return RQX_Success;
  }
  // Summed in 64 bits: a u32 sum of kilobytes would wrap at 4 TiB and allow writing again.
  uint64_t totalKB = 0;
  for (DpList* d = list; d != nullptr; d = d->next) {
    char path[kFilePathMax + 1];
    int len = snprintf(path, sizeof path, "%s%s", fullHistoryPath, d->name);
    // A cut path could give the size of another file, so the entry is left out and the loop goes
    // on.
    if (len < 0 || len > kFilePathMax) {
      RQ_TRACE(RQ_TRC_ERR, "Path of file %s in %s is too long, not counted.", d->name,
               fullHistoryPath);
      continue;
    }
    struct stat st;
    // A file can disappear between the scan and this call; it then adds nothing and the rest are
    // still counted.
    if (rqFileStat(path, &st) == 0) {
      unsigned long long bytes = static_cast<unsigned long long>(st.st_size);
      // Rounds to the nearest kilobyte: 511 bytes count as 0, 512 as 1, 1535 as 1 and 1536 as 2.
      totalKB += (bytes + 512) / 1024;
      RQ_TRACE(RQ_TRC_STATE, "History file %s size is %llu.", path, bytes);
    } else {
      int err = errno;
      RQ_TRACE(RQ_TRC_ERR, "Failed to determine size of file %s, errno: %d, %s.", path, err,
               strerror(err));
    }
  }
  ZWX_freeDpList(list);
  // Clamped, not cut: 4294967296 KB compares as 4294967295 instead of 0.
  const unsigned total = totalKB > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(totalKB);
  RQ_TRACE(RQ_TRC_STATE, "totalHistSize=%uKB.", total);

  // Reaching the maximum exactly is still allowed. With a maximum of 1000, a total of 1001 stops
  // writing and 1000 restarts it. Only a change of state is traced, so repeated evaluations above
  // the limit keep the first stop time.
  if (total > maxSizeKB) {
    if (writeAllowed) {
      writeAllowed = false;
      stoppedAt = evaluatedAt;
      RQ_TRACE_ALWAYS(
          "ATTENTION: Stopped writing short-term historical data to files in directory %s.",
          fullHistoryPath);
      RQ_TRACE_ALWAYS("Total size of historical files %uKB exceeded the maximum of %uKB.", total,
                      maxSizeKB);
    }
  } else if (!writeAllowed) {
    writeAllowed = true;
    RQ_TRACE_ALWAYS(
        "ATTENTION: Restarted writing short-term historical data to files in directory %s.",
        fullHistoryPath);
    RQ_TRACE_ALWAYS("Total size of historical files %uKB is now less than the maximum of %uKB.",
                    total, maxSizeKB);
    // A stop 5400 seconds earlier is reported as 1.50 hours.
    RQ_TRACE_ALWAYS("STH data was not recorded for %.2f hours.",
                    static_cast<double>(evaluatedAt - stoppedAt) / 3600.0);
    stoppedAt = 0;
  }
  return RQX_Success;
}

// The timer is registered without a context, so the argument goes unused and the manager comes
// from the global pointer.
void histWrite_handler(void*) {
  RQHistWriteStatus* mgr = TheHistWriteStatusMgr.get();
  if (mgr == nullptr) {
    RQ_TRACE_ALWAYS("TheHistWriteStatusMgr pointer is NULL, unable to continue.");
    return;
  }
  mgr->setHistWriteStatus();
}

RQX_Status initHistWriteStatusMgr() {
  rqRunOnce(&initHistWriteStatusMgrOnceGate, initHistWriteStatusMgrOnce);
  return initHistWriteStatusMgrStatus;
}
