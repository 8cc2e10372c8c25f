// The host driver's commands. Each command lives in a file of its own (cmd_*.cpp) and
// registers itself at start-up with ZWXHOST_COMMAND; main.cpp knows none of them by name.
//
//   static HostStep parseMine(int argc, char** argv) {
//     unsigned long n;
//     if (argc != 2) return hostArgError("mine needs N");
//     if (!hostUnsigned("mine", "N", argv[1], 100, &n)) return {};
//     return [n](HostContext& host) {
//       auto fn = host.entry<int (*)(unsigned)>("ZWX_Something");
//       if (fn == nullptr) return 2;
//       return host.report("ZWX_Something", fn(static_cast<unsigned>(n)));
//     };
//   }
//   ZWXHOST_COMMAND(mine, "mine", "mine N  (what it does)", parseMine);
//
// The whole command line is parsed before the library is loaded: a command checks every
// argument in its parse function (the option and number readers are in options.h) and only
// calls the library in the step it returns.
#ifndef ZWXHOST_COMMANDS_H
#define ZWXHOST_COMMANDS_H

#include <functional>
#include <string>

struct HostContext {
  void* library = nullptr;  // dlopen handle of libzwx.so
  std::string libraryPath;
  std::string notify;       // addresses the callback listener serves ("" when not listening)
  bool exportedUnheard = false;  // an export was asked for without notify addresses

  // An entry point of the library at version_1.0, or NULL (with a message) when missing.
  void* symbol(const char* name);
  template <class F>
  F entry(const char* name) {
    return reinterpret_cast<F>(symbol(name));
  }
  // Prints "<call>: status N (NAME)" and returns 0 for status 0, 1 otherwise.
  int report(const char* call, int status);
  // report() for an export call made with these notify addresses: one without any fails
  // with RQX_ConnectionFailed, which gets a line saying the listener is needed.
  int reportExport(const char* call, int status, const char* notify);
  // The line for a failed export when exports went without notify addresses.
  void hintListener(int status) const;
  // Starts the callback listener on the addresses (once; later calls keep the first).
  bool listen(const char* addresses = "ip:127.0.0.1[0];ip.pipe:127.0.0.1[0]");
};

// A command read from the command line, ready to run. It returns 0 when the call went as the
// host expected, 1 when the library reported a failure, 2 when the call could not be made.
typedef std::function<int(HostContext&)> HostStep;

struct HostCommand {
  const char* name;
  const char* usage;
  // Checks argv (argv[0] is the command name; argc counts it) and returns its step; on a
  // bad argument, one line on stderr and an empty step.
  HostStep (*parse)(int argc, char** argv);
};

// The registry of every linked command (kept in a function-local static: no order issues).
void registerHostCommand(const HostCommand* command);
const HostCommand* findHostCommand(const char* name);

// Prints "zwxhost: <message>" as one line on stderr and returns an empty step.
HostStep hostArgError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The enumerator name of a status in zwx_status.h ("UNKNOWN" for values without one).
const char* hostStatusName(int status);

// Sends the library's trace where the host framework would write it and watches it for the
// worker's completions; called once the command line has been read.
void hostStartTrace();

struct HostCommandRegistrar {
  explicit HostCommandRegistrar(const HostCommand* c) { registerHostCommand(c); }
};

#define ZWXHOST_COMMAND(ident, name, usage, fn)                       \
  static const HostCommand ident##_command = {name, usage, fn};       \
  static const HostCommandRegistrar ident##_registrar(&ident##_command)

#endif
