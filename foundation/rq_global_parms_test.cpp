/*
 * Checks how an RQGlobalParameters object turns environment variables and a process name into
 * settings, flag words and trace lines. Three parameterized suites run tables of cases: each row
 * puts one variable in place, builds a fresh object and compares a field or bit with the row's
 * expectation. Because the settings are taken during construction, ScopedEnv and TraceCapture
 * objects are set up before the object they are meant to influence or observe. The plain tests
 * cover defaults, helper functions, dump selection, locale handling, trace order, process names
 * and the termination notice. The process-wide object behind initGlobalParms is exercised in child
 * processes, since its once-gate cannot be reopened.
 */
#include "foundation/rq_global_parms.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/trace_capture.h"

namespace {

// Goes between the variable name and the value in force, for example "ZWX_RATE_WAIT has been set
// below the minimum, variable has been reset to 30".
const char* const kMinimumTrace = " has been set below the minimum, variable has been reset to ";

struct IntCase {
  const char* variable;
  const char* value;  // nullptr: unset
  // Picks the member to compare, so a single test body serves integer settings held in different
  // fields.
  std::function<int(const RQGlobalParameters&)> field;
  // Used twice: as the required field value and as the number at the end of the minimum trace.
  int expected;
  // False is checked as strictly as true: the trace must then be absent. This separates a value
  // replaced by the default from one raised to the minimum when both give the same number.
  bool minimumTrace;
};

// googletest finds this overload by argument-dependent lookup and uses it to show the parameter in
// its messages, so a failing row is recognizable. The null check matters because streaming a null
// char pointer is undefined.
void PrintTo(const IntCase& c, std::ostream* os) {
  *os << c.variable << "=" << (c.value ? c.value : "(unset)");
}

class GlobalParmsIntegerTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(GlobalParmsIntegerTest, ReadsValue) {
  const IntCase& c = GetParam();
  // The variable must be in place before gp is built, and the capture must be open by then too,
  // because the constructor emits the trace. Destruction runs in reverse order, so gp is gone
  // before the environment override ends.
  ScopedEnv env(c.variable, c.value);
  TraceCapture cap("*=0xFF");
  RQGlobalParameters gp;
  EXPECT_EQ(c.field(gp), c.expected);
  std::string line = std::string(c.variable) + kMinimumTrace + std::to_string(c.expected);
  EXPECT_EQ(cap.contains(line), c.minimumTrace);
}

// These small accessors give each table row a readable way to name its field. A new integer
// setting needs one accessor and its rows, with no change to the test body.
int fClient(const RQGlobalParameters& g) { return g.clientTimeout; }
int fServer(const RQGlobalParameters& g) { return g.serverTimeout; }
int fLimit(const RQGlobalParameters& g) { return g.exportLimit; }
int fRetention(const RQGlobalParameters& g) { return g.histRetention; }
int fMaxKB(const RQGlobalParameters& g) { return g.totalHistMaxSizeKB; }
int fEval(const RQGlobalParameters& g) { return g.histSizeEvalInterval; }
int fPort(const RQGlobalParameters& g) { return g.wellKnownPort; }
int fCleanup(const RQGlobalParameters& g) { return g.cleanupWait; }
int fRate(const RQGlobalParameters& g) { return g.rateWait; }
int fDravosTime(const RQGlobalParameters& g) { return g.dravosErrorValidTime; }
int fQueue(const RQGlobalParameters& g) { return g.queueLength; }
int fThreads(const RQGlobalParameters& g) { return g.exportThreads; }
int fCnxWait(const RQGlobalParameters& g) { return g.cnxWait; }
int fStatusCheck(const RQGlobalParameters& g) { return g.statusCheck; }
int fRegchk(const RQGlobalParameters& g) { return g.regchkWait; }
int fSyncWait(const RQGlobalParameters& g) { return g.syncLockWait; }

// Rows show three outcomes. For ZWX_STATUSTIMEOUT, "300" is below 900 and is raised with a trace,
// while "0", "abc" and unset give 900 silently. Default and minimum can differ: ZWX_CLEANUP_WAIT
// is 3600 when unset, but "100" becomes 1800. Numbers too big for an int saturate:
// ZWX_TOTAL_HIST_MAXSIZE "2" becomes 2048, so "3000000" would be 3072000000 and stops at
// 2147483647. Leading blanks and trailing letters are tolerated, as " 7" and "12abc" show, and
// ZWX_STATUSCHECK accepts "-2" unchanged.
INSTANTIATE_TEST_SUITE_P(
    Settings, GlobalParmsIntegerTest,
    ::testing::Values(
        IntCase{"ZWX_STATUSTIMEOUT", "300", fClient, 900, true},
        IntCase{"ZWX_STATUSTIMEOUT", "0", fClient, 900, false},
        IntCase{"ZWX_STATUSTIMEOUT", "abc", fClient, 900, false},
        IntCase{"ZWX_STATUSTIMEOUT", nullptr, fClient, 900, false},
        IntCase{"ZWX_STATUSTIMEOUT", "1200", fClient, 1200, false},
        IntCase{"ZWX_STATUSTIMEOUT", "-5", fClient, 900, true},
        IntCase{"ZWX_SRV_STATUSTIMEOUT", "599", fServer, 600, true},
        IntCase{"ZWX_SRV_STATUSTIMEOUT", "601", fServer, 601, false},
        IntCase{"ZWX_CLEANUP_WAIT", "100", fCleanup, 1800, true},
        IntCase{"ZWX_CLEANUP_WAIT", nullptr, fCleanup, 3600, false},
        IntCase{"ZWX_RATE_WAIT", "29", fRate, 30, true},
        IntCase{"ZWX_DRAVOS_ERROR_VALID_TIME", "719", fDravosTime, 720, true},
        IntCase{"ZWX_QUEUE_LENGTH", "-1", fQueue, 1, true},
        IntCase{"ZWX_QUEUE_LENGTH", nullptr, fQueue, 1000, false},
        IntCase{"ZWX_EXPORT_THREADS", "3", fThreads, 3, false},
        IntCase{"ZWX_CNX_WAIT", " 7", fCnxWait, 7, false},
        IntCase{"ZWX_STATUSCHECK", nullptr, fStatusCheck, 5, false},
        IntCase{"ZWX_STATUSCHECK", "-2", fStatusCheck, -2, false},
        IntCase{"ZWX_REGCHK_WAIT", nullptr, fRegchk, 15, false},
        IntCase{"ZWX_EXPORTLIMIT", "0", fLimit, 1000, false},
        IntCase{"ZWX_EXPORTLIMIT", "12abc", fLimit, 12, false},
        IntCase{"ZWX_EXPORTLIMIT", "99999999999", fLimit, 2147483647, false},
        IntCase{"ZWX_EXPORTLIMIT", nullptr, fLimit, 1000, false},
        IntCase{"ZWX_HISTRETENTION", nullptr, fRetention, 24, false},
        IntCase{"ZWX_HISTRETENTION", "48", fRetention, 48, false},
        IntCase{"ZWX_TOTAL_HIST_MAXSIZE", "2", fMaxKB, 2048, false},
        IntCase{"ZWX_TOTAL_HIST_MAXSIZE", nullptr, fMaxKB, 0, false},
        IntCase{"ZWX_TOTAL_HIST_MAXSIZE", "3000000", fMaxKB, 2147483647, false},
        IntCase{"ZWX_HISTSIZE_EVAL_INTERVAL", nullptr, fEval, 900, false},
        IntCase{"ZWX_HISTSIZE_EVAL_INTERVAL", "30", fEval, 30, false},
        IntCase{"ZWX_WELLKNOWNPORT", "4000", fPort, 4000, false},
        IntCase{"ZWX_WELLKNOWNPORT", "yes", fPort, 34543, false},
        IntCase{"ZWX_SYNC_LOCK_WAIT", nullptr, fSyncWait, 60, false},
        IntCase{"ZWX_SYNC_LOCK_WAIT", "2", fSyncWait, 2, false},
        IntCase{"ZWX_SYNC_LOCK_WAIT", "-4", fSyncWait, 1, true}));

// A limit or retention below 1 would make exports endless or trim every row: the default
// is used instead, with an error trace.
TEST(GlobalParms, NegativeExportLimitAndRetentionActAsDefaults) {
  // These values are not rows of the integer table because their message has a different wording:
  // it quotes the rejected value and the bound instead of the value put in its place.
  ScopedEnv limit("ZWX_EXPORTLIMIT", "-5");
  ScopedEnv retention("ZWX_HISTRETENTION", "-3");
  TraceCapture cap("*=0x80");
  RQGlobalParameters gp;
  EXPECT_EQ(gp.exportLimit, 1000);
  EXPECT_EQ(gp.histRetention, 24);
  EXPECT_TRUE(cap.contains("ZWX_EXPORTLIMIT -5 is below 1"));
  EXPECT_TRUE(cap.contains("ZWX_HISTRETENTION -3 is below 1"));
}

// No variable is set or cleared here, so the expectations hold only when the surrounding
// environment leaves these settings unset.
TEST(GlobalParms, Defaults) {
  RQGlobalParameters gp;
  EXPECT_EQ(gp.localNodeName, nullptr);
  EXPECT_NE(gp.createTime, 0);
  EXPECT_EQ(gp.pxnInterval, 86400);
  EXPECT_EQ(gp.pop3Interval, 300);
  EXPECT_EQ(gp.pxnHour, 2);
  EXPECT_EQ(gp.dravosMaxError, 10);
  EXPECT_EQ(gp.dravosMaxNode, 10);
  EXPECT_EQ(gp.cnxPoolSize, 10);
  EXPECT_EQ(gp.regchkInitWait, 5);
  EXPECT_STREQ(gp.pop3UserId, "QLMUser");
  EXPECT_EQ(gp.pop3Password, nullptr);
  EXPECT_STREQ(gp.classPath, ".");
  EXPECT_STREQ(gp.dataSourceName, "QLM Warehouse");
  EXPECT_STREQ(gp.wellKnownHostName, "localhost");
  EXPECT_NE(gp.smtpServer, nullptr);
  EXPECT_NE(gp.pxnEmailAddress, nullptr);
  EXPECT_EQ(gp.pxnCustomerId, nullptr);
  EXPECT_EQ(gp.histDir, nullptr);
  EXPECT_EQ(gp.dumpObject[0], '\0');
  EXPECT_EQ(gp.processFlags.load(), 0u);
  // Three environment bits are on without any setting, so their variables serve to switch them
  // off. The equality also proves that no other bit is on by default.
  EXPECT_EQ(gp.environmentFlags.load(),
            ZWX_ENV_VALIDATEODBCDRIVER | ZWX_ENV_CNX_WAIT_ENABLE | ZWX_ENV_WHLOG_ENABLE);
}

TEST(GlobalParms, TextSettingsPointAtTheEnvironmentValue) {
  ScopedEnv dir("RQAGF_HIST_DIR", "/var/hist");
  ScopedEnv ds("ZWX_ODBCDATASOURCE", "Other DS");
  ScopedEnv host("ZWX_WELLKNOWNHOSTNAME", "proxy.example");
  RQGlobalParameters gp;
  // The comparison is by text, not by address.
  EXPECT_STREQ(gp.histDir, "/var/hist");
  EXPECT_STREQ(gp.dataSourceName, "Other DS");
  EXPECT_STREQ(gp.wellKnownHostName, "proxy.example");
}

struct FlagCase {
  const char* variable;
  const char* value;
  // Chooses the word to test: true reads processFlags, false reads environmentFlags.
  bool inProcessFlags;
  uint32_t bit;
  bool expected;
};

void PrintTo(const FlagCase& c, std::ostream* os) {
  *os << c.variable << "=" << (c.value ? c.value : "(unset)");
}

class GlobalParmsFlagTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(GlobalParmsFlagTest, SetsBit) {
  const FlagCase& c = GetParam();
  ScopedEnv env(c.variable, c.value);
  RQGlobalParameters gp;
  uint32_t word = c.inProcessFlags ? gp.processFlags.load() : gp.environmentFlags.load();
  // The masked value is compared with 0 first because the bit may sit anywhere in the word, while
  // expected is a plain bool.
  EXPECT_EQ((word & c.bit) != 0, c.expected) << c.variable << "=" << (c.value ? c.value : "unset");
}

// "Y" and "YES" in any letter case count as set; "YESS", "1" and "true" do not. For a bit that is
// on by default, unset keeps it, but any other text clears it, so ZWX_VALIDATEODBCDRIVER "true"
// turns the bit off. ZWX_WELLKNOWNPORT has two uses: "yes" sets the bit and leaves port 34543,
// while "4000" changes the port and leaves the bit clear.
INSTANTIATE_TEST_SUITE_P(
    Settings, GlobalParmsFlagTest,
    ::testing::Values(
        FlagCase{"ZWX_WELLKNOWNPORT", "yes", false, ZWX_ENV_WELLKNOWNPORT, true},
        FlagCase{"ZWX_WELLKNOWNPORT", "4000", false, ZWX_ENV_WELLKNOWNPORT, false},
        FlagCase{"ZWX_WELLKNOWNPORT", nullptr, false, ZWX_ENV_WELLKNOWNPORT, false},
        FlagCase{"ZWX_USETEMPFILE", "Y", false, ZWX_ENV_USETEMPFILE, true},
        FlagCase{"ZWX_PXNEMAIL", "yEs", false, ZWX_ENV_PXNEMAIL, true},
        FlagCase{"ZWX_PXNEMAIL", "YESS", false, ZWX_ENV_PXNEMAIL, false},
        FlagCase{"ZWX_REGWITHGLB", "y", true, ZWX_GP_REGWITHGLB, true},
        FlagCase{"ZWX_VALIDATEODBCDRIVER", nullptr, false, ZWX_ENV_VALIDATEODBCDRIVER, true},
        FlagCase{"ZWX_VALIDATEODBCDRIVER", "Yes", false, ZWX_ENV_VALIDATEODBCDRIVER, true},
        FlagCase{"ZWX_VALIDATEODBCDRIVER", "N", false, ZWX_ENV_VALIDATEODBCDRIVER, false},
        FlagCase{"ZWX_VALIDATEODBCDRIVER", "true", false, ZWX_ENV_VALIDATEODBCDRIVER, false},
        FlagCase{"ZWX_ALWAYS_DISCONNECT", "YES", false, ZWX_ENV_ALWAYS_DISCONNECT, true},
        FlagCase{"ZWX_BATCH_USE", "Y", false, ZWX_ENV_BATCH_USE, true},
        FlagCase{"ZWX_BATCH_USE", "1", false, ZWX_ENV_BATCH_USE, false},
        FlagCase{"ZWX_CNX_WAIT_ENABLE", "N", false, ZWX_ENV_CNX_WAIT_ENABLE, false},
        FlagCase{"ZWX_WHLOG_ENABLE", "no", false, ZWX_ENV_WHLOG_ENABLE, false},
        FlagCase{"ZWX_WHLOG_ENABLE", nullptr, false, ZWX_ENV_WHLOG_ENABLE, true}));

TEST(GlobalParms, GetEnvHelpers) {
  ScopedEnv a("ZWX_TEST_FLAG", "yes");
  ScopedEnv b("ZWX_TEST_NOFLAG", nullptr);
  EXPECT_EQ(RQGlobalParameters::getEnvFlag("ZWX_TEST_FLAG", nullptr), RQX_Success);
  EXPECT_EQ(RQGlobalParameters::getEnvFlag("ZWX_TEST_NOFLAG", nullptr), RQX_FlagNotSet);
  // The default is judged like a value from the environment, so "Y" makes an unset variable count
  // as set.
  EXPECT_EQ(RQGlobalParameters::getEnvFlag("ZWX_TEST_NOFLAG", "Y"), RQX_Success);
  EXPECT_EQ(RQGlobalParameters::getEnvFlag(nullptr, nullptr), RQX_FlagNotSet);
  EXPECT_EQ(RQGlobalParameters::getEnvInteger("ZWX_TEST_NOFLAG", 17), 17);
  // The variable holds "yes", which has no leading number, so the caller's default of 17 is
  // returned just as for an unset variable.
  EXPECT_EQ(RQGlobalParameters::getEnvInteger("ZWX_TEST_FLAG", 17), 17);
  EXPECT_STREQ(RQGlobalParameters::getEnvString("ZWX_TEST_FLAG", "x"), "yes");
  EXPECT_STREQ(RQGlobalParameters::getEnvString("ZWX_TEST_NOFLAG", "x"), "x");
}

struct DebugCase {
  const char* value;
  uint32_t bits;  // of ZWX_ENV_EXPORT_DEBUG | ZWX_ENV_DUMPDATA
  const char* dumpObject;
  // True when the value is taken as an object name, which the constructor reports in a trace of
  // its own.
  bool nameTrace;
};

void PrintTo(const DebugCase& c, std::ostream* os) {
  *os << "ZWX_EXPORT_DEBUG=" << (c.value ? c.value : "(unset)");
}

class GlobalParmsExportDebugTest : public ::testing::TestWithParam<DebugCase> {};

TEST_P(GlobalParmsExportDebugTest, Reads) {
  const DebugCase& c = GetParam();
  ScopedEnv env("ZWX_EXPORT_DEBUG", c.value);
  TraceCapture cap("*=0xFF");
  RQGlobalParameters gp;
  // The mask removes the bits that are on by default, so a row states just the two that
  // ZWX_EXPORT_DEBUG controls.
  EXPECT_EQ(gp.environmentFlags & (ZWX_ENV_EXPORT_DEBUG | ZWX_ENV_DUMPDATA), c.bits);
  EXPECT_STREQ(gp.dumpObject, c.dumpObject);
  EXPECT_EQ(cap.contains("Setting ZWX_EXPORT_DEBUG object name "), c.nameTrace);
  // Holds for every row, including the unset one: the final flag word is traced whatever the
  // setting.
  EXPECT_TRUE(cap.contains("environmentFlags is 0x"));
}

const uint32_t kBoth = ZWX_ENV_EXPORT_DEBUG | ZWX_ENV_DUMPDATA;

// A single letter is a switch: "d" sets both bits without a name and "Y" sets only the debug bit.
// Longer text is an object name, and that includes "YES", which here requests a dump of an object
// called YES, unlike in the ordinary flag variables.
INSTANTIATE_TEST_SUITE_P(Settings, GlobalParmsExportDebugTest,
                         ::testing::Values(DebugCase{"d", kBoth, "", false},
                                           DebugCase{"Y", ZWX_ENV_EXPORT_DEBUG, "", false},
                                           DebugCase{"YES", kBoth, "YES", true},
                                           DebugCase{"n", 0, "", false},
                                           DebugCase{nullptr, 0, "", false},
                                           DebugCase{"", 0, "", false},
                                           DebugCase{"Orders", kBoth, "Orders", true}));

TEST(GlobalParms, LongExportDebugNameIsBounded) {
  std::string name(80, 'A');
  ScopedEnv env("ZWX_EXPORT_DEBUG", name.c_str());
  RQGlobalParameters gp;
  // 63 of the 80 characters are kept. The name is cut, not rejected.
  EXPECT_EQ(std::string(gp.dumpObject), name.substr(0, 63));
  // The lookup compares whole names, so the 80-character original no longer matches the stored 63
  // characters, while the shortened name does.
  EXPECT_EQ(gp.needDumpData(name.c_str()), 0);
  EXPECT_EQ(gp.needDumpData(name.substr(0, 63).c_str()), 1);
}

// Each block builds its own object because the setting is read at construction. With a name
// stored, matching ignores letter case but needs the full name, so "Order" does not select
// "Orders".
TEST(GlobalParms, NeedDumpData) {
  {
    ScopedEnv env("ZWX_EXPORT_DEBUG", "Orders");
    TraceCapture cap("*=0x80");
    RQGlobalParameters gp;
    EXPECT_EQ(gp.needDumpData("ORDERS"), 1);
    EXPECT_EQ(gp.needDumpData("Order"), 0);
    EXPECT_EQ(gp.needDumpData(nullptr), 0);
    EXPECT_TRUE(cap.contains("Expected input object_name is NULL!"));
  }
  {
    ScopedEnv env("ZWX_EXPORT_DEBUG", "D");
    RQGlobalParameters gp;
    EXPECT_EQ(gp.needDumpData("anything"), 1);
    // With "D" there is no name to compare, so every request is granted, even one without a name.
    // With a stored name, the same null argument gives 0 and an error trace.
    EXPECT_EQ(gp.needDumpData(nullptr), 1);
  }
  {
    ScopedEnv env("ZWX_EXPORT_DEBUG", "Y");
    RQGlobalParameters gp;
    // "Y" turns on debugging without the dump bit, so no object qualifies.
    EXPECT_EQ(gp.needDumpData("ORDERS"), 0);
  }
}

TEST(GlobalParms, LocaleFailureLeavesLocaleInfoNull) {
  TraceCapture cap("*=0x80");
  // Must come before gp, since the constructor is what asks for the locale. Its failure is not
  // fatal: the object is still built, with localeInfo null, so users of that pointer have to test
  // it.
  hostfw_fail_locale(1);
  RQGlobalParameters gp;
  EXPECT_EQ(gp.localeInfo, nullptr);
  EXPECT_TRUE(cap.contains("Error when getting the locale environment.  Error return code: "));
}

TEST(GlobalParms, LocaleCodePageTraced) {
  TraceCapture cap("*=0x10");
  RQGlobalParameters gp;
  // ASSERT instead of EXPECT, because the next statement dereferences the pointer.
  ASSERT_NE(gp.localeInfo, nullptr);
  EXPECT_TRUE(cap.contains("codepage=" + std::to_string(gp.localeInfo->codePage)));
}

TEST(GlobalParms, ClosingTracesInOrder) {
  // Needed for the third expected line; clearing ZWX_ODBCDATASOURCE on the next line makes the
  // fourth show the default name.
  ScopedEnv batch("ZWX_BATCH_USE", "yes");
  ScopedEnv ds("ZWX_ODBCDATASOURCE", nullptr);
  TraceCapture cap("*=0x10");
  RQGlobalParameters gp;
  std::vector<std::string> want = {"Client timeout set to 900 seconds",
                                   "Server timeout set to 600 seconds",
                                   "ZWX_BATCH_USE is set to Y",
                                   "Using Datasource:     \"QLM Warehouse\""};
  std::vector<std::string> lines = cap.lines();
  size_t at = 0;
  for (const std::string& l : lines) {
    // A single pass with a cursor: unrelated lines may come between, but order counts. If the
    // server line came before the client line, it would be passed while at is 0, and at would stop
    // at 1 instead of 4. The size test keeps want[at] in range once all are found.
    if (at < want.size() && l.find(want[at]) != std::string::npos) ++at;
  }
  EXPECT_EQ(at, want.size());
}

// Full tracing and export debugging are switched on to give a leak the most chances to appear.
// Checking that the password was stored and that some lines were captured keeps the final check
// from passing for lack of data.
TEST(GlobalParms, PasswordNeverTraced) {
  ScopedEnv pw("ZWX_POP3PASSWORD", "s3cr3t-pw");
  ScopedEnv dbg("ZWX_EXPORT_DEBUG", "D");
  TraceCapture cap("*=0xFF");
  RQGlobalParameters gp;
  EXPECT_STREQ(gp.pop3Password, "s3cr3t-pw");
  EXPECT_FALSE(cap.lines().empty());
  EXPECT_FALSE(cap.contains("s3cr3t-pw"));
}

// The program name is recognized behind a path ("/bin/zwxxprto"), behind other leading text
// ("run-zwxxprtj") and in upper case ("ZWXXPRTJ"). An unknown name sets no process flag and keeps
// the default data source.
TEST(GlobalParms, ProcessNameBranches) {
  {
    RQGlobalParameters gp("zwxxprtp");
    EXPECT_EQ(gp.processFlags.load(), ZWX_GP_EXPORT_PROGRAM);
    EXPECT_STREQ(gp.dataSourceName, "QLM Warehouse");
  }
  {
    RQGlobalParameters gp("/bin/zwxxprto");
    EXPECT_EQ(gp.processFlags.load(), ZWX_GP_CLIENT_LISTEN | ZWX_GP_REGWITHGLB | ZWX_GP_NO_LISTEN);
  }
  {
    // Cleared explicitly because this block expects the complaint about a missing ZWX_DBMS. Only
    // the JDBC bit is tested here, not the whole word.
    ScopedEnv dbms("ZWX_DBMS", nullptr);
    TraceCapture cap("*=0x80");
    RQGlobalParameters gp("run-zwxxprtj");
    EXPECT_NE(gp.processFlags & ZWX_GP_JDBC, 0u);
    EXPECT_EQ(gp.dataSourceName, nullptr);
    EXPECT_TRUE(cap.contains("ZWX_DBMS is not set."));
  }
  {
    ScopedEnv dbms("ZWX_DBMS", "oracle");
    ScopedEnv ds("ZWX_ODBCDATASOURCE", nullptr);
    RQGlobalParameters gp("ZWXXPRTJ");
    // The port follows from the "oracle" setting; the server has no default beyond an empty text.
    EXPECT_STREQ(gp.dbPort, "1521");
    EXPECT_STREQ(gp.dbServer, "");
    EXPECT_STREQ(gp.jniVerbose, "N");
    EXPECT_EQ(gp.dataSourceName, nullptr);  // no default on this branch
  }
  {
    RQGlobalParameters gp("other");
    EXPECT_EQ(gp.processFlags.load(), 0u);
    EXPECT_STREQ(gp.dataSourceName, "QLM Warehouse");
  }
}

TEST(GlobalParms, TerminationNotice) {
  RQGlobalParameters gp;
  // The notice may be posted before or after this thread begins to wait, and both orders must end
  // the wait; otherwise join would hang. The join also has to precede the end of gp, which the
  // lambda holds by reference.
  std::thread waiter([&] { EXPECT_EQ(gp.waitForTermination(), RQX_Success); });
  EXPECT_EQ(gp.postTerminationNotice(0), RQX_Success);
  waiter.join();
}

// The singleton is tested in a child process of its own so that the once-gate starts open.
TEST(GlobalParmsDeathTest, ConcurrentFirstCallersShareOneObject) {
  // In this style the child runs the test program afresh instead of continuing from a fork, so
  // state left by earlier tests is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code: 7 when every check held, 1 otherwise. The status
  // slots start as RQX_InternalError, so an unwritten slot cannot pass for success. After
  // termGlobalParms the pointer is null but the gate stays negative, so a further initGlobalParms
  // skips creation and returns the earlier success; callers cannot take that status as proof that
  // an object exists.
  EXPECT_EXIT(
      {
        std::vector<RQGlobalParameters*> seen(8, nullptr);
        std::vector<RQX_Status> st(8, RQX_InternalError);
        std::vector<std::thread> ts;
        for (int i = 0; i < 8; ++i)
          ts.emplace_back([&, i] {
            // Each thread writes only its own slot of vectors sized beforehand, so no lock is
            // needed, and i is captured by value because the loop goes on changing it.
            st[i] = initGlobalParms(nullptr);
            seen[i] = TheGlobalParms.get();
          });
        for (auto& t : ts) t.join();
        bool ok = seen[0] != nullptr;
        for (int i = 0; i < 8; ++i) ok = ok && seen[i] == seen[0] && st[i] == RQX_Success;
        ok = ok && initEnvOnceGate < 0;
        ok = ok && termGlobalParms() == RQX_Success && TheGlobalParms == nullptr;
        // The gate stays closed: no second object in this process.
        ok = ok && initGlobalParms(nullptr) == RQX_Success && TheGlobalParms == nullptr;
        exit(ok ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(GlobalParmsDeathTest, CreationFailureGivesNoMemoryForEveryCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only the next RQMalloc call is made to fail, yet both initGlobalParms calls must return
  // RQX_NoMemory. The second could get storage, but the creation routine has already run, so the
  // first result is kept and there is no retry in this process.
  EXPECT_EXIT(
      {
        TraceCapture cap("*=0x80");
        rqTestFailMalloc(0, 1);
        bool ok = initGlobalParms(nullptr) == RQX_NoMemory && TheGlobalParms == nullptr;
        ok = ok && initGlobalParms(nullptr) == RQX_NoMemory && TheGlobalParms == nullptr;
        ok = ok && cap.contains("RQCNEW failed on TheGlobalParms");
        exit(ok ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
