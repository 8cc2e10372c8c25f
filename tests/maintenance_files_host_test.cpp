// The maintenance entry points and the rename target as the host meets them: libzwx.so loaded
// with dlopen by the host driver, exporting to the warehouse proxy simulator. No byte of a
// table's history is lost by a sync or by repeated repairs, no live file is taken as a rename
// target, and what a crashed rewrite of the progress file left is cleared.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/maintenance_support.h"
#include "tests/support/control_host.h"
#include "zwx_status.h"

using namespace ctltest;

namespace {

using mtest::exists;
using mtest::readAll;

// Every entry of a directory (subdirectories by name only) with its bytes and inode.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> all;
  for (const std::string& n : mtest::filesStarting(dir, "")) {
    if (n == "." || n == "..") continue;
    struct stat st;
    std::string path = dir + "/" + n;
    if (stat(path.c_str(), &st) != 0) continue;
    all[n] = std::to_string(st.st_ino) + ":" + (S_ISDIR(st.st_mode) ? "<dir>" : readAll(path));
  }
  return all;
}

// The bytes of `data` that are no row the reading rules deliver, in file order.
std::string notDelivered(const histwriter::TableSpec& t, const std::string& data) {
  histwriter::Manifest m;
  histwriter::simulateReader(t, data, &m);
  std::string out;
  size_t pos = 0;
  for (const auto& d : m.delivered) {
    out += data.substr(pos, d.offset - pos);
    pos = d.offset + static_cast<size_t>(t.rowLength());
  }
  return out + data.substr(pos);
}

class MaintenanceFilesHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(proxy_.Start(whsim::WhsimProcess::DefaultBinary(),
                             {"--db", hist_.file("whsim.db"), "--seconds", "300"}, &why))
        << why;
  }
  HostRun host(const std::vector<std::vector<std::string>>& cmds) {
    std::vector<std::string> args = {"--listen"};
    for (auto& s : commands(cmds)) args.push_back(s);
    HostRun r = runHost(hist_.env(), args);
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << "exit " << r.exitCode << "\n" << r.out;
    return r;
  }
  std::vector<std::string> args(const std::string& table, const std::string& object) {
    return exportArgs(table, object, proxy_.ipAddress());
  }
  std::map<std::string, int> committed(const std::string& table) {
    SimDb db(hist_.file("whsim.db"));
    EXPECT_TRUE(db.ok());
    return db.committedIds(table);
  }
  std::string path(const std::string& name) const { return hist_.histDir() + "/" + name; }

  HostHistory hist_;
  whsim::WhsimProcess proxy_;
};

// The intact row before 10 bytes of garbage is skipped by the export's reader: the sync
// keeps those bytes in a side file before it deletes the data file.
TEST_F(MaintenanceFilesHost, SyncKeepsTheBytesItsExportSkippedBeforeTheDelete) {
  ASSERT_TRUE(hist_.addTable("ZMFHA", "Mfh_A", 30, {histwriter::Damage::garbage(11, 10)}));
  histwriter::TableSpec t = hostTable("ZMFHA", "Mfh_A");
  std::string original = readAll(path("ZMFHA"));
  std::string skipped = notDelivered(t, original);
  ASSERT_EQ(skipped.size(), static_cast<size_t>(t.rowLength()) + 10);
  HostRun r = host({cmd("sync", args("ZMFHA", "Mfh_A"), {"--names", "NAME"})});
  EXPECT_EQ(r.statuses("ZWX_SyncHistoryData"), (std::vector<int>{0})) << r.out;
  expectRowsOnce(hist_, "ZMFHA");
  EXPECT_FALSE(exists(path("ZMFHA")));
  EXPECT_FALSE(exists(path("ZMFHA.hdr")));
  std::vector<std::string> side = mtest::filesStarting(hist_.histDir(), "ZMFHA.skipped.");
  ASSERT_EQ(side.size(), 1u);
  EXPECT_TRUE(readAll(path(side[0])) == skipped);
  EXPECT_NE(hist_.trace().find("ATTENTION: " + std::to_string(skipped.size()) + " bytes of " +
                               path("ZMFHA") + " that are no rows were kept in " +
                               path(side[0])),
            std::string::npos);
}

// Reading stops on garbage it cannot get past: the sync saves the whole file instead.
TEST_F(MaintenanceFilesHost, SyncOfAFileItCannotReadToItsEndSavesEveryByte) {
  ASSERT_TRUE(hist_.addTable("ZMFHB", "Mfh_B", 30,
                             {histwriter::Damage::garbage(4, 10),
                              histwriter::Damage::randomGarbage(19, 5000, 7)}));
  std::string original = readAll(path("ZMFHB"));
  histwriter::Manifest m;
  histwriter::simulateReader(hostTable("ZMFHB", "Mfh_B"), original, &m);
  ASSERT_TRUE(m.stoppedEarly);
  HostRun r = host({cmd("sync", args("ZMFHB", "Mfh_B"), {"--names", "NAME"})});
  EXPECT_EQ(r.statuses("ZWX_SyncHistoryData"), (std::vector<int>{0})) << r.out;
  EXPECT_TRUE(readAll(path("ZMFHB.prv")) == original);
  EXPECT_TRUE(exists(path("ZMFHB.prvhdr")));
  EXPECT_TRUE(mtest::filesStarting(hist_.histDir(), "ZMFHB.skipped.").empty());
}

// 100 rows, then 20,000 random bytes: five validates, as the host calls them before its
// writes, leave every row a pass delivers in the data file and add at most one side file.
TEST_F(MaintenanceFilesHost, FiveValidatesOfUnrecoverableCorruptionKeepEveryDeliveredRow) {
  ASSERT_TRUE(hist_.addTable("ZMFHC", "Mfh_C", 100,
                             {histwriter::Damage::randomGarbage(99, 20000, 11)}));
  histwriter::TableSpec t = hostTable("ZMFHC", "Mfh_C");
  std::string original = readAll(path("ZMFHC"));
  histwriter::Manifest m;
  histwriter::simulateReader(t, original, &m);
  ASSERT_TRUE(m.stoppedEarly);
  ASSERT_GE(hist_.expectedIds("ZMFHC").size(), 99u);
  std::vector<std::vector<std::string>> cmds;
  for (int i = 0; i < 5; ++i) cmds.push_back(cmd("validate", {"--hist", "ZMFHC"}));
  cmds.push_back(cmd("export", args("ZMFHC", "Mfh_C")));
  // The export's own trim, and more validates and exports after it, move nothing either.
  for (int i = 0; i < 2; ++i) {
    cmds.push_back(cmd("validate", {"--hist", "ZMFHC"}));
    cmds.push_back(cmd("export", args("ZMFHC", "Mfh_C")));
  }
  HostRun r = host(cmds);
  EXPECT_EQ(r.statuses("ZWX_ValidateHistoryFile"), (std::vector<int>(7, 0))) << r.out;
  EXPECT_EQ(r.statuses("ZWX_ExportHistory"), (std::vector<int>(3, 0))) << r.out;
  expectRowsOnce(hist_, "ZMFHC");
  EXPECT_LE(mtest::filesStarting(hist_.histDir(), "ZMFHC.skipped.").size(), 1u);
  // Nothing lay before the stop but rows: the data file is as it was written.
  EXPECT_TRUE(readAll(path("ZMFHC")) == original);
}

// A rename target that names a live file, a file of the library's own, or a directory is
// refused with 1 before anything is touched, by the direct, the queued and the sync entry
// points alike; every file stays as it was and nothing is exported.
TEST_F(MaintenanceFilesHost, LiveFilesAreRefusedAsRenameTargets) {
  ASSERT_TRUE(hist_.addTable("ZMFHD", "Mfh_D", 12));
  ASSERT_TRUE(hist_.addTable("ZMFHE", "Mfh_E", 5));
  std::string err;
  uint64_t size = 0;
  histwriter::CfgFile cfg;
  cfg.records = {histwriter::historyConfig1("Mfh_E", "1260101000000000"),
                 histwriter::historyConfig2("Mfh_E", 0, "1260101000000000")};
  ASSERT_TRUE(histwriter::writeProgressFile(path("zwxexp.cfg"), cfg, {}, &size, &err)) << err;
  ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
  for (const char* n : {"ZMFHD.prv", "ZMFHD.prvhdr", "ZMFHD.skipped.1270103012345",
                        "ZMFHD.old.1270103012345", "ZMFHD.old.1270103012345.2",
                        "zwxexp.cfg.tmp99999_1"})
    ASSERT_TRUE(histwriter::writeFile(path(n), std::string("kept ") + n, &err)) << err;
  const std::vector<std::string> targets = {
      "",           ".",           "./",          "ZMFHD",       "./ZMFHD",
      ".//ZMFHD/.", "ZMFHD.hdr",   "./ZMFHD.hdr", "ZMFHE.hdr",
      "zwxexp.cfg", "./zwxexp.cfg", "zwxexp.cfg.tmp99999_1", "ZMFHD.prv", "ZMFHD.prvhdr",
      "ZMFHD.skipped.1270103012345", "ZMFHD.old.1270103012345", "ZMFHD.old.1270103012345.2",
      "sub",        "./sub/"};
  std::map<std::string, std::string> before = snapshot(hist_.histDir());
  std::vector<std::string> d = args("ZMFHD", "Mfh_D");
  std::vector<std::vector<std::string>> cmds;
  for (const std::string& target : targets) {
    std::vector<std::string> a = d;
    a.insert(a.end(), {"--rename", target});
    cmds.push_back(cmd("export", a));
    cmds.push_back(cmd("rolloff", a, {"1"}));
    cmds.push_back(cmd("sync", a, {"--names", "NAME"}));
  }
  // ZMFHE's metafile as the metafile it names itself.
  std::vector<std::string> e = args("ZMFHE", "Mfh_E");
  e.insert(e.end(), {"--meta", "ZMFHE.hdr", "--rename", "./ZMFHE.hdr"});
  cmds.push_back(cmd("export", e));
  HostRun r = host(cmds);
  EXPECT_EQ(r.statuses("ZWX_ExportHistory"), std::vector<int>(targets.size() + 1, 1)) << r.out;
  EXPECT_EQ(r.statuses("ZWX_ExportHistoryThread"), std::vector<int>(targets.size(), 1)) << r.out;
  EXPECT_EQ(r.statuses("ZWX_SyncHistoryData"), std::vector<int>(targets.size(), 1)) << r.out;
  EXPECT_EQ(snapshot(hist_.histDir()), before);
  EXPECT_TRUE(committed("ZMFHD").empty());
  EXPECT_EQ(countOf(hist_.trace(), "Refusing rename file"), 3 * targets.size() + 1);

  // A rename target that is none of these still works, and the progress file is intact.
  std::vector<std::string> a = d;
  a.insert(a.end(), {"--rename", "ZMFHD.copy"});
  HostRun ok = host({cmd("export", a), cmd("export", args("ZMFHE", "Mfh_E"))});
  EXPECT_EQ(ok.statuses("ZWX_ExportHistory"), (std::vector<int>{0, 0})) << ok.out;
  expectRowsOnce(hist_, "ZMFHD");
  expectRowsOnce(hist_, "ZMFHE");
}

// A crash in a rewrite of the progress file leaves its temporary: the next start-up removes
// it and nothing else.
TEST_F(MaintenanceFilesHost, StaleProgressTemporaryIsRemovedAtTheNextOpen) {
  ASSERT_TRUE(hist_.addTable("ZMFHF", "Mfh_F", 8));
  pid_t child = fork();
  if (child == 0) _exit(0);
  int st = 0;
  waitpid(child, &st, 0);
  std::string err;
  const std::string stale = "zwxexp.cfg.tmp" + std::to_string(child) + "_0";
  const std::vector<std::string> kept = {"zwxexp.cfg.tmp1_0", "zwxexp.cfg.tmp" +
                                         std::to_string(child) + "_0.x", "ZMFHF.tmp" +
                                         std::to_string(child) + "_0", "zwxexp.cfg.1270103012345"};
  ASSERT_TRUE(histwriter::writeFile(path(stale), "partial", &err)) << err;
  for (const std::string& n : kept) ASSERT_TRUE(histwriter::writeFile(path(n), n, &err)) << err;
  HostRun r = host({cmd("export", args("ZMFHF", "Mfh_F"))});
  EXPECT_EQ(r.statuses("ZWX_ExportHistory"), (std::vector<int>{0})) << r.out;
  EXPECT_FALSE(exists(path(stale)));
  for (const std::string& n : kept) EXPECT_EQ(readAll(path(n)), n) << n;
  EXPECT_TRUE(exists(path("ZMFHF")));
  expectRowsOnce(hist_, "ZMFHF");
}

}  // namespace
