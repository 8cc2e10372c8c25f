/*
 * Feeds an export with the rows of a history data file and records how far it got, so that a later
 * export can go on from there. startSession builds the schema and row buffer from the metafile; a
 * pass then runs open, openSource, repeated fetch, closeSource and close, and endSession drops the
 * session's state. The export lock is held from open to close, the history file lock from
 * openSource to closeSource, and the trim in close takes the file lock again. The marks resume_
 * and trimPass_ carry what closeSource saw to the next openSource or to the trim.
 */
#include "history/rq_history_source.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/rq_exporter_parms.h"
#include "foundation/rq_global_parms.h"
#include "foundation/rq_once.h"
#include "foundation/rq_storage.h"
#include "foundation/rq_trace.h"
#include "history/column_schema.h"
#include "history/file_ops.h"
#include "history/hist_write_status.h"
#include "history/history_file_guard.h"
#include "history/history_meta_entry.h"
#include "history/history_rotation.h"
#include "history/rq_exporter_column.h"
#include "history/rq_exporter_configuration.h"
#include "history/rq_history_file_access.h"
#include "zwx_histlock.h"

RQ_TRACE_UNIT("zwxhsrc");

// One directory shared by the sources of the process. It stays null when the environment names
// none.
char* RQHistorySource::historyPath = nullptr;
int RQHistorySourceOnceGate = 0;

namespace {

// Sixteen '0' characters sort before or equal to any time made of digits, so an export that starts
// here passes over no row for its age. With the NUL the array is 17 bytes, the count open copies.
const char kStartOfHistory[] = "0000000000000000";

// memcmp(a, b, 16) < 0, for the check made on every row.
bool timeBefore(const char* a, const char* b) {
  // memcpy loads eight characters without an alignment demand. The byte swap puts the first
  // character in the highest byte on a little-endian host, so the integer order is the text order:
  // "10..." against "09..." is decided by '1' > '0'. The second half matters only when the first
  // halves are equal.
  uint64_t x, y;
  memcpy(&x, a, 8);
  memcpy(&y, b, 8);
  x = __builtin_bswap64(x);
  y = __builtin_bswap64(y);
  if (x != y) return x < y;
  memcpy(&x, a + 8, 8);
  memcpy(&y, b + 8, 8);
  return __builtin_bswap64(x) < __builtin_bswap64(y);
}

void initRQHistorySourceOnce(void*) {
  const char* dir = rqHistoryDirFromEnv();
  // The path is copied, so it does not depend on how long the string from the lookup lives.
  if (dir != nullptr) RQHistorySource::historyPath = RQStrdup(dir, nullptr, __FILE__, __LINE__);
  RQ_TRACE(RQ_TRC_STATE, "History directory is %s",
           RQHistorySource::historyPath != nullptr ? RQHistorySource::historyPath : "not set");
}

// Stands in for a null string in traces, because passing null to a %s conversion is undefined.
const char* nz(const char* s) { return s != nullptr ? s : "NULL"; }

// Longest time (seconds) the passes of a session keep their progress in memory only: the
// rows a crash would send again. One rewrite of the progress file a window, not one a pass.
constexpr long long kProgressSyncSeconds = 1;

// Path of the metafile or rename target: the directory prefix joined with a caller's name.
RQX_Status joinCallerName(const char* what, const char* name, char** out) {
  // The check comes before the join, since a name that climbs out of the directory could no longer
  // be told from a good one by the joined path. A refusal leaves *out as it was; on success the
  // caller owns *out and releases it with freeName.
  if (!rqHistoryNameSafe(name)) {
    RQ_TRACE_ALWAYS("Refusing %s name \"%s\": absolute or with a \"..\" component", what, name);
    return RQX_InvalidParameter;
  }
  // ZWX_HIST_PATH_MAX counts characters without the NUL, hence the extra byte.
  char path[ZWX_HIST_PATH_MAX + 1];
  if (rqHistoryJoin(RQHistorySource::historyPath, name, path, sizeof path) != RQX_Success) {
    RQ_TRACE_ALWAYS("Refusing %s name \"%s\": the path is longer than %d characters", what,
                    name, static_cast<int>(ZWX_HIST_PATH_MAX));
    return RQX_InvalidParameter;
  }
  *out = RQStrdup(path, nullptr, __FILE__, __LINE__);
  return *out != nullptr ? RQX_Success : RQX_NoMemory;
}

// Builds a default name next to an already joined path: base "/h/CPU" with suffix ".hdr" gives
// "/h/CPU.hdr". The base is not checked again for "..", because joinCallerName has done so.
// Ownership of *out is as in joinCallerName.
RQX_Status appendName(const char* base, const char* suffix, char** out) {
  char path[ZWX_HIST_PATH_MAX + 1];
  if (rqHistoryAppend(base, suffix, path, sizeof path) != RQX_Success) {
    RQ_TRACE_ALWAYS("Refusing \"%s%s\": the path is longer than %d characters", base, suffix,
                    static_cast<int>(ZWX_HIST_PATH_MAX));
    return RQX_InvalidParameter;
  }
  *out = RQStrdup(path, nullptr, __FILE__, __LINE__);
  return *out != nullptr ? RQX_Success : RQX_NoMemory;
}

// Accepts a null pointer and leaves null behind, so it may run twice on the same field, as it does
// when a setup fails and the destructor follows.
void freeName(char** p) {
  if (*p != nullptr) RQFree(*p);
  *p = nullptr;
}

// The history file lock for a scope: unlocks on every path, also when a fault unwinds.
class HistoryLockGuard {
 public:
  // waitMs below 0 waits for ever; otherwise *timedOut tells that the time passed.
  HistoryLockGuard(char* name, long long waitMs, bool* timedOut) : name_(name) {
    // A failed lock does not throw: the caller must look at lockStatus() before it touches the
    // file.
    status_ = rqLockHistoryFileWithin(name_, waitMs, timedOut);
    held_ = status_ == RQX_Success;
  }
  ~HistoryLockGuard() { release(); }
  RQX_Status lockStatus() const { return status_; }
  // May be called early to learn the unlock status; the destructor then finds held_ false and does
  // nothing. Without a held lock it reports success.
  RQX_Status release() {
    if (!held_) return RQX_Success;
    // Cleared before the unlock, so that an unlock that fails is not tried a second time by the
    // destructor.
    held_ = false;
    int reserved = 0;
    return ZWX_UnlockHistoryFile(ZWX_HISTFILE_DEFAULT, name_, &reserved);
  }
  HistoryLockGuard(const HistoryLockGuard&) = delete;
  HistoryLockGuard& operator=(const HistoryLockGuard&) = delete;

 private:
  // Borrowed, not copied: the string must outlive the guard, because release() passes it to the
  // unlock.
  char* name_;
  RQX_Status status_;
  bool held_ = false;
};

}  // namespace

// May be called from any entry point, as the gate lets the directory lookup run once. The result
// is success even when no directory is set.
RQX_Status initRQHistorySource() {
  rqRunOnce(&RQHistorySourceOnceGate, initRQHistorySourceOnce);
  return RQX_Success;
}

#ifdef ZWX_TEST_SEAMS
void rqTestSetHistoryPath(const char* dir) {
  // The once step runs first; otherwise a later initRQHistorySource would replace the directory
  // chosen here by the one from the environment.
  initRQHistorySource();
  if (RQHistorySource::historyPath != nullptr) RQFree(RQHistorySource::historyPath);
  RQHistorySource::historyPath =
      (dir != nullptr && *dir != '\0') ? RQStrdup(dir, nullptr, __FILE__, __LINE__) : nullptr;
}
#endif

// readBuffer, originOffset and originLength are references to the reader's own fields. An
// assignment through either name is seen by both, so the buffer has one owner and must be freed
// once.
RQHistorySource::RQHistorySource(RQExporterParameters* p)
    : RQDataSource(p),
      readBuffer(reader.readBuffer),
      originOffset(reader.originOffset),
      originLength(reader.originLength) {
  if (TheGlobalParms == nullptr) initGlobalParms(nullptr);
  RQGlobalParameters* gp = TheGlobalParms.get();
  // Without global parameters the retention falls back to 24 hours.
  retentionHours = gp != nullptr ? gp->histRetention : 24;
}

RQHistorySource::~RQHistorySource() {
  (void)flushProgress();
  // Each mark owns a duplicated descriptor, which would stay open if the mark were just dropped.
  clearMark(&trimPass_);
  clearMark(&resume_);
  // A pass that did not reach closeSource (a fault unwound it) must not keep the writer out.
  if (fileLocked != 0) {
    // The data file is closed while the lock is still held, the same order as in closeSource.
    reader.closeFile();
    int reserved = 0;
    ZWX_UnlockHistoryFile(ZWX_HISTFILE_DEFAULT, fileLockName, &reserved);
    fileLocked = 0;
  }
  if (metaStream >= 0) closeMetaFile();
  freeName(&historyFileName);
  freeName(&metaFileName);
  freeName(&oldFileName);
  // Through the reference this also sets the reader's pointer to null.
  freeName(&readBuffer);
  freeName(&progressKey_);
}

RQX_Status RQHistorySource::initInstance() { return RQX_Success; }

namespace {

// The three paths of a source's names, or the refusal (with its trace): a data file name too
// long for the lock key (ZWX_HIST_PATH_MAX characters), a name that leaves the history
// directory, a path over the limit.
RQX_Status buildConnectionNames(const char* historyFile, const char* metaFile,
                                const char* renameFile, char** dataOut, char** metaOut,
                                char** oldOut) {
  // The caller's name itself, not the joined path, becomes the lock key, so its own length is
  // checked here. specifyConnectionParameters relies on this limit when it copies the name into a
  // fixed array.
  if (strlen(historyFile) > ZWX_HIST_PATH_MAX) {
    RQ_TRACE_ALWAYS("Refusing history file name \"%s\": longer than %d characters", historyFile,
                    static_cast<int>(ZWX_HIST_PATH_MAX));
    return RQX_InvalidParameter;
  }
  // The data path comes first because the default metafile and rename names are built from it. The
  // three outputs must be null on entry: on a failure whatever they hold is freed.
  RQX_Status rc = joinCallerName("history file", historyFile, dataOut);
  if (rc == RQX_Success) {
    rc = metaFile != nullptr ? joinCallerName("metafile", metaFile, metaOut)
                             : appendName(*dataOut, ".hdr", metaOut);
  }
  if (rc == RQX_Success) {
    if (renameFile == nullptr) {
      // For a data path "/h/CPU" the default rename target is "/h/CPU.old". The word NO, in upper
      // or lower case, instead leaves *oldOut null, and a null target is what
      // restoreStrandedHistory takes as having nothing to put back.
      rc = appendName(*dataOut, ".old", oldOut);
    } else if (strcasecmp(renameFile, "NO") == 0) {
      RQ_TRACE(RQ_TRC_STATE, "History file will not be renamed");
    } else {
      rc = joinCallerName("rename file", renameFile, oldOut);
    }
  }
  if (rc != RQX_Success) {
    // All or nothing: a refusal of the third name also takes back the two already built, so the
    // caller never holds a partial set.
    freeName(dataOut);
    freeName(metaOut);
    freeName(oldOut);
  }
  return rc;
}

}  // namespace

// Applies the same rules as specifyConnectionParameters by building the names and throwing them
// away. No name or lock key of a source is changed, so it suits a check ahead of the real setup.
RQX_Status RQHistorySource::checkConnectionNames(const char* historyFile, const char* metaFile,
                                                 const char* renameFile) {
  initRQHistorySource();
  if (historyFile == nullptr || *historyFile == '\0') return RQX_InvalidParameter;
  char *data = nullptr, *meta = nullptr, *old = nullptr;
  RQX_Status rc = buildConnectionNames(historyFile, metaFile, renameFile, &data, &meta, &old);
  freeName(&data);
  freeName(&meta);
  freeName(&old);
  return rc;
}

RQX_Status RQHistorySource::specifyConnectionParameters(const char* historyFile,
                                                        const char* metaFile,
                                                        const char* renameFile,
                                                        const char* appl, const char* table,
                                                        const char* object) {
  RQ_FLOW("specifyConnectionParameters");
  // The base class takes its arguments in a different order: object, application, table.
  RQX_Status rc = RQDataSource::specifyConnectionParameters(object, appl, table);
  if (rc != RQX_Success) return rqFlow.ret(rc);
  initRQHistorySource();
  if (historyFile == nullptr || *historyFile == '\0') {
    RQ_TRACE_ALWAYS("Unable to set fileLockName");
    return rqFlow.ret(RQX_InternalError);
  }
  // Names of an earlier call are released first, since buildConnectionNames writes over the
  // pointers and needs them null.
  freeName(&historyFileName);
  freeName(&metaFileName);
  freeName(&oldFileName);
  static_assert(sizeof fileLockName == ZWX_HIST_PATH_MAX + 1, "lock key holds a path");
  rc = buildConnectionNames(historyFile, metaFile, renameFile, &historyFileName, &metaFileName,
                            &oldFileName);
  if (rc != RQX_Success) return rqFlow.ret(rc);
  // The copy includes the NUL and fits: buildConnectionNames has refused names above
  // ZWX_HIST_PATH_MAX characters, and the array has one byte more than that. An empty lock key
  // means that no names were ever set, which openSource and trimUnderLock test for.
  memcpy(fileLockName, historyFile, strlen(historyFile) + 1);
  RQ_TRACE(RQ_TRC_STATE, "fileLockName is %s", fileLockName);
  return rqFlow.ret(RQX_Success);
}

void RQHistorySource::setProgressKey() {
  // The key is fixed by the first object name that is known. A later change of objectName does not
  // move the progress to another key, so one source goes on with the record it began with.
  if (progressKey_ == nullptr && objectName != nullptr && *objectName != '\0')
    progressKey_ = RQStrdup(objectName, nullptr, __FILE__, __LINE__);
}

// ---- session -------------------------------------------------------------------------------

RQX_Status RQHistorySource::startSession(RQDataExporterCommon* exp, RQX_ExportFormat fmt) {
  RQ_FLOW("startSession");
  exporter = exp;
  format = fmt;
  // Offsets from an earlier session mean nothing to this one, whose first pass must begin at the
  // start of the file.
  clearMark(&resume_);
  clearMark(&trimPass_);
  (void)flushProgress();  // a session that was never ended
  // The window for keeping progress in memory starts with the session, so a short session can
  // write its progress once, at its last pass.
  progressSyncedAt_ = rqHistoryNow();
  RQX_Status rc = describeColumns();
  if (rc != RQX_Success) return rqFlow.ret(rc);

  rowLength = static_cast<int>(colDef->inRowLen);
  // The row length may differ from the last session's, so the buffer is made anew. It holds two
  // rows.
  freeName(&readBuffer);
  readBuffer = static_cast<char*>(
      RQMalloc(static_cast<size_t>(rowLength) * 2, this, __FILE__, __LINE__, "readBuffer"));
  if (readBuffer == nullptr) return rqFlow.ret(RQX_NoMemory);
  // Binding gives the columns their places in the new buffer. It must come before the filters
  // below are set, because they take the columns' inData pointers.
  rc = colDef->bindInputColumns(readBuffer);
  if (rc != RQX_Success) return rqFlow.ret(rc);
  reader.setLayout(readBuffer, rowLength, originOffset, originLength);

  // Both filters are reset, so that no pointer into the freed buffer survives. A timeFilter that
  // is still null at the end makes close refuse to trim or record anything.
  timeFilter = nullptr;
  numFilter = nullptr;
  numFilterLen = 0;
  uint32_t options = parms != nullptr ? parms->optionFlags : 0;
  // With this option the time is taken from the global timestamp alone and there is no row
  // counter. Otherwise WRITETIME gives the time and SAMPLES, when usable, the counter.
  if ((options & ZWX_PARM_P3) != 0) {
    if (globalTimestampColumn != nullptr) {
      timeFilter = globalTimestampColumn->inData;
      RQ_TRACE(RQ_TRC_DETAIL, "Filtering on Global_Timestamp");
    }
  } else {
    if (writeTimeColumn != nullptr) {
      timeFilter = writeTimeColumn->inData;
      RQ_TRACE(RQ_TRC_DETAIL, "Filtering on WRITETIME");
    }
    if (samplesColumn != nullptr) {
      int len = static_cast<int>(samplesColumn->dataLen);
      // The counter is used only as a four-byte value. Any other length leaves numFilter null, and
      // the export goes on by time alone.
      if (len != 4) {
        RQ_TRACE_ALWAYS("Unexpected SAMPLES data length: %d, can't filter on row counter.", len);
        colDef->PrintSelf(1);
      } else {
        numFilter = samplesColumn->inData;
        numFilterLen = len;
        RQ_TRACE(RQ_TRC_DETAIL, "Filtering on SAMPLES using length %d", len);
      }
    } else {
      RQ_TRACE(RQ_TRC_STATE, "SAMPLES column filtering not available for \"%s\"",
               nz(colDef->object));
    }
  }
  return rqFlow.ret(RQX_Success);
}

RQX_Status RQHistorySource::endSession() {
  // A session that stopped after a pass the limit stopped (an error broke the loop) keeps
  // the progress of its passes.
  RQX_Status flushed = flushProgress();
  exportLock_.release();  // a pass that did not reach close
  clearMark(&resume_);
  clearMark(&trimPass_);
  freeName(&readBuffer);
  // The reader must let go of the buffer that was just freed.
  reader.setLayout(nullptr, rowLength, originOffset, originLength);
  if (colDef != nullptr) delete colDef;
  colDef = nullptr;
  // These pointed into the deleted schema. With colDef null, the next startSession reads the
  // metafile again instead of reusing a schema.
  writeTimeColumn = samplesColumn = globalTimestampColumn = nullptr;
  timeFilter = nullptr;
  numFilter = nullptr;
  numFilterLen = 0;
  // The cleanup above is done in any case; the status only tells whether pending progress reached
  // the store's file.
  return flushed;
}

RQX_Status RQHistorySource::open(ColumnSchema** schemaOut) {
  RQ_FLOW("open");
  RQExporterConfiguration* cfg = TheConfigMgr.get();
  if (cfg == nullptr) {
    RQ_TRACE_ALWAYS("The export-progress store is not available for %s", nz(objectName));
    return rqFlow.ret(RQX_NoMemory);
  }
  // Another export of the file records its progress before this one reads its start.
  if (!exportLock_.acquire(historyFileName, HistoryFileGuard::kExport, lockWaitMs_)) {
    RQ_TRACE_ALWAYS("Another export of %s did not end within %lld ms; this export gives up",
                    nz(historyFileName), lockWaitMs_);
    return rqFlow.ret(RQX_ExportInProgress);
  }
  RQX_Status st = RQX_Success;
  unsigned char copy[kCfgDataSize];
  const unsigned char* rec = nullptr;
  if (progressKey_ != nullptr)
    rec = cfg->locateConfigRecord(HISTORYCONFIG2, progressKey_, &st, copy);
  // A null record has two meanings. With an error status the store could not be read, and starting
  // from zero would send everything again, so the pass ends and gives the export lock back. With
  // success there is no record yet.
  if (rec == nullptr && st != RQX_Success) {
    exportLock_.release();
    return rqFlow.ret(st);
  }
  if (rec == nullptr) {
    // First export of this object: 16 zeros and the NUL.
    memcpy(startTime, kStartOfHistory, 17);
  } else {
    uint32_t num = 0;
    rqDecodeHistConfig2(rec, &num, startTime);
    startNum = static_cast<int32_t>(num);
  }
  RQ_TRACE(RQ_TRC_STATE, "Starting export at %s, row %u for %s", startTime,
           static_cast<unsigned>(startNum), nz(objectName));
  // The schema stays owned by this object and is deleted in endSession; the caller must not free
  // it or keep it longer. On this successful return the export lock stays held until close.
  if (colDef != nullptr && schemaOut != nullptr) *schemaOut = colDef;
  return rqFlow.ret(RQX_Success);
}

RQX_Status RQHistorySource::fetch() {
  RQX_Status rc = reader.readHistoryFile();
  if (rc == RQX_Success) {
    rowsFetched += 1;
    // Rows should follow each other without a gap. With 100-byte rows read at 0 and 100, nextPos_
    // is 200; a row then found at 250 means that 50 bytes were passed over, so the pass is no
    // longer clean. The flag stays false for the passes that resume from this one.
    if (reader.rowFilePos != nextPos_) clean_ = false;
    nextPos_ = reader.rowFilePos + rowLength;
    // Tracks the oldest time among the rows read. closeSource hands it to the trim with the mark.
    if (timeFilter != nullptr && timeBefore(timeFilter, minTime_)) memcpy(minTime_, timeFilter, 16);
    return RQX_Success;
  }
  if (rc == RQX_EndOfData) {
    // The end of the data overrules an earlier limit, so closeSource and close treat this pass as
    // the last of the session and the trim may follow.
    flags &= ~RQ_DS_LIMIT_REACHED;
    // The caller still gets a normal end of data. closeSource sees the same flag and marks the
    // pass as not clean.
    if (reader.stoppedEarly) {
      RQ_TRACE_ALWAYS("ATTENTION: reading of %s stopped on corruption before the end of the "
                      "file; the rest of the file was not read",
                      nz(historyFileName));
    }
    return RQX_EndOfData;
  }
  // Whatever the reader's code was, the caller sees RQX_HistoryIOError; the code itself goes into
  // the error record and the trace.
  return HistoryError(rc, "readHistoryFile", nullptr, 0);
}

RQX_Status RQHistorySource::readHistoryFile() { return reader.readHistoryFile(); }

void RQHistorySource::dumpFetchBuffer() {
  if (readBuffer != nullptr && rowLength > 0) {
    char title[256];
    snprintf(title, sizeof title, "Fetch buffer, \n\t object: %s, rowsFetched: %u, rowsSkipped: %u",
             nz(objectName), rowsFetched, rowsSkipped);
    TRC1_Dump(&rqTraceUnit, title, readBuffer, static_cast<size_t>(rowLength));
  } else {
    RQ_TRACE_ALWAYS("Unable to dump fetch buffer contents");
  }
}

// ---- the data file and its lock --------------------------------------------------------------

// A trim that could not rename its target back leaves the history only under the rename
// target; under the lock, with no data file, it is put back before the pass reads.
void RQHistorySource::restoreStrandedHistory() {
  if (oldFileName == nullptr || historyFileName == nullptr) return;
  struct stat st;
  // Only ENOENT proves that the data file is missing. After any other error, such as a denied
  // access, it may well exist, and nothing is moved.
  if (rqFileStat(historyFileName, &st) == 0 || errno != ENOENT) return;
  if (rqFileStat(oldFileName, &st) != 0) return;
  // Not over a data file the host may have created meanwhile.
  if (rqFileRenameNoReplace(oldFileName, historyFileName) == 0) {
    RQ_TRACE_ALWAYS("ATTENTION: %s found without %s; it was restored", oldFileName,
                    historyFileName);
    // The rename is a change of the directory, so it is the directory that has to reach the disk
    // for the restored name to outlast a crash.
    rqFileSyncParentDir(historyFileName);
  } else {
    RQ_TRACE_ALWAYS("ATTENTION: unable to restore %s to %s - %d", oldFileName, historyFileName,
                    errno);
  }
}

RQX_Status RQHistorySource::openSource() {
  RQ_FLOW("openSource");
  // An empty key means that specifyConnectionParameters has not succeeded yet.
  if (fileLockName[0] == '\0') {
    RQ_TRACE_ALWAYS("fileLockName not set for %s, unable to call ZWX_LockHistoryFile",
                    nz(objectName));
    return rqFlow.ret(RQX_InternalError);
  }
  int reserved = 0;
  bool timedOut = false;
  RQX_Status rc = rqLockHistoryFileWithin(fileLockName, lockWaitMs_, &timedOut);
  if (rc != RQX_Success) {
    if (timedOut)
      RQ_TRACE_ALWAYS("The history file lock of %s was not free within %lld ms, object %s",
                      fileLockName, lockWaitMs_, nz(objectName));
    else
      RQ_TRACE_ALWAYS("ZWX_LockHistoryFile returned error %d for %s, object %s", rc,
                      fileLockName, nz(objectName));
    return rqFlow.ret(RQX_InternalError);
  }
  // From here on each failure must unlock before it returns. The flag also lets closeSource, close
  // and the destructor release the lock if the pass is cut short.
  fileLocked = 1;
  // Only a missing data file can have been stranded: the usual pass opens it straight away.
  int openErr = 0;
  if (historyFileName == nullptr || readBuffer == nullptr) {
    rc = historyOpenFailed(historyFileName);
  } else if (openDataFile(&openErr) == RQX_Success) {
    rc = RQX_Success;
  } else if (openErr == ENOENT) {
    restoreStrandedHistory();
    // The second try records an error if it fails too, which openDataFile left out on the first
    // try so that a restored file leaves no false error behind.
    rc = openHistoryFile();
  } else {
    rc = historyOpenFailed(historyFileName);
  }
  if (rc != RQX_Success) {
    RQ_TRACE(RQ_TRC_STATE, "openHistoryFile returned status %d for %s", rc, nz(objectName));
    if (rc == RQX_NoDataFound)
      RQ_TRACE(RQ_TRC_STATE, "Unlocking file access for %s, no PDS data found!", fileLockName);
    else
      RQ_TRACE(RQ_TRC_STATE, "Unlocking file access for %s due to open error", fileLockName);
    // The caller of a failed open is not expected to call closeSource, so the lock is given back
    // here.
    ZWX_UnlockHistoryFile(ZWX_HISTFILE_DEFAULT, fileLockName, &reserved);
    fileLocked = 0;
    return rqFlow.ret(rc);
  }
  rowsFetched = 0;
  rowsSkipped = 0;
  corruptRows = 0;
  preparePass();
  clearMark(&trimPass_);
  bool resumed = false;
  if (resume_.valid) {
    // The next pass of a session: the rows before the offset were all read by an earlier
    // pass of this session and are older than its progress.
    struct stat st;
    // Device and inode tell whether the path still leads to the file of the last pass. A file
    // renamed away and made anew has another inode, and its rows must be read from the start.
    if (fstat(reader.historyStream, &st) == 0 && st.st_dev == resume_.dev &&
        st.st_ino == resume_.ino) {
      // A file now shorter than the offset was cut in place, so the offset no longer falls on the
      // row it was taken for. With an offset of 5000 and a size of 3000 the pass starts again at
      // 0.
      if (static_cast<int64_t>(st.st_size) >= resume_.end &&
          reader.startAt(resume_.end, static_cast<int64_t>(st.st_size)) == RQX_Success) {
        RQ_TRACE(RQ_TRC_DETAIL, "Pass over %s goes on at offset %lld", historyFileName,
                 static_cast<long long>(resume_.end));
        resumed = true;
        nextPos_ = resume_.end;
      } else {
        reader.startAt(0);
      }
    }
    clearMark(&resume_);
  }
  if (!resumed) {
    // Only a pass from the start resets these. A resumed pass keeps clean_ and minTime_, because
    // the trim at the end of the session must know about the rows of all its passes. Sixteen '9'
    // characters sort after any digit time, so the first row read lowers the minimum.
    clean_ = true;
    nextPos_ = 0;
    memset(minTime_, '9', 16);
    minTime_[16] = '\0';
  }
  return rqFlow.ret(RQX_Success);
}

bool RQHistorySource::markOpenFile(FileMark* m, int64_t end) {
  struct stat st;
  // The old mark goes first, so that its descriptor is closed and a failure below leaves the mark
  // invalid.
  clearMark(m);
  if (reader.historyStream < 0 || fstat(reader.historyStream, &st) != 0) return false;
  // The duplicate keeps the inode in use even if the file is deleted, so the system cannot give
  // the same inode number to a new file while the mark exists. That is what makes the comparison
  // in openSource reliable.
  m->keep = fcntl(reader.historyStream, F_DUPFD_CLOEXEC, 0);
  if (m->keep < 0) return false;
  m->dev = st.st_dev;
  m->ino = st.st_ino;
  m->end = end;
  m->valid = true;
  return true;
}

void RQHistorySource::clearMark(FileMark* m) {
  // The leading :: picks the system call; plain close would find the member function of this
  // class.
  if (m->keep >= 0) ::close(m->keep);
  m->keep = -1;
  m->valid = false;
}

RQX_Status RQHistorySource::closeSource() {
  RQ_FLOW("closeSource");
  bool failed = false;
  // The marks need the open stream, so they are set before closeHistoryFile. At the end of the
  // file, bytesRead beyond nextPos_ means that bytes follow the last whole row read; the pass then
  // counts as not clean, as it does after corruption or a read error.
  if (reader.historyStream >= 0) {
    // What the trim after this pass may touch, and where a next pass would go on.
    if (reader.stoppedEarly || reader.readFailed || reader.corruptRows != 0 ||
        (reader.endOfFileReached && reader.bytesRead != nextPos_))
      clean_ = false;
    // Only the pass that ends a session is followed by a trim; any other is followed by the
    // next pass, which goes on where this one stopped.
    if ((flags & RQ_DS_LIMIT_REACHED) != 0) {
      clearMark(&trimPass_);
      // The mark is the start of the row read last, not its end. If that row lies at 300 with
      // 100-byte rows, the next pass begins at 300 and reads it again.
      markOpenFile(&resume_, reader.rowFilePos);
    } else {
      clearMark(&resume_);
      // If the mark cannot be set, valid stays false and trimUnderLock leaves the file alone.
      markOpenFile(&trimPass_, reader.bytesRead);
      // Clean needs the end of the file as well: a pass that stopped sooner says nothing about the
      // rows behind it.
      trimPass_.clean = clean_ && reader.endOfFileReached;
      memcpy(trimPass_.minTime, minTime_, sizeof minTime_);
    }
  }
  RQX_Status rc = closeHistoryFile();
  if (rc != RQX_Success) {
    RQ_TRACE(RQ_TRC_STATE, "closeHistoryFile returned error status %d for %s", rc,
             nz(objectName));
    // The failure is remembered rather than returned, because the lock below must be released
    // either way.
    failed = true;
  }
  if (fileLocked != 0) {
    int reserved = 0;
    rc = ZWX_UnlockHistoryFile(ZWX_HISTFILE_DEFAULT, fileLockName, &reserved);
    if (rc != RQX_Success) {
      RQ_TRACE_ALWAYS("ZWX_UnlockHistoryFile returned error %d for %s, object %s", rc,
                      fileLockName, nz(objectName));
      failed = true;
    }
    // Cleared even when the unlock failed, so that neither close nor the destructor tries it
    // again.
    fileLocked = 0;
  }
  return rqFlow.ret(failed ? RQX_InternalError : RQX_Success);
}

RQX_Status RQHistorySource::historyOpenFailed(const char* path) {
  char msg[640];
  snprintf(msg, sizeof msg, "Unable to open history data file <%s>", nz(path));
  return setError(RQX_HistoryFileNotfound, RQX_Error, errorId, originnode, applName, tableName,
                  objectName, 0, nullptr, 0, __FILE__, "openHistoryFile", __LINE__, msg,
                  nullptr);
}

RQX_Status RQHistorySource::openDataFile(int* err) {
  // The layout is set again for each open. Failure is only reported through the status and *err,
  // without an error record, so that openSource can first try to restore a stranded file.
  reader.setLayout(readBuffer, rowLength, originOffset, originLength);
  RQX_Status rc = reader.openFile(historyFileName, err);
  if (rc != RQX_Success) return rc;
  corruptRows = 0;
  RQ_TRACE(RQ_TRC_DETAIL, "History Data File \"%s\" opened successfully", historyFileName);
  return RQX_Success;
}

RQX_Status RQHistorySource::openHistoryFile() {
  // Without a buffer there has been no successful startSession, and the reader would have nowhere
  // to put a row.
  if (historyFileName == nullptr || readBuffer == nullptr) return historyOpenFailed(historyFileName);
  int err = 0;
  if (openDataFile(&err) != RQX_Success) return historyOpenFailed(historyFileName);
  return RQX_Success;
}

RQX_Status RQHistorySource::closeHistoryFile() {
  return reader.closeFile() == RQX_Success ? RQX_Success : RQX_HistoryCloseError;
}

RQX_Status RQHistorySource::HistoryError(int errorCode, const char* executing,
                                         const char* message, short messageLength) {
  if (executing != nullptr) RQ_TRACE(RQ_TRC_STATE, "Error executing %s\n", executing);
  setError(RQX_HistoryIOError, RQX_Error, errorId, originnode, applName, tableName, objectName,
           0, nullptr, errorCode, __FILE__, "HistoryError", __LINE__, nullptr, executing);
  RQ_TRACE(RQ_TRC_STATE, "History File I/O Error Code = %d\n", errorCode);
  // The message is printed by its length, so it need not end in a NUL.
  if (message != nullptr && messageLength != 0)
    RQ_TRACE(RQ_TRC_STATE, "Error Msg = %.*s\n", static_cast<int>(messageLength), message);
  return RQX_HistoryIOError;
}

// ---- metafile ------------------------------------------------------------------------------

RQX_Status RQHistorySource::metaOpenFailed(const char* path) {
  // Recorded as a warning, unlike a missing data file, which is recorded as an error.
  char msg[640];
  snprintf(msg, sizeof msg, "Unable to open Metafile \"%s\" ", nz(path));
  return setError(RQX_MetafileNotfound, RQX_Warning, errorId, originnode, applName, "N/A",
                  objectName, 0, nullptr, 0, __FILE__, "openMetaFile", __LINE__, msg, nullptr);
}

RQX_Status RQHistorySource::openMetaFile() {
  // A stream left open by an earlier call is closed first, or its descriptor would be lost.
  if (metaStream >= 0) closeMetaFile();
  if (metaFileName != nullptr) metaStream = rqFileOpen(metaFileName, O_RDONLY | O_CLOEXEC);
  if (metaStream < 0) return metaOpenFailed(metaFileName);
  RQ_TRACE(RQ_TRC_STATE, "Metafile %s opened", metaFileName);
  return RQX_Success;
}

RQX_Status RQHistorySource::closeMetaFile() {
  if (metaStream >= 0) rqFileClose(metaStream);
  metaStream = -1;
  return RQX_Success;
}

RQX_Status RQHistorySource::queryMetaFile(unsigned* out) {
  if (out != nullptr) *out = 0;
  RQX_Status rc = openMetaFile();
  if (rc == RQX_Success) closeMetaFile();
  return rc;
}

RQX_Status RQHistorySource::readMetaFile(char** textOut, size_t* lengthOut) {
  *textOut = nullptr;
  *lengthOut = 0;
  // The text grows by doubling. The first read asks for 4094 of 4096 bytes; if all arrive, two
  // bytes are left, the buffer becomes 8192 and the next read asks for 4096. On success the caller
  // owns the buffer and frees it with RQFree; on failure *textOut stays null.
  size_t cap = 4096, len = 0;
  char* buf = static_cast<char*>(RQMalloc(cap, this, __FILE__, __LINE__, "buffer"));
  if (buf == nullptr) return RQX_NoMemory;
  for (;;) {
    // Keep two bytes behind the text: the closing TAB and the NUL.
    if (cap - len < 3) {
      // Stops the doubling once the buffer is already larger than the longest metafile allowed, so
      // a huge file cannot use up the memory.
      if (cap > kMetafileMaxSize) {
        RQFree(buf);
        return RQX_MetafileFormatError;
      }
      size_t ncap = cap * 2;
      char* nbuf = static_cast<char*>(RQMalloc(ncap, this, __FILE__, __LINE__, "buffer"));
      if (nbuf == nullptr) {
        RQFree(buf);
        return RQX_NoMemory;
      }
      memcpy(nbuf, buf, len);
      RQFree(buf);
      buf = nbuf;
      cap = ncap;
    }
    size_t want = cap - len - 2;
    ssize_t n = rqFileRead(metaStream, buf + len, want);
    if (n < 0) {
      RQFree(buf);
      return RQX_MetafileIOError;
    }
    len += static_cast<size_t>(n);
    // The buffer may be larger than the limit, so the length of the text is checked on its own.
    if (len > kMetafileMaxSize) {
      RQFree(buf);
      return RQX_MetafileFormatError;
    }
    if (static_cast<size_t>(n) < want) break;  // a short read is the end of the file
  }
  // An empty metafile describes no columns. describeColumns turns this status into a metafile I/O
  // error.
  if (len == 0) {
    RQFree(buf);
    return RQX_EndOfData;
  }
  *textOut = buf;
  *lengthOut = len;
  return RQX_Success;
}

RQX_Status RQHistorySource::checkLayout(const char* column, int offset, int length) {
  // The highest end of a column is 32767: offset 32760 with length 7 passes, with length 8 it is
  // refused. Negative offsets and empty columns are refused too.
  if (offset >= 0 && length > 0 && offset + length <= 32767) return RQX_Success;
  char msg[256];
  snprintf(msg, sizeof msg,
           "Invalid history metafile column \"%s\": offset %d, length %d outside the row",
           column, offset, length);
  return setError(RQX_MetafileFormatError, RQX_Error, errorId, originnode, applName, "N/A",
                  objectName, 0, nullptr, 0, __FILE__, "describeColumns", __LINE__, msg,
                  nullptr);
}

RQX_Status RQHistorySource::parseMetaText(char* text, size_t length) {
  // Writes into the two spare bytes that readMetaFile keeps behind the text. The added TAB closes
  // the last entry, so each entry ends the same way and the loop needs no special case for it.
  text[length] = '\t';
  text[length + 1] = '\0';
  RQX_Status status = RQX_Success;
  char* piece = text;
  // The end lies just behind the added TAB. After the last entry piece equals end, memchr searches
  // zero bytes and the loop stops.
  char* end = text + length + 1;
  for (;;) {
    char* tab = static_cast<char*>(memchr(piece, '\t', static_cast<size_t>(end - piece)));
    if (tab == nullptr) break;
    HistoryMetaEntry e;
    HistoryMetaParse pr = rqParseMetaEntry(piece, static_cast<size_t>(tab - piece), &e);
    if (pr != ZWX_META_OK) {
      return setError(RQX_MetafileFormatError, RQX_Error, errorId, originnode, applName, "N/A",
                      objectName, 0, nullptr, 0, __FILE__, "describeColumns", __LINE__,
                      pr == ZWX_META_TOO_LONG
                          ? "Unable to parse history metafile: a field is over its limit"
                          : "Unable to parse history metafile",
                      nullptr);
    }
    // Null for object and application: an entry can supply only the table name here.
    if (e.table[0] != '\0') RQDataSource::specifyConnectionParameters(nullptr, nullptr, e.table);
    // Type and length together choose the code; 0 means that the pair is not supported, and the
    // whole metafile is refused.
    short code = rqMetaTypeCode(e.type, e.length);
    if (code == 0) {
      char msg[256];
      snprintf(msg, sizeof msg,
               "Invalid history metafile dtype:%d, len:%d, col:\"%s\", table:\"%s\"", 0,
               e.length, e.column, nz(tableName));
      return setError(RQX_MetafileFormatError, RQX_Error, errorId, originnode, applName, "N/A",
                      objectName, 0, nullptr, 0, __FILE__, "describeColumns", __LINE__, msg,
                      nullptr);
    }
    RQX_Status rc = checkLayout(e.column, e.offset, e.length);
    if (rc != RQX_Success) return rc;
    if (colDef->colCnt == SHRT_MAX) {
      // The schema counts its columns in 16 bits.
      return setError(RQX_MetafileFormatError, RQX_Error, errorId, originnode, applName, "N/A",
                      objectName, 0, nullptr, 0, __FILE__, "describeColumns", __LINE__,
                      "History metafile has more than 32767 columns", nullptr);
    }
    // The reader checks this column in each row, so its place is noted as it goes by. The values
    // go straight into the reader through the references.
    if (strcmp(e.column, "ORIGINNODE") == 0) {
      originOffset = e.offset;
      originLength = e.length;
    }
    status = colDef->describeProperty(
        0, code, 0, nullptr, 0, nullptr, 0, nullptr, 0, e.table,
        static_cast<short>(strlen(e.table)), e.column, static_cast<short>(strlen(e.column)),
        e.length, 0, 0, e.offset, nullptr);
    piece = tab + 1;
  }
  // The reader checks TMZDIFF, WRITETIME, SAMPLES and INTERVAL at fixed places and ORIGINNODE
  // where the metafile puts it; a layout that breaks those would read outside the row.
  int rowLen = static_cast<int>(colDef->inRowLen);
  // A length of 0 means that the metafile has no ORIGINNODE, and there is nothing to check.
  // Otherwise the column must begin at or after kRowHeadLength and end at least 8 bytes before the
  // end of the row: in a 200-byte row, at 192 or sooner.
  bool badOrigin = originLength > 0 &&
                   (originOffset < kRowHeadLength || originOffset + originLength > rowLen - 8);
  if (rowLen < kMinRowLength || badOrigin) {
    char msg[256];
    snprintf(msg, sizeof msg,
             "Invalid history metafile layout: row length %d, ORIGINNODE at %d length %d",
             rowLen, originOffset, originLength);
    return setError(RQX_MetafileFormatError, RQX_Error, errorId, originnode, applName, "N/A",
                    objectName, 0, nullptr, 0, __FILE__, "describeColumns", __LINE__, msg,
                    nullptr);
  }
  return status;
}

RQX_Status RQHistorySource::describeColumns() {
  RQ_FLOW("describeColumns");
  RQ_TRACE(RQ_TRC_STATE, "Begin export for %s", nz(tableName));
  // A schema that is still there is reused without reading the metafile. This is why each failure
  // below must delete colDef and set it to null.
  if (colDef != nullptr) return rqFlow.ret(RQX_Success);

  colDef = RQCNEW(ColumnSchema, "ColumnSchema", format);
  if (colDef == nullptr) {
    return rqFlow.ret(setError(RQX_NoMemory, RQX_Error, errorId, originnode, applName, "N/A",
                               objectName, 0, nullptr, 0, __FILE__, "describeColumns",
                               __LINE__, "Unable to Allocate Storage", nullptr));
  }
  // Reset because the metafile about to be read may have no ORIGINNODE, and the last one's place
  // would then be checked in the wrong rows.
  originOffset = 0;
  originLength = 0;
  RQX_Status status = openMetaFile();
  if (status != RQX_Success) {
    char msg[640];
    snprintf(msg, sizeof msg, "Unable to open Metafile <%s>", nz(metaFileName));
    setError(status, RQX_Warning, errorId, originnode, applName, "N/A", objectName, 0, nullptr,
             0, __FILE__, "describeColumns", __LINE__, msg, "describeColumns");
    delete colDef;
    colDef = nullptr;
    return rqFlow.ret(status);
  }
  char* text = nullptr;
  size_t length = 0;
  status = readMetaFile(&text, &length);
  if (status == RQX_NoMemory) {
    setError(RQX_NoMemory, RQX_Error, errorId, originnode, applName, "N/A", objectName, 0,
             nullptr, 0, __FILE__, "describeColumns", __LINE__, "Unable to Allocate Storage",
             nullptr);
  } else if (status == RQX_MetafileFormatError) {
    char msg[640];
    snprintf(msg, sizeof msg, "History metafile <%s> is longer than %u bytes", nz(metaFileName),
             static_cast<unsigned>(kMetafileMaxSize));
    setError(status, RQX_Error, errorId, originnode, applName, "N/A", objectName, 0, nullptr, 0,
             __FILE__, "describeColumns", __LINE__, msg, nullptr);
  } else if (status != RQX_Success) {
    // Read errors and an empty file both end here, since memory and size failures were sorted out
    // above.
    status = setError(RQX_MetafileIOError, RQX_Error, errorId, originnode, applName, "N/A",
                      objectName, 0, nullptr, 0, __FILE__, "describeColumns", __LINE__,
                      "Unable to read history metafile", nullptr);
  } else {
    status = parseMetaText(text, length);
  }
  if (text != nullptr) RQFree(text);

  closeMetaFile();
  // Borrowed from the schema: they are valid as long as colDef is and must be set to null with it.
  writeTimeColumn = colDef->writeTimeColumn;
  samplesColumn = colDef->samplesColumn;
  globalTimestampColumn = colDef->globalTimestampColumn;
  // The object name is the progress key, so without one an export could not be recorded. This
  // refusal replaces any earlier status.
  if (objectName == nullptr || *objectName == '\0') {
    RQ_TRACE_ALWAYS("Unable to Resolve Object Name from Metafile \"%s\"", nz(metaFileName));
    status = RQX_NoObjectResolution;
  }
  if (status != RQX_Success) {
    // A partial schema must not be taken for a described one by a later session.
    delete colDef;
    colDef = nullptr;
    writeTimeColumn = samplesColumn = globalTimestampColumn = nullptr;
    return rqFlow.ret(status);
  }
  // Done only now, when the metafile has been accepted and the object name is known to be present.
  setProgressKey();
  return rqFlow.ret(status);
}

// ---- end of a pass ---------------------------------------------------------------------------

RQX_Status RQHistorySource::trimUnderLock() {
  if (fileLockName[0] == '\0') {
    RQ_TRACE_ALWAYS("fileLockName not set, unable to call ZWX_LockHistoryFile for %s",
                    nz(tableName));
    return RQX_InternalError;
  }
  bool timedOut = false;
  // Takes the lock that closeSource gave back, so the file may have changed in between. The trim
  // therefore works from the mark trimPass_ and not from the path alone.
  HistoryLockGuard lock(fileLockName, lockWaitMs_, &timedOut);
  if (lock.lockStatus() != RQX_Success) {
    if (timedOut)
      RQ_TRACE_ALWAYS("The history file lock of %s was not free within %lld ms; no trim",
                      fileLockName, lockWaitMs_);
    else
      RQ_TRACE_ALWAYS("ZWX_LockHistoryFile returned error %d for %s", lock.lockStatus(),
                      fileLockName);
    return RQX_InternalError;
  }
  // Inside the host's lock: a maintenance trim, repair, save or delete of this file waits.
  HistoryFileGuard busy(historyFileName);
  if (!trimPass_.valid) {
    // Without the mark of a pass every row may be one the pass never read.
    RQ_TRACE(RQ_TRC_STATE, "No pass read %s; it is not trimmed", nz(historyFileName));
  } else {
    // The copy runs only after the rename succeeded; a failed rename ends the trim here.
    RQX_Status rc = renameHistoryFile();
    if (rc == RQX_Success) copyHistoryFile();
  }
  clearMark(&trimPass_);
  // A failed rename or copy has been traced or recorded; the pass's result is the unlock's.
  return lock.release();
}

RQX_Status RQHistorySource::recordProgress(bool durable) {
  RQExporterConfiguration* cfg = TheConfigMgr.get();
  if (cfg == nullptr) {
    RQ_TRACE_ALWAYS("Unable to update type2 export status record, error %d, %s", RQX_NoMemory,
                    progressKey_);
    return RQX_NoMemory;
  }
  // highTime and highNum form the position together: the type 2 record holds both, so open can
  // start in the middle of rows that share a time. The type 1 record below holds the time alone.
  rqEncodeHistConfig2(static_cast<uint32_t>(highNum), highTime, histConfig2);
  RQ_TRACE(RQ_TRC_DETAIL, "Updating HistConfigRecord2: startTime %.16s, startNum %u, key %s",
           highTime, static_cast<unsigned>(highNum), progressKey_);
  RQX_Status rc = cfg->replaceConfigRecord(HISTORYCONFIG2, progressKey_, histConfig2,
                                           kHistConfig2Len, 1, 0, 0);
  if (rc != RQX_Success) {
    RQ_TRACE_ALWAYS("Unable to update type2 export status record, error %d, %s", rc,
                    progressKey_);
    return rc;
  }
  rqEncodeHistConfig1(highTime, histConfig1);
  RQ_TRACE(RQ_TRC_DETAIL, "Updating HistConfigRecord1: startTime %.16s, key %s", highTime,
           progressKey_);
  // The durable flag goes with this second record only, so both records have been handed to the
  // store when the write to disk is asked for.
  rc = cfg->replaceConfigRecord(HISTORYCONFIG1, progressKey_, histConfig1, kHistConfig1Len, 1,
                                durable ? 1 : 0, 0);
  if (rc != RQX_Success) {
    RQ_TRACE_ALWAYS("Unable to update type1 export status record, error %d, %s", rc,
                    progressKey_);
    return rc;
  }
  if (durable) {
    progressPending_ = false;
    progressSyncedAt_ = rqHistoryNow();
  } else {
    // Leaves the write to flushProgress, which a later pass, endSession or the destructor calls.
    progressPending_ = true;
  }
  return rc;
}

RQX_Status RQHistorySource::flushProgress() {
  // Cheap to call at any time: with nothing pending the store is not touched.
  if (!progressPending_) return RQX_Success;
  RQExporterConfiguration* cfg = TheConfigMgr.get();
  // Without a store its teardown wrote what it held.
  RQX_Status rc = cfg != nullptr ? cfg->syncConfiguration() : RQX_Success;
  if (rc != RQX_Success) {
    // Still in memory: the next rewrite of the file by anyone writes it.
    RQ_TRACE_ALWAYS("Unable to write export status records, error %d, %s", rc,
                    nz(progressKey_));
    return rc;
  }
  // Reached only after success. After a failure the flag stays set, so the next call tries again.
  progressPending_ = false;
  progressSyncedAt_ = rqHistoryNow();
  return RQX_Success;
}

RQX_Status RQHistorySource::close(RQX_Status exportStatus) {
  RQ_FLOW("close");
  // The next export of the file may read its start once this pass's progress is recorded.
  struct ReleaseExportLock {
    HistoryFileGuard& lock;
    ~ReleaseExportLock() { lock.release(); }
  } releaseAtEnd{exportLock_};
  // A caller that skipped closeSource still holds the file lock, which the trim takes again.
  if (fileLocked != 0 || reader.historyStream >= 0) closeSource();
  // Without a time filter every row was refused, yet the pass may look successful: trimming
  // or recording it would drop rows that were never sent.
  if (timeFilter == nullptr) {
    char msg[256];
    snprintf(msg, sizeof msg,
             "No time filter for %s: no row was exported, nothing is trimmed or recorded",
             nz(tableName));
    // The mark is dropped here because this early return skips the one at the end.
    clearMark(&trimPass_);
    return rqFlow.ret(setError(RQX_InternalError, RQX_Error, errorId, originnode, applName,
                               tableName, objectName, 0, nullptr, exportStatus, __FILE__,
                               "close", __LINE__, msg, nullptr));
  }
  RQX_Status status = RQX_Success;
  uint32_t options = parms != nullptr ? parms->optionFlags : 0;
  bool writingStopped =
      TheHistWriteStatusMgr != nullptr && !TheHistWriteStatusMgr->writeAllowed.load();
  // A trim follows a successful export. The two options ask for it whatever the status, and an
  // export without rows is trimmed only while writing is stopped. The pass must also be the last
  // of the session for this to take effect.
  bool trim = exportStatus == RQX_Success || (options & ZWX_PARM_P1) != 0 ||
              (options & ZWX_PARM_P3) != 0 ||
              (exportStatus == RQX_NoRowsExported && writingStopped);

  // Progress first, also after a pass that the export limit stopped (in memory, on disk once
  // a window): a crash during the trim must not leave rows sent but unrecorded. Its status
  // replaces the trim's.
  bool progressDone = false;
  RQX_Status progress = RQX_Success;
  // An empty highTime means that this pass has no position to record, so the stored records stay
  // as they are.
  if (highTime[0] == '\0') {
    RQ_TRACE(RQ_TRC_STATE, "highTime is NULL, not replacing config records for %s.",
             nz(objectName));
  } else if (progressKey_ == nullptr) {
    RQ_TRACE_ALWAYS("objectName is NULL, unable to replace config records, obj @%p.",
                    static_cast<void*>(this));
  } else if (exportStatus == RQX_Success) {
    // Another pass of this session follows a pass the limit stopped: its progress reaches
    // the disk with that pass's, unless the last write is a window old (a crash resends at
    // most the window's rows).
    bool durable = (flags & RQ_DS_LIMIT_REACHED) == 0;
    if (!durable) {
      long long now = rqHistoryNow();
      // With the last write at second 100, a pass ending at 100 stays in memory and one ending at
      // 101 is written. A clock that was set back, say to 99, also forces the write; otherwise the
      // window could stay open until the clock caught up.
      durable = now - progressSyncedAt_ >= kProgressSyncSeconds || now < progressSyncedAt_;
    }
    progress = recordProgress(durable);
    progressDone = true;
  }
  bool lastPass = (flags & RQ_DS_LIMIT_REACHED) == 0;
  if (lastPass) {
    // The session's progress is on disk before the trim, whatever this pass recorded.
    RQX_Status flushed = flushProgress();
    // Matters when the last pass recorded nothing itself but an earlier one left progress pending:
    // the failed write then becomes the result. A status from recordProgress is not replaced.
    if (!progressDone && flushed != RQX_Success) {
      progress = flushed;
      progressDone = true;
    }
  }
  // A pass stopped by the limit is not trimmed, because the next one goes on at an offset in this
  // same file.
  if (lastPass && trim) status = trimUnderLock();
  clearMark(&trimPass_);
  if (progressDone) status = progress;
  // A next pass goes on where this one stopped only after this one's rows were recorded.
  if (exportStatus != RQX_Success || status != RQX_Success) clearMark(&resume_);
  RQ_TRACE(RQ_TRC_STATE, "%s - %d rows fetched, %d skipped", nz(historyFileName),
           static_cast<int>(rowsFetched), static_cast<int>(rowsSkipped));
  return rqFlow.ret(status);
}
