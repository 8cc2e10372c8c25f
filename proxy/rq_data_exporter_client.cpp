/*
 * Sets up and tears down the client side of an exporter, keeps the process-wide list of live
 * exporters, and packs strings for remote calls. The constructor prepares the event, timeouts and
 * address lists before it links the object into the list; the destructor unlinks the object first
 * and only then frees what it owns. The links and exportCount change together under
 * zwx_xlist_lock, so the count matches the list whenever the lock is free.
 */
#include "proxy/rq_data_exporter_client.h"

#include <string.h>

#include "foundation/rq_global_parms.h"
#include "foundation/rq_storage.h"
#include "foundation/rq_trace.h"
#include "hostfw/als1.h"

RQ_TRACE_UNIT("zwxxdacl");

// Constant-initialised so that the list exists before any exporter and any start-up.
ZWX_ExportEntry ZWX_exportAnchor = {&ZWX_exportAnchor, &ZWX_exportAnchor, nullptr};
pthread_mutex_t zwx_xlist_lock = PTHREAD_MUTEX_INITIALIZER;

std::atomic<int16_t> RQDataExporterClient::quit{0};
uint32_t RQDataExporterClient::exportCount = 0;
int RQDataExporterClient::OnceGate = 0;

RQDataExporterClient::RQDataExporterClient(RQX_ExportType type, RQExporterParameters* p)
    : RQDataExporterCommon(type, p) {
  RQ_FLOW("RQDataExporterClient");
  // The status of this call is dropped, so gp below can still be null; statusCheck and
  // statusTimeout then keep their declared defaults, 5 and 900.
  if (TheGlobalParms == nullptr) (void)initGlobalParms(nullptr);
  // The constructor goes on after a failure here, so eventReady tells the destructor whether there
  // is an event to destroy.
  eventReady = EVQ_InitEvent(&statusEvent) == 0;
  if (!eventReady)
    RQ_TRACE_ALWAYS("Unable to initialise the status event of exporter 0x%p",
                    static_cast<void*>(this));
  RQGlobalParameters* gp = TheGlobalParms.get();
  if (parms != nullptr && gp != nullptr) {
    statusCheck = gp->statusCheck;
    statusTimeout = gp->clientTimeout;
  }
  routeAddressList = RQRPCAddressList::CreateSocketList();
  notifyAddressList = RQRPCAddressList::CreateSocketList();
  exportEntry.next = exportEntry.prev = nullptr;
  exportEntry.exporter = this;
  (void)AddToExportList(this);
}

RQDataExporterClient::~RQDataExporterClient() {
  RQ_FLOW("~RQDataExporterClient");
  (void)RemoveFromExportList(this);
  for (char** s : {&routeNode, &ipSocket, &localLBHost, &localMSVRName, &routeAddr, &notifyAddr}) {
    if (*s != nullptr) RQFree(*s);
    *s = nullptr;
  }
  delete routeAddressList;
  delete notifyAddressList;
  routeAddressList = notifyAddressList = nullptr;
  // A late callback must no longer resolve to this object once its event is gone.
  releaseCallbackAlias();
  if (eventReady) EVQ_DestroyEvent(&statusEvent);
  eventReady = false;
  if (bindingHandle != nullptr) {
    RQ_TRACE(RQ_TRC_DETAIL, "Freeing rpc handle 0x%p", static_cast<void*>(bindingHandle));
    uint32_t st = 0;
    rpc__free_handle(bindingHandle, &st);
    bindingHandle = nullptr;
  }
}

void RQDataExporterClient::releaseCallbackAlias() {
  if (clientRequestHandle == 0) return;
  // The alias is copied because the field is zeroed before the trace prints it. It is zeroed
  // whatever status the release returns, so a second call stops at the test above.
  uint32_t h = clientRequestHandle;
  int rc = ALS1_ReleaseAlias(h);
  clientRequestHandle = 0;
  RQ_TRACE(RQ_TRC_DETAIL, "Released ALS1 handle %u, exporter obj 0x%p, status %d", h,
           static_cast<void*>(this), rc);
}

RQX_Status RQDataExporterClient::initInstance() { return RQX_Success; }

RQX_Status RQDataExporterClient::postServerInfo(unsigned, unsigned, unsigned, unsigned,
                                                unsigned, unsigned, unsigned, char*) {
  return RQX_Success;
}

RQX_Status RQDataExporterClient::AddToExportList(RQDataExporterClient* exporter) {
  if (exporter == nullptr) return RQX_InvalidParameter;
  uint32_t total;
  {
    ZwxExportListGuard g;
    ZWX_ExportEntry* e = &exporter->exportEntry;
    e->exporter = exporter;
    e->next = &ZWX_exportAnchor;
    e->prev = ZWX_exportAnchor.prev;
    // The old tail must point to e before the anchor's prev moves, or e would be linked to itself.
    // On an empty list anchor.prev is the anchor, so this sets anchor.next and e becomes both
    // first and last.
    ZWX_exportAnchor.prev->next = e;
    ZWX_exportAnchor.prev = e;
    total = ++exportCount;
  }
  RQ_TRACE(RQ_TRC_DETAIL, "Added export object 0x%p, total recs: %u",
           static_cast<void*>(exporter), total);
  return RQX_Success;
}

// Searches by exporter pointer, so a call for an object that is not listed changes nothing: it is
// traced and still returns RQX_Success.
RQX_Status RQDataExporterClient::RemoveFromExportList(RQDataExporterClient* exporter) {
  bool found = false;
  uint32_t total;
  {
    ZwxExportListGuard g;
    for (ZWX_ExportEntry* e = ZWX_exportAnchor.next; e != &ZWX_exportAnchor; e = e->next) {
      if (e->exporter != exporter) continue;
      e->prev->next = e->next;
      e->next->prev = e->prev;
      // The loop could not step on from a node whose links are null, so the break below must
      // follow.
      e->next = e->prev = nullptr;
      --exportCount;
      found = true;
      break;
    }
    total = exportCount;
  }
  if (!found)
    RQ_TRACE_ALWAYS("Unable to find object 0x%p on export list!", static_cast<void*>(exporter));
  else
    RQ_TRACE(RQ_TRC_DETAIL, "Deleted export object 0x%p, total recs: %u",
             static_cast<void*>(exporter), total);
  return RQX_Success;
}

// A positive length is only an upper bound: "abc" with length 10 gives n = 3, an 11-byte block and
// len 3. With a NULL text the length is not checked.
RQX_Status RQDataExporterClient::buildRPCVarChar(const char* text, int length,
                                                 RPCVarChar** out) {
  if (out == nullptr) return RQX_InvalidParameter;
  *out = nullptr;
  size_t n = 0;
  if (text != nullptr) {
    if (length < 0 || length > 65534) return RQX_InvalidParameter;
    // Never read past the text's own NUL, whatever length says.
    n = length == 0 ? strlen(text) : strnlen(text, static_cast<size_t>(length));
    // Needed for length 0, where strlen can exceed the limit that the test above put on length.
    if (n > 65534) return RQX_InvalidParameter;
  }
  auto* v = static_cast<RPCVarChar*>(RQMalloc(n + 8, this, __FILE__, __LINE__, "varchar"));
  if (v == nullptr) {
    return setError(RQX_NoMemory, RQX_Error, errorId, nullptr, nullptr, nullptr, nullptr, 0,
                    nullptr, 0, ZWX_PROXY_SRCFILE, "buildRPCVarChar", __LINE__,
                    "Unable to Allocate Storage", nullptr);
  }
  char* chars = rpcVarCharText(v);
  if (n > 0) memcpy(chars, text, n);
  v->len = static_cast<uint32_t>(n);
  *out = v;
  RQ_TRACE(RQ_TRC_STATE, "Varchar Parameter - (%d) \"%s\"", static_cast<int>(n), chars);
  return RQX_Success;
}
