/*
 * Keeps the state common to all exporters and manages the storage behind its names. specifyTarget
 * fills in whichever names are still unset, passing the object name on to setObjectName and
 * copying the other two itself. Each copied name is kept together with its length, and the
 * destructor frees the copies along with the I/O record and node strings. PrintSelf writes the
 * whole state to the trace at any stage, since unset strings are printed as a placeholder.
 */
#include "proxy/rq_data_exporter_common.h"

#include <string.h>

#include "foundation/rq_storage.h"
#include "foundation/rq_trace.h"

RQ_TRACE_UNIT("zwxexpc");

namespace {
// Passing a null pointer to a "%s" conversion is undefined, so PrintSelf sends its strings through
// here.
const char* orNull(const char* s) { return s != nullptr ? s : "NULL"; }

// An empty string counts as not given, exactly like NULL.
bool usable(const char* s) { return s != nullptr && *s != '\0'; }
}  // namespace

RQDataExporterCommon::RQDataExporterCommon(RQX_ExportType type, RQExporterParameters* p)
    : exportType(type), parms(p) {
  RQ_FLOW("RQDataExporterCommon");
}

// Frees only what the exporter owns. The data source, column definitions, descriptors and
// parameters are left alone.
RQDataExporterCommon::~RQDataExporterCommon() {
  RQ_FLOW("~RQDataExporterCommon");
  if (ioRec != nullptr) RQFree(ioRec);
  if (srcHQSNode != nullptr) RQFree(srcHQSNode);
  if (srcOriginnode != nullptr) RQFree(srcOriginnode);
  if (_objectName != nullptr) RQFree(_objectName);
  if (_applName != nullptr) RQFree(_applName);
  if (_tableName != nullptr) RQFree(_tableName);
}

RQX_Status RQDataExporterCommon::initInstance() {
  RQ_FLOW("RQDataExporterCommon::initInstance");
  return rqFlow.ret(RQX_Success);
}

// Each name is decided separately: after "A", a call with "B" leaves "A". A failed copy leaves
// that name NULL with length 0 and the result is still RQX_Success, so a later call can fill it
// in.
RQX_Status RQDataExporterCommon::specifyTarget(char* objectName, char* applName,
                                               char* tableName) {
  RQ_FLOW("RQDataExporterCommon::specifyTarget");
  if (_objectName == nullptr && usable(objectName)) setObjectName(objectName);
  if (_applName == nullptr && usable(applName)) {
    _applName = RQStrdup(applName, this, __FILE__, __LINE__);
    if (_applName != nullptr) {
      _applNameLen = static_cast<int16_t>(strlen(_applName));
      RQ_TRACE(RQ_TRC_DETAIL, "Setting _applName <%s>, len=%d\n", _applName, _applNameLen);
    }
  }
  if (_tableName == nullptr && usable(tableName)) {
    _tableName = RQStrdup(tableName, this, __FILE__, __LINE__);
    if (_tableName != nullptr) {
      _tableNameLen = static_cast<int16_t>(strlen(_tableName));
      RQ_TRACE(RQ_TRC_DETAIL, "Setting _tableName <%s>, len=%d\n", _tableName, _tableNameLen);
    }
  }
  return rqFlow.ret(RQX_Success);
}

void RQDataExporterCommon::setObjectName(char* name) {
  if (!usable(name)) {
    RQ_TRACE(RQ_TRC_STATE, "Input parm is NULL. Ignoring request.");
    return;
  }
  // The old copy goes first and its length is reset, so a failed RQStrdup leaves a consistent
  // unset name. For the same reason the argument must not be _objectName itself.
  if (_objectName != nullptr) {
    RQFree(_objectName);
    _objectName = nullptr;
    _objectNameLen = 0;
  }
  _objectName = RQStrdup(name, this, __FILE__, __LINE__);
  if (_objectName == nullptr) return;
  _objectNameLen = static_cast<int16_t>(strlen(_objectName));
  RQ_TRACE(RQ_TRC_STATE, "Setting _objectName <%s>, len=%d\n", _objectName, _objectNameLen);
}

void RQDataExporterCommon::PrintSelf() {
  // flags is atomic and cannot travel through a variadic call, so load() passes a plain value.
  RQ_TRACE_ALWAYS("\nRQDataExporterCommon (object @%p,type=%d,format=%d,flags=0x%X) \n\t{",
                  static_cast<void*>(this), static_cast<int>(exportType),
                  static_cast<int>(exportFormat), flags.load());
  RQ_TRACE_ALWAYS(
      "\n\tobject=<%s>,len=%d, appl=<%s>,len=%d, table=<%s>,len=%d, \n\tsrcOriginnode=<%s>,"
      "len=%d, srcHQSNode=<%s>",
      orNull(_objectName), _objectNameLen, orNull(_applName), _applNameLen, orNull(_tableName),
      _tableNameLen, orNull(srcOriginnode), static_cast<int>(srcOriginnodeLen),
      orNull(srcHQSNode));
  RQ_TRACE_ALWAYS(
      "\n\tdataSrcType=%d, sourceObject=%p, ioRec=%p,\n\trowsRetrieved=%d, rowsSkipped=%d, "
      "rowsExported=%d",
      dataSrcType, static_cast<void*>(sourceObject), ioRec, rowsRetrieved, rowsSkipped,
      rowsExported);
  // srcObject shows the same pointer as sourceObject in the line before.
  RQ_TRACE_ALWAYS("\n\tsrcObject=%p, sqldaIn=%p, sqldaOut=%p, colDef=%p, parms=%p \n\t}",
                  static_cast<void*>(sourceObject), sqldaIn, sqldaOut,
                  static_cast<void*>(colDef), static_cast<void*>(parms));
}
