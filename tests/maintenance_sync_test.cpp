// ZWX_SyncHistoryData end to end: libzwx.so loaded as the host loads it, the warehouse proxy
// simulator as a child process with its SQLite database, history written as the host writes
// it. After every call the history directory is compared with what must be there.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

#include "hostfw/ncs_rpc.h"
#include "hostfw/sys1.h"
#include "tests/maintenance_support.h"
#include "tests/support/sim_db.h"
#include "tests/support/trace_capture.h"
#include "tools/histwriter/histwriter.h"
#include "tools/whsim/whsim_client.h"
#include "zwx_maintenance.h"

using histwriter::Damage;
using histwriter::Manifest;
using histwriter::Row;
using histwriter::RowGen;
using histwriter::TableSpec;

namespace {

using SyncFn = int (*)(unsigned, const char*, const char*, const char*, const char*,
                       const char*, const char*, const char*, const char*, const char*,
                       const char*, const char*, const char*, ZWX_SyncInfo*);

// Host writes the attribute catalogue from this spec and the fixture writes its history from a
// copy of it, so both agree unless a test alters its own copy first.
TableSpec table() {
  return histwriter::hostTable("ZTSTA", "KTS", "Test_A",
                               {{"NAME", "char", 16, "Name"}, {"VALUE", "int", 4, "Value"},
                                {"NOTE", "char", 12, ""}});
}

// What the process shares: settings read once at start-up, the listener the proxy calls back
// on, and the library.
struct Host {
  TempDir root;
  // `why` keeps the reason the constructor gave up. In that case `sync` stays null, and SetUp
  // fails the test with this text.
  std::string histDir, notify, why;
  void* lib = nullptr;
  SyncFn sync = nullptr;
  int tests = 0;  // rows of each test are newer than the progress earlier tests left
  // One simulator for the process: the library keeps its one shared proxy connection, so a
  // second simulator would not be asked (ctest runs each test in a process of its own).
  whsim::WhsimProcess sim;
  // The extra arguments the running simulator was started with; startSim compares them to decide
  // whether it can be reused.
  std::vector<std::string> simArgs;
  // This initialiser calls `root.file`, so `root` has to stay declared before it: members are
  // initialised in order of declaration.
  std::string db = root.file("whsim.db");

  // START_SIM turns these into a test that runs, a test that is skipped and a test that fails.
  enum SimState { kSimReady, kSimOtherKind, kSimFailed };
  SimState startSim(const std::vector<std::string>& extra, std::string* why) {
    if (sim.pid() > 0) {
      if (extra == simArgs) return kSimReady;
      *why = "needs a simulator of its own kind, so a process of its own (as under ctest)";
      return kSimOtherKind;
    }
    // Port 0 lets the system pick a free port, so runs side by side do not collide. The address
    // really bound is read back through `ipAddress()`.
    std::vector<std::string> args = {"--db", db, "--listen", "ip:127.0.0.1[0]", "--seconds",
                                     "300"};
    args.insert(args.end(), extra.begin(), extra.end());
    simArgs = extra;
    // ZWX_WHSIM_BINARY, when set, takes precedence over the simulator in the build directory.
    const char* bin = getenv("ZWX_WHSIM_BINARY");
    std::string binary = bin != nullptr ? bin : ZWX_BUILD_DIR "/tools/whsim/zwx_whsim";
    if (!sim.Start(binary, args, why)) return kSimFailed;
    if (sim.ipAddress().empty()) {
      *why = "no ip address in " + sim.bound();
      return kSimFailed;
    }
    return kSimReady;
  }

  static Host& get() {
    static Host* h = new Host();  // outlives every test; the library stays loaded
    return *h;
  }
  Host() {
    // The Host is never destroyed: at exit the simulator stops first, then its files go.
    removeTreeAtExit(root.path());
    // The lambda goes through `get()` because atexit takes a plain function pointer, which cannot
    // capture `this`. It runs only at exit, when the static in `get()` has long been set.
    atexit([] { get().sim.Stop(2000); });
    std::string attr = root.file("attr");
    histDir = root.file("hist");
    mkdir(attr.c_str(), 0700);
    mkdir(histDir.c_str(), 0700);
    uint64_t size = 0;
    if (!histwriter::writeAttributeFile(attr + "/kts.atr", histwriter::catalogueEntries(table()),
                                        &size, &why))
      return;
    // The environment has to be complete before the dlopen below, because the library reads its
    // settings once.
    setenv("ATTRLIB", attr.c_str(), 1);
    setenv("RQAGF_HIST_DIR", histDir.c_str(), 1);
    setenv("TZ", "UTC", 1);
    tzset();
    hostfw_set_sleep_scale(1);  // the retries of renames and deletes
    // Receives the address the listener was really given, port included; `notify` passes it to
    // each sync as the place to call back.
    char bound[512] = {};
    if (hostfw_rpc_listen("ip:127.0.0.1[0]", bound, sizeof bound) != 0) {
      why = "listener did not start";
      return;
    }
    notify = bound;
    // RTLD_NOW resolves the library's undefined functions here, so a missing one shows up as a
    // dlerror text and not in the middle of a test. RTLD_LOCAL keeps its symbols from resolving
    // references of libraries loaded later.
    lib = dlopen(ZWX_BUILD_DIR "/libzwx.so", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      why = dlerror();
      return;
    }
    // dlvsym asks for the symbol under this exact version, so an export with the right name but
    // without the version tag gives null and is reported as missing.
    sync = reinterpret_cast<SyncFn>(dlvsym(lib, "ZWX_SyncHistoryData", "version_1.0"));
    if (sync == nullptr) why = "ZWX_SyncHistoryData@version_1.0 missing";
  }
};

// The simulator ends with the tests of the process.
class StopSimulator : public ::testing::Environment {
 public:
  void TearDown() override { Host::get().sim.Stop(); }
};
// Registration happens while statics are initialised, before the tests run. Googletest takes
// ownership of the object, so nothing here may delete it.
const auto* const kStopSimulator = ::testing::AddGlobalTestEnvironment(new StopSimulator);

using mtest::Sync;

const std::vector<std::string> kSame = {"ORIGINNODE", "NAME", "VALUE", "NOTE"};
// The same columns qualified with the table name; they have to count as unchanged just like the
// plain ones.
const std::vector<std::string> kSamePrefixed = {"ZTSTA.ORIGINNODE", "ZTSTA.NAME", "ZTSTA.VALUE",
                                                "ZTSTA.NOTE"};
// NAME and VALUE change places while the count stays 4, so only a comparison of the order can
// notice the change.
const std::vector<std::string> kReordered = {"ORIGINNODE", "VALUE", "NAME", "NOTE"};
const std::vector<std::string> kOneMore = {"ORIGINNODE", "NAME", "VALUE", "NOTE", "EXTRA"};

using mtest::exists;
using mtest::readAll;

// Tells a file left alone from one replaced by an identical copy, which a comparison of bytes
// cannot. A missing path gives 0.
ino_t inode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Synchronise : public ::testing::Test {
 protected:
  void SetUp() override {
    Host& h = Host::get();
    ASSERT_NE(h.sync, nullptr) << h.why;
    // Only this test's files in the history directory (the progress file stays).
    std::string cmd = "find '" + h.histDir + "' -type f ! -name zwxexp.cfg -delete";
    ASSERT_EQ(system(cmd.c_str()), 0);
    RowGen g;
    g.count = 30;
    // The counter is raised before use, so the first test starts one day (86400 s) after the base,
    // the second two days after it, and no start time is used twice in a process.
    g.startEpoch = 1767225600LL + 86400LL * (++h.tests);
    rows = histwriter::generateRows(t, g);
  }
  // Starts (or reuses) the process's simulator.
  Host::SimState startSim(const std::vector<std::string>& extra = {}) {
    return Host::get().startSim(extra, &simWhy);
  }
  // Uses `t` and `rows` as they stand at the call, so a test that changes either has to do it
  // first. The manifest returned says which rows a reader is expected to deliver and whether it
  // stops early.
  Manifest write(const std::vector<Damage>& damage = {}) {
    Manifest m;
    std::string err;
    EXPECT_TRUE(histwriter::writeHistory(Host::get().histDir, t, rows, damage, &m, &err)) << err;
    return m;
  }
  // Nearly all arguments are strings passed by position, so two swapped ones would still compile;
  // keep the order in step with SyncFn. The proxy address comes from the simulator, so START_SIM
  // has to run first.
  int sync(unsigned options, ZWX_SyncInfo* info, const char* metafile = nullptr) {
    Host& h = Host::get();
    return h.sync(options, t.fileName().c_str(), metafile, nullptr, t.appl.c_str(),
                  t.table.c_str(), "DSN1", nullptr, "NODE01", "", "USER1",
                  h.sim.ipAddress().c_str(), h.notify.c_str(), info);
  }
  // An empty suffix names the data file, ".hdr" its metafile, and ".prv" and ".prvhdr" the saved
  // pair.
  std::string file(const std::string& suffix) const {
    return Host::get().histDir + "/" + t.fileName() + suffix;
  }
  // The database is shared by the tests of a process, so this total includes rows of earlier
  // tests; callers compare it with a value taken before their sync. Rows of a request in any other
  // state are not counted.
  int64_t rowsStored() {
    return simDb.scalar(
        "SELECT COUNT(*) FROM rows r JOIN requests q ON q.id = r.request_id WHERE "
        "q.table_name = 'ZTSTA' AND q.state IN ('committed', 'destroyed')");
  }
  // Calls of any operation the library made to the simulator.
  int64_t calls() { return simDb.scalar("SELECT COUNT(*) FROM calls"); }

  // Initialised before SetUp runs, so building the first fixture of the process is what creates
  // the Host.
  etest::SimDb simDb{Host::get().db};
  // A copy for each test, which may change its columns without affecting the others.
  TableSpec t = table();
  std::vector<Row> rows;
  std::string simWhy;
};

// A macro and not a function, because GTEST_SKIP and ASSERT_EQ return from the function they stand
// in; inside a helper they would leave only the helper and the test would go on without its
// simulator.
#define START_SIM(...)                                          \
  do {                                                          \
    Host::SimState state = startSim(__VA_ARGS__);               \
    if (state == Host::kSimOtherKind) GTEST_SKIP() << simWhy;   \
    ASSERT_EQ(state, Host::kSimReady) << simWhy;                \
  } while (0)

}  // namespace

TEST_F(Synchronise, UnchangedColumnsTouchNothing) {
  START_SIM();
  int64_t callsBefore = calls();
  for (const auto& names : {kSame, kSamePrefixed}) {
    write();
    std::string data = readAll(file("")), meta = readAll(file(".hdr"));
    ino_t dataIno = inode(file("")), metaIno = inode(file(".hdr"));
    Sync s(names);
    EXPECT_EQ(sync(0, &s.info), RQX_Success) << names[0];
    // Moving the file away and writing the same bytes back would pass the comparison of contents
    // but not this one.
    EXPECT_EQ(inode(file("")), dataIno);
    EXPECT_EQ(inode(file(".hdr")), metaIno);
    EXPECT_TRUE(readAll(file("")) == data);
    EXPECT_TRUE(readAll(file(".hdr")) == meta);
    EXPECT_FALSE(exists(file(".prv")));
  }
  // The count covers both name lists, so neither of them made the library contact the proxy.
  EXPECT_EQ(calls(), callsBefore) << simDb.error();
}

TEST_F(Synchronise, MissingMetafileIsSuccessWithNothingTouched) {
  START_SIM();
  int64_t callsBefore = calls();
  write();
  ASSERT_EQ(unlink(file(".hdr").c_str()), 0);
  std::string data = readAll(file(""));
  TraceCapture trace("zwxmnt=0x10");
  // With a metafile present these names would count as a change, so the success below comes from
  // the metafile being absent.
  Sync s(kReordered);
  EXPECT_EQ(sync(0, &s.info), RQX_Success);
  EXPECT_TRUE(readAll(file("")) == data);
  EXPECT_FALSE(exists(file(".prv")));
  EXPECT_TRUE(trace.contains("meta file not found for table <ZTSTA>. sync history data not "
                             "needed."));
  EXPECT_EQ(calls(), callsBefore) << simDb.error();
}

TEST_F(Synchronise, ChangedColumnsExportTheOldHistoryThenDeleteBothFiles) {
  struct Case {
    std::vector<std::string> names;
    const char* trace;
  } cases[] = {
      {kReordered, "Export sequence changed for table <ZTSTA>."},
      {kOneMore, "column count does not match for table <ZTSTA>. Old count = 4, new count = 5"},
  };
  START_SIM();
  int64_t stored = rowsStored();
  for (const Case& c : cases) {
    RowGen g;
    g.count = 30;
    // Each case takes a later day of its own, since the first export moves the progress past its
    // rows and the second case would otherwise have nothing new to send.
    g.startEpoch = 1767225600LL + 86400LL * (++Host::get().tests);
    rows = histwriter::generateRows(t, g);
    write();
    TraceCapture trace("zwxmnt=0x10");
    Sync s(c.names);
    EXPECT_EQ(sync(0, &s.info), RQX_Success) << c.trace;
    EXPECT_TRUE(trace.contains(c.trace)) << c.trace;
    EXPECT_TRUE(trace.contains("Change in the set of collected attributes for table <ZTSTA> "
                               "detected."));
    EXPECT_FALSE(exists(file(""))) << c.trace;
    EXPECT_FALSE(exists(file(".hdr"))) << c.trace;
    EXPECT_FALSE(exists(file(".prv"))) << c.trace;
    EXPECT_FALSE(exists(file(".prvhdr"))) << c.trace;
    // Each case adds its 30 rows, so from an empty database the totals expected are 30 and then
    // 60.
    stored += static_cast<int64_t>(rows.size());
    ASSERT_EQ(rowsStored(), stored) << simDb.error();
    // The rows stored last are this history, in order.
    auto got = simDb.query(
        "SELECT r.data FROM rows r JOIN requests q ON q.id = r.request_id ORDER BY q.id, "
        "r.buffer_seq, r.row_in_buffer");
    // The query filters neither on table nor on state, so this also shows that no uncommitted rows
    // are mixed in. It has to be an ASSERT because the loop indexes from the end: with 60 stored
    // and 30 rows it reads 30 to 59.
    ASSERT_EQ(got.size(), static_cast<size_t>(stored));
    for (size_t i = 0; i < rows.size(); ++i)
      EXPECT_TRUE(got[got.size() - rows.size() + i][0] == histwriter::sentRow(t, rows[i].bytes))
          << i;
  }
}

// A synchronisation whose export fails, or that only saves: both files are saved, an earlier
// saved pair is kept aside, and no row is lost.
struct SaveCase {
  // Also becomes the last part of the test's name, so it may hold only letters, digits and
  // underscores.
  const char* what;
  std::vector<std::string> sim;
  unsigned options;
  // Whether the library is expected to contact the proxy at all; checked against both the trace
  // and the simulator's count of calls.
  bool exportTried;
};
// Googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SaveCase. Without it a parameter is printed as raw bytes.
void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.what; }
// Synchronise already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SynchroniseSaves : public Synchronise, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SynchroniseSaves, BothFilesSavedNothingLost) {
  const SaveCase& c = GetParam();
  START_SIM(c.sim);
  int64_t callsBefore = calls(), storedBefore = rowsStored();
  // An earlier saved pair has to be in place before the sync, which needs the same two names for
  // the files it saves now.
  ASSERT_TRUE(histwriter::writeFile(file(".prv"), "earlier rows", &Host::get().why));
  ASSERT_TRUE(histwriter::writeFile(file(".prvhdr"), "earlier meta", &Host::get().why));
  write();
  std::string data = readAll(file("")), meta = readAll(file(".hdr"));
  TraceCapture trace("zwxmnt=0x10");
  Sync s(kReordered);
  // A refused export still counts as success for the caller, because the history has been saved.
  EXPECT_EQ(sync(c.options, &s.info), RQX_Success);
  EXPECT_FALSE(exists(file("")));
  EXPECT_FALSE(exists(file(".hdr")));
  EXPECT_TRUE(readAll(file(".prv")) == data);
  EXPECT_TRUE(readAll(file(".prvhdr")) == meta);
  EXPECT_EQ(trace.contains("export of history data for table <ZTSTA> failed. Attempt rename"),
            c.exportTried);
  // A refused create is a call too, so this holds even when no row was ever sent.
  EXPECT_EQ(calls() > callsBefore, c.exportTried) << simDb.error();
  EXPECT_EQ(rowsStored(), storedBefore);
  // Both earlier files are still there, under names of their own.
  std::string kept;
  // The dot before the quote ends keeps ".prv" and ".prvhdr" themselves out of the match, so only
  // files with a further suffix are read. The star stands outside the quotes so that the shell
  // expands it.
  std::string cmd = "cat '" + file(".prv.") + "'* '" + file(".prvhdr.") + "'* 2>/dev/null";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) kept.append(buf, n);
    pclose(p);
  }
  EXPECT_NE(kept.find("earlier rows"), std::string::npos) << kept;
  EXPECT_NE(kept.find("earlier meta"), std::string::npos) << kept;
}

// Run in one process, the first kind of simulator started is kept and the cases with other
// arguments are skipped; each needs a process of its own to run.
INSTANTIATE_TEST_SUITE_P(
    Maintenance, SynchroniseSaves,
    ::testing::Values(SaveCase{"ProxyRefusesTheRows", {"--final-status", "219"}, 0, true},
                      SaveCase{"ProxyRefusesTheRequest", {"--fault", "create:status=5"}, 0, true},
                      SaveCase{"SaveOnly", {}, ZWX_OPT_SAVE_ONLY, false}),
    [](const ::testing::TestParamInfo<SaveCase>& i) { return std::string(i.param.what); });

// Each file is saved on its own account: a missing data file neither stops the metafile from being
// saved nor leaves an empty ".prv" behind.
TEST_F(Synchronise, SaveOnlyWithoutADataFileSavesTheMetafile) {
  START_SIM();
  write();
  ASSERT_EQ(unlink(file("").c_str()), 0);
  std::string meta = readAll(file(".hdr"));
  Sync s(kReordered);
  EXPECT_EQ(sync(ZWX_OPT_SAVE_ONLY, &s.info), RQX_Success);
  EXPECT_FALSE(exists(file(".hdr")));
  EXPECT_TRUE(readAll(file(".prvhdr")) == meta);
  EXPECT_FALSE(exists(file(".prv")));
}

TEST_F(Synchronise, ExportThatStoppedOnCorruptionSavesInsteadOfDeleting) {
  START_SIM();
  int64_t storedBefore = rowsStored();
  Manifest m = write({Damage::garbage(12, 600)});
  // Checks the premise: if the reader could get past these 600 bytes, the sync would have no
  // reason to save.
  ASSERT_TRUE(m.stoppedEarly);
  std::string data = readAll(file(""));
  TraceCapture trace("zwxmnt=0x10");
  Sync s(kReordered);
  EXPECT_EQ(sync(0, &s.info), RQX_Success);
  // The rows before the corruption reached the warehouse; nothing was deleted.
  EXPECT_EQ(rowsStored() - storedBefore, static_cast<int64_t>(m.delivered.size()))
      << simDb.error();
  EXPECT_TRUE(trace.contains("ATTENTION: history data for table <ZTSTA> could not be read to "
                             "its end; the files are saved, not deleted"));
  EXPECT_FALSE(exists(file("")));
  // The whole file is saved, so the rows already exported are in it as well as in the warehouse.
  EXPECT_TRUE(readAll(file(".prv")) == data);
  EXPECT_TRUE(exists(file(".prvhdr")));
}

// The column is renamed before write(), so only the metafile carries WTIME; the catalogue the Host
// wrote from its own table() still says WRITETIME.
TEST_F(Synchronise, ExportWithoutATimeColumnSavesInsteadOfDeleting) {
  // The metafile names the write time otherwise: no row can pass the export's time filter.
  for (auto& c : t.columns)
    if (c.name == "WRITETIME") c.name = "WTIME";
  START_SIM();
  write();
  std::string data = readAll(file("")), meta = readAll(file(".hdr"));
  // NOTE is left out, so the set of columns differs from the metafile's and the sync goes on to
  // try an export.
  Sync s({"ORIGINNODE", "NAME", "VALUE"});
  EXPECT_EQ(sync(0, &s.info), RQX_Success);
  EXPECT_FALSE(exists(file("")));
  EXPECT_TRUE(readAll(file(".prv")) == data);
  EXPECT_TRUE(readAll(file(".prvhdr")) == meta);
}

TEST_F(Synchronise, BadSyncRecordsAreRefusedWithTheFilesUnchanged) {
  START_SIM();
  int64_t callsBefore = calls();
  write();
  std::string data = readAll(file("")), meta = readAll(file(".hdr"));
  EXPECT_EQ(sync(0, nullptr), RQX_InvalidParameter);
  // Each record starts from names that would otherwise lead to an export and a delete, so
  // unchanged files show that the refusal came first. The edits reach the library because `info`
  // points into the vectors of the Sync.
  Sync negativeCount(kReordered);
  negativeCount.info.count = -1;
  Sync nullName(kReordered);
  nullName.names[2] = nullptr;
  Sync negativeLength(kReordered);
  negativeLength.lengths[1] = -4;
  Sync overLong(kReordered);
  // Claims 1048576 bytes for a name of 4, so it has to be refused before the name is read to that
  // length.
  overLong.lengths[3] = 1 << 20;
  for (Sync* s : {&negativeCount, &nullName, &negativeLength, &overLong})
    EXPECT_EQ(sync(0, &s->info), RQX_InvalidParameter);
  // Names outside the history directory never reach a file.
  Sync reordered(kReordered);
  // The record itself is valid here; only the metafile name, which climbs out of the directory,
  // can cause the refusal.
  EXPECT_EQ(sync(0, &reordered.info, "../ZTSTA.hdr"), RQX_InvalidParameter);
  EXPECT_TRUE(readAll(file("")) == data);
  EXPECT_TRUE(readAll(file(".hdr")) == meta);
  EXPECT_FALSE(exists(file(".prv")));
  EXPECT_EQ(calls(), callsBefore) << simDb.error();
}
