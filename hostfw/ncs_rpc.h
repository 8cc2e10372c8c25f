/* NCS-style remote procedure call runtime of the host framework stand-in.
 *
 * Conventions (what callers may rely on):
 *  1. Every call that can fail ends with `uint32_t* st`: 0 (RPC_S_OK) on success, one of the
 *     RPC_S_* values below otherwise. No call throws; no exception leaves this runtime.
 *  2. Binding calls (rpc__bind, rpc__dup_handle, rpc__free_handle) do no I/O and never block on
 *     the network: sockets are made lazily by the first rpc__sar on a handle.
 *  3. A handle serves one call at a time (calls on one handle are serialised); use a duplicate
 *     per thread for parallel calls. Duplicates are independent (own activity, own socket).
 *  4. Wire: DCE 1.1 connectionless PDUs (80-byte header, then the body). Family ip (2) is UDP,
 *     one datagram per PDU, with resends and at-most-once execution; family ip.pipe (34) is TCP
 *     with the same PDUs back to back. Settings: HOSTFW_RPC_RESEND_MS (default 500),
 *     HOSTFW_RPC_TIMEOUT_MS (default 60000) and HOSTFW_RPC_PROBE_MS (default 5000), read when
 *     a handle is bound. A kept ip.pipe connection that the server closed meanwhile is
 *     replaced before a request is sent on it.
 *  5. Byte order: the sender writes the header and body in its own representation and the
 *     representation word (bits 0-3 integer: 0 big-endian, 1 little-endian; bits 4-7 character
 *     set: 0 ASCII, 1 EBCDIC; bits 8-15 floating point) travels with every PDU. Receivers get
 *     the sender's word (rpc__sar's replyDrep, a server stub's senderDrep) and convert the body
 *     themselves; the runtime converts only its own header.
 *  6. Storage: rpc__alloc_pkt/rpc__free_pkt and rpc__malloc/rpc__free are plain heap storage;
 *     anything the runtime hands out with a must-free flag is released with rpc__free_pkt.
 *  7. Everything here has C linkage and is exported from libhostfw.so.
 */
#ifndef HOSTFW_NCS_RPC_H
#define HOSTFW_NCS_RPC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- status values ------------------------------------------------------------------ */
/* Statuses that travel in reject and fault bodies are the DCE 1.1 values, so that standard
 * decoders name them rightly. Everything the runtime reports of its own (local failures,
 * argument errors) lies outside 0x1C000000-0x1C01FFFF, so that a trace never shows a local
 * failure under a code that a decoder names otherwise. */
#define RPC_S_OK                 0x00000000u
/* On the wire (reject and fault bodies). */
#define RPC_S_OP_RNG_ERROR       0x1C010002u /* operation number out of range (reject)     */
#define RPC_S_UNKNOWN_IF         0x1C010003u /* server has no such interface (reject)      */
#define RPC_S_PROTOCOL_ERROR     0x1C01000Bu /* request contradicts the call it repeats    */
#define RPC_S_SERVER_TOO_BUSY    0x1C010014u /* no room to keep the reply (reject); the
                                                client resends, backing off               */
#define RPC_S_UNSUPPORTED_AUTHN_LEVEL 0x1C00001Du /* request asks for authentication (reject) */
#define RPC_S_FAULT_INVALID_BOUND 0x1C000007u /* fault: a count above its capacity         */
/* Local to this runtime. */
#define RPC_S_COMM_FAILURE       0x48460101u /* I/O error, connection lost mid-call        */
#define RPC_S_CONN_REFUSED       0x48460102u /* peer refused (TCP RST, ICMP unreachable)   */
#define RPC_S_BAD_REPLY          0x48460105u /* reply malformed or of the wrong shape      */
#define RPC_S_NO_MEMORY          0x48460106u
#define RPC_S_BAD_HANDLE         0x48460107u /* NULL, freed or foreign binding handle      */
#define RPC_S_BAD_FAMILY         0x48460108u /* unknown or unsupported address family      */
#define RPC_S_BAD_NAME           0x48460109u /* address text or socket address malformed   */
#define RPC_S_BAD_UUID           0x4846010Au /* UUID text malformed                        */
#define RPC_S_NOT_FOUND          0x4846010Bu /* location broker: nothing matches           */
#define RPC_S_TIMEOUT            0x4846010Cu /* no reply within the call time-out          */
#define RPC_S_PKT_TOO_BIG        0x4846010Du /* body does not fit one PDU of the family    */
#define RPC_S_ALREADY_REGISTERED 0x4846010Eu /* interface registered with other tables     */
#define RPC_S_BAD_ARG            0x4846010Fu /* NULL or out-of-range argument, small buffer */
#define RPC_S_CANT_LISTEN        0x48460110u /* socket/bind/listen failed on the server    */
#define RPC_S_SERVER_FAULT       0x48460111u /* server stub failed without a status        */
#define RPC_S_NO_PORT            0x48460112u /* port 0 and no well-known port for family   */
#define RPC_S_NOT_LISTENING      0x48460113u /* stop requested while nothing listens       */

/* ---- UUIDs -------------------------------------------------------------------------- */
/* NCS layout; text form "865fc14a0000.02.0a.09.fe.31.00.00.00" (time_high 8 hex digits,
 * time_low 4, then family and seven host bytes). On the wire it is a DCE UUID: time_high is
 * time_low of DCE, time_low time_mid, reserved time_hi, then the eight bytes. */
typedef struct ncs_uuid {
    uint32_t time_high;
    uint16_t time_low;
    uint16_t reserved;
    uint8_t family;
    uint8_t host[7];
} ncs_uuid_t;

extern const ncs_uuid_t uuid__nil;

/* Parses the NCS text form (hex digits in either case). RPC_S_BAD_UUID on any other text. */
void uuid__decode(const char* text, ncs_uuid_t* uuid, uint32_t* st);
/* Writes the NCS text form (36 characters and a NUL) into text[37]. */
void uuid__encode(const ncs_uuid_t* uuid, char text[37]);
int uuid__equal(const ncs_uuid_t* a, const ncs_uuid_t* b);

/* ---- socket addresses -------------------------------------------------------------- */
#define SOCKET_FAMILY_IP      2u   /* "ip": UDP over IPv4      */
#define SOCKET_FAMILY_IP_PIPE 34u  /* "ip.pipe": TCP over IPv4 */
#define SOCKET_ADDR_MAX       104u
#define SOCKET_ADDR_INET_LEN  16u

/* A socket address record: u16 family first in local byte order; for families 2 and 34 the
 * port and the IPv4 address follow in network order as in sockaddr_in (16 bytes in all).
 * Read and write it only through the socket__ calls. */
typedef struct socket_addr {
    uint16_t family;
    uint8_t data[SOCKET_ADDR_MAX - 2];
} socket_addr_t;

/* Text "family:host[port]", "family:host", "host[port]" or "host". family 0 means the family
 * of the text (ip when it names none); a non-zero family must agree with the text. port 0
 * means the port of the text (0 when it names none); a non-zero port replaces it. The host is
 * a dotted quad or a name resolved to IPv4 (this may block on name resolution). *addrLen is
 * the room in *addr on entry and the length used on return. */
void socket__from_name(uint32_t family, const char* name, uint32_t nameLen, uint32_t port,
                       socket_addr_t* addr, uint32_t* addrLen, uint32_t* st);
/* "ip:127.0.0.1" or "ip.pipe:127.0.0.1" (so that "%s[%u]" with *port is address text again).
 * *nameLen is the room on entry (NUL included) and the text length on return. */
void socket__to_numeric_name(const socket_addr_t* addr, uint32_t addrLen, char* name,
                             uint32_t* nameLen, uint32_t* port, uint32_t* st);
/* "ip" -> 2, "ip.pipe" -> 34 (exact, lowercase); anything else RPC_S_BAD_FAMILY. */
void socket__family_from_name(const char* name, uint32_t nameLen, uint32_t* family,
                              uint32_t* st);
void socket__inq_port(const socket_addr_t* addr, uint32_t addrLen, uint32_t* port,
                      uint32_t* st);
void socket__set_port(socket_addr_t* addr, uint32_t addrLen, uint32_t port, uint32_t* st);
/* Non-zero when this host supports the family (2 and 34 unless HOSTFW_RPC_FAMILIES, a list
 * such as "2" or "2,34", or hostfw_rpc_set_valid_families says otherwise). */
int socket__valid_family(uint32_t family, uint32_t* st);
/* *count: room in families[] on entry, number written on return. */
void socket__valid_families(uint32_t* count, uint32_t families[], uint32_t* st);

/* ---- interfaces and binding handles ------------------------------------------------ */
#define RPC_MAX_FAMILY_PORTS 32
#define RPC_PKT_HDR_LEN      80u    /* PDU header; stubs put their data behind this room */
#define RPC_REPLY_AREA_LEN   1024u  /* reply area that stubs offer / the server offers   */
#define RPC_MAX_UDP_BODY     (65507u - RPC_PKT_HDR_LEN)
#define RPC_MAX_BODY         65535u

typedef struct rpc_if_spec {
    uint32_t vers;
    uint16_t port[RPC_MAX_FAMILY_PORTS]; /* well-known port per family, 0 for none */
    uint16_t opcnt;
    ncs_uuid_t id;
} rpc_if_spec_t;

/* The public head of a binding handle: its first field is the packet header length. */
struct rpc_handle_rec {
    uint16_t hdr_len;
};
typedef struct rpc_handle_rec* handle_t;

/* Records the address and object; a port of 0 takes the interface's well-known port for the
 * family at call time. RPC_S_BAD_FAMILY for an unsupported family, RPC_S_BAD_NAME for a bad
 * length. obj may be NULL (nil). */
handle_t rpc__bind(const ncs_uuid_t* obj, const socket_addr_t* addr, uint32_t addrLen,
                   uint32_t* st);
/* An independent handle to the same address and object, with a fresh activity. */
handle_t rpc__dup_handle(handle_t h, uint32_t* st);
/* Closes the handle's sockets and releases it. A NULL or freed handle gives
 * RPC_S_BAD_HANDLE (as does every call given a freed handle). */
void rpc__free_handle(handle_t h, uint32_t* st);
/* The address a handle is bound to; on the handle given to a server stub, the caller's. */
void rpc__inq_binding(handle_t h, socket_addr_t* addr, uint32_t* addrLen, uint32_t* st);
/* Call settings of one handle (milliseconds; 0 keeps the current value). */
void hostfw_rpc_set_timeouts(handle_t h, uint32_t resendMs, uint32_t timeoutMs);
/* Probe time-out of a binding (milliseconds; 0: none): until anything at all has come back
 * on the handle, a call gives up after this time rather than the call time-out, so that a
 * dead address costs seconds before the next one is tried. Default HOSTFW_RPC_PROBE_MS
 * (5000; "0" turns it off), read when a handle is bound; duplicates take the handle's. */
void hostfw_rpc_set_probe(handle_t h, uint32_t probeMs);
/* Local IPv4 address (dotted quad) that the handle's sockets are bound to before they
 * connect, so that its calls come from that address; NULL or "" sends from any. Takes effect
 * on the next socket the handle makes. RPC_S_BAD_NAME for another text. Duplicates keep it. */
void hostfw_rpc_set_source(handle_t h, const char* host, uint32_t* st);
/* Representation word this side writes: on a client handle that of its requests, on the
 * handle given to a server stub that of the reply. The caller marshals its body to match. */
void hostfw_rpc_set_drep(handle_t h, uint32_t drep);

/* ---- calls ------------------------------------------------------------------------- */
/* One call. request points at a packet: RPC_PKT_HDR_LEN bytes of header room (the runtime
 * writes the header there), then requestLen bytes of data. The reply data goes into replyArea
 * when it fits replyMax (*reply = replyArea, *mustFree = 0), else into a runtime packet
 * (*reply = that packet, *mustFree = 1; release it with rpc__free_pkt). *replyDrep is the
 * replier's representation word. A fault PDU gives its status in *st (for example a count
 * fault 0x1C000007 raised by the server stub); a reject gives its status (RPC_S_UNKNOWN_IF,
 * RPC_S_OP_RNG_ERROR, RPC_S_PROTOCOL_ERROR, RPC_S_UNSUPPORTED_AUTHN_LEVEL). An ip call
 * answered RPC_S_SERVER_TOO_BUSY is sent again after a wait that doubles each time (from the
 * resend interval, at most 5 s) until the call time-out, and fails with that status when
 * still refused then. On failure *reply is NULL and *mustFree 0. */
void rpc__sar(handle_t h, const rpc_if_spec_t* ifspec, uint32_t opnum, uint8_t* request,
              uint32_t requestLen, uint8_t* replyArea, uint32_t replyMax, uint8_t** reply,
              uint32_t* replyLen, uint32_t* replyDrep, int* mustFree, uint32_t* st);

/* size bytes of packet storage (a request packet needs RPC_PKT_HDR_LEN + data bytes). NULL
 * when storage is exhausted. The runtime keeps hidden header room in front of every packet,
 * so that a stub's reply packet goes out without a copy; release packets only with
 * rpc__free_pkt, and nothing else with it. */
uint8_t* rpc__alloc_pkt(uint32_t size);
void rpc__free_pkt(uint8_t* pkt);
void rpc__block_copy(const void* src, void* dst, uint32_t count);
void* rpc__malloc(uint32_t size);
void rpc__free(void* p);

/* ---- server side ------------------------------------------------------------------- */
/* Server stub of one operation, run on a listener thread. request points at the body
 * (requestLen bytes), which stays valid for the call only, as does h (on the stub's thread). The stub writes its reply into
 * replyArea (replyMax bytes, *reply preset to replyArea) or into rpc__alloc_pkt storage
 * (setting *reply and *mustFree = 1; the runtime frees it after sending), sets *replyLen and
 * *st. A non-zero *st, or an exception, sends a fault PDU carrying the status instead. */
typedef void (*rpc_server_stub_t)(handle_t h, const uint8_t* request, uint32_t requestLen,
                                  uint8_t* replyArea, uint32_t replyMax, uint32_t senderDrep,
                                  uint8_t** reply, uint32_t* replyLen, int* mustFree,
                                  uint32_t* st);
typedef const rpc_server_stub_t* rpc_server_epv_t; /* ifspec->opcnt entries */

/* Records an interface by (UUID, version) for the listener; type may be NULL (nil).
 * Registering the same tables again succeeds; other tables for a registered interface give
 * RPC_S_ALREADY_REGISTERED. The registration lasts until rpc__unregister_if. */
void rpc__register_mgr(const ncs_uuid_t* type, const rpc_if_spec_t* ifspec,
                       rpc_server_epv_t sepv, const void* mepv, uint32_t* st);
void rpc__unregister_if(const rpc_if_spec_t* ifspec, uint32_t* st);
/* The manager table registered for the interface of the call a server stub is serving. */
const void* rpc__inq_mgr_epv(handle_t h, uint32_t* st);
/* Serves calls until rpc__shutdown (or hostfw_rpc_stop). When nothing listens yet it first
 * listens on HOSTFW_RPC_LISTEN (default "ip:127.0.0.1[0];ip.pipe:127.0.0.1[0]"). */
void rpc__listen(uint32_t maxCalls, uint32_t* st);
/* Stops the listener and makes rpc__listen return. */
void rpc__shutdown(uint32_t* st);

/* The host's listener: opens the endpoints of an address list such as
 * "ip:127.0.0.1[0];ip.pipe:127.0.0.1[0]" (port 0: any free port) and serves every registered
 * interface on threads of its own; returns at once. bound receives the endpoints opened by
 * this call as "ip:127.0.0.1[p];ip.pipe:127.0.0.1[q];" (an endpoint on 0.0.0.0 is written
 * with 127.0.0.1). Further calls add endpoints. Each ip endpoint is served by
 * HOSTFW_RPC_THREADS threads (default 4), each ip.pipe connection by a thread of its own.
 * A connection that brings no whole PDU within HOSTFW_RPC_IDLE_MS (default 30000) after its
 * last one is closed; at HOSTFW_RPC_MAX_CONNECTIONS (default 256) the connection idle the
 * longest (or waiting the longest in a reply send) is closed for a new one; a reply send
 * that cannot finish within HOSTFW_RPC_SEND_MS (default 30000) closes its connection.
 * Replies kept for resent ip calls are bounded by HOSTFW_RPC_KEEP_REPLIES (default 4096) and
 * HOSTFW_RPC_KEEP_BYTES (default 16 MB, each entry's bookkeeping counted); each is kept at
 * least HOSTFW_RPC_TIMEOUT_MS (default 60000) after its last use, and a new ip call that
 * finds no room is rejected with RPC_S_SERVER_TOO_BUSY. A request with an auth_proto other
 * than 0 is rejected with RPC_S_UNSUPPORTED_AUTHN_LEVEL. Settings are read by the call that
 * starts the listener. Returns 0 or a status (on failure, a thread
 * that cannot be created included, nothing of this call stays open). A process that exits
 * without hostfw_rpc_stop stops the listener at exit (waiting at most two seconds for calls
 * in progress). */
int hostfw_rpc_listen(const char* addresses, char* bound, size_t boundLen);
/* Closes every endpoint and joins the listener threads; calls in progress finish first.
 * Returns 0, or RPC_S_NOT_LISTENING when nothing was listening. */
int hostfw_rpc_stop(void);

/* ---- location broker -------------------------------------------------------------- */
/* Broker service: interface 5a574c420000.00.00.00.00.00.00.00.01 version 1; operations
 * 0 lookup, 1 register, 2 unregister. A NULL location asks the broker named by HOSTFW_LB
 * (default "ip:127.0.0.1[135]"); a location whose port is 0 takes HOSTFW_LB_PORT (135). */
#define LB_ANNOTATION_LEN 64u
#define LB_MAX_RESULTS    64u

typedef uint32_t lb_entry_handle_t; /* 0: start a new lookup; 0 again when it is done */

typedef struct lb_entry {
    ncs_uuid_t object;
    ncs_uuid_t obj_type;
    ncs_uuid_t obj_interface;
    uint32_t flags;
    char annotation[LB_ANNOTATION_LEN];
    uint32_t saddr_len;
    socket_addr_t saddr;
} lb_entry_t;

extern const rpc_if_spec_t lb__if_spec;

/* Entries matching the interface and annotation (nil object, nil type, a nil interface or
 * an empty annotation match anything), at most max (and at most LB_MAX_RESULTS) per call.
 * *entry carries the position across calls. */
void lb__lookup_range(const ncs_uuid_t* object, const ncs_uuid_t* objType,
                      const ncs_uuid_t* objInterface, const char* annotation,
                      const socket_addr_t* location, uint32_t locationLen,
                      lb_entry_handle_t* entry, uint32_t max, uint32_t* numResults,
                      lb_entry_t results[], uint32_t* st);
/* Entries of one object at the default broker. */
void lb__lookup_object(const ncs_uuid_t* object, lb_entry_handle_t* entry, uint32_t max,
                       uint32_t* numResults, lb_entry_t results[], uint32_t* st);
/* Registers (replacing an entry with the same object, type, interface and address) or
 * removes one entry at a broker (NULL location: the default broker). */
void lb__register(const lb_entry_t* e, const socket_addr_t* location, uint32_t locationLen,
                  uint32_t* st);
void lb__unregister(const lb_entry_t* e, const socket_addr_t* location, uint32_t locationLen,
                    uint32_t* st);

/* The broker service inside this process (registered with rpc__register_mgr; serve it with
 * hostfw_rpc_listen). lbroker is built on it; tests use it in-process. */
void hostfw_lb_server_register(uint32_t* st);
void hostfw_lb_server_add(const lb_entry_t* e, uint32_t* st);
void hostfw_lb_server_clear(void);

/* ---- data representation ----------------------------------------------------------- */
#define RPC_LOCAL_DREP 1u /* little-endian integers, ASCII, IEEE floating point */

typedef struct IDLBASE_DATA {
    uint32_t local_drep;
    uint8_t ebcdic_to_ascii[256];
    uint8_t ascii_to_ebcdic[256];
} IDLBASE_DATA_t;

/* Fills *data once behind *gate (0 before, negative after); callers wait for the filling. */
void RPXR1_InitData(int* gate, IDLBASE_DATA_t* data);

/* ---- test seams ------------------------------------------------------------------- */
/* Drops the sendNth datagram sent and the recvNth datagram received (1-based, counted from
 * this call, over every UDP socket of the runtime); 0 disables either. */
void hostfw_rpc_test_drop(uint32_t sendNth, uint32_t recvNth);
/* Called with every UDP datagram the runtime sends (after loss injection); addresses are
 * IPv4 in network order. NULL removes the tap. */
typedef void (*hostfw_rpc_tap_t)(void* ctx, uint32_t srcIp, uint16_t srcPort, uint32_t dstIp,
                                 uint16_t dstPort, const uint8_t* data, uint32_t len);
void hostfw_rpc_test_tap(hostfw_rpc_tap_t tap, void* ctx);
/* The nth listener thread started from this call on (1-based; endpoint workers, acceptors
 * and connection threads) cannot be created; 0 disables. */
void hostfw_rpc_test_fail_thread(uint32_t nth);
/* Restricts the families the host supports (NULL/0: back to 2 and 34). */
void hostfw_rpc_set_valid_families(const uint32_t* families, uint32_t count);

typedef struct hostfw_rpc_stats {
    uint64_t calls_run;          /* server stubs executed                             */
    uint64_t duplicates;         /* resent requests answered from the reply kept      */
    uint64_t resends;            /* client requests sent again                        */
    uint64_t dropped_malformed;  /* PDUs refused as malformed (both sides)            */
    uint64_t dropped_mismatch;   /* replies for another activity or sequence          */
    uint64_t rejects;            /* reject PDUs sent                                  */
    uint64_t faults;             /* fault PDUs sent                                   */
    uint64_t kept_replies;       /* replies the listener keeps for resends (now)      */
    uint64_t kept_reply_bytes;   /* bytes of the store (now): replies and each entry's
                                    bookkeeping, bounded by HOSTFW_RPC_KEEP_BYTES        */
    uint64_t dropped_stale;      /* requests older than their activity's last call    */
} hostfw_rpc_stats_t;
void hostfw_rpc_get_stats(hostfw_rpc_stats_t* out);

#ifdef __cplusplus
}
#endif

#endif
