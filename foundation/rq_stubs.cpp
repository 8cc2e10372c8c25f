/*
 * Gives the event log and registry interfaces bodies with no effect and fixed results, and serves
 * a build record assembled at compile time. Reporting calls succeed, and registry queries answer
 * not found. initEventLog passes through a once gate to an empty routine and then returns a status
 * that the routine leaves alone. rqbld00 hands out the address of one static record.
 */
#include "foundation/rq_stubs.h"

#include "foundation/rq_once.h"
#include "foundation/rq_storage.h"

RQEventLog* TheEventLog = nullptr;
int initEventLogOnceGate = 0;
EVTLOG_STATUS initEventLogStatus = EVTLOG_SUCCESS;

RQEventLog::RQEventLog(const char*) {}
RQEventLog::~RQEventLog() {}
EVTLOG_STATUS RQEventLog::setupEnvironment(const char*, const char*, const char*) {
  return EVTLOG_SUCCESS;
}
EVTLOG_STATUS RQEventLog::reportEvent(long, EVTLOG_TYPE, int, ...) { return EVTLOG_SUCCESS; }
EVTLOG_STATUS RQEventLog::formatReportEvent(long, EVTLOG_TYPE, const char*, ...) {
  return EVTLOG_SUCCESS;
}

// Leaves both TheEventLog and initEventLogStatus as they are, so initEventLog returns the initial
// EVTLOG_SUCCESS.
void initEventLogOnce(void*) {}

EVTLOG_STATUS initEventLog() {
  rqRunOnce(&initEventLogOnceGate, initEventLogOnce);
  return initEventLogStatus;
}

EVTLOG_STATUS termEventLog() {
  if (TheEventLog != nullptr) {
    // RQEventLog has no class-specific delete, so the object is destroyed by hand and its storage
    // goes to RQFree; a plain delete would hand it to the global operator instead.
    TheEventLog->~RQEventLog();
    RQFree(TheEventLog);
    TheEventLog = nullptr;
  }
  return EVTLOG_SUCCESS;
}

Registry::Registry(void*, const char*, unsigned long, RQEventLog*) {}
Registry::~Registry() {}
ODBCINST_STATUS Registry::createKey(void*, const char*, RQEventLog*) { return ODBCINST_SUCCESS; }
ODBCINST_STATUS Registry::queryValue(const char*, char*, long*) { return ODBCINST_NOT_FOUND; }
ODBCINST_STATUS Registry::queryValue(const char*, char*, long*, RQEventLog*) {
  return ODBCINST_NOT_FOUND;
}
ODBCINST_STATUS Registry::setValue(const char*, const char*, long) { return ODBCINST_SUCCESS; }
ODBCINST_STATUS Registry::setLongValue(const char*, long) { return ODBCINST_SUCCESS; }

// ---- the build record ------------------------------------------------------------------
// Values come from the compiler; the build host and paths are left out on purpose, so that
// traces do not disclose where the library was built.
namespace {

#if defined(__x86_64__)
#define RQ_MACHINE "x86_64"
#elif defined(__aarch64__)
#define RQ_MACHINE "aarch64"
#elif defined(__i386__)
#define RQ_MACHINE "i686"
#else
#define RQ_MACHINE "unknown"
#endif

#if defined(__linux__)
#define RQ_OS "Linux"
#define RQ_PLATFORM "linux-" RQ_MACHINE
#else
#define RQ_OS "unknown"
#define RQ_PLATFORM "unknown-" RQ_MACHINE
#endif

#if defined(__clang__)
#define RQ_COMPILER_C "clang " __clang_version__
#define RQ_COMPILER_CXX "clang++ " __clang_version__
#elif defined(__GNUC__)
#define RQ_COMPILER_C "gcc " __VERSION__
#define RQ_COMPILER_CXX "g++ " __VERSION__
#else
#define RQ_COMPILER_C "cc"
#define RQ_COMPILER_CXX "c++"
#endif

#if defined(__OPTIMIZE__)
// __OPTIMIZE__ tells only whether optimisation is on, so the level is not recorded.
#define RQ_OPT "-O"
#else
#define RQ_OPT "-O0"
#endif
#if defined(__PIC__)
#define RQ_PIC " -fPIC"
#else
#define RQ_PIC ""
#endif

#if defined(ZWX_TEST_SEAMS)
#define RQ_MACROS "ZWX_TEST_SEAMS=1"
#else
#define RQ_MACROS "-"
#endif

// Entries are found by position, in the order listed with values_list, so an unknown value keeps
// its slot with a placeholder string.
const char* const kInfo[] = {
    __DATE__,
    __TIME__,
    "foundation/rq_stubs.cpp",
    "",
    RQ_PLATFORM,
    RQ_PLATFORM,
    "",
    "unknown",  // operating-system release of the build machine
    "unknown",  // operating-system version of the build machine
    RQ_OS,
    "unknown",  // build host
    RQ_MACHINE,
    "unix",
    "posix",
    "1",
    "zwx",
    "100",
    "version_1.0",
    nullptr,
};

const char* const kComments[] = {
    RQ_COMPILER_C,
    RQ_OPT RQ_PIC,
    RQ_COMPILER_CXX,
    RQ_OPT RQ_PIC " -std=c++17",
    RQ_MACROS,
    "Client library of the historical-data warehousing facility.",
    "Built from the project's own sources.",
    nullptr,
};

// An entry added or dropped stops the build here, before readers can find strings under shifted
// indexes.
static_assert(sizeof kInfo / sizeof kInfo[0] == 19, "18 information strings and NULL");
static_assert(sizeof kComments / sizeof kComments[0] == 8, "7 comment strings and NULL");

// The counts leave out the closing null: 19 entries give 18, and 8 give 7.
values_list kValues = {
    static_cast<int32_t>(sizeof kInfo / sizeof kInfo[0] - 1),
    static_cast<int32_t>(sizeof kComments / sizeof kComments[0] - 1),
    kInfo,
    kComments,
};

}  // namespace

// The caller gets a pointer to the shared static record and must not free it; a null out is
// ignored.
extern "C" void rqbld00(values_list** out) {
  if (out != nullptr) *out = &kValues;
}
