/*
 * Turns status and severity values into their names and manages the one client error sink. The
 * names come from constant tables, so translation needs no sink and no start-up. The sink's life
 * runs from initDravosCl, which creates it behind a once-gate and judges success by the pointer,
 * to termDravosCl, which clears the pointer and deletes the object.
 */
#include "foundation/dravos.h"

#include "foundation/rq_trace.h"

RQ_TRACE_UNIT("zwxdravo");

RQSingletonPtr<Dravos> TheDravos;
int initDravosOnceGate = 0;

namespace {

struct Name {
  int value;
  const char* text;
};

// Builds value and text from the same token, so a name cannot differ from its enumerator.
#define RQ_NAME(x) {x, #x}
// Values have gaps, so the table is searched rather than indexed. An enumerator without an entry
// translates to "UNKNOWN".
const Name kStatusNames[] = {
    RQ_NAME(RQX_Success), RQ_NAME(RQX_InvalidParameter), RQ_NAME(RQX_InvalidOutputFormat),
    RQ_NAME(RQX_NoMemory), RQ_NAME(RQX_InternalError), RQ_NAME(RQX_LogonFailed),
    RQ_NAME(RQX_InvalidUserid), RQ_NAME(RQX_InvalidPassword), RQ_NAME(RQX_ConnectionFailed),
    RQ_NAME(RQX_TargetTypeUndetectable), RQ_NAME(RQX_EmailSendFailed),
    RQ_NAME(RQX_InvalidRecipType), RQ_NAME(RQX_SMTPError), RQ_NAME(RQX_OLEInitializationFailed),
    RQ_NAME(RQX_InvalidInitCall), RQ_NAME(RQX_SessionStartupFailed),
    RQ_NAME(RQX_HQSConnectFailed), RQ_NAME(RQX_DSError), RQ_NAME(RQX_EndOfData),
    RQ_NAME(RQX_InvalidDataType), RQ_NAME(RQX_ODBCError), RQ_NAME(RQX_TableNotFound),
    RQ_NAME(RQX_ParmDataLengthError), RQ_NAME(RQX_InvalidParameterFormat),
    RQ_NAME(RQX_InvalidExportType), RQ_NAME(RQX_MetafileFormatError),
    RQ_NAME(RQX_MetafileNotfound), RQ_NAME(RQX_MetafileIOError), RQ_NAME(RQX_MetafileCloseError),
    RQ_NAME(RQX_HistoryIOError), RQ_NAME(RQX_HistoryFileNotfound),
    RQ_NAME(RQX_HistoryCloseError), RQ_NAME(RQX_SocketIOError), RQ_NAME(RQX_GetHostnameError),
    RQ_NAME(RQX_SMTPConnectError), RQ_NAME(RQX_GetHostByNameError),
    RQ_NAME(RQX_GetServByNameError), RQ_NAME(RQX_SocketError),
    RQ_NAME(RQX_SocketServerResponseError), RQ_NAME(RQX_ColumnsNotBound),
    RQ_NAME(RQX_ColumnsAlreadyBound), RQ_NAME(RQX_NotExporterMessage),
    RQ_NAME(RQX_InvalidSocketBufferLength), RQ_NAME(RQX_SocketBufferOverflow),
    RQ_NAME(RQX_MessageParseError), RQ_NAME(RQX_SchemaFormatError), RQ_NAME(RQX_OLEError),
    RQ_NAME(RQX_RequestRouted), RQ_NAME(RQX_NoListenTask), RQ_NAME(RQX_RPCError),
    RQ_NAME(RQX_SpreadsheetNotFound), RQ_NAME(RQX_IncompatibleSpreadsheet),
    RQ_NAME(RQX_NoObjectResolution), RQ_NAME(RQX_ServerDied), RQ_NAME(RQX_PDSLoadError),
    RQ_NAME(RQX_PDSNotAvailable), RQ_NAME(RQX_RPCRequestHandleError),
    RQ_NAME(RQX_PropertyNotFound), RQ_NAME(RQX_NoProperties), RQ_NAME(RQX_InitJVMError),
    RQ_NAME(RQX_JavaError), RQ_NAME(RQX_JDBCError), RQ_NAME(RQX_WarehouseProxyNotRegistered),
    RQ_NAME(RQX_InitializationFailed), RQ_NAME(RQX_CreateJavaVMFailed),
    RQ_NAME(RQX_ServerTimeout), RQ_NAME(RQX_ServerTimeout_BeforeCommit), RQ_NAME(RQX_DBError),
    RQ_NAME(RQX_SampleCommitError), RQ_NAME(RQX_SampleLogStatusError),
};
#undef RQ_NAME
// A status added to or dropped from the table stops the build until this count is changed too.
static_assert(sizeof(kStatusNames) / sizeof(kStatusNames[0]) == 70, "70 named status values");

// Ordered by severity value, starting at 1 for the first entry.
const char* const kSeverityNames[] = {"RQX_Informational", "RQX_Warning", "RQX_Error",
                                      "RQX_Critical", "RQX_Fatal"};

// Reports no result itself; a failed creation shows as a null TheDravos.
void initDravosClientOnce(void*) {
  DravosCl* d = RQCNEW(DravosCl, "DravosCl");
  TheDravos = d;
}

}  // namespace

const char* Dravos::translateErrorCode(RQX_Status status) {
  for (const Name& n : kStatusNames)
    if (n.value == static_cast<int>(status)) return n.text;
  return "UNKNOWN";
}

const char* Dravos::translateSeverityCode(RQX_Severity severity) {
  int s = static_cast<int>(severity);
  // Severity 1 maps to index 0 and 5 to index 4; the bounds keep other values from indexing
  // outside the array.
  if (s >= 1 && s <= 5) return kSeverityNames[s - 1];
  return "UNKNOWN";
}

RQX_Status initDravosCl() {
  rqRunOnce(&initDravosOnceGate, initDravosClientOnce);
  // Tested on each call, so callers that did not run the creation themselves also learn its
  // outcome.
  return TheDravos != nullptr ? RQX_Success : RQX_NoMemory;
}

RQX_Status termDravosCl() {
  Dravos* d = TheDravos.get();
  if (d != nullptr) {
    // Cleared before the delete, so the global does not point to a destroyed object. The once-gate
    // is left as it is.
    TheDravos = nullptr;
    delete d;
  }
  return RQX_Success;
}
