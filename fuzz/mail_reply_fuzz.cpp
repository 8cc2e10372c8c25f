// Fuzzes the socket client's reply reader with arbitrary server bytes: the greeting and its
// line end, then replies read in line mode (with the SMTP multi-line rule), with a terminator
// or by length, until the conversation fails or the bytes run out (the peer has closed). The
// server's bytes arrive in pieces between the client's reads.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/rq_exporter_parms.h"
#include "hostfw/net1.h"
#include "hostfw/trc1.h"
#include "mail/rq_email_exporter.h"

static void quiet(const char*, const char*, void*) {}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hostfw_trace_set_sink(quiet, nullptr);
  // A reply still incomplete when its bytes run out ends at once instead of after minutes.
  setenv("HOSTFW_NET1_RECV_TIMEOUT_MS", "1", 1);
  return 0;
}

namespace {

// The input: a mode byte, then pieces of server bytes, each a length byte and that many bytes.
// Piece k is what the server has sent when the client makes its k-th read; after the last
// piece the server closes.
struct Pieces {
  const uint8_t* p;
  size_t left;
  bool next(const uint8_t** piece, size_t* len) {
    if (left == 0) return false;
    size_t n = p[0];
    p++;
    left--;
    if (n > left) n = left;
    *piece = p;
    *len = n;
    p += n;
    left -= n;
    return true;
  }
};

void feed(int fd, Pieces* in, bool* closed) {
  const uint8_t* piece;
  size_t len;
  if (*closed) return;
  if (!in->next(&piece, &len)) {
    shutdown(fd, SHUT_WR);
    *closed = true;
    return;
  }
  while (len > 0) {
    ssize_t n = write(fd, piece, len);
    if (n <= 0) break;
    piece += n;
    len -= size_t(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 60000) return 0;
  uint8_t mode = data[0];
  Pieces in{data + 1, size - 1};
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
  bool closed = false;
  feed(sv[1], &in, &closed);
  RQX_Status rc = m->attachEndpoint(ep);
  char small[16];
  for (int i = 0; i < 16 && rc == RQX_Success; i++) {
    feed(sv[1], &in, &closed);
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
        rc = m->sendServer("X\r\n", -1, small, sizeof small, 0, "", nullptr);
        break;
    }
  }
  delete m;  // drops the endpoint
  close(sv[1]);
  return 0;
}
