// Export requests of RQDataExporterClient: the shared connection for the first request, the
// create call at the proxy's level (610 and above, or 101 with down-level object names), and
// the end of the request.
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "foundation/rq_exporter_parms.h"
#include "foundation/rq_storage.h"
#include "foundation/rq_trace.h"
#include "history/column_schema.h"
#include "history/rq_data_source.h"
#include "history/rq_exporter_column.h"
#include "hostfw/als1.h"
#include "proxy/client_route_connection.h"
#include "proxy/rq_data_exporter_client.h"
#include "proxy/rq_proxy_call.h"
#include "proxy/zwx_export_server.h"

// Creates an export request at the warehouse proxy and later ends it. createRouteRequest obtains a
// binding if the exporter has none, then picks one of two thin members by parms->serverLevel; both
// lead to createRequest, which reserves a callback alias, packs names and column properties into
// allocated buffers and sends them through rqProxyCall. The steps share state in the exporter: a
// successful create stores serverRequestHandle and sets requestLive, and destroyRouteRequest
// relies on both. Connection therefore comes before create, and create before destroy.
RQ_TRACE_UNIT("zwxxdacl");

namespace {

const char* orEmpty(const char* s) { return s != nullptr ? s : ""; }

// Name fields of the property elements.
constexpr size_t kPropNameField = sizeof(RPCPropertyV610::propName);
constexpr size_t kColNameField = sizeof(RPCPropertyV610::colName);

// The strings, route parameters and property list of one create call; released whatever the
// outcome.
struct CreateArgs {
  // Slots start null so that the destructor can run after a return at any stage of the packing. On
  // the V101 path s[5] is never filled.
  RPCVarChar* s[6] = {};
  RPCVarChar* r[8] = {};
  RPCVarChar* last = nullptr;
  RPCPropertyList* list = nullptr;
  ~CreateArgs() {
    for (RPCVarChar* v : s) RQFree(v);
    for (RPCVarChar* v : r) RQFree(v);
    RQFree(last);
    RQFree(list);
  }
};

// Fills the list with one element per column that is not hidden, at most capacity of them.
// RQX_InvalidParameter (recorded) for a name longer than its field.
template <class Element, bool kWithColumn>
RQX_Status fillProperties(RQDataExporterClient* c, RPCPropertyList* list, Element* elements,
                          int capacity) {
  ColumnSchema* schema = c->colDef;
  // The position of the walk is kept in the schema, so it is cleared before starting. The two
  // error returns clear it too, leaving no half-finished walk behind.
  schema->cursor = nullptr;
  int n = 0;
  for (RQExporterColumn* col = schema->nextColumn(0); col != nullptr;
       col = schema->nextColumn(0)) {
    // Tested before elements[n] is touched, which keeps every write inside the allocated list:
    // with a capacity of 5, a sixth visible column ends here with n == 5.
    if (n == capacity) {
      // More visible columns than the request counts; the list has no room for them.
      schema->cursor = nullptr;
      return RQExporterBase::setError(
          RQX_InternalError, RQX_Error, c->errorId, c->srcOriginnode, c->_applName,
          c->_tableName, c->_objectName, 0, nullptr, capacity, ZWX_PROXY_SRCFILE,
          "createRouteRequest", __LINE__, "Property list holds more columns than counted",
          nullptr);
    }
    // A negative length must become 0 before the cast; as size_t it would turn into a huge value.
    size_t plen = col->propertyLen > 0 ? static_cast<size_t>(col->propertyLen) : 0;
    size_t clen = col->nmlen > 0 ? static_cast<size_t>(col->nmlen) : 0;
    // A name that fills its field exactly is accepted, since the length travels separately and no
    // terminator is stored. The column name is checked only for the element form that carries it.
    if (plen > kPropNameField || (kWithColumn && clen > kColNameField)) {
      schema->cursor = nullptr;
      char msg[200];
      snprintf(msg, sizeof msg, "Column %.64s (property %.64s) has a name longer than its field",
               col->column, col->property);
      return RQExporterBase::setError(RQX_InvalidParameter, RQX_Error, c->errorId,
                                      c->srcOriginnode, c->_applName, c->_tableName,
                                      c->_objectName, 0, nullptr, 0, ZWX_PROXY_SRCFILE,
                                      "createRouteRequest", __LINE__, msg, nullptr);
    }
    Element& e = elements[n++];
    e.dsDataType = static_cast<uint16_t>(col->dsDataType);
    e.dataLen = static_cast<uint16_t>(col->dataLen);
    e.scale = static_cast<uint16_t>(col->scale);
    e.prec = static_cast<uint16_t>(col->prec);
    e.reserved1 = 0;
    e.reserved2 = 0;
    e.propNameLen = static_cast<uint16_t>(plen);
    memcpy(e.propName, col->property, plen);
    // Resolved at compile time, so the V101 element type needs no column name members.
    if constexpr (kWithColumn) {
      e.colNameLen = static_cast<uint16_t>(clen);
      memcpy(e.colName, col->column, clen);
    }
  }
  // The index of the last element filled, not a count: five counted columns with one hidden give n
  // = 4 and lastIndex 3.
  list->lastIndex = static_cast<uint32_t>(n - 1);
  RQ_TRACE(RQ_TRC_DETAIL, "loaded property list, count is %d", n - 1);
  return RQX_Success;
}

// Both members of the create family; they differ in the strings sent, the element form and
// the down-level name adaptation.
RQX_Status createRequest(RQDataExporterClient* c, bool v610) {
  const char* function = v610 ? "createV610Request" : "createV101Request";
  if (v610)
    RQ_TRACE(RQ_TRC_STATE, "Setting up version V610 interface");
  else
    RQ_TRACE(RQ_TRC_STATE, "Setting up version V101 interface");

  // A callback of the earlier request is either finished once its alias is released (the
  // release waits for a post in flight) or no longer resolves; what it left in the event
  // belongs to that request, not to this one.
  c->releaseCallbackAlias();
  if (!c->eventReady)
    return RQExporterBase::setError(RQX_InternalError, RQX_Error, c->errorId, c->srcOriginnode,
                                    c->_applName, c->_tableName, c->_objectName, 0, nullptr, 0,
                                    ZWX_PROXY_SRCFILE, function, __LINE__,
                                    "No status event: the final status could not be awaited",
                                    nullptr);
  int rc = 0;
  uint32_t alias = ALS1_ReserveAlias(static_cast<void*>(c), &rc);
  if (alias == 0) {
    return RQExporterBase::setError(RQX_InternalError, RQX_Error, c->errorId, c->srcOriginnode,
                                    c->_applName, c->_tableName, c->_objectName, 0, nullptr, rc,
                                    ZWX_PROXY_SRCFILE, function, __LINE__,
                                    "ALS1_ReserveAlias failed", "createRouteRequest");
  }
  c->clientRequestHandle = alias;
  RQ_TRACE(RQ_TRC_DETAIL, "Reserved ALS1 handle %u, exporter obj 0x%p", alias,
           static_cast<void*>(c));
  EVQ_ClearEvent(&c->statusEvent);

  ColumnSchema* schema = c->colDef;
  int numColumns = schema->expColCnt > 0 ? schema->expColCnt : 0;
  size_t elemSize = v610 ? sizeof(RPCPropertyV610) : sizeof(RPCPropertyV101);
  size_t listSize = 4 + elemSize * static_cast<size_t>(numColumns);
  CreateArgs a;
  a.list = static_cast<RPCPropertyList*>(RQMalloc(listSize, c, __FILE__, __LINE__, "propertyList"));
  RQ_TRACE(RQ_TRC_DETAIL, "Using numColumns: %d, propertyListSize: %d.", numColumns,
           static_cast<int>(listSize));
  if (a.list == nullptr)
    return RQExporterBase::setError(RQX_NoMemory, RQX_Error, c->errorId, nullptr, nullptr,
                                    nullptr, nullptr, 0, nullptr, 0, ZWX_PROXY_SRCFILE, function,
                                    __LINE__, "Unable to Allocate Storage", nullptr);

  if (!v610) {
    RQX_Status st = c->checkNameCompat();
    if (st != RQX_Success) return st;
  }

  const char* texts[6] = {c->srcOriginnode, c->notifyAddr, nullptr,
                          v610 ? c->_applName : nullptr, c->_objectName, c->_tableName};
  int nStrings = v610 ? 6 : 5;
  for (int i = 0; i < nStrings; ++i) {
    RQX_Status st = c->buildRPCVarChar(texts[i], 0, &a.s[i]);
    if (st != RQX_Success) return st;
  }
  RQX_Status st = c->buildRouteParameters(&a.r[0], &a.r[1], &a.r[2], &a.r[3], &a.r[4], &a.r[5],
                                          &a.r[6], &a.r[7]);
  if (st != RQX_Success) return st;
  st = c->buildRPCVarChar(nullptr, 0, &a.last);
  if (st != RQX_Success) return st;

  st = v610 ? fillProperties<RPCPropertyV610, true>(c, a.list, rpcPropertiesV610(a.list),
                                                    numColumns)
            : fillProperties<RPCPropertyV101, false>(c, a.list, rpcPropertiesV101(a.list),
                                                     numColumns);
  if (st != RQX_Success) return st;

  if (RQDataExporterClient::quit.load() != 0) {
    RQ_TRACE(RQ_TRC_STATE, "Shutdown detected.");
    return RQX_ClientShutdown;
  }

  handle_t h = c->bindingHandle;
  uint32_t crh = c->clientRequestHandle;
  uint16_t type = static_cast<uint16_t>(c->exportType);
  uint16_t format = static_cast<uint16_t>(c->exportFormat);
  uint16_t rowLen = static_cast<uint16_t>(schema->outRowLen);
  uint16_t ncols = static_cast<uint16_t>(numColumns);
  uint32_t srh = 0;
  RPCVarChar** s = a.s;
  RPCVarChar** r = a.r;
  RPCPropertyList* list = a.list;
  RPCVarChar* last = a.last;
  bool called = false;  // the stub was reached: a local refusal then came from it or below
  if (v610) {
    st = rqProxyCall(c, function, "ZWX_CreateExportRequest_V610", __LINE__, [&](uint32_t* ps) {
      called = true;
      return ZWX_CreateExportRequest_V610(h, crh, type, format, 0, 0, 0, 0, ncols, rowLen, s[0],
                                          s[1], s[2], s[3], s[4], s[5], r[0], r[1], r[2], r[3],
                                          r[4], r[5], r[6], r[7], list, last, &srh, ps);
    });
  } else {
    st = rqProxyCall(c, function, "ZWX_CreateExportRequest_V101", __LINE__, [&](uint32_t* ps) {
      called = true;
      return ZWX_CreateExportRequest_V101(h, crh, type, format, 0, 0, 0, 0, ncols, rowLen, s[0],
                                          s[1], s[2], s[3], s[4], r[0], r[1], r[2], r[3], r[4],
                                          r[5], r[6], r[7], list, last, &srh, ps);
    });
  }
  if (st == RQX_Success) {
    c->serverRequestHandle = srh;
    c->requestLive = true;
  } else if (called && st == RQX_InvalidParameter) {
    RQ_TRACE_ALWAYS(
        "Create request for table <%s> (object <%s>) not sent: %d visible columns, a property "
        "list of %ld bytes, are more than one RPC request can carry",
        orEmpty(c->_tableName), orEmpty(c->_objectName), numColumns,
        static_cast<long>(listSize));
  }
  return st;
}

}  // namespace

RQX_Status RQDataExporterClient::createRouteRequest() {
  RQ_FLOW("createRouteRequest");
  // A binding kept from an earlier request is used again as it is. Nothing is looked up anew, even
  // if the connection has since been retired; the create call then fails instead.
  if (bindingHandle == nullptr) {
    RQX_Status st = ClientRouteConnection::GetPrefRouteAddr(this, &bindingHandle, &notifyAddr,
                                                            &routeAddr, &connectionId, parms);
    if (st != RQX_Success) return rqFlow.ret(st);
  } else {
    RQ_TRACE(RQ_TRC_DETAIL,
             "Using existing connection: object 0x%p, id %ld, rpc handle 0x%p, notify \"%s\", "
             "route \"%s\" ",
             static_cast<void*>(this), static_cast<long>(connectionId),
             static_cast<void*>(bindingHandle), orEmpty(notifyAddr), orEmpty(routeAddr));
  }
  // Read only after the connection step, which is handed parms. Missing parms count as level 0 and
  // are refused below.
  int level = parms != nullptr ? parms->serverLevel : 0;
  // 610 is a lower bound while 101 must match exactly: 700 takes the V610 form, but 100, 102 and
  // 609 all end in the error.
  if (level >= 610) return rqFlow.ret(createV610Request());
  if (level == 101) return rqFlow.ret(createV101Request());
  char msg[96];
  snprintf(msg, sizeof msg, "Unknown warehouse server level <%d> found. Aborting request.", level);
  return rqFlow.ret(setError(RQX_InternalError, RQX_Error, errorId, srcOriginnode, _applName,
                             _tableName, _objectName, 0, nullptr, 0, ZWX_PROXY_SRCFILE,
                             "createRouteRequest", __LINE__, msg, "createRouteRequest"));
}

RQX_Status RQDataExporterClient::createV610Request() {
  RQ_FLOW("createV610Request");
  return rqFlow.ret(createRequest(this, true));
}

RQX_Status RQDataExporterClient::createV101Request() {
  RQ_FLOW("createV101Request");
  return rqFlow.ret(createRequest(this, false));
}

// Asks the schema whether the object name must change for a down-level server. Any status other
// than RQX_ObjectNameReplaced is handed back unchanged: success means the name stays, and an error
// such as RQX_NoTableName stops the create.
RQX_Status RQDataExporterClient::checkNameCompat() {
  RQ_FLOW("checkNameCompat");
  char oldName[65];
  char newName[65];
  memset(oldName, 0, sizeof oldName);
  memset(newName, 0, sizeof newName);
  RQX_Status st = colDef->checkDownLevelServer(oldName, newName);
  if (st != RQX_ObjectNameReplaced) return rqFlow.ret(st);
  // Ends both names within their 65 bytes, leaving at most 64 characters, before they are tested,
  // traced or copied.
  newName[sizeof newName - 1] = '\0';
  oldName[sizeof oldName - 1] = '\0';
  if (newName[0] == '\0') {
    RQ_TRACE(RQ_TRC_ERR, "Error: Empty object name from checkDownLevelServer(), curr name=\"%s\".",
             oldName);
    RQ_TRACE(RQ_TRC_ERR, "Export can't proceed without converted object name.");
    return rqFlow.ret(RQX_InternalError);
  }
  // Only the request carries the replaced name: the source keeps its progress under the
  // names it was given.
  setObjectName(newName);
  if (sourceObject != nullptr) sourceObject->setObjectName(newName);
  return rqFlow.ret(RQX_Success);
}

RQX_Status RQDataExporterClient::destroyRouteRequest() {
  RQ_FLOW("destroyRouteRequest");
  // Only a request that was created and not yet ended; a handle kept from an ended request
  // may already name another exporter's request at the proxy.
  if (!requestLive) {
    RQ_TRACE(RQ_TRC_DETAIL, "No live export request for object 0x%p, nothing to destroy",
             static_cast<void*>(this));
    return rqFlow.ret(RQX_Success);
  }
  // Cleared before the call, so the end is attempted once: if the call fails, a second
  // destroyRouteRequest finds nothing live and returns success without reaching the proxy.
  requestLive = false;
  handle_t h = bindingHandle;
  uint32_t srh = serverRequestHandle;
  return rqFlow.ret(rqProxyCall(this, "destroyRouteRequest", "ZWX_DestroyExportRequest",
                                __LINE__, [h, srh](uint32_t* ps) {
                                  return ZWX_DestroyExportRequest(h, srh, ps);
                                }));
}
