// The row path of RQEMailExporter: the message is opened at the start of a sample, every
// converted row is queued, and at the end of the sample the rows go as one attachment.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>

#include "foundation/rq_exporter_parms.h"
#include "foundation/rq_global_parms.h"
#include "foundation/rq_storage.h"
#include "foundation/rq_trace.h"
#include "history/column_schema.h"
#include "history/rq_exporter_column.h"
#include "mail/rq_email_exporter.h"
#include "proxy/zwx_export_server.h"
#include "zwx_options.h"

// Sets the trace unit for this code, which the RQ_FLOW and RQ_TRACE calls below rely on.
RQ_TRACE_UNIT("zwxxmail");

namespace {

const char kModule[] = "zwxxmail";
// Size of ioRec, the buffer that receives one converted row. beginSample checks the row length
// against it, and the error text there spells out 4096, so both change together.
const long kRowBufferSize = 4096;

// Turns a missing or empty parameter into nullptr. The length is dropped here, so the text must be
// NUL-terminated for strtoll and specifyTarget.
const char* textOf(const RPCVarChar* v) {
  return v != nullptr && v->len > 0 ? v->text : nullptr;
}

}  // namespace

// Allocates the row buffer once and keeps one that already exists. It must run before beginSample,
// which binds the output columns to this buffer.
RQX_Status RQEMailExporter::startSession() {
  RQ_FLOW("startSession");
  if (ioRec == nullptr) ioRec = RQMalloc(kRowBufferSize, this, __FILE__, __LINE__, "ioRec");
  if (ioRec == nullptr)
    return rqFlow.ret(setError(RQX_NoMemory, RQX_Error, errorId, srcOriginnode, _applName,
                               _tableName, _objectName, 0, nullptr, 0, kModule, "startSession",
                               __LINE__, "Unable to Allocate Storage", nullptr));
  return rqFlow.ret(RQX_Success);
}

// Resetting the pointer lets a later startSession allocate again and makes beginSample fail
// cleanly instead of binding to freed storage.
RQX_Status RQEMailExporter::endSession() {
  RQFree(ioRec);
  ioRec = nullptr;
  return RQX_Success;
}

// Does nothing: in this exporter rows reach the queue through processRow.
RQX_Status RQEMailExporter::exportRow(char*) { return RQX_Success; }
RQX_Status RQEMailExporter::connectDatasource() { return RQX_Success; }

RQX_Status RQEMailExporter::extractRouteParameters(RPCVarChar* p1, RPCVarChar* p2, RPCVarChar*,
                                                   RPCVarChar* p4, RPCVarChar* p5, RPCVarChar*,
                                                   RPCVarChar*, RPCVarChar* p8) {
  RQ_FLOW("extractRouteParameters");
  const char* options = textOf(p8);
  if (options != nullptr && parms != nullptr) {
    // The option word travels as decimal text, signed or unsigned; as with atoi, its leading
    // number counts and what follows it does not ("12abc" is 12, no number is 0).
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(options, &end, 10);
    if (errno != 0 || v < -2147483648LL || v > 4294967295LL)
      return rqFlow.ret(setError(RQX_InvalidParameter, RQX_Error, errorId, nullptr, nullptr,
                                 nullptr, nullptr, 0, nullptr, 0, kModule,
                                 "extractRouteParameters", __LINE__, "Option word out of range",
                                 nullptr));
    parms->optionFlags = static_cast<uint32_t>(v);
    RQ_TRACE(RQ_TRC_STATE, "Options set to %.08X", parms->optionFlags);
  }
  return rqFlow.ret(specifyTarget(textOf(p1), nullptr, 0, textOf(p2), textOf(p4), textOf(p5), 1,
                                  nullptr, nullptr, 0));
}

RQX_Status RQEMailExporter::beginSample() {
  RQ_FLOW("beginSample");
  RQX_Status rc = RQDataExporter::beginSample();
  if (rc != RQX_Success) return rqFlow.ret(rc);
  if (ioRec == nullptr) return rqFlow.ret(RQX_InternalError);
  colDef->flags |= ZWX_SCHEMA_RAW_PREFIX;
  colDef->invalidateRowPlan();
  rc = colDef->bindOutputColumns(static_cast<char*>(ioRec));
  if (rc != RQX_Success) return rqFlow.ret(rc);
  // A row (with its line feed in text format) must fit in the row buffer; refuse it before
  // anything is sent.
  int64_t need = colDef->outRowLen + (exportFormat == RQX_TextFormat ? 1 : 0);
  if (colDef->outRowLen <= 0 || need > kRowBufferSize)
    return rqFlow.ret(setError(RQX_SchemaFormatError, RQX_Error, errorId, srcOriginnode,
                               _applName, _tableName, _objectName, 0, nullptr, 0, kModule,
                               "beginSample", __LINE__,
                               "Output row does not fit in the 4096-byte row buffer", nullptr));
  // The object name becomes the rows attachment's name: checked as the other header values.
  const char* name = colDef->object;
  if (!fitsHeader(name))
    return rqFlow.ret(setError(RQX_InvalidParameter, RQX_Error, errorId, srcOriginnode,
                               _applName, _tableName, _objectName, 0, nullptr, 0, kModule,
                               "beginSample", __LINE__,
                               "Line break in the object name, or one too long", nullptr));
  rowsName_ = name;
  return rqFlow.ret(setupMessage());
}

// Queues the row that conversion left in ioRec. In text format the line feed goes directly behind
// the row, so an 80-byte row is queued as 81 bytes.
RQX_Status RQEMailExporter::processRow() {
  char* row = static_cast<char*>(ioRec);
  int length = static_cast<int>(colDef->outRowLen);
  if (exportFormat == RQX_TextFormat) row[length++] = '\n';
  return saveRow(row, length);
}

// Copies the row, so the caller can reuse its buffer for the next one. On failure the queue and
// its totals stay unchanged.
RQX_Status RQEMailExporter::saveRow(const char* row, int length) {
  if (length < 0) return RQX_InvalidParameter;
  RQQueuedRow* q = static_cast<RQQueuedRow*>(RQMalloc(static_cast<size_t>(length) + 16, this,
                                                      __FILE__, __LINE__, "queueRow"));
  if (q == nullptr)
    return setError(RQX_NoMemory, RQX_Error, errorId, srcOriginnode, _applName, "N/A",
                    _objectName, 0, nullptr, 0, kModule, "saveRow", __LINE__,
                    "Unable to Allocate Storage", nullptr);
  q->next = nullptr;
  q->length = length;
  memcpy(q->bytes(), row, static_cast<size_t>(length));
  // Appending at the tail keeps the rows in the order they arrived without walking the list.
  if (lastRow == nullptr)
    firstRow = q;
  else
    lastRow->next = q;
  lastRow = q;
  // This must stay the exact sum of the queued lengths: combineRows sizes its buffer from it and
  // copies without a further bounds check.
  queuedBytes += static_cast<uint64_t>(length);
  queuedRows++;
  return RQX_Success;
}

// Joins all queued rows into one new block that the caller frees with RQFree. The queue is left as
// it is, so rows and copy occupy memory at the same time.
RQX_Status RQEMailExporter::combineRows(char** out) {
  *out = nullptr;
  // A total of 2^40 bytes or more is not even requested; it takes the same path as a failed
  // allocation.
  char* buf = queuedBytes < (static_cast<uint64_t>(1) << 40)
                  ? static_cast<char*>(RQMalloc(static_cast<size_t>(queuedBytes), this, __FILE__,
                                                __LINE__, "buffer"))
                  : nullptr;
  if (buf == nullptr)
    return setError(RQX_NoMemory, RQX_Error, errorId, srcOriginnode, _applName, "N/A",
                    _objectName, 0, nullptr, 0, kModule, "combineRows", __LINE__,
                    "Unable to Allocate Storage", nullptr);
  size_t at = 0;
  for (RQQueuedRow* q = firstRow; q != nullptr; q = q->next) {
    memcpy(buf + at, q->bytes(), static_cast<size_t>(q->length));
    at += static_cast<size_t>(q->length);
  }
  *out = buf;
  return RQX_Success;
}

// Writes a header line (object, node, column count, row length, row count), then a line for each
// exported column. One pass over the columns measures, a second one writes. The caller frees the
// block.
RQX_Status RQEMailExporter::buildSchema(char** out, long* outLength) {
  *out = nullptr;
  *outLength = 0;
  const char* node = srcOriginnode != nullptr && *srcOriginnode != '\0' ? srcOriginnode : "N/A";
  // Bound: the header line and one line per column of at most a name and six numbers.
  size_t size = strlen(colDef->object) + strlen(node) + 3 * 24 + 8;
  // nextExportedColumn continues from the cursor, so each pass has to start by resetting it.
  colDef->cursor = nullptr;
  for (RQExporterColumn* c = colDef->nextExportedColumn(); c != nullptr;
       c = colDef->nextExportedColumn())
    size += strlen(c->property) + 6 * 24 + 8;
  char* buf = static_cast<char*>(RQMalloc(size, this, __FILE__, __LINE__, "buffer"));
  if (buf == nullptr)
    return setError(RQX_NoMemory, RQX_Error, errorId, srcOriginnode, _applName, "N/A",
                    _objectName, 0, nullptr, 0, kModule, "buildSchema", __LINE__,
                    "Unable to Allocate Storage", nullptr);
  size_t at = 0;
  int n = snprintf(buf, size, "%s %s %d %lld %u\n", colDef->object, node, colDef->expColCnt,
                   static_cast<long long>(colDef->outRowLen), queuedRows);
  at += n > 0 ? static_cast<size_t>(n) : 0;
  colDef->cursor = nullptr;
  // snprintf returns the length it wanted to write, so the offset could pass the size; the loop
  // test stops before size - at would wrap around, and the final length is cut to size - 1.
  for (RQExporterColumn* c = colDef->nextExportedColumn(); c != nullptr && at < size;
       c = colDef->nextExportedColumn()) {
    n = snprintf(buf + at, size - at, "%s %lld %d %d %d %d\n", c->property,
                 static_cast<long long>(c->dataLen), c->dsDataType, c->scale, c->prec,
                 c->outRowOffset);
    at += n > 0 ? static_cast<size_t>(n) : 0;
  }
  colDef->cursor = nullptr;
  *out = buf;
  *outLength = static_cast<long>(at < size ? at : size - 1);
  return RQX_Success;
}

// Adds the parts that precede the rows. Without ZWX_MAIL_SCHEMA there are none, and that counts as
// success.
RQX_Status RQEMailExporter::addPackageHeaders() {
  RQ_FLOW("addPackageHeaders");
  if (TheGlobalParms == nullptr) initGlobalParms(nullptr);
  if (!(mailOptions & ZWX_MAIL_SCHEMA)) return rqFlow.ret(RQX_Success);
  char* schema = nullptr;
  long schemaLen = 0;
  RQX_Status rc = buildSchema(&schema, &schemaLen);
  if (rc == RQX_Success)
    rc = addAttachment("Schema", schema, schemaLen, RQX_Base64Encoding, nullptr);
  if (rc == RQX_Success && parms != nullptr && (parms->optionFlags & ZWX_PARM_P2)) {
    RQGlobalParameters* gp = TheGlobalParms.get();
    // A missing or empty id just leaves the part out; the status stays successful.
    const char* id = gp != nullptr ? gp->pxnCustomerId : nullptr;
    if (id != nullptr && *id != '\0')
      rc = addAttachment("PXNCust", id, static_cast<long>(strlen(id)), RQX_Base64Encoding,
                         nullptr);
  }
  RQFree(schema);
  return rqFlow.ret(rc);
}

// Each step runs only if the one before succeeded, and the joined rows are freed either way.
// Joining comes first, so running out of memory there is noticed before any part is added.
RQX_Status RQEMailExporter::endSample() {
  RQ_FLOW("endSample");
  RQX_Status rc;
  if (queuedBytes > 0) {
    char* rows = nullptr;
    rc = combineRows(&rows);
    if (rc == RQX_Success) rc = addPackageHeaders();
    if (rc == RQX_Success) {
      char extra[32];
      // The size is that of the raw rows, before Base64: five rows of 81 bytes give "size=405",
      // although their encoding takes 540 characters without line breaks.
      snprintf(extra, sizeof extra, "size=%llu", static_cast<unsigned long long>(queuedBytes));
      rc = addAttachment(colDef->object, rows, static_cast<long>(queuedBytes),
                         RQX_Base64Encoding, extra);
    }
    if (rc == RQX_Success) rc = completeMessage();
    RQFree(rows);
  } else {
    // Nothing to deliver: the unfinished message is dropped with the connection.
    dropConnection();
    return rqFlow.ret(RQX_Success);
  }
  // The status of the disconnect is ignored; the caller gets the result of building and completing
  // the message.
  disconnectSMTPServer();
  return rqFlow.ret(rc);
}
