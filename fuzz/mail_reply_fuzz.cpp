// Fuzzes the socket client's reply reader with arbitrary server bytes: the greeting and its
// line end, then replies read in line mode (with the SMTP multi-line rule), with a terminator
// or by length, until the conversation fails or the bytes run out (the peer has closed).
#include <stddef.h>
#include <stdint.h>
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
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 60000) return 0;
  uint8_t mode = data[0];
  data++;
  size--;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  int big = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  size_t off = 0;
  while (off < size) {
    ssize_t n = write(sv[1], data + off, size - off);
    if (n <= 0) break;
    off += size_t(n);
  }
  shutdown(sv[1], SHUT_WR);  // the server has said all it will say

  RQExporterParameters parms;
  RQEMailExporter* m = RQCNEW(RQEMailExporter, "RQEMailExporter", &parms);
  NET1_Endpoint ep = nullptr;
  if (m == nullptr || m->initInstance() != RQX_Success || hostfw_net1_adopt(sv[0], &ep) != 0) {
    delete m;
    close(sv[0]);
    close(sv[1]);
    return 0;
  }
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
        rc = m->sendServer("X\r\n", -1, small, sizeof small, 0, "", nullptr);
        break;
    }
  }
  delete m;  // drops the endpoint
  close(sv[1]);
  return 0;
}
