// RQHistorySource: the data source of one table's short-term history: a data file of
// fixed-length rows that the host appends and a text metafile beside it that names, types and
// places the columns.
//
// Life of a source: construct; initInstance; specifyConnectionParameters (names and paths);
// startSession (metafile parsed into the column schema, read buffer, filters); per pass:
// open (start point from the export-progress store), openSource (file locked and opened),
// fetch/filterRecord, closeSource (closed and unlocked), close (the new progress after a
// successful pass, then the trim under a second short lock; a close without closeSource
// releases the lock first); endSession; delete. The next pass of a session goes on at the
// row where the last one stopped, when the data file is the same file and not shorter.
//
// The progress of a pass that the export limit stopped is put in the store's memory only,
// unless the session last wrote its progress to disk kProgressSyncSeconds or more ago; the
// pass that ends the session, endSession and the destructor write it to disk. A crash in
// between resends the rows of those passes (duplicates, never loss).
//
// Names: the data file is the history directory (RQAGF_HIST_DIR; empty counts as unset)
// joined with the given name; metafile and rename-target names are joined the same way. A
// name that is absolute or has a ".." component is refused (RQX_InvalidParameter), and so is
// a path over 511 characters. The lock key is the data file name exactly as given.
//
// Metafile: TAB-separated entries NAME(TYPE,OFFSET,LENGTH) (history_meta_entry.h), read
// whole (over 1 MiB refused with RQX_MetafileFormatError). A column outside the row, a row
// under 28 bytes or an ORIGINNODE column over the reader's fixed fields is a format error.
//
// Progress is kept under the object name the source was given (or resolved from the
// metafile at the start of the session); a later replacement of objectName (a down-level
// proxy) does not move it.
//
// The file lock taken by openSource is released by closeSource, or by the destructor when a
// fault unwound the pass in between.
//
// Exports of one data file in the process run one at a time: open takes the library's export
// lock of the file (history_file_guard.h) before it reads the start position, and close
// releases it once the progress is recorded and the trim done (endSession and the destructor
// release it after a pass that did not reach close). A second export therefore starts where
// the first one's progress ended.
#ifndef ZWX_HISTORY_RQ_HISTORY_SOURCE_H
#define ZWX_HISTORY_RQ_HISTORY_SOURCE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "history/history_file_guard.h"
#include "history/history_paths.h"
#include "history/rq_data_source.h"
#include "history/rq_history_row_reader.h"
#include "zwx_status.h"

class RQExporterColumn;

// Largest metafile read (bytes).
constexpr size_t kMetafileMaxSize = 1024 * 1024;

class RQHistorySource : public RQDataSource {
 public:
  explicit RQHistorySource(RQExporterParameters* parms);
  ~RQHistorySource() override;

  RQX_Status initInstance() override;
  using RQDataSource::specifyConnectionParameters;
  RQX_Status specifyConnectionParameters(const char* historyFile, const char* metaFile,
                                         const char* renameFile, const char* applName,
                                         const char* tableName, const char* objectName);

  RQX_Status startSession(RQDataExporterCommon* exporter, RQX_ExportFormat format) override;
  RQX_Status open(ColumnSchema** schemaOut) override;
  RQX_Status fetch() override;
  RQX_Status close(RQX_Status exportStatus) override;
  RQX_Status endSession() override;
  RQX_Status describeColumns() override;
  void dumpFetchBuffer() override;
  RQX_Status openSource() override;
  RQX_Status closeSource() override;

  // Opens and closes the metafile: RQX_Success or RQX_MetafileNotfound. *out is set to 0.
  RQX_Status queryMetaFile(unsigned* out);
  RQX_Status openMetaFile();
  // Reads the whole metafile into a new buffer (RQFree it) with room behind the text for one
  // more byte and a NUL. RQX_MetafileIOError on a read error, RQX_EndOfData when empty,
  // RQX_MetafileFormatError over kMetafileMaxSize, RQX_NoMemory.
  RQX_Status readMetaFile(char** textOut, size_t* lengthOut);
  RQX_Status closeMetaFile();
  RQX_Status openHistoryFile();
  RQX_Status closeHistoryFile();
  RQX_Status readHistoryFile();
  RQX_Status HistoryError(int errorCode, const char* executing, const char* message,
                          short messageLength);

  // Retention and rotation (history_rotation.cpp). None takes the file lock.
  RQX_Status trimHistoryFile();
  RQX_Status renameHistoryFile();
  RQX_Status copyHistoryFile();
  RQX_Status deleteHistoryFile();
  RQX_Status deleteMetaFile();
  RQX_Status saveHistoryFile();
  RQX_Status saveMetaFile();

  // The longest wait of this source for the export lock and for the host's file lock, in
  // milliseconds; below 0 (the default) waits for ever. A wait that gives up fails the pass
  // (RQX_ExportInProgress for another export, RQX_InternalError for the file lock) with a
  // trace.
  void setLockWait(long long waitMs) { lockWaitMs_ = waitMs; }

  // RQX_InvalidParameter (with the trace specifyConnectionParameters gives) when these names
  // would be refused by specifyConnectionParameters: too long, absolute or with a ".."
  // component, or a path over the limit. NULL metaFile and renameFile stand for the defaults.
  static RQX_Status checkConnectionNames(const char* historyFile, const char* metaFile,
                                         const char* renameFile);

  // The key of this source's progress records (NULL until a name is known).
  const char* progressKey() const { return progressKey_; }
  // Reading of the last opening stopped on corruption it could not get past.
  bool readingStoppedEarly() const { return reader.stoppedEarly; }

  // The history directory (NULL when unset), read once per process.
  static char* historyPath;

  char* historyFileName = nullptr;
  char* metaFileName = nullptr;
  char* oldFileName = nullptr;  // NULL: renaming switched off ("NO")
  // The reader's state, kept once: in `reader` (declared below), under these names too.
  char*& readBuffer;  // two row slots (owned by the source)
  int& originOffset;
  int& originLength;
  int rowLength = 0;
  int retentionHours = 24;
  RQExporterColumn* writeTimeColumn = nullptr;
  RQExporterColumn* samplesColumn = nullptr;
  RQExporterColumn* globalTimestampColumn = nullptr;
  unsigned char histConfig1[17] = {};
  unsigned char histConfig2[24] = {};
  char fileLockName[ZWX_HIST_PATH_MAX + 1] = {};
  short fileLocked = 0;
  int metaStream = -1;
  // Reader state of the data file (descriptor, buffer offsets, positions); it counts the
  // rows it drops in the source's corruptRows.
  RQHistoryRowReader reader{&corruptRows};

  RQHistorySource(const RQHistorySource&) = delete;
  RQHistorySource& operator=(const RQHistorySource&) = delete;

 private:
  // The same record as a failed openHistoryFile / openMetaFile makes.
  RQX_Status historyOpenFailed(const char* path);
  RQX_Status metaOpenFailed(const char* path);
  RQX_Status checkLayout(const char* entryColumn, int offset, int length);
  RQX_Status parseMetaText(char* text, size_t length);
  void setProgressKey();
  RQX_Status trimUnderLock();
  // durable: rewrite the progress file; otherwise the records change in memory only.
  RQX_Status recordProgress(bool durable);
  // Writes progress kept in memory only to disk (RQX_Success when there is none).
  RQX_Status flushProgress();
  // Retention in hours actually used: below 1 acts as 24 (with an error trace).
  int effectiveRetention() const;
  // Moves a stale rename target out of the way before a trim (history_rotation.cpp).
  RQX_Status setAsideStaleTarget();
  RQX_Status copyError(RQX_Status status, int err, const char* message);
  void restoreStrandedHistory();
  // Opens the data file for the reader without an error record: the errno in *err.
  RQX_Status openDataFile(int* err);

  // A file as a pass left it: its identity and the offset up to which the pass read. A
  // descriptor is kept on it, so that its inode cannot be reused by another file meanwhile.
  struct FileMark {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t end = 0;
    int keep = -1;
    // Every byte up to `end` was read in the passes of this session as whole rows in
    // step, none older than minTime: then a trim has nothing to drop.
    bool clean = false;
    char minTime[17] = {0};
  };
  bool markOpenFile(FileMark* m, int64_t end);
  static void clearMark(FileMark* m);
  FileMark trimPass_;  // the pass before the trim of close
  FileMark resume_;    // where the next pass of this session goes on (end: the offset)
  // Over the passes of the session since one began at the start of the file: no byte
  // dropped, the next row expected at nextPos_, the oldest time seen.
  bool clean_ = false;
  int64_t nextPos_ = 0;
  char minTime_[17] = {0};

  char* progressKey_ = nullptr;
  HistoryFileGuard exportLock_;  // held from open to the end of close
  long long lockWaitMs_ = -1;
  // Progress of this session's passes kept in the store's memory only, and when this session
  // last wrote its progress to disk (rqHistoryNow; the start of the session before that).
  bool progressPending_ = false;
  long long progressSyncedAt_ = 0;
};

extern int RQHistorySourceOnceGate;
// Reads the history directory once per process (client start-up runs it; the source runs it
// too when it is first given names).
RQX_Status initRQHistorySource();

#ifdef ZWX_TEST_SEAMS
// Replaces the history directory of the process (NULL: none).
void rqTestSetHistoryPath(const char* dir);
// Clock of the retention cut (seconds since the epoch); NULL: the real clock.
void rqTestSetHistoryClock(long long (*now)());
#endif

#endif
