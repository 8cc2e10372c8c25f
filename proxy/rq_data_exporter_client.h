// RQDataExporterClient: the abstract exporter that talks to the warehouse proxy. This file
// declares the whole class; its members are defined by role:
//   rq_data_exporter_client.cpp  construction, destruction, the export list, buildRPCVarChar
//   the export conversation      init/shutdown, routeExportRequest, routeData, routeDataBuffer,
//                                postRouteStatus, Shutdown, NotifyClientShutdown
//   resolution and binding       specifyRouteParameters .. rebindServer
//   request creation             createRouteRequest .. destroyRouteRequest
//
// Class state: quit (set once by a client shutdown, never reset), the export list of every
// live exporter with its count, guarded by zwx_xlist_lock (also taken to set quit). The lock
// and the empty list are constant-initialised, so they exist before any exporter or start-up:
// the class initialisation must not initialise them again. Lock order: zwx_xlist_lock, then an
// exporter's statusEvent mutex. Every exporter is on the list from the end of its constructor
// to the start of its destructor; its list entry is part of the object (no allocation).
#ifndef ZWX_PROXY_RQ_DATA_EXPORTER_CLIENT_H
#define ZWX_PROXY_RQ_DATA_EXPORTER_CLIENT_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "foundation/evq_event.h"
#include "hostfw/ncs_rpc.h"
#include "proxy/rq_data_exporter_common.h"
#include "proxy/rq_rpc_address_list.h"
#include "proxy/zwx_export_server.h"

class RQDataSource;
class RQDataExporterClient;

// Source file name of the proxy client's error records.
#define ZWX_PROXY_SRCFILE "zwxxdacl"

struct ZWX_ExportEntry {
  ZWX_ExportEntry* next;
  ZWX_ExportEntry* prev;
  RQDataExporterClient* exporter;  // NULL in the anchor
};

// Head of the circular export list; an empty list points at itself.
extern ZWX_ExportEntry ZWX_exportAnchor;
extern pthread_mutex_t zwx_xlist_lock;

// Holds zwx_xlist_lock for a scope.
class ZwxExportListGuard {
 public:
  ZwxExportListGuard() { pthread_mutex_lock(&zwx_xlist_lock); }
  ~ZwxExportListGuard() { pthread_mutex_unlock(&zwx_xlist_lock); }
  ZwxExportListGuard(const ZwxExportListGuard&) = delete;
  ZwxExportListGuard& operator=(const ZwxExportListGuard&) = delete;
};

class RQDataExporterClient : public RQDataExporterCommon {
 public:
  RQDataExporterClient(RQX_ExportType type, RQExporterParameters* parms);
  ~RQDataExporterClient() override;

  // ---- virtual operations, in slot order ----
  RQX_Status initInstance() override;
  // A server-information callback for this exporter; this body ignores it.
  virtual RQX_Status postServerInfo(unsigned infoFlags, unsigned word1, unsigned short1,
                                    unsigned short2, unsigned routeStatus, unsigned word2,
                                    unsigned word3, char* text);
  virtual RQX_Status buildRouteParameters(RPCVarChar** r1, RPCVarChar** r2, RPCVarChar** r3,
                                          RPCVarChar** r4, RPCVarChar** r5, RPCVarChar** r6,
                                          RPCVarChar** r7, RPCVarChar** r8) = 0;

  // ---- construction and the export list ----
  static RQX_Status AddToExportList(RQDataExporterClient* exporter);
  static RQX_Status RemoveFromExportList(RQDataExporterClient* exporter);
  // One string argument of a remote call: length 0 with a text takes its strlen, NULL text
  // gives the empty string; length + 8 bytes (tag "varchar"), released by the caller with
  // RQFree. RQX_NoMemory (recorded) with *out NULL; RQX_InvalidParameter for a length that
  // cannot travel (negative, above 65534).
  RQX_Status buildRPCVarChar(const char* text, int length, RPCVarChar** out);
  // Releases the callback alias (clientRequestHandle) when held; waits for a callback in
  // flight. Idempotent; the most derived destructor calls it first so that no callback
  // reaches a half-destroyed object.
  void releaseCallbackAlias();

  // ---- the export conversation ----
  static void initRQDataExporterClient();
  static void initOnce(void* arg);
  static void shutdownRQDataExporterClient();
  RQX_Status routeExportRequest(RQDataSource* source, RQX_ExportFormat format,
                                int* rowsExported);
  RQX_Status routeData();
  RQX_Status routeDataBuffer(char* data, int length, short rows, unsigned char last);
  RQX_Status postRouteStatus(RQX_Status status);
  RQX_Status Shutdown();
  static RQX_Status NotifyClientShutdown();

  // ---- resolution and binding ----
  RQX_Status specifyRouteParameters(char* route, char* ipSocket, char* localLBHost,
                                    char* localMSVRName, char* originnode);
  RQX_Status resolveServerAddress();
  RQX_Status resolveServerUsingLB(socket_addr_t* location, unsigned locationLen);
  RQX_Status bindServer();
  RQX_Status queryServerInfo(handle_t handle, ZWX_PREF_SERVERINFO* info);
  RQX_Status rebindServer();

  // ---- request creation and teardown ----
  RQX_Status createRouteRequest();
  RQX_Status createV610Request();
  RQX_Status createV101Request();
  RQX_Status checkNameCompat();
  RQX_Status destroyRouteRequest();

  // ---- fields ----
  char* routeNode = nullptr;      // route text: an address list, "*LOOKUP" or "*AGF"
  char* ipSocket = nullptr;       // notify address list text
  char* localLBHost = nullptr;
  char* localMSVRName = nullptr;
  uint32_t serverRequestHandle = 0;
  bool requestLive = false;       // serverRequestHandle names a request not yet destroyed
  handle_t bindingHandle = nullptr;  // owned duplicate of the shared connection's handle
  char* routeAddr = nullptr;
  uint32_t clientRequestHandle = 0;  // callback alias; 0 while none is held
  int32_t statusCheck = 5;
  int32_t statusTimeout = 900;
  EVQ_Event statusEvent;
  RQRPCAddressList* routeAddressList = nullptr;
  RQRPCAddressList* notifyAddressList = nullptr;
  char* notifyAddr = nullptr;
  int32_t connectionId = 0;

  ZWX_ExportEntry exportEntry;  // this exporter's node on the export list
  bool eventReady = false;      // statusEvent initialised

  // ---- class state ----
  static std::atomic<int16_t> quit;
  static uint32_t exportCount;  // guarded by zwx_xlist_lock
  static int OnceGate;
};

#endif
