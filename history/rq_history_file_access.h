// RQHistoryFileAccess: the per-file exclusive locks behind ZWX_LockHistoryFile and
// ZWX_UnlockHistoryFile. One record per distinct name ever locked (never removed); the
// list mutex guards the list and every record's holder flag; one release condition for all
// files is broadcast by every unlock, and each woken waiter checks its own file again.
#ifndef ZWX_HISTORY_RQ_HISTORY_FILE_ACCESS_H
#define ZWX_HISTORY_RQ_HISTORY_FILE_ACCESS_H

#include <stdint.h>

#include <condition_variable>
#include <mutex>

#include "foundation/rq_exporter_base.h"
#include "foundation/rq_once.h"
#include "zwx_status.h"

// Longest lock name (the key field holds it with its terminator).
constexpr int kHistFileNameMax = 517;

struct ZWX_HISTORYFILEENTRY {
  ZWX_HISTORYFILEENTRY* next;
  ZWX_HISTORYFILEENTRY* prev;
  int16_t single_lock_held;
  char fileName[kHistFileNameMax + 1];
};

class RQHistoryFileAccess : public virtual RQExporterBase {
 public:
  RQHistoryFileAccess();
  ~RQHistoryFileAccess() override;

  // Waits until the name's lock is free and takes it: 0, or RQX_InternalError when no record
  // for the name could be had. The name must be 1..517 characters. With waitMs 0 or above it
  // waits at most that many milliseconds; when they pass, *timedOut is set and the result is
  // RQX_InternalError.
  RQX_Status LockFile(const char* fileName, long long waitMs = -1, bool* timedOut = nullptr);
  // Frees the name's lock and wakes every waiter: 0, or RQX_InternalError for an unknown
  // name or a lock that is not held (the waiters are woken in that case too).
  RQX_Status UnlockFile(const char* fileName);

  // Caller holds listMutex.
  ZWX_HISTORYFILEENTRY* AddAccessRecord(const char* fileName);
  ZWX_HISTORYFILEENTRY* FindAccessRecord(const char* fileName);
  static void printAccessRecord(const ZWX_HISTORYFILEENTRY* rec);

  uint32_t recordCount() const;

 private:
  ZWX_HISTORYFILEENTRY head_;  // ring end: head_.next is the first, head_.prev the last
  uint32_t recCount_ = 0;
  mutable std::mutex listMutex_;           // guards the list and every holder flag
  std::condition_variable releaseSignal_;  // one for all files, broadcast by every unlock
};

extern RQSingletonPtr<RQHistoryFileAccess> TheFileAccessMgr;
extern RQX_Status initFileMgrStatus;
extern int initFileMgrOnceGate;

// Creates TheFileAccessMgr once; returns initFileMgrStatus.
RQX_Status initFileAccessMgr();

// The bodies of the two exported entry points (history/histlock_exports.cpp wraps them).
RQX_Status rqLockHistoryFile(int oper, const char* fileName, int* reserved);
RQX_Status rqUnlockHistoryFile(int oper, const char* fileName, int* reserved);
// The library's own lock of a history file that gives up after waitMs milliseconds (below 0:
// waits for ever): as rqLockHistoryFile with operation 0, *timedOut set when the time passed.
RQX_Status rqLockHistoryFileWithin(const char* fileName, long long waitMs, bool* timedOut);

#endif
