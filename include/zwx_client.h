/* History export entry points of the library.
 *
 * 1. Ownership: every text argument belongs to the caller and is only read during the call;
 *    the queued entry points copy what they keep. Nothing returned needs freeing.
 * 2. NULL rules: histfile and tablename are required (NULL or empty gives
 *    RQX_InvalidParameter on the queued and status-managed paths; histfile also on the direct
 *    path). metafile and renamefile NULL take the defaults ("NO" as renamefile switches trim
 *    and rename off). Other texts may be NULL or empty. ipNotifySocket NULL tells start-up that
 *    the host does not listen for callbacks. pStatus may be NULL.
 * 3. Names joined to the history directory (histfile, metafile, renamefile) must be relative,
 *    without a ".." component, and fit the path limit (511 characters, histfile 511 alone);
 *    others give RQX_InvalidParameter before anything is touched, on the queued paths when
 *    they are reported.
 *    On the queued and status-managed paths tablename holds at most 10 characters, applname
 *    at most 10, originnode and localMSVRName at most 39; longer ones are refused.
 * 4. Threading: every entry point may be called from any host thread at any time. The first
 *    call of the process starts the client (its option word alone reaches start-up); the other
 *    callers wait for it. A direct export runs on the calling thread and returns when it has
 *    ended; a queued report returns at once, and the export runs later on the library's one
 *    worker thread, one table at a time. Exports of one history file in the process run one
 *    at a time, whichever entry point started them: a second export waits for the first and
 *    sends only the rows it did not send. Exports of different files run side by side.
 * 5. Statuses: 0 success (also when there was nothing new to send). RQX_InvalidParameter (1):
 *    the call was refused before it did anything. RQX_InternalError (4): a fault was caught
 *    inside the export ("Abend detected"); the process goes on, the passes of the export
 *    that ended before the fault keep their progress, and the rest of the rows are sent by a
 *    later export (a queued table is queued again at its next report).
 *    RQX_InitializationFailed (75) or RQX_NoMemory (3) from start-up: the client could not
 *    start, and every later call returns the same status. RQX_ExportInProgress (100): the
 *    table is already queued or exporting; the report still counted. RQX_ClientShutdown
 *    (102): ZWX_Client_Shutdown was called; rows stay in the history files for a later
 *    process. Any other value is the export's own failure; its rows stay in the history files
 *    and are sent by a later export.
 * 6. ZWX_Client_Shutdown stops new work and wakes waiting exports; it waits for nothing, and
 *    the client is not started again in the process. The library must stay loaded while its
 *    threads live (do not dlclose it).
 */
#ifndef ZWX_CLIENT_H
#define ZWX_CLIENT_H

#include <stdint.h>

#include "zwx_export.h"
#include "zwx_options.h"
#include "zwx_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The arguments of one export request, as the status manager keeps and queues them. In a copy
 * parms_buff is the one block holding every copied string; in the caller's record it is NULL.
 * parms_buff_len is the sum of strlen + 1 over the ten pointer strings that are present. */
typedef struct ZWX_ExportParms {
  char* parms_buff;
  uint32_t parms_buff_len;
  uint32_t options;
  char* histfile;
  char* metafile;
  char* renamefile;
  char applname[11];
  char tablename[13];
  char* odbcDatasource;
  char* odbcTablename;
  char originnode[40];
  char* parms;
  char* targetUserid;
  char* warehouseProxyAddr;
  char* ipNotifySocket;
  char* localLBHost;
  char localMSVRName[40];
} ZWX_ExportParms;

/* Exports one table's history now, on the calling thread. */
ZWX_EXPORT RQX_Status ZWX_ExportHistory(unsigned int options, char* histfile, char* metafile,
                                        char* renamefile, char* applname, char* tablename,
                                        char* odbcDatasource, char* odbcTablename,
                                        char* originnode, char* parms, char* targetUserid,
                                        char* warehouseProxyAddr, char* ipNotifySocket,
                                        char* localLBHost, char* localMSVRName);

/* Reports one roll-off of a table's history; the table is queued for export when its roll-off
 * count reaches rolloff_trigger (at least 1). *pStatus receives the table's last export
 * status. */
ZWX_EXPORT RQX_Status ZWX_ExportHistoryThread(
    unsigned int rolloff_trigger, unsigned int options, char* histfile, char* metafile,
    char* renamefile, char* applname, char* tablename, char* odbcDatasource,
    char* odbcTablename, char* originnode, char* parms, char* targetUserid,
    char* warehouseProxyAddr, char* ipNotifySocket, char* localLBHost, char* localMSVRName,
    RQX_Status* pStatus);

/* Reports new_row_cnt (at least 1) new rows of a table fed by pure events; the table is queued
 * when its batch timer pops (1800 seconds after the first report; 300 with ZWX_EXPORT_DEBUG).
 * trigger is not used. */
ZWX_EXPORT RQX_Status ZWX_ExportHistoryThreadEVT(
    unsigned int new_row_cnt, unsigned int trigger, unsigned int options, char* histfile,
    char* metafile, char* renamefile, char* applname, char* tablename, char* odbcDatasource,
    char* odbcTablename, char* originnode, char* parms, char* targetUserid,
    char* warehouseProxyAddr, char* ipNotifySocket, char* localLBHost, char* localMSVRName,
    RQX_Status* pStatus);

/* Ends exports waiting for the proxy with RQX_ClientShutdown and stops the worker after its
 * current export; queued requests are dropped. Always 0. */
ZWX_EXPORT int ZWX_Client_Shutdown(void);

#ifdef __cplusplus
}
#endif

#endif
