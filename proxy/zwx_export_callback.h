// ZWX_EXPORT_CALLBACK_v100: the interface through which the warehouse proxy posts the final
// status of each export request back to the exporter that created it.
//
// Conventions callers rely on:
//  1. The interface is registered once per process (initRPCClient); the host framework's RPC
//     listener serves it on its own threads, possibly several callbacks at once.
//  2. The request record (offsets from the start of the data, sender's representation):
//       0 u32 clientRequestHandle | 4 u32 infoFlags | 8 u32 word1 | 12 i16 short1 |
//       14 i16 short2 | 16 u32 routeStatus | 20 u32 word2 | 24 u32 word3 |
//       28 u16 MAX | 32 u32 len | 36 u16 COUNT | 38 COUNT characters
//     The reply: 0 u32 status | 4 u32 function result (8 bytes, local representation).
//     A record shorter than its fixed part, a COUNT above MAX or beyond the bytes received,
//     or a len above COUNT is refused with the fault 0x1C000007; nothing is dispatched.
//  3. A status is posted only into a live exporter (its alias handle resolves and it is on
//     the export list) and only when the callback comes from an address of the proxy's host:
//     the address the exporter's connection is bound to, any address the host named in that
//     route resolves to, and, when the bound address is one of this machine's, any address of
//     this machine. Anything else changes nothing and is answered with the [out] status
//     RQX_RPCRequestHandleError, the same for an unknown handle and a refused sender; the
//     refusals are traced once per interval, the others of that interval as a count. The
//     post runs with the alias pinned, so an exporter releasing its handle waits for it.
//  4. The function result is always 0; the [out] status is the dispatch's result.
#ifndef ZWX_PROXY_ZWX_EXPORT_CALLBACK_H
#define ZWX_PROXY_ZWX_EXPORT_CALLBACK_H

#include <stdint.h>

#include "hostfw/ncs_rpc.h"
#include "proxy/zwx_export_server.h"
#include "zwx_status.h"

extern const rpc_if_spec_t ZWX_EXPORT_CALLBACK_v100_if_spec;

// Manager routine of ZWX_PostStatus: returns the function result.
typedef uint32_t (*ZWX_PostStatus_mgr_t)(handle_t h, uint32_t clientRequestHandle,
                                         uint32_t infoFlags, uint32_t word1, int16_t short1,
                                         int16_t short2, uint32_t routeStatus, uint32_t word2,
                                         uint32_t word3, RPCVarChar* text, uint32_t* status);
struct ZWX_EXPORT_CALLBACK_v100_mgr_epv_t {
  ZWX_PostStatus_mgr_t ZWX_PostStatus;
};
extern const ZWX_EXPORT_CALLBACK_v100_mgr_epv_t CallbackManagerEPV;

// The server stub table (one entry, ZWX_PostStatus_ssr).
rpc_server_epv_t ZWX_EXPORT_CALLBACK_v100_server_epv_locator();

// The server stub, with the runtime's stub signature.
void ZWX_PostStatus_ssr(handle_t h, const uint8_t* request, uint32_t requestLen,
                        uint8_t* replyArea, uint32_t replyMax, uint32_t senderDrep,
                        uint8_t** reply, uint32_t* replyLen, int* mustFree, uint32_t* st);

// The scalar arguments of one ZWX_PostStatus request.
struct ZWX_PostStatusArgs {
  uint32_t clientRequestHandle;
  uint32_t infoFlags;
  uint32_t word1;
  int16_t short1;
  int16_t short2;
  uint32_t routeStatus;
  uint32_t word2;
  uint32_t word3;
};

// The one decoder of the request record: 0 and *text (rpc__malloc storage of MAX + 7 bytes,
// NUL-terminated within the received characters; release with rpc__free), or the fault
// status 0x1C000007 with *text NULL.
uint32_t ZWX_DecodePostStatus(const uint8_t* request, uint32_t requestLen, uint32_t senderDrep,
                              ZWX_PostStatusArgs* args, RPCVarChar** text);

// The manager routine: hands its arguments to the dispatch; function result 0.
uint32_t postStatus(handle_t h, uint32_t clientRequestHandle, uint32_t infoFlags,
                    uint32_t word1, int16_t short1, int16_t short2, uint32_t routeStatus,
                    uint32_t word2, uint32_t word3, RPCVarChar* text, uint32_t* status);

// The dispatch. sender is the caller's socket address for callbacks that came over the wire
// (postStatus always passes it); in-process callers pass NULL.
RQX_Status postClientStatus(uint32_t clientRequestHandle, uint32_t infoFlags, uint32_t word1,
                            int16_t short1, int16_t short2, uint32_t routeStatus, uint32_t word2,
                            uint32_t word3, char* text, const socket_addr_t* sender = nullptr,
                            uint32_t senderLen = 0);

// Registration, once per process, through initCallbackOnceGate. Always RQX_Success.
RQX_Status initRPCClient();
void initRPCCallbackOnce(void*);
// RQX_CallbackRegistrationFailed when the runtime refuses the interface.
RQX_Status registerCallbackInterface();
RQX_Status termRPCClient();
extern int initCallbackOnceGate;

// True when sender (a caller's socket address) is an address of the host named by route
// (address text family:host[port]): the address route resolves to, any IPv4 address of its
// host name, or, when that address is one of this machine's (an interface's address, or
// 127.0.0.0/8 while loopback is up), any address of this machine.
bool zwxSenderIsRouteHost(const socket_addr_t* sender, uint32_t senderLen, const char* route);

#ifdef ZWX_TEST_SEAMS
// Narrows this machine's own addresses to the ';'-separated dotted addresses of list (no
// 127.0.0.0/8 rule), as on a machine that has only those; NULL: its interfaces again.
void zwxTestSetLocalAddresses(const char* list);
// The interval of the refusal trace (negative: the default of 10 s).
void zwxTestSetRefusalTraceIntervalMs(long ms);
#endif

#endif
