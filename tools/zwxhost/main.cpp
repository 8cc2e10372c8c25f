// zwxhost: plays the monitoring host. It loads libzwx.so with dlopen, serves the callback
// listener when asked, and runs commands, each calling entry points through dlvsym at
// version_1.0 and printing every call's status.
//
//   zwxhost [--lib PATH] [--listen [ADDRS]] COMMAND ARGS... [+ COMMAND ARGS...]...
//
// Commands run in order in one process (the client starts once per process); "+" separates
// them. "zwxhost help" lists the commands.
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hostfw/ncs_rpc.h"
#include "tools/zwxhost/commands.h"

namespace {

std::vector<const HostCommand*>& registry() {
  static std::vector<const HostCommand*> commands;
  return commands;
}

struct StatusName {
  int value;
  const char* name;
};
const StatusName kNames[] = {
    {0, "RQX_Success"},           {1, "RQX_InvalidParameter"},  {3, "RQX_NoMemory"},
    {4, "RQX_InternalError"},     {8, "RQX_ConnectionFailed"},  {10, "RQX_EmailSendFailed"},
    {23, "RQX_InvalidParameterFormat"}, {25, "RQX_MetafileFormatError"},
    {26, "RQX_MetafileNotfound"}, {29, "RQX_HistoryIOError"},   {30, "RQX_HistoryFileNotfound"},
    {32, "RQX_SocketIOError"},    {43, "RQX_SocketBufferOverflow"}, {49, "RQX_RPCError"},
    {52, "RQX_NoObjectResolution"}, {53, "RQX_ServerDied"},     {72, "RQX_ExportLimitReached"},
    {75, "RQX_InitializationFailed"}, {90, "RQX_NotFound"},     {100, "RQX_ExportInProgress"},
    {101, "RQX_NoRowsExported"},  {102, "RQX_ClientShutdown"},  {219, "RQX_DBError"},
    {226, "RQX_RenameDisabled"},  {227, "RQX_HistSizeExceeded"},
};

int usage() {
  fprintf(stderr,
          "usage: zwxhost [--lib PATH] [--listen [ADDRS]] COMMAND ARGS... [+ COMMAND ...]\n");
  printHostCommands();
  return 2;
}

}  // namespace

void registerHostCommand(const HostCommand* command) { registry().push_back(command); }

const HostCommand* findHostCommand(const char* name) {
  for (const HostCommand* c : registry())
    if (strcmp(c->name, name) == 0) return c;
  return nullptr;
}

void printHostCommands() {
  fprintf(stderr, "commands:\n");
  for (const HostCommand* c : registry()) fprintf(stderr, "  %s\n", c->usage);
}

const char* hostStatusName(int status) {
  for (const StatusName& n : kNames)
    if (n.value == status) return n.name;
  return "UNKNOWN";
}

void* HostContext::symbol(const char* name) {
  void* p = library != nullptr ? dlvsym(library, name, "version_1.0") : nullptr;
  if (p == nullptr) fprintf(stderr, "zwxhost: %s@version_1.0 not found in %s\n", name,
                            libraryPath.c_str());
  return p;
}

int HostContext::report(const char* call, int status) {
  printf("%s: status %d (%s)\n", call, status, hostStatusName(status));
  fflush(stdout);
  return status == 0 ? 0 : 1;
}

bool HostContext::listen(const char* addresses) {
  if (!notify.empty()) return true;
  char bound[512] = "";
  int rc = hostfw_rpc_listen(addresses, bound, sizeof bound);
  if (rc != 0) {
    fprintf(stderr, "zwxhost: cannot listen on %s (status 0x%x)\n", addresses,
            static_cast<unsigned>(rc));
    return false;
  }
  notify = bound;
  printf("listening for callbacks on %s\n", bound);
  fflush(stdout);
  return true;
}

int main(int argc, char** argv) {
  HostContext host;
  host.libraryPath = ZWXHOST_DEFAULT_LIB;
  const char* listenOn = nullptr;
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
    if (strcmp(argv[i], "--lib") == 0 && i + 1 < argc) {
      host.libraryPath = argv[++i];
    } else if (strcmp(argv[i], "--listen") == 0) {
      listenOn = "ip:127.0.0.1[0];ip.pipe:127.0.0.1[0]";
      if (i + 1 < argc && strchr(argv[i + 1], ':') != nullptr) listenOn = argv[++i];
    } else {
      return usage();
    }
  }
  if (i >= argc || strcmp(argv[i], "help") == 0) return usage();

  // RTLD_NODELETE: the library's threads outlive any unload.
  host.library = dlopen(host.libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (host.library == nullptr) {
    fprintf(stderr, "zwxhost: cannot load %s: %s\n", host.libraryPath.c_str(), dlerror());
    return 2;
  }
  if (listenOn != nullptr && !host.listen(listenOn)) return 2;

  int worst = 0;
  while (i < argc) {
    int end = i;
    while (end < argc && strcmp(argv[end], "+") != 0) ++end;
    const HostCommand* c = findHostCommand(argv[i]);
    if (c == nullptr) {
      fprintf(stderr, "zwxhost: unknown command %s\n", argv[i]);
      return usage();
    }
    int rc = c->run(host, end - i, argv + i);
    if (rc == 2) return 2;
    if (rc > worst) worst = rc;
    i = end + 1;
  }
  // The library's threads run on: end the process without running static destructors
  // under them, as a host that is done would.
  if (!host.notify.empty()) hostfw_rpc_stop();
  fflush(nullptr);
  _exit(worst);
}
