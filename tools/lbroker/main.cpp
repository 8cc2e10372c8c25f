// zwx_lbroker: the location broker service on the stand-in RPC runtime.
//
//   zwx_lbroker [--listen ADDRESSES] [--entry IFUUID,ANNOTATION,ADDRESS[,OBJUUID]]...
//               [--seconds N]
//
// ADDRESSES defaults to "ip:127.0.0.1[0];ip.pipe:127.0.0.1[0]" (port 0: any free port).
// UUIDs are in the NCS text form; ADDRESS is "family:host[port]". Prints
// "LBROKER READY <bound addresses>" on stdout once it serves, and runs until SIGTERM or
// SIGINT, or for N seconds. Entries can also be registered and removed over the wire.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "ncs_rpc.h"

namespace {

void usage() {
  fprintf(stderr,
          "usage: zwx_lbroker [--listen ADDRESSES] [--entry IFUUID,ANNOTATION,ADDRESS[,OBJUUID]]"
          "... [--seconds N]\n");
}

// IFUUID,ANNOTATION,ADDRESS[,OBJUUID]
bool parseEntry(const std::string& arg, lb_entry_t* e, std::string* why) {
  memset(e, 0, sizeof *e);
  size_t c1 = arg.find(',');
  size_t c2 = c1 == std::string::npos ? c1 : arg.find(',', c1 + 1);
  if (c2 == std::string::npos) {
    *why = "expected IFUUID,ANNOTATION,ADDRESS";
    return false;
  }
  size_t c3 = arg.find(',', c2 + 1);
  std::string ifText = arg.substr(0, c1);
  std::string annotation = arg.substr(c1 + 1, c2 - c1 - 1);
  std::string addr = arg.substr(c2 + 1, c3 == std::string::npos ? std::string::npos : c3 - c2 - 1);
  uint32_t st = 0;
  uuid__decode(ifText.c_str(), &e->obj_interface, &st);
  if (st != RPC_S_OK) {
    *why = "bad interface UUID";
    return false;
  }
  if (c3 != std::string::npos) {
    uuid__decode(arg.substr(c3 + 1).c_str(), &e->object, &st);
    if (st != RPC_S_OK) {
      *why = "bad object UUID";
      return false;
    }
  }
  if (annotation.size() >= LB_ANNOTATION_LEN) {
    *why = "annotation longer than 63 characters";
    return false;
  }
  memcpy(e->annotation, annotation.c_str(), annotation.size() + 1);
  e->saddr_len = sizeof e->saddr;
  socket__from_name(0, addr.c_str(), uint32_t(addr.size()), 0, &e->saddr, &e->saddr_len, &st);
  if (st != RPC_S_OK) {
    *why = "bad address";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listenOn = "ip:127.0.0.1[0];ip.pipe:127.0.0.1[0]";
  long seconds = 0;

  // Signals are taken synchronously; block them before any thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  uint32_t st = 0;
  hostfw_lb_server_register(&st);
  if (st != RPC_S_OK) {
    fprintf(stderr, "zwx_lbroker: cannot register the broker interface (0x%08X)\n", st);
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    std::string v = argv[++i];
    if (a == "--listen") {
      listenOn = v;
    } else if (a == "--seconds") {
      char* end = nullptr;
      seconds = strtol(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || seconds < 0) {
        usage();
        return 2;
      }
    } else if (a == "--entry") {
      lb_entry_t e;
      std::string why;
      if (!parseEntry(v, &e, &why)) {
        fprintf(stderr, "zwx_lbroker: --entry %s: %s\n", v.c_str(), why.c_str());
        return 2;
      }
      hostfw_lb_server_add(&e, &st);
      if (st != RPC_S_OK) {
        fprintf(stderr, "zwx_lbroker: --entry %s: status 0x%08X\n", v.c_str(), st);
        return 2;
      }
    } else {
      usage();
      return 2;
    }
  }

  char bound[512];
  int r = hostfw_rpc_listen(listenOn.c_str(), bound, sizeof bound);
  if (r != 0) {
    fprintf(stderr, "zwx_lbroker: cannot listen on %s (0x%08X)\n", listenOn.c_str(), unsigned(r));
    return 1;
  }
  printf("LBROKER READY %s\n", bound);
  fflush(stdout);

  timespec limit{seconds, 0};
  for (;;) {
    int sig = seconds > 0 ? sigtimedwait(&stopSignals, nullptr, &limit)
                          : sigwaitinfo(&stopSignals, nullptr);
    if (sig > 0 || (sig < 0 && errno == EAGAIN)) break;  // a stop signal, or time is up
  }
  hostfw_rpc_stop();
  return 0;
}
