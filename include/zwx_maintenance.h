/* History maintenance entry points: synchronise a table's history with the attributes the
 * host collects, trim or repair a data file, and check a file before rows are appended.
 *
 * 1. All three run on the caller's thread and return an RQX_Status as an int; every string
 *    argument may be NULL where the description allows it and is never kept after the call.
 * 2. histfile, metafile and renamefile are names inside the history directory (RQAGF_HIST_DIR):
 *    an absolute name or one with a ".." component is refused with RQX_InvalidParameter.
 *    So is a renamefile (here and for the export entry points) that is empty, ".", the data
 *    file, its metafile or any ".hdr" file, the export-progress file "zwxexp.cfg" or one of
 *    its temporaries, a name the library gives its own files (".prv", "prvhdr", ".skipped."
 *    side files, files kept aside under ".CYYMMDDHHMMSS"), however spelt ("./NAME" names
 *    NAME), or an existing directory; nothing is touched then.
 * 3. None of them takes the history file lock of ZWX_LockHistoryFile, and the host must not
 *    append to the table's data file while they run. The host may hold that lock around all
 *    three. A synchronisation that finds a change exports the old history first; that export
 *    waits for the lock, and for another export of the table in the process, at most
 *    ZWX_SYNC_LOCK_WAIT seconds (default 60) each, and when it gives up (with a trace) the
 *    synchronisation goes on as after a failed export: the files are saved, none deleted.
 * 4. The library serialises its own trims, repairs, saves and deletes of one data file.
 * 5. Bad arguments (a NULL pSync, a negative count or name length, a name length beyond its
 *    name's end, a NULL name in the list, a negative RETAIN, a row length of 0 or below with
 *    ZWX_OPT_CHECK_ROWSIZE) give RQX_InvalidParameter before any file is touched. A missing
 *    histfile (NULL or empty) is not one of them: ZWX_TrimHistoryData and ZWX_SyncHistoryData
 *    return RQX_InternalError (4) for it, after start-up, without touching a history file. */
#ifndef ZWX_MAINTENANCE_H
#define ZWX_MAINTENANCE_H

#include <stdint.h>

#include "zwx_export.h"
#include "zwx_options.h"
#include "zwx_status.h"

/* The attributes the host now collects for a table. */
typedef struct ZWX_SyncInfo {
  int32_t count;          /* number of collected attributes */
  char** names;           /* TABLE.ATTRIBUTE or ATTRIBUTE, NUL-terminated, upper case */
  int32_t* nameLengths;   /* length of each name, same order */
  char* localLBHost;      /* host of the local location broker, passed on to the export */
  char* localMSVRName;    /* name of the local monitoring server, passed on to the export */
} ZWX_SyncInfo;

#ifdef __cplusplus
extern "C" {
#endif

/* When the table's metafile no longer describes the collected columns (count, names with or
 * without the "TABLE." prefix, order), the old history is exported and both files deleted;
 * the bytes of the data file that are no row the export delivered are first kept in a side
 * file beside it ("<histfile>.skipped.<time>", an "ATTENTION" trace). When the export
 * fails, or with ZWX_OPT_SAVE_ONLY, both are saved as ".prv" and ".prvhdr" (an earlier saved
 * file is kept under a unique name). An export that could not read the whole data file
 * (unrecoverable corruption), or a side file that could not be written, saves too. A
 * missing metafile, or an unchanged set, is RQX_Success with nothing touched. The other
 * strings mean what they mean for ZWX_ExportHistory; renamefile is not used by the
 * synchronisation. */
ZWX_EXPORT int ZWX_SyncHistoryData(unsigned int options, const char* histfile,
                                   const char* metafile, const char* renamefile,
                                   const char* applname, const char* tablename,
                                   const char* odbcDatasource, const char* odbcTablename,
                                   const char* originnode, const char* parms,
                                   const char* targetUserid, const char* warehouseProxyAddr,
                                   const char* ipNotifySocket, ZWX_SyncInfo* pSync);

/* Options exactly ZWX_OPT_REPAIR: a repair (every valid row kept). Otherwise a trim to the
 * retention: "RETAIN(n)" in retentionParms gives n hours (0 or none: the default, 24).
 * Bytes that are no rows go to a side file; reading goes on at the next readable row after
 * a stretch it cannot get past (the stretch goes to the side file too), and when no row
 * follows, the rest of the file stays as it is (RQX_HistoryIOError). A file with nothing
 * to cut or move is left as it is, so a repair of a repaired file changes nothing. */
ZWX_EXPORT int ZWX_TrimHistoryData(unsigned int options, const char* histfile,
                                   const char* applname, const char* tablename,
                                   const char* retentionParms);

/* Before the host appends rows. A repair of histfile runs unless ZWX_OPT_CHECK_ROWSIZE is
 * given and statPath's size is a whole number of rowLength rows (or cannot be taken). With
 * ZWX_OPT_CHECK_HISTSIZE the result is RQX_HistSizeExceeded (227) while the total size of the
 * history files is over ZWX_TOTAL_HIST_MAXSIZE (known only once the client has started):
 * the host then skips writing. A failed repair does not change the result. Without
 * ZWX_OPT_CHECK_ROWSIZE every call reads the whole data file (and rewrites it only when the
 * repair changes something). */
ZWX_EXPORT int ZWX_ValidateHistoryFile(unsigned int options, const char* statPath,
                                       int rowLength, const char* histfile);

#ifdef __cplusplus
}
#endif

#endif
