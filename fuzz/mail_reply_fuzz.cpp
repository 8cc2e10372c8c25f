// Fuzzes the socket client's reply reader with arbitrary server bytes: the greeting and its
// line end, then replies read in line mode (with the SMTP multi-line rule), with a terminator,
// by length, or as the DATA and end-of-data replies of a message, until the conversation
// fails or the bytes run out (the peer has closed). A server thread writes the bytes in
// pieces, each after a pause of its own, while the client waits: one reply may be spread over
// several reads and pauses, and run into its whole-reply deadline (a few milliseconds here)
// though no single wait reaches it.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/rq_exporter_parms.h"
#include "hostfw/net1.h"
#include "hostfw/trc1.h"
#include "mail/rq_email_exporter.h"

static void quiet(const char*, const char*, void*) {}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hostfw_trace_set_sink(quiet, nullptr);
  // Short enough that a reply of pieces with pauses between them can outlast its deadline.
  setenv("HOSTFW_NET1_RECV_TIMEOUT_MS", "3", 1);
  setenv("HOSTFW_NET1_SEND_TIMEOUT_MS", "5", 1);
  return 0;
}

namespace {

// The input: a mode byte, then pieces of server bytes, each a length byte, a pause byte (its
// low two bits: 0, 1, 2 or 4 ms before the piece is written) and that many bytes. After the
// last piece the server closes.
struct Pieces {
  const uint8_t* p;
  size_t left;
  bool next(const uint8_t** piece, size_t* len, int* pauseMs) {
    if (left < 2) return false;
    size_t n = p[0];
    static const int kPause[] = {0, 1, 2, 4};
    *pauseMs = kPause[p[1] & 3];
    p += 2;
    left -= 2;
    if (n > left) n = left;
    *piece = p;
    *len = n;
    p += n;
    left -= n;
    return true;
  }
};

void serve(int fd, Pieces in, const std::atomic<bool>* stop) {
  const uint8_t* piece;
  size_t len;
  int pauseMs;
  while (!*stop && in.next(&piece, &len, &pauseMs)) {
    if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    while (len > 0 && !*stop) {
      ssize_t n = send(fd, piece, len, MSG_NOSIGNAL);
      if (n <= 0) return;  // the client has gone
      piece += n;
      len -= size_t(n);
    }
  }
  shutdown(fd, SHUT_WR);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 60000) return 0;
  uint8_t mode = data[0];
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;

  RQExporterParameters parms;
  RQEMailExporter* m = RQCNEW(RQEMailExporter, "RQEMailExporter", &parms);
  NET1_Endpoint ep = nullptr;
  if (m == nullptr || m->initInstance() != RQX_Success || hostfw_net1_adopt(sv[0], &ep) != 0) {
    delete m;
    close(sv[0]);
    close(sv[1]);
    return 0;
  }
  std::atomic<bool> stop{false};
  std::thread server(serve, sv[1], Pieces{data + 1, size - 1}, &stop);

  RQX_Status rc = m->attachEndpoint(ep);
  char small[16];
  for (int i = 0; i < 16 && rc == RQX_Success; i++) {
    switch ((mode >> (i % 4 * 2)) & 3) {
      case 0:
        rc = m->sendMessagePartWithNewline("NOOP", -1, "250", nullptr);
        break;
      case 1:
        rc = m->receiveData(small, sizeof small, (mode % 15) + 1, nullptr);
        break;
      case 2:
        rc = m->receiveData(m->socketIORec, long(m->socketIORecLen), 0, "\r\n.\r\n");
        break;
      default:
        if (i >= 8) {
          rc = m->sendServer("X\r\n", -1, small, sizeof small, 0, "", nullptr);
          break;
        }
        // DATA (its 354 reply), a short message and the end of data with its longer wait.
        rc = m->buildMessage("s", "t");
        if (rc == RQX_Success) rc = m->completeMessage();
        break;
    }
  }
  stop = true;
  delete m;  // drops the endpoint: a server still writing fails at once
  server.join();
  close(sv[1]);
  return 0;
}
