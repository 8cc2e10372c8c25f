// zwxhost: plays the monitoring host. It loads libzwx.so with dlopen, serves the callback
// listener when asked, and runs commands, each calling entry points through dlvsym at
// version_1.0 and printing every call's status.
//
//   zwxhost [--lib PATH] [--listen [ADDRS]] COMMAND ARGS... [+ COMMAND ARGS...]...
//
// Commands run in order in one process (the client starts once per process); "+" separates
// them. The whole command line is checked before the library is loaded. "zwxhost --help"
// prints the usage.
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hostfw/ncs_rpc.h"
#include "tools/zwxhost/commands.h"
#include "zwx_status.h"

namespace {

const char kListenDefault[] = "ip:127.0.0.1[0];ip.pipe:127.0.0.1[0]";

std::vector<const HostCommand*>& registry() {
  static std::vector<const HostCommand*> commands;
  return commands;
}

int usage() {
  printf("usage: zwxhost [--lib PATH] [--listen [ADDRS]] COMMAND ARGS... [+ COMMAND ARGS...]...\n"
         "       zwxhost --help\n"
         "Loads the library with dlopen and runs the commands in order in one process; every\n"
         "call prints its status. The whole command line is checked before anything runs.\n"
         "  --lib PATH        the library to load (%s)\n"
         "  --listen [ADDRS]  serve the callback listener on ADDRS (%s);\n"
         "                    exports (export, export-parallel, rolloff, event) need it: without\n"
         "                    it (or --notify) they have no notify addresses and fail with\n"
         "                    status 8 (RQX_ConnectionFailed)\n"
         "exit status: 0 every call succeeded, 1 the library reported a failure, 2 a bad\n"
         "command line or a call that could not be made\n"
         "commands:\n",
         ZWXHOST_DEFAULT_LIB, kListenDefault);
  for (const HostCommand* c : registry()) printf("  %s\n", c->usage);
  return 0;
}

}  // namespace

void registerHostCommand(const HostCommand* command) { registry().push_back(command); }

const HostCommand* findHostCommand(const char* name) {
  for (const HostCommand* c : registry())
    if (strcmp(c->name, name) == 0) return c;
  return nullptr;
}

HostStep hostArgError(const char* format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  for (char* p = line; *p; ++p)
    if (*p == '\n') *p = ' ';  // one line, whatever the argument held
  fprintf(stderr, "zwxhost: %s\n", line);
  return HostStep();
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

int HostContext::reportExport(const char* call, int status, const char* addresses) {
  int rc = report(call, status);
  if (addresses == nullptr) hintListener(status);
  return rc;
}

void HostContext::hintListener(int status) const {
  if (status != RQX_ConnectionFailed || !exportedUnheard) return;
  fprintf(stderr,
          "zwxhost: the export had no notify addresses: exports need the callback listener "
          "(zwxhost --listen ...)\n");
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
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      return usage();
    } else if (strcmp(argv[i], "--lib") == 0) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        hostArgError("--lib needs a value");
        return 2;
      }
      host.libraryPath = argv[++i];
    } else if (strcmp(argv[i], "--listen") == 0) {
      listenOn = kListenDefault;
      if (i + 1 < argc && strchr(argv[i + 1], ':') != nullptr) listenOn = argv[++i];
    } else {
      hostArgError("unknown option %s (zwxhost --help shows the usage)", argv[i]);
      return 2;
    }
  }
  if (i >= argc) {
    hostArgError("no command given (zwxhost --help lists them)");
    return 2;
  }
  if (strcmp(argv[i], "help") == 0) return usage();

  // Every command is read and checked before the library is loaded.
  std::vector<HostStep> steps;
  while (i <= argc) {
    int end = i;
    while (end < argc && strcmp(argv[end], "+") != 0) ++end;
    if (end == i) {
      hostArgError("a command is missing %s \"+\"", i < argc ? "before" : "after");
      return 2;
    }
    const HostCommand* c = findHostCommand(argv[i]);
    if (c == nullptr) {
      hostArgError("unknown command %s (zwxhost --help lists them)", argv[i]);
      return 2;
    }
    HostStep step = c->parse(end - i, argv + i);
    if (!step) return 2;
    steps.push_back(step);
    if (end == argc) break;
    i = end + 1;
  }

  hostStartTrace();
  // RTLD_NODELETE: the library's threads outlive any unload.
  host.library = dlopen(host.libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (host.library == nullptr) {
    fprintf(stderr, "zwxhost: cannot load %s: %s\n", host.libraryPath.c_str(), dlerror());
    return 2;
  }
  if (listenOn != nullptr && !host.listen(listenOn)) return 2;

  int worst = 0;
  for (HostStep& step : steps) {
    int rc = step(host);
    if (rc == 2) {
      worst = 2;
      break;
    }
    if (rc > worst) worst = rc;
  }
  // The library's threads run on: end the process without running static destructors
  // under them, as a host that is done would.
  if (!host.notify.empty()) hostfw_rpc_stop();
  fflush(nullptr);
  _exit(worst);
}
