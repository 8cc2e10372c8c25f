// Trims and repairs of damaged history files keep every byte (the rows in the data file, the
// rest in a side file or unchanged behind the rows read); a row the host appends between a
// pass and its trim survives; the trim's copy and the progress file reach the disk in the
// order that makes a crash harmless; one damaged progress record costs no other table its
// export.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "tests/history_test_support.h"

using namespace htest;
using histwriter::Damage;
using histwriter::Row;
using histwriter::TableSpec;

namespace {

constexpr long long kNow = 1767225600LL + 40 * 86400;
long long fixedNow() { return kNow; }

std::vector<std::string> filesStarting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (d != nullptr) {
    struct dirent* e = readdir(d);
    if (e == nullptr) break;
    std::string n(e->d_name);
    if (n.compare(0, prefix.size(), prefix) == 0) out.push_back(n);
  }
  if (d != nullptr) closedir(d);
  return out;
}

class HistoryDamage : public ::testing::Test {
 protected:
  void SetUp() override { rqTestSetHistoryClock(&fixedNow); }
  HistoryDir dir;
  TableSpec t = tableA();
  std::string data() const { return dir.file(t.fileName()); }

  // `count` rows a minute apart; the first `old` of them are older than 24 hours.
  std::vector<Row> rows(size_t count, size_t old) {
    std::vector<Row> out;
    for (size_t i = 0; i < count; ++i) {
      histwriter::RowValues v;
      long long at = i < old ? kNow - 30 * 3600 + 60 * static_cast<long long>(i)
                             : kNow - 3600 + 60 * static_cast<long long>(i);
      v.writeTime = histwriter::timestamp(at);
      v.samples = static_cast<int32_t>(i + 1);
      v.id = "R" + std::to_string(i);
      Row r;
      std::string err;
      EXPECT_TRUE(histwriter::makeRow(t, v, &r, &err)) << err;
      out.push_back(r);
    }
    return out;
  }
};

}  // namespace

TEST_F(HistoryDamage, TrimAndRepairKeepEveryByte) {
  struct Case {
    const char* name;
    std::vector<Damage> damage;
  } cases[] = {
      {"garbage after a row", {Damage::garbage(5, 10)}},
      {"garbage at the start", {Damage::garbage(-1, 7)}},
      {"a torn row", {Damage::tear(8, 13)}},
      {"a bad SAMPLES value", {Damage::badInt(3, histwriter::Field::Samples, 0)}},
      {"a cut last row", {Damage::truncateTail(9)}},
      {"garbage the reader stops at, rows behind it", {Damage::garbage(12, 300, 0)}},
      {"garbage the reader stops at, nothing behind it", {Damage::garbage(29, 300, 0)}},
      {"several kinds", {Damage::garbage(2, 4), Damage::tear(10, 30), Damage::truncateTail(5)}},
  };
  for (bool repair : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(repair ? "repair, " : "trim, ") + c.name);
      HistoryDir d;
      rqTestSetHistoryClock(&fixedNow);  // each directory resets the clock when it goes
      std::vector<Row> r = rows(30, 6);
      histwriter::Manifest m = d.write(t, r, c.damage);
      std::string original = slurp(d.file(t.fileName()));
      Parms parms(repair ? ZWX_PARM_REPAIR : 0);
      RQHistorySource* s = newSource(parms.p, t);
      TraceCapture cap("*=0x80");
      RQX_Status rc = s->trimHistoryFile();
      delete s;
      // Reading goes on behind a stretch it stopped at when a row follows; without one the
      // rest of the file stays as it was.
      bool rowBehind = false;
      for (const auto& mr : m.rows) rowBehind = rowBehind || (mr.intact && mr.offset >= m.unreadFrom);
      EXPECT_EQ(rc, m.stoppedEarly && !rowBehind ? RQX_HistoryIOError : RQX_Success);
      std::vector<uint64_t> kept, cut;
      for (const auto& dl : m.delivered) {
        bool old = !repair && dl.writeTime < histwriter::timestamp(kNow - 24 * 3600);
        (old ? cut : kept).push_back(dl.offset);
      }
      std::vector<std::string> side = filesStarting(d.path(), t.fileName() + ".skipped.");
      ASSERT_LE(side.size(), 1u);
      std::string sideBytes = side.empty() ? std::string() : slurp(d.file(side[0]));
      if (!sideBytes.empty()) {
        EXPECT_TRUE(cap.contains("ATTENTION: " + std::to_string(sideBytes.size()) + " bytes of"));
      }
      std::string why;
      EXPECT_TRUE(bytesKept(original, kept, cut, t.rowLength(), slurp(d.file(t.fileName())),
                            sideBytes, &why))
          << why;
      EXPECT_FALSE(exists(d.file(t.fileName() + ".old")));
      // A repair of what this left changes nothing: no byte moves, no side file is added.
      std::string once = slurp(d.file(t.fileName()));
      Parms again(ZWX_PARM_REPAIR);
      RQHistorySource* s2 = newSource(again.p, t);
      s2->trimHistoryFile();
      delete s2;
      EXPECT_TRUE(slurp(d.file(t.fileName())) == once);
      EXPECT_EQ(filesStarting(d.path(), t.fileName() + ".skipped.").size(), side.size());
    }
  }
}

namespace {

// One pass of an export, up to (not including) its close.
size_t passUpToClose(RQHistorySource* s) {
  ColumnSchema* schema = nullptr;
  EXPECT_EQ(s->open(&schema), RQX_Success);
  EXPECT_EQ(s->openSource(), RQX_Success);
  size_t n = 0;
  std::vector<char> out(static_cast<size_t>(schema->outRowLen));
  while (s->fetch() == RQX_Success) {
    RQX_Status f = s->filterRecord();
    if (f == RQX_EndOfData) break;
    if (f != RQX_Success) continue;
    char* pos = out.data();
    EXPECT_EQ(schema->transferData(&pos), RQX_Success);
    n++;
  }
  EXPECT_EQ(s->closeSource(), RQX_Success);
  return n;
}

bool appendBytes(const std::string& path, const std::string& bytes) {
  std::string now = slurp(path), err;
  return histwriter::writeFile(path, now + bytes, &err);
}

}  // namespace

TEST_F(HistoryDamage, RowAppendedBetweenThePassAndTheTrimStaysOnDisk) {
  std::vector<Row> r = rows(12, 4);
  dir.write(t, r);
  Row late = rows(1, 1)[0];  // 30 hours old: past the retention cut
  late.bytes.replace(t.rowLength() - 8, 4, std::string("\x07\0\0\0", 4));  // SAMPLES 7
  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  ASSERT_EQ(s->startSession(nullptr, RQX_NativeFormat), RQX_Success);
  EXPECT_EQ(passUpToClose(s), 12u);
  // The host appends while no lock is held: between the pass and the trim's lock.
  ASSERT_TRUE(appendBytes(data(), late.bytes));
  EXPECT_EQ(s->close(RQX_Success), RQX_Success);
  s->endSession();
  delete s;
  std::string want;
  for (size_t i = 4; i < r.size(); ++i) want += r[i].bytes;
  EXPECT_EQ(slurp(data()), want + late.bytes);  // the old rows trimmed, the new one kept
  Progress p = readProgress(dir.file("zwxexp.cfg"), t.object);
  EXPECT_EQ(p.time2, r.back().writeTime);
}

TEST_F(HistoryDamage, TrimSkipsAFileThatIsNotTheOneThePassRead) {
  std::vector<Row> r = rows(12, 4);
  dir.write(t, r);
  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  ASSERT_EQ(s->startSession(nullptr, RQX_NativeFormat), RQX_Success);
  EXPECT_EQ(passUpToClose(s), 12u);
  // The file is replaced by another one (a new file under the same name).
  std::string other = slurp(data()) + r[0].bytes, err;
  ASSERT_EQ(unlink(data().c_str()), 0);
  ASSERT_TRUE(histwriter::writeFile(data(), other, &err)) << err;
  ASSERT_NE(inode(data()), 0u);
  TraceCapture cap("*=0x80");
  EXPECT_EQ(s->close(RQX_Success), RQX_Success);
  s->endSession();
  delete s;
  EXPECT_TRUE(cap.contains("is not the file the pass read; it is not trimmed"));
  EXPECT_EQ(slurp(data()), other);
}

TEST_F(HistoryDamage, CloseWhileThePassHoldsTheLockDoesNotWaitForItself) {
  dir.write(t, rows(5, 0));
  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  ASSERT_EQ(s->startSession(nullptr, RQX_NativeFormat), RQX_Success);
  ColumnSchema* schema = nullptr;
  ASSERT_EQ(s->open(&schema), RQX_Success);
  ASSERT_EQ(s->openSource(), RQX_Success);
  while (s->fetch() == RQX_Success) s->filterRecord();
  // No closeSource: close must let go of the lock before its trim takes it again.
  auto done = std::async(std::launch::async, [s] { return s->close(RQX_Success); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done.get(), RQX_Success);
  s->endSession();
  delete s;
  EXPECT_TRUE(lockIsFree(t.fileName()));
}

namespace {

// Index of the first recorded call at or after `from` that matches; -1 when none.
int findCall(int from, const std::function<bool(const RQFileCall&)>& match) {
  for (int i = from; i < rqTestFileCallCount(); ++i)
    if (match(rqTestFileCallAt(i))) return i;
  return -1;
}

// The descriptor an open of a path with `part` returned (the first such open), or -1.
int openedFd(const std::string& part, int* at) {
  *at = findCall(0, [&](const RQFileCall& c) {
    return c.op == RQFileOp::Open && c.fd >= 0 && strstr(c.path, part.c_str()) != nullptr;
  });
  return *at >= 0 ? rqTestFileCallAt(*at).fd : -1;
}

// Checks that every write to the file opened at `openAt` (descriptor fd, until it is closed)
// comes before its fsync, and returns the fsync's index (-1 when there is none).
int fsyncAfterWrites(int openAt, int fd) {
  int fsync = -1;
  for (int i = openAt + 1; i < rqTestFileCallCount(); ++i) {
    RQFileCall c = rqTestFileCallAt(i);
    if (c.fd != fd) continue;
    if (c.op == RQFileOp::Write) {
      EXPECT_EQ(fsync, -1) << "a write after the fsync";
    }
    if (c.op == RQFileOp::Fsync && fsync < 0) fsync = i;
    if (c.op == RQFileOp::Close) break;
  }
  return fsync;
}

}  // namespace

TEST_F(HistoryDamage, CopiesAndTheProgressFileReachTheDiskInOrder) {
  std::vector<Row> r = rows(40, 5);
  dir.write(t, r, {Damage::garbage(20, 9)});
  Parms parms;
  RQHistorySource* s = newSource(parms.p, t);
  rqTestRecordFileCalls(true);
  ExportResult res = runExport(s);
  rqTestRecordFileCalls(false);
  delete s;
  ASSERT_EQ(res.status, RQX_Success);
  const std::string dataName = data();
  auto isDirFsync = [&](int i) {
    RQFileCall c = rqTestFileCallAt(i);
    if (c.op != RQFileOp::Fsync) return false;
    // The descriptor's latest open before it was of the directory.
    for (int j = i - 1; j >= 0; --j) {
      RQFileCall o = rqTestFileCallAt(j);
      if (o.op == RQFileOp::Open && o.fd == c.fd) return dir.path() == o.path;
    }
    return false;
  };
  auto dirFsyncBetween = [&](int a, int b) {
    for (int i = a + 1; i < b; ++i)
      if (isDirFsync(i)) return true;
    return false;
  };
  auto renameOf = [&](const std::string& fromPart, const std::string& to) {
    return findCall(0, [&](const RQFileCall& c) {
      return c.op == RQFileOp::Rename && strstr(c.path, fromPart.c_str()) != nullptr &&
             to == c.to;
    });
  };
  int end = rqTestFileCallCount();

  // The progress file: its bytes, fsync, rename over the file, the directory.
  int cfgOpen = 0;
  int cfgFd = openedFd("zwxexp.cfg.tmp", &cfgOpen);
  ASSERT_GE(cfgFd, 0);
  int cfgSync = fsyncAfterWrites(cfgOpen, cfgFd);
  int cfgRename = renameOf("zwxexp.cfg.tmp", dir.file("zwxexp.cfg"));
  ASSERT_GE(cfgSync, 0);
  ASSERT_GT(cfgRename, cfgSync);
  EXPECT_TRUE(dirFsyncBetween(cfgRename, end));

  // The trimmed copy and the side file: both on disk, and the side file's name too, before
  // the copy replaces the data file; the directory again after that.
  int copyOpen = 0, sideOpen = 0;
  int copyFd = openedFd(t.fileName() + ".old", &copyOpen);
  int sideFd = openedFd(t.fileName() + ".skipped.", &sideOpen);
  ASSERT_GE(copyFd, 0);
  ASSERT_GE(sideFd, 0);
  int copySync = fsyncAfterWrites(copyOpen, copyFd);
  int sideSync = fsyncAfterWrites(sideOpen, sideFd);
  int copyRename = renameOf(t.fileName() + ".old", dataName);
  ASSERT_GE(copySync, 0);
  ASSERT_GE(sideSync, 0);
  ASSERT_GT(copyRename, copySync);
  ASSERT_GT(copyRename, sideSync);
  EXPECT_TRUE(dirFsyncBetween(sideSync, copyRename));
  EXPECT_TRUE(dirFsyncBetween(copyRename, end));
  // The progress went to disk before the trim began.
  EXPECT_LT(cfgRename, copyOpen);
}

TEST_F(HistoryDamage, OneDamagedProgressRecordCostsNoOtherTableItsExport) {
  TableSpec b = tableB();
  std::vector<Row> ra = rows(10, 0);
  histwriter::RowGen g;
  g.count = 10;
  g.startEpoch = kNow - 3000;
  g.stepSeconds = 60;
  std::vector<Row> rb = histwriter::generateRows(b, g);
  dir.write(t, ra);
  dir.write(b, rb);
  // A's progress is at its fifth row; B's type-2 record holds a time beginning with "9"
  // (every row would be skipped for ever), its type-1 record is sound at its third row.
  histwriter::CfgFile f;
  f.records = {histwriter::historyConfig2(t.object, 0, ra[4].writeTime),
               histwriter::historyConfig1(t.object, ra[4].writeTime),
               histwriter::historyConfig2(b.object, 0, "9" + rb[2].writeTime.substr(1)),
               histwriter::historyConfig1(b.object, rb[2].writeTime)};
  std::string bytes = histwriter::encodeCfgFile(f), err;
  ASSERT_TRUE(histwriter::writeFile(dir.file("zwxexp.cfg"), bytes, &err)) << err;
  RQExporterConfiguration* old = TheConfigMgr.get();
  TraceCapture cap("*=0x80");
  TheConfigMgr = RQCNEW(RQExporterConfiguration, "RQExporterConfiguration", dir.path().c_str());
  delete old;
  ASSERT_EQ(TheConfigMgr->cacheStatus(), RQX_Success);
  EXPECT_TRUE(cap.contains("holds a damaged record at offset"));

  for (const TableSpec* tab : {&t, &b}) {
    Parms parms;
    RQHistorySource* s = newSource(parms.p, *tab);
    ExportResult res = runExport(s);
    delete s;
    EXPECT_EQ(res.status, RQX_Success) << tab->object;
    // A goes on after its progress; B restarts from its sound record (never past a row
    // that was not exported).
    EXPECT_EQ(res.rows.size(), tab == &t ? 5u : 7u) << tab->object;
  }
  std::vector<std::string> kept = filesStarting(dir.path(), "zwxexp.cfg.");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(slurp(dir.file(kept[0])), bytes);
  EXPECT_EQ(readProgress(dir.file("zwxexp.cfg"), b.object).time2, rb.back().writeTime);
}
