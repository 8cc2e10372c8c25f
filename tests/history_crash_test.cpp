// A trim, a repair and an export's trim killed with SIGKILL at chosen file calls of a child
// process, then a recovery and an export: every row is exported or still on disk (in the
// data file, a side file or a copy kept aside), and the data file is whole and readable.
// An export killed between its passes: the next export sends every row the killed one had
// not recorded on disk.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/rq_global_parms.h"
#include "tests/history_test_support.h"

using namespace htest;
using histwriter::Damage;
using histwriter::Row;
using histwriter::TableSpec;

namespace {

constexpr long long kNow = 1767225600LL + 30 * 86400;
long long fixedNow() { return kNow; }
// A clock two seconds on at every reading.
long long steppingNow = kNow;
long long steppingClock() { return steppingNow += 2; }

enum class Mode { Trim, Repair, Export };

struct CrashCase {
  const char* name;
  Mode mode;
  bool damaged;      // the file holds garbage and a torn row: the copy makes a side file
  RQFileOp op;       // the call at which the child dies
  int skip;          // calls of that kind let through first
  const char* part;  // path part the call must name (NULL: any)
};

const CrashCase kCases[] = {
    {"trim, first write of the copy", Mode::Trim, false, RQFileOp::Write, 0, nullptr},
    {"trim, third write of the copy", Mode::Trim, false, RQFileOp::Write, 2, nullptr},
    // A trim that would change nothing does not replace the file: these have damage to move.
    {"trim, fsync of the copy", Mode::Trim, true, RQFileOp::Fsync, 0, nullptr},
    {"trim, rename of the copy", Mode::Trim, true, RQFileOp::Rename, 0, nullptr},
    // The copy, the side file, the side file's directory entry, then the rename.
    {"trim, directory flush after the rename", Mode::Trim, true, RQFileOp::Fsync, 3, nullptr},
    {"repair, first write to the side file", Mode::Repair, true, RQFileOp::Write, 0, nullptr},
    {"repair, fourth write", Mode::Repair, true, RQFileOp::Write, 3, nullptr},
    {"repair, fsync of the copy", Mode::Repair, true, RQFileOp::Fsync, 0, nullptr},
    {"repair, fsync of the side file", Mode::Repair, true, RQFileOp::Fsync, 1, nullptr},
    {"repair, rename of the copy", Mode::Repair, true, RQFileOp::Rename, 0, nullptr},
    {"export, rename of the progress file", Mode::Export, true, RQFileOp::Rename, 0, nullptr},
    {"export, second write of the trim", Mode::Export, true, RQFileOp::Write, 2, nullptr},
    {"export, rename of the trimmed copy", Mode::Export, true, RQFileOp::Rename, 1, nullptr},
};

std::vector<std::string> filesOf(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (d != nullptr) {
    struct dirent* e = readdir(d);
    if (e == nullptr) break;
    std::string n(e->d_name);
    if (n != "." && n != "..") out.push_back(n);
  }
  if (d != nullptr) closedir(d);
  return out;
}

// Runs `body` in a child process and waits (bounded) for it to end; returns its wait status.
template <class Body>
int inChild(Body&& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  for (int i = 0; i < 3000; ++i) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

}  // namespace

class HistoryCrash : public ::testing::TestWithParam<int> {};

TEST_P(HistoryCrash, EveryRowIsExportedOrOnDisk) {
  const CrashCase& c = kCases[GetParam()];
  SCOPED_TRACE(c.name);
  rqTestSetHistoryClock(&fixedNow);
  HistoryDir dir;
  TableSpec t = tableA();
  // 4,000 rows, one a second, the last an hour ago: within the retention, so that a trim
  // that finishes keeps them all. The copy takes several writes of 64 KiB.
  histwriter::RowGen g;
  g.count = 4000;
  g.startEpoch = kNow - 3600 - 4000;
  g.stepSeconds = 1;
  std::vector<Row> rows = histwriter::generateRows(t, g);
  std::vector<Damage> damage;
  if (c.damaged) // Garbage the reader gets past, a torn row, and garbage it stops at.
    damage = {Damage::garbage(100, 10), Damage::tear(2500, 11), Damage::garbage(3000, 37)};
  histwriter::Manifest m = dir.write(t, rows, damage);

  int status = inChild([&] {
    Parms parms(c.mode == Mode::Repair ? ZWX_PARM_REPAIR : 0);
    RQHistorySource* s = newSource(parms.p, t);
    rqTestKillAtFileOp(c.op, c.skip, c.part);
    if (c.mode == Mode::Export)
      runExport(s);
    else
      s->trimHistoryFile();
    _exit(3);  // not reached when the kill came
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  // Recovery: the next export (its trim sets an unfinished copy aside) and a repair.
  std::set<std::string> exported;
  {
    Parms parms;
    RQHistorySource* s = newSource(parms.p, t);
    ExportResult r = runExport(s);
    delete s;
    EXPECT_TRUE(r.status == RQX_Success || r.status == RQX_NoRowsExported) << r.status;
    for (const auto& row : r.rows) exported.insert(row);
  }
  {
    Parms parms(ZWX_PARM_REPAIR);
    RQHistorySource* s = newSource(parms.p, t);
    EXPECT_EQ(s->trimHistoryFile(), RQX_Success);
    delete s;
  }
  std::string onDisk;
  for (const auto& f : filesOf(dir.path()))
    if (f != "zwxexp.cfg") onDisk += slurp(dir.file(f)) + std::string(1, '\n');
  size_t lost = 0;
  for (const auto& mr : m.rows) {
    if (!mr.intact) continue;
    const std::string& bytes = rows[mr.index].bytes;
    if (exported.count(nativeRow(t, bytes)) == 0 && onDisk.find(bytes) == std::string::npos) {
      lost++;
      ADD_FAILURE() << "row " << mr.index << " at " << mr.offset << " lost";
    }
  }
  EXPECT_EQ(lost, 0u);
  // Every row the reader delivers from the original reaches the next export from the data
  // file (an export that was killed may have recorded them already).
  for (const auto& d : m.delivered) {
    if (d.index >= 0 && c.mode != Mode::Export) {
      EXPECT_EQ(exported.count(nativeRow(t, rows[static_cast<size_t>(d.index)].bytes)), 1u)
          << "row " << d.index;
    }
  }
  EXPECT_TRUE(lockIsFree(t.fileName()));
}

INSTANTIATE_TEST_SUITE_P(Kill, HistoryCrash,
                         ::testing::Range(0, static_cast<int>(sizeof kCases / sizeof kCases[0])));

TEST(HistoryCrashBetweenPasses, TheNextExportResendsWhatWasNotOnDisk) {
  struct Case {
    const char* name;
    long long (*clock)();
    bool resendsAll;  // no pass of the killed export reached the disk
  } cases[] = {{"within the window", &fixedNow, true},
               {"every pass a window after the last write", &steppingClock, false}};
  TableSpec t = tableA();
  histwriter::RowGen g;
  g.count = 50;
  g.startEpoch = kNow - 3600 - 50;
  g.stepSeconds = 1;
  std::vector<Row> rows = histwriter::generateRows(t, g);
  if (TheGlobalParms.get() == nullptr) initGlobalParms(nullptr);
  RQGlobalParameters* gp = TheGlobalParms.get();
  ASSERT_NE(gp, nullptr);
  const int savedLimit = gp->exportLimit;
  gp->exportLimit = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    steppingNow = kNow;
    rqTestSetHistoryClock(c.clock);
    HistoryDir dir;
    TempDir sentDir;
    const std::string sentFile = sentDir.file("sent");
    histwriter::Manifest m = dir.write(t, rows);
    ASSERT_EQ(m.delivered.size(), rows.size());

    // Three passes of 10 rows, then SIGKILL before the fourth: the rows sent go to a file.
    int status = inChild([&] {
      Parms parms;
      RQHistorySource* s = newSource(parms.p, t);
      ExportResult r;
      if (s->startSession(nullptr, RQX_NativeFormat) != RQX_Success) _exit(4);
      for (int i = 0; i < 3; ++i)
        if (runPass(s, &r) != RQX_Success || (s->flags & RQ_DS_LIMIT_REACHED) == 0) _exit(5);
      std::string bytes;
      for (const auto& row : r.rows) bytes += std::to_string(row.size()) + ":" + row;
      std::string err;
      if (!histwriter::writeFile(sentFile, bytes, &err)) _exit(6);
      kill(getpid(), SIGKILL);
      _exit(3);
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    std::multiset<std::string> sent;
    {
      std::string bytes = slurp(sentFile);
      size_t at = 0;
      while (at < bytes.size()) {
        size_t colon = bytes.find(':', at);
        ASSERT_NE(colon, std::string::npos);
        size_t len = std::stoul(bytes.substr(at, colon - at));
        sent.insert(bytes.substr(colon + 1, len));
        at = colon + 1 + len;
      }
    }
    ASSERT_EQ(sent.size(), 30u);

    // The restart: a new store from the file, then an export.
    RQExporterConfiguration* old = TheConfigMgr.get();
    TheConfigMgr = RQCNEW(RQExporterConfiguration, "RQExporterConfiguration", dir.path().c_str());
    delete old;
    ASSERT_EQ(TheConfigMgr->cacheStatus(), RQX_Success);
    Parms parms;
    RQHistorySource* s = newSource(parms.p, t);
    ExportResult r = runExport(s);
    delete s;
    EXPECT_EQ(r.status, RQX_Success);
    std::multiset<std::string> again(r.rows.begin(), r.rows.end());
    EXPECT_GE(sent.size() + again.size(), rows.size());
    size_t resent = 0;
    for (const Row& row : rows) {
      std::string native = nativeRow(t, row.bytes);
      EXPECT_TRUE(sent.count(native) + again.count(native) >= 1) << "a row was lost";
      if (sent.count(native) != 0 && again.count(native) != 0) resent++;
    }
    // Duplicates only of the passes whose progress was not on disk.
    EXPECT_EQ(resent, c.resendsAll ? sent.size() : 0u);
    EXPECT_TRUE(lockIsFree(t.fileName()));
  }
  gp->exportLimit = savedLimit;
  rqTestSetHistoryClock(nullptr);
}
