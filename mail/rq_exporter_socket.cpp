#include "mail/rq_exporter_socket.h"

#include <string.h>
#include <time.h>

#include "foundation/rq_storage.h"
#include "foundation/rq_trace.h"

RQ_TRACE_UNIT("zwxxsock");

namespace {
const char kModule[] = "zwxxsock";

long long nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

// An endpoint that is still open is abandoned and dropped here. A failed drop can only be
// reported, since a destructor has no status to return.
RQExporterSocket::~RQExporterSocket() {
  if (endpoint != nullptr) {
    NET1_Abandon(endpoint);
    if (NET1_Drop(endpoint) != NET1_OK)
      socketError(kModule, "RQExporterSocket", __LINE__, "NET1_Drop", nullptr);
    endpoint = nullptr;
  }
  RQFree(socketIORec);
  socketIORec = nullptr;
  socketIORecLen = 0;
}

// Can be called repeatedly: an existing record is kept. The length is set to 0 when allocation
// fails, so it never promises storage that is not there.
RQX_Status RQExporterSocket::initInstance() {
  RQ_FLOW("initInstance");
  if (socketIORec == nullptr)
    socketIORec =
        static_cast<char*>(RQMalloc(kIORecSize, this, __FILE__, __LINE__, "socketIORec"));
  if (socketIORec == nullptr) {
    socketIORecLen = 0;
    return rqFlow.ret(setError(RQX_NoMemory, RQX_Error, 0, nullptr, nullptr, nullptr, nullptr, 0,
                               nullptr, 0, kModule, "initInstance", __LINE__,
                               "Unable to Allocate Storage", nullptr));
  }
  socketIORecLen = kIORecSize;
  return rqFlow.ret(RQX_Success);
}

// Reports a failure under the caller's function and line and hands back the status from setError,
// so callers can return it directly. The step, when given, is traced and passed on as well.
RQX_Status RQExporterSocket::socketError(const char* srcFile, const char* function, int line,
                                         const char* step, const char* message) {
  if (step != nullptr) RQ_TRACE(RQ_TRC_STATE, "Error executing %s\n", step);
  (void)srcFile;
  return setError(RQX_SocketIOError, RQX_Error, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                  0, kModule, function, line, message, step);
}

// Resolves the host, opens the endpoint and reads the greeting. If the greeting fails, the
// endpoint stays set, and the destructor still cleans it up.
RQX_Status RQExporterSocket::connectServer(const char* host, long port) {
  RQ_FLOW("connectServer");
  if (host == nullptr) host = "";
  endpoint = nullptr;
  if (socketIORec == nullptr) {
    // The qualified name calls this class's own version, not an override in a derived class.
    RQX_Status rc = RQExporterSocket::initInstance();
    if (rc != RQX_Success) return rqFlow.ret(rc);
  }
  RQClearStorage(socketIORec, static_cast<size_t>(socketIORecLen));
  RQ_TRACE(RQ_TRC_STATE, "Connecting to \"%s\"", host);

  unsigned char address[128];
  int addressLen = sizeof address;
  size_t hostLen = strlen(host);
  // Names over 255 characters are refused before the resolver is called, but are reported under
  // the same step.
  if (hostLen > 255 ||
      NET1_StringToAddress(NET1_FAMILY_STREAM, host, static_cast<int>(hostLen), port, address,
                           &addressLen) != NET1_OK)
    return rqFlow.ret(
        socketError(kModule, "connectServer", __LINE__, "NET1_StringToAddress", nullptr));
  if (NET1_Call(&endpoint, address, addressLen, 0) != NET1_OK)
    return rqFlow.ret(socketError(kModule, "connectServer", __LINE__, "NET1_Call", nullptr));
  return rqFlow.ret(readGreeting());
}

#ifdef ZWX_TEST_SEAMS
// Takes over an endpoint that is already connected and goes on as connectServer does after its
// call. From here on this object drops it in its destructor.
RQX_Status RQExporterSocket::attachEndpoint(NET1_Endpoint ep) {
  if (socketIORec == nullptr && RQExporterSocket::initInstance() != RQX_Success)
    return RQX_NoMemory;
  RQClearStorage(socketIORec, static_cast<size_t>(socketIORecLen));
  endpoint = ep;
  return readGreeting();
}
#endif

// Must succeed before any line is sent with sendMessagePartWithNewline, because it fills
// newlineChars and newlineLen. A greeting "220 ready\r\n" sets a two-character line end, "220
// ready\n" a single one.
RQX_Status RQExporterSocket::readGreeting() {
  RQX_Status rc = receiveData(socketIORec, static_cast<long>(socketIORecLen), 0, nullptr);
  // A greeting that could not be read completely ends the connection with the read's status
  // (43 for one that fills the record); there is no line end to learn from it.
  if (rc != RQX_Success) return rc;
  size_t n = strlen(socketIORec);
  size_t nl = 0;
  if (n >= 2 && socketIORec[n - 2] == '\r' && socketIORec[n - 1] == '\n')
    nl = 2;
  else if (n >= 1 && socketIORec[n - 1] == '\n')
    nl = 1;
  // receiveData succeeds here only with a line feed as the last byte, so this is reached when a
  // NUL inside the greeting makes strlen stop early.
  if (nl == 0)
    return socketError(kModule, "connectServer", __LINE__, "newline",
                       "greeting does not end in a line end");
  memcpy(newlineChars, socketIORec + n - nl, nl);
  newlineChars[nl] = '\0';
  newlineLen = static_cast<short>(nl);
  RQ_DUMP(RQ_TRC_DETAIL, "newlineChars\n", newlineChars, nl);
  return RQX_Success;
}

RQX_Status RQExporterSocket::sendServer(const char* data, int length, char* reply, long replyLen,
                                        long wantLen, const char* expected,
                                        const char* terminator) {
  RQ_FLOW("sendServer");
  if (endpoint == nullptr)
    return rqFlow.ret(socketError(kModule, "sendServer", __LINE__, "send", "not connected"));
  if (data == nullptr) length = 0;
  if (length < 0) {
    size_t n = strlen(data);
    length = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
  }
  RQ_DUMP(RQ_TRC_SOCKDUMP, "Sending:", data, static_cast<size_t>(length));
  // One deadline for the part, however often the peer makes a little room, and also for
  // the rest of a part that could start only after a wait.
  long long deadline = nowMs() + NET1_Timeout(endpoint, NET1_WAIT_SEND);
  int rc;
  for (;;) {
    long long left = deadline - nowMs();
    rc = left > 0 ? NET1_SendFor(endpoint, data, length, static_cast<long>(left))
                  : NET1_WOULDBLOCK;
    if (rc != NET1_WOULDBLOCK) break;
    left = deadline - nowMs();
    if (left <= 0 || NET1_WaitFor(endpoint, NET1_WAIT_SEND, static_cast<long>(left)) != NET1_OK)
      break;
  }
  if (rc != NET1_OK) {
    const char* why = rc == NET1_WOULDBLOCK || rc == NET1_TIMEDOUT
                          ? "no room to send within the time-out"
                          : nullptr;
    return rqFlow.ret(socketError(kModule, "sendServer", __LINE__, "send", why));
  }
  if (expected == nullptr) return rqFlow.ret(RQX_Success);

  if (reply == nullptr || replyLen < 1)
    return rqFlow.ret(socketError(kModule, "sendServer", __LINE__, "recv", "no reply buffer"));
  memset(reply, ' ', static_cast<size_t>(replyLen));
  if (receiveData(reply, replyLen, wantLen, terminator) != RQX_Success)
    return rqFlow.ret(socketError(kModule, "sendServer", __LINE__, "recv", nullptr));
  size_t e = strlen(expected);
  if (strncmp(reply, expected, e) != 0)
    return rqFlow.ret(socketError(kModule, "sendServer", __LINE__, "recv", reply));
  return rqFlow.ret(RQX_Success);
}

// The default rule: a reply ends with any line feed. Protocols with multi-line replies override
// it.
bool RQExporterSocket::replyComplete(const char* reply, long len) const {
  return len > 0 && reply[len - 1] == '\n';
}

RQX_Status RQExporterSocket::receiveData(char* buffer, long bufferLen, long wantLen,
                                         const char* terminator) {
  RQ_FLOW("receiveData");
  if (buffer == nullptr || bufferLen < 1 || wantLen < 0 || (wantLen != 0 && wantLen >= bufferLen))
    return rqFlow.ret(RQX_InvalidSocketBufferLength);
  if (endpoint == nullptr)
    return rqFlow.ret(
        socketError(kModule, "receiveData", __LINE__, "NET1_ReceiveOn", "not connected"));
  long room = wantLen != 0 ? wantLen : bufferLen - 1;
  size_t termLen = terminator != nullptr ? strlen(terminator) : 0;
  long got = 0;
  buffer[0] = '\0';
  // One deadline for the whole reply: a peer that trickles it cannot stretch the wait.
  long long deadline = nowMs() + static_cast<long long>(NET1_Timeout(endpoint, NET1_WAIT_RECEIVE)) *
                                    replyWaitFactor_;
  for (;;) {
    if (room == 0) return rqFlow.ret(wantLen != 0 ? RQX_Success : RQX_SocketBufferOverflow);
    long chunk = room;
    int rc;
    while ((rc = NET1_ReceiveOn(endpoint, buffer + got, &chunk)) == NET1_WOULDBLOCK) {
      long long left = deadline - nowMs();
      rc = left > 0 ? NET1_WaitFor(endpoint, NET1_WAIT_RECEIVE, static_cast<long>(left))
                    : NET1_TIMEDOUT;
      // One wait is at most the endpoint's time-out; a longer reply deadline waits again.
      if (rc == NET1_TIMEDOUT && deadline - nowMs() > 0) rc = NET1_OK;
      if (rc != NET1_OK) break;
      chunk = room;
    }
    if (rc == NET1_NOMOREDATA) {
      // The peer has closed: what is wanted can never come.
      buffer[got] = '\0';
      return rqFlow.ret(socketError(kModule, "receiveData", __LINE__, "NET1_ReceiveOn",
                                    "connection closed by peer"));
    }
    if (rc != NET1_OK) {
      buffer[got] = '\0';
      const char* why = rc == NET1_TIMEDOUT ? "no reply within the time-out" : nullptr;
      return rqFlow.ret(socketError(kModule, "receiveData", __LINE__, "NET1_ReceiveOn", why));
    }
    RQ_DUMP(RQ_TRC_DETAIL, "Received:", buffer + got, static_cast<size_t>(chunk));
    buffer[got + chunk] = '\0';
    RQ_TRACE(RQ_TRC_STATE, "Received: \"%s\"", buffer + got);
    got += chunk;
    room -= chunk;
    if (wantLen != 0) continue;
    if (terminator != nullptr) {
      if (static_cast<size_t>(got) >= termLen &&
          memcmp(buffer + got - termLen, terminator, termLen) == 0)
        return rqFlow.ret(RQX_Success);
      continue;
    }
    if (buffer[got - 1] == '\n' && replyComplete(buffer, got)) {
      RQ_TRACE(RQ_TRC_STATE, "Completed message");
      return rqFlow.ret(RQX_Success);
    }
  }
}

RQX_Status RQExporterSocket::sendMessagePart(const char* data, int length) {
  return sendMessagePart(data, length, nullptr, nullptr);
}

// Empty data returns success at once: nothing is sent and no reply is awaited, even if one is
// expected. A reply goes into socketIORec.
RQX_Status RQExporterSocket::sendMessagePart(const char* data, int length, const char* expected,
                                             const char* terminator) {
  if (data == nullptr || length == 0) return RQX_Success;
  return sendServer(data, length, socketIORec, static_cast<long>(socketIORecLen), 0, expected,
                    terminator);
}

RQX_Status RQExporterSocket::sendMessagePartWithNewline(const char* data, int length) {
  return sendMessagePartWithNewline(data, length, nullptr, nullptr);
}

// The data goes out without waiting; the expected reply is tied to the line end, since the server
// answers only a finished line.
RQX_Status RQExporterSocket::sendMessagePartWithNewline(const char* data, int length,
                                                        const char* expected,
                                                        const char* terminator) {
  RQX_Status rc = sendMessagePart(data, length);
  if (rc != RQX_Success) return rc;
  return sendMessagePart(newlineChars, newlineLen, expected, terminator);
}

// The empty expected text makes sendServer wait for a reply without checking its content, which is
// left to the caller. The two variants below differ only in how the reply's end is found: by byte
// count or by terminator.
RQX_Status RQExporterSocket::sendAndReceive(const char* data, int length, char* reply,
                                            long replyLen) {
  if (length == 0) return RQX_Success;
  return sendServer(data, length, reply, replyLen, 0, "", nullptr);
}

RQX_Status RQExporterSocket::sendAndReceive(const char* data, int length, char* reply,
                                            long replyLen, long wantLen) {
  if (length == 0) return RQX_Success;
  return sendServer(data, length, reply, replyLen, wantLen, "", nullptr);
}

RQX_Status RQExporterSocket::sendAndReceive(const char* data, int length, char* reply,
                                            long replyLen, const char* terminator) {
  if (length == 0) return RQX_Success;
  return sendServer(data, length, reply, replyLen, 0, "", terminator);
}
