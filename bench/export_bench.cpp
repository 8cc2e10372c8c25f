// One table of 100,000 rows of a few hundred bytes exported end to end over UDP to the
// simulator, which stores them, beside the history pass alone over the same file and the same
// number of 32 KB calls alone against the same simulator. Each is repeated; prints the
// medians, rows per second and the ratio (pass time + calls time) / export time (goal: at
// least 0.8), then the export's peak resident memory for 100,000 and 1,000,000 rows, each
// measured in a child process of its own (goal: it does not grow with the file).
//
// Release build: cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
// Trace output goes to a file in the bench's temporary directory, never to the terminal.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/rq_exporter_parms.h"
#include "foundation/rq_global_parms.h"
#include "history/column_schema.h"
#include "history/rq_data_source.h"
#include "history/rq_exporter_configuration.h"
#include "history/rq_history_source.h"
#include "hostfw/ncs_rpc.h"
#include "proxy/rq_data_exporter_client.h"
#include "proxy/rq_db_exporter_client.h"
#include "proxy/zwx_export_callback.h"
#include "tools/histwriter/histwriter.h"
#include "tools/whsim/whsim_client.h"

namespace {

constexpr size_t kRows = 100000;
constexpr size_t kBigRows = 1000000;
constexpr int kRepetitions = 5;

histwriter::TableSpec benchTable() {
  std::vector<histwriter::UserColumn> cols;
  for (int i = 0; i < 8; ++i) {
    std::string n = "TEXT" + std::to_string(i);
    cols.push_back({n, "char", 40, "Text_" + std::to_string(i)});
  }
  cols.push_back({"VALUE", "int", 4, "Value"});
  cols.push_back({"COUNT", "int", 4, "Count"});
  return histwriter::hostTable("ZEXPB", "KBN", "Export_Bench", cols);
}

struct Env {
  std::string dir;
  std::string exe;
  histwriter::TableSpec table = benchTable();
  std::string notify;
  int rowSize = 0;
  bool ok = false;
};
Env g;

std::vector<double> exportSecs, passSecs, callSecs;
size_t exportBuffers = 0;

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Rows within the last hours, so that the trim after an export keeps them all and the same
// file can be exported again.
bool writeRows(const std::string& dir, size_t count, std::string* err) {
  const size_t chunk = 100000;
  std::string data;
  for (size_t done = 0; done < count; done += chunk) {
    histwriter::RowGen rg;
    rg.count = std::min(chunk, count - done);
    rg.startEpoch = static_cast<int64_t>(time(nullptr)) - 3 * 3600 +
                    static_cast<int64_t>(done / chunk) * 1000;
    // Many rows to a second, told apart by SAMPLES (which stays within its valid range);
    // each chunk a second of its own.
    rg.stepSeconds = 0;
    rg.samplesStart = 10;
    rg.seed = done + 1;
    std::vector<histwriter::Row> rows = histwriter::generateRows(g.table, rg);
    if (done == 0) {
      histwriter::Manifest m;
      if (!histwriter::writeHistory(dir, g.table, rows, {}, &m, err)) return false;
      if (count <= chunk) return true;
      if (!histwriter::readFile(dir + "/" + g.table.fileName(), &data, err)) return false;
    } else {
      for (const histwriter::Row& r : rows) data += r.bytes;
    }
  }
  return histwriter::writeFile(dir + "/" + g.table.fileName(), data, err);
}

// The process's client state: settings, the export list, the callback interface and the
// host's listener (its addresses are the notify list).
std::string startClient() {
  initGlobalParms(nullptr);
  TheGlobalParms->exportLimit = 2000000000;  // one pass for the whole table
  RQDataExporterClient::initRQDataExporterClient();
  initRPCClient();
  char buf[256] = {0};
  if (hostfw_rpc_listen("ip:127.0.0.1[0]", buf, sizeof buf) != 0) return std::string();
  return buf;
}

// A fresh progress store, so that every export starts at the start of history.
void resetProgress(const std::string& dir) {
  RQExporterConfiguration* old = TheConfigMgr.get();
  TheConfigMgr = nullptr;
  delete old;
  unlink((dir + "/zwxexp.cfg").c_str());
  TheConfigMgr = RQCNEW(RQExporterConfiguration, "RQExporterConfiguration", dir.c_str());
}

// One export job the way the direct export entry point runs it.
RQX_Status exportTable(const std::string& route, const std::string& notify, int* rowsOut) {
  RQExporterParameters* parms = RQCNEW(RQExporterParameters, "RQExporterParameters");
  RQDBExporterClient* e = RQCNEW(RQDBExporterClient, "RQDBExporterClient", parms);
  RQHistorySource* s = RQCNEW(RQHistorySource, "RQHistorySource", parms);
  RQX_Status st = RQX_NoMemory;
  int total = 0;
  if (parms != nullptr && e != nullptr && s != nullptr) {
    const histwriter::TableSpec& t = g.table;
    e->initInstance();
    s->initInstance();
    std::string dsn = "DSN1", user = "USER1", appl = t.appl, table = t.table;
    e->specifyTarget(&dsn[0], &user[0], nullptr, nullptr, &appl[0], &table[0]);
    std::string r = route, n = notify, origin = "NODE01";
    st = s->specifyConnectionParameters(t.fileName().c_str(), nullptr, nullptr, t.appl.c_str(),
                                        t.table.c_str(), t.object.c_str());
    if (st == RQX_Success)
      st = e->specifyRouteParameters(&r[0], &n[0], nullptr, nullptr, &origin[0]);
    if (st == RQX_Success) st = s->startSession(e, RQX_NativeFormat);
    if (st == RQX_Success) {
      int passes = 0;
      do {
        int rows = 0;
        st = e->routeExportRequest(s, RQX_NativeFormat, &rows);
        total += rows;
      } while (st == RQX_Success && (s->flags & RQ_DS_LIMIT_REACHED) != 0 && ++passes < 100000);
      s->endSession();
    }
  }
  delete s;
  delete e;
  delete parms;
  if (rowsOut != nullptr) *rowsOut = total;
  return st;
}

// The simulator: ZWX_WHSIM_BINARY, else the one built beside this bench.
std::string simBinary() {
  const char* env = getenv("ZWX_WHSIM_BINARY");
  if (env != nullptr && *env != '\0') return env;
  return g.exe.substr(0, g.exe.rfind('/')) + "/tools/whsim/zwx_whsim";
}

struct Sim {
  std::unique_ptr<whsim::WhsimProcess> proc;
  std::string db;
  bool start(const std::string& dir) {
    db = dir + "/whsim.db";
    for (const char* ext : {"", "-wal", "-shm"}) unlink((db + ext).c_str());
    proc.reset(new whsim::WhsimProcess());
    std::string why;
    std::string bin = simBinary();
    bool ok = proc->Start(bin, {"--db", db, "--listen", "ip:127.0.0.1[0]"}, &why);
    if (!ok) fprintf(stderr, "simulator: %s\n", why.c_str());
    return ok;
  }
  ~Sim() {
    if (proc) proc->Stop();
  }
};

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  char tmpl[] = "/tmp/zwxexportbench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  g.dir = tmpl;
  std::string err;
  uint64_t size = 0;
  if (!histwriter::writeAttributeFile(g.dir + "/kbn.atr", histwriter::catalogueEntries(g.table),
                                      &size, &err) ||
      !writeRows(g.dir, kRows, &err)) {
    fprintf(stderr, "setup: %s\n", err.c_str());
    return;
  }
  // The catalogue is built from ATTRLIB by the first object that needs it.
  setenv("ATTRLIB", g.dir.c_str(), 1);
  g.notify = startClient();
  rqTestSetHistoryPath(g.dir.c_str());
  resetProgress(g.dir);
  g.ok = !g.notify.empty();
}

void BM_Export(benchmark::State& state) {
  setup();
  if (!g.ok) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    state.PauseTiming();
    Sim sim;
    if (!sim.start(g.dir)) return state.SkipWithError("simulator did not start");
    resetProgress(g.dir);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    int rows = 0;
    RQX_Status st = exportTable(sim.proc->ipAddress(), g.notify, &rows);
    double secs = since(t0);
    hostfw_rpc_stats_t stats;
    hostfw_rpc_get_stats(&stats);
    state.counters["resends"] = static_cast<double>(stats.resends);
    state.PauseTiming();
    if (st != RQX_Success || rows != static_cast<int>(kRows))
      return state.SkipWithError("export failed");
    exportSecs.push_back(secs);
    state.ResumeTiming();
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

// The pass alone: open, read, filter and convert into 32768-byte buffers, as the export does
// up to its sends.
void BM_HistoryPassAlone(benchmark::State& state) {
  setup();
  if (!g.ok) return state.SkipWithError("setup failed");
  RQExporterParameters* parms = RQCNEW(RQExporterParameters, "RQExporterParameters");
  for (auto _ : state) {
    state.PauseTiming();
    resetProgress(g.dir);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    RQHistorySource* s = RQCNEW(RQHistorySource, "RQHistorySource", parms);
    const histwriter::TableSpec& t = g.table;
    size_t rows = 0, buffers = 0;
    if (s->specifyConnectionParameters(t.fileName().c_str(), nullptr, nullptr, t.appl.c_str(),
                                       t.table.c_str(), t.object.c_str()) == RQX_Success &&
        s->startSession(nullptr, RQX_NativeFormat) == RQX_Success) {
      ColumnSchema* schema = nullptr;
      if (s->open(&schema) == RQX_Success && s->openSource() == RQX_Success) {
        g.rowSize = static_cast<int>(schema->outRowLen);
        size_t perBuffer = 32768 / static_cast<size_t>(g.rowSize);
        std::vector<char> out(32768);
        char* pos = out.data();
        size_t in = 0;
        while (s->fetch() == RQX_Success) {
          RQX_Status f = s->filterRecord();
          if (f == RQX_EndOfData) break;
          if (f != RQX_Success) continue;
          if (schema->transferData(&pos) != RQX_Success) break;
          ++rows;
          if (++in == perBuffer) {
            benchmark::DoNotOptimize(out.data());
            pos = out.data();
            in = 0;
            ++buffers;
          }
        }
        s->closeSource();
        buffers += 1;  // the last one
      }
      s->endSession();
    }
    delete s;
    double secs = since(t0);
    if (rows != kRows) return state.SkipWithError("the pass did not deliver every row");
    passSecs.push_back(secs);
    exportBuffers = buffers;
  }
  delete parms;
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

// The calls alone: one request of the same row length, the export's number of buffers of
// whole rows (32 KB each, the last flagged) and the end of the request, against the same
// simulator, which stores the rows.
void BM_CallsAlone(benchmark::State& state) {
  setup();
  if (!g.ok || g.rowSize <= 0 || exportBuffers == 0)
    return state.SkipWithError("run the history pass first");
  const uint32_t perBuffer = 32768 / static_cast<uint32_t>(g.rowSize);
  std::string full(static_cast<size_t>(perBuffer) * static_cast<size_t>(g.rowSize), 'x');
  for (auto _ : state) {
    state.PauseTiming();
    Sim sim;
    if (!sim.start(g.dir)) return state.SkipWithError("simulator did not start");
    whsim::WhsimClient client(sim.proc->ipAddress());
    std::vector<whsim::PropertyRecord> props = {
        whsim::MakeProperty("Payload", "PAYLOAD", 452, static_cast<uint16_t>(g.rowSize))};
    whsim::CreateRequest req = whsim::MakeCreateRequest(
        whsim::kOpCreateV610, 1, g.notify.substr(0, g.notify.find(';')),
        static_cast<uint16_t>(g.rowSize), 1, props);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    whsim::CreateReply created;
    if (!client.Create(whsim::kOpCreateV610, req, &created).ok() || created.status != 0)
      return state.SkipWithError("create failed");
    size_t left = kRows;
    for (size_t b = 0; b < exportBuffers; ++b) {
      uint32_t rows = static_cast<uint32_t>(std::min<size_t>(perBuffer, left));
      left -= rows;
      bool last = b + 1 == exportBuffers;
      whsim::SendDataRequest send = whsim::MakeSendData(
          created.serverHandle, full.substr(0, static_cast<size_t>(rows) * g.rowSize), rows,
          last);
      whsim::StatusReply sr;
      if (!client.SendData(send, &sr).ok() || sr.status != 0)
        return state.SkipWithError("send failed");
    }
    whsim::StatusReply dr;
    if (!client.Destroy(created.serverHandle, &dr).ok()) return state.SkipWithError("destroy");
    callSecs.push_back(since(t0));
    hostfw_rpc_stats_t stats;
    hostfw_rpc_get_stats(&stats);
    state.counters["resends"] = static_cast<double>(stats.resends);
  }
}

BENCHMARK(BM_HistoryPassAlone)->Iterations(1)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond)->ReportAggregatesOnly(true);
BENCHMARK(BM_CallsAlone)->Iterations(1)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond)->ReportAggregatesOnly(true);
BENCHMARK(BM_Export)->Iterations(1)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond)->ReportAggregatesOnly(true);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The peak resident memory (KiB) of a child process that exports a table of `rows` rows to a
// simulator of its own; -1 when it failed.
long childExportPeak(size_t rows) {
  char tmpl[] = "/tmp/zwxexportmem.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return -1;
  std::string dir = tmpl;
  std::string err;
  uint64_t size = 0;
  long peak = -1;
  if (histwriter::writeAttributeFile(dir + "/kbn.atr", histwriter::catalogueEntries(g.table),
                                     &size, &err) &&
      writeRows(dir, rows, &err)) {
    Sim sim;
    if (sim.start(dir)) {
      std::string count = std::to_string(rows);
      std::string route = sim.proc->ipAddress();
      pid_t pid = fork();
      if (pid == 0) {
        execl(g.exe.c_str(), g.exe.c_str(), "--export-child", dir.c_str(), route.c_str(),
              count.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = 0;
      std::string text;
      if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
          WEXITSTATUS(status) == 0 && histwriter::readFile(dir + "/peak.txt", &text, &err))
        peak = atol(text.c_str());
      else
        fprintf(stderr, "export child of %zu rows ended with wait status %d\n", rows, status);
    }
  } else {
    fprintf(stderr, "history of %zu rows: %s\n", rows, err.c_str());
  }
  std::string cmd = "rm -rf '" + dir + "'";
  int rc = system(cmd.c_str());
  (void)rc;
  return peak;
}

// The child: only the client and one export of the table in dir.
int exportChild(const char* dir, const char* route, const char* count) {
  setenv("ATTRLIB", dir, 1);
  std::string notify = startClient();
  if (notify.empty()) return 2;
  rqTestSetHistoryPath(dir);
  resetProgress(dir);
  // The simulator keeps at most 64 MiB per request: passes of 100,000 rows, as the export
  // limit makes them.
  TheGlobalParms->exportLimit = static_cast<int>(kRows);
  int rows = 0;
  RQX_Status st = exportTable(route, notify, &rows);
  hostfw_rpc_stop();
  if (st == RQX_Success && rows == atoi(count)) {
    // The high-water mark of this process's own memory (the rusage of a child would also
    // count the pages it shared with its parent before exec).
    std::string status, err;
    if (!histwriter::readFile("/proc/self/status", &status, &err)) return 3;
    size_t at = status.find("VmHWM:");
    if (at == std::string::npos) return 3;
    std::string kb = std::to_string(atol(status.c_str() + at + 6));
    return histwriter::writeFile(std::string(dir) + "/peak.txt", kb, &err) ? 0 : 3;
  }
  fprintf(stderr, "export child: status %d, %d rows of %s\n", st, rows, count);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("TZ", "UTC", 1);
  tzset();
  if (argc == 5 && strcmp(argv[1], "--export-child") == 0) {
    std::string trace = std::string(argv[2]) + "/trace.log";
    setenv("HOSTFW_TRACE_FILE", trace.c_str(), 1);
    return exportChild(argv[2], argv[3], argv[4]);
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  g.exe = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);
  // Traces to a file, not the terminal.
  char tdir[] = "/tmp/zwxexporttrace.XXXXXX";
  if (mkdtemp(tdir) != nullptr) setenv("HOSTFW_TRACE_FILE", (std::string(tdir) + "/trace.log").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  setup();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  double e = median(exportSecs), p = median(passSecs), c = median(callSecs);
  printf("\n%zu rows of %d bytes (output), %zu buffers, %d repetitions, medians:\n", kRows,
         g.rowSize, exportBuffers, kRepetitions);
  if (e > 0) printf("  export end to end:   %8.1f ms  %10.0f rows/s\n", e * 1e3, kRows / e);
  if (p > 0) printf("  history pass alone:  %8.1f ms  %10.0f rows/s\n", p * 1e3, kRows / p);
  if (c > 0) printf("  32 KB calls alone:   %8.1f ms  %10.0f rows/s\n", c * 1e3, kRows / c);
  if (e > 0 && p > 0 && c > 0) {
    double ratio = (p + c) / e;
    printf("  ratio (pass + calls) / export: %.2f\n", ratio);
    printf("VERDICT throughput: %s (goal: at least 0.8)\n", ratio >= 0.8 ? "met" : "NOT met");
  }
  long small = childExportPeak(kRows);
  long big = childExportPeak(kBigRows);
  printf("\nexport peak resident memory: %ld KiB for %zu rows, %ld KiB for %zu rows\n", small,
         kRows, big, kBigRows);
  if (small > 0 && big > 0) {
    // Ten times the rows may cost a little more (page cache, longer runs), never ten times.
    bool flat = static_cast<double>(big) <= static_cast<double>(small) * 1.25 + 4096;
    printf("VERDICT memory: %s (goal: does not grow with the file)\n", flat ? "met" : "NOT met");
  }
  if (!g.dir.empty()) {
    std::string cmd = "rm -rf '" + g.dir + "'";
    if (system(cmd.c_str()) != 0) return 1;
  }
  return 0;
}
