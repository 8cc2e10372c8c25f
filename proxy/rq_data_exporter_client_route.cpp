// The export conversation of RQDataExporterClient: one export of an opened data source to the
// warehouse proxy (open, renew the binding, create the request, rows in 32768-byte buffers,
// close the files, the status wait, end the request, close the source), the proxy call frame,
// the status posts and the client shutdown notice.
#include <string.h>
#include <time.h>

#include <atomic>

#include "foundation/evq_event.h"
#include "foundation/rq_global_parms.h"
#include "foundation/rq_once.h"
#include "foundation/rq_storage.h"
#include "foundation/rq_trace.h"
#include "history/column_schema.h"
#include "history/rq_data_source.h"
#include "hostfw/sys1.h"
#include "proxy/client_route_connection.h"
#include "proxy/rq_data_exporter_client.h"
#include "proxy/rq_proxy_call.h"
#include "proxy/zwx_export_server.h"

// Runs one export from start to finish: it opens the source, renews the server binding, creates
// the proxy request, sends the rows, waits for the proxy's verdict, then ends the request and
// closes the source with the outcome. routeExportRequest drives this and leaves the data part to
// routeData, which fills one buffer and hands it to routeDataBuffer for each send. The verdict
// arrives through statusEvent, which postRouteStatus and Shutdown post and routeData waits on
// after the last buffer. A client shutdown also sets the quit flag, so an exporter that is still
// sending stops at its next buffer.
RQ_TRACE_UNIT("zwxxdacl");

namespace {

// Also the upper bound of a row: a row of 32768 bytes fills a buffer alone, and a longer one is
// rejected in routeData.
constexpr int kBufferSize = 32768;
// The row count of a buffer travels as a signed 16-bit value.
constexpr int kMaxRowsPerBuffer = 32767;

// For the %s arguments of the traces, since names can be null and printf formatting of a null
// string is undefined.
const char* orNull(const char* s) { return s != nullptr ? s : "NULL"; }

#ifdef ZWX_TEST_SEAMS
// Zero leaves the exporter's own timeout in force. It is atomic because a test may set it on one
// thread while an export runs on another.
std::atomic<int> testStatusTimeoutMs{0};
#endif

// The absolute deadline of the status wait, on the clock of the event's waits.
struct timespec statusDeadline(int timeoutSeconds) {
#ifdef ZWX_TEST_SEAMS
  // A positive test value replaces timeoutSeconds entirely.
  int ms = testStatusTimeoutMs.load();
  if (ms > 0) return rqDeadlineAfter(0, ms);
#endif
  struct timespec now;
  SYS1_GetTime(&now);
  // A zero or negative timeout gives a deadline of now, so the wait can only take a status already
  // posted. The sum is made in 64 bits so that a large timeout cannot overflow an int.
  int64_t sec = static_cast<int64_t>(now.tv_sec) + (timeoutSeconds > 0 ? timeoutSeconds : 0);
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = now.tv_nsec;
  return ts;
}

bool isLocalCallRefusal(uint32_t result) {
  return result == RPC_S_BAD_ARG || result == RPC_S_PKT_TOO_BIG;
}

}  // namespace

#ifdef ZWX_TEST_SEAMS
void rqTestSetStatusTimeoutMs(int ms) { testStatusTimeoutMs.store(ms); }
#endif

// Claims the client's connection before a proxy call; rqProxyCallEnd releases it with
// DropConnection. A failure is traced and returned as it came, without setError.
RQX_Status rqProxyCallBegin(RQDataExporterClient* client) {
  RQX_Status status = ClientRouteConnection::UseConnection(client->connectionId);
  if (status != RQX_Success)
    RQ_TRACE(RQ_TRC_STATE, "UseConnection id %ld returned status %d",
             static_cast<long>(client->connectionId), status);
  return status;
}

RQX_Status rqProxyCallEnd(RQDataExporterClient* client, const char* function,
                          const char* executing, int line, uint32_t result,
                          uint32_t proxyStatus) {
  RQX_Status status = RQX_Success;
  if (isLocalCallRefusal(result)) {
    // Refused before anything was sent (an argument the runtime cannot carry): the
    // connection is as good as before and stays for the other exports.
    status = RQExporterBase::setError(
        RQX_InvalidParameter, RQX_Error, client->errorId, client->srcOriginnode,
        client->_applName, client->_tableName, client->_objectName, 0, nullptr,
        static_cast<int>(result), ZWX_PROXY_SRCFILE, function, line, "RPC Argument Error",
        executing);
  } else if (result != 0) {
    ClientRouteConnection::InvalidatePrefRouteAddr(client->connectionId);
    status = RQExporterBase::setError(
        RQX_RPCError, RQX_Error, client->errorId, client->srcOriginnode, client->_applName,
        client->_tableName, client->_objectName, 0, nullptr, static_cast<int>(result),
        ZWX_PROXY_SRCFILE, function, line, "RPC Error", executing);
  } else if (proxyStatus != 0) {
    status = RQExporterBase::setError(
        RQX_RPCError, RQX_Error, client->errorId, client->srcOriginnode, client->_applName,
        client->_tableName, client->_objectName, 0, nullptr, static_cast<int>(proxyStatus),
        ZWX_PROXY_SRCFILE, function, line, "RPC Function Error", executing);
  }
  ClientRouteConnection::DropConnection(client->connectionId);
  return status;
}

// ---- class state and shutdown ------------------------------------------------------------

// The export list and its lock are constant-initialised; only the shared connection's class
// state is left to make.
void RQDataExporterClient::initOnce(void*) { initClientRouteConnection(); }

// May be called repeatedly: the gate lets initOnce run a single time.
void RQDataExporterClient::initRQDataExporterClient() {
  rqRunOnce(&OnceGate, &RQDataExporterClient::initOnce);
}

// Initialises first, so that a shutdown before any export still finds the class state made.
void RQDataExporterClient::shutdownRQDataExporterClient() {
  initRQDataExporterClient();
  NotifyClientShutdown();
}

// Delivers the proxy's final status to the export waiting in routeData. The status travels as the
// event's value, so codes without a name of their own, such as 219, come out of the wait
// unchanged. Without a ready event nothing is posted, yet the return is still RQX_Success.
RQX_Status RQDataExporterClient::postRouteStatus(RQX_Status status) {
  RQ_TRACE(RQ_TRC_STATE, "Posted route status for 0x%.08X to %d",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)), status);
  if (eventReady) EVQ_PostEvent(&statusEvent, static_cast<uint32_t>(status));
  return RQX_Success;
}

// Uses the same event as postRouteStatus, so a waiting export wakes with RQX_ClientShutdown as if
// that were its final status.
RQX_Status RQDataExporterClient::Shutdown() {
  RQ_TRACE(RQ_TRC_STATE, "Notifying request object @%p of shutdown", static_cast<void*>(this));
  if (eventReady) EVQ_PostEvent(&statusEvent, static_cast<uint32_t>(RQX_ClientShutdown));
  return RQX_Success;
}

// Stops all listed exporters. The guard lives until the return, so the list is held for the whole
// walk.
RQX_Status RQDataExporterClient::NotifyClientShutdown() {
  ZwxExportListGuard guard;
  // Set before the events are posted: an exporter that is woken, or that is between two buffers,
  // must already see the flag and send nothing more. Nothing here clears it again.
  quit.store(1);
  RQ_TRACE(RQ_TRC_STATE, "%u objects on shutdown list", exportCount);
  // The list is a ring closed by the anchor, which carries no exporter; when it is empty the
  // anchor points to itself and the loop body never runs.
  for (ZWX_ExportEntry* e = ZWX_exportAnchor.next; e != &ZWX_exportAnchor; e = e->next)
    if (e->exporter != nullptr) e->exporter->Shutdown();
  return RQX_Success;
}

// ---- one export --------------------------------------------------------------------------

RQX_Status RQDataExporterClient::routeExportRequest(RQDataSource* source, RQX_ExportFormat format,
                                                    int* rowsExportedOut) {
  RQ_FLOW("routeExportRequest");
  // The source is borrowed for this pass; it is closed here but never deleted.
  sourceObject = source;
  exportFormat = format;
  // An exporter can be used for several passes, so the count of the previous one must go before
  // any early return reports it.
  rowsExported = 0;
  specifyTarget(source->objectName, source->applName, source->tableName);
  // Taken from the source only when the exporter has no node yet, so a value set earlier wins and
  // later passes do not duplicate the string again.
  if (srcOriginnode == nullptr && source->originnode != nullptr) {
    srcOriginnode = RQStrdup(source->originnode, this, __FILE__, __LINE__);
    if (srcOriginnode != nullptr) srcOriginnodeLen = static_cast<uint32_t>(strlen(srcOriginnode));
  }

  RQX_Status status = source->open(&colDef);
  // A source that did not open is not closed either: this is the one path that returns without
  // source->close. The row count is still written, as 0.
  if (status != RQX_Success) {
    RQ_TRACE_ALWAYS("sourceObject open() failed, status = %d, for object <%s> table %s appl %s",
                    status, orNull(_objectName), orNull(_tableName), orNull(_applName));
    if (rowsExportedOut != nullptr) *rowsExportedOut = rowsExported;
    return rqFlow.ret(status);
  }

  // From here on each failure only sets status and falls through to the common close below. The
  // order of the checks matters: the column definition and the route must be there before anything
  // is sent to the server.
  if (colDef == nullptr || colDef->propCnt < 1) {
    status = RQX_NoProperties;
    RQ_TRACE_ALWAYS(
        "No Valid Property Names found! Export for object <%s> (table %s appl %s) failed, "
        "status = %d",
        orNull(_objectName), orNull(_tableName), orNull(_applName), status);
  } else if (routeNode == nullptr) {
    status = RQX_InvalidParameter;
    RQ_TRACE_ALWAYS("routeNode is NULL! Export for object <%s> (table %s appl %s) failed, status = %d",
                    orNull(_objectName), orNull(_tableName), orNull(_applName), status);
  } else if (rebindServer() != RQX_Success) {
    status = RQX_RPCError;
    RQ_TRACE_ALWAYS(
        "rebindServer failed! Export for object <%s> (table %s appl %s) failed, status = %d",
        orNull(_objectName), orNull(_tableName), orNull(_applName), status);
    // Called although this pass has created no request; destroyRouteRequest makes no proxy call
    // when no request is live.
    destroyRouteRequest();
  } else if ((status = createRouteRequest()) != RQX_Success) {
    // A request that was refused does not exist at the proxy, so this branch does not end it.
    RQ_TRACE_ALWAYS(
        "Export for object <%s> (table %s appl %s) failed in createRouteRequest, Status = %d.  ",
        orNull(_objectName), orNull(_tableName), orNull(_applName), status);
  } else {
    status = routeData();
    if (status == RQX_Success) {
      RQ_TRACE(RQ_TRC_STATE, "Export request for object %s table %s appl %s), %d rows, is successful.",
               orNull(_objectName), orNull(_tableName), orNull(_applName), rowsExported);
    } else if (status == RQX_NoRowsExported) {
      RQ_TRACE(RQ_TRC_STATE, "No rows to export for object %s (table %s appl %s), status %d",
               orNull(_objectName), orNull(_tableName), orNull(_applName), status);
    } else {
      RQ_TRACE(RQ_TRC_ERR, "Export Request  for object %s  (table %s appl %s) failed with status %d  ",
               orNull(_objectName), orNull(_tableName), orNull(_applName), status);
    }
    // The request is ended after each outcome of routeData, good or bad, and before the source is
    // closed.
    destroyRouteRequest();
  }

  // The source gets the unmapped status, so it can tell an export without rows from one that
  // delivered some. The caller sees RQX_NoRowsExported as success. A failed close is reported only
  // if the export itself succeeded; an earlier error is never hidden by it.
  RQX_Status closed = source->close(status);
  if (status == RQX_NoRowsExported) status = RQX_Success;
  if (status == RQX_Success) status = closed;
  if (rowsExportedOut != nullptr) *rowsExportedOut = rowsExported;
  return rqFlow.ret(status);
}

namespace {

// Closes the source's files once, whatever path the conversation takes.
class SourceFiles {
 public:
  // Holds the source without owning it. Nothing is closed until opened() is called, because a
  // failed openSource leaves no files to close.
  explicit SourceFiles(RQDataSource* s) : s_(s) {}
  ~SourceFiles() { close(); }
  void opened() { open_ = true; }
  // Clearing the flag makes a second call do nothing: routeData closes early on the good path and
  // the destructor runs afterwards all the same.
  void close() {
    if (open_) s_->closeSource();
    open_ = false;
  }

 private:
  RQDataSource* s_;
  bool open_ = false;
};

// Frees the row buffer on each return of routeData.
struct RouteBuffer {
  char* p = nullptr;
  ~RouteBuffer() { RQFree(p); }
};

}  // namespace

// Packs the filtered rows into whole-row buffers, sends them and returns the proxy's verdict.
// RQX_EndOfData is the only loop result that leads to the last buffer; any other ends the pass
// without one, so the proxy is never told that a broken export is complete.
RQX_Status RQDataExporterClient::routeData() {
  RQ_FLOW("routeData");
  RQDataSource* src = sourceObject;
  bool dump = TheGlobalParms != nullptr && TheGlobalParms->needDumpData(src->objectName) != 0;
  if (dump || RQ_TRACE_ON(RQ_TRC_DETAIL)) {
    TRC1_Printf(&rqTraceUnit, "Export for object %s (table %s appl %s)\n", orNull(src->objectName),
                orNull(src->tableName), orNull(src->applName));
    colDef->PrintSelf(1);
  }

  SourceFiles files(src);
  RQX_Status status = src->openSource();
  bool noData = false;
  if (status == RQX_Success) {
    files.opened();
  } else if (status == RQX_NoDataFound) {
    // No history counts as an empty export: the loop is skipped and the status is set as if
    // fetching had run out, which leads to RQX_NoRowsExported below. The files are not marked
    // opened.
    noData = true;
    status = RQX_EndOfData;
  } else {
    RQ_TRACE_ALWAYS("openSource returned error %d, application %s, object %s. Unable to continue!",
                    status, orNull(_applName), orNull(_objectName));
    return rqFlow.ret(status);
  }
  rowsExported = 0;

  // A row must fit a buffer whole; a longer one would overrun it.
  int64_t rowSize = colDef->outRowLen;
  // The upper limit also guarantees at least one row per buffer in the division below.
  if (rowSize < 1 || rowSize > kBufferSize) {
    RQ_TRACE_ALWAYS("rowSize value %d is invalid! Unable to continue export, object %s!",
                    static_cast<int>(rowSize), orNull(_tableName));
    return rqFlow.ret(RQX_InvalidParameter);
  }
  RouteBuffer buffer;
  buffer.p = static_cast<char*>(RQMalloc(kBufferSize, this, __FILE__, __LINE__, "routeBuffer"));
  if (buffer.p == nullptr) {
    setError(RQX_NoMemory, RQX_Error, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0,
             ZWX_PROXY_SRCFILE, "routeData", __LINE__, "Unable to Allocate Storage", nullptr);
    RQ_TRACE_ALWAYS("Unable to allocate %ld bytes, object %s!", static_cast<long>(kBufferSize),
                    orNull(_tableName));
    return rqFlow.ret(RQX_NoMemory);
  }
  // Rows of 100 bytes give 327 per buffer, using 32700 bytes. Rows of one byte would give 32768,
  // one more than the signed 16-bit count can hold, so they are capped at 32767.
  int perBuffer = static_cast<int>(kBufferSize / rowSize);
  if (perBuffer > kMaxRowsPerBuffer) perBuffer = kMaxRowsPerBuffer;
  RQ_TRACE(RQ_TRC_DETAIL, "Rowsize = %d, Rows per buffer = %d", static_cast<int>(rowSize),
           perBuffer);

  // count covers the current buffer only, rowsExported the whole pass.
  int count = 0;
  char* pos = buffer.p;
  if (!noData) {
    for (;;) {
      status = src->fetch();
      if (status != RQX_Success) break;
      RQX_Status f = src->filterRecord();
      if (f == RQX_EndOfData) {
        status = f;
        break;
      }
      // Without a time filter no row can be judged: the pass fails rather than passing
      // every row over as if it had been exported.
      if (f == RQX_InternalError) {
        status = setError(RQX_InternalError, RQX_Error, errorId, srcOriginnode, _applName,
                          _tableName, _objectName, 0, nullptr, 0, ZWX_PROXY_SRCFILE, "routeData",
                          __LINE__, "Rows cannot be filtered without a time filter", nullptr);
        break;
      }
      // A row filtered out leaves count, rowsExported and pos alone, so the next accepted row
      // takes its place.
      if (f != RQX_Success) continue;
      if (dump) src->dumpFetchBuffer();
      // pos goes by address because transferData moves it past the row it wrote; nothing else here
      // advances it.
      status = colDef->transferData(&pos);
      if (status != RQX_Success) break;
      ++count;
      ++rowsExported;
      if (count == perBuffer) {
        // Sent as soon as it is full and not flagged last, since it is not yet known whether more
        // rows follow.
        status = routeDataBuffer(buffer.p, static_cast<int>(count * rowSize),
                                 static_cast<short>(count), 0);
        if (status != RQX_Success) break;
        // The buffer can be refilled at once because routeDataBuffer sends a copy.
        count = 0;
        pos = buffer.p;
      }
    }
  }

  if (src->corruptRows != 0)
    RQ_TRACE_ALWAYS("Found %u rows corrupted data for %s. Rows were ignored.", src->corruptRows,
                    orNull(_tableName));
  if (status != RQX_EndOfData) return rqFlow.ret(status);
  // Without a single row no last buffer is sent, so no verdict will come and the wait must be
  // skipped.
  if (rowsExported < 1) return rqFlow.ret(RQX_NoRowsExported);

  // Sent even when count is 0: 654 rows of 100 bytes fill two buffers exactly, and a third, empty
  // one carries the last flag.
  status = routeDataBuffer(buffer.p, static_cast<int>(count * rowSize), static_cast<short>(count), 1);
  if (status != RQX_Success) return rqFlow.ret(status);
  // The history file is unlocked before the wait, which may be long.
  files.close();

  // Taken after the last send, so the time spent reading and sending rows does not eat into the
  // wait.
  struct timespec deadline = statusDeadline(statusTimeout);
  int value = 0;
  int waited = vtlvmtwf(&statusEvent, &value, &deadline);
  RQ_TRACE(RQ_TRC_DETAIL, "EVQ_TimedWaitForEvent exited for 0x%.08X, code %ld, waitStatus %d",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)), static_cast<long>(value),
           waited);
  if (waited == 0) {
    status = static_cast<RQX_Status>(value);
    RQ_TRACE(RQ_TRC_STATE, "Export Status %ld Received from Server for object  <%s>",
             static_cast<long>(value), orNull(_tableName));
  } else {
    // Only a value the wait handed over counts as the proxy's answer.
    status = RQX_ServerDied;
    RQ_TRACE(RQ_TRC_ERR, "No Response from Export Server for object <%s>", orNull(_tableName));
  }
  return rqFlow.ret(status);
}

// Sends one buffer in a single proxy call. Rows is the number of whole rows in length bytes; last
// is nonzero for the closing buffer, which may be empty.
RQX_Status RQDataExporterClient::routeDataBuffer(char* data, int length, short rows,
                                                 unsigned char last) {
  // Checked for each buffer, so a long export stops at the next send after a shutdown.
  if (quit.load() != 0) {
    RQ_TRACE(RQ_TRC_STATE, "Shutdown detected.");
    return RQX_ClientShutdown;
  }
  ZWX_SendBuff buff;
  memset(&buff, 0, sizeof buff);
  // At least one byte, so that the empty last buffer is not taken for a failed allocation.
  char* block = static_cast<char*>(
      RQMalloc(length > 0 ? static_cast<size_t>(length) : 1, this, __FILE__, __LINE__, "sendBuffer"));
  if (block == nullptr) {
    RQX_Status st = setError(RQX_NoMemory, RQX_Error, 0, nullptr, nullptr, nullptr, nullptr, 0,
                             nullptr, 0, ZWX_PROXY_SRCFILE, "routeDataBuffer", __LINE__,
                             "Unable to Allocate Storage", nullptr);
    RQ_TRACE_ALWAYS("Unable to allocate %ld bytes in ZWX_SendData, object %s!",
                    static_cast<long>(length), orNull(_tableName));
    return st;
  }
  if (length > 0) memcpy(block, data, static_cast<size_t>(length));
  buff.header[5] = last ? ZWX_SENDBUFF_LAST : 0u;
  buff.header[8] = serverRequestHandle;
  buff.header[9] = static_cast<uint32_t>(static_cast<int32_t>(rows));
  // The indexes name the last byte, not the length: 32700 bytes give 32699. For an empty buffer
  // the unsigned subtraction wraps to all ones, which marks it as having no bytes.
  buff.lastIndex = static_cast<uint32_t>(length) - 1u;
  buff.maxIndex = static_cast<uint32_t>(length) - 1u;
  buff.data = block;
  handle_t h = bindingHandle;
  RQX_Status status = rqProxyCall(this, "routeDataBuffer", "ZWX_SendData", __LINE__,
                                  [h, &buff](uint32_t* st) { return ZWX_SendData(h, &buff, st); });
  // The block belongs to this method and is freed whether or not the call succeeded.
  RQFree(block);
  return status;
}
