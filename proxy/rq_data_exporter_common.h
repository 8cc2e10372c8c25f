// RQDataExporterCommon: the state every exporter shares: its kind, the data source, row format
// and schema of the export under way, the row counters, the exported object, application and
// table names, the origin node and the export's parameters.
//
// Name rules: specifyTarget sets a name only while it is unset and only from a non-empty
// argument (an existing name always wins); only setObjectName replaces the object name.
// Strings are owned RQStrdup copies; NULL means "not set". The object is used by the thread
// running its export; the callback path touches only the flag word (atomically) and what the
// derived classes say.
#ifndef ZWX_PROXY_RQ_DATA_EXPORTER_COMMON_H
#define ZWX_PROXY_RQ_DATA_EXPORTER_COMMON_H

#include <stdint.h>

#include <atomic>

#include "foundation/rq_exporter_base.h"
#include "zwx_status.h"

class RQDataSource;
class ColumnSchema;
class RQExporterParameters;

// Bit of flags: the proxy's server information has been kept.
#define ZWX_EXPFLAG_SERVERINFO 0x40000000u

class RQDataExporterCommon : public virtual RQExporterBase {
 public:
  RQDataExporterCommon(RQX_ExportType type, RQExporterParameters* parms);
  ~RQDataExporterCommon() override;

  // Second phase of construction, called right after an exporter is constructed.
  virtual RQX_Status initInstance();

  RQX_Status specifyTarget(char* objectName, char* applName, char* tableName);
  void setObjectName(char* name);
  void PrintSelf();

  RQX_ExportType exportType;
  RQX_ExportFormat exportFormat = static_cast<RQX_ExportFormat>(0);
  int32_t dataSrcType = 0;
  RQDataSource* sourceObject = nullptr;  // not owned
  void* ioRec = nullptr;                 // owned RQMalloc storage, RQFree'd by the destructor
  int32_t rowsRetrieved = 0;
  int32_t errorId = 0;
  int32_t rowsSkipped = 0;
  int32_t rowsExported = 0;
  char* srcHQSNode = nullptr;
  char* srcOriginnode = nullptr;
  uint32_t srcOriginnodeLen = 0;
  void* sqldaIn = nullptr;
  void* sqldaOut = nullptr;
  ColumnSchema* colDef = nullptr;        // owned by the data source
  RQExporterParameters* parms;           // not owned; may be NULL
  std::atomic<uint32_t> flags{0};
  char* _objectName = nullptr;
  int16_t _objectNameLen = 0;
  char* _applName = nullptr;
  int16_t _applNameLen = 0;
  char* _tableName = nullptr;
  int16_t _tableNameLen = 0;
};

#endif
