// RQExporterSocket: a client for line-oriented text protocols over the framework's network
// endpoints. It connects, reads the greeting and learns the line end from it, sends text
// parts and reads one reply at a time into its 4096-byte I/O record (up to a line end, up to a
// terminator, or a given number of bytes), checking a reply against an expected prefix.
// Conversation failures are RQX_SocketIOError (32); only the receive's buffer limits have
// statuses of their own (42, 43).
//
// Every wait is bounded by the network layer's time-outs, and one reply as a whole by one
// deadline: the endpoint's receive time-out (times the reply wait factor) from the start of
// the read; one part sent by the send time-out. A peer that closes before a reply is complete
// ends the read with 32. The line end is the trailing CR LF or LF of the greeting; a greeting
// without one fails ("newline"). One object is used by one thread at a time.
#ifndef ZWX_RQ_EXPORTER_SOCKET_H
#define ZWX_RQ_EXPORTER_SOCKET_H

#include "foundation/rq_exporter_base.h"
#include "hostfw/net1.h"
#include "zwx_status.h"

class RQExporterSocket : public virtual RQExporterBase {
 public:
  static const long kIORecSize = 4096;

  RQExporterSocket() = default;
  // Abandons and drops a connection that is still open, then frees the I/O record.
  ~RQExporterSocket() override;

  // Allocates the zero-filled I/O record.
  virtual RQX_Status initInstance();

  RQX_Status connectServer(const char* host, long port);

  // Sends length bytes (-1: the string's length). With an expected reply, reads one reply into
  // reply (blank-filled first) and compares its first strlen(expected) bytes.
  RQX_Status sendServer(const char* data, int length, char* reply, long replyLen, long wantLen,
                        const char* expected, const char* terminator);
  // wantLen 0: line mode (up to a completed reply, or the terminator when given); else exactly
  // wantLen bytes, which with their NUL must fit in the buffer.
  RQX_Status receiveData(char* buffer, long bufferLen, long wantLen, const char* terminator);

  RQX_Status sendMessagePart(const char* data, int length);
  RQX_Status sendMessagePart(const char* data, int length, const char* expected,
                             const char* terminator);
  RQX_Status sendMessagePartWithNewline(const char* data, int length);
  RQX_Status sendMessagePartWithNewline(const char* data, int length, const char* expected,
                                        const char* terminator);
  RQX_Status sendAndReceive(const char* data, int length, char* reply, long replyLen);
  RQX_Status sendAndReceive(const char* data, int length, char* reply, long replyLen,
                            long wantLen);
  RQX_Status sendAndReceive(const char* data, int length, char* reply, long replyLen,
                            const char* terminator);

  // Reports a socket failure through setError; always RQX_SocketIOError.
  RQX_Status socketError(const char* srcFile, const char* function, int line, const char* step,
                         const char* message);

#ifdef ZWX_TEST_SEAMS
  // Takes over a connected endpoint in place of connectServer's connect, then reads the
  // greeting and learns the line end as connectServer does.
  RQX_Status attachEndpoint(NET1_Endpoint ep);
#endif

  NET1_Endpoint endpoint = nullptr;
  char newlineChars[5] = {};
  short newlineLen = 0;
  char* socketIORec = nullptr;
  long long socketIORecLen = 0;

 protected:
  // Whether the len bytes received so far (NUL-terminated) make a whole reply in line mode
  // without terminator. Here: they end in a line feed. A protocol may ask for more.
  virtual bool replyComplete(const char* reply, long len) const;
  // How many receive time-outs one reply may take (1; a protocol may allow one reply more).
  void setReplyWaitFactor(int factor) { replyWaitFactor_ = factor > 0 ? factor : 1; }

 private:
  RQX_Status readGreeting();

  int replyWaitFactor_ = 1;
};

#endif
