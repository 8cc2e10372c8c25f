// The host driver's commands. Each command lives in a file of its own (cmd_*.cpp) and
// registers itself at start-up with ZWXHOST_COMMAND; main.cpp knows none of them by name.
//
//   static int runMine(HostContext& host, int argc, char** argv) {
//     auto fn = host.entry<int (*)(unsigned)>("ZWX_Something");
//     if (fn == nullptr) return 2;
//     return host.report("ZWX_Something", fn(0));
//   }
//   ZWXHOST_COMMAND(mine, "mine", "mine ARG  (what it does)", runMine);
//
// argv[0] is the command name; argc counts it. A command returns 0 when the call went as
// the host expected, 1 when the library reported a failure, 2 for a usage error.
#ifndef ZWXHOST_COMMANDS_H
#define ZWXHOST_COMMANDS_H

#include <string>

struct HostContext {
  void* library = nullptr;  // dlopen handle of libzwx.so
  std::string libraryPath;
  std::string notify;       // addresses the callback listener serves ("" when not listening)

  // An entry point of the library at version_1.0, or NULL (with a message) when missing.
  void* symbol(const char* name);
  template <class F>
  F entry(const char* name) {
    return reinterpret_cast<F>(symbol(name));
  }
  // Prints "<call>: status N (NAME)" and returns 0 for status 0, 1 otherwise.
  int report(const char* call, int status);
  // Starts the callback listener on the addresses (once; later calls keep the first).
  bool listen(const char* addresses = "ip:127.0.0.1[0];ip.pipe:127.0.0.1[0]");
};

struct HostCommand {
  const char* name;
  const char* usage;
  int (*run)(HostContext& host, int argc, char** argv);
};

// The registry of every linked command (kept in a function-local static: no order issues).
void registerHostCommand(const HostCommand* command);
const HostCommand* findHostCommand(const char* name);
void printHostCommands();

// The enumerator name of a status ("UNKNOWN" for values without one).
const char* hostStatusName(int status);

struct HostCommandRegistrar {
  explicit HostCommandRegistrar(const HostCommand* c) { registerHostCommand(c); }
};

#define ZWXHOST_COMMAND(ident, name, usage, fn)                       \
  static const HostCommand ident##_command = {name, usage, fn};       \
  static const HostCommandRegistrar ident##_registrar(&ident##_command)

#endif
