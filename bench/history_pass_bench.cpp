// One export pass over a history file of 100,000 rows (row validation, the progress filter and
// native conversion) beside plain sequential reads of the same file: one row per read (the
// reads the pass made before it read ahead) and 64 KiB per read, both touching every byte.
// Prints the throughputs and the ratios; the goal is a pass at least half as fast as the
// plain read, and the 64 KiB read is the honest measure of it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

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

constexpr size_t kRows = 100000;

struct Setup {
  std::string dir;
  std::string dataPath;
  histwriter::TableSpec table;
  uint64_t bytes = 0;
  bool ok = false;
};

struct Meter {
  double seconds = 0;
  double bytes = 0;
  double rate() const { return seconds > 0 ? bytes / seconds : 0; }
};

Meter passMeter, readMeter, bulkMeter;

histwriter::TableSpec benchTable() {
  return histwriter::hostTable("ZBNCH", "KBN", "Bench_Table",
                               {{"NAME", "char", 32, "Name"},
                                {"VALUE", "int", 4, "Value"},
                                {"COUNT", "int", 4, "Count"},
                                {"STATE", "char", 16, "State"},
                                {"NOTE", "char", 24, ""}});
}

Setup& setup() {
  static Setup s;
  static bool done = false;
  if (done) return s;
  done = true;
  setenv("TZ", "UTC", 1);
  char tmpl[] = "/tmp/zwxbench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return s;
  s.dir = tmpl;
  s.table = benchTable();
  std::string err;
  uint64_t size = 0;
  if (!histwriter::writeAttributeFile(s.dir + "/kbn.atr", histwriter::catalogueEntries(s.table),
                                      &size, &err))
    return s;
  setenv("ATTRLIB", s.dir.c_str(), 1);
  setenv("ZWX_EXPORTLIMIT", "2000000000", 1);
  histwriter::RowGen g;
  g.count = kRows;
  g.startEpoch = 1767225600;
  g.stepSeconds = 1;
  g.samplesStart = 10;
  std::vector<histwriter::Row> rows = histwriter::generateRows(s.table, g);
  histwriter::Manifest m;
  if (!histwriter::writeHistory(s.dir, s.table, rows, {}, &m, &err)) {
    fprintf(stderr, "history writer: %s\n", err.c_str());
    return s;
  }
  s.dataPath = s.dir + "/" + s.table.fileName();
  s.bytes = m.dataSize;
  initGlobalParms(nullptr);
  rqTestSetHistoryPath(s.dir.c_str());
  TheConfigMgr = RQCNEW(RQExporterConfiguration, "RQExporterConfiguration", s.dir.c_str());
  s.ok = TheConfigMgr != nullptr;
  return s;
}

// A pass the way the export conversation runs it, up to the buffers it would send.
size_t onePass(const Setup& st, RQExporterParameters* parms, std::vector<char>* out) {
  RQHistorySource* s = RQCNEW(RQHistorySource, "RQHistorySource", parms);
  size_t rows = 0;
  if (s == nullptr) return 0;
  const histwriter::TableSpec& t = st.table;
  if (s->specifyConnectionParameters(t.fileName().c_str(), nullptr, nullptr, t.appl.c_str(),
                                     t.table.c_str(), t.object.c_str()) == RQX_Success &&
      s->startSession(nullptr, RQX_NativeFormat) == RQX_Success) {
    ColumnSchema* schema = nullptr;
    if (s->open(&schema) == RQX_Success && s->openSource() == RQX_Success) {
      size_t rowSize = static_cast<size_t>(schema->outRowLen);
      size_t perBuffer = 32768 / rowSize;
      out->resize(32768);
      char* pos = out->data();
      size_t inBuffer = 0;
      while (s->fetch() == RQX_Success) {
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
    }
    s->endSession();
  }
  delete s;
  return rows;
}

void BM_HistoryPass(benchmark::State& state) {
  Setup& st = setup();
  if (!st.ok) {
    state.SkipWithError("setup failed");
    return;
  }
  RQExporterParameters* parms = RQCNEW(RQExporterParameters, "RQExporterParameters");
  std::vector<char> out;
  size_t rows = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    rows = onePass(st, parms, &out);
    auto t1 = std::chrono::steady_clock::now();
    passMeter.seconds += std::chrono::duration<double>(t1 - t0).count();
    passMeter.bytes += static_cast<double>(st.bytes);
  }
  delete parms;
  if (rows != kRows) state.SkipWithError("the pass did not deliver every row");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * st.bytes));
  state.counters["rows"] = static_cast<double>(rows);
}

// Reads the file sequentially in pieces of `piece` bytes, touching every byte.
void plainRead(benchmark::State& state, size_t piece, Meter* meter) {
  Setup& st = setup();
  if (!st.ok) {
    state.SkipWithError("setup failed");
    return;
  }
  std::vector<char> buf(piece);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int fd = open(st.dataPath.c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t total = 0;
    unsigned sum = 0;
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf.data(), buf.size())) > 0) {
      total += static_cast<uint64_t>(n);
      for (ssize_t i = 0; i < n; ++i)
        sum += static_cast<unsigned char>(buf[static_cast<size_t>(i)]);
    }
    if (fd >= 0) close(fd);
    benchmark::DoNotOptimize(sum);
    auto t1 = std::chrono::steady_clock::now();
    meter->seconds += std::chrono::duration<double>(t1 - t0).count();
    meter->bytes += static_cast<double>(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * st.bytes));
}

// One row per read, as the pass read before its read-ahead, without looking at the rows.
void BM_PlainReadRows(benchmark::State& state) {
  plainRead(state, static_cast<size_t>(setup().table.rowLength()), &readMeter);
}
// The file in 64 KiB pieces: what the storage and page cache deliver at best.
void BM_PlainReadBulk(benchmark::State& state) { plainRead(state, 64 * 1024, &bulkMeter); }

BENCHMARK(BM_PlainReadBulk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainReadRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryPass)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double mib = 1024.0 * 1024.0;
  printf("\nplain sequential read, one row per read: %.1f MiB/s\n", readMeter.rate() / mib);
  printf("plain sequential read, 64 KiB per read:  %.1f MiB/s\n", bulkMeter.rate() / mib);
  printf("history pass (validate, filter, convert): %.1f MiB/s\n", passMeter.rate() / mib);
  if (readMeter.rate() > 0)
    printf("ratio pass / row read: %.2f\n", passMeter.rate() / readMeter.rate());
  if (bulkMeter.rate() > 0) {
    double r = passMeter.rate() / bulkMeter.rate();
    printf("ratio pass / 64 KiB read: %.3f (goal: at least 0.50; %s)\n", r,
           r >= 0.5 ? "met" : "not met");
  }
  Setup& st = setup();
  if (!st.dir.empty()) {
    std::string cmd = "rm -rf '" + st.dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", st.dir.c_str());
  }
  return 0;
}
