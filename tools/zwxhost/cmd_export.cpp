// Export commands of the host driver: a direct export, roll-off and pure-event reports, the
// worker's completions, and shutdown.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostfw/trc1.h"
#include "tools/zwxhost/commands.h"
#include "tools/zwxhost/options.h"
#include "zwx_client.h"

namespace {

// The arguments of an export request, from --name value pairs.
struct ExportArgs {
  // Text fields stay null when their option is absent, and that null is passed on to the library
  // as it is; only notify goes through hostNotify first.
  unsigned options = 0;
  const char* hist = nullptr;
  const char* meta = nullptr;
  const char* rename = nullptr;
  const char* appl = nullptr;
  const char* table = nullptr;
  const char* datasource = nullptr;
  const char* object = nullptr;
  const char* node = nullptr;
  const char* parms = nullptr;
  const char* user = nullptr;
  const char* route = nullptr;
  const char* notify = nullptr;
  bool noNotify = false;
  const char* lbhost = nullptr;
  const char* msvr = nullptr;

  // The entry points take char* although the arguments are held as const. This only casts, so the
  // library receives the very pointer held here, not a copy.
  char* c(const char* s) const { return const_cast<char*>(s); }
};

#define EXPORT_ARGS \
    "\n      ARGS: [--options HEX] --hist FILE --table T [--appl A] [--meta F] [--rename F|NO] [--object O]\n" \
    "        [--node N] [--parms P] [--ds DS] [--user U] [--route R] [--notify N|--no-notify]\n" \
    "        [--lbhost H] [--msvr M]   (notify defaults to the listener's addresses)"

// Parses argv[first..argc); false (with a message) on an unknown or incomplete option.
bool parseExportArgs(HostContext& host, int argc, char** argv, int first, ExportArgs* a) {
  // Each entry binds an option name to the address of a field in *a, so the parser fills the
  // caller's struct directly.
  std::vector<TextOpt> texts = {
      {"--hist", &a->hist},     {"--meta", &a->meta},     {"--rename", &a->rename},
      {"--appl", &a->appl},     {"--table", &a->table},   {"--ds", &a->datasource},
      {"--object", &a->object}, {"--node", &a->node},     {"--parms", &a->parms},
      {"--user", &a->user},     {"--route", &a->route},   {"--notify", &a->notify},
      {"--lbhost", &a->lbhost}, {"--msvr", &a->msvr}};
  if (!parseHostOptions(argc, argv, first, texts, {{"--no-notify", &a->noNotify}}, &a->options))
    return false;
  // Done after the whole line is parsed, since --notify and --no-notify may come in either order
  // and both are needed to settle the value.
  a->notify = hostNotify(host, a->notify, a->noNotify);
  return true;
}

// These three types must match the library's functions exactly. Entry points are looked up by name
// as strings, so the compiler cannot catch a wrong parameter list.
typedef RQX_Status (*ExportFn)(unsigned, char*, char*, char*, char*, char*, char*, char*, char*,
                               char*, char*, char*, char*, char*, char*);
typedef RQX_Status (*ThreadFn)(unsigned, unsigned, char*, char*, char*, char*, char*, char*,
                               char*, char*, char*, char*, char*, char*, char*, char*,
                               int32_t*);
// Takes one more leading unsigned than ThreadFn, ahead of the options word.
typedef RQX_Status (*EventFn)(unsigned, unsigned, unsigned, char*, char*, char*, char*, char*,
                              char*, char*, char*, char*, char*, char*, char*, char*, char*,
                              int32_t*);

// The fourteen texts are all char*, so two swapped arguments would still compile; keep them in the
// order of ExportArgs.
RQX_Status callExport(ExportFn fn, const ExportArgs& a) {
  return fn(a.options, a.c(a.hist), a.c(a.meta), a.c(a.rename), a.c(a.appl), a.c(a.table),
            a.c(a.datasource), a.c(a.object), a.c(a.node), a.c(a.parms), a.c(a.user),
            a.c(a.route), a.c(a.notify), a.c(a.lbhost), a.c(a.msvr));
}

int runExport(HostContext& host, int argc, char** argv) {
  ExportArgs a;
  if (!parseExportArgs(host, argc, argv, 1, &a)) return 2;
  auto fn = host.entry<ExportFn>("ZWX_ExportHistory");
  if (fn == nullptr) return 2;
  printf("exporting %s (history file %s)\n", a.table ? a.table : "NULL", a.hist ? a.hist : "NULL");
  // Flushed so that this line is out before the export starts, even if stdout is buffered and the
  // call blocks or ends the process.
  fflush(stdout);
  return host.report("ZWX_ExportHistory", callExport(fn, a));
}
ZWXHOST_COMMAND(exportCmd, "export", "export ARGS  (ZWX_ExportHistory now)" EXPORT_ARGS,
                runExport);

// N threads call ZWX_ExportHistory at the same moment.
int runExportParallel(HostContext& host, int argc, char** argv) {
  if (argc < 2) return 2;
  int n = atoi(argv[1]);
  ExportArgs a;
  // atoi gives 0 for text that is not a number, so such a count is rejected here along with zero
  // and negative ones.
  if (n < 1 || !parseExportArgs(host, argc, argv, 2, &a)) return 2;
  auto fn = host.entry<ExportFn>("ZWX_ExportHistory");
  if (fn == nullptr) return 2;
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  // Sized before any thread starts. Each thread writes only its own element, so the results need
  // no lock and the vector never reallocates under them.
  std::vector<RQX_Status> results(static_cast<size_t>(n));
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t)
    threads.emplace_back([&, t] {
      {
        // A start gate: with N = 3, the first two threads wait at ready 1 and 2, and the third
        // raises it to 3 and wakes them. The inner scope drops the lock before the export; holding
        // it longer would run the calls one after another.
        std::unique_lock<std::mutex> l(mu);
        ++ready;
        cv.notify_all();
        cv.wait(l, [&] { return ready == n; });
      }
      results[static_cast<size_t>(t)] = callExport(fn, a);
    });
  // The threads use this function's locals by reference, so all must be joined before the results
  // are read or the function returns.
  for (auto& th : threads) th.join();
  // The highest report code becomes the command's result, so one failing thread is not hidden by a
  // later success.
  int worst = 0;
  for (int t = 0; t < n; ++t) {
    char call[64];
    snprintf(call, sizeof call, "ZWX_ExportHistory[thread %d]", t + 1);
    int rc = host.report(call, results[static_cast<size_t>(t)]);
    if (rc > worst) worst = rc;
  }
  return worst;
}
ZWXHOST_COMMAND(exportParallel, "export-parallel",
                "export-parallel N ARGS  (N threads call ZWX_ExportHistory at once)",
                runExportParallel);

// Reports a roll-off or new rows through the entry point NAME, whose leading arguments are
// LEAD, and prints the table's last export status.
template <typename Fn, typename... Lead>
int reportQueued(HostContext& host, const char* name, const ExportArgs& a, Lead... lead) {
  // Fn is named by the caller and Lead is deduced, so one body serves both entry points, which
  // differ only in the unsigneds before the options.
  auto fn = host.entry<Fn>(name);
  if (fn == nullptr) return 2;
  // Starts at -1, so that value is what gets printed if the call leaves the word unwritten.
  int32_t last = -1;  // the host reads the status word as a plain integer
  RQX_Status s = fn(lead..., a.options, a.c(a.hist), a.c(a.meta), a.c(a.rename), a.c(a.appl),
                    a.c(a.table), a.c(a.datasource), a.c(a.object), a.c(a.node), a.c(a.parms),
                    a.c(a.user), a.c(a.route), a.c(a.notify), a.c(a.lbhost), a.c(a.msvr), &last);
  int rc = host.report(name, s);
  printf("  last export status of %s: %d\n", a.table ? a.table : "NULL", static_cast<int>(last));
  return rc;
}

int runRolloff(HostContext& host, int argc, char** argv) {
  if (argc < 2) return 2;
  unsigned trigger = static_cast<unsigned>(strtoul(argv[1], nullptr, 10));
  ExportArgs a;
  if (!parseExportArgs(host, argc, argv, 2, &a)) return 2;
  return reportQueued<ThreadFn>(host, "ZWX_ExportHistoryThread", a, trigger);
}
ZWXHOST_COMMAND(rolloffCmd, "rolloff",
                "rolloff TRIGGER ARGS  (report one roll-off: ZWX_ExportHistoryThread)",
                runRolloff);

int runEvent(HostContext& host, int argc, char** argv) {
  if (argc < 2) return 2;
  unsigned rows = static_cast<unsigned>(strtoul(argv[1], nullptr, 10));
  ExportArgs a;
  if (!parseExportArgs(host, argc, argv, 2, &a)) return 2;
  // The 0u fills the second leading unsigned of EventFn; without it the options word would land in
  // that place.
  return reportQueued<EventFn>(host, "ZWX_ExportHistoryThreadEVT", a, rows, 0u);
}
ZWXHOST_COMMAND(eventCmd, "event",
                "event ROWS ARGS  (report new rows of a pure-event table: "
                "ZWX_ExportHistoryThreadEVT)",
                runEvent);

int runShutdown(HostContext& host, int, char**) {
  auto fn = host.entry<int (*)()>("ZWX_Client_Shutdown");
  if (fn == nullptr) return 2;
  return host.report("ZWX_Client_Shutdown", fn());
}
ZWXHOST_COMMAND(shutdownCmd, "shutdown", "shutdown  (ZWX_Client_Shutdown)", runShutdown);

int runSleep(HostContext&, int argc, char** argv) {
  if (argc < 2) return 2;
  // Fractions work: 0.25 becomes 250000 microseconds.
  usleep(static_cast<useconds_t>(atof(argv[1]) * 1e6));
  return 0;
}
ZWXHOST_COMMAND(sleepCmd, "sleep", "sleep SECONDS", runSleep);

// ---- the worker's completions, read from the library's trace ------------------------------
//
// The host framework's trace facility is the host's: the driver sees every trace line, passes
// it on where the framework would have written it, and counts the worker's "returned final
// status" lines.
struct WorkerWatch {
  // Guards statuses. The out stream is not covered by it: it is set once, before the sink is
  // installed, and only read afterwards.
  std::mutex mu;
  std::condition_variable cv;
  // Final statuses in order of arrival. Nothing removes them, so a wait counts from the start of
  // the process, not from the previous wait.
  std::vector<int> statuses;
  FILE* out = nullptr;
};
WorkerWatch& watch() {
  // Built on first use, which lets the initializer of kInstallSink call this before main, and
  // never deleted, so a trace line during exit still finds a live object.
  static WorkerWatch* w = new WorkerWatch;  // lives as long as the library's threads
  return *w;
}

void traceSink(const char* unit, const char* line, void*) {
  WorkerWatch& w = watch();
  if (w.out != nullptr) {
    fprintf(w.out, "%s: %s\n", unit, line);
    fflush(w.out);
  }
  // The trailing space puts the number right after the match: a line ending in "final status 4"
  // records 4.
  const char* key = "ZWX_ExportHistory returned final status ";
  const char* at = strstr(line, key);
  if (at != nullptr) {
    std::lock_guard<std::mutex> g(w.mu);
    w.statuses.push_back(atoi(at + strlen(key)));
    w.cv.notify_all();
  }
}

// Runs during static initialization, so the sink is in place before main runs a command.
const int kInstallSink = [] {
  WorkerWatch& w = watch();
  const char* file = getenv("HOSTFW_TRACE_FILE");
  w.out = stderr;
  if (file != nullptr && *file) {
    // Created private, as the framework creates its trace file.
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) w.out = fdopen(fd, "a");
  }
  // Falls back to stderr if the stream could not be made; a failed open has already left stderr in
  // place.
  if (w.out == nullptr) w.out = stderr;
  std::string levels = getenv("HOSTFW_TRACE") ? getenv("HOSTFW_TRACE") : "*=0x80";
  // A setting that already names zwxstat is left alone. Otherwise its level is added, so the
  // default becomes "*=0x80,zwxstat=0x90".
  if (levels.find("zwxstat") == std::string::npos) levels += ",zwxstat=0x90";
  hostfw_trace_configure(levels.c_str());
  // Installed last, because traceSink reads w.out without a lock and may be called from now on.
  hostfw_trace_set_sink(traceSink, nullptr);
  return 0;
}();

int runWaitWorker(HostContext& host, int argc, char** argv) {
  if (argc < 2) return 2;
  size_t n = static_cast<size_t>(atoi(argv[1]));
  int seconds = argc > 2 ? atoi(argv[2]) : 60;
  WorkerWatch& w = watch();
  std::unique_lock<std::mutex> l(w.mu);
  // The predicate is tested before sleeping, so completions that arrived earlier count and the
  // wait may end at once. The result is false only if fewer than n have arrived when the time is
  // up.
  bool done = w.cv.wait_for(l, std::chrono::seconds(seconds),
                            [&] { return w.statuses.size() >= n; });
  // Copied under the lock, so the sink can go on recording completions while the results are
  // printed.
  std::vector<int> seen = w.statuses;
  l.unlock();
  if (!done) {
    printf("worker: %zu of %zu exports ended within %d s\n", seen.size(), n, seconds);
    return 1;
  }
  int worst = 0;
  // Reports the first n completions only, even if more have arrived.
  for (size_t i = 0; i < n; ++i) {
    char call[64];
    snprintf(call, sizeof call, "worker export %zu", i + 1);
    int rc = host.report(call, seen[i]);
    if (rc > worst) worst = rc;
  }
  return worst;
}
ZWXHOST_COMMAND(waitWorker, "wait-worker",
                "wait-worker N [SECONDS]  (wait until the worker has ended N exports)",
                runWaitWorker);

}  // namespace
