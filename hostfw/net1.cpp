// Network endpoints over non-blocking POSIX TCP sockets.
#include "net1.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <new>

// Owns fd until NET1_Drop. The time-outs are copied in at creation, so later changes to the
// environment do not reach an existing endpoint.
struct NET1_EndpointRec {
  int fd;
  int sendTimeoutMs;
  int recvTimeoutMs;
};

namespace {

const int kConnectTimeoutMs = 120000;
const int kSendTimeoutMs = 300000;
const int kRecvTimeoutMs = 300000;

// The whole value must be a decimal number from 1 to 86400000 (24 hours), which also keeps the
// cast to int in range. "300" is taken; "300ms", "0" and an empty value give def.
int settingMs(const char* name, int def) {
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return def;
  char* end = nullptr;
  errno = 0;
  long n = strtol(v, &end, 10);
  if (errno != 0 || end == v || *end != '\0' || n <= 0 || n > 24L * 3600 * 1000) return def;
  return static_cast<int>(n);
}

// The monotonic clock keeps deadlines unaffected when the system time is set.
long long nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Polls fd for events until the deadline; 1 ready, 0 time-out, -1 poll failure.
int pollUntil(int fd, short events, long long deadline) {
  for (;;) {
    // The remaining time is worked out again on each round, so neither a signal nor a finished
    // slice extends the deadline. A wait of 150000 ms polls for up to 60000, 60000 and then about
    // 30000.
    long long left = deadline - nowMs();
    if (left <= 0) return 0;
    struct pollfd p;
    p.fd = fd;
    p.events = events;
    p.revents = 0;
    int n = poll(&p, 1, left > 60000 ? 60000 : static_cast<int>(left));
    // An error or hang-up on the socket also counts as ready; the caller's next socket call
    // reports what happened.
    if (n > 0) return 1;
    if (n < 0 && errno != EINTR) return -1;
  }
}

// On nullptr the descriptor is not closed and stays with the caller.
NET1_Endpoint makeEndpoint(int fd) {
  NET1_EndpointRec* ep = new (std::nothrow) NET1_EndpointRec;
  if (ep == nullptr) return nullptr;
  ep->fd = fd;
  ep->sendTimeoutMs = settingMs("HOSTFW_NET1_SEND_TIMEOUT_MS", kSendTimeoutMs);
  ep->recvTimeoutMs = settingMs("HOSTFW_NET1_RECV_TIMEOUT_MS", kRecvTimeoutMs);
  return ep;
}

}  // namespace

// Copies the name to get a terminated string for the resolver, then takes the first IPv4 or IPv6
// result. *addrLen changes only on success.
extern "C" int NET1_StringToAddress(int family, const char* host, int hostLen, long port,
                                    void* addr, int* addrLen) {
  if (family != NET1_FAMILY_STREAM || host == nullptr || hostLen <= 0 || hostLen > 255 ||
      port < 1 || port > 65535 || addr == nullptr || addrLen == nullptr || *addrLen <= 0)
    return NET1_BADPARAM;
  char name[256];
  memcpy(name, host, static_cast<size_t>(hostLen));
  name[hostLen] = '\0';
  if (strlen(name) != static_cast<size_t>(hostLen)) return NET1_NOADDRESS;  // embedded NUL
  char service[8];
  snprintf(service, sizeof service, "%ld", port);

  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(name, service, &hints, &res) != 0 || res == nullptr) return NET1_NOADDRESS;
  int rc = NET1_NOADDRESS;
  for (struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    // A first match that does not fit ends the search instead of trying a later, smaller one: a
    // 16-byte IPv4 address with room for 8 gives NET1_BADPARAM.
    if (ai->ai_addrlen > static_cast<socklen_t>(*addrLen)) {
      rc = NET1_BADPARAM;
      break;
    }
    memcpy(addr, ai->ai_addr, ai->ai_addrlen);
    *addrLen = static_cast<int>(ai->ai_addrlen);
    rc = NET1_OK;
    break;
  }
  freeaddrinfo(res);
  return rc;
}

// Checks the address, applies the port setting, connects within a deadline and wraps the socket.
// *ep is cleared first, so each later failure leaves it null.
extern "C" int NET1_Call(NET1_Endpoint* ep, const void* addr, int addrLen, int options) {
  if (ep == nullptr) return NET1_BADPARAM;
  *ep = nullptr;
  (void)options;
  // The family field must be present before it can be read, and the address must fit the local
  // copy.
  if (addr == nullptr || addrLen < static_cast<int>(sizeof(sa_family_t)) ||
      addrLen > static_cast<int>(sizeof(struct sockaddr_storage)))
    return NET1_BADPARAM;
  struct sockaddr_storage sa;
  memset(&sa, 0, sizeof sa);
  // The local copy is suitably aligned for the casts below, and the port can be replaced without
  // touching the caller's address.
  memcpy(&sa, addr, static_cast<size_t>(addrLen));
  socklen_t len = static_cast<socklen_t>(addrLen);
  if (sa.ss_family == AF_INET) {
    if (len < sizeof(struct sockaddr_in)) return NET1_BADPARAM;
  } else if (sa.ss_family == AF_INET6) {
    if (len < sizeof(struct sockaddr_in6)) return NET1_BADPARAM;
  } else {
    return NET1_BADPARAM;
  }

  int override = settingMs("HOSTFW_NET1_PORT", 0);
  // settingMs accepts values far above a port number, so the range is checked again: 70000 passes
  // there but is ignored here. The default of 0 means no override.
  if (override > 0 && override <= 65535) {
    uint16_t p = htons(static_cast<uint16_t>(override));
    if (sa.ss_family == AF_INET)
      reinterpret_cast<struct sockaddr_in*>(&sa)->sin_port = p;
    else
      reinterpret_cast<struct sockaddr_in6*>(&sa)->sin6_port = p;
  }

  int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return NET1_CONNECTFAIL;
  long long deadline = nowMs() + settingMs("HOSTFW_NET1_CONNECT_TIMEOUT_MS", kConnectTimeoutMs);
  int rc = NET1_OK;
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), len) != 0) {
    // On a non-blocking socket EINPROGRESS is the usual answer. After EINTR the connect also goes
    // on in the background, so both cases wait for the outcome.
    if (errno != EINPROGRESS && errno != EINTR) {
      rc = NET1_CONNECTFAIL;
    } else {
      int ready = pollUntil(fd, POLLOUT, deadline);
      if (ready == 0) {
        rc = NET1_TIMEDOUT;
      } else if (ready < 0) {
        rc = NET1_CONNECTFAIL;
      } else {
        int err = 0;
        socklen_t elen = sizeof err;
        // A socket becomes writable when the connect fails as well as when it succeeds; SO_ERROR
        // tells the two apart.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0)
          rc = NET1_CONNECTFAIL;
      }
    }
  }
  if (rc == NET1_OK) {
    int one = 1;
    // Small parts go out at once instead of waiting for earlier data to be acknowledged. The
    // result is ignored because the connection works without this option.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    *ep = makeEndpoint(fd);
    if (*ep == nullptr) rc = NET1_CONNECTFAIL;
  }
  // The one place that closes the socket after a failure, including when no endpoint could be
  // allocated.
  if (rc != NET1_OK) close(fd);
  return rc;
}

extern "C" int NET1_Send(NET1_Endpoint ep, const void* data, int length) {
  return NET1_SendFor(ep, data, length, 24L * 3600 * 1000);
}

extern "C" int NET1_SendFor(NET1_Endpoint ep, const void* data, int length, long maxMs) {
  if (ep == nullptr || length < 0 || (data == nullptr && length > 0) || maxMs < 0)
    return NET1_BADPARAM;
  long long callerEnd = nowMs() + maxMs;
  const char* p = static_cast<const char*>(data);
  size_t left = static_cast<size_t>(length);
  bool started = false;
  long long deadline = 0;
  while (left > 0) {
    ssize_t n = send(ep->fd, p, left, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      started = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The caller sends the whole part again after a would-block, so it may only hear of
      // one before the first byte has gone; once started, the part is finished here.
      if (!started) return NET1_WOULDBLOCK;
      if (deadline == 0) {
        deadline = nowMs() + ep->sendTimeoutMs;
        if (deadline > callerEnd) deadline = callerEnd;
      }
      int ready = pollUntil(ep->fd, POLLOUT, deadline);
      if (ready == 0) return NET1_TIMEDOUT;
      if (ready < 0) return NET1_IOERROR;
      continue;
    }
    return NET1_IOERROR;
  }
  return NET1_OK;
}

extern "C" int NET1_Wait(NET1_Endpoint ep, int mode, int options) {
  (void)options;
  return NET1_WaitFor(ep, mode, 24L * 3600 * 1000);
}

extern "C" long NET1_Timeout(NET1_Endpoint ep, int mode) {
  if (ep == nullptr) return 0;
  if (mode == NET1_WAIT_RECEIVE) return ep->recvTimeoutMs;
  if (mode == NET1_WAIT_SEND) return ep->sendTimeoutMs;
  return 0;
}

extern "C" int NET1_WaitFor(NET1_Endpoint ep, int mode, long maxMs) {
  if (ep == nullptr || maxMs < 0) return NET1_BADPARAM;
  short events;
  int timeoutMs;
  if (mode == NET1_WAIT_RECEIVE) {
    events = POLLIN;
    timeoutMs = ep->recvTimeoutMs;
  } else if (mode == NET1_WAIT_SEND) {
    events = POLLOUT;
    timeoutMs = ep->sendTimeoutMs;
  } else {
    return NET1_BADPARAM;
  }
  if (maxMs < timeoutMs) timeoutMs = static_cast<int>(maxMs);
  int ready = pollUntil(ep->fd, events, nowMs() + timeoutMs);
  if (ready == 0) return NET1_TIMEDOUT;
  if (ready < 0) return NET1_IOERROR;
  return NET1_OK;
}

// *length is the room on entry and the byte count on return. It is saved and cleared first, so
// failures report 0 bytes.
extern "C" int NET1_ReceiveOn(NET1_Endpoint ep, void* buffer, long* length) {
  if (length == nullptr) return NET1_BADPARAM;
  long room = *length;
  *length = 0;
  if (ep == nullptr || buffer == nullptr || room <= 0) return NET1_BADPARAM;
  for (;;) {
    ssize_t n = recv(ep->fd, buffer, static_cast<size_t>(room), 0);
    if (n > 0) {
      *length = static_cast<long>(n);
      return NET1_OK;
    }
    // With room above 0, a result of 0 can only mean the end of the stream, which is why an empty
    // buffer is refused earlier.
    if (n == 0) return NET1_NOMOREDATA;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return NET1_WOULDBLOCK;
    return NET1_IOERROR;
  }
}

// The descriptor stays open and the endpoint allocated, so NET1_Drop is still needed afterwards.
extern "C" int NET1_Abandon(NET1_Endpoint ep) {
  if (ep == nullptr) return NET1_BADPARAM;
  shutdown(ep->fd, SHUT_RDWR);
  return NET1_OK;
}

extern "C" int NET1_Drop(NET1_Endpoint ep) {
  if (ep == nullptr) return NET1_BADPARAM;
  // On Linux the descriptor is released even when close is interrupted. Closing again could hit a
  // descriptor that another thread has just opened, so EINTR counts as success.
  int rc = close(ep->fd) == 0 || errno == EINTR ? NET1_OK : NET1_IOERROR;
  delete ep;
  return rc;
}

// The endpoint owns fd only after NET1_OK; on failure the caller still has to close it.
// Non-blocking mode is required because the send and receive loops rely on EAGAIN to return or to
// start a bounded wait.
extern "C" int hostfw_net1_adopt(int fd, NET1_Endpoint* ep) {
  if (ep == nullptr) return NET1_BADPARAM;
  *ep = nullptr;
  if (fd < 0) return NET1_BADPARAM;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return NET1_BADPARAM;
  *ep = makeEndpoint(fd);
  return *ep == nullptr ? NET1_IOERROR : NET1_OK;
}
