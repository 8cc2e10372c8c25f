// The export driver and the input checks shared by the export entry points.
#ifndef ZWX_CONTROL_EXPORT_DRIVER_H
#define ZWX_CONTROL_EXPORT_DRIVER_H

#include "zwx_status.h"

class RQDataSource;
class RQDataExporterClient;

// Runs one export job: the source's session, then passes of routeExportRequest while the
// source stops at the export limit with rows left, then the end of the session. A
// status-managed job reports each pass's start and end to the status manager and sets
// *finished once an end was reported (or must not be: a start refused as in progress).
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
// renamefile would leave the history directory: absolute, or with a ".." component, or when
// renamefile names a file a trim must not take (rqCheckRenameTarget). NULL passes.
RQX_Status rqCheckHistoryFiles(const ExportCallArgs& a);

#endif
