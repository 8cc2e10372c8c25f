#include "history/history_rotation.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "foundation/rq_exporter_base.h"
#include "foundation/rq_exporter_parms.h"
#include "foundation/rq_storage.h"
#include "foundation/rq_trace.h"
#include "history/file_ops.h"
#include "history/history_paths.h"
#include "history/rq_history_source.h"
#include "hostfw/sys1.h"

RQ_TRACE_UNIT("zwxhrot");

namespace {

long long (*testClock)() = nullptr;

long long historyNow() {
  if (testClock != nullptr) return testClock();
  struct timespec now;
  SYS1_GetTime(&now);
  return static_cast<long long>(now.tv_sec);
}

const char* nz(const char* s) { return s != nullptr ? s : "<null>"; }

enum { kCopyBufferSize = 64 * 1024 };

// Rows of the copy are gathered into one buffer and written in large pieces.
class RowWriter {
 public:
  RowWriter(int fd, char* buf, size_t cap) : fd_(fd), buf_(buf), cap_(cap) {}
  bool put(const char* row, size_t n) {
    if (buf_ == nullptr || n > cap_) return rqFileWrite(fd_, row, n) == static_cast<ssize_t>(n);
    if (len_ + n > cap_ && !flush()) return false;
    memcpy(buf_ + len_, row, n);
    len_ += n;
    return true;
  }
  bool flush() {
    if (len_ == 0) return true;
    bool ok = rqFileWrite(fd_, buf_, len_) == static_cast<ssize_t>(len_);
    len_ = 0;
    return ok;
  }

 private:
  int fd_;
  char* buf_;
  size_t cap_;
  size_t len_ = 0;
};

}  // namespace

#ifdef ZWX_TEST_SEAMS
void rqTestSetHistoryClock(long long (*now)()) { testClock = now; }
#endif

int rqRetryFileCall(const std::function<int()>& call,
                    const std::function<void(int err)>& beforeRetry) {
  int err = 0;
  for (int attempt = 1; attempt <= kHistoryFileAttempts; ++attempt) {
    if (call() == 0) return 0;
    err = errno != 0 ? errno : EIO;
    if (err == ENOENT || attempt == kHistoryFileAttempts) break;
    beforeRetry(err);
    SYS1_Sleep(kHistoryRetrySeconds);
  }
  return err;
}

bool rqHistoryFileExists(const char* path, int* err) {
  struct stat st;
  if (rqFileStat(path, &st) == 0) {
    *err = 0;
    return true;
  }
  *err = errno != 0 ? errno : EIO;
  return false;
}

RQX_Status rqHistoryAsideName(const char* path, char* out, size_t outSize) {
  char ts[17];
  rqTimestampOf(historyNow(), ts);
  ts[13] = '\0';  // to the second
  for (int n = 0; n < 1000; ++n) {
    char suffix[32];
    if (n == 0)
      snprintf(suffix, sizeof suffix, ".%s", ts);
    else
      snprintf(suffix, sizeof suffix, ".%s.%d", ts, n);
    if (rqHistoryAppend(path, suffix, out, outSize) != RQX_Success) return RQX_InvalidParameter;
    int err = 0;
    if (!rqHistoryFileExists(out, &err) && err == ENOENT) return RQX_Success;
  }
  return RQX_InternalError;
}

int RQHistorySource::effectiveRetention() const {
  if (retentionHours >= 1) return retentionHours;
  RQ_TRACE(RQ_TRC_ERR, "Retention of %d hours is below 1; %d hours are kept", retentionHours, 24);
  return 24;
}

RQX_Status RQHistorySource::trimHistoryFile() {
  RQ_FLOW("trimHistoryFile");
  RQX_Status rc = startSession(nullptr, static_cast<RQX_ExportFormat>(0));
  if (rc != RQX_Success) {
    RQ_TRACE_ALWAYS("Unable to trim history file. Table <%s>. Startsession status = %d",
                    nz(tableName), rc);
    return rqFlow.ret(rc);
  }
  rc = renameHistoryFile();
  if (rc == RQX_Success) {
    rc = copyHistoryFile();
    if (rc != RQX_Success)
      RQ_TRACE_ALWAYS("Unable to trim history file. Table <%s>. CopyHistoryFile status = %d",
                      nz(tableName), rc);
  } else if (rc != RQX_RenameDisabled) {
    RQ_TRACE_ALWAYS("Unable to trim history file. Table <%s>. RenameHistoryFile status = %d",
                    nz(tableName), rc);
  }
  endSession();
  return rqFlow.ret(rc);
}

RQX_Status RQHistorySource::setAsideStaleTarget() {
  int err = 0;
  if (!rqHistoryFileExists(oldFileName, &err)) {
    if (err == ENOENT) return RQX_Success;
    RQ_TRACE_ALWAYS("Unable to examine %s - %d; the trim of %s is not started", oldFileName, err,
                    historyFileName);
    return RQX_HistoryIOError;
  }
  RQ_TRACE(RQ_TRC_STATE, "Found an earlier version of %s", oldFileName);
  int dataErr = 0;
  bool dataExists = rqHistoryFileExists(historyFileName, &dataErr);
  if (!dataExists && dataErr != ENOENT) {
    RQ_TRACE_ALWAYS("Unable to examine %s - %d; the trim is not started", historyFileName,
                    dataErr);
    return RQX_HistoryIOError;
  }
  if (!dataExists) {
    // An earlier trim stopped between its rename and its copy: the history is only here.
    RQ_TRACE_ALWAYS("ATTENTION: %s found without %s; it is restored before the trim",
                    oldFileName, historyFileName);
    err = rqRetryFileCall([&] { return rqFileRename(oldFileName, historyFileName); },
                          [&](int e) {
                            RQ_TRACE_ALWAYS("Unable to rename %s to %s - %d: Will retry in 2 "
                                            "seconds",
                                            oldFileName, historyFileName, e);
                          });
    if (err != 0) {
      RQ_TRACE_ALWAYS("ATTENTION: unable to restore %s to %s - %d; the trim is not started",
                      oldFileName, historyFileName, err);
      return RQX_HistoryIOError;
    }
    rqFileSyncParentDir(historyFileName);
    return RQX_Success;
  }
  char aside[ZWX_HIST_PATH_MAX + 1];
  if (rqHistoryAsideName(oldFileName, aside, sizeof aside) != RQX_Success) {
    RQ_TRACE_ALWAYS("ATTENTION: no free name to keep %s; the trim is not started", oldFileName);
    return RQX_HistoryIOError;
  }
  err = rqRetryFileCall([&] { return rqFileRename(oldFileName, aside); },
                        [&](int e) {
                          RQ_TRACE_ALWAYS("Unable to rename %s to %s - %d: Will retry in 2 "
                                          "seconds",
                                          oldFileName, aside, e);
                        });
  if (err != 0) {
    RQ_TRACE_ALWAYS("ATTENTION: unable to keep %s as %s - %d; the trim is not started",
                    oldFileName, aside, err);
    return RQX_HistoryIOError;
  }
  RQ_TRACE_ALWAYS("ATTENTION: an earlier %s was kept as %s; it may hold rows of a trim that "
                  "did not finish",
                  oldFileName, aside);
  RQ_TRACE(RQ_TRC_STATE, "%s will be replaced with new %s", oldFileName, historyFileName);
  return RQX_Success;
}

RQX_Status RQHistorySource::renameHistoryFile() {
  RQ_FLOW("renameHistoryFile");
  if (oldFileName == nullptr) return rqFlow.ret(RQX_RenameDisabled);
  if (historyFileName == nullptr) return rqFlow.ret(RQX_InternalError);
  RQX_Status rc = setAsideStaleTarget();
  if (rc != RQX_Success) return rqFlow.ret(rc);
  int err = rqRetryFileCall([&] { return rqFileRename(historyFileName, oldFileName); },
                            [&](int e) {
                              RQ_TRACE_ALWAYS("Unable to rename %s to %s - %d: Will retry in 2 "
                                              "seconds",
                                              historyFileName, oldFileName, e);
                            });
  int statErr = 0;
  if (err == ENOENT && !rqHistoryFileExists(historyFileName, &statErr) && statErr == ENOENT) {
    RQ_TRACE_ALWAYS("History data file %s not found; it is not renamed", historyFileName);
    return rqFlow.ret(RQX_HistoryFileNotfound);
  }
  if (err != 0) {
    RQ_TRACE_ALWAYS("Rename of history data file %s to %s failed - %d; abandoned",
                    historyFileName, oldFileName, err);
    return rqFlow.ret(RQX_HistoryIOError);
  }
  RQ_TRACE(RQ_TRC_STATE, "Rename succeeded: %s renamed to %s", historyFileName, oldFileName);
  return rqFlow.ret(RQX_Success);
}

RQX_Status RQHistorySource::restoreFromOld(RQX_Status cause, bool replaceOwnCopy) {
  int err = 0;
  if (!replaceOwnCopy && rqHistoryFileExists(historyFileName, &err)) {
    // Someone wrote a new data file meanwhile: renaming over it would lose its rows.
    char msg[1200];
    snprintf(msg, sizeof msg, "ATTENTION: %s exists again; the history stays in %s",
             historyFileName, oldFileName);
    RQ_TRACE_ALWAYS("%s", msg);
    return setError(RQX_HistoryIOError, RQX_Error, errorId, originnode, applName, tableName,
                    objectName, 0, nullptr, 0, __FILE__, "copyHistoryFile", __LINE__, msg,
                    "copyHistoryFile");
  }
  err = rqRetryFileCall([&] { return rqFileRename(oldFileName, historyFileName); },
                        [&](int e) {
                          RQ_TRACE_ALWAYS("Unable to rename %s to %s - %d: Will retry in 2 "
                                          "seconds",
                                          oldFileName, historyFileName, e);
                        });
  if (err != 0 || RQ_TRACE_ON(RQ_TRC_DETAIL))
    RQ_TRACE_ALWAYS("Renaming history file %s back to %s. status = %d", oldFileName,
                    historyFileName, err);
  if (err != 0) {
    char msg[1200];
    snprintf(msg, sizeof msg, "ATTENTION: unable to rename %s back to %s - %d; the history is "
             "kept in %s", oldFileName, historyFileName, err, oldFileName);
    return setError(RQX_HistoryIOError, RQX_Error, errorId, originnode, applName, tableName,
                    objectName, 0, nullptr, err, __FILE__, "copyHistoryFile", __LINE__, msg,
                    "copyHistoryFile");
  }
  rqFileSyncParentDir(historyFileName);
  return cause;
}

RQX_Status RQHistorySource::copyHistoryFile() {
  RQ_FLOW("copyHistoryFile");
  if (oldFileName == nullptr) return rqFlow.ret(RQX_RenameDisabled);
  if (historyFileName == nullptr || readBuffer == nullptr || rowLength < kMinRowLength) {
    RQ_TRACE_ALWAYS("copyHistoryFile of %s needs a started session", nz(historyFileName));
    return rqFlow.ret(RQX_InternalError);
  }
  uint32_t options = parms != nullptr ? parms->optionFlags : 0;
  bool useCut = options != ZWX_PARM_REPAIR;
  char cut[17] = {};
  if (useCut) {
    long long hours = effectiveRetention();
    rqTimestampOf(historyNow() - hours * 3600, cut);
    RQ_TRACE(RQ_TRC_DETAIL, "Retention cut for %s is %.16s", historyFileName, cut);
  }

  RQHistoryRowReader old;
  old.setLayout(readBuffer, rowLength, originOffset, originLength);
  int err = 0;
  if (old.openFile(oldFileName, &err) != RQX_Success) {
    char msg[640];
    snprintf(msg, sizeof msg, "Unable to open old history data file <%s>", oldFileName);
    RQX_Status rc = setError(RQX_HistoryFileNotfound, RQX_Error, errorId, originnode, applName,
                             tableName, objectName, err, nullptr, 0, __FILE__,
                             "copyHistoryFile", __LINE__, msg, "copyHistoryFile");
    // The history is under the rename target only; put it back.
    return rqFlow.ret(restoreFromOld(rc, false));
  }

  mode_t mode = 0644;
  struct stat st;
  if (rqFileStat(oldFileName, &st) == 0) mode = st.st_mode & 07777;
  RQX_Status status = RQX_Success;
  bool created = false, removedNew = true;
  unsigned read = 0, skipped = 0, written = 0;
  // Only a new file: one that appeared under the data name since the rename (a writer or
  // another trim that did not take the lock) holds rows a truncation would lose.
  int out = rqFileOpen(historyFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (out < 0) {
    char msg[640];
    snprintf(msg, sizeof msg, "Unable to open new history data file <%s>", historyFileName);
    status = setError(RQX_HistoryIOError, RQX_Error, errorId, originnode, applName, tableName,
                      objectName, errno, nullptr, 0, __FILE__, "copyHistoryFile", __LINE__, msg,
                      "copyHistoryFile");
  } else {
    created = true;
    char* wbuf = static_cast<char*>(
        RQMalloc(kCopyBufferSize, this, __FILE__, __LINE__, "copyBuffer"));
    RowWriter writer(out, wbuf, wbuf != nullptr ? kCopyBufferSize : 0);
    bool writeFailed = false;
    for (;;) {
      RQX_Status rc = old.readHistoryFile();
      if (rc == RQX_EndOfData) break;
      if (rc != RQX_Success) {
        status = rc;
        break;
      }
      read++;
      if (useCut && timeFilter != nullptr && memcmp(timeFilter, cut, 16) < 0) {
        skipped++;
        continue;
      }
      if (!writer.put(readBuffer, static_cast<size_t>(rowLength))) {
        writeFailed = true;
        break;
      }
      written++;
    }
    if (!writeFailed && status == RQX_Success && !writer.flush()) writeFailed = true;
    // The new copy must be on disk before the old one may go.
    if (!writeFailed && status == RQX_Success && rqFileFsync(out) != 0) writeFailed = true;
    int writeErr = writeFailed ? errno : 0;
    if (rqFileClose(out) != 0 && !writeFailed && status == RQX_Success) {
      writeFailed = true;
      writeErr = errno;
    }
    if (wbuf != nullptr) RQFree(wbuf);
    if (writeFailed) {
      char msg[640];
      snprintf(msg, sizeof msg, "History file <%s> write error.", historyFileName);
      status = setError(RQX_HistoryIOError, RQX_Error, errorId, originnode, applName, tableName,
                        objectName, writeErr, nullptr, 0, __FILE__, "copyHistoryFile",
                        __LINE__, msg, "copyHistoryFile");
    }
    if (old.corruptRows != 0)
      RQ_TRACE_ALWAYS("Found %d corrupted rows for \"%s\". Rows were skipped during copying.",
                      static_cast<int>(old.corruptRows), nz(tableName));
    RQ_TRACE(RQ_TRC_STATE, "%d read, %d skipped, %d written from \"%s\"", static_cast<int>(read),
             static_cast<int>(skipped), static_cast<int>(written), nz(tableName));
    if (status != RQX_Success) removedNew = rqFileUnlink(historyFileName) == 0 || errno == ENOENT;
  }
  old.closeFile();

  if (status != RQX_Success) {
    // A partial copy we could not remove is ours to replace.
    return rqFlow.ret(restoreFromOld(status, created && !removedNew));
  }
  rqFileSyncParentDir(historyFileName);
  if (old.stoppedEarly) {
    // The rows behind the corruption were never read: keep them.
    char aside[ZWX_HIST_PATH_MAX + 1];
    char msg[1200];
    if (rqHistoryAsideName(oldFileName, aside, sizeof aside) == RQX_Success &&
        rqRetryFileCall([&] { return rqFileRename(oldFileName, aside); },
                        [&](int e) {
                          RQ_TRACE_ALWAYS("Unable to rename %s to %s - %d: Will retry in 2 "
                                          "seconds",
                                          oldFileName, aside, e);
                        }) == 0) {
      snprintf(msg, sizeof msg,
               "ATTENTION: reading of %s stopped on corruption; the original is kept as %s",
               oldFileName, aside);
    } else {
      snprintf(msg, sizeof msg,
               "ATTENTION: reading of %s stopped on corruption; the original stays as %s",
               oldFileName, oldFileName);
    }
    RQ_TRACE_ALWAYS("%s", msg);
    rqFileSyncParentDir(historyFileName);
    return rqFlow.ret(setError(RQX_HistoryIOError, RQX_Error, errorId, originnode, applName,
                               tableName, objectName, 0, nullptr, 0, __FILE__,
                               "copyHistoryFile", __LINE__, msg, "copyHistoryFile"));
  }
  if (rqFileUnlink(oldFileName) != 0 && errno != ENOENT) {
    // Left for the next trim, which keeps it aside.
    RQ_TRACE_ALWAYS("Unable to remove %s - %d", oldFileName, errno);
  }
  rqFileSyncParentDir(historyFileName);
  return rqFlow.ret(RQX_Success);
}

// ---- delete and save -------------------------------------------------------------------------

RQX_Status RQHistorySource::deleteHistoryFile() {
  RQ_FLOW("deleteHistoryFile");
  if (historyFileName == nullptr) return rqFlow.ret(RQX_InternalError);
  int err = 0;
  if (!rqHistoryFileExists(historyFileName, &err) && err == ENOENT) {
    historyOpenFailed(historyFileName);
    return rqFlow.ret(RQX_Success);
  }
  err = rqRetryFileCall([&] { return rqFileUnlink(historyFileName); },
                        [&](int e) {
                          RQ_TRACE_ALWAYS("Unable to delete history file <%s> - %d: Will retry "
                                          "in 2 seconds",
                                          historyFileName, e);
                        });
  if (err == 0 || err == ENOENT) {
    rqFileSyncParentDir(historyFileName);
    return rqFlow.ret(RQX_Success);
  }
  char msg[640];
  snprintf(msg, sizeof msg, "Delete history data file <%s> failed.", historyFileName);
  return rqFlow.ret(setError(RQX_DeleteHistoryFailed, RQX_Error, errorId, originnode, applName,
                             tableName, objectName, err, nullptr, 0, __FILE__,
                             "deleteHistoryFile", __LINE__, msg, nullptr));
}

RQX_Status RQHistorySource::deleteMetaFile() {
  RQ_FLOW("deleteMetaFile");
  if (metaFileName == nullptr) return rqFlow.ret(RQX_InternalError);
  int err = 0;
  if (!rqHistoryFileExists(metaFileName, &err) && err == ENOENT) {
    metaOpenFailed(metaFileName);
    return rqFlow.ret(RQX_Success);
  }
  err = rqRetryFileCall([&] { return rqFileUnlink(metaFileName); },
                        [&](int e) {
                          RQ_TRACE_ALWAYS("Unable to delete meta file <%s> - %d: Will retry in "
                                          "2 seconds",
                                          metaFileName, e);
                        });
  if (err == 0 || err == ENOENT) {
    rqFileSyncParentDir(metaFileName);
    return rqFlow.ret(RQX_Success);
  }
  char msg[640];
  snprintf(msg, sizeof msg, "Delete meta file <%s> failed.", metaFileName);
  return rqFlow.ret(setError(RQX_DeleteMetafileFailed, RQX_Error, errorId, originnode, applName,
                             tableName, objectName, err, nullptr, 0, __FILE__, "deleteMetaFile",
                             __LINE__, msg, nullptr));
}

RQX_Status RQHistorySource::saveHistoryFile() {
  RQ_FLOW("saveHistoryFile");
  if (historyFileName == nullptr) return rqFlow.ret(RQX_InternalError);
  char saved[ZWX_HIST_PATH_MAX + 1];
  if (rqHistoryAppend(historyFileName, ".prv", saved, sizeof saved) != RQX_Success) {
    RQ_TRACE_ALWAYS("Refusing to save %s: the saved name is longer than %d characters",
                    historyFileName, static_cast<int>(ZWX_HIST_PATH_MAX));
    return rqFlow.ret(RQX_InvalidParameter);
  }
  RQ_TRACE(RQ_TRC_DETAIL, "history data file will be renamed to <%s>", saved);
  int err = 0;
  if (!rqHistoryFileExists(historyFileName, &err) && err == ENOENT)
    return rqFlow.ret(historyOpenFailed(historyFileName));
  if (rqFileUnlink(saved) == 0)
    RQ_TRACE_ALWAYS("previous version of saved history file  <%s> found. It will be replaced",
                    saved);
  err = rqRetryFileCall([&] { return rqFileRename(historyFileName, saved); },
                        [&](int e) {
                          RQ_TRACE_ALWAYS("Unable to rename <%s> to <%s> - %d: Will retry in 2 "
                                          "seconds",
                                          historyFileName, saved, e);
                        });
  if (err == 0) {
    rqFileSyncParentDir(saved);
    return rqFlow.ret(RQX_Success);
  }
  if (err == ENOENT) return rqFlow.ret(historyOpenFailed(historyFileName));
  char msg[1200];
  snprintf(msg, sizeof msg, "Unable to save history data file <%s> - %d", historyFileName, err);
  return rqFlow.ret(setError(RQX_SaveHistoryFailed, RQX_Error, errorId, originnode, applName,
                             tableName, objectName, err, nullptr, 0, __FILE__,
                             "saveHistoryFile", __LINE__, msg, nullptr));
}

RQX_Status RQHistorySource::saveMetaFile() {
  RQ_FLOW("saveMetaFile");
  if (metaFileName == nullptr) return rqFlow.ret(RQX_InternalError);
  char saved[ZWX_HIST_PATH_MAX + 1];
  if (rqHistorySavedMetaName(metaFileName, saved, sizeof saved) != RQX_Success) {
    RQ_TRACE_ALWAYS("Refusing to save %s: no saved name can be made from it", metaFileName);
    return rqFlow.ret(RQX_InvalidParameter);
  }
  RQ_TRACE(RQ_TRC_DETAIL, "metafile will be renamed to <%s>", saved);
  auto missing = [&]() {
    RQX_Status rc = metaOpenFailed(metaFileName);
    char msg[640];
    snprintf(msg, sizeof msg, "Unable to open Metafile <%s>", metaFileName);
    return setError(rc, RQX_Warning, errorId, originnode, applName, tableName, objectName, 0,
                    nullptr, 0, __FILE__, "saveMetaFile", __LINE__, msg, nullptr);
  };
  int err = 0;
  if (!rqHistoryFileExists(metaFileName, &err) && err == ENOENT) return rqFlow.ret(missing());
  if (rqFileUnlink(saved) == 0)
    RQ_TRACE_ALWAYS("previous version of saved meta file  <%s> found. It will be replaced",
                    saved);
  err = rqRetryFileCall([&] { return rqFileRename(metaFileName, saved); },
                        [&](int e) {
                          RQ_TRACE_ALWAYS("Unable to rename <%s> to <%s> - %d: Will retry in 2 "
                                          "seconds",
                                          metaFileName, saved, e);
                        });
  if (err == 0) {
    rqFileSyncParentDir(saved);
    return rqFlow.ret(RQX_Success);
  }
  if (err == ENOENT) return rqFlow.ret(missing());
  char msg[1200];
  snprintf(msg, sizeof msg, "Unable to save history meta file <%s> - %d", metaFileName, err);
  return rqFlow.ret(setError(RQX_SaveMetafileFailed, RQX_Error, errorId, originnode, applName,
                             tableName, objectName, err, nullptr, 0, __FILE__, "saveMetaFile",
                             __LINE__, msg, nullptr));
}
