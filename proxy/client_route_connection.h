// ClientRouteConnection: the one connection to the warehouse proxy that every export of the
// process shares.
//
// Conventions callers rely on:
//  1. Exactly one thread makes a connection: GetPrefRouteAddr marks it ConnectionInProgress,
//     releases routeLock and resolves and binds through the asking exporter; any other caller
//     meanwhile fails at once with RQX_ConnectionFailed (it does not wait).
//  2. Every proxy call on an export's connection is bracketed: UseConnection(id) before it,
//     DropConnection(id) after it, and InvalidatePrefRouteAddr(id) in between when the call
//     failed in transport. A retired connection is off routeObj at once (the next export makes
//     a new one with a new id) and is destroyed by the drop of its last call in flight.
//  3. GetPrefRouteAddr hands out a duplicate binding handle and copies of the notify and
//     route addresses; the exporter owns and frees them. The use count counts calls only.
//  4. routeLock is a leaf: no other library lock, no remote call and no error record is taken
//     or made while it is held. Operations called with it held use the *Locked internals and
//     never take it again.
//  5. Retiring never allocates: the discard entry of a connection is made with it.
#ifndef ZWX_PROXY_CLIENT_ROUTE_CONNECTION_H
#define ZWX_PROXY_CLIENT_ROUTE_CONNECTION_H

#include <pthread.h>
#include <stdint.h>

#include "foundation/rq_storage.h"
#include "hostfw/ncs_rpc.h"
#include "proxy/zwx_export_server.h"
#include "zwx_status.h"

class RQDataExporterClient;
class RQExporterParameters;
class ClientRouteConnection;

enum ClientRouteState : int16_t {
  NotConnected = 0,
  ConnectionInProgress = 1,
  Connected = 2,
  ConnectionInvalid = 3,
};

struct RouteDiscardEntry {
  RouteDiscardEntry* next;
  RouteDiscardEntry* prev;
  ClientRouteConnection* connection;
};

// The once-only class initialisation (routeLock and the empty discard list are
// constant-initialised, so every operation is safe before it too).
void initClientRouteConnection();

class ClientRouteConnection {
 public:
  RQ_OWNED_OBJECT
  explicit ClientRouteConnection(int id);
  ~ClientRouteConnection();

  // Hands the shared connection to client, making it first when there is none or the last
  // attempt failed. Outputs are cleared first; on success *handleOut is a duplicate binding,
  // *notifyOut and *routeOut owned copies, *idOut the connection id, and parms carries the
  // proxy's server level, words and name. RQX_InvalidParameter without parms, RQX_NoMemory
  // when no connection object can be made, RQX_ConnectionFailed for every other failure.
  static RQX_Status GetPrefRouteAddr(RQDataExporterClient* client, handle_t* handleOut,
                                     char** notifyOut, char** routeOut, int* idOut,
                                     RQExporterParameters* parms);
  // Stores a fresh binding in the connection being made (called by bindServer only). On
  // success the connection owns handle; on failure nothing is stored and the caller still
  // owns it.
  static RQX_Status SetPrefRouteAddr(handle_t handle, const char* notify, const char* route,
                                     const socket_addr_t* addr, unsigned addrLen,
                                     const ZWX_PREF_SERVERINFO* info);
  static RQX_Status UseConnection(int id);
  static RQX_Status DropConnection(int id);
  static RQX_Status InvalidatePrefRouteAddr(int id);
  static void FreeRPCHandle();
  static bool RouteObjExist();
  static int LockRoute();
  static int UnlockRoute();

  // The binding renewal of every export, all under one hold of routeLock: when a current
  // connection is Connected, its handle is freed and its saved address bound again. A failed
  // bind retires the connection as a failed call would (the next export makes a new one).
  // RQX_Success when nothing was to be done or the renewal worked; RQX_RPCError otherwise,
  // with the runtime's status in *bindStatus and the route text in route (for the caller's
  // error record, made after the lock is released).
  static RQX_Status RenewBinding(uint32_t* bindStatus, char* route, size_t routeSize);

  RQX_Status Use(int id);
  // The class initialisation, run once behind OnceGate.
  static void InitClass(void*);

  // Read-only views for tests and traces; call with routeLock held or when quiescent.
  int connectionId() const { return id; }
  ClientRouteState connectionState() const { return state; }
  int connectionUseCount() const { return useCount; }

#ifdef ZWX_TEST_SEAMS
  // A snapshot of the class state under routeLock: the current connection's id, state and
  // use count (0, -1, 0 without one), the discard count and the last id handed out.
  struct Snapshot {
    int currentId;
    int currentState;
    int currentUseCount;
    bool currentHasHandle;
    int discardCount;
    int lastId;
  };
  static Snapshot TestSnapshot();
  // Use count of the connection with id on the discard list, or -1.
  static int TestDiscardUseCount(int id);
  // Destroys the current and every retired connection and restarts the ids at 1, so that
  // each test starts from a process without a connection. Only while no call is in flight.
  static void TestReset();
#endif

  ClientRouteConnection(const ClientRouteConnection&) = delete;
  ClientRouteConnection& operator=(const ClientRouteConnection&) = delete;

 private:
  static ClientRouteConnection* FindLocked(int id, RouteDiscardEntry** entryOut);
  static void RetireLocked(ClientRouteConnection* c);
  static void FreeRPCHandleLocked();

  socket_addr_t* socketAddr = nullptr;
  uint32_t socketLen = 0;
  handle_t rpcHandle = nullptr;
  char* notifyAddr = nullptr;
  char* routeAddr = nullptr;
  ZWX_PREF_SERVERINFO prefServerInfo;
  ClientRouteState state = NotConnected;
  int32_t useCount = 1;
  int32_t id = 0;
  RouteDiscardEntry* discardEntry = nullptr;  // made with the connection, used when retired

 public:
  static ClientRouteConnection* routeObj;
  static int connectIdCount;
  static RouteDiscardEntry ClientRouteDiscardAnchor;
  static int client_discard_count;
  static pthread_mutex_t routeLock;
  static int OnceGate;
};

#endif
