// The export driver and the input checks shared by the export entry points.
#ifndef ZWX_CONTROL_EXPORT_DRIVER_H
#define ZWX_CONTROL_EXPORT_DRIVER_H

#include "zwx_status.h"

class RQDataSource;
class RQDataExporterClient;

// ZWX_ExportHistory whose waits for the data file's locks (another export of the file, the
// host's history file lock) give up after lockWaitMs milliseconds, failing the export with a
// trace; below 0 they wait for ever, as ZWX_ExportHistory does.
RQX_Status rqExportHistoryWithin(long long lockWaitMs, unsigned int options, char* histfile,
                                 char* metafile, char* renamefile, char* applname,
                                 char* tablename, char* odbcDatasource, char* odbcTablename,
                                 char* originnode, char* parms, char* targetUserid,
                                 char* warehouseProxyAddr, char* ipNotifySocket,
                                 char* localLBHost, char* localMSVRName);

// Runs one export job: the source's session, then passes of routeExportRequest while the
// source stops at the export limit with rows left, then the end of the session. A
// status-managed job reports each pass's start and end to the status manager; *finished is 1
// while no start is owed its end (the last start's end reported, or a start refused as in
// progress) and 0 while a pass's start waits for its end, which the caller then reports.
RQX_Status driveExport(RQDataSource* source, RQDataExporterClient* exporter,
                       RQX_ExportFormat format, short* finished);

// The host's text arguments of an export call, in the entry points' order.
struct ExportCallArgs {
  char* histfile;
  char* metafile;
  char* renamefile;
  char* applname;
  char* tablename;
  char* odbcDatasource;
  char* odbcTablename;
  char* originnode;
  char* parms;
  char* targetUserid;
  char* warehouseProxyAddr;
  char* ipNotifySocket;
  char* localLBHost;
  char* localMSVRName;
};

// RQX_InvalidParameter (with a trace naming the argument) when histfile, metafile or
// renamefile would leave the history directory (absolute, or with a ".." component), the
// history source would refuse them (too long), or renamefile names a file a trim must not
// take (rqCheckRenameTarget). NULL passes.
RQX_Status rqCheckHistoryFiles(const ExportCallArgs& a);

#endif
