#include "history/history_rotation.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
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

// Null outside tests, and then historyNow reads the system time. It drives both the retention cut
// and the names of files set aside.
long long (*testClock)() = nullptr;

long long historyNow() {
  if (testClock != nullptr) return testClock();
  struct timespec now;
  SYS1_GetTime(&now);
  return static_cast<long long>(now.tv_sec);
}

// Passing a null pointer for %s is undefined, and the table name can be null when a session did
// not start.
const char* nz(const char* s) { return s != nullptr ? s : "<null>"; }

// A file of any size is copied through one buffer of this size.
enum { kCopyChunk = 64 * 1024 };

// The trace before a retry of each kind of call: the texts the traces have always had.
enum class RetryText { Rename, RenameBracketed, DeleteHistory, DeleteMeta };

// b is null for the two delete texts, which do not print it.
void traceRetry(RetryText text, const char* a, const char* b, int err) {
  switch (text) {
    case RetryText::Rename:
      RQ_TRACE_ALWAYS("Unable to rename %s to %s - %d: Will retry in 2 seconds", a, b, err);
      break;
    case RetryText::RenameBracketed:
      RQ_TRACE_ALWAYS("Unable to rename <%s> to <%s> - %d: Will retry in 2 seconds", a, b, err);
      break;
    case RetryText::DeleteHistory:
      RQ_TRACE_ALWAYS("Unable to delete history file <%s> - %d: Will retry in 2 seconds", a, err);
      break;
    case RetryText::DeleteMeta:
      RQ_TRACE_ALWAYS("Unable to delete meta file <%s> - %d: Will retry in 2 seconds", a, err);
      break;
  }
}

enum class RetryCall { Rename, RenameNoReplace, Unlink };

// The one retry of the rotation: a rename (replacing or not) or an unlink of `a`, up to six
// attempts with the trace of `text` before each wait. 0 or the errno of the last failure.
int retryFileCall(RetryCall call, const char* a, const char* b, RetryText text) {
  return rqRetryFileCall(
      [&] {
        // The Unlink case leaves the switch and reaches the return after it, so every path of the
        // lambda returns a result.
        switch (call) {
          case RetryCall::Rename:
            return rqFileRename(a, b);
          case RetryCall::RenameNoReplace:
            return rqFileRenameNoReplace(a, b);
          case RetryCall::Unlink:
            break;
        }
        return rqFileUnlink(a);
      },
      [&](int e) { traceRetry(text, a, b, e); });
}

// What a trim copies: the kept rows into the new data file, every byte that is no delivered
// row into a side file (made when the first such byte is met), and the bytes behind the
// region the reader covers unchanged.
struct TrimCopy {
  int in = -1;                  // the data file, read with pread (the reader has its own position)
  RQDurableReplace out;         // the new data file, under the rename target's name
  // -1 while no side file is open. The name below outlives the descriptor: it is still needed for
  // the final trace and for dropSide.
  int side = -1;
  char sideName[ZWX_HIST_PATH_MAX + 1] = {0};
  long long sideBytes = 0;
  char* chunk = nullptr;
  // The errno of the step that failed, stored at once because later calls such as closing the
  // reader may change errno.
  int err = 0;

  // Bytes [from, to) of the data file into the side file (to < 0: up to the end).
  bool toSide(const char* dataName, int64_t from, int64_t to) {
    // No gap between two rows means nothing to store, so a file without damage never gets a side
    // file. A negative end is let through, as it means up to the end of the file.
    if (to >= 0 && to <= from) return true;
    if (side < 0) {
      char base[ZWX_HIST_PATH_MAX + 1];
      if (rqHistoryAppend(dataName, ".skipped", base, sizeof base) != RQX_Success ||
          rqHistoryAsideName(base, sideName, sizeof sideName) != RQX_Success) {
        err = ENAMETOOLONG;
        return false;
      }
      // O_EXCL and O_NOFOLLOW make sure that this is a new file: an existing one, or a link placed
      // under the name, makes the open fail. Mode 0600 because the bytes come from the history
      // data.
      side = rqFileOpen(sideName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
      if (side < 0) {
        err = errno;
        // The name is cleared because this copy did not create the file; dropSide would otherwise
        // remove somebody else's.
        sideName[0] = '\0';
        return false;
      }
    }
    return copyRange(side, from, to, &sideBytes);
  }
  // Bytes [from, to) (to < 0: up to the end) of the data file into the new data file.
  bool toOut(int64_t from, int64_t to) { return copyRange(-1, from, to, nullptr); }

  // A negative dest stands for the new data file. With from 0 and to 150000 and full reads, the
  // pieces are 65536, 65536 and 18928 bytes.
  bool copyRange(int dest, int64_t from, int64_t to, long long* count) {
    while (to < 0 || from < to) {
      size_t want = kCopyChunk;
      if (to >= 0 && static_cast<int64_t>(want) > to - from) want = static_cast<size_t>(to - from);
      ssize_t n = rqFilePread(in, chunk, want, static_cast<off_t>(from));
      if (n < 0) {
        err = errno;
        return false;
      }
      // The file ended. For a bounded range this is no error either: what is there has been
      // copied.
      if (n == 0) break;
      // Fewer bytes written than read counts as a failure, since the rest of the chunk would be
      // missing in the copy.
      bool ok = dest >= 0 ? rqFileWrite(dest, chunk, static_cast<size_t>(n)) == n
                          : out.write(chunk, static_cast<size_t>(n)) == 0;
      if (!ok) {
        err = errno;
        return false;
      }
      // Moves by what was read, not by what was asked for, so a short read is continued on the
      // next round.
      from += n;
      if (count != nullptr) *count += n;
    }
    return true;
  }
  // Before the new data file replaces the old one: the side file and its name on disk.
  static int beforeRename(void* ctx) {
    TrimCopy* c = static_cast<TrimCopy*>(ctx);
    // Without a side file there is nothing to make durable, and the replacement may go on.
    if (c->side < 0) return 0;
    // The replacement removes the last other copy of these bytes, so they have to be on disk
    // first. The file is closed even when the sync fails, and a failure of either call is returned
    // to stop the replacement.
    int rc = rqFileFsync(c->side);
    if (rqFileClose(c->side) != 0 && rc == 0) rc = -1;
    c->side = -1;
    // The sync of the file does not cover its directory entry; without this step the name could be
    // missing after a crash.
    if (rc == 0) rc = rqFileSyncParentDir(c->sideName);
    return rc;
  }
  // A copy that does not replace the data file leaves the data file whole: the side file
  // then only repeats its bytes.
  void dropSide() {
    // Both parts are conditional, so this can run after beforeRename has closed the descriptor, or
    // when no side file was ever made.
    if (side >= 0) rqFileClose(side);
    side = -1;
    if (sideName[0] != '\0') rqFileUnlink(sideName);
    sideName[0] = '\0';
    sideBytes = 0;
  }
};

// Where reading can start again after a stop on corruption: the first offset q in
// [from, end - rowLength] holding a row that passes every check, followed by the end of the
// file or by a valid row head, as a fresh reading starting at q takes it. -1 when there is
// none, -2 when the file could not be read (*err). `buf` of bufSize bytes is scratch.
int64_t rowRestart(int fd, int64_t from, int64_t end, int64_t fileSize, int L, int originOffset,
                   int originLength, char* buf, size_t bufSize, int* err) {
  if (bufSize < static_cast<size_t>(L + kRowHeadLength)) return -1;
  int64_t base = -1, have = 0;  // buf holds [base, base + have)
  for (int64_t q = from; q + L <= end; ++q) {
    int64_t need = q + L + kRowHeadLength < fileSize ? q + L + kRowHeadLength : fileSize;
    if (base < 0 || need > base + have) {
      ssize_t n = rqFilePread(fd, buf, bufSize, static_cast<off_t>(q));
      if (n < 0) {
        *err = errno;
        return -2;
      }
      base = q;
      have = n;
      if (need > base + have) return -1;  // the file is shorter than it was
    }
    const char* row = buf + (q - base);
    if (!RQHistoryRowReader::rowPasses(row, L, originOffset, originLength)) continue;
    if (q + L == fileSize) return q;
    if (q + L + kRowHeadLength <= fileSize && RQHistoryRowReader::isNextRowValid(row + L))
      return q;
  }
  return -1;
}

}  // namespace

long long rqHistoryNow() { return historyNow(); }

#ifdef ZWX_TEST_SEAMS
// Passing null brings back the system time.
void rqTestSetHistoryClock(long long (*now)()) { testClock = now; }
#endif

// The call returns 0 for success and otherwise leaves its reason in errno. With six attempts there
// are at most five waits, and the calling thread sleeps through them.
int rqRetryFileCall(const std::function<int()>& call,
                    const std::function<void(int err)>& beforeRetry) {
  int err = 0;
  for (int attempt = 1; attempt <= kHistoryFileAttempts; ++attempt) {
    if (call() == 0) return 0;
    // A failure without an errno is reported as EIO, because 0 would tell the caller that it
    // worked.
    err = errno != 0 ? errno : EIO;
    // A missing file will not appear by waiting, so ENOENT ends the loop at once. The last attempt
    // ends it too, before a trace that would promise another retry.
    if (err == ENOENT || attempt == kHistoryFileAttempts) break;
    beforeRetry(err);
    SYS1_Sleep(kHistoryRetrySeconds);
  }
  return err;
}

// False has two meanings. Callers have to look at err: ENOENT says the file is absent, anything
// else says that its presence is unknown, and the trim then stops.
bool rqHistoryFileExists(const char* path, int* err) {
  struct stat st;
  if (rqFileStat(path, &st) == 0) {
    *err = 0;
    return true;
  }
  *err = errno != 0 ? errno : EIO;
  return false;
}

RQX_Status rqCheckRenameTarget(const char* histfile, const char* metafile,
                               const char* renamefile) {
  if (renamefile == nullptr || strcasecmp(renamefile, "NO") == 0) return RQX_Success;
  initRQHistorySource();
  const char* why =
      rqHistoryRenameTargetRefusal(RQHistorySource::historyPath, histfile, metafile, renamefile);
  if (why == nullptr) return RQX_Success;
  RQ_TRACE_ALWAYS("Refusing rename file \"%s\" of history file \"%s\": it is %s", renamefile,
                  nz(histfile), why);
  return RQX_InvalidParameter;
}

// The first try is the path with the time to the second, then ".1" up to ".999" follow for files
// set aside within the same second. The name is merely free at the time of the check, so users
// have to create or rename without replacing.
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
    // A candidate that cannot be examined is not taken as free; the next number is tried.
    if (!rqHistoryFileExists(out, &err) && err == ENOENT) return RQX_Success;
  }
  return RQX_InternalError;
}

RQX_Status rqHistoryKeepSkipped(const char* path, char* buffer, int rowLength, int originOffset,
                                int originLength, bool* readsToEnd) {
  *readsToEnd = false;
  if (path == nullptr || buffer == nullptr || rowLength < kMinRowLength) return RQX_InternalError;
  RQHistoryRowReader rd;
  rd.setLayout(buffer, rowLength, originOffset, originLength);
  int err = 0;
  if (rd.openFile(path, &err) != RQX_Success) {
    if (err == ENOENT) {
      *readsToEnd = true;
      return RQX_Success;
    }
    RQ_TRACE_ALWAYS("Unable to open history data file <%s> - %d", path, err);
    return RQX_HistoryIOError;
  }
  TrimCopy c;
  c.in = rd.historyStream;
  c.chunk = static_cast<char*>(RQMalloc(kCopyChunk, nullptr, __FILE__, __LINE__, "copyBuffer"));
  bool ok = c.chunk != nullptr;
  int64_t pos = 0;  // the file up to here is accounted for
  while (ok) {
    RQX_Status r = rd.readHistoryFile();
    if (r == RQX_EndOfData) break;
    if (r != RQX_Success) {
      c.err = errno;
      ok = false;
      break;
    }
    ok = c.toSide(path, pos, rd.rowFilePos);
    pos = rd.rowFilePos + rowLength;
  }
  bool stopped = rd.stoppedEarly;
  if (ok && !stopped) {
    struct stat st;
    if (fstat(c.in, &st) != 0) {
      c.err = errno;
      ok = false;
    } else {
      ok = c.toSide(path, pos, static_cast<int64_t>(st.st_size));
    }
  }
  if (ok && !stopped && TrimCopy::beforeRename(&c) != 0) {
    c.err = errno;
    ok = false;
  }
  rd.closeFile();
  RQFree(c.chunk);
  c.chunk = nullptr;
  if (!ok || stopped) {
    // The whole file stays: what the side file holds is in it too.
    c.dropSide();
    if (!ok) {
      RQ_TRACE_ALWAYS("ATTENTION: the bytes of %s that are no rows could not be kept - %d", path,
                      c.err);
      return RQX_HistoryIOError;
    }
    return RQX_Success;
  }
  if (c.sideBytes > 0)
    RQ_TRACE_ALWAYS("ATTENTION: %lld bytes of %s that are no rows were kept in %s", c.sideBytes,
                    path, c.sideName);
  *readsToEnd = true;
  return RQX_Success;
}

// With 0 hours the cut would be the present moment, and with a negative value it would lie in the
// future, so a trim would drop every row. Such settings fall back to a day.
int RQHistorySource::effectiveRetention() const {
  if (retentionHours >= 1) return retentionHours;
  RQ_TRACE(RQ_TRC_ERR, "Retention of %d hours is below 1; %d hours are kept", retentionHours, 24);
  return 24;
}

// Needs no session from the caller: it starts one for the file names, the row layout and the
// buffer, and ends it on every path after a successful start.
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
    // RQX_RenameDisabled is a setting and not a failure, so it is returned without this trace.
    RQ_TRACE_ALWAYS("Unable to trim history file. Table <%s>. RenameHistoryFile status = %d",
                    nz(tableName), rc);
  }
  endSession();
  return rqFlow.ret(rc);
}

RQX_Status RQHistorySource::setAsideStaleTarget() {
  // A live file, a file of the library's own or the directory is no copy to set aside.
  if (const char* why =
          rqHistoryRenameTargetRefusal(nullptr, historyFileName, metaFileName, oldFileName)) {
    RQ_TRACE_ALWAYS("Refusing rename file %s of %s: it is %s; the trim is not started",
                    oldFileName, historyFileName, why);
    return RQX_InvalidParameter;
  }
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
    // Only a trim of an earlier release moved the data file away: the history is only here.
    RQ_TRACE_ALWAYS("ATTENTION: %s found without %s; it is restored before the trim",
                    oldFileName, historyFileName);
    err = retryFileCall(RetryCall::RenameNoReplace, oldFileName, historyFileName,
                        RetryText::Rename);
    if (err != 0) {
      RQ_TRACE_ALWAYS("ATTENTION: unable to restore %s to %s - %d; the trim is not started",
                      oldFileName, historyFileName, err);
      return RQX_HistoryIOError;
    }
    rqFileSyncParentDir(historyFileName);
    return RQX_Success;
  }
  // A copy that did not finish: the data file beside it is whole, yet the copy is kept.
  char aside[ZWX_HIST_PATH_MAX + 1];
  if (rqHistoryAsideName(oldFileName, aside, sizeof aside) != RQX_Success) {
    RQ_TRACE_ALWAYS("ATTENTION: no free name to keep %s; the trim is not started", oldFileName);
    return RQX_HistoryIOError;
  }
  err = retryFileCall(RetryCall::RenameNoReplace, oldFileName, aside, RetryText::Rename);
  if (err != 0) {
    RQ_TRACE_ALWAYS("ATTENTION: unable to keep %s as %s - %d; the trim is not started",
                    oldFileName, aside, err);
    return RQX_HistoryIOError;
  }
  RQ_TRACE_ALWAYS("ATTENTION: an earlier %s was kept as %s; it may hold rows of a trim that "
                  "did not finish",
                  oldFileName, aside);
  rqFileSyncParentDir(aside);
  return RQX_Success;
}

RQX_Status RQHistorySource::renameHistoryFile() {
  RQ_FLOW("renameHistoryFile");
  // Without a target name there is no place to write the trimmed copy, so the trim is off for this
  // table.
  if (oldFileName == nullptr) return rqFlow.ret(RQX_RenameDisabled);
  if (historyFileName == nullptr) return rqFlow.ret(RQX_InternalError);
  // The data file keeps its name until the trimmed copy replaces it; this only frees the
  // rename target, which the copy is written to.
  RQX_Status rc = setAsideStaleTarget();
  if (rc != RQX_Success) return rqFlow.ret(rc);
  int err = 0;
  // Has to follow the step above, which may just have restored a missing data file.
  if (!rqHistoryFileExists(historyFileName, &err)) {
    if (err == ENOENT) {
      RQ_TRACE_ALWAYS("History data file %s not found; it is not renamed", historyFileName);
      return rqFlow.ret(RQX_HistoryFileNotfound);
    }
    RQ_TRACE_ALWAYS("Unable to examine %s - %d; the trim is not started", historyFileName, err);
    return rqFlow.ret(RQX_HistoryIOError);
  }
  RQ_TRACE(RQ_TRC_STATE, "%s will be replaced with new %s", historyFileName, oldFileName);
  return rqFlow.ret(RQX_Success);
}

// Fills in what is the same for all errors of the copy, so that callers give just the status, the
// errno and the text.
RQX_Status RQHistorySource::copyError(RQX_Status status, int err, const char* message) {
  return setError(status, RQX_Error, errorId, originnode, applName, tableName, objectName, err,
                  nullptr, 0, __FILE__, "copyHistoryFile", __LINE__, message, "copyHistoryFile");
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
  RQX_Status rc = setAsideStaleTarget();
  if (rc != RQX_Success) return rqFlow.ret(rc);

  RQHistoryRowReader reader2;
  RQHistoryRowReader& rd = reader2;
  rd.setLayout(readBuffer, rowLength, originOffset, originLength);
  char msg[1200];
  int err = 0;
  if (rd.openFile(historyFileName, &err) != RQX_Success) {
    snprintf(msg, sizeof msg, "Unable to open old history data file <%s>", historyFileName);
    return rqFlow.ret(copyError(RQX_HistoryFileNotfound, err, msg));
  }
  struct stat st;
  if (fstat(rd.historyStream, &st) != 0) {
    err = errno;
    rd.closeFile();
    snprintf(msg, sizeof msg, "Unable to open old history data file <%s>", historyFileName);
    return rqFlow.ret(copyError(RQX_HistoryIOError, err, msg));
  }
  if (trimPass_.valid) {
    // The trim after a pass: only the rows the pass read are trimmed, and only in the file
    // it read; what the host appended since is copied as it is.
    if (st.st_dev != trimPass_.dev || st.st_ino != trimPass_.ino ||
        static_cast<int64_t>(st.st_size) < trimPass_.end) {
      rd.closeFile();
      RQ_TRACE_ALWAYS("History file %s is not the file the pass read; it is not trimmed",
                      historyFileName);
      return rqFlow.ret(RQX_Success);
    }
    rd.setReadLimit(trimPass_.end);
    if (trimPass_.clean &&
        (!useCut || timeFilter == nullptr || memcmp(trimPass_.minTime, cut, 16) >= 0)) {
      // The passes read every row of it in step and none is older than the cut.
      rd.closeFile();
      RQ_TRACE(RQ_TRC_STATE, "Nothing to trim in %s: no row before %.16s and no damage",
               historyFileName, useCut ? cut : "(repair)");
      clearMark(&trimPass_);
      return rqFlow.ret(RQX_Success);
    }
  }

  TrimCopy c;
  c.in = rd.historyStream;
  c.chunk = static_cast<char*>(RQMalloc(kCopyChunk, this, __FILE__, __LINE__, "copyBuffer"));
  char* scan = static_cast<char*>(RQMalloc(kCopyChunk, this, __FILE__, __LINE__, "scanBuffer"));
  if (c.chunk == nullptr || scan == nullptr) {
    rd.closeFile();
    if (c.chunk != nullptr) RQFree(c.chunk);
    if (scan != nullptr) RQFree(scan);
    c.chunk = nullptr;
    return rqFlow.ret(RQX_NoMemory);
  }
  RQX_Status status = RQX_Success;
  unsigned read = 0, skipped = 0, written = 0, restarts = 0;
  uint32_t corrupt = 0;
  bool writeFailed = false, unchanged = false;
  int64_t keptFrom = 0;  // after a stop: the data file keeps the bytes from here on
  if (c.out.begin(historyFileName, oldFileName, st.st_mode & 07777) != 0) {
    err = errno;
    snprintf(msg, sizeof msg, "Unable to open new history data file <%s>", oldFileName);
    status = copyError(RQX_HistoryIOError, err, msg);
  } else {
    int64_t pos = 0;  // the file up to here is accounted for
    int64_t regionEnd = rd.readLimit >= 0 ? rd.readLimit : static_cast<int64_t>(st.st_size);
    for (;;) {
      RQX_Status r = rd.readHistoryFile();
      if (r == RQX_EndOfData && rd.stoppedEarly) {
        // Reading stopped on corruption: it goes on at the next place a row can be read, and
        // the bytes up to there go aside with the rest that is no row. The junction reads
        // as that place does, so the new file reads to the same rows and a repair of it
        // finds nothing more to move.
        int64_t from = rd.resumeFrom > pos ? rd.resumeFrom : pos + 1;
        int64_t q = rowRestart(c.in, from, regionEnd, static_cast<int64_t>(st.st_size),
                               rowLength, originOffset, originLength, scan, kCopyChunk, &c.err);
        if (q == -2) {
          writeFailed = true;
          break;
        }
        if (q < 0) break;
        corrupt += rd.corruptRows;
        if (!c.toSide(historyFileName, pos, q)) {
          writeFailed = true;
          break;
        }
        pos = q;
        restarts++;
        if (rd.startAt(q) != RQX_Success) {
          c.err = errno;
          writeFailed = true;
          break;
        }
        continue;
      }
      if (r == RQX_EndOfData) break;
      if (r != RQX_Success) {
        status = r;
        break;
      }
      read++;
      int64_t at = rd.rowFilePos;
      if (!c.toSide(historyFileName, pos, at)) {
        writeFailed = true;
        break;
      }
      pos = at + rowLength;
      if (useCut && timeFilter != nullptr && memcmp(timeFilter, cut, 16) < 0) {
        skipped++;
        continue;
      }
      if (c.out.write(readBuffer, static_cast<size_t>(rowLength)) != 0) {
        c.err = errno;
        writeFailed = true;
        break;
      }
      written++;
    }
    // What the reader took in but did not deliver, then what lies behind its region. After
    // a stop with no place to go on, everything from the end of the last delivered row
    // stays in the data file as it was: the next reading meets the same bytes after the
    // same rows, delivers the same rows and stops at the same place, so a repair of a
    // repaired file finds nothing to move.
    int64_t sideEnd = rd.stoppedEarly ? pos : rd.bytesRead;
    if (sideEnd < pos) sideEnd = pos;
    keptFrom = sideEnd;
    if (!writeFailed && status == RQX_Success)
      writeFailed = !c.toSide(historyFileName, pos, sideEnd) || !c.toOut(sideEnd, -1);
    // Nothing aside and no row cut: the copy is the data file byte for byte.
    unchanged = !writeFailed && status == RQX_Success && c.sideBytes == 0 && skipped == 0;
    if (!writeFailed && status == RQX_Success && !unchanged &&
        c.out.commit(&TrimCopy::beforeRename, &c) != 0) {
      writeFailed = true;
      c.err = errno;
    }
    if (writeFailed) {
      snprintf(msg, sizeof msg, "History file <%s> write error.", historyFileName);
      status = copyError(RQX_HistoryIOError, c.err, msg);
    }
    corrupt += rd.corruptRows;
    if (corrupt != 0)
      RQ_TRACE_ALWAYS("Found %d corrupted rows for \"%s\". Rows were skipped during copying.",
                      static_cast<int>(corrupt), nz(tableName));
    RQ_TRACE(RQ_TRC_STATE, "%d read, %d skipped, %d written from \"%s\"", static_cast<int>(read),
             static_cast<int>(skipped), static_cast<int>(written), nz(tableName));
  }
  bool stopped = rd.stoppedEarly;
  rd.closeFile();
  RQFree(c.chunk);
  RQFree(scan);
  c.chunk = nullptr;
  if (status != RQX_Success) {
    // The data file was not replaced and holds every byte; the new file is gone.
    c.out.abandon();
    c.dropSide();
    return rqFlow.ret(status);
  }
  if (unchanged) {
    c.out.abandon();
    RQ_TRACE(RQ_TRC_STATE, "Nothing to trim in %s: every byte is a row that is kept",
             historyFileName);
  }
  if (c.sideBytes > 0)
    RQ_TRACE_ALWAYS("ATTENTION: %lld bytes of %s that are no rows were kept in %s",
                    c.sideBytes, historyFileName, c.sideName);
  clearMark(&trimPass_);
  if (restarts != 0)
    RQ_TRACE_ALWAYS("ATTENTION: reading of %s went on past %u stretches that could not be read; "
                    "their bytes are in %s",
                    historyFileName, restarts, c.sideName);
  if (stopped) {
    snprintf(msg, sizeof msg,
             "ATTENTION: reading of %s stopped on corruption after offset %lld; the bytes "
             "before it that are no rows are in %s and the rest of the file is kept as it was",
             historyFileName, static_cast<long long>(keptFrom),
             c.sideName[0] != '\0' ? c.sideName : "no side file");
    RQ_TRACE_ALWAYS("%s", msg);
    return rqFlow.ret(copyError(RQX_HistoryIOError, 0, msg));
  }
  return rqFlow.ret(RQX_Success);
}

// ---- delete and save -------------------------------------------------------------------------

namespace {

// An earlier saved file holds rows that were never exported: it moves to a unique name
// instead of being removed. True when there was one.
bool keepEarlierSave(const char* saved) {
  int err = 0;
  // An error other than a missing file also ends here. The rename of the caller does not replace,
  // so an existing file is still not overwritten.
  if (!rqHistoryFileExists(saved, &err)) return false;
  char aside[ZWX_HIST_PATH_MAX + 1];
  // If the move fails, the earlier file keeps its name, and the save that follows fails on it
  // instead of destroying it.
  if (rqHistoryAsideName(saved, aside, sizeof aside) != RQX_Success ||
      rqFileRenameNoReplace(saved, aside) != 0) {
    RQ_TRACE_ALWAYS("ATTENTION: unable to keep the earlier %s aside - %d", saved, errno);
    return true;
  }
  RQ_TRACE_ALWAYS("ATTENTION: the earlier %s was kept as %s", saved, aside);
  return true;
}

}  // namespace

// The goal is that the file is gone, so a file that was missing from the start is a success,
// though historyOpenFailed is still called for it.
RQX_Status RQHistorySource::deleteHistoryFile() {
  RQ_FLOW("deleteHistoryFile");
  if (historyFileName == nullptr) return rqFlow.ret(RQX_InternalError);
  int err = 0;
  // If the file cannot be examined for another reason, the delete is tried anyway, and its own
  // errno is the one reported.
  if (!rqHistoryFileExists(historyFileName, &err) && err == ENOENT) {
    historyOpenFailed(historyFileName);
    return rqFlow.ret(RQX_Success);
  }
  err = retryFileCall(RetryCall::Unlink, historyFileName, nullptr, RetryText::DeleteHistory);
  // ENOENT here means that the file disappeared after the check, which is the wanted result too.
  if (err == 0 || err == ENOENT) {
    // Makes the removal itself durable, so the file does not come back after a crash.
    rqFileSyncParentDir(historyFileName);
    return rqFlow.ret(RQX_Success);
  }
  char msg[640];
  snprintf(msg, sizeof msg, "Delete history data file <%s> failed.", historyFileName);
  return rqFlow.ret(setError(RQX_DeleteHistoryFailed, RQX_Error, errorId, originnode, applName,
                             tableName, objectName, err, nullptr, 0, __FILE__,
                             "deleteHistoryFile", __LINE__, msg, nullptr));
}

// Follows the same steps as deleteHistoryFile, with the trace and the error status of the
// metafile.
RQX_Status RQHistorySource::deleteMetaFile() {
  RQ_FLOW("deleteMetaFile");
  if (metaFileName == nullptr) return rqFlow.ret(RQX_InternalError);
  int err = 0;
  if (!rqHistoryFileExists(metaFileName, &err) && err == ENOENT) {
    metaOpenFailed(metaFileName);
    return rqFlow.ret(RQX_Success);
  }
  err = retryFileCall(RetryCall::Unlink, metaFileName, nullptr, RetryText::DeleteMeta);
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

// Keeps the data under the name with ".prv". Unlike a delete, a missing file is no success here,
// because there is nothing to save, and the status of historyOpenFailed is returned.
RQX_Status RQHistorySource::saveHistoryFile() {
  RQ_FLOW("saveHistoryFile");
  if (historyFileName == nullptr) return rqFlow.ret(RQX_InternalError);
  char saved[ZWX_HIST_PATH_MAX + 1];
  // The name is built before any file is touched, so a refusal changes nothing on disk.
  if (rqHistoryAppend(historyFileName, ".prv", saved, sizeof saved) != RQX_Success) {
    RQ_TRACE_ALWAYS("Refusing to save %s: the saved name is longer than %d characters",
                    historyFileName, static_cast<int>(ZWX_HIST_PATH_MAX));
    return rqFlow.ret(RQX_InvalidParameter);
  }
  RQ_TRACE(RQ_TRC_DETAIL, "history data file will be renamed to <%s>", saved);
  int err = 0;
  if (!rqHistoryFileExists(historyFileName, &err) && err == ENOENT)
    return rqFlow.ret(historyOpenFailed(historyFileName));
  if (keepEarlierSave(saved))
    RQ_TRACE_ALWAYS("previous version of saved history file  <%s> found. It will be replaced",
                    saved);
  // The saved name should be free by now. If it is not, the rename fails and both files stay as
  // they are.
  err = retryFileCall(RetryCall::RenameNoReplace, historyFileName, saved,
                      RetryText::RenameBracketed);
  if (err == 0) {
    rqFileSyncParentDir(saved);
    return rqFlow.ret(RQX_Success);
  }
  // The data file vanished between the check and the rename; this gets the same answer as a file
  // missing from the start.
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
  // For "X.hdr" this gives "X.prvhdr". It fails for a path under three characters as well as for a
  // result that is too long.
  if (rqHistorySavedMetaName(metaFileName, saved, sizeof saved) != RQX_Success) {
    RQ_TRACE_ALWAYS("Refusing to save %s: no saved name can be made from it", metaFileName);
    return rqFlow.ret(RQX_InvalidParameter);
  }
  RQ_TRACE(RQ_TRC_DETAIL, "metafile will be renamed to <%s>", saved);
  // Shared by the two places where the metafile can turn out to be missing, before the save and
  // during the rename. The status comes from metaOpenFailed, and it is recorded as a warning, not
  // as an error.
  auto missing = [&]() {
    RQX_Status rc = metaOpenFailed(metaFileName);
    char msg[640];
    snprintf(msg, sizeof msg, "Unable to open Metafile <%s>", metaFileName);
    return setError(rc, RQX_Warning, errorId, originnode, applName, tableName, objectName, 0,
                    nullptr, 0, __FILE__, "saveMetaFile", __LINE__, msg, nullptr);
  };
  int err = 0;
  if (!rqHistoryFileExists(metaFileName, &err) && err == ENOENT) return rqFlow.ret(missing());
  if (keepEarlierSave(saved))
    RQ_TRACE_ALWAYS("previous version of saved meta file  <%s> found. It will be replaced",
                    saved);
  err = retryFileCall(RetryCall::RenameNoReplace, metaFileName, saved,
                      RetryText::RenameBracketed);
  if (err == 0) {
    rqFileSyncParentDir(saved);
    return rqFlow.ret(RQX_Success);
  }
  // Tested after the retries, which end at once on ENOENT, so a missing metafile is reported
  // without a wait.
  if (err == ENOENT) return rqFlow.ret(missing());
  char msg[1200];
  snprintf(msg, sizeof msg, "Unable to save history meta file <%s> - %d", metaFileName, err);
  return rqFlow.ret(setError(RQX_SaveMetafileFailed, RQX_Error, errorId, originnode, applName,
                             tableName, objectName, err, nullptr, 0, __FILE__, "saveMetaFile",
                             __LINE__, msg, nullptr));
}
