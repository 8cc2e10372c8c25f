// The history store as shipped (no test seams, optimised): one export pass over a history
// file of 100,000 rows (row validation, the progress filter and native conversion) beside
// plain sequential reads of the same file (64 KiB and one row per read, both touching every
// byte), and a whole export of 1,000,000 rows at the export limit of 1000 (every pass, its
// progress record and the trim after the last).
//
// Each case runs several times; the figures printed at the end are medians. The read and the
// pass run in alternating rounds on one core, and so do the pass and the whole export: each
// ratio is the median of the ratios of its rounds, whose two sides ran under the same load
// of the machine. Trace lines go to a file in the bench directory. Goals: the pass at least
// 0.5 of the 64 KiB read (stretch 0.8); the whole export within 1.5 times the cost per row
// of the pass.
//
// The files lie in ZWX_BENCH_DIR, else /tmp. The passes of the export keep their progress in
// memory; it is replaced durably (two fsyncs) at the last pass, and at least once a second
// during a longer export.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "foundation/rq_exporter_parms.h"
#include "foundation/rq_global_parms.h"
#include "history/column_schema.h"
#include "history/rq_exporter_configuration.h"
#include "history/rq_history_source.h"
#include "hostfw/sys1.h"
#include "tools/histwriter/histwriter.h"

namespace {

constexpr size_t kPassRows = 100000;
constexpr size_t kExportRows = 1000000;
constexpr int kExportLimit = 1000;

struct Table {
  histwriter::TableSpec tableSpec;
  std::string dataPath;
  uint64_t bytes = 0;
  size_t rows = 0;
};

struct Setup {
  std::string dir;
  Table pass, whole;
  bool ok = false;
};

// Seconds of each run of a case; the read and the pass also keep the median of each round.
std::vector<double> bulkRuns, rowRuns, passRuns, exportRuns;
std::vector<double> bulkRounds, passRounds;
// The pass rounds run just before each whole export, and each export's cost per row over
// that round's.
std::vector<double> passBeforeExport, exportRatios;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

histwriter::TableSpec benchTable(const char* file, const char* object) {
  return histwriter::hostTable(file, "KBN", object,
                               {{"NAME", "char", 32, "Name"},
                                {"VALUE", "int", 4, "Value"},
                                {"COUNT", "int", 4, "Count"},
                                {"STATE", "char", 16, "State"},
                                {"NOTE", "char", 24, ""}});
}

std::string benchRoot() {
  const char* e = getenv("ZWX_BENCH_DIR");
  if (e != nullptr && *e != '\0') return e;
  return "/tmp";
}

bool writeTable(const std::string& dir, Table* t, size_t rows) {
  histwriter::RowGen g;
  g.count = rows;
  g.startEpoch = 1767225600;
  g.stepSeconds = 1;
  g.samplesStart = 10;
  g.rowsPerSample = 2;  // SAMPLES stays within its valid range over a million rows
  std::vector<histwriter::Row> r = histwriter::generateRows(t->tableSpec, g);
  histwriter::Manifest m;
  std::string err;
  if (!histwriter::writeHistory(dir, t->tableSpec, r, {}, &m, &err)) {
    fprintf(stderr, "history writer: %s\n", err.c_str());
    return false;
  }
  t->dataPath = dir + "/" + t->tableSpec.fileName();
  t->bytes = m.dataSize;
  t->rows = rows;
  return true;
}

Setup& setup() {
  static Setup s;
  static bool done = false;
  if (done) return s;
  done = true;
  std::string tmpl = benchRoot() + "/zwxbench.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return s;
  s.dir = buf.data();
  s.pass.tableSpec = benchTable("ZBNCH", "Bench_Table");
  s.whole.tableSpec = benchTable("ZBNCW", "Bench_Whole");
  std::vector<histwriter::AttrEntry> entries = histwriter::catalogueEntries(s.pass.tableSpec);
  for (const auto& e : histwriter::catalogueEntries(s.whole.tableSpec)) entries.push_back(e);
  std::string err;
  uint64_t size = 0;
  if (!histwriter::writeAttributeFile(s.dir + "/kbn.atr", entries, &size, &err)) return s;
  setenv("ATTRLIB", s.dir.c_str(), 1);
  setenv("RQAGF_HIST_DIR", s.dir.c_str(), 1);
  setenv("ZWX_EXPORTLIMIT", "2000000000", 1);
  if (!writeTable(s.dir, &s.pass, kPassRows) || !writeTable(s.dir, &s.whole, kExportRows))
    return s;
  malloc_trim(0);  // the writer's storage is given back before anything is measured
  initGlobalParms(nullptr);
  TheConfigMgr = RQCNEW(RQExporterConfiguration, "RQExporterConfiguration", s.dir.c_str());
  s.ok = TheConfigMgr != nullptr;
  return s;
}

RQHistorySource* newSource(const Table& t, RQExporterParameters* parms) {
  RQHistorySource* s = RQCNEW(RQHistorySource, "RQHistorySource", parms);
  if (s == nullptr) return nullptr;
  const histwriter::TableSpec& tableSpec = t.tableSpec;
  if (s->specifyConnectionParameters(tableSpec.fileName().c_str(), nullptr, nullptr,
                                     tableSpec.appl.c_str(), tableSpec.table.c_str(),
                                     tableSpec.object.c_str()) != RQX_Success ||
      s->startSession(nullptr, RQX_NativeFormat) != RQX_Success) {
    delete s;
    return nullptr;
  }
  s->retentionHours = 24 * 365 * 50;  // the rows are old: keep them all
  return s;
}

// One pass the way the export conversation runs it, up to the buffers it would send.
// Returns the rows converted; *status is what close would be given.
size_t onePass(RQHistorySource* s, std::vector<char>* out, RQX_Status* status) {
  size_t rows = 0;
  ColumnSchema* schema = nullptr;
  *status = RQX_InternalError;
  if (s->open(&schema) != RQX_Success || s->openSource() != RQX_Success) return 0;
  size_t rowSize = static_cast<size_t>(schema->outRowLen);
  size_t perBuffer = 32768 / rowSize;
  out->resize(32768);
  char* pos = out->data();
  size_t inBuffer = 0;
  RQX_Status rc;
  while ((rc = s->fetch()) == RQX_Success) {
    RQX_Status f = s->filterRecord();
    if (f == RQX_EndOfData) break;
    if (f != RQX_Success) continue;
    if (schema->transferData(&pos) != RQX_Success) break;
    rows++;
    if (++inBuffer == perBuffer) {
      benchmark::DoNotOptimize(out->data());
      pos = out->data();
      inBuffer = 0;
    }
  }
  s->closeSource();
  *status = rows > 0 ? RQX_Success : RQX_NoRowsExported;
  return rows;
}

void forgetProgress(const Table& t) {
  TheConfigMgr->deleteConfigRecord(HISTORYCONFIG1, t.tableSpec.object.c_str());
  TheConfigMgr->deleteConfigRecord(HISTORYCONFIG2, t.tableSpec.object.c_str());
  TheConfigMgr->saveConfiguration();
}

// One round of passes; its median goes to *rounds.
void historyPass(benchmark::State& state, std::vector<double>* rounds) {
  Setup& st = setup();
  if (!st.ok) {
    state.SkipWithError("setup failed");
    return;
  }
  RQExporterParameters* parms = RQCNEW(RQExporterParameters, "RQExporterParameters");
  std::vector<char> out;
  std::vector<double> round;
  size_t rows = 0;
  for (auto _ : state) {
    RQHistorySource* s = newSource(st.pass, parms);
    if (s == nullptr) break;
    RQX_Status status;
    auto t0 = std::chrono::steady_clock::now();
    rows = onePass(s, &out, &status);
    auto t1 = std::chrono::steady_clock::now();
    s->endSession();
    delete s;
    round.push_back(std::chrono::duration<double>(t1 - t0).count());
  }
  passRuns.insert(passRuns.end(), round.begin(), round.end());
  rounds->push_back(median(round));
  delete parms;
  if (rows != st.pass.rows) state.SkipWithError("the pass did not deliver every row");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * st.pass.bytes));
}

void BM_HistoryPass(benchmark::State& state) { historyPass(state, &passRounds); }
void BM_HistoryPassBeforeExport(benchmark::State& state) {
  historyPass(state, &passBeforeExport);
}

void BM_WholeExport(benchmark::State& state) {
  Setup& st = setup();
  if (!st.ok) {
    state.SkipWithError("setup failed");
    return;
  }
  RQExporterParameters* parms = RQCNEW(RQExporterParameters, "RQExporterParameters");
  std::vector<char> out;
  size_t rows = 0;
  int passes = 0;
  RQGlobalParameters* gp = TheGlobalParms.get();
  int saved = gp->exportLimit;
  for (auto _ : state) {
    state.PauseTiming();
    forgetProgress(st.whole);
    state.ResumeTiming();
    gp->exportLimit = kExportLimit;
    auto t0 = std::chrono::steady_clock::now();
    RQHistorySource* s = newSource(st.whole, parms);
    if (s == nullptr) break;
    rows = 0;
    passes = 0;
    RQX_Status rc;
    do {
      RQX_Status status;
      rows += onePass(s, &out, &status);
      passes++;
      rc = s->close(status);
    } while (rc == RQX_Success && (s->flags & RQ_DS_LIMIT_REACHED) != 0 && passes < 2000000);
    s->endSession();
    delete s;
    auto t1 = std::chrono::steady_clock::now();
    gp->exportLimit = saved;
    double t = std::chrono::duration<double>(t1 - t0).count();
    exportRuns.push_back(t);
    if (!passBeforeExport.empty() && passBeforeExport.back() > 0)
      exportRatios.push_back((t / kExportRows) / (passBeforeExport.back() / kPassRows));
  }
  delete parms;
  if (rows != st.whole.rows) state.SkipWithError("the export did not deliver every row");
  state.counters["passes"] = passes;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * st.whole.bytes));
}

// Reads the file sequentially in pieces of `piece` bytes, touching every byte.
void plainRead(benchmark::State& state, size_t piece, std::vector<double>* runs) {
  Setup& st = setup();
  if (!st.ok) {
    state.SkipWithError("setup failed");
    return;
  }
  std::vector<char> buf(piece);
  std::vector<double> round;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int fd = open(st.pass.dataPath.c_str(), O_RDONLY | O_CLOEXEC);
    unsigned sum = 0;
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf.data(), buf.size())) > 0) {
      for (ssize_t i = 0; i < n; ++i)
        sum += static_cast<unsigned char>(buf[static_cast<size_t>(i)]);
    }
    if (fd >= 0) close(fd);
    benchmark::DoNotOptimize(sum);
    auto t1 = std::chrono::steady_clock::now();
    round.push_back(std::chrono::duration<double>(t1 - t0).count());
  }
  runs->insert(runs->end(), round.begin(), round.end());
  if (runs == &bulkRuns) bulkRounds.push_back(median(round));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * st.pass.bytes));
}

// The file in 64 KiB pieces: what the storage and page cache deliver at best.
void BM_PlainReadBulk(benchmark::State& state) { plainRead(state, 64 * 1024, &bulkRuns); }
// One row per read, as the pass read before it read ahead, without looking at the rows.
void BM_PlainReadRows(benchmark::State& state) {
  plainRead(state, static_cast<size_t>(setup().pass.tableSpec.rowLength()), &rowRuns);
}

int reps(const char* env, int dflt) {
  const char* e = getenv(env);
  int n = e != nullptr ? atoi(e) : 0;
  return n > 0 ? n : dflt;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Setup& st = setup();
  if (!st.ok) {
    fprintf(stderr, "bench setup failed\n");
    return 1;
  }
  std::string trace = st.dir + "/trace.log";
  setenv("HOSTFW_TRACE_FILE", trace.c_str(), 1);
  const int r = reps("ZWX_BENCH_REPS", 21);
  const int re = reps("ZWX_BENCH_EXPORT_REPS", 7);
  // One core for the whole run, and the read and the pass in alternating rounds: each ratio
  // compares two measurements taken under the same conditions of the machine.
  int cpu = sched_getcpu();
  if (cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)sched_setaffinity(0, sizeof set, &set);
  }
  for (int round = 0; round < r; ++round) {
    benchmark::RegisterBenchmark("PlainReadBulk", BM_PlainReadBulk)
        ->Iterations(20)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("HistoryPass", BM_HistoryPass)
        ->Iterations(10)->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("PlainReadRows", BM_PlainReadRows)
      ->Iterations(2)->Repetitions(r)->Unit(benchmark::kMillisecond);
  for (int round = 0; round < re; ++round) {
    benchmark::RegisterBenchmark("HistoryPass", BM_HistoryPassBeforeExport)
        ->Iterations(10)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("WholeExport1M", BM_WholeExport)
        ->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double mib = 1024.0 * 1024.0;
  const double bytes = static_cast<double>(st.pass.bytes);
  double bulk = median(bulkRuns), rowRead = median(rowRuns), pass = median(passRuns);
  double whole = median(exportRuns);
  struct statfs fs;
  bool tmpfs = statfs(st.dir.c_str(), &fs) == 0 && fs.f_type == 0x01021994;
#ifdef NDEBUG
  const char* build = "optimised";
#else
  const char* build = "NOT optimised (assertions on)";
#endif
  printf("\nshipped code, %s; files in %s (%s); medians of %d runs (export: %d)\n", build,
         st.dir.c_str(), tmpfs ? "tmpfs" : "disk", r, re);
  if (bulk > 0) printf("plain read, 64 KiB per read:   %8.3f ms  %8.1f MiB/s\n", bulk * 1e3, bytes / bulk / mib);
  if (rowRead > 0) printf("plain read, one row per read:  %8.3f ms  %8.1f MiB/s\n", rowRead * 1e3, bytes / rowRead / mib);
  if (pass > 0) printf("history pass, 100,000 rows:    %8.3f ms  %8.1f MiB/s  %6.1f ns/row\n", pass * 1e3, bytes / pass / mib, pass / kPassRows * 1e9);
  if (whole > 0) printf("whole export, 1,000,000 rows:  %8.3f ms  %8.1f MiB/s  %6.1f ns/row\n", whole * 1e3, static_cast<double>(st.whole.bytes) / whole / mib, whole / kExportRows * 1e9);
  if (!bulkRounds.empty() && bulkRounds.size() == passRounds.size()) {
    // The pass's rate over the read's (same bytes), per round, and the median of the rounds.
    std::vector<double> ratios;
    for (size_t i = 0; i < bulkRounds.size(); ++i)
      if (passRounds[i] > 0) ratios.push_back(bulkRounds[i] / passRounds[i]);
    double ratio = median(ratios);
    std::sort(ratios.begin(), ratios.end());
    printf("pass / 64 KiB read per round: lowest %.3f, highest %.3f over %zu rounds\n",
           ratios.front(), ratios.back(), ratios.size());
    printf("verdict: pass / 64 KiB read = %.3f (goal at least 0.50: %s; stretch 0.80: %s)\n",
           ratio, ratio >= 0.5 ? "met" : "NOT MET", ratio >= 0.8 ? "met" : "not met");
  }
  if (!exportRatios.empty()) {
    // Each export's cost per row over that of the pass round just before it.
    double ratio = median(exportRatios);
    std::sort(exportRatios.begin(), exportRatios.end());
    printf("whole export / pass per row per round: lowest %.3f, highest %.3f over %zu rounds\n",
           exportRatios.front(), exportRatios.back(), exportRatios.size());
    printf("verdict: whole export per row / pass per row = %.3f (goal at most 1.50: %s)\n",
           ratio, ratio <= 1.5 ? "met" : "NOT MET");
  }
  std::string cmd = "rm -rf '" + st.dir + "'";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", st.dir.c_str());
  return 0;
}
