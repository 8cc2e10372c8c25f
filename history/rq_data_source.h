// RQDataSource: the abstract row source that every exporter drives, and RQNullSource, a
// source without rows.
//
// A pass accepts a row only when it is newer than the start point (startTime, startNum): by
// its 16-character write time, or, when the row's SAMPLES counter is 10 or more, by the
// write time to the second and then by the counter. The newest accepted row is kept in
// (highTime, highNum). A pass stops at the export limit (ZWX_EXPORTLIMIT; below 1 acts as
// 1000) but, once the limit is reached, still accepts rows with the key of the last accepted
// row, so that a group of rows of one sample is never split between passes.
#ifndef ZWX_HISTORY_RQ_DATA_SOURCE_H
#define ZWX_HISTORY_RQ_DATA_SOURCE_H

#include <stdint.h>

#include "foundation/rq_exporter_base.h"
#include "history/rq_exporter_attribute.h"
#include "zwx_status.h"

class ColumnSchema;
class RQExporterParameters;
class RQDataExporterCommon;

// flags bit: the export limit stopped the pass and rows remain.
constexpr uint32_t RQ_DS_LIMIT_REACHED = 0x80000000u;

class RQDataSource : public virtual RQExporterBase, public virtual RQExporterAttribute {
 public:
  explicit RQDataSource(RQExporterParameters* parms);
  ~RQDataSource() override;

  // Virtual operations in slot order.
  virtual RQX_Status initInstance() = 0;
  virtual RQX_Status startSession(RQDataExporterCommon* exporter, RQX_ExportFormat format) = 0;
  virtual RQX_Status open(ColumnSchema** schemaOut) = 0;
  virtual RQX_Status fetch() = 0;
  virtual RQX_Status filterRecord();
  virtual RQX_Status close(RQX_Status exportStatus) = 0;
  virtual RQX_Status endSession() = 0;
  virtual RQX_Status describeColumns() = 0;
  virtual void dumpFetchBuffer() {}
  virtual RQX_Status openSource() { return RQX_Success; }
  virtual RQX_Status closeSource() { return RQX_Success; }

  // Takes, for the rows of the pass that begins, the trace level and the export limit once
  // (a source that never calls it has them looked up for every row).
  void preparePass();
  void setObjectName(const char* name);
  RQX_Status setOriginnode(const char* node);
  RQX_Status specifyConnectionParameters(const char* objectName, const char* applName,
                                         const char* tableName);
  void PrintSelf();

  RQExporterParameters* parms = nullptr;
  char* hqsnode = nullptr;
  RQDataExporterCommon* exporter = nullptr;
  RQX_ExportFormat format = static_cast<RQX_ExportFormat>(0);
  ColumnSchema* colDef = nullptr;
  char* objectName = nullptr;
  short objectNameLen = 0;
  char* applName = nullptr;
  short applNameLen = 0;
  char* tableName = nullptr;
  short tableNameLen = 0;
  char* originnode = nullptr;
  int errorId = 0;
  uint32_t rowsFetched = 0;
  uint32_t rowsSkipped = 0;
  uint32_t corruptRows = 0;
  uint32_t flags = 0;
  const char* timeFilter = nullptr;
  char startTime[17] = {0};
  char highTime[17] = {0};
  const void* numFilter = nullptr;
  int numFilterLen = 0;
  int32_t startNum = 0;
  int32_t highNum = 0;

 private:
  // Key of the last accepted row: once the limit is reached, only rows with this key are
  // still taken. (Whenever the limit is reached the pass has accepted a row, so the key is
  // always from the current pass.)
  char lastTime_[17] = {0};
  int32_t lastNum_ = 0;
  RQX_Status filterLookups();
  RQX_Status limitReached(long long taken);
  RQX_Status filterUnusual();
  RQX_Status takeRow(int32_t n);
  int8_t rowTrace_ = -1;  // detail tracing of rows: -1 looked up per row
  int passLimit_ = 0;     // the export limit of the pass; 0 looked up per row
};

class RQNullSource : public RQDataSource {
 public:
  RQNullSource();
  ~RQNullSource() override;

  RQX_Status specifyConnectionParameters();

  RQX_Status initInstance() override { return RQX_Success; }
  RQX_Status startSession(RQDataExporterCommon* exporter, RQX_ExportFormat format) override;
  RQX_Status open(ColumnSchema** schemaOut) override;
  RQX_Status fetch() override { return RQX_EndOfData; }
  RQX_Status close(RQX_Status) override { return RQX_Success; }
  RQX_Status endSession() override { return RQX_Success; }
  RQX_Status describeColumns() override;
};

// The export limit actually used: the setting, or 1000 (with an error trace) below 1.
int rqEffectiveExportLimit();

#endif
