// RQDataExporter: the driver for exporters that take a data source's rows one at a time. It
// starts a session on the source, opens it, runs one sample (begin, every row, end), closes
// the source with the outcome and ends the session; the subclass decides what happens with
// each converted row (processRow) and at the start and end of the sample.
//
// Status precedence: the first failure is the result; the source's close and the session's
// end count only when everything before them succeeded. Runs on the calling thread; no lock.
#ifndef ZWX_MAIL_RQ_DATA_EXPORTER_H
#define ZWX_MAIL_RQ_DATA_EXPORTER_H

#include <stdint.h>

#include "proxy/rq_data_exporter_common.h"
#include "zwx_status.h"

class ColumnEditList;
class RQDataSource;
struct RPCVarChar;

// The database client's descriptor area as describeColumns reads it: the number of described
// entries and, for each, its SQL type, data length and name.
struct RQSqlvar {
  short sqltype;
  short sqllen;
  short sqlnameLen;
  char sqlname[30];
};
struct RQSqlda {
  short sqld;  // entries in sqlvar
  RQSqlvar* sqlvar;
};
typedef void* JCT1_CommonHandle;

class RQDataExporter : public RQDataExporterCommon {
 public:
  RQDataExporter(RQX_ExportType type, RQExporterParameters* parms);
  ~RQDataExporter() override;

  RQX_Status initInstance() override;
  virtual RQX_Status startSession() = 0;
  virtual RQX_Status extractRouteParameters(RPCVarChar* p1, RPCVarChar* p2, RPCVarChar* p3,
                                            RPCVarChar* p4, RPCVarChar* p5, RPCVarChar* p6,
                                            RPCVarChar* p7, RPCVarChar* p8) = 0;
  virtual RQX_Status endSession();
  virtual RQX_Status exportRow(char* row) = 0;
  virtual RQX_Status exportData(int* rowCount);
  virtual RQX_Status driveExport(RQDataSource* source, RQX_ExportFormat format, int* rowCount);
  virtual RQX_Status processData();
  virtual RQX_Status processSample();
  virtual RQX_Status beginSample();
  virtual RQX_Status processRecord();
  virtual RQX_Status processRow() = 0;
  virtual RQX_Status endSample();
  virtual RQX_Status endProcessSample(RQX_Status sampleStatus);
  virtual RQX_Status endBeginSample(RQX_Status beginStatus);
  virtual RQX_Status logStatus();

  RQX_Status startSession(RQDataSource* source, RQX_ExportFormat format);
  RQX_Status processExport(int* rowCount);
  // Builds colDef from a descriptor area when it is not set yet; nothing calls it.
  RQX_Status describeColumns(RQSqlda* sqlda);
  RQX_Status describeColumns(JCT1_CommonHandle handle);

  ColumnEditList* editList = nullptr;  // not owned; nothing sets it

 private:
  ColumnSchema* describedSchema_ = nullptr;  // made by describeColumns, deleted with the object
};

#endif
