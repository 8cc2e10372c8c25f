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

// RQX_InvalidParameter (with a trace naming the argument) for a file name that would leave
// the history directory: absolute, or with a ".." component. NULL passes.
RQX_Status rqCheckHistoryName(const char* what, const char* name);

#endif
