#include "history/rq_history_file_access.h"

#include <errno.h>
#include <string.h>

#include <chrono>

#include "foundation/rq_storage.h"
#include "foundation/rq_trace.h"

RQ_TRACE_UNIT("zwxhfacc");

RQSingletonPtr<RQHistoryFileAccess> TheFileAccessMgr;
// Written only by initFileMgrOnce when the allocation fails, so it means something only after the
// once gate has been passed.
RQX_Status initFileMgrStatus = RQX_Success;
int initFileMgrOnceGate = 0;

namespace {

const char* operName(int oper) {
  switch (oper) {
    case 0:
      return "DEFAULT";
    case 1:
      return "READ";
    case 2:
      return "WRITE";
    default:
      return "UNK";
  }
}

void initFileMgrOnce(void*) {
  RQHistoryFileAccess* mgr = RQCNEW(RQHistoryFileAccess, "RQHistoryFileAccess");
  if (mgr == nullptr) {
    RQ_TRACE_ALWAYS("Unable to allocate RQHistoryFileAccess object!");
    initFileMgrStatus = RQX_NoMemory;
    return;
  }
  TheFileAccessMgr = mgr;
}

// A name the lock can key: 1..517 characters.
bool nameUsable(const char* fileName) {
  // The null test must come first. The scan stops after 518 bytes: a 517 character name yields 517
  // and passes, while anything longer yields 518 and is refused.
  return fileName != nullptr && fileName[0] != '\0' &&
         strnlen(fileName, kHistFileNameMax + 1) <= static_cast<size_t>(kHistFileNameMax);
}

}  // namespace

RQHistoryFileAccess::RQHistoryFileAccess() {
  memset(&head_, 0, sizeof head_);
  // An empty ring points at itself, so searches end at once and insertion needs no special case
  // for the first record.
  head_.next = &head_;
  head_.prev = &head_;
}

RQHistoryFileAccess::~RQHistoryFileAccess() {
  std::lock_guard<std::mutex> guard(listMutex_);
  releaseSignal_.notify_all();
  ZWX_HISTORYFILEENTRY* rec = head_.next;
  while (rec != &head_) {
    // The link is read before the record is freed, since rec may not be touched afterwards.
    ZWX_HISTORYFILEENTRY* next = rec->next;
    RQFree(rec);
    recCount_--;
    rec = next;
  }
  head_.next = head_.prev = &head_;
}

uint32_t RQHistoryFileAccess::recordCount() const {
  std::lock_guard<std::mutex> guard(listMutex_);
  return recCount_;
}

// Walks the ring from oldest to newest, comparing names byte for byte, so names differing only in
// case have separate records. The walk is linear in the names ever locked.
ZWX_HISTORYFILEENTRY* RQHistoryFileAccess::FindAccessRecord(const char* fileName) {
  for (ZWX_HISTORYFILEENTRY* rec = head_.next; rec != &head_; rec = rec->next)
    if (strcmp(rec->fileName, fileName) == 0) return rec;
  return nullptr;
}

ZWX_HISTORYFILEENTRY* RQHistoryFileAccess::AddAccessRecord(const char* fileName) {
  if (!nameUsable(fileName)) return nullptr;
  auto* rec = static_cast<ZWX_HISTORYFILEENTRY*>(
      RQMalloc(sizeof(ZWX_HISTORYFILEENTRY), this, __FILE__, __LINE__, "HistoryFileEntry"));
  if (rec == nullptr) {
    RQ_TRACE_ALWAYS("Unable to alloc HistoryFileEntry object for file %s", fileName);
    return nullptr;
  }
  // RQMalloc storage is zero-filled; the name fits (checked above).
  strncpy(rec->fileName, fileName, kHistFileNameMax);
  // Splices the record in before the ring end. The old last record must be read from head_.prev
  // before that link is overwritten. In an empty ring it is head_ itself, so the third assignment
  // sets head_.next.
  rec->next = &head_;
  rec->prev = head_.prev;
  head_.prev->next = rec;
  head_.prev = rec;
  recCount_++;
  RQ_TRACE(RQ_TRC_DETAIL, "Added new record %s, total recs: %u", fileName, recCount_);
  return rec;
}

void RQHistoryFileAccess::printAccessRecord(const ZWX_HISTORYFILEENTRY* rec) {
  if (rec == nullptr) {
    RQ_TRACE_ALWAYS("Input accessRec is NULL");
    return;
  }
  RQ_TRACE_ALWAYS("\nAccess Record for %s, single_lock_held: %d", rec->fileName,
                  rec->single_lock_held);
}

RQX_Status RQHistoryFileAccess::LockFile(const char* fileName, long long waitMs,
                                         bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  if (!nameUsable(fileName)) return RQX_InternalError;
  std::unique_lock<std::mutex> guard(listMutex_);
  ZWX_HISTORYFILEENTRY* rec = FindAccessRecord(fileName);
  if (rec == nullptr) rec = AddAccessRecord(fileName);
  if (rec == nullptr) {
    RQ_TRACE_ALWAYS("Unable to find file record for %s", fileName);
    return RQX_InternalError;
  }
  if (RQ_TRACE_ON(RQ_TRC_DETAIL)) {
    RQ_TRACE_ALWAYS("Using access record:");
    printAccessRecord(rec);
  }
  // The holder flag is tested under the mutex and the wait releases it atomically, so an
  // unlock between the test and the wait cannot be missed. Records are never removed, so
  // rec stays valid across the waits.
  auto freeNow = [rec] { return rec->single_lock_held == 0; };
  if (waitMs < 0) {
    releaseSignal_.wait(guard, freeNow);
  } else if (!releaseSignal_.wait_for(guard, std::chrono::milliseconds(waitMs), freeNow)) {
    if (timedOut != nullptr) *timedOut = true;
    return RQX_InternalError;
  }
  rec->single_lock_held = 1;
  return RQX_Success;
}

RQX_Status RQHistoryFileAccess::UnlockFile(const char* fileName) {
  if (!nameUsable(fileName)) return RQX_InternalError;
  std::lock_guard<std::mutex> guard(listMutex_);
  // Only searches: unlocking a name that was never locked adds no record, and returns before the
  // broadcast.
  ZWX_HISTORYFILEENTRY* rec = FindAccessRecord(fileName);
  if (rec == nullptr) {
    RQ_TRACE_ALWAYS("Unable to find file record for %s", fileName);
    return RQX_InternalError;
  }
  if (RQ_TRACE_ON(RQ_TRC_DETAIL)) {
    RQ_TRACE_ALWAYS("Found access record:");
    printAccessRecord(rec);
  }
  RQX_Status status = RQX_Success;
  if (rec->single_lock_held == 0) {
    RQ_TRACE_ALWAYS("unlock called out of sequence, file %s", fileName);
    printAccessRecord(rec);
    status = RQX_InternalError;
  } else {
    rec->single_lock_held = 0;
  }
  // Signalled under the mutex: every waiter of any file checks its own file again.
  releaseSignal_.notify_all();
  return status;
}

RQX_Status initFileAccessMgr() {
  rqRunOnce(&initFileMgrOnceGate, initFileMgrOnce);
  return initFileMgrStatus;
}

// Clears reserved before any check, so the caller sees 0 on every return. The checks then run in
// the order manager, name, operation: a null name with operation 1 is reported as a bad name.
RQX_Status rqLockHistoryFile(int oper, const char* fileName, int* reserved) {
  if (reserved != nullptr) *reserved = 0;
  rqRunOnce(&initFileMgrOnceGate, initFileMgrOnce);
  RQHistoryFileAccess* mgr = TheFileAccessMgr.get();
  if (mgr == nullptr) {
    RQ_TRACE_ALWAYS("TheFileAccessMgr object is unavailable. Ignoring lock request.");
    return RQX_NoMemory;
  }
  if (fileName == nullptr || fileName[0] == '\0') {
    RQ_TRACE_ALWAYS("Invalid input parm filename, ignoring lock request.");
    return RQX_InvalidParameter;
  }
  if (!nameUsable(fileName)) {
    RQ_TRACE_ALWAYS("File name longer than %d characters, ignoring lock request.",
                    kHistFileNameMax);
    return RQX_InvalidParameter;
  }
  // Traced ahead of the operation test so that refused codes show up too, e.g. 3 as UNK.
  RQ_TRACE(RQ_TRC_DETAIL, "Lock request: oper %d (%s), file %s", oper, operName(oper), fileName);
  if (oper != 0) {
    RQ_TRACE_ALWAYS("Unsupported file operation %d on file %s", oper, fileName);
    return RQX_InvalidParameter;
  }
  return mgr->LockFile(fileName);
}

RQX_Status rqLockHistoryFileWithin(const char* fileName, long long waitMs, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  if (waitMs < 0) {
    int reserved = 0;
    return rqLockHistoryFile(0, fileName, &reserved);
  }
  rqRunOnce(&initFileMgrOnceGate, initFileMgrOnce);
  RQHistoryFileAccess* mgr = TheFileAccessMgr.get();
  if (mgr == nullptr) return RQX_NoMemory;
  if (fileName == nullptr || fileName[0] == '\0' || !nameUsable(fileName))
    return RQX_InvalidParameter;
  return mgr->LockFile(fileName, waitMs, timedOut);
}

// Same order of checks as the lock call. It also passes the once gate, so an unlock may be the
// call that creates the manager.
RQX_Status rqUnlockHistoryFile(int oper, const char* fileName, int* reserved) {
  if (reserved != nullptr) *reserved = 0;
  rqRunOnce(&initFileMgrOnceGate, initFileMgrOnce);
  RQHistoryFileAccess* mgr = TheFileAccessMgr.get();
  if (mgr == nullptr) {
    RQ_TRACE_ALWAYS("TheFileAccessMgr object is unavailable. Ignoring unlock request.");
    return RQX_NoMemory;
  }
  if (fileName == nullptr || fileName[0] == '\0') {
    RQ_TRACE_ALWAYS("Invalid input parm filename, ignoring unlock request.");
    return RQX_InvalidParameter;
  }
  if (!nameUsable(fileName)) {
    RQ_TRACE_ALWAYS("File name longer than %d characters, ignoring unlock request.",
                    kHistFileNameMax);
    return RQX_InvalidParameter;
  }
  RQ_TRACE(RQ_TRC_DETAIL, "Unlock request: oper %d (%s), file %s", oper, operName(oper),
           fileName);
  if (oper != 0) {
    RQ_TRACE_ALWAYS("Unsupported file operation %d on file %s", oper, fileName);
    return RQX_InvalidParameter;
  }
  return mgr->UnlockFile(fileName);
}
