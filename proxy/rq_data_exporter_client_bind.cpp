// Resolution of the warehouse proxy's address and binding to it: the operations of
// RQDataExporterClient that make (and renew) the shared connection.
//
// Entry points for the export conversation:
//  - specifyRouteParameters: once per exporter, before its first export.
//  - resolveServerAddress, then bindServer: only from ClientRouteConnection::GetPrefRouteAddr,
//    on the one thread making the connection, with routeLock released.
//  - rebindServer: at the start of every export; does nothing unless a connection is
//    Connected, and retires the connection when the new binding cannot be made.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "foundation/rq_exporter_parms.h"
#include "foundation/rq_global_parms.h"
#include "foundation/rq_trace.h"
#include "proxy/client_route_connection.h"
#include "proxy/rq_data_exporter_client.h"

RQ_TRACE_UNIT("zwxxdacl");

namespace {

const char kProxyInterfaceUuid[] = "865fc14a0000.02.0a.09.fe.31.00.00.00";
const char kProxyAnnotation[] = "Varnel_Warehouse_Proxy";
const unsigned kMaxLookupResults = 10;
// One less than the size of the host buffer in resolveServerAddress, which leaves room for the
// NUL.
const size_t kMaxLBHostChars = 99;
const int kWellKnownTextSize = 500;

const char* orEmpty(const char* s) { return s != nullptr ? s : ""; }

// Gives null for a null or empty string, which lets the callers below replace a stored value only
// when there is a new one.
char* dupOrNull(const char* s, const void* owner) {
  return s != nullptr && s[0] != '\0' ? RQStrdup(s, owner, __FILE__, __LINE__) : nullptr;
}

}  // namespace

// Picks the route text in a fixed order: the caller's route, then the well-known address if the
// environment flag asks for it, then a default keyword. Only the well-known lookup can make the
// result a failure, and even then the other parameters are still stored.
RQX_Status RQDataExporterClient::specifyRouteParameters(char* route, char* ipSocketIn,
                                                        char* localLBHostIn,
                                                        char* localMSVRNameIn,
                                                        char* originnode) {
  RQ_FLOW("specifyRouteParameters");
  if (TheGlobalParms == nullptr) initGlobalParms(nullptr);
  RQ_TRACE(RQ_TRC_DETAIL,
           "Input parms: route = <%s>, ipSocket = <%s>, originnode = <%s>, localLBHost = <%s>, "
           "localMSVRName = <%s>",
           orEmpty(route), orEmpty(ipSocketIn), orEmpty(originnode), orEmpty(localLBHostIn),
           orEmpty(localMSVRNameIn));

  RQX_Status result = RQX_Success;
  RQGlobalParameters* gp = TheGlobalParms.get();
  if (route != nullptr && route[0] != '\0') {
    RQFree(routeNode);
    routeNode = RQStrdup(route, this, __FILE__, __LINE__);
    RQ_TRACE(RQ_TRC_DETAIL, "routeNode using passed in value %s", route);
  } else if (gp != nullptr && (gp->environmentFlags.load() & ZWX_ENV_WELLKNOWNPORT) != 0) {
    char text[kWellKnownTextSize];
    // Starts empty so that a lookup that succeeds without giving an address can be told apart;
    // routeNode then keeps its old value and the result stays RQX_Success.
    text[0] = '\0';
    RQX_Status st = routeAddressList != nullptr
                        ? routeAddressList->GetWellKnownExporterAddress(text, sizeof text)
                        : RQX_NoMemory;
    if (st != RQX_Success) {
      RQ_TRACE(RQ_TRC_ERR, "Can't determine well known route address, status %d",
               static_cast<int>(st));
      result = st;
    } else if (text[0] != '\0') {
      RQFree(routeNode);
      routeNode = RQStrdup(text, this, __FILE__, __LINE__);
      // The address goes into the list at once. When that adds an entry, resolveServerAddress
      // finds a non-zero count and does not parse routeNode again.
      routeAddressList->AddUsingAddressList(text, 1);
      RQ_TRACE(RQ_TRC_DETAIL, "routeNode using well known addr %s", text);
    }
  } else {
    // Both defaults are keywords that resolveServerAddress compares without regard to case:
    // *LOOKUP starts a lookup by annotation, *AGF adds no address.
    const char* dflt =
        parms != nullptr && (parms->optionFlags & ZWX_PARM_P4) != 0 ? "*LOOKUP" : "*AGF";
    RQFree(routeNode);
    routeNode = RQStrdup(dflt, this, __FILE__, __LINE__);
    RQ_TRACE(RQ_TRC_DETAIL, "Using default routeNode %s", dflt);
  }

  if (ipSocketIn != nullptr && ipSocketIn[0] != '\0') {
    RQFree(ipSocket);
    ipSocket = RQStrdup(ipSocketIn, this, __FILE__, __LINE__);
    // The parsed list is what bindServer searches for a notify address of the route's family;
    // ipSocket keeps only the text.
    if (notifyAddressList != nullptr) notifyAddressList->AddUsingAddressList(ipSocketIn, 0);
  }
  if (char* c = dupOrNull(localLBHostIn, this)) {
    RQFree(localLBHost);
    localLBHost = c;
  }
  if (char* c = dupOrNull(localMSVRNameIn, this)) {
    RQFree(localMSVRName);
    localMSVRName = c;
  }
  if (char* c = dupOrNull(originnode, this)) {
    RQFree(srcOriginnode);
    srcOriginnode = c;
    // The length is set together with the string, so the two stay in step; when no new node name
    // is given, both keep their old values.
    srcOriginnodeLen = static_cast<uint32_t>(strlen(c));
  }
  return rqFlow.ret(result);
}

// Fills routeAddressList from the host in localLBHost, if one is set, and turns to routeNode only
// while the list is still empty. Success depends on the list alone: if the host lookup fails but
// routeNode yields an address, the earlier error is dropped.
RQX_Status RQDataExporterClient::resolveServerAddress() {
  RQ_FLOW("resolveServerAddress");
  RQ_TRACE(RQ_TRC_DETAIL, "Resolving \"%s\"", orEmpty(routeNode));
  if (routeAddressList == nullptr) {
    RQ_TRACE(RQ_TRC_ERR, "RQRPCAddressList object not available.\n");
    return rqFlow.ret(RQX_NoMemory);
  }

  RQX_Status status = RQX_Success;
  if (localLBHost != nullptr && localLBHost[0] != '\0') {
    RQ_TRACE(RQ_TRC_DETAIL, "Local lookup requested: %s\n", localLBHost);
    char host[kMaxLBHostChars + 1];
    // Looking one character past the limit tells a name that just fits from one that is too long:
    // 99 characters give n = 99 and pass, 150 give n = 100 and are cut to 99, with the NUL in
    // host[99].
    size_t n = strnlen(localLBHost, kMaxLBHostChars + 1);
    if (n > kMaxLBHostChars) {
      RQ_TRACE(RQ_TRC_STATE, "localLBHost cut to %u characters", unsigned(kMaxLBHostChars));
      n = kMaxLBHostChars;
    }
    memcpy(host, localLBHost, n);
    host[n] = '\0';
    socket_addr_t location;
    // Passed by address with the size of the buffer; its value after the call is the length handed
    // on to the lookup.
    uint32_t locationLen = sizeof location;
    uint32_t st = 0;
    memset(&location, 0, sizeof location);
    socket__from_name(0, host, static_cast<uint32_t>(n), 0, &location, &locationLen, &st);
    if (st != RPC_S_OK) {
      RQ_TRACE_ALWAYS("socket__from_name(%08lX): %s\n", static_cast<unsigned long>(st), host);
      status = RQX_RPCError;
    } else {
      status = resolveServerUsingLB(&location, locationLen);
    }
  }

  if (routeAddressList->count == 0 && routeNode != nullptr) {
    if (strcasecmp(routeNode, "*LOOKUP") == 0) {
      status = resolveServerUsingLB(nullptr, 0);
    } else if (strcasecmp(routeNode, "*AGF") == 0) {
      // The framework finds the proxy: nothing to add here.
    } else {
      RQ_TRACE(RQ_TRC_STATE, "Agent request using current route address string: \"%s\".",
               routeNode);
      routeAddressList->AddUsingAddressList(routeNode, 1);
    }
  }

  if (routeAddressList->count == 0) {
    // An empty list is never reported as success. With *AGF and no localLBHost no step has failed,
    // so status is still RQX_Success here and becomes RQX_WarehouseProxyNotRegistered; an error
    // from a lookup is kept.
    if (status == RQX_Success) status = RQX_WarehouseProxyNotRegistered;
    RQ_TRACE(RQ_TRC_ERR, "Warehouse proxy not registered");
    return rqFlow.ret(status);
  }
  return rqFlow.ret(RQX_Success);
}

// Looks up the proxy interface under localMSVRName, if set, and then under the fixed annotation,
// whether or not the first found anything. The result reflects the whole list and not just this
// lookup, so entries that were there before also give RQX_Success.
RQX_Status RQDataExporterClient::resolveServerUsingLB(socket_addr_t* location,
                                                      unsigned locationLen) {
  RQ_FLOW("resolveServerUsingLB");
  ncs_uuid_t ifid;
  uint32_t st = 0;
  uuid__decode(kProxyInterfaceUuid, &ifid, &st);
  if (st == RPC_S_OK && routeAddressList != nullptr) {
    char first[LB_ANNOTATION_LEN];
    first[0] = '\0';
    if (localMSVRName != nullptr) {
      size_t n = strnlen(localMSVRName, LB_ANNOTATION_LEN);
      if (n >= LB_ANNOTATION_LEN) {
        // Leaves the last byte of the annotation buffer for the NUL.
        n = LB_ANNOTATION_LEN - 1;
        RQ_TRACE(RQ_TRC_STATE, "localMSVRName cut to %u bytes", unsigned(n));
      }
      memcpy(first, localMSVRName, n);
      first[n] = '\0';
    }
    const char* annotations[2] = {first, kProxyAnnotation};
    for (const char* annotation : annotations) {
      if (annotation[0] == '\0') continue;
      RQ_TRACE(RQ_TRC_STATE, "looking up annotation \"%s\": %lu\n", annotation,
               static_cast<unsigned long>(locationLen));
      lb_entry_t results[kMaxLookupResults];
      // The handle starts at zero for each annotation and the lookup is made once, so an
      // annotation yields at most kMaxLookupResults entries, 20 for both together.
      lb_entry_handle_t entry = 0;
      uint32_t found = 0;
      uint32_t lst = 0;
      // The nil object and type match any value, so only the interface and the annotation narrow
      // the search.
      lb__lookup_range(&uuid__nil, &uuid__nil, &ifid, annotation, location, locationLen,
                       &entry, kMaxLookupResults, &found, results, &lst);
      // A failed lookup skips this annotation only; the other one can still supply addresses.
      if (lst != RPC_S_OK) continue;
      // The loop below indexes results with this count, so it must not exceed the size of the
      // array.
      if (found > kMaxLookupResults) found = kMaxLookupResults;
      for (uint32_t i = 0; i < found; ++i) {
        uint32_t vst = 0;
        // Entries with no address, a length beyond SOCKET_ADDR_MAX or an unsupported family are
        // left out before they reach the list that bindServer walks.
        if (results[i].saddr_len == 0 || results[i].saddr_len > SOCKET_ADDR_MAX) continue;
        if (!socket__valid_family(results[i].saddr.family, &vst)) continue;
        routeAddressList->AddSocket(&results[i].saddr, results[i].saddr_len);
      }
    }
  }
  return rqFlow.ret(routeAddressList == nullptr || routeAddressList->count == 0 ? RQX_RPCError
                                                                                : RQX_Success);
}

// Asks the proxy behind handle for its level and details. On success info->name is a new string
// that the caller must release with RQFree; on failure info is left as it was.
RQX_Status RQDataExporterClient::queryServerInfo(handle_t handle, ZWX_PREF_SERVERINFO* info) {
  RQ_FLOW("queryServerInfo");
  RPCVarChar* text = nullptr;
  RQX_Status st = buildRPCVarChar(nullptr, 0, &text);
  if (st != RQX_Success) return rqFlow.ret(st);
  uint16_t level = 0;
  uint32_t w1 = 0, w2 = 0, w3 = 0, status = 0;
  uint32_t result = zwxRpcFrame(
      [&]() { return ZWX_QueryServerInfo(handle, &level, &w1, &w2, &w3, text, &status); });
  RQX_Status out = RQX_Success;
  // There are two ways to fail: result is non-zero when the call itself failed, status when the
  // remote function reports an error. result takes precedence, so result 0 with status 5 is
  // recorded as code 5 with the text "RPC Function Error".
  if (result != 0 || status != 0) {
    out = setError(RQX_RPCError, RQX_Error, errorId, srcOriginnode, _applName, _tableName,
                   _objectName, 0, nullptr, static_cast<int>(result != 0 ? result : status),
                   ZWX_PROXY_SRCFILE, "queryServerInfo", __LINE__,
                   result != 0 ? "RPC Error" : "RPC Function Error", "ZWX_QueryServerInfo");
  } else if (info != nullptr) {
    info->level = static_cast<int16_t>(level);
    info->word1 = w1;
    info->word2 = w2;
    info->word3 = w3;
    const char* chars = rpcVarCharText(text);
    info->name = RQStrdup(chars, this, __FILE__, __LINE__);
  }
  // Reached on success and on failure alike, so the argument block is released on both paths.
  RQFree(text);
  return rqFlow.ret(out);
}

// Tries the route addresses in list order. Each one must pass three steps: a handle is bound, a
// notify address of the same family is found, and the proxy answers a query. An address that fails
// a step is given up for the next one, and the first proxy that answers ends the loop. The status
// returned is the last one set, so an error from the first address is replaced when the second one
// succeeds.
RQX_Status RQDataExporterClient::bindServer() {
  RQ_FLOW("bindServer");
  if (routeAddressList == nullptr) {
    RQ_TRACE(RQ_TRC_ERR, "routeAddressList object not available. Exit with error\n");
    return rqFlow.ret(RQX_InternalError);
  }
  if (notifyAddressList == nullptr) {
    RQ_TRACE(RQ_TRC_ERR, "notifyAddressList object not available. Exit with error\n");
    return rqFlow.ret(RQX_InternalError);
  }
  // No entry tried cannot come out as success: only a stored binding is success.
  RQX_Status status = RQX_WarehouseProxyNotRegistered;
  bool connected = false;
  bool answered = false;  // a proxy answered: its connection is stored or not, no next entry
  const uint32_t entries = routeAddressList->count;
  RQ_TRACE(RQ_TRC_DETAIL, "Found %d entries in routeAddressList.\n", static_cast<int>(entries));
  // The cursor lives outside the loop because it carries the position in the list from one
  // GetNextSocket call to the next.
  RQRPCAddress* cursor = nullptr;
  for (uint32_t i = 0; i < entries && !answered; ++i) {
    socket_addr_t* addr = nullptr;
    uint32_t len = 0, family = 0;
    char* name = nullptr;
    if (routeAddressList->GetNextSocket(&cursor, &addr, &len, &family, &name) != RQX_Success)
      continue;
    uint32_t st = 0;
    handle_t h = rpc__bind(nullptr, addr, len, &st);
    if (h == nullptr || st != RPC_S_OK) {
      RQ_TRACE(RQ_TRC_ERR, "rpc__bind failed for route address %s, continuing", orEmpty(name));
      status = setError(RQX_RPCError, RQX_Error, errorId, srcOriginnode, _applName, _tableName,
                        _objectName, 0, nullptr, static_cast<int>(st), ZWX_PROXY_SRCFILE,
                        "bindServer", __LINE__, "RPC Error", "rpc__bind");
      continue;
    }
    char title[64];
    snprintf(title, sizeof title, "bindServer SocketAddrLen:%d", static_cast<int>(len));
    RQ_DUMP(RQ_TRC_DETAIL, title, addr, len);
    RQ_TRACE(RQ_TRC_DETAIL, "New rpc handle bound to %s, handle 0x%p", orEmpty(name),
             static_cast<void*>(h));

    RQ_TRACE(RQ_TRC_DETAIL, "Found %d entries in notifyAddressList.\n",
             static_cast<int>(notifyAddressList->count));
    char* notify = nullptr;
    // A fresh cursor for each route address restarts the notify search from the head of the list.
    RQRPCAddress* ncursor = nullptr;
    for (uint32_t j = 0; j < notifyAddressList->count; ++j) {
      socket_addr_t* naddr = nullptr;
      uint32_t nlen = 0, nfamily = 0;
      char* nname = nullptr;
      if (notifyAddressList->GetNextSocket(&ncursor, &naddr, &nlen, &nfamily, &nname) !=
          RQX_Success)
        break;
      // The first notify entry of the route's family wins: with an ip and an ip.pipe entry and an
      // ip.pipe route, the second is taken.
      if (nfamily == family) {
        notify = RQStrdup(orEmpty(nname), this, __FILE__, __LINE__);
        RQ_TRACE(RQ_TRC_STATE, "Setting single notify socket to \"%s\" ", orEmpty(nname));
        break;
      }
    }

    ZWX_PREF_SERVERINFO info;
    // The cleanup at the end of the pass frees info.name even when no query was made or the query
    // failed, so the field must start as null.
    memset(&info, 0, sizeof info);
    // A mismatch rules out this route only; a later entry of another family may still have a
    // matching notify address.
    if (notify == nullptr) {
      char message[96];
      snprintf(message, sizeof message,
               "Can't match export route & client notify protocols, family %d.",
               static_cast<int>(family));
      status = setError(RQX_NotifyProtocolMismatch, RQX_Error, errorId, srcOriginnode,
                        _applName, _tableName, _objectName, 0, nullptr, 0, ZWX_PROXY_SRCFILE,
                        "bindServer", __LINE__, message, "bindServer");
      if (RQ_TRACE_ON(RQ_TRC_STATE)) {
        RQ_TRACE_ALWAYS("Contents of warehouse proxy route address list:");
        routeAddressList->PrintList();
        RQ_TRACE_ALWAYS("Contents of warehouse proxy notify address list:");
        notifyAddressList->PrintList();
      }
    } else {
      status = queryServerInfo(h, &info);
      if (status == RQX_Success) {
        RQ_TRACE(RQ_TRC_STATE, "We have a server connection using route %s, notify %s, handle 0x%p",
                 orEmpty(name), notify, static_cast<void*>(h));
        // Stored only after the query has succeeded, as info carries the proxy's answer into the
        // shared connection.
        status = ClientRouteConnection::SetPrefRouteAddr(h, notify, name, addr, len, &info);
        connected = status == RQX_Success;  // the connection owns the handle from here on
        answered = true;
      }
    }
    // The handle still belongs to this pass if the notify match, the query or the storing failed,
    // so it is freed here. Once it is stored it must not be freed, because the shared connection
    // uses it.
    if (!connected) {
      RQ_TRACE(RQ_TRC_DETAIL, "Freeing rpc handle 0x%p", static_cast<void*>(h));
      uint32_t fst = 0;
      rpc__free_handle(h, &fst);
    }
    RQFree(notify);
    RQFree(info.name);
  }
  RQ_TRACE(RQ_TRC_DETAIL, "At Exit, connected=%d, status=%d", connected ? 1 : 0,
           static_cast<int>(status));
  return rqFlow.ret(status);
}

// RenewBinding reports a failure through its return value and bindStatus, and the error record is
// made here. Whatever status it returned, the record says RQX_RPCError; bindStatus starts at 0, so
// a failure that sets no code is recorded with 0.
RQX_Status RQDataExporterClient::rebindServer() {
  RQ_FLOW("rebindServer");
  uint32_t bindStatus = 0;
  char route[ZWX_ADDRESS_NAME_SIZE];
  RQX_Status st = ClientRouteConnection::RenewBinding(&bindStatus, route, sizeof route);
  if (st == RQX_Success) return rqFlow.ret(st);
  // The record is made only now that routeLock is released.
  return rqFlow.ret(setError(RQX_RPCError, RQX_Error, errorId, srcOriginnode, _applName,
                             _tableName, _objectName, 0, nullptr, static_cast<int>(bindStatus),
                             ZWX_PROXY_SRCFILE, "rebindServer", __LINE__, "RPC Error",
                             "rpc__bind"));
}
