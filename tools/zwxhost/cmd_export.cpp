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
  // Holds pointers, not text: copying the struct into a step copies the pointers alone, so the
  // strings must outlive the step. An option not given stays null and is passed on as null.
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

  // Drops const because the entry points take plain char* parameters; a null stays null.
  char* c(const char* s) const { return const_cast<char*>(s); }
};

// A macro of string literals, so the compiler can join it to the usage text written just before it
// in ZWXHOST_COMMAND.
#define EXPORT_ARGS \
    "\n      ARGS: [--options HEX] --hist FILE --table T [--appl A] [--meta F] [--rename F|NO] [--object O]\n" \
    "        [--node N] [--parms P] [--ds DS] [--user U] [--route R] [--notify N|--no-notify]\n" \
    "        [--lbhost H] [--msvr M]   (notify defaults to the listener's addresses: exports\n" \
    "        need the callback listener, zwxhost --listen)"

// Parses argv[first..argc) of the command; false (with a message) on a bad option.
bool parseExportArgs(const char* command, int argc, char** argv, int first, ExportArgs* a) {
  // Each entry ties an option name to the address of the field that receives its value; a new
  // option needs both a field and an entry here.
  std::vector<TextOpt> texts = {
      {"--hist", &a->hist},     {"--meta", &a->meta},     {"--rename", &a->rename},
      {"--appl", &a->appl},     {"--table", &a->table},   {"--ds", &a->datasource},
      {"--object", &a->object}, {"--node", &a->node},     {"--parms", &a->parms},
      {"--user", &a->user},     {"--route", &a->route},   {"--notify", &a->notify},
      {"--lbhost", &a->lbhost}, {"--msvr", &a->msvr}};
  return parseHostOptions(command, argc, argv, first, texts, {{"--no-notify", &a->noNotify}},
                          &a->options);
}

// The export arguments with the notify addresses the call is given.
ExportArgs resolved(HostContext& host, ExportArgs a) {
  // The struct arrives by value, so the step's own parsed copy keeps what the user typed while
  // this one gets the address to use. A null address is recorded in the host, since that export
  // has nobody to tell.
  a.notify = hostNotify(host, a.notify, a.noNotify);
  if (a.notify == nullptr) host.exportedUnheard = true;
  return a;
}

// These three types must match the library's parameter order exactly. The fourteen strings share
// one type, so swapping two of them still compiles and silently sends the wrong value.
typedef RQX_Status (*ExportFn)(unsigned, char*, char*, char*, char*, char*, char*, char*, char*,
                               char*, char*, char*, char*, char*, char*);
// Differs from ExportFn by one leading number before the options and by the status pointer at the
// end.
typedef RQX_Status (*ThreadFn)(unsigned, unsigned, char*, char*, char*, char*, char*, char*,
                               char*, char*, char*, char*, char*, char*, char*, char*,
                               int32_t*);
// Takes two leading numbers before the options, then the same strings and status pointer as
// ThreadFn.
typedef RQX_Status (*EventFn)(unsigned, unsigned, unsigned, char*, char*, char*, char*, char*,
                              char*, char*, char*, char*, char*, char*, char*, char*, char*,
                              int32_t*);

// Spreads the struct over the parameters in the library's order. It only reads the struct, so the
// threads of export-parallel can share one.
RQX_Status callExport(ExportFn fn, const ExportArgs& a) {
  return fn(a.options, a.c(a.hist), a.c(a.meta), a.c(a.rename), a.c(a.appl), a.c(a.table),
            a.c(a.datasource), a.c(a.object), a.c(a.node), a.c(a.parms), a.c(a.user),
            a.c(a.route), a.c(a.notify), a.c(a.lbhost), a.c(a.msvr));
}

// Works in two stages, like the other commands: arguments are checked now, and the returned step
// makes the library call when it is run. Bad arguments give back an empty step, so nothing is
// called.
HostStep parseExport(int argc, char** argv) {
  ExportArgs parsed;
  if (!parseExportArgs("export", argc, argv, 1, &parsed)) return {};
  return [parsed](HostContext& host) {
    auto fn = host.entry<ExportFn>("ZWX_ExportHistory");
    // Exit code 2 stands for an entry point that could not be obtained, apart from the codes that
    // come from reporting a status.
    if (fn == nullptr) return 2;
    ExportArgs a = resolved(host, parsed);
    // The null check is needed because printf has undefined behaviour when %s is given a null
    // pointer.
    printf("exporting %s (history file %s)\n", a.table ? a.table : "NULL",
           a.hist ? a.hist : "NULL");
    // Pushes the line out before the call, so it is not left in the buffer while the export runs.
    fflush(stdout);
    return host.reportExport("ZWX_ExportHistory", callExport(fn, a), a.notify);
  };
}
ZWXHOST_COMMAND(exportCmd, "export", "export ARGS  (ZWX_ExportHistory now)" EXPORT_ARGS,
                parseExport);

// N threads call ZWX_ExportHistory at the same moment.
HostStep parseExportParallel(int argc, char** argv) {
  unsigned long n = 0;
  if (argc < 2) return hostArgError("export-parallel needs N, the number of threads");
  // N is bounded because each unit becomes a real thread; zero is turned away separately below.
  if (!hostUnsigned("export-parallel", "N", argv[1], 256, &n)) return {};
  if (n < 1) return hostArgError("export-parallel: N must be at least 1");
  ExportArgs parsed;
  if (!parseExportArgs("export-parallel", argc, argv, 2, &parsed)) return {};
  return [parsed, n](HostContext& host) {
    auto fn = host.entry<ExportFn>("ZWX_ExportHistory");
    if (fn == nullptr) return 2;
    // Resolved once before the threads start, so they all use the same notify address and the host
    // record is touched by one thread.
    ExportArgs a = resolved(host, parsed);
    std::mutex mu;
    std::condition_variable cv;
    size_t ready = 0;
    // Sized in full before a thread starts: each thread writes only its own slot, so no lock is
    // needed and the vector never moves.
    std::vector<RQX_Status> results(n);
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it; everything else is by reference
    // and stays valid because the threads are joined before the step returns.
    for (size_t t = 0; t < n; ++t)
      threads.emplace_back([&, t] {
        {
          std::unique_lock<std::mutex> l(mu);
          ++ready;
          cv.notify_all();
          // A starting gate: with n = 4 the first three threads sleep here, and the fourth makes
          // ready equal to n and wakes them. The count never goes down, so a late waker still
          // passes.
          cv.wait(l, [&] { return ready == n; });
        }
        // Runs after the lock's scope has ended; holding mu here would make the exports run one
        // after another.
        results[t] = callExport(fn, a);
      });
    // Results may be read only after the joins, which also make the threads' writes visible here.
    for (auto& th : threads) th.join();
    // The step ends with the highest code: 0, 2 and 1 give 2.
    int worst = 0;
    for (size_t t = 0; t < n; ++t) {
      char call[64];
      snprintf(call, sizeof call, "ZWX_ExportHistory[thread %zu]", t + 1);
      int rc = host.reportExport(call, results[t], a.notify);
      if (rc > worst) worst = rc;
    }
    return worst;
  };
}
ZWXHOST_COMMAND(exportParallel, "export-parallel",
                "export-parallel N ARGS  (N threads call ZWX_ExportHistory at once)",
                parseExportParallel);

// Reports a roll-off or new rows through the entry point NAME, whose leading arguments are
// LEAD, and prints the table's last export status.
template <typename Fn, typename... Lead>
int reportQueued(HostContext& host, const char* name, const ExportArgs& parsed, Lead... lead) {
  // Fn is named by the caller and Lead is deduced. For "event 5" the call begins fn(5, 0, options,
  // hist, ...), so the number of leading values must fit Fn.
  auto fn = host.entry<Fn>(name);
  if (fn == nullptr) return 2;
  ExportArgs a = resolved(host, parsed);
  // Preset to -1, so a call that stores nothing prints -1 and not an indeterminate value.
  int32_t last = -1;  // the host reads the status word as a plain integer
  RQX_Status s = fn(lead..., a.options, a.c(a.hist), a.c(a.meta), a.c(a.rename), a.c(a.appl),
                    a.c(a.table), a.c(a.datasource), a.c(a.object), a.c(a.node), a.c(a.parms),
                    a.c(a.user), a.c(a.route), a.c(a.notify), a.c(a.lbhost), a.c(a.msvr), &last);
  // The exit code comes from this call's status alone; the last export status is only printed.
  int rc = host.reportExport(name, s, a.notify);
  printf("  last export status of %s: %d (%s)\n", a.table ? a.table : "NULL",
         static_cast<int>(last), hostStatusName(last));
  fflush(stdout);
  return rc;
}

// The leading count of a queued report (TRIGGER, ROWS) and the export arguments after it.
bool parseQueued(const char* command, const char* what, int argc, char** argv,
                 unsigned long* count, ExportArgs* a) {
  if (argc < 2) {
    hostArgError("%s needs %s", command, what);
    return false;
  }
  // The limit is the largest 32-bit value, which lets the callers narrow the count to unsigned
  // without loss. Options start at index 2, after the command name and the count.
  return hostUnsigned(command, what, argv[1], 0xFFFFFFFFul, count) &&
         parseExportArgs(command, argc, argv, 2, a);
}

HostStep parseRolloff(int argc, char** argv) {
  unsigned long trigger = 0;
  ExportArgs parsed;
  if (!parseQueued("rolloff", "TRIGGER", argc, argv, &trigger, &parsed)) return {};
  return [parsed, trigger](HostContext& host) {
    return reportQueued<ThreadFn>(host, "ZWX_ExportHistoryThread", parsed,
                                  static_cast<unsigned>(trigger));
  };
}
ZWXHOST_COMMAND(rolloffCmd, "rolloff",
                "rolloff TRIGGER ARGS  (report one roll-off: ZWX_ExportHistoryThread)",
                parseRolloff);

HostStep parseEvent(int argc, char** argv) {
  unsigned long rows = 0;
  ExportArgs parsed;
  if (!parseQueued("event", "ROWS", argc, argv, &rows, &parsed)) return {};
  return [parsed, rows](HostContext& host) {
    // The second leading number is fixed at 0; the u suffix makes it unsigned like the parameter
    // it fills.
    return reportQueued<EventFn>(host, "ZWX_ExportHistoryThreadEVT", parsed,
                                 static_cast<unsigned>(rows), 0u);
  };
}
ZWXHOST_COMMAND(eventCmd, "event",
                "event ROWS ARGS  (report new rows of a pure-event table: "
                "ZWX_ExportHistoryThreadEVT)",
                parseEvent);

HostStep parseShutdown(int argc, char** argv) {
  if (argc > 1) return hostArgError("shutdown: unexpected argument \"%s\"", argv[1]);
  return [](HostContext& host) {
    // The entry point takes no arguments and its int result is reported like any other status.
    auto fn = host.entry<int (*)()>("ZWX_Client_Shutdown");
    if (fn == nullptr) return 2;
    return host.report("ZWX_Client_Shutdown", fn());
  };
}
ZWXHOST_COMMAND(shutdownCmd, "shutdown", "shutdown  (ZWX_Client_Shutdown)", parseShutdown);

HostStep parseSleep(int argc, char** argv) {
  double seconds = 0;
  if (argc < 2) return hostArgError("sleep needs SECONDS");
  if (argc > 2) return hostArgError("sleep: unexpected argument \"%s\"", argv[2]);
  if (!hostSeconds("sleep", "SECONDS", argv[1], &seconds)) return {};
  return [seconds](HostContext&) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    // Splits whole seconds from the fraction: 1.25 becomes tv_sec 1 and tv_nsec 250000000.
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    // When a signal interrupts the sleep, nanosleep writes the time left back into ts, so the next
    // round sleeps only the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
    return 0;
  };
}
ZWXHOST_COMMAND(sleepCmd, "sleep", "sleep SECONDS", parseSleep);

// ---- the worker's completions, read from the library's trace ------------------------------
//
// The host framework's trace facility is the host's: the driver sees every trace line, passes
// it on where the framework would have written it, and counts the worker's "returned final
// status" lines.
struct WorkerWatch {
  // Guards statuses, which the sink appends to on whichever thread traces while wait-worker reads
  // it.
  std::mutex mu;
  std::condition_variable cv;
  // Final statuses in the order their lines arrived. Nothing removes entries, so the count runs
  // from the start of the process.
  std::vector<int> statuses;
  // Set by hostStartTrace before the sink is installed; the sink reads it without taking mu.
  FILE* out = nullptr;
};
WorkerWatch& watch() {
  // Never deleted, so no destructor takes the mutex away at exit while a thread may still be
  // tracing.
  static WorkerWatch* w = new WorkerWatch;  // lives as long as the library's threads
  return *w;
}

void traceSink(const char* unit, const char* line, void*) {
  WorkerWatch& w = watch();
  if (w.out != nullptr) {
    fprintf(w.out, "%s: %s\n", unit, line);
    fflush(w.out);
  }
  // Must match the library's wording, or wait-worker sees no completions and times out. The
  // trailing space puts the number right after the key: a line ending in "final status 12" stores
  // 12.
  const char* key = "ZWX_ExportHistory returned final status ";
  const char* at = strstr(line, key);
  if (at != nullptr) {
    std::lock_guard<std::mutex> g(w.mu);
    w.statuses.push_back(atoi(at + strlen(key)));
    w.cv.notify_all();
  }
}

// N counts all completions since the start, not since the last wait. After "wait-worker 2",
// waiting for one more export takes "wait-worker 3", which reports the first two again.
HostStep parseWaitWorker(int argc, char** argv) {
  unsigned long n = 0, seconds = 60;
  if (argc < 2) return hostArgError("wait-worker needs N, the number of exports");
  if (argc > 3) return hostArgError("wait-worker: unexpected argument \"%s\"", argv[3]);
  if (!hostUnsigned("wait-worker", "N", argv[1], 100000, &n)) return {};
  if (argc > 2 && !hostUnsigned("wait-worker", "SECONDS", argv[2], 86400, &seconds)) return {};
  return [n, seconds](HostContext& host) {
    WorkerWatch& w = watch();
    std::unique_lock<std::mutex> l(w.mu);
    // The condition is tested before sleeping, so exports that ended earlier count at once. The
    // wait releases mu, which lets the sink add entries.
    bool done = w.cv.wait_for(l, std::chrono::seconds(seconds),
                              [&] { return w.statuses.size() >= n; });
    // Copied so that the reporting below runs without the lock and does not hold up a thread in
    // the sink.
    std::vector<int> seen = w.statuses;
    l.unlock();
    if (!done) {
      printf("worker: %zu of %lu exports ended within %lu s\n", seen.size(), n, seconds);
      return 1;
    }
    int worst = 0;
    // Only the first n are reported, even if more have ended by now; done guarantees that seen has
    // at least n entries.
    for (size_t i = 0; i < n; ++i) {
      char call[64];
      snprintf(call, sizeof call, "worker export %zu", i + 1);
      int rc = host.report(call, seen[i]);
      host.hintListener(seen[i]);
      if (rc > worst) worst = rc;
    }
    return worst;
  };
}
ZWXHOST_COMMAND(waitWorker, "wait-worker",
                "wait-worker N [SECONDS]  (wait until the worker has ended N exports; "
                "SECONDS 60 if not given)",
                parseWaitWorker);

}  // namespace

// The output stream has to be chosen before the sink is installed, because from then on trace
// lines may arrive from other threads.
void hostStartTrace() {
  WorkerWatch& w = watch();
  const char* file = getenv("HOSTFW_TRACE_FILE");
  w.out = stderr;
  if (file != nullptr && *file) {
    // Created private, as the framework creates its trace file.
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // If open fails, stderr stays in place; if fdopen fails, out becomes null and the check below
    // restores stderr.
    if (fd >= 0) w.out = fdopen(fd, "a");
  }
  if (w.out == nullptr) w.out = stderr;
  std::string levels = getenv("HOSTFW_TRACE") ? getenv("HOSTFW_TRACE") : "*=0x80";
  // Adds a zwxstat level unless the user's setting already mentions one. With HOSTFW_TRACE unset
  // the result is "*=0x80,zwxstat=0x90".
  if (levels.find("zwxstat") == std::string::npos) levels += ",zwxstat=0x90";
  hostfw_trace_configure(levels.c_str());
  hostfw_trace_set_sink(traceSink, nullptr);
}
