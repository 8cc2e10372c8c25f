// ZWX_TrimHistoryData and ZWX_ValidateHistoryFile (and a save-only ZWX_SyncHistoryData) in
// process, over real history files written as the host writes them: what stays in the data
// file, byte for byte, when a repair runs, and that failures lose no file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <dirent.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <string>
#include <vector>

#include "control/maintenance.h"
#include "control/rq_client_init.h"
#include "tests/maintenance_support.h"
#include "tests/history_test_support.h"
#include "zwx_maintenance.h"

using namespace htest;
using histwriter::Damage;
using histwriter::Manifest;
using histwriter::Row;
using histwriter::RowGen;
using histwriter::TableSpec;

namespace {

constexpr long long kNow = 1767225600LL + 10 * 86400;  // 2026-01-11 00:00:00 UTC
long long fixedNow() { return kNow; }

// Start-up writes the export-progress file into the history directory of the process: keep
// it out of the working directory. It runs before any test replaces the progress store.
class ProcessHistoryDir : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("RQAGF_HIST_DIR", dir_.path().c_str(), 1);
    ensureCatalogue();
    ASSERT_EQ(initClient(0, 0, nullptr), RQX_Success);
  }

 private:
  TempDir dir_;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ProcessHistoryDir);

// Rows one hour apart, the newest half an hour old, so that no row sits on a cut.
std::vector<Row> hourlyRows(const TableSpec& t, size_t n) {
  RowGen g;
  g.count = n;
  g.stepSeconds = 3600;
  g.startEpoch = kNow - 1800 - static_cast<long long>(n - 1) * 3600;
  return histwriter::generateRows(t, g);
}

// The rows at most `hours` old, as the data file must hold them after a trim.
std::string younger(const TableSpec& t, const std::vector<Row>& rows, int hours) {
  std::string cut = histwriter::timestamp(kNow - hours * 3600LL);
  std::string out;
  for (const Row& r : rows)
    if (r.writeTime >= cut) out += r.bytes;
  (void)t;
  return out;
}

// What a repair keeps: every row the reader delivers, in order.
std::string delivered(const std::vector<Row>& rows, const Manifest& m) {
  std::string out;
  for (const auto& d : m.delivered)
    out += !d.bytes.empty() || d.index < 0 ? d.bytes : rows[static_cast<size_t>(d.index)].bytes;
  return out;
}

class Maintenance : public ::testing::Test {
 protected:
  void SetUp() override { rqTestSetHistoryClock(&fixedNow); }
  std::string data() const { return dir.file(t.fileName()); }
  int trim(unsigned options, const char* retention) {
    return ZWX_TrimHistoryData(options, t.fileName().c_str(), t.appl.c_str(), t.table.c_str(),
                               retention);
  }
  // The files of the history directory but the progress file, sorted.
  std::vector<std::string> historyFiles() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.path().c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.' && strcmp(e->d_name, "zwxexp.cfg") != 0)
          names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  HistoryDir dir;
  TableSpec t = tableA();
};

}  // namespace

TEST_F(Maintenance, TrimKeepsExactlyTheRowsWithinTheRetention) {
  struct Case {
    const char* parms;
    int hours;
  } cases[] = {
      {"RETAIN(48)", 48},
      {"TRIGGER(2),RETAIN(72)", 72},
      {nullptr, 24},
      {"RETAIN(0)", 24},
      {"RETAIN(x)", 24},
  };
  std::vector<Row> rows = hourlyRows(t, 100);
  for (const Case& c : cases) {
    const char* name = c.parms != nullptr ? c.parms : "NULL";
    dir.write(t, rows);
    std::string want = younger(t, rows, c.hours);
    ASSERT_EQ(want.size(), static_cast<size_t>(c.hours) * rows[0].bytes.size()) << name;
    EXPECT_EQ(trim(0, c.parms), RQX_Success) << name;
    EXPECT_TRUE(slurp(data()) == want) << name << ": " << slurp(data()).size() << " bytes";
    EXPECT_FALSE(exists(data() + ".old")) << name;
    EXPECT_TRUE(exists(data() + ".hdr")) << name;
  }
}

TEST_F(Maintenance, RepairKeepsEveryValidRowWhateverItsAge) {
  // Every row far beyond any retention, with damage the reader recovers from.
  std::vector<Row> rows = hourlyRows(t, 40);
  struct Case {
    unsigned options;
    const char* parms;
    bool repair;
  } cases[] = {
      {ZWX_OPT_REPAIR, "RETAIN(1)", true},  // the RETAIN of a repair is ignored
      {ZWX_OPT_REPAIR, "RETAIN(-3)", true},
      {ZWX_OPT_REPAIR, nullptr, true},
      {ZWX_OPT_REPAIR | ZWX_OPT_HQS, "RETAIN(1)", false},  // not the whole word: a trim
  };
  for (const Case& c : cases) {
    Manifest m = dir.write(t, rows, {Damage::garbage(9, 13), Damage::tear(25, 30)});
    ASSERT_FALSE(m.stoppedEarly);
    std::string all = delivered(rows, m);
    ASSERT_GE(all.size(), (rows.size() - 3) * rows[0].bytes.size());
    EXPECT_EQ(trim(c.options, c.parms), RQX_Success) << c.options;
    std::string now = slurp(data());
    if (c.repair)
      EXPECT_TRUE(now == all) << now.size() << " bytes of " << all.size();
    else
      EXPECT_EQ(now.size(), 1 * rows[0].bytes.size()) << "one row within the hour";
  }
}

TEST_F(Maintenance, BadRetentionIsRefusedWithTheFileUntouched) {
  std::vector<Row> rows = hourlyRows(t, 30);
  dir.write(t, rows);
  std::string before = slurp(data());
  ino_t ino = inode(data());
  EXPECT_EQ(trim(0, "RETAIN(-5)"), RQX_InvalidParameter);
  EXPECT_EQ(trim(0, "TRIGGER(1),RETAIN(-48)"), RQX_InvalidParameter);
  EXPECT_EQ(inode(data()), ino);
  EXPECT_TRUE(slurp(data()) == before);
}

TEST_F(Maintenance, NamesOutsideTheHistoryDirectoryAreRefused) {
  std::vector<Row> rows = hourlyRows(t, 30);
  dir.write(t, rows);
  std::string before = slurp(data());
  for (const char* name : {"../ZTSTA", "/tmp/ZTSTA", "a/../../ZTSTA"}) {
    EXPECT_EQ(ZWX_TrimHistoryData(0, name, "KTS", "ZTSTA", "RETAIN(1)"), RQX_InvalidParameter)
        << name;
    EXPECT_EQ(ZWX_ValidateHistoryFile(0, nullptr, 0, name), RQX_Success) << name;
  }
  // No name at all: RQX_InternalError from a trim and a sync, and a validation's failed
  // repair does not change its result.
  mtest::Sync names({"NAME"});
  for (const char* none : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_EQ(ZWX_TrimHistoryData(ZWX_OPT_REPAIR, none, nullptr, nullptr, nullptr),
              RQX_InternalError);
    EXPECT_EQ(ZWX_TrimHistoryData(0, none, "KTS", "ZTSTA", "RETAIN(1)"), RQX_InternalError);
    EXPECT_EQ(ZWX_SyncHistoryData(ZWX_OPT_SAVE_ONLY, none, nullptr, nullptr, "KTS", "ZTSTA",
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  &names.info),
              RQX_InternalError);
    EXPECT_EQ(ZWX_ValidateHistoryFile(ZWX_OPT_CHECK_HISTSIZE, nullptr, 0, none), RQX_Success);
  }
  EXPECT_TRUE(slurp(data()) == before);
}

TEST_F(Maintenance, ValidateRepairsOnlyWhenTheSizeIsNotWholeRows) {
  std::vector<Row> rows = hourlyRows(t, 11);
  const int rowLength = t.rowLength();
  struct Case {
    const char* what;
    std::vector<Damage> damage;  // 11 rows written
    const char* statName;        // NULL: the data file
    int rowLength;
    int result;
    bool repaired;
    size_t rowsAfter;
  } cases[] = {
      {"10 rows", {Damage::truncateTail(static_cast<size_t>(rowLength))}, nullptr, rowLength,
       RQX_Success, false, 10},
      {"10.5 rows", {Damage::truncateTail(static_cast<size_t>(rowLength) / 2)}, nullptr,
       rowLength, RQX_Success, true, 10},
      {"missing statPath", {Damage::truncateTail(static_cast<size_t>(rowLength) / 2)},
       "MISSING", rowLength, RQX_Success, false, 0},
      {"row length 0", {Damage::truncateTail(static_cast<size_t>(rowLength) / 2)}, nullptr, 0,
       RQX_InvalidParameter, false, 0},
      {"row length -1", {Damage::truncateTail(static_cast<size_t>(rowLength) / 2)}, nullptr, -1,
       RQX_InvalidParameter, false, 0},
  };
  for (const Case& c : cases) {
    TraceCapture trace("zwxmnt=0x10");
    dir.write(t, rows, c.damage);
    std::string before = slurp(data());
    ino_t ino = inode(data());
    std::string stat = c.statName != nullptr ? dir.file(c.statName) : data();
    EXPECT_EQ(ZWX_ValidateHistoryFile(ZWX_OPT_CHECK_ROWSIZE, stat.c_str(), c.rowLength,
                                      t.fileName().c_str()),
              c.result)
        << c.what;
    if (c.repaired) {
      EXPECT_NE(inode(data()), ino) << c.what;
      std::string want;
      for (size_t i = 0; i < c.rowsAfter; ++i) want += rows[i].bytes;
      EXPECT_TRUE(slurp(data()) == want) << c.what << ": " << slurp(data()).size();
    } else {
      EXPECT_EQ(inode(data()), ino) << c.what;
      EXPECT_TRUE(slurp(data()) == before) << c.what;
    }
    if (c.statName != nullptr) {
      EXPECT_TRUE(trace.contains("Failed to determine size of file " + stat +
                                 ", errno: No such file or directory."))
          << c.what;
    } else if (c.result == RQX_Success) {
      EXPECT_TRUE(trace.contains("History file " + stat + " row length is " +
                                 std::to_string(c.rowLength) + ", size is " +
                                 std::to_string(before.size()) + "."))
          << c.what;
    }
  }
}

TEST_F(Maintenance, ValidateWithOnlyTheHistSizeCheckRepairsAndReportsStoppedWriting) {
  std::vector<Row> rows = hourlyRows(t, 10);
  dir.write(t, rows);
  ino_t ino = inode(data());
  // A repair always runs first, and it starts the client (and its size monitor); the file
  // holds only whole rows, so it stays as it is.
  TraceCapture repaired("zwxhrot=0x10");
  EXPECT_EQ(ZWX_ValidateHistoryFile(ZWX_OPT_CHECK_HISTSIZE, nullptr, 0, t.fileName().c_str()),
            RQX_Success);
  EXPECT_TRUE(repaired.contains("Nothing to trim in " + data() + ": every byte is a row"));
  EXPECT_EQ(inode(data()), ino);
  std::string all;
  for (const Row& r : rows) all += r.bytes;
  EXPECT_TRUE(slurp(data()) == all);

  RQHistWriteStatus* monitor = TheHistWriteStatusMgr.get();
  ASSERT_NE(monitor, nullptr);
  monitor->writeAllowed = false;
  TraceCapture trace("zwxmnt=0x10");
  EXPECT_EQ(ZWX_ValidateHistoryFile(ZWX_OPT_CHECK_HISTSIZE, nullptr, 0, t.fileName().c_str()),
            RQX_HistSizeExceeded);
  EXPECT_TRUE(trace.contains(" Skip adding rows to STH file ZTSTA because total HistSize "
                             "exceeded max."));
  // Without the bit the stopped writing is not the host's concern here.
  EXPECT_EQ(ZWX_ValidateHistoryFile(ZWX_OPT_CHECK_ROWSIZE, data().c_str(), t.rowLength(),
                                    t.fileName().c_str()),
            RQX_Success);
  monitor->writeAllowed = true;
  EXPECT_EQ(ZWX_ValidateHistoryFile(ZWX_OPT_CHECK_HISTSIZE | ZWX_OPT_CHECK_ROWSIZE,
                                    data().c_str(), t.rowLength(), t.fileName().c_str()),
            RQX_Success);
}

TEST_F(Maintenance, ConcurrentTrimsAndRepairsOfOneFileRunOneAtATime) {
  std::vector<Row> rows = hourlyRows(t, 80);
  dir.write(t, rows);
  std::string want = younger(t, rows, 48);
  std::atomic<int> failures{0};
  auto worker = [&](unsigned first) {
    for (int i = 0; i < 12; ++i) {
      bool repair = (i + first) % 2 == 0;
      if (trim(repair ? ZWX_OPT_REPAIR : 0, "RETAIN(48)") != RQX_Success) failures++;
    }
  };
  std::thread a(worker, 0), b(worker, 1), c(worker, 0);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(slurp(data()) == want) << slurp(data()).size();
  // Nothing set aside, nothing left over: no trim ever met another's files.
  EXPECT_EQ(historyFiles(), (std::vector<std::string>{"ZTSTA", "ZTSTA.hdr"}));
}

// An export's trim after its pass and the maintenance trims of the same file take the same
// library lock: none meets another's rename target, and the file ends as one trim leaves it.
TEST_F(Maintenance, AnExportsTrimWaitsForMaintenanceTrimsOfItsFile) {
  std::vector<Row> rows = hourlyRows(t, 80);
  dir.write(t, rows);
  std::string want = younger(t, rows, 48);
  std::atomic<int> failures{0};
  std::thread maintenance([&] {
    for (int i = 0; i < 12; ++i)
      if (trim(i % 2 == 0 ? ZWX_OPT_REPAIR : 0, "RETAIN(48)") != RQX_Success) failures++;
  });
  std::thread exports([&] {
    for (int i = 0; i < 12; ++i) {
      Parms parms;
      RQHistorySource* s = newSource(parms.p, t);
      if (s == nullptr) {
        failures++;
        continue;
      }
      s->retentionHours = 48;
      if (runExport(s).status != RQX_Success) failures++;
      delete s;
    }
  });
  maintenance.join();
  exports.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(slurp(data()) == want) << slurp(data()).size();
  EXPECT_EQ(historyFiles(), (std::vector<std::string>{"ZTSTA", "ZTSTA.hdr"}));
}

TEST_F(Maintenance, TrimTracesItsArgumentsAndItsFailure) {
  TraceCapture trace("zwxmnt=0x01");
  // No data file: the trim fails and says so whatever the trace level.
  int rc = ZWX_TrimHistoryData(ZWX_OPT_HQS, "ZTSTA", nullptr, "ZTSTA", nullptr);
  EXPECT_NE(rc, RQX_Success);
  EXPECT_TRUE(trace.contains("Input parms: options=<0x80000000>, histfile=<ZTSTA>, "
                             "\napplname=<NULL>, tablename=<ZTSTA>, retentionParms=<NULL>"));
  EXPECT_TRUE(trace.contains("HQS history specified"));
  EXPECT_TRUE(
      trace.contains("Unable to trim short term history. status = " + std::to_string(rc)));
}

TEST_F(Maintenance, StorageRunningOutAnywhereInARepairLosesNoRow) {
  std::vector<Row> rows = hourlyRows(t, 20);
  dir.write(t, rows);
  std::string before = slurp(data());
  {
    TraceCapture trace;
    rqTestFailMalloc(0, 1);  // the parameter object
    EXPECT_EQ(trim(ZWX_OPT_REPAIR, nullptr), RQX_NoMemory);
    EXPECT_TRUE(trace.contains("unable to create RQExporterParms."));
  }
  for (int skip = 1; skip < 80; ++skip) {
    rqTestFailMalloc(skip, 1);
    int rc = trim(ZWX_OPT_REPAIR, nullptr);
    rqTestFailMalloc(0, 0);
    EXPECT_TRUE(slurp(data()) == before) << "allocation " << skip << ", status " << rc;
  }
  EXPECT_EQ(trim(ZWX_OPT_REPAIR, nullptr), RQX_Success);
  EXPECT_TRUE(slurp(data()) == before);
}

TEST_F(Maintenance, SaveOnlySyncWithStorageRunningOutKeepsEveryFile) {
  std::vector<Row> rows = hourlyRows(t, 20);
  std::vector<std::string> names = {"ZTSTA.ORIGINNODE", "VALUE", "NAME", "NOTE"};
  std::vector<char*> ptrs;
  std::vector<int32_t> lengths;
  for (auto& n : names) {
    ptrs.push_back(&n[0]);
    lengths.push_back(static_cast<int32_t>(n.size()));
  }
  ZWX_SyncInfo info{4, ptrs.data(), lengths.data(), nullptr, nullptr};
  for (int skip = 0; skip < 60; ++skip) {
    dir.write(t, rows);
    std::string before = slurp(data()), meta = slurp(data() + ".hdr");
    rqTestFailMalloc(skip, 1);
    int rc = ZWX_SyncHistoryData(ZWX_OPT_SAVE_ONLY, "ZTSTA", nullptr, nullptr, "KTS", "ZTSTA",
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 &info);
    rqTestFailMalloc(0, 0);
    // Each file is where it was or saved, whole.
    std::string d = exists(data()) ? slurp(data()) : slurp(data() + ".prv");
    std::string h = exists(data() + ".hdr") ? slurp(data() + ".hdr") : slurp(data() + ".prvhdr");
    EXPECT_TRUE(d == before) << "allocation " << skip << ", status " << rc;
    EXPECT_TRUE(h == meta) << "allocation " << skip << ", status " << rc;
    if (rc == RQX_Success) {
      EXPECT_FALSE(exists(data())) << skip;
    }
    std::string clean = "rm -f '" + dir.path() + "'/ZTSTA*";
    ASSERT_EQ(system(clean.c_str()), 0);
  }
}
