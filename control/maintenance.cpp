// The history maintenance entry points (include/zwx_maintenance.h). Each call builds its
// own parameter object and history source and deletes them before it returns; no exception
// leaves an entry point.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "control/export_driver.h"
#include "control/maintenance.h"
#include "control/rq_client_init.h"
#include "foundation/rq_exporter_parms.h"
#include "foundation/rq_global_parms.h"
#include "foundation/rq_storage.h"
#include "foundation/rq_trace.h"
#include "history/column_schema.h"
#include "history/hist_write_status.h"
#include "history/history_rotation.h"
#include "history/rq_history_source.h"
#include "zwx_client.h"
#include "zwx_export.h"
#include "zwx_maintenance.h"

// Keeps a table's history files usable from the host's side: it empties or sets them aside when
// the table's columns change, trims them by age, and repairs a data file whose size does not fit
// its row length. The three exported functions are thin wrappers that turn exceptions into
// RQX_InternalError around the functions that do the work. The sync and trim paths hold their
// parameter object and history source in a MaintenanceJob, whose destructor cleans up on every
// return. Validation repairs by calling the trim path in its repair mode, and sync moves rows out
// through rqExportHistoryWithin, which builds a second source of its own for the same file.
RQ_TRACE_UNIT("zwxmnt");

namespace {

const char* nz(const char* s) { return s != nullptr ? s : "NULL"; }
// For the export call, whose parameters are char*. It is also applied to a string literal, so
// nothing may write through the result.
char* mut(const char* s) { return const_cast<char*>(s); }

// The objects of one call, deleted in reverse order of creation on every way out.
class MaintenanceJob {
 public:
  MaintenanceJob() = default;
  ~MaintenanceJob() {
    // The order is fixed: the session is ended while the source still exists, and the source goes
    // before the parameters it was constructed with. The null tests cover a start() that failed
    // partway.
    if (source != nullptr) {
      if (sessionStarted) source->endSession();
      delete source;
    }
    if (parms != nullptr) delete parms;
  }
  // A copy would delete the same objects a second time.
  MaintenanceJob(const MaintenanceJob&) = delete;
  MaintenanceJob& operator=(const MaintenanceJob&) = delete;

  // Starts the client, then creates both objects: RQX_Success, start-up's failure or
  // RQX_NoMemory, each with its trace.
  RQX_Status start(unsigned startOptions, const char* applname, const char* tablename) {
    // Runs first; when it fails, neither object exists and the destructor has nothing to do.
    RQX_Status status = initClient(startOptions, 0, nullptr);
    if (status != RQX_Success) {
      RQ_TRACE_ALWAYS("initClient failed, status %d, for '%s.%s'", status, nz(applname),
                      nz(tablename));
      return status;
    }
    parms = RQCNEW(RQExporterParameters, "RQExporterParameters");
    if (parms == nullptr) {
      RQ_TRACE_ALWAYS("unable to create RQExporterParms.");
      return RQX_NoMemory;
    }
    source = RQCNEW(RQHistorySource, "RQHistorySource", parms);
    if (source == nullptr) {
      RQ_TRACE_ALWAYS("unable to create RQHistorySource");
      return RQX_NoMemory;
    }
    return RQX_Success;
  }

  RQExporterParameters* parms = nullptr;
  RQHistorySource* source = nullptr;
  // Set by the caller once startSession has succeeded, so that the destructor does not end a
  // session that never began.
  bool sessionStarted = false;
};

// Saves both files: the data file, then (when it was saved or absent) the metafile, whose
// absence counts as success. The result is the last save's.
// (An earlier saved file is set aside by the saves themselves.)
RQX_Status saveBoth(RQHistorySource* source) {
  // An absent data file does not stop the metafile's save, and its status is then dropped: with
  // both files absent the result is RQX_Success. Any other failure leaves the metafile where it
  // is, beside the data file it describes.
  RQX_Status rc = source->saveHistoryFile();
  if (rc == RQX_Success || rc == RQX_HistoryFileNotfound) {
    rc = source->saveMetaFile();
    if (rc == RQX_MetafileNotfound) rc = RQX_Success;
  }
  return rc;
}

// Compares the columns recorded for the file with those the host collects now. If they differ, the
// old rows are exported and the files deleted, or, when the rows cannot all be sent, saved under
// another name. Unchanged columns or a missing metafile give RQX_Success with nothing touched.
RQX_Status syncHistoryData(unsigned options, const char* histfile, const char* metafile,
                           const char* renamefile, const char* applname, const char* tablename,
                           const char* odbcDatasource, const char* odbcTablename,
                           const char* originnode, const char* parms, const char* targetUserid,
                           const char* warehouseProxyAddr, const char* ipNotifySocket,
                           ZWX_SyncInfo* pSync) {
  RQ_TRACE(RQ_TRC_DETAIL,
           "Input parms: options=<0x%x>, histfile=<%s>, metafile=<%s>, renamefile=<%s>, "
           "\napplname=<%s>, tablename=<%s>, odbcDatasource=<%s>, \nodbcTablename=<%s>, "
           "originnode=<%s>, parms=<%s>, \ntargetUserid=<%s>, warehouseProxyAddr=<%s>, "
           "ipNotifySocket=<%s>, pSync=<0x%p>",
           options, nz(histfile), nz(metafile), nz(renamefile), nz(applname), nz(tablename),
           nz(odbcDatasource), nz(odbcTablename), nz(originnode), nz(parms), nz(targetUserid),
           nz(warehouseProxyAddr), nz(ipNotifySocket), static_cast<void*>(pSync));
  if ((options & ZWX_OPT_HQS) != 0) RQ_TRACE(RQ_TRC_DETAIL, "HQS export specified");

  // Before start-up, which already writes the export-progress file.
  RQX_Status status = rqSyncInfoCheck(pSync);
  if (status == RQX_Success) status = rqCheckRenameTarget(histfile, metafile, renamefile);
  if (status != RQX_Success) return status;

  // Without a notify socket start-up is told so, just as the direct export does for its own
  // start-up.
  unsigned startOptions = options | (ipNotifySocket == nullptr ? ZWX_OPT_NO_NOTIFY : 0u);
  // Declared before any guard below, so on return the guard is destroyed first and the session and
  // source afterwards.
  MaintenanceJob job;
  status = job.start(startOptions, applname, tablename);
  if (status != RQX_Success) return status;
  RQHistorySource* source = job.source;
  status = source->initInstance();
  if (status != RQX_Success) {
    RQ_TRACE_ALWAYS("initInstance failed. status = %d", status);
    return status;
  }
  status = source->specifyConnectionParameters(histfile, metafile, renamefile, applname,
                                               tablename, odbcTablename);
  if (status != RQX_Success) {
    RQ_TRACE_ALWAYS("specifyConnectionParameters failed. status = %d", status);
    return status;
  }

  unsigned metaInfo = 0;
  status = source->queryMetaFile(&metaInfo);
  // With no metafile there is no recorded column set to compare, so this is a normal outcome and
  // not a failure.
  if (status == RQX_MetafileNotfound) {
    RQ_TRACE(RQ_TRC_STATE, "meta file not found for table <%s>. sync history data not needed.",
             nz(source->tableName));
    return RQX_Success;
  }
  if (status != RQX_Success) {
    RQ_TRACE_ALWAYS("query meta file for table <%s> failed. status = %d.",
                    nz(source->tableName), status);
    return status;
  }

  // Opened without an exporter: this session serves to obtain colDef and sends no rows. The export
  // further down runs a session of its own.
  status = source->startSession(nullptr, static_cast<RQX_ExportFormat>(0));
  if (status != RQX_Success) {
    RQ_TRACE_ALWAYS("StartSession failed for table <%s>. status = %d", nz(source->tableName),
                    status);
    return status;
  }
  // From here each return, the early ones included, ends the session through the destructor.
  job.sessionStarted = true;
  if (source->colDef == nullptr) {
    RQ_TRACE_ALWAYS("Column Schema is null for table <%s>.", nz(source->tableName));
    return RQX_InternalError;
  }

  if (!rqColumnSetChanged(source->colDef, pSync, source->tableName)) return RQX_Success;
  RQ_TRACE(RQ_TRC_STATE, "Change in the set of collected attributes for table <%s> detected.",
           nz(source->tableName));

  // The caller wants no export: the files are set aside with their rows unsent, and the result is
  // that of the saves.
  if ((options & ZWX_OPT_SAVE_ONLY) != 0) {
    MaintenanceFileGuard guard(source->historyFileName);
    return saveBoth(source);
  }

  // "NO": the export must not trim what is about to be deleted or saved. The host may hold
  // the file's lock around this call: the export's waits for it are bounded, and one that
  // gives up fails the export, so the files are saved.
  RQGlobalParameters* gp = TheGlobalParms.get();
  // syncLockWait is in seconds: 60, also the value used without global parameters, gives 60000 ms.
  // The LL constant makes the multiplication 64 bits wide.
  long long waitMs = 1000LL * (gp != nullptr ? gp->syncLockWait : 60);
  // Takes the caller's original names and not the source's, and starts from its own input checks;
  // a refusal there counts as a failed export and leads to the saves.
  RQX_Status exported = rqExportHistoryWithin(
      waitMs, options, mut(histfile), mut(metafile), mut("NO"), mut(applname), mut(tablename),
      mut(odbcDatasource), mut(odbcTablename), mut(originnode), mut(parms), mut(targetUserid),
      mut(warehouseProxyAddr), mut(ipNotifySocket), pSync->localLBHost, pSync->localMSVRName);
  // Created after the export has returned, since the export waits for the file's locks itself. It
  // then lasts through the keeping aside and the delete or save.
  MaintenanceFileGuard guard(source->historyFileName);
  if (exported == RQX_Success) {
    // The bytes the export's reader skipped leave with the file only into a side file.
    bool whole = false;
    // Two things must hold before the files may go: the unread bytes were kept, and whole came
    // back true. Either one failing turns the successful export into a failure, which sends
    // control to the save below.
    RQX_Status kept = rqHistoryKeepUnread(source, &whole);
    if (kept != RQX_Success) {
      RQ_TRACE_ALWAYS("ATTENTION: the bytes of table <%s> that are no rows could not be kept "
                      "aside; the files are saved, not deleted",
                      nz(source->tableName));
      exported = kept;
    } else if (!whole) {
      // The export stopped on corruption it could not get past: rows behind it never left.
      RQ_TRACE_ALWAYS("ATTENTION: history data for table <%s> could not be read to its end; "
                      "the files are saved, not deleted",
                      nz(source->tableName));
      exported = RQX_HistoryIOError;
    }
  }
  if (exported != RQX_Success) {
    RQ_TRACE_ALWAYS("export of history data for table <%s> failed. Attempt rename",
                    nz(source->tableName));
    // The host gets the result of the saves, not the export's status: a failed export followed by
    // good saves returns RQX_Success, and the trace above is the sign of it.
    return saveBoth(source);
  }
  // The data file goes first. If it cannot be deleted, its metafile stays too, so the remaining
  // rows keep their description.
  status = source->deleteHistoryFile();
  if (status == RQX_Success) status = source->deleteMetaFile();
  return status;
}

RQX_Status trimHistoryData(unsigned options, const char* histfile, const char* applname,
                           const char* tablename, const char* retentionParms) {
  RQ_TRACE(RQ_TRC_DETAIL,
           "Input parms: options=<0x%x>, histfile=<%s>, \napplname=<%s>, tablename=<%s>, "
           "retentionParms=<%s>",
           options, nz(histfile), nz(applname), nz(tablename), nz(retentionParms));
  if ((options & ZWX_OPT_HQS) != 0) RQ_TRACE(RQ_TRC_DETAIL, "HQS history specified");

  // An exact comparison, not a bit test: ZWX_OPT_REPAIR together with another option is an
  // ordinary trim, and retentionParms is then parsed.
  bool repair = options == ZWX_OPT_REPAIR;
  int hours = 0;
  if (!repair) {
    // Done before start-up, so that bad retention text is refused without creating anything.
    RQX_Status rc = rqRetainHours(retentionParms, &hours);
    if (rc != RQX_Success) return rc;
  }

  MaintenanceJob job;
  RQX_Status status = job.start(options, applname, tablename);
  if (status != RQX_Success) return status;
  RQHistorySource* source = job.source;
  status = source->initInstance();
  if (status != RQX_Success) {
    RQ_TRACE_ALWAYS("initInstance failed. status = %d.", status);
    return status;
  }
  // A trim concerns the data file alone, hence no metafile, rename file or target table.
  status = source->specifyConnectionParameters(histfile, nullptr, nullptr, applname, tablename,
                                               nullptr);
  if (status != RQX_Success) {
    RQ_TRACE_ALWAYS("specifyConnectionParameters failed. status = %d", status);
    return status;
  }
  if (repair)
    job.parms->optionFlags = ZWX_PARM_REPAIR;  // the whole word: every valid row is kept
  else if (hours != 0)
    source->retentionHours = hours;
  // Covers the trim and is released before the job deletes the source whose file name it was
  // given.
  MaintenanceFileGuard guard(source->historyFileName);
  status = source->trimHistoryFile();
  if (status != RQX_Success)
    RQ_TRACE_ALWAYS("Unable to trim short term history. status = %d", status);
  return status;
}

// Returns whether the host may add rows. The repair runs when the row size check is not requested,
// or when it is and the file's size is no multiple of rowLength.
RQX_Status validateHistoryFile(unsigned options, const char* statPath, int rowLength,
                               const char* histfile) {
  bool repair = true;
  if ((options & ZWX_OPT_CHECK_ROWSIZE) != 0) {
    // Also keeps zero away from the remainder below, and a negative length from becoming a huge
    // unsigned divisor.
    if (rowLength <= 0) {
      RQ_TRACE_ALWAYS("Row length %d of %s is not above 0; the file is not checked", rowLength,
                      nz(histfile));
      return RQX_InvalidParameter;
    }
    struct stat st;
    if (statPath == nullptr || stat(statPath, &st) != 0) {
      // errno is taken at once, before another call can change it. A null path never reached stat,
      // so EINVAL stands in.
      int err = statPath == nullptr ? EINVAL : errno;
      char text[256];
      // This form of strerror_r returns the message, which need not be placed in text, so the
      // returned pointer is the one to print.
      const char* why = strerror_r(err, text, sizeof text);
      RQ_TRACE(RQ_TRC_STATE, "Failed to determine size of file %s, errno: %s.", nz(statPath),
               why);
      // A file whose size is unknown is left alone; the call itself goes on to the total size
      // check.
      repair = false;
    } else {
      unsigned long long size = static_cast<unsigned long long>(st.st_size);
      RQ_TRACE(RQ_TRC_STATE, "History file %s row length is %d, size is %llu.", statPath,
               rowLength, size);
      // With rows of 100 bytes, 1000 bytes leave no remainder and need no repair, while 1050 leave
      // 50 and do. An empty file also passes as whole.
      if (size % static_cast<unsigned long long>(rowLength) == 0) repair = false;
    }
  }
  // The repair's own result does not change what the host is told.
  if (repair) trimHistoryData(ZWX_OPT_REPAIR, histfile, "", "", "");

  if ((options & ZWX_OPT_CHECK_HISTSIZE) != 0) {
    RQHistWriteStatus* monitor = TheHistWriteStatusMgr.get();
    // Without a monitor nothing can forbid the write, so the host is told to go ahead.
    if (monitor != nullptr && !monitor->writeAllowed.load()) {
      RQ_TRACE(RQ_TRC_STATE,
               " Skip adding rows to STH file %s because total HistSize exceeded max.",
               nz(histfile));
      return RQX_HistSizeExceeded;
    }
  }
  return RQX_Success;
}

}  // namespace

ZWX_EXTERN_C ZWX_EXPORT int ZWX_SyncHistoryData(
    unsigned int options, const char* histfile, const char* metafile, const char* renamefile,
    const char* applname, const char* tablename, const char* odbcDatasource,
    const char* odbcTablename, const char* originnode, const char* parms,
    const char* targetUserid, const char* warehouseProxyAddr, const char* ipNotifySocket,
    ZWX_SyncInfo* pSync) {
  // The job is a local of the called function, so unwinding has already run its destructor when
  // the handler traces.
  try {
    return syncHistoryData(options, histfile, metafile, renamefile, applname, tablename,
                           odbcDatasource, odbcTablename, originnode, parms, targetUserid,
                           warehouseProxyAddr, ipNotifySocket, pSync);
  } catch (...) {
    RQ_TRACE_ALWAYS("Abend detected in ZWX_SyncHistoryData for '%s'", nz(tablename));
    return RQX_InternalError;
  }
}

ZWX_EXTERN_C ZWX_EXPORT int ZWX_TrimHistoryData(unsigned int options, const char* histfile,
                                                const char* applname, const char* tablename,
                                                const char* retentionParms) {
  try {
    return trimHistoryData(options, histfile, applname, tablename, retentionParms);
  } catch (...) {
    RQ_TRACE_ALWAYS("Abend detected in ZWX_TrimHistoryData for '%s'", nz(tablename));
    return RQX_InternalError;
  }
}

ZWX_EXTERN_C ZWX_EXPORT int ZWX_ValidateHistoryFile(unsigned int options, const char* statPath,
                                                    int rowLength, const char* histfile) {
  // A failure status from the repair is ignored, but an exception from it ends up here, because
  // the repair calls the inner trim function and not the exported one. The total size check is
  // then skipped.
  try {
    return validateHistoryFile(options, statPath, rowLength, histfile);
  } catch (...) {
    RQ_TRACE_ALWAYS("Abend detected in ZWX_ValidateHistoryFile for '%s'", nz(histfile));
    return RQX_InternalError;
  }
}
