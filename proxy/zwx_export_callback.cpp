#include "proxy/zwx_export_callback.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/rq_global_parms.h"
#include "foundation/rq_once.h"
#include "foundation/rq_trace.h"
#include "hostfw/als1.h"
#include "proxy/rq_data_exporter_client.h"
#include "proxy/rq_rpc_listen_task.h"

RQ_TRACE_UNIT("zwxcback");

const rpc_if_spec_t ZWX_EXPORT_CALLBACK_v100_if_spec = {
    100,
    {0},
    1,
    {0x865fc6b3u, 0, 0, 2, {0x0a, 0x09, 0xfe, 0x31, 0x00, 0x00, 0x00}},
};

// The stub calls through this table and registration hands the same table to the runtime, so both
// lead to postStatus.
const ZWX_EXPORT_CALLBACK_v100_mgr_epv_t CallbackManagerEPV = {postStatus};

// Gate for initRPCCallbackOnce. It stays closed after a failed registration as well, so
// initRPCClient does not try again.
int initCallbackOnceGate = 0;

namespace {

const rpc_server_stub_t ZWX_EXPORT_CALLBACK_v100_server_epv[1] = {ZWX_PostStatus_ssr};

// The host part of "family:host[port]" (or of "family:host").
std::string hostOf(const char* text) {
  const char* colon = strchr(text, ':');
  const char* start = colon != nullptr ? colon + 1 : text;
  const char* bracket = strchr(start, '[');
  return bracket != nullptr ? std::string(start, bracket) : std::string(start);
}

// Numeric host of a socket address ("127.0.0.1"), or "".
std::string numericHostOf(const socket_addr_t* addr, uint32_t len) {
  char name[128];
  uint32_t nameLen = sizeof name;
  uint32_t port = 0;
  uint32_t st = 0;
  socket__to_numeric_name(addr, len, name, &nameLen, &port, &st);
  // An empty result means "no address", so callers must test for it before comparing, or two
  // failed conversions would look equal.
  if (st != RPC_S_OK) return std::string();
  name[sizeof name - 1] = '\0';
  return hostOf(name);
}

// The IPv4 address (network order) of a socket address of this runtime, or false.
bool ipv4Of(const socket_addr_t* addr, uint32_t len, uint32_t* out) {
  const std::string host = numericHostOf(addr, len);
  in_addr a{};
  if (host.empty() || inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  *out = a.s_addr;
  return true;
}

#ifdef ZWX_TEST_SEAMS
struct LocalSeam {
  std::mutex mu;
  bool narrowed = false;
  std::vector<uint32_t> addresses;
};
LocalSeam& localSeam() {
  static LocalSeam* s = new LocalSeam;  // used by listener threads up to the exit
  return *s;
}
std::atomic<long> g_refusalIntervalMs{-1};
#endif

// True when a (network order) is an address of this machine: one of its interfaces'
// addresses, or any of 127.0.0.0/8 while a loopback interface is up.
bool isLocalAddress(uint32_t a) {
#ifdef ZWX_TEST_SEAMS
  {
    LocalSeam& seam = localSeam();
    std::lock_guard<std::mutex> g(seam.mu);
    if (seam.narrowed)
      return std::find(seam.addresses.begin(), seam.addresses.end(), a) != seam.addresses.end();
  }
#endif
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  bool loopbackUp = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) != 0) loopbackUp = true;
    found = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == a;
  }
  freeifaddrs(list);
  return found || (loopbackUp && (ntohl(a) >> 24) == 127);
}

// True when a (network order) is an IPv4 address the host name resolves to.
bool hostNameResolvesTo(const std::string& host, uint32_t a) {
  if (host.empty()) return false;
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return false;
  bool found = false;
  for (addrinfo* ai = list; ai != nullptr && !found; ai = ai->ai_next)
    found = ai->ai_family == AF_INET &&
            reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr == a;
  freeaddrinfo(list);
  return found;
}

// Refused callbacks are traced once per interval: the first one of an interval with its
// details, the others counted and reported in one line when the interval is over (at the
// next callback that arrives after it). A flood of junk thus costs a few lines, not one each.
class RefusalTrace {
 public:
  // True when this refusal is to be traced in detail; a count still pending is traced here.
  bool admit() {
    std::lock_guard<std::mutex> g(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (open_ && now - start_ < interval()) {
      ++suppressed_;
      return false;
    }
    reportLocked(now);
    open_ = true;
    start_ = now;
    return true;
  }
  // Reports a pending count once its interval is over.
  void flush() {
    std::lock_guard<std::mutex> g(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (open_ && now - start_ >= interval()) {
      reportLocked(now);
      open_ = false;
    }
  }

 private:
  static std::chrono::milliseconds interval() {
#ifdef ZWX_TEST_SEAMS
    long ms = g_refusalIntervalMs.load();
    if (ms >= 0) return std::chrono::milliseconds(ms);
#endif
    return std::chrono::milliseconds(10000);
  }
  void reportLocked(std::chrono::steady_clock::time_point now) {
    if (suppressed_ > 0) {
      long ms = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count());
      RQ_TRACE_ALWAYS("%u more status callbacks refused in the last %ld ms", suppressed_, ms);
    }
    suppressed_ = 0;
  }

  std::mutex mu_;
  bool open_ = false;
  std::chrono::steady_clock::time_point start_;
  unsigned suppressed_ = 0;
};

RefusalTrace& refusals() {
  static RefusalTrace* t = new RefusalTrace;  // used by listener threads up to the exit
  return *t;
}

// The exporter on the export list whose address is object, or NULL. Only addresses are
// compared: object may be anything the alias service holds.
RQDataExporterClient* findLiveExporter(void* object) {
  // The guard ends with this function. The returned pointer stays usable afterwards because the
  // dispatch holds a pin on the alias.
  ZwxExportListGuard guard;
  // The list is circular with the anchor as its end mark, so an empty list, whose anchor points to
  // itself, ends the loop at once.
  for (ZWX_ExportEntry* e = ZWX_exportAnchor.next; e != &ZWX_exportAnchor; e = e->next)
    if (e->exporter != nullptr && static_cast<void*>(e->exporter) == object) return e->exporter;
  return nullptr;
}

}  // namespace

rpc_server_epv_t ZWX_EXPORT_CALLBACK_v100_server_epv_locator() {
  return ZWX_EXPORT_CALLBACK_v100_server_epv;
}

void ZWX_PostStatus_ssr(handle_t h, const uint8_t* request, uint32_t requestLen,
                        uint8_t* replyArea, uint32_t replyMax, uint32_t senderDrep,
                        uint8_t** reply, uint32_t* replyLen, int* mustFree, uint32_t* st) {
  *st = 0;
  ZWX_PostStatusArgs a;
  RPCVarChar* text = nullptr;
  uint32_t fault = ZWX_DecodePostStatus(request, requestLen, senderDrep, &a, &text);
  if (fault != 0) {
    RQ_TRACE(RQ_TRC_ERR, "ZWX_PostStatus request of %u bytes refused, fault %08X", requestLen,
             fault);
    *st = fault;  // the runtime answers with a fault PDU
    // There is nothing to free here, because the decoder leaves text NULL whenever it returns a
    // fault.
    return;
  }
  uint32_t status = 0;
  uint32_t result = CallbackManagerEPV.ZWX_PostStatus(h, a.clientRequestHandle, a.infoFlags,
                                                       a.word1, a.short1, a.short2,
                                                       a.routeStatus, a.word2, a.word3, text,
                                                       &status);
  uint8_t* out = replyArea;
  // The runtime's reply area is used when it is large enough. Otherwise a packet is allocated and
  // mustFree passes the duty to release it to the runtime.
  if (out == nullptr || replyMax < 11) {
    out = rpc__alloc_pkt(11);
    if (out == nullptr) {
      // The post has already been made at this point, so running out of storage loses the reply
      // but not the status.
      rpc__free(text);
      *st = RPC_S_NO_MEMORY;
      return;
    }
    *mustFree = 1;
  }
  // Both words go out in this machine's own byte order, the [out] status first and the function
  // result at offset 4.
  memcpy(out, &status, 4);
  memcpy(out + 4, &result, 4);
  *reply = out;
  *replyLen = 8;
  rpc__free(text);
}

uint32_t postStatus(handle_t h, uint32_t clientRequestHandle, uint32_t infoFlags,
                    uint32_t word1, int16_t short1, int16_t short2, uint32_t routeStatus,
                    uint32_t word2, uint32_t word3, RPCVarChar* text, uint32_t* status) {
  socket_addr_t sender;
  uint32_t senderLen = sizeof sender;
  uint32_t st = 0;
  memset(&sender, 0, sizeof sender);
  rpc__inq_binding(h, &sender, &senderLen, &st);
  if (st != RPC_S_OK) senderLen = 0;  // an unknown sender matches no proxy host
  // The sender is passed even when its length is 0. NULL would mark an in-process call and skip
  // the host check.
  RQX_Status r = postClientStatus(clientRequestHandle, infoFlags, word1, short1, short2,
                                  routeStatus, word2, word3,
                                  text != nullptr ? rpcVarCharText(text) : nullptr,
                                  &sender, senderLen);
  if (status != nullptr) *status = static_cast<uint32_t>(r);
  // The dispatch's outcome travels in *status, so the function result says nothing about whether
  // the post was accepted.
  return 0;
}

bool zwxSenderIsRouteHost(const socket_addr_t* sender, uint32_t senderLen, const char* route) {
  if (sender == nullptr || senderLen == 0 || route == nullptr || route[0] == '\0') return false;
  uint32_t peer = 0;
  if (!ipv4Of(sender, senderLen, &peer)) return false;

  // The address the route was bound to.
  socket_addr_t bound;
  uint32_t boundLen = sizeof bound;
  uint32_t st = 0;
  uint32_t boundIp = 0;
  socket__from_name(0, route, static_cast<uint32_t>(strlen(route)), 0, &bound, &boundLen, &st);
  const bool haveBound = st == RPC_S_OK && ipv4Of(&bound, boundLen, &boundIp);
  if (haveBound && boundIp == peer) return true;

  // A proxy on this machine may answer from any of its addresses (the kernel picks the
  // source of its callback, and a proxy bound to a well-known address answers from another).
  if (haveBound && isLocalAddress(boundIp) && isLocalAddress(peer)) return true;

  // Any IPv4 address of the route's host name.
  return hostNameResolvesTo(hostOf(route), peer);
}

RQX_Status postClientStatus(uint32_t clientRequestHandle, uint32_t infoFlags, uint32_t word1,
                            int16_t short1, int16_t short2, uint32_t routeStatus, uint32_t word2,
                            uint32_t word3, char* text, const socket_addr_t* sender,
                            uint32_t senderLen) {
  refusals().flush();
  int rc = 0;
  // Pinned: the exporter cannot release the handle (and so cannot be destroyed) until the
  // post is over.
  void* object = ALS1_ConvertAliasPinned(clientRequestHandle, &rc);
  // The alias service holds handles of other kinds too: only an exporter on the export list
  // is one of ours.
  RQDataExporterClient* exporter = object != nullptr ? findLiveExporter(object) : nullptr;
  if (exporter == nullptr) {
    if (refusals().admit())
      RQ_TRACE_ALWAYS("Unable to resolve clientRequestHandle %d",
                      static_cast<int>(clientRequestHandle));
    if (object != nullptr) ALS1_UnpinAlias(clientRequestHandle);
    // The same answer as for a refused sender: a refusal tells a forger nothing about
    // which handles are live.
    return RQX_RPCRequestHandleError;
  }
  RQX_Status result = RQX_Success;
  if (sender != nullptr && !zwxSenderIsRouteHost(sender, senderLen, exporter->routeAddr)) {
    if (refusals().admit()) {
      std::string from = senderLen > 0 ? numericHostOf(sender, senderLen) : std::string();
      RQ_TRACE_ALWAYS(
          "Callback for clientRequestHandle %u refused: sender <%s> is not the warehouse proxy "
          "host of route <%s>",
          clientRequestHandle, from.c_str(),
          exporter->routeAddr != nullptr ? exporter->routeAddr : "");
    }
    result = RQX_RPCRequestHandleError;
  } else if (infoFlags == 0) {
    result = exporter->postRouteStatus(static_cast<RQX_Status>(routeStatus));
  } else {
    result = exporter->postServerInfo(infoFlags, word1, static_cast<unsigned>(int32_t(short1)),
                                      static_cast<unsigned>(int32_t(short2)), routeStatus, word2,
                                      word3, text);
  }
  ALS1_UnpinAlias(clientRequestHandle);
  return result;
}

#ifdef ZWX_TEST_SEAMS
void zwxTestSetLocalAddresses(const char* list) {
  LocalSeam& seam = localSeam();
  std::lock_guard<std::mutex> g(seam.mu);
  seam.addresses.clear();
  seam.narrowed = list != nullptr;
  if (list == nullptr) return;
  std::string all(list);
  size_t at = 0;
  while (at <= all.size()) {
    size_t end = all.find(';', at);
    if (end == std::string::npos) end = all.size();
    in_addr a{};
    if (inet_pton(AF_INET, all.substr(at, end - at).c_str(), &a) == 1)
      seam.addresses.push_back(a.s_addr);
    at = end + 1;
  }
}

void zwxTestSetRefusalTraceIntervalMs(long ms) { g_refusalIntervalMs.store(ms); }
#endif

RQX_Status registerCallbackInterface() {
  rpc_server_epv_t epv = ZWX_EXPORT_CALLBACK_v100_server_epv_locator();
  if (epv == nullptr) {
    RQ_TRACE_ALWAYS("NULL ZWX_EXPORT_CALLBACK_v100_server_epv");
    return RQX_Success;
  }
  uint32_t st = 0;
  rpc__register_mgr(&uuid__nil, &ZWX_EXPORT_CALLBACK_v100_if_spec, epv, &CallbackManagerEPV, &st);
  RQ_TRACE(RQ_TRC_STATE, "Callback Interface Registration status = %08X", st);
  return st != 0 ? RQX_CallbackRegistrationFailed : RQX_Success;
}

void initRPCCallbackOnce(void*) {
  // The listen flag is read from the global parameters further down, so they must exist first.
  if (TheGlobalParms == nullptr) initGlobalParms(nullptr);
  RQX_Status st = registerCallbackInterface();
  if (st != RQX_Success) {
    // Without the interface no status can arrive: say so whatever the trace level.
    RQ_TRACE_ALWAYS("Callback interface registration failed, status %d", static_cast<int>(st));
    return;
  }
  RQGlobalParameters* gp = TheGlobalParms.get();
  if (gp != nullptr && (gp->processFlags.load() & ZWX_GP_CLIENT_LISTEN) != 0 &&
      RQ_TRACE_ON(RQ_TRC_STATE)) {
    RQ_TRACE_ALWAYS("****TERMINAL ERROR: RPC Listen unsupported by client****");
    RQ_TRACE_ALWAYS("****TERMINAL ERROR: Must AGF Framework RPC Listen****");
  }
}

RQX_Status initRPCClient() {
  // A failed registration is traced inside the once routine and not returned, so start-up goes on
  // without callbacks.
  rqRunOnce(&initCallbackOnceGate, initRPCCallbackOnce);
  return RQX_Success;
}

RQX_Status termRPCClient() {
  // The registration stays for the life of the process.
  if (TheRPCListenTask != nullptr) TheRPCListenTask->stopListenTask();
  return RQX_Success;
}
