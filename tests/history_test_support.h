// Test support for the history source: a history directory per test with its own progress
// store, the attribute catalogue of the test tables, and a small exporter that drives a
// source the way the export conversation does (open, openSource, fetch/filter/convert,
// closeSource, close; further passes while the export limit stopped the pass).
#ifndef ZWX_TESTS_HISTORY_TEST_SUPPORT_H
#define ZWX_TESTS_HISTORY_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rq_exporter_parms.h"
#include "history/column_schema.h"
#include "history/file_ops.h"
#include "history/hist_write_status.h"
#include "history/rq_exporter_configuration.h"
#include "history/rq_history_source.h"
#include "hostfw/sys1.h"
#include "tests/support/history_pass.h"
#include "tests/support/trace_capture.h"
#include "tools/histwriter/histwriter.h"
#include "zwx_histlock.h"

namespace htest {

// The tables of the catalogue. Names without lower case or '.' so that they look like the
// host's data files.
inline histwriter::TableSpec tableA() {
  return histwriter::hostTable("ZTSTA", "KTS", "Test_A",
                               {{"NAME", "char", 16, "Name"}, {"VALUE", "int", 4, "Value"},
                                {"NOTE", "char", 12, ""}});
}
inline histwriter::TableSpec tableB() {
  return histwriter::hostTable("ZTSTB", "KTS", "Test_B", {{"LABEL", "char", 24, "Label"}}, 0);
}

// A table with a Global_Timestamp column (the catalogue maps GTS to it).
inline histwriter::TableSpec tableC() {
  return histwriter::hostTable("ZTSTC", "KTS", "Test_C",
                               {{"GTS", "char", 16, "Global_Timestamp"}, {"V", "int", 4, "V"}});
}

// Builds the process catalogue from the test tables (once per process, before any source).
inline void ensureCatalogue() {
  static bool done = false;
  if (done) return;
  done = true;
  static TempDir attrDir;  // removed when the process ends
  ASSERT_FALSE(attrDir.path().empty());
  const char* dir = attrDir.path().c_str();
  std::vector<histwriter::AttrEntry> entries = histwriter::catalogueEntries(tableA());
  for (const auto& e : histwriter::catalogueEntries(tableB())) entries.push_back(e);
  for (const auto& e : histwriter::catalogueEntries(tableC())) entries.push_back(e);
  uint64_t size = 0;
  std::string err;
  ASSERT_TRUE(histwriter::writeAttributeFile(std::string(dir) + "/kts.atr", entries, &size, &err))
      << err;
  setenv("ATTRLIB", dir, 1);
  setenv("TZ", "UTC", 1);
  tzset();
  // The retries of renames and deletes wait 2 "seconds" of 1 ms each.
  hostfw_set_sleep_scale(1);
}

// One history directory with its own progress store for the life of a test.
class HistoryDir {
 public:
  HistoryDir() {
    ensureCatalogue();
    rqTestClearFileFaults();
    rqTestSetHistoryPath(dir_.path().c_str());
    RQExporterConfiguration* old = TheConfigMgr.get();
    TheConfigMgr = RQCNEW(RQExporterConfiguration, "RQExporterConfiguration", dir_.path().c_str());
    if (old != nullptr) delete old;
  }
  ~HistoryDir() {
    rqTestClearFileFaults();
    rqTestSetHistoryClock(nullptr);
    RQExporterConfiguration* cfg = TheConfigMgr.get();
    TheConfigMgr = nullptr;
    if (cfg != nullptr) delete cfg;
    rqTestSetHistoryPath(nullptr);
  }
  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& n) const { return dir_.file(n); }

  // Writes the table's metafile and data file; returns the manifest.
  histwriter::Manifest write(const histwriter::TableSpec& t,
                             const std::vector<histwriter::Row>& rows,
                             const std::vector<histwriter::Damage>& damage = {}) {
    histwriter::Manifest m;
    std::string err;
    EXPECT_TRUE(histwriter::writeHistory(dir_.path(), t, rows, damage, &m, &err)) << err;
    return m;
  }

 private:
  TempDir dir_;
};

inline std::string slurp(const std::string& path) {
  std::string s, err;
  if (!histwriter::readFile(path, &s, &err)) return std::string();
  return s;
}
inline bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}
inline ino_t inode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Parameters of one request, owned by the test.
struct Parms {
  RQExporterParameters* p = RQCNEW(RQExporterParameters, "RQExporterParameters");
  explicit Parms(uint32_t options = 0) { p->optionFlags = options; }
  ~Parms() { delete p; }
};

// A source given the table's names as the export entry point gives them.
inline RQHistorySource* newSource(RQExporterParameters* parms, const histwriter::TableSpec& t,
                                  const char* rename = nullptr, bool withObject = true) {
  RQHistorySource* s = RQCNEW(RQHistorySource, "RQHistorySource", parms);
  if (s == nullptr) return nullptr;
  EXPECT_EQ(s->initInstance(), RQX_Success);
  EXPECT_EQ(s->specifyConnectionParameters(t.fileName().c_str(), nullptr, rename,
                                           t.appl.c_str(), t.table.c_str(),
                                           withObject ? t.object.c_str() : nullptr),
            RQX_Success);
  return s;
}

// What one export delivered.
struct ExportResult {
  RQX_Status status = RQX_Success;
  int passes = 0;
  std::vector<std::string> rows;          // native output rows
  std::vector<size_t> rowsPerPass;
};

// One pass as the export conversation runs it; proxyStatus is what the proxy posts back.
inline RQX_Status runPass(RQHistorySource* s, ExportResult* r,
                          RQX_Status proxyStatus = RQX_Success) {
  HistoryPassResult p = runHistoryPass(
      s, proxyStatus, [r](const char* row, size_t len) { r->rows.emplace_back(row, len); });
  if (p.opened) r->rowsPerPass.push_back(p.rows);
  return p.status;
}
// A whole export job: session, passes while the limit stopped the previous one.
inline ExportResult runExport(RQHistorySource* s, RQX_Status proxyStatus = RQX_Success) {
  ExportResult r;
  r.status = s->startSession(nullptr, RQX_NativeFormat);
  if (r.status != RQX_Success) return r;
  do {
    r.passes++;
    r.status = runPass(s, &r, proxyStatus);
  } while (r.status == RQX_Success && (s->flags & RQ_DS_LIMIT_REACHED) != 0 && r.passes < 10000);
  s->endSession();
  return r;
}

// The native row a correct export makes of a history row: the bytes of every catalogued
// column and of TMZDIFF and WRITETIME, in metafile order, NUL padding of character columns
// turned into blanks.
inline std::string nativeRow(const histwriter::TableSpec& t, const std::string& bytes) {
  return histwriter::sentRow(t, bytes);
}

// The progress records of a key in the store's file (0 when absent).
struct Progress {
  bool have1 = false, have2 = false;
  std::string time1, time2;
  uint32_t num = 0;
};
inline Progress readProgress(const std::string& cfgPath, const std::string& key) {
  Progress p;
  histwriter::CfgFile f;
  std::string err;
  if (!histwriter::decodeCfgFile(slurp(cfgPath), &f, &err)) return p;
  for (const auto& r : f.records) {
    if (r.key != key) continue;
    if (r.type == 1) p.have1 = histwriter::cfgConfig1(r, &p.time1);
    if (r.type == 2) p.have2 = histwriter::cfgConfig2(r, &p.num, &p.time2);
  }
  return p;
}

// True when `name` can be locked at once (then it is unlocked again); a lock left held would
// make the caller wait, so the probe gives up after a bounded wait.
inline bool lockIsFree(const std::string& name) {
  std::promise<void> got;
  std::future<void> f = got.get_future();
  std::string key = name;
  std::thread t([&] {
    int reserved = 0;
    ZWX_LockHistoryFile(ZWX_HISTFILE_DEFAULT, &key[0], &reserved);
    got.set_value();
    ZWX_UnlockHistoryFile(ZWX_HISTFILE_DEFAULT, &key[0], &reserved);
  });
  bool freeNow = f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!freeNow) {
    // Release the stuck lock so that the probe thread can end.
    int reserved = 0;
    ZWX_UnlockHistoryFile(ZWX_HISTFILE_DEFAULT, &key[0], &reserved);
  }
  t.join();
  return freeNow;
}

// True when a trim or repair lost no byte of `original`: the rows at `kept` (file offsets,
// ascending, rowLength bytes each) are the rows of `data` in order; the rows at `cut` were
// dropped by the retention; every other byte up to where the side file ends is in `side`,
// in order; and the data file ends with the rest of the original unchanged.
inline bool bytesKept(const std::string& original, const std::vector<uint64_t>& kept,
                      const std::vector<uint64_t>& cut, int rowLength, const std::string& data,
                      const std::string& side, std::string* why) {
  std::vector<std::pair<uint64_t, bool>> rows;  // offset, kept
  for (uint64_t o : kept) rows.push_back({o, true});
  for (uint64_t o : cut) rows.push_back({o, false});
  std::sort(rows.begin(), rows.end());
  size_t pos = 0, di = 0, si = 0;
  const size_t L = static_cast<size_t>(rowLength);
  for (const auto& r : rows) {
    size_t gap = static_cast<size_t>(r.first) - pos;
    if (original.compare(pos, gap, side, si, gap) != 0 || si + gap > side.size()) {
      *why = "bytes before offset " + std::to_string(r.first) + " are not in the side file";
      return false;
    }
    si += gap;
    if (r.second) {
      if (data.compare(di, L, original, static_cast<size_t>(r.first), L) != 0) {
        *why = "row at " + std::to_string(r.first) + " is not the next row of the data file";
        return false;
      }
      di += L;
    }
    pos = static_cast<size_t>(r.first) + L;
  }
  // The rest: first what the side file still holds, then the data file's tail.
  std::string rest = original.substr(pos);
  std::string have = side.substr(si) + data.substr(di);
  if (rest != have) {
    *why = "the bytes after offset " + std::to_string(pos) + " differ (" +
           std::to_string(rest.size()) + " in the original, " + std::to_string(have.size()) +
           " kept)";
    return false;
  }
  return true;
}

}  // namespace htest

#endif
