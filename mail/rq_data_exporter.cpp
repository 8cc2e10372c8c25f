/*
 * Drives an export from a source's rows to the subclass. driveExport starts the source's session
 * and then its own, and exportData opens the source, which fills colDef. processExport brackets
 * the row loop of processSample with beginSample and endSample, then closes the source with the
 * outcome. For each fetched row, colDef converts the data and processRow hands it on. The steps
 * share sourceObject, colDef and the three row counters, so an open source and a schema with
 * columns must exist before rows are read. describeColumns is a separate way to fill colDef, from
 * a descriptor area.
 */
#include "mail/rq_data_exporter.h"

#include <stdio.h>
#include <string.h>

#include "foundation/rq_global_parms.h"
#include "foundation/rq_storage.h"
#include "foundation/rq_trace.h"
#include "history/column_edit_list.h"
#include "history/column_schema.h"
#include "history/rq_data_source.h"

RQ_TRACE_UNIT("zwxxdaex");

namespace {
const char kModule[] = "zwxxdaex";
// Passing a null pointer to a %s conversion is undefined, so optional names go through here before
// they reach a trace call.
const char* orNull(const char* s) { return s != nullptr ? s : "NULL"; }
}  // namespace

// The global settings are created here if nothing has done so yet, so an exporter can be the first
// object a process makes.
RQDataExporter::RQDataExporter(RQX_ExportType type, RQExporterParameters* parms)
    : RQDataExporterCommon(type, parms) {
  if (TheGlobalParms == nullptr) initGlobalParms(nullptr);
}

// Only the schema built by describeColumns is deleted. A colDef that came from the source stays
// untouched. The pointer is cleared first because the base destructor runs afterwards and must not
// find a freed schema.
RQDataExporter::~RQDataExporter() {
  if (colDef == describedSchema_) colDef = nullptr;
  delete describedSchema_;
}

// These defaults succeed without doing anything, so a subclass overrides just the steps it needs
// and the driver can call them unconditionally.
RQX_Status RQDataExporter::initInstance() { return RQX_Success; }
RQX_Status RQDataExporter::endSession() { return RQX_Success; }
RQX_Status RQDataExporter::processData() { return RQX_Success; }
RQX_Status RQDataExporter::beginSample() { return RQX_Success; }
RQX_Status RQDataExporter::endSample() { return RQX_Success; }
RQX_Status RQDataExporter::endBeginSample(RQX_Status) { return RQX_Success; }
RQX_Status RQDataExporter::logStatus() { return RQX_Success; }
RQX_Status RQDataExporter::describeColumns(JCT1_CommonHandle) { return RQX_Success; }

// A failure to start either session returns at once, without endSession. Once both have started,
// endSession runs whatever exportData returned.
RQX_Status RQDataExporter::driveExport(RQDataSource* source, RQX_ExportFormat format,
                                       int* rowCount) {
  RQ_FLOW("driveExport");
  if (source == nullptr) return rqFlow.ret(RQX_InvalidParameter);
  RQX_Status rc = source->startSession(this, format);
  if (rc != RQX_Success) return rqFlow.ret(rc);
  rc = startSession(source, format);
  if (rc != RQX_Success) return rqFlow.ret(rc);
  rc = exportData(rowCount);
  RQX_Status end = endSession();
  return rqFlow.ret(rc != RQX_Success ? rc : end);
}

// The format is checked before any member changes, so a refused call leaves the exporter as it
// was.
RQX_Status RQDataExporter::startSession(RQDataSource* source, RQX_ExportFormat format) {
  RQ_FLOW("startSession");
  if (format != RQX_TextFormat && format != RQX_NativeFormat)
    return rqFlow.ret(RQX_InvalidOutputFormat);
  exportFormat = format;
  sourceObject = source;
  if (source != nullptr) {
    RQDataExporterCommon::specifyTarget(source->objectName, source->applName, source->tableName);
    errorId = source->errorId;
    // An origin node set earlier wins over the source's. The text is copied, and if the copy fails
    // the length is 0 and the session still starts.
    if (srcOriginnode == nullptr && source->originnode != nullptr) {
      srcOriginnode = RQStrdup(source->originnode, this, __FILE__, __LINE__);
      srcOriginnodeLen = srcOriginnode != nullptr ? static_cast<uint32_t>(strlen(srcOriginnode)) : 0;
    }
  }
  // The subclass's own start comes last, so it can already rely on the format, the source and the
  // target names.
  return rqFlow.ret(startSession());
}

RQX_Status RQDataExporter::exportData(int* rowCount) {
  RQ_FLOW("exportData");
  if (rowCount != nullptr) *rowCount = 0;
  if (sourceObject == nullptr) return rqFlow.ret(RQX_InvalidParameter);
  RQX_Status rc = sourceObject->open(&colDef);
  // Column edits have to wait for open, which supplies the schema they work on, and must precede
  // the first row.
  if (rc == RQX_Success && editList != nullptr) rc = editList->editColumnList(colDef);
  if (rc == RQX_Success) rc = processExport(rowCount);
  return rqFlow.ret(rc);
}

RQX_Status RQDataExporter::processExport(int* rowCount) {
  RQ_FLOW("processExport");
  // The source's own schema takes precedence over the one received from open.
  colDef = sourceObject->colDef != nullptr ? sourceObject->colDef : colDef;
  rowsRetrieved = 0;
  rowsSkipped = 0;
  rowsExported = 0;
  RQX_Status status;
  if (colDef == nullptr || colDef->propCnt <= 0) {
    fputs("No Valid Property Names Found.  Attribute File Missing?\n", stdout);
    fflush(stdout);
    status = setError(RQX_NoProperties, RQX_Error, errorId, srcOriginnode, _applName, _tableName,
                      _objectName, 0, nullptr, 0, kModule, "processExport", __LINE__,
                      "No Valid Property Names", "processExport");
  } else {
    status = beginSample();
    if (status != RQX_Success) {
      RQ_TRACE(RQ_TRC_ERR,
               "Error %d for originnode %s and object %s (table %s appl %s) occurred at the "
               "begining of the sample, before inserting the data",
               status, orNull(srcOriginnode), orNull(_objectName), orNull(_tableName),
               orNull(_applName));
      if (RQ_TRACE_ON(RQ_TRC_ERR)) colDef->PrintSelf(1);
      // The hook can replace the error of beginSample with another one, but its success does not
      // turn the failed start into a success.
      RQX_Status hook = endBeginSample(status);
      if (hook != RQX_Success) status = hook;
    } else {
      status = processSample();
      if (status == RQX_Success) {
        rowsExported = rowsRetrieved - rowsSkipped;
        status = endSample();
        if (status != RQX_Success)
          RQ_TRACE(RQ_TRC_ERR,
                   "Error %d happened in endSample for Originnode %s and object %s (table %s "
                   "appl %s)",
                   status, orNull(srcOriginnode), orNull(_objectName), orNull(_tableName),
                   orNull(_applName));
      }
      // Runs after good and failed samples alike, though not when beginSample failed. An error
      // from it replaces the sample's status.
      RQX_Status end = endProcessSample(status);
      if (end != RQX_Success) {
        status = end;
        RQ_TRACE(RQ_TRC_ERR,
                 "Error %d happened in endProcessSample for originnode %s and object %s (table "
                 "%s appl %s)",
                 status, orNull(srcOriginnode), orNull(_objectName), orNull(_tableName),
                 orNull(_applName));
      }
    }
  }
  // Every path above arrives here, including the one without properties, so the source learns the
  // outcome before the count is reported.
  RQX_Status closed = sourceObject->close(status);
  if (status == RQX_Success) status = closed;
  if (rowCount != nullptr) *rowCount = rowsExported;
  return rqFlow.ret(status);
}

// Fetches until the source reports RQX_EndOfData, which is the normal end and becomes success.
// Other fetch errors are returned unchanged.
RQX_Status RQDataExporter::processSample() {
  RQ_FLOW("processSample");
  rowsRetrieved = 0;
  RQX_Status rc;
  while ((rc = sourceObject->fetch()) == RQX_Success) {
    rowsRetrieved++;
    rc = processRecord();
    if (rc != RQX_Success) {
      // One bad row discards the whole sample: if the fifth row fails, retrieved and skipped are
      // both 5, leaving 0 exported.
      rowsSkipped = rowsRetrieved;
      RQ_TRACE_ALWAYS("processRecord failed, status is %d", rc);
      RQ_TRACE_ALWAYS(
          "Printing error column defs for: \n\tsourceOriginnode=%s, objectName=%s tableName=%s "
          "appl=%s",
          orNull(srcOriginnode), orNull(_objectName), orNull(_tableName), orNull(_applName));
      colDef->PrintSelf(1);
      return rqFlow.ret(rc);
    }
  }
  return rqFlow.ret(rc == RQX_EndOfData ? RQX_Success : rc);
}

// A row whose conversion fails does not reach processRow. Both kinds of failure end the loop in
// processSample.
RQX_Status RQDataExporter::processRecord() {
  RQX_Status rc = colDef->transferData(nullptr);
  if (rc != RQX_Success) return rc;
  rc = processRow();
  if (rc != RQX_Success) RQ_TRACE_ALWAYS("processRow failed, status is %d", rc);
  return rc;
}

RQX_Status RQDataExporter::endProcessSample(RQX_Status sampleStatus) {
  // Matters when endSample fails after the count was set: 12 rows read without error are then
  // still reported as 0.
  if (sampleStatus != RQX_Success) rowsExported = 0;
  RQ_TRACE(RQ_TRC_STATE, "Exported %d rows of data, status %u - \"%s\" (%s appl %s) \"%s\"",
           rowsExported, static_cast<unsigned>(sampleStatus), orNull(_objectName),
           orNull(_tableName), orNull(_applName), orNull(srcOriginnode));
  return RQX_Success;
}

// An existing colDef is kept and a null area is accepted, both as success. The new schema becomes
// visible in colDef only after the loop over the entries.
RQX_Status RQDataExporter::describeColumns(RQSqlda* sqlda) {
  RQ_FLOW("describeColumns");
  if (colDef != nullptr || sqlda == nullptr) return rqFlow.ret(RQX_Success);
  if (sqlda->sqld < 0 || (sqlda->sqld > 0 && sqlda->sqlvar == nullptr))
    return rqFlow.ret(RQX_InvalidParameter);
  ColumnSchema* schema = RQCNEW(ColumnSchema, "ColumnSchema", RQX_NativeFormat);
  if (schema == nullptr)
    return rqFlow.ret(setError(RQX_NoMemory, RQX_Error, errorId, srcOriginnode, _applName,
                               _tableName, _objectName, 0, nullptr, 0, kModule, "describeColumns",
                               __LINE__, "Unable to Allocate Storage", nullptr));
  schema->flags &= ~static_cast<uint64_t>(ZWX_SCHEMA_INPUT_BOUND);
  int offset = 0;
  for (short i = 0; i < sqlda->sqld; ++i) {
    const RQSqlvar& v = sqlda->sqlvar[i];
    // sqlname has 30 bytes and need not end in NUL, so the length is limited to 0 through 29 and
    // the terminator is added in the local copy.
    int nameLen = v.sqlnameLen < 0 ? 0 : (v.sqlnameLen > 29 ? 29 : v.sqlnameLen);
    char name[31];
    memcpy(name, v.sqlname, static_cast<size_t>(nameLen));
    name[nameLen] = '\0';
    char table[11] = "";
    char column[17] = "";
    auto copyUpTo = [](char* to, const char* from, size_t n, size_t most) {
      size_t k = n < most ? n : most;
      memcpy(to, from, k);
      to[k] = '\0';
    };
    const char* dot = strchr(name, '.');
    // "ORDTBL.STAT" gives table "ORDTBL" and column "STAT". Without a dot the table stays empty
    // and the column keeps at most 10 characters, against 16 after a dot.
    if (dot != nullptr) {
      copyUpTo(table, name, static_cast<size_t>(dot - name), 10);
      copyUpTo(column, dot + 1, strlen(dot + 1), 16);
    } else {
      copyUpTo(column, name, strlen(name), 10);
    }
    short tl = trim(table, static_cast<short>(strlen(table)));
    short cl = trim(column, static_cast<short>(strlen(column)));
    // The offset is passed on as a short, so columns that would start beyond 32767 are left out.
    if (offset > 0x7FFF) break;
    // The offset moves only past columns the schema accepted: lengths 10, 4 and 2 start at 0, 10
    // and 14.
    if (schema->describeProperty(0, v.sqltype, 0, nullptr, 0, nullptr, 0, nullptr, 0, table, tl,
                                 column, cl, v.sqllen, 0, 0, static_cast<short>(offset),
                                 nullptr) == RQX_Success)
      offset += v.sqllen > 0 ? v.sqllen : 0;
  }
  colDef = schema;
  describedSchema_ = schema;
  return rqFlow.ret(RQX_Success);
}
