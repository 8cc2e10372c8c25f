/*
 * Keeps one reference-counted connection to the proxy and shares it among the exports of the
 * process. GetPrefRouteAddr creates the object on demand and lets one caller resolve and bind with
 * the lock released. SetPrefRouteAddr stores the resulting binding in that object, and later
 * callers receive duplicates of it. UseConnection and DropConnection count the calls in flight,
 * while InvalidatePrefRouteAddr or a failed RenewBinding detaches the connection from routeObj. A
 * detached connection that still has calls waits on the discard list until its last drop deletes
 * it. The static state is guarded by routeLock, which is not recursive, so code already holding it
 * must use the Locked helpers.
 */
#include "proxy/client_route_connection.h"

#include <stdio.h>
#include <string.h>

#include "foundation/rq_exporter_parms.h"
#include "foundation/rq_once.h"
#include "foundation/rq_trace.h"
#include "proxy/rq_data_exporter_client.h"

RQ_TRACE_UNIT("zwxcrcn");

// The current connection, or null. It accounts for one unit of the object's use count, which the
// constructor's starting value already includes.
ClientRouteConnection* ClientRouteConnection::routeObj = nullptr;
// The last id given out. Ids only count upwards outside TestReset, so a retired connection and its
// successor can be told apart.
int ClientRouteConnection::connectIdCount = 0;
// Sentinel of a circular doubly linked list. Both links point at the anchor itself when the list
// is empty, so linking and unlinking need no null checks, and a walk ends on reaching the anchor
// again.
RouteDiscardEntry ClientRouteConnection::ClientRouteDiscardAnchor = {
    &ClientRouteConnection::ClientRouteDiscardAnchor,
    &ClientRouteConnection::ClientRouteDiscardAnchor, nullptr};
// Follows the length of the discard list: raised in RetireLocked and lowered when DropConnection
// unlinks an entry.
int ClientRouteConnection::client_discard_count = 0;
pthread_mutex_t ClientRouteConnection::routeLock = PTHREAD_MUTEX_INITIALIZER;
int ClientRouteConnection::OnceGate = 0;

namespace {

// Lets optional strings go to a %s trace or to RQStrdup, neither of which may be given a null
// pointer here.
const char* orEmpty(const char* s) { return s != nullptr ? s : ""; }

// Takes the handle by value, so the caller's own variable keeps the old value and must be
// overwritten if it lives on. The runtime's status is dropped because callers have nothing to do
// differently when a release fails.
void freeHandle(handle_t h) {
  uint32_t st = 0;
  if (h != nullptr) rpc__free_handle(h, &st);
}

// routeLock for a scope; LockRoute/UnlockRoute keep their traces.
class RouteGuard {
 public:
  RouteGuard() { ClientRouteConnection::LockRoute(); }
  ~RouteGuard() {
    if (held_) ClientRouteConnection::UnlockRoute();
  }
  void unlock() {
    if (held_) ClientRouteConnection::UnlockRoute();
    held_ = false;
  }
  void lock() {
    if (!held_) ClientRouteConnection::LockRoute();
    held_ = true;
  }
  RouteGuard(const RouteGuard&) = delete;
  RouteGuard& operator=(const RouteGuard&) = delete;

 private:
  // Tells whether this guard owns the lock at the moment. It makes repeated lock or unlock calls
  // harmless and lets the destructor run correctly in either state, which GetPrefRouteAddr needs
  // because it gives up the lock halfway.
  bool held_ = true;
};

}  // namespace

void ClientRouteConnection::InitClass(void*) {
  // routeLock (default attributes) and the empty discard list are constant-initialised, so
  // they are usable before start-up; initialising them again here could pull the lock from
  // under a thread that already holds it.
  RouteGuard guard;
  // With the static initialiser in place both links are already set, so this branch is skipped and
  // entries already on the list stay there.
  if (ClientRouteDiscardAnchor.next == nullptr || ClientRouteDiscardAnchor.prev == nullptr) {
    ClientRouteDiscardAnchor.next = ClientRouteDiscardAnchor.prev = &ClientRouteDiscardAnchor;
    client_discard_count = 0;
  }
}

void initClientRouteConnection() {
  rqRunOnce(&ClientRouteConnection::OnceGate, &ClientRouteConnection::InitClass);
}

// The use count starts at 1, standing for routeObj's reference rather than for a call. The state
// starts as NotConnected, which makes GetPrefRouteAddr treat a new object like one whose last
// attempt failed.
ClientRouteConnection::ClientRouteConnection(int idIn) : id(idIn) {
  // The struct has no initialiser of its own. Its name must be null before SetPrefRouteAddr or the
  // destructor passes it to RQFree.
  memset(&prefServerInfo, 0, sizeof prefServerInfo);
  RQ_TRACE(RQ_TRC_STATE, "New connection object 0x%p, id %ld", static_cast<void*>(this),
           static_cast<long>(id));
}

ClientRouteConnection::~ClientRouteConnection() {
  RQ_TRACE(RQ_TRC_STATE, "Destroying connection object 0x%p, id %ld", static_cast<void*>(this),
           static_cast<long>(id));
  RQFree(socketAddr);
  freeHandle(rpcHandle);
  RQFree(notifyAddr);
  RQFree(routeAddr);
  RQFree(prefServerInfo.name);
  // The discard entry goes with its connection, so an object on the discard list must be unlinked
  // before it is deleted, or its neighbours would point at freed memory.
  RQFree(discardEntry);
  socketAddr = nullptr;
  socketLen = 0;
  rpcHandle = nullptr;
  notifyAddr = nullptr;
  routeAddr = nullptr;
  memset(&prefServerInfo, 0, sizeof prefServerInfo);
  discardEntry = nullptr;
  state = NotConnected;
  useCount = 0;
  id = 0;
}

int ClientRouteConnection::LockRoute() {
  int rc = pthread_mutex_lock(&routeLock);
  if (rc != 0)
    RQ_TRACE_ALWAYS("pthread_mutex_lock returned error %d for RouteLock!", rc);
  else
    RQ_TRACE(RQ_TRC_FLOW, "LockRoute called.");
  return rc;
}

int ClientRouteConnection::UnlockRoute() {
  int rc = pthread_mutex_unlock(&routeLock);
  if (rc != 0)
    RQ_TRACE_ALWAYS("pthread_mutex_unlock returned error %d for RouteLock!", rc);
  else
    RQ_TRACE(RQ_TRC_FLOW, "UnlockRoute called.");
  return rc;
}

// Works in three steps: find or create the object, connect it if its state asks for that, then
// copy its contents out under the lock. A failure to copy also ends in RQX_ConnectionFailed, but
// leaves the connection Connected for the next caller.
RQX_Status ClientRouteConnection::GetPrefRouteAddr(RQDataExporterClient* client,
                                                   handle_t* handleOut, char** notifyOut,
                                                   char** routeOut, int* idOut,
                                                   RQExporterParameters* parms) {
  // Cleared ahead of the parameter checks, so that a caller sees empty outputs on every failing
  // return and can free them without looking at the status.
  if (handleOut != nullptr) *handleOut = nullptr;
  if (notifyOut != nullptr) *notifyOut = nullptr;
  if (routeOut != nullptr) *routeOut = nullptr;
  if (idOut != nullptr) *idOut = 0;
  if (parms == nullptr) {
    RQ_TRACE_ALWAYS("Input pointer parms is NULL! Unable to provide server info!");
    return RQX_InvalidParameter;
  }
  if (client == nullptr || handleOut == nullptr || notifyOut == nullptr ||
      routeOut == nullptr || idOut == nullptr)
    return RQX_InvalidParameter;

  RouteGuard guard;
  if (routeObj == nullptr) {
    // The discard entry is made with the connection, so that retiring it cannot fail.
    RouteDiscardEntry* entry = static_cast<RouteDiscardEntry*>(
        RQMalloc(sizeof(RouteDiscardEntry), nullptr, __FILE__, __LINE__, "RouteDiscardEntry"));
    ClientRouteConnection* c = nullptr;
    if (entry != nullptr) c = RQCNEW(ClientRouteConnection, "ClientRouteConnection",
                                     connectIdCount + 1);
    // Covers both allocations: c is still null when the entry could not be made, and a lone entry
    // is given back here.
    if (c == nullptr) {
      RQFree(entry);
      RQ_TRACE_ALWAYS("Unable to allocate ClientRouteConnection object!");
      RQ_TRACE_ALWAYS("Unable to make server connection!");
      return RQX_NoMemory;
    }
    // Counted only once the object exists, so a failed allocation uses up no id. The first
    // connection gets id 1, which leaves 0 as the cleared value of *idOut.
    ++connectIdCount;
    entry->next = entry->prev = nullptr;
    entry->connection = c;
    c->discardEntry = entry;
    routeObj = c;
  }

  ClientRouteConnection* c = routeObj;
  bool ok = false;
  switch (c->state) {
    case ConnectionInProgress:
      RQ_TRACE(RQ_TRC_STATE, "Connection attempt already in progress, id %ld! Will attempt later.",
               static_cast<long>(c->id));
      break;
    case Connected:
      ok = true;
      break;
    // Reached by a new object and by one whose last attempt failed. The latter is reused with its
    // old id, so two failed attempts followed by a good one can all run under id 1.
    default: {
      c->state = ConnectionInProgress;
      RQ_TRACE(RQ_TRC_STATE, "Attempting new connection, id %ld.", static_cast<long>(c->id));
      // The lock must be free here: bindServer stores its result through SetPrefRouteAddr, which
      // takes routeLock itself, and resolving may take long. The ConnectionInProgress state set
      // above keeps other callers out meanwhile.
      guard.unlock();
      RQX_Status st = client->resolveServerAddress();
      if (st == RQX_Success) st = client->bindServer();
      guard.lock();
      // While the attempt is in progress nothing else may retire or replace the object: only
      // Connected connections are retired and its use count stays 1.
      if (routeObj == c) {
        // A success status alone is not enough, since the connection is of use only once a binding
        // has been stored in it. Otherwise the state returns to NotConnected, and the next caller
        // tries again.
        ok = st == RQX_Success && c->rpcHandle != nullptr;
        c->state = ok ? Connected : NotConnected;
      }
      break;
    }
  }

  // Read again because the lock may have been released since c was set.
  c = routeObj;
  if (ok && c != nullptr && c->state == Connected && c->rpcHandle != nullptr) {
    RQ_TRACE(RQ_TRC_STATE, "Using connection object 0x%p, id %ld", static_cast<void*>(c),
             static_cast<long>(c->id));
    uint32_t st = 0;
    handle_t dup = rpc__dup_handle(c->rpcHandle, &st);
    // A missing address is copied as an empty string, so a null result here can only mean that the
    // copy failed.
    char* notify = RQStrdup(orEmpty(c->notifyAddr), client, __FILE__, __LINE__);
    char* route = RQStrdup(orEmpty(c->routeAddr), client, __FILE__, __LINE__);
    char* name = nullptr;
    bool copied = dup != nullptr && st == RPC_S_OK && notify != nullptr && route != nullptr;
    // The name is copied before anything in parms changes, so that a failure leaves the caller's
    // parameters as they were.
    if (copied && c->prefServerInfo.name != nullptr) {
      name = RQStrdup(c->prefServerInfo.name, parms, __FILE__, __LINE__);
      copied = name != nullptr;
    }
    if (copied) {
      *handleOut = dup;
      *notifyOut = notify;
      *routeOut = route;
      *idOut = c->id;
      parms->serverLevel = c->prefServerInfo.level;
      parms->serverInfo[0] = c->prefServerInfo.word1;
      parms->serverInfo[1] = c->prefServerInfo.word2;
      parms->serverInfo[2] = c->prefServerInfo.word3;
      // A proxy without a name leaves the name already in parms untouched.
      if (name != nullptr) {
        RQFree(parms->serverName);
        parms->serverName = name;
      }
      return RQX_Success;
    }
    // Reached when at least one copy failed. The pieces that were made are released here, as the
    // caller's outputs are still null.
    if (dup != nullptr) freeHandle(dup);
    RQFree(notify);
    RQFree(route);
    RQFree(name);
  }
  if (c != nullptr)
    RQ_TRACE(RQ_TRC_STATE, "No connection available, id %ld, state %d, use count %d",
             static_cast<long>(c->id), static_cast<int>(c->state), static_cast<int>(c->useCount));
  return RQX_ConnectionFailed;
}

// Fills in the object that GetPrefRouteAddr has marked as in progress. The state is left alone:
// GetPrefRouteAddr moves it to Connected after bindServer has returned, so the new binding is not
// handed out before then.
RQX_Status ClientRouteConnection::SetPrefRouteAddr(handle_t handle, const char* notify,
                                                   const char* route, const socket_addr_t* addr,
                                                   unsigned addrLen,
                                                   const ZWX_PREF_SERVERINFO* info) {
  RouteGuard guard;
  ClientRouteConnection* c = routeObj;
  if (c == nullptr) {
    RQ_TRACE_ALWAYS("routeObj object unavailable! Unable to set new connection!");
    return RQX_InternalError;
  }
  // Without an attempt in progress the object may already be shared, and replacing its binding
  // would change it under its users.
  if (c->state != ConnectionInProgress) {
    RQ_TRACE_ALWAYS("Error, routeObj object state not in progress!");
    RQ_TRACE_ALWAYS(
        "routeObj object 0x%p, id %ld, rpc handle 0x%p, socket addr 0x%p, socket len %d, use "
        "count %d, notify %s, route %s, state %d",
        static_cast<void*>(c), static_cast<long>(c->id), static_cast<void*>(c->rpcHandle),
        static_cast<void*>(c->socketAddr), static_cast<int>(c->socketLen),
        static_cast<int>(c->useCount), orEmpty(c->notifyAddr), orEmpty(c->routeAddr),
        static_cast<int>(c->state));
    return RQX_InternalError;
  }
  // The address goes into a block of SOCKET_ADDR_MAX bytes, so a length equal to that limit is
  // still accepted and one byte more is refused.
  if (handle == nullptr || addr == nullptr || addrLen > SOCKET_ADDR_MAX) return RQX_InvalidParameter;

  // Everything is copied first, so that a failed copy leaves the connection as it was (a
  // connection without its notify address would make every export wait for nothing).
  socket_addr_t* block = static_cast<socket_addr_t*>(
      RQMalloc(SOCKET_ADDR_MAX, c, __FILE__, __LINE__, "socketAddr"));
  char* n = notify != nullptr ? RQStrdup(notify, c, __FILE__, __LINE__) : nullptr;
  char* r = route != nullptr ? RQStrdup(route, c, __FILE__, __LINE__) : nullptr;
  char* name = info != nullptr && info->name != nullptr
                   ? RQStrdup(info->name, c, __FILE__, __LINE__)
                   : nullptr;
  // A null copy counts as a failure only where there was something to copy; an absent notify,
  // route or name is allowed.
  if (block == nullptr || (notify != nullptr && n == nullptr) ||
      (route != nullptr && r == nullptr) ||
      (info != nullptr && info->name != nullptr && name == nullptr)) {
    RQFree(block);
    RQFree(n);
    RQFree(r);
    RQFree(name);
    return RQX_NoMemory;
  }
  memcpy(block, addr, addrLen);
  // Nothing can fail from here on. The object may still hold a binding from an earlier attempt,
  // because a failed connection is reused.
  freeHandle(c->rpcHandle);
  c->rpcHandle = handle;
  RQFree(c->socketAddr);
  c->socketAddr = block;
  c->socketLen = addrLen;
  // An absent notify address keeps the stored one, and the same holds for the route and the server
  // name below.
  if (n != nullptr) {
    RQFree(c->notifyAddr);
    c->notifyAddr = n;
  }
  if (r != nullptr) {
    RQFree(c->routeAddr);
    c->routeAddr = r;
  }
  if (info != nullptr) {
    c->prefServerInfo.level = info->level;
    c->prefServerInfo.word1 = info->word1;
    c->prefServerInfo.word2 = info->word2;
    c->prefServerInfo.word3 = info->word3;
    if (name != nullptr) {
      RQFree(c->prefServerInfo.name);
      c->prefServerInfo.name = name;
    }
  }
  RQ_TRACE(RQ_TRC_STATE,
           "New connection: object 0x%p, id %ld, rpc handle 0x%p, socket addr 0x%p, socket len "
           "%d, use count %d, notify %s, route %s, state %d",
           static_cast<void*>(c), static_cast<long>(c->id), static_cast<void*>(c->rpcHandle),
           static_cast<void*>(c->socketAddr), static_cast<int>(c->socketLen),
           static_cast<int>(c->useCount), orEmpty(c->notifyAddr), orEmpty(c->routeAddr),
           static_cast<int>(c->state));
  return RQX_Success;
}

// Expects routeLock to be held by the caller. A refused use adds nothing to the count, so only a
// successful one may be paired with a drop.
RQX_Status ClientRouteConnection::Use(int idIn) {
  // The id is checked before the state, so a caller with the id of a replaced connection gets
  // RQX_InvalidParameter, whatever state the new one is in.
  if (idIn != id) {
    RQ_TRACE(RQ_TRC_DETAIL, "Unmatched Id %ld, curr Id %ld", static_cast<long>(idIn),
             static_cast<long>(id));
    return RQX_InvalidParameter;
  }
  if (state != Connected) {
    RQ_TRACE(RQ_TRC_DETAIL, "id %ld not connected, state %d!", static_cast<long>(idIn),
             static_cast<int>(state));
    return RQX_NotConnected;
  }
  ++useCount;
  RQ_TRACE(RQ_TRC_DETAIL, "Usage count is %d, id %ld", static_cast<int>(useCount),
           static_cast<long>(idIn));
  return RQX_Success;
}

RQX_Status ClientRouteConnection::UseConnection(int idIn) {
  RouteGuard guard;
  RQ_TRACE(RQ_TRC_DETAIL, "Use called for id %ld", static_cast<long>(idIn));
  if (routeObj == nullptr) {
    RQ_TRACE(RQ_TRC_DETAIL, "id %ld not connected!", static_cast<long>(idIn));
    return RQX_NotConnected;
  }
  return routeObj->Use(idIn);
}

// Looks at the current connection first and then at the retired ones. A null *entryOut beside a
// non-null result means the connection is still routeObj, which tells DropConnection how to detach
// it. The result is valid only while the lock stays held.
ClientRouteConnection* ClientRouteConnection::FindLocked(int idIn, RouteDiscardEntry** entryOut) {
  *entryOut = nullptr;
  if (routeObj != nullptr && routeObj->id == idIn) return routeObj;
  RQ_TRACE(RQ_TRC_DETAIL, "Currently %ld entries on discard list.",
           static_cast<long>(client_discard_count));
  for (RouteDiscardEntry* e = ClientRouteDiscardAnchor.next; e != &ClientRouteDiscardAnchor;
       e = e->next) {
    if (e->connection != nullptr && e->connection->id == idIn) {
      RQ_TRACE(RQ_TRC_DETAIL, "found matching discard object 0x%p, id %ld.",
               static_cast<void*>(e->connection), static_cast<long>(idIn));
      *entryOut = e;
      return e->connection;
    }
  }
  return nullptr;
}

// Must find retired connections too, since a call may end after another call has invalidated the
// connection they share.
RQX_Status ClientRouteConnection::DropConnection(int idIn) {
  RouteGuard guard;
  RQ_TRACE(RQ_TRC_DETAIL, "drop called for id %ld", static_cast<long>(idIn));
  RouteDiscardEntry* entry = nullptr;
  ClientRouteConnection* c = FindLocked(idIn, &entry);
  if (c == nullptr) {
    RQ_TRACE(RQ_TRC_DETAIL, "id %ld not connected!", static_cast<long>(idIn));
    return RQX_NotConnected;
  }
  --c->useCount;
  RQ_TRACE(RQ_TRC_DETAIL, "object 0x%p, use count is %d, id %ld", static_cast<void*>(c),
           static_cast<int>(c->useCount), static_cast<long>(idIn));
  // Other calls, or routeObj itself, still refer to the object.
  if (c->useCount > 0) return RQX_Success;
  if (entry != nullptr) {
    RQ_TRACE(RQ_TRC_DETAIL, "Deleting entry 0x%p, object 0x%p, id %ld from discard list",
             static_cast<void*>(entry), static_cast<void*>(c), static_cast<long>(idIn));
    // Unlinking comes before the delete below, which frees the entry. The neighbours may both be
    // the anchor, which then points at itself again.
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
    entry->next = entry->prev = nullptr;
    --client_discard_count;
  } else {
    // Paired uses and drops leave a current connection at 1 or more, because routeObj's own
    // reference remains. When the count does reach 0 here, the pointer must be cleared so that it
    // does not outlive the object.
    routeObj = nullptr;
  }
  delete c;  // releases its discard entry with it
  return RQX_Success;
}

// Gives up routeObj's reference and leaves the rest to the calls in flight. With two calls running
// the count is 3; retiring makes it 2 and puts the object on the discard list, and the two drops
// take it to 1 and then 0, where it is deleted. The caller must hold routeLock and must not touch
// c afterwards, as it may be gone.
void ClientRouteConnection::RetireLocked(ClientRouteConnection* c) {
  c->state = ConnectionInvalid;
  --c->useCount;  // the reference routeObj held
  RQ_TRACE(RQ_TRC_STATE, "Connection now invalid for id %ld, %s, use count %d",
           static_cast<long>(c->id), orEmpty(c->routeAddr), static_cast<int>(c->useCount));
  routeObj = nullptr;
  if (c->useCount <= 0) {  // no call in flight: nothing will drop it later
    delete c;
    return;
  }
  RouteDiscardEntry* e = c->discardEntry;
  e->connection = c;
  // Links the entry in at the tail, just before the anchor. On an empty list the anchor's prev is
  // the anchor itself, so the same assignments set both of its links to the new entry.
  e->next = &ClientRouteDiscardAnchor;
  e->prev = ClientRouteDiscardAnchor.prev;
  ClientRouteDiscardAnchor.prev->next = e;
  ClientRouteDiscardAnchor.prev = e;
  ++client_discard_count;
}

RQX_Status ClientRouteConnection::InvalidatePrefRouteAddr(int idIn) {
  RouteGuard guard;
  ClientRouteConnection* c = routeObj;
  // The id comparison protects a successor. If two calls fail on connection 7, the first retires
  // it and an export may then create 8; the second call still passes 7 and is turned away, so 8
  // survives. An attempt in progress is refused as well, because its thread still relies on the
  // object.
  if (c == nullptr || c->id != idIn || c->state != Connected) {
    RQ_TRACE(RQ_TRC_DETAIL, "Input id %ld not connected", static_cast<long>(idIn));
    return RQX_NotConnected;
  }
  RetireLocked(c);
  return RQX_Success;
}

void ClientRouteConnection::FreeRPCHandleLocked() {
  ClientRouteConnection* c = routeObj;
  if (c == nullptr || c->rpcHandle == nullptr) return;
  RQ_TRACE(RQ_TRC_DETAIL, "Freeing RPC handle 0x%p", static_cast<void*>(c->rpcHandle));
  freeHandle(c->rpcHandle);
  // Cleared so that neither the destructor nor a later SetPrefRouteAddr frees the same handle
  // twice.
  c->rpcHandle = nullptr;
}

void ClientRouteConnection::FreeRPCHandle() {
  RouteGuard guard;
  FreeRPCHandleLocked();
}

// The answer describes the moment the lock was held; another thread may retire the connection
// straight after.
bool ClientRouteConnection::RouteObjExist() {
  RouteGuard guard;
  return routeObj != nullptr && routeObj->state == Connected;
}

RQX_Status ClientRouteConnection::RenewBinding(uint32_t* bindStatus, char* route,
                                               size_t routeSize) {
  if (bindStatus != nullptr) *bindStatus = 0;
  if (route != nullptr && routeSize > 0) route[0] = '\0';
  RouteGuard guard;
  ClientRouteConnection* c = routeObj;
  // With no connection to renew there is nothing to fail: the next GetPrefRouteAddr will bind
  // afresh.
  if (c == nullptr || c->state != Connected) return RQX_Success;
  // Only the handle goes. The saved socket address stays and is what the new binding is made from,
  // so the server is not resolved again.
  FreeRPCHandleLocked();
  if (RQ_TRACE_ON(RQ_TRC_DETAIL)) {
    char title[64];
    snprintf(title, sizeof title, "rebindServer SocketAddrLen:%d", static_cast<int>(c->socketLen));
    TRC1_Dump(&rqTraceUnit, title, c->socketAddr, c->socketLen);
  }
  // Preset so that a connection without a saved address, for which no bind is tried, still reports
  // a failure status.
  uint32_t st = RPC_S_BAD_NAME;
  handle_t h = nullptr;
  if (c->socketAddr != nullptr && c->socketLen > 0)
    h = rpc__bind(nullptr, c->socketAddr, c->socketLen, &st);
  if (h != nullptr && st == RPC_S_OK) {
    c->rpcHandle = h;
    RQ_TRACE(RQ_TRC_DETAIL, "Renew rpc handle bound to %s, handle 0x%p", orEmpty(c->routeAddr),
             static_cast<void*>(h));
    return RQX_Success;
  }
  if (h != nullptr) freeHandle(h);
  RQ_TRACE(RQ_TRC_ERR, "rpc__bind failed for route address %s, continuing",
           orEmpty(c->routeAddr));
  // A bind that gave no handle yet reported RPC_S_OK is turned into RPC_S_BAD_HANDLE, so that a
  // failure never shows the caller a success status.
  if (bindStatus != nullptr) *bindStatus = st != RPC_S_OK ? st : RPC_S_BAD_HANDLE;
  if (route != nullptr && routeSize > 0) {
    // The route must be copied before the connection is retired, which may delete it and its text.
    // A longer route is cut to fit: with routeSize 8, "proxyhost" becomes "proxyho" and its NUL.
    strncpy(route, orEmpty(c->routeAddr), routeSize - 1);
    route[routeSize - 1] = '\0';
  }
  // A connection without a binding cannot be handed out: retire it as after a failed call.
  RetireLocked(c);
  return RQX_RPCError;
}

#ifdef ZWX_TEST_SEAMS
ClientRouteConnection::Snapshot ClientRouteConnection::TestSnapshot() {
  RouteGuard guard;
  // These are the values reported when there is no current connection; the two counters are valid
  // either way.
  Snapshot s{0, -1, 0, false, client_discard_count, connectIdCount};
  if (routeObj != nullptr) {
    s.currentId = routeObj->id;
    s.currentState = routeObj->state;
    s.currentUseCount = routeObj->useCount;
    s.currentHasHandle = routeObj->rpcHandle != nullptr;
  }
  return s;
}

int ClientRouteConnection::TestDiscardUseCount(int idIn) {
  RouteGuard guard;
  for (RouteDiscardEntry* e = ClientRouteDiscardAnchor.next; e != &ClientRouteDiscardAnchor;
       e = e->next)
    if (e->connection != nullptr && e->connection->id == idIn) return e->connection->useCount;
  return -1;
}

void ClientRouteConnection::TestReset() {
  // Runs before the guard is taken, because InitClass locks routeLock itself and would block on a
  // lock this thread already held.
  initClientRouteConnection();
  RouteGuard guard;
  // Starts from the anchor each time, because deleting the connection also frees the entry e,
  // whose next link could then no longer be read. Use counts are ignored.
  while (ClientRouteDiscardAnchor.next != &ClientRouteDiscardAnchor) {
    RouteDiscardEntry* e = ClientRouteDiscardAnchor.next;
    e->prev->next = e->next;
    e->next->prev = e->prev;
    delete e->connection;
  }
  // The loop unlinks entries without counting them down, so the counter is set once here.
  client_discard_count = 0;
  delete routeObj;
  routeObj = nullptr;
  connectIdCount = 0;
}
#endif
