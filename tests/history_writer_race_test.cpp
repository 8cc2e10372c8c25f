// The host and the library on one history file at once: a host writer thread appends sample
// groups under the history file lock while the test thread exports the table again and again,
// as the export conversation does (passes under the lock, progress, the trim after success).
// Every appended row must reach the exports exactly once, in key order, and the file, the
// progress and the lock must end as if the two had taken turns politely.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rq_global_parms.h"
#include "tests/history_test_support.h"

using namespace htest;
using histwriter::Row;
using histwriter::RowGen;
using histwriter::TableSpec;

namespace {

constexpr long long kNow = 1767225600LL + 10 * 86400;  // 2026-01-11 00:00:00 UTC
long long fixedNow() { return kNow; }

constexpr int kRetentionHours = 24;

struct RaceCase {
  const char* label;
  size_t oldRows;        // rows beyond the retention already in the file at the start
  size_t rows;           // rows the host writer appends
  int perSample;         // rows of one sample group (they share WRITETIME and SAMPLES)
  int32_t samplesStart;  // below 10 the rows are compared by time alone
  int groupsPerAppend;   // whole groups per append, as the host writes a sample at once
  int limit;             // export limit; 0 keeps the process's own
};

// The host's side. Each append opens the data file by name, since a trim may have replaced it
// since the last append. Every few appends it waits until two exports have ended, so that
// exports certainly run, and see new rows, while it is still writing.
class HostWriter {
 public:
  HostWriter(std::string path, std::string lockName, const std::vector<Row>& rows,
             size_t rowsPerAppend, const std::atomic<int>& exportsDone)
      : path_(std::move(path)),
        lockName_(std::move(lockName)),
        rows_(rows),
        rowsPerAppend_(rowsPerAppend),
        exportsDone_(exportsDone) {}

  void run() {
    int appends = 0;
    for (size_t i = 0; i < rows_.size() && !stop.load(); i += rowsPerAppend_) {
      std::string chunk;
      for (size_t k = i; k < i + rowsPerAppend_ && k < rows_.size(); ++k) chunk += rows_[k].bytes;
      if (!append(chunk)) break;
      appended.fetch_add(chunk.size() / rows_[0].bytes.size());
      if (++appends % kHandshakeEvery == 0 && !awaitExports(exportsDone_.load() + 2)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(150));
    }
    done.store(true);
  }

  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::atomic<size_t> appended{0};
  std::string error;  // the first failure; read after join

 private:
  static constexpr int kHandshakeEvery = 16;

  bool append(const std::string& chunk) {
    int reserved = 1;
    RQX_Status rc = ZWX_LockHistoryFile(ZWX_HISTFILE_DEFAULT, &lockName_[0], &reserved);
    if (rc != RQX_Success || reserved != 0) return fail("lock returned " + std::to_string(rc));
    // No O_CREAT: outside the lock the data file must always be there.
    int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    bool ok = fd >= 0;
    if (!ok) fail(std::string("open of the data file failed: ") + strerror(errno));
    size_t off = 0;
    while (ok && off < chunk.size()) {
      ssize_t n = write(fd, chunk.data() + off, chunk.size() - off);
      if (n <= 0) ok = fail(std::string("write failed: ") + strerror(errno));
      else off += static_cast<size_t>(n);
    }
    if (fd >= 0 && close(fd) != 0 && ok) ok = fail("close failed");
    rc = ZWX_UnlockHistoryFile(ZWX_HISTFILE_DEFAULT, &lockName_[0], &reserved);
    if (rc != RQX_Success && ok) ok = fail("unlock returned " + std::to_string(rc));
    return ok;
  }

  bool awaitExports(int target) {
    for (int i = 0; i < 200000 && !stop.load(); ++i) {  // at most about 20 s
      if (exportsDone_.load() >= target) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return stop.load() || fail("no export ended while the writer waited");
  }

  bool fail(const std::string& what) {
    if (error.empty()) error = what;
    return false;
  }

  std::string path_;
  std::string lockName_;
  const std::vector<Row>& rows_;
  size_t rowsPerAppend_;
  const std::atomic<int>& exportsDone_;
};

// Joins the writer on every way out of the test body.
class WriterThread {
 public:
  explicit WriterThread(HostWriter& w) : w_(w), t_([this] { w_.run(); }) {}
  ~WriterThread() { join(); }
  void join() {
    if (!t_.joinable()) return;
    w_.stop.store(true);
    t_.join();
  }

 private:
  HostWriter& w_;
  std::thread t_;
};

std::set<std::string> dirEntries(const std::string& path) {
  std::set<std::string> names;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
  }
  closedir(d);
  return names;
}

std::vector<Row> rowsFrom(const TableSpec& t, long long startEpoch, size_t n, int perSample,
                          int32_t samplesStart, uint64_t seed) {
  RowGen g;
  g.count = n;
  g.seed = seed;
  g.startEpoch = startEpoch;
  g.stepSeconds = 1;
  g.rowsPerSample = perSample;
  g.samplesStart = samplesStart;
  return histwriter::generateRows(t, g);
}

// What the exports saw, pass by pass.
struct PassLog {
  size_t rows = 0;
  bool cutByLimit = false;   // another pass of the same export followed
  bool whileWriting = false; // its export started before the writer had finished
  int exportNo = 0;
};

class HistoryWriterRace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TheGlobalParms == nullptr) initGlobalParms(nullptr);
    gp_ = TheGlobalParms.get();
    ASSERT_NE(gp_, nullptr);
    savedLimit_ = gp_->exportLimit;
  }
  void TearDown() override {
    if (gp_ != nullptr) gp_->exportLimit = savedLimit_;
  }

  void race(const RaceCase& c);

  RQGlobalParameters* gp_ = nullptr;
  int savedLimit_ = 0;
};

void HistoryWriterRace::race(const RaceCase& c) {
  SCOPED_TRACE(c.label);
  HistoryDir dir;  // a new one per case; its end resets the clock of the retention cut
  rqTestSetHistoryClock(&fixedNow);
  TableSpec t = tableA();
  if (c.limit > 0) gp_->exportLimit = c.limit;
  const int limit = rqEffectiveExportLimit();

  // Old rows first (already on file), then the writer's recent rows, keys rising throughout.
  std::vector<Row> old = rowsFrom(t, kNow - 30 * 3600, c.oldRows, c.perSample, c.samplesStart, 7);
  int32_t nextSamples =
      c.samplesStart + static_cast<int32_t>((c.oldRows + c.perSample - 1) / c.perSample);
  std::vector<Row> fresh = rowsFrom(t, kNow - 3600, c.rows, c.perSample, nextSamples, 11);
  ASSERT_EQ(fresh.size(), c.rows);
  ASSERT_EQ(c.oldRows % c.perSample, 0u);
  std::vector<Row> all = old;
  all.insert(all.end(), fresh.begin(), fresh.end());
  dir.write(t, old);
  const std::string dataPath = dir.file(t.fileName());
  ASSERT_TRUE(exists(dataPath));

  std::atomic<int> exportsDone{0};
  HostWriter writer(dataPath, t.fileName(),
                    fresh, static_cast<size_t>(c.perSample * c.groupsPerAppend), exportsDone);
  std::vector<std::string> delivered;
  std::vector<PassLog> passes;
  std::vector<RQX_Status> failures;
  {
    WriterThread thread(writer);
    for (int n = 0; n < 100000; ++n) {
      bool writerDone = writer.done.load();
      Parms parms;
      RQHistorySource* s = newSource(parms.p, t);
      ASSERT_NE(s, nullptr);
      // The host locks the name the export locks: the data file name exactly as given.
      ASSERT_STREQ(s->fileLockName, t.fileName().c_str());
      s->retentionHours = kRetentionHours;
      ExportResult r = runExport(s);
      delete s;
      if (r.status != RQX_Success) failures.push_back(r.status);
      delivered.insert(delivered.end(), r.rows.begin(), r.rows.end());
      for (size_t i = 0; i < r.rowsPerPass.size(); ++i) {
        PassLog p;
        p.rows = r.rowsPerPass[i];
        p.cutByLimit = i + 1 < r.rowsPerPass.size();
        p.whileWriting = !writerDone;
        p.exportNo = n;
        passes.push_back(p);
      }
      exportsDone.fetch_add(1);
      if (writerDone || !failures.empty()) break;  // the export after the writer's last append
    }
    thread.join();
  }
  ASSERT_EQ(writer.error, "");
  ASSERT_EQ(writer.appended.load(), fresh.size());
  ASSERT_TRUE(failures.empty()) << "first failed export: " << failures[0];

  // Exactly once, in key order: the deliveries of all exports, end to end, are the rows.
  ASSERT_EQ(delivered.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i)
    ASSERT_EQ(delivered[i], nativeRow(t, all[i].bytes)) << "delivery " << i;

  // No group split across passes; no pass over the limit; a cut pass stopped at the limit.
  std::vector<size_t> passOf;
  size_t passesWhileWriting = 0, cutWhileWriting = 0;
  for (size_t p = 0; p < passes.size(); ++p) {
    passOf.insert(passOf.end(), passes[p].rows, p);
    EXPECT_LE(passes[p].rows, static_cast<size_t>(limit + c.perSample - 1)) << "pass " << p;
    if (passes[p].cutByLimit) {
      EXPECT_GE(passes[p].rows, static_cast<size_t>(limit)) << "pass " << p;
    }
    if (passes[p].whileWriting && passes[p].rows > 0) passesWhileWriting++;
    if (passes[p].whileWriting && passes[p].cutByLimit) cutWhileWriting++;
  }
  ASSERT_EQ(passOf.size(), all.size());
  for (size_t i = 1; i < all.size(); ++i) {
    if (all[i].key() == all[i - 1].key()) {
      ASSERT_EQ(passOf[i], passOf[i - 1]) << "group of row " << i << " split";
    }
  }
  // The writer's handshakes made exports deliver rows while it was writing.
  EXPECT_GT(passesWhileWriting, 0u);
  if (c.perSample * c.groupsPerAppend > limit + c.perSample - 1) {
    // An append is more than one pass can take: every export that met one was cut.
    EXPECT_GT(cutWhileWriting, 0u);
  }

  // The progress ends at the newest key (the counter only where keys compare by it).
  const Row& newest = all.back();
  Progress pr = readProgress(dir.file("zwxexp.cfg"), t.object);
  ASSERT_TRUE(pr.have1 && pr.have2);
  EXPECT_EQ(pr.time1, newest.writeTime);
  EXPECT_EQ(pr.time2, newest.writeTime);
  EXPECT_EQ(pr.num, static_cast<uint32_t>(newest.samples >= 10 ? newest.samples : 0));

  // The file holds exactly the rows within the retention, as the writer wrote them.
  std::string cut = histwriter::timestamp(kNow - kRetentionHours * 3600LL);
  std::string kept;
  for (const Row& row : all)
    if (row.writeTime >= cut) kept += row.bytes;
  EXPECT_EQ(kept.size(), fresh.size() * fresh[0].bytes.size());
  std::string data = slurp(dataPath);
  EXPECT_EQ(data.size(), kept.size());
  EXPECT_TRUE(data == kept);

  EXPECT_TRUE(lockIsFree(t.fileName()));
  // No ".old", no set-aside copy, nothing else.
  std::set<std::string> want = {t.fileName(), t.fileName() + ".hdr", "zwxexp.cfg"};
  EXPECT_EQ(dirEntries(dir.path()), want);
}

}  // namespace

TEST_F(HistoryWriterRace, EveryAppendedRowIsExportedOnceWhileTheHostWrites) {
  race({"one row per sample, old rows on file", 40, 3000, 1, 1, 5, 0});
}

TEST_F(HistoryWriterRace, SmallLimitStopsPassesInsideTheStreamWithoutSplittingAGroup) {
  const RaceCase cases[] = {
      {"groups of 4 by counter, limit 7", 0, 1200, 4, 10, 3, 7},
      {"groups of 3 by time then counter, limit 7", 12, 900, 3, 1, 4, 7},
  };
  for (const RaceCase& c : cases) race(c);
}
