/* Network endpoints of the host framework stand-in: stream connections by host name and port.
 *
 * What callers may rely on:
 *  1. Every call returns 0 on success or a result code below; only NET1_ReceiveOn returns
 *     NET1_NOMOREDATA, only NET1_Send and NET1_ReceiveOn return NET1_WOULDBLOCK.
 *  2. Endpoints are TCP sockets in non-blocking mode (close-on-exec). Nothing blocks except
 *     NET1_StringToAddress (name resolution), NET1_Call (up to the connect time-out) and
 *     NET1_Wait (up to the send or receive time-out); every wait is bounded.
 *  3. NET1_Send either sends the whole part or fails; NET1_WOULDBLOCK is returned only when no
 *     byte of the part has gone out, so the caller may send the same part again after
 *     NET1_Wait. Sends never raise SIGPIPE (a closed peer gives NET1_IOERROR).
 *  4. One endpoint is used by one thread at a time. The layer keeps no shared mutable state;
 *     different endpoints may be used on different threads at once.
 *  5. Time-outs are settings in milliseconds, read when NET1_Call makes the endpoint (a value
 *     that is not a positive number takes the default):
 *       HOSTFW_NET1_CONNECT_TIMEOUT_MS  120000   connect
 *       HOSTFW_NET1_SEND_TIMEOUT_MS     300000   NET1_Wait mode 2, and a part half sent
 *       HOSTFW_NET1_RECV_TIMEOUT_MS     300000   NET1_Wait mode 1
 *     NET1_Timeout tells a caller the endpoint's value, so that it can hold several waits to
 *     one deadline of its own with NET1_WaitFor. The defaults are not below what SMTP asks of
 *     a client on a slow network (5 minutes per reply; its 10 minutes after the end of the
 *     data are the caller's, who knows which reply that is).
 *  6. HOSTFW_NET1_PORT (1 to 65535), when set, makes every NET1_Call connect to that port instead
 *     of the one in the address (tests that cannot bind a fixed port). Read at each call.
 */
#ifndef HOSTFW_NET1_H
#define HOSTFW_NET1_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NET1_EndpointRec* NET1_Endpoint;

enum {
  NET1_OK = 0,
  NET1_BADPARAM = 0x1DE00001,    /* argument out of range, unknown family or mode */
  NET1_NOADDRESS = 0x1DE00002,   /* the host name does not resolve */
  NET1_CONNECTFAIL = 0x1DE00003, /* connection refused or unreachable */
  NET1_IOERROR = 0x1DE00004,     /* send or receive failed (reset, closed for writing) */
  NET1_TIMEDOUT = 0x1DE00005,    /* connect or wait time-out expired */
  NET1_NOMOREDATA = 0x1DE0000B,  /* the peer has closed: no more data will come */
  NET1_WOULDBLOCK = 0x1DE0000F   /* nothing done yet; NET1_Wait, then try again */
};

/* Family of any stream address (IPv4 or IPv6); the only family accepted. */
enum { NET1_FAMILY_STREAM = 18 };

/* Wait modes: readable after a receive, writable after a send. */
enum { NET1_WAIT_RECEIVE = 1, NET1_WAIT_SEND = 2 };

/* Resolves the first hostLen characters of host (need not be NUL-terminated; 1 to 255) and the
 * port (1 to 65535) into a stream address, the first that the resolver gives. *addrLen holds
 * the room of addr on entry (128 suffices) and the address length on return. Thread-safe. */
int NET1_StringToAddress(int family, const char* host, int hostLen, long port, void* addr,
                         int* addrLen);

/* Connects to the address (options: 0) and stores a new endpoint in *ep, which the caller
 * later frees with NET1_Drop. On failure *ep is NULL and nothing is left open. */
int NET1_Call(NET1_Endpoint* ep, const void* addr, int addrLen, int options);

/* Sends length bytes (0 is an empty send and succeeds); see item 3. */
int NET1_Send(NET1_Endpoint ep, const void* data, int length);

/* As NET1_Send, but a part once started is finished within maxMs milliseconds (0 or more) of
 * the call, and never in more than the endpoint's send time-out: a caller holds a part it
 * waited to start to one deadline of its own. */
int NET1_SendFor(NET1_Endpoint ep, const void* data, int length, long maxMs);

/* Waits until the endpoint is ready for the mode (options: 0). 0 means try again (also when
 * the peer closed or failed: the retried call then reports it); NET1_TIMEDOUT when the
 * endpoint's time-out for the mode expired. */
int NET1_Wait(NET1_Endpoint ep, int mode, int options);

/* As NET1_Wait, but waits at most maxMs milliseconds (0 or more) and never longer than the
 * endpoint's time-out for the mode; NET1_TIMEDOUT when the shorter of the two expired. */
int NET1_WaitFor(NET1_Endpoint ep, int mode, long maxMs);

/* The endpoint's time-out for the mode (item 5) in milliseconds; 0 for a bad argument. */
long NET1_Timeout(NET1_Endpoint ep, int mode);

/* Receives what is available, at most *length bytes (above 0). 0: *length bytes received (at
 * least one). NET1_WOULDBLOCK: nothing yet. NET1_NOMOREDATA: the peer closed. *length is 0
 * for every result but 0. */
int NET1_ReceiveOn(NET1_Endpoint ep, void* buffer, long* length);

/* Shuts both directions of the connection; later sends and receives fail. Always 0 for an
 * endpoint. */
int NET1_Abandon(NET1_Endpoint ep);

/* Closes the connection and frees the endpoint. */
int NET1_Drop(NET1_Endpoint ep);

/* Tests and fuzzers: wraps a connected stream descriptor (a socketpair end) as an endpoint,
 * with the time-outs of item 5. The endpoint owns the descriptor from then on. */
int hostfw_net1_adopt(int fd, NET1_Endpoint* ep);

#ifdef __cplusplus
}
#endif

#endif
