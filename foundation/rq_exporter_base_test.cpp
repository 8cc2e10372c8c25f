/*
 * Pins down what the exporter base puts out: the raised severity, the error record character by
 * character, the trimmed text and the 16-character timestamps. Errors are observed at both ends,
 * through a recording sink installed in TheDravos and through the captured trace lines. Most of
 * the rules are tables of input and expected result, run through one loop. The zone is set to UTC
 * before the tests run, because the timestamps are in local time.
 */
#include "foundation/rq_exporter_base.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "foundation/dravos.h"
#include "foundation/rq_global_parms.h"
#include "tests/support/trace_capture.h"

namespace {

// The global object's constructor runs before main, so every test sees UTC and the expected
// timestamps hold on any machine.
struct UtcZone {
  UtcZone() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
} utcZone;

// A sink that keeps the last error it was given.
class RecordingDravos : public Dravos {
 public:
  // node, appl, table and object go straight into std::string, which must not be given null;
  // setError guarantees that by putting "N/A" there. The three strings that may be null are stored
  // as "(null)".
  RQX_Status addLastError(RQX_Status status, RQX_Severity severity, int id, const char* node,
                          const char* appl, const char* table, const char* object, int native,
                          const char* sqlState, int reason, const char*, const char*, int,
                          const char* message, const char* executing) override {
    ++calls;
    lastStatus = status;
    lastSeverity = severity;
    lastId = id;
    lastNode = node;
    lastAppl = appl;
    lastTable = table;
    lastObject = object;
    lastNative = native;
    lastSql = sqlState ? sqlState : "(null)";
    lastReason = reason;
    lastMessage = message ? message : "(null)";
    lastExecuting = executing ? executing : "(null)";
    return RQX_InternalError;  // ignored by setError
  }
  int calls = 0;
  RQX_Status lastStatus = RQX_Success;
  RQX_Severity lastSeverity = RQX_Informational;
  int lastId = 0, lastNative = 0, lastReason = 0;
  std::string lastNode, lastAppl, lastTable, lastObject, lastSql, lastMessage, lastExecuting;
};

// Swaps the global sink for one test and puts the former one back. Declare it after the sink, so
// that it is destroyed first and TheDravos never points to a dead object.
class SinkScope {
 public:
  explicit SinkScope(Dravos* d) : saved_(TheDravos.get()) { TheDravos = d; }
  ~SinkScope() { TheDravos = saved_; }

 private:
  Dravos* saved_;
};

std::string blanks(int n) { return std::string(static_cast<size_t>(n), ' '); }

// Plain ints, so that a case can hold numbers without an enumerator, such as status 59 and
// severity 7.
struct SeverityCase {
  int status;
  int given;
  int recorded;
};

TEST(ExporterBase, SeverityEscalation) {
  // The first seven rows start at RQX_Error and must be raised, even with RQX_Success as the
  // status. The last four start elsewhere and must stay as they are.
  const SeverityCase cases[] = {
      {RQX_ConnectionFailed, RQX_Error, RQX_Fatal},
      {RQX_InitializationFailed, RQX_Error, RQX_Fatal},
      {RQX_InitJVMError, RQX_Error, RQX_Fatal},
      {RQX_CreateJavaVMFailed, RQX_Error, RQX_Fatal},
      {RQX_NoMemory, RQX_Error, RQX_Critical},
      {59, RQX_Error, RQX_Critical},
      {RQX_Success, RQX_Error, RQX_Critical},
      {RQX_ConnectionFailed, RQX_Warning, RQX_Warning},
      {RQX_NoMemory, RQX_Informational, RQX_Informational},
      {RQX_ConnectionFailed, RQX_Critical, RQX_Critical},
      {RQX_NoMemory, 7, 7},
  };
  for (const SeverityCase& c : cases) {
    RQX_Severity s = static_cast<RQX_Severity>(c.given);
    RQExporterBase::setSeverity(static_cast<RQX_Status>(c.status), &s);
    EXPECT_EQ(static_cast<int>(s), c.recorded) << c.status << "/" << c.given;
  }
  RQExporterBase::setSeverity(RQX_NoMemory, nullptr);  // tolerated
}

TEST(ExporterBase, ErrorRecordWithExecuting) {
  RecordingDravos sink;
  SinkScope scope(&sink);
  TraceCapture cap("*=0");  // the record ignores the trace level
  EXPECT_EQ(RQExporterBase::setError(RQX_HistoryIOError, RQX_Error, 4, "node1", "APP", "TAB",
                                     "OBJ", 2, nullptr, 5, RQ_SRC, nullptr, "openFile"),
            RQX_HistoryIOError);
  std::vector<std::string> lines = cap.lines();
  // The record is traced in one call, so it counts as one captured line although it contains
  // newlines. No second line appears because the message is null.
  ASSERT_EQ(lines.size(), 1u);
  // Every field but the last is padded with 29 blanks, the severity with 30.
  std::string want = "\n Error Type= RQX_HistoryIOError" + blanks(29) +
                     "\n Severity= RQX_Critical" + blanks(30) + "\n Native Error Code = 2" +
                     blanks(29) + "\n SQL State= NULL" + blanks(29) + "\n Reason Code= 5" +
                     blanks(29) + "\n executing: openFile \n";
  EXPECT_EQ(lines[0], want);
  EXPECT_EQ(sink.calls, 1);
  // RQX_Error was passed in, so this also shows that the sink receives the raised value.
  EXPECT_EQ(sink.lastSeverity, RQX_Critical);
  EXPECT_EQ(sink.lastId, 4);
  EXPECT_EQ(sink.lastNode, "node1");
  EXPECT_EQ(sink.lastAppl, "APP");
  EXPECT_EQ(sink.lastTable, "TAB");
  EXPECT_EQ(sink.lastObject, "OBJ");
  EXPECT_EQ(sink.lastNative, 2);
  EXPECT_EQ(sink.lastReason, 5);
  EXPECT_EQ(sink.lastExecuting, "openFile");
}

TEST(ExporterBase, ErrorRecordWithoutExecutingAndWithMessage) {
  TraceCapture cap("*=0");
  RQExporterBase::setError(static_cast<RQX_Status>(59), RQX_Warning, 0, nullptr, nullptr,
                           nullptr, nullptr, -7, "", 0, RQ_SRC, "disk %s full", nullptr);
  std::vector<std::string> lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Status 59 has no name and prints as UNKNOWN. An empty SQL state prints as nothing, while null
  // would print NULL. Without an executing text the record ends in one blank after the reason
  // code.
  std::string want = "\n Error Type= UNKNOWN" + blanks(29) + "\n Severity= RQX_Warning" +
                     blanks(30) + "\n Native Error Code = -7" + blanks(29) + "\n SQL State= " +
                     blanks(29) + "\n Reason Code= 0 ";
  EXPECT_EQ(lines[0], want);
  // The message is an argument, never a format.
  EXPECT_EQ(lines[1], "\n ERROR MESSAGE: \"disk %s full\"");
}

TEST(ExporterBase, SeverityWithoutNameAndSuccessStatus) {
  TraceCapture cap("*=0");
  // Neither a success status nor an unknown severity keeps setError from tracing; the severity
  // without a name prints as UNKNOWN.
  EXPECT_EQ(RQExporterBase::setError(RQX_Success, static_cast<RQX_Severity>(7), 0, nullptr,
                                     nullptr, nullptr, nullptr, 0, "42S02", 0, RQ_SRC, nullptr,
                                     nullptr),
            RQX_Success);
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_NE(cap.lines()[0].find("\n Error Type= RQX_Success"), std::string::npos);
  EXPECT_NE(cap.lines()[0].find("\n Severity= UNKNOWN"), std::string::npos);
  EXPECT_NE(cap.lines()[0].find("\n SQL State= 42S02"), std::string::npos);
}

TEST(ExporterBase, FlowEventsOfSetError) {
  // Turns on only the flow events of the unit named zwxbase, the name the implementation
  // registers.
  TraceCapture cap("zwxbase=0x40");
  RQExporterBase::setError(RQX_HistoryIOError, RQX_Warning, 0, nullptr, nullptr, nullptr,
                           nullptr, 0, nullptr, 0, RQ_SRC, nullptr, nullptr);
  std::vector<std::string> lines = cap.lines();
  // Entry, record, exit: the record at index 1 comes through although its level was not asked for.
  // The exit line carries the status as a number.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Entry setError");
  EXPECT_EQ(lines[2], "Exit setError, result 29");
}

TEST(ExporterBase, OriginNodeRule) {
  struct Case {
    const char *node, *appl, *table, *object;
    const char *wantNode, *wantAppl, *wantTable, *wantObject;
  } cases[] = {
      {"QMV", "APP", "T", "O", "N/A", "ZWX", "T", "O"},
      {"qmv", "APP", "T", "O", "qmv", "APP", "T", "O"},
      {"QMVX", nullptr, "", nullptr, "QMVX", "N/A", "N/A", "N/A"},
      {"", "", nullptr, "", "N/A", "N/A", "N/A", "N/A"},
  };
  RecordingDravos sink;
  SinkScope scope(&sink);
  TraceCapture cap("*=0");
  for (const Case& c : cases) {
    RQExporterBase::setError(RQX_RPCError, RQX_Warning, 0, c.node, c.appl, c.table, c.object, 0,
                             nullptr, 0, RQ_SRC, nullptr, nullptr);
    EXPECT_EQ(sink.lastNode, c.wantNode) << (c.node ? c.node : "(null)");
    EXPECT_EQ(sink.lastAppl, c.wantAppl);
    EXPECT_EQ(sink.lastTable, c.wantTable);
    EXPECT_EQ(sink.lastObject, c.wantObject);
  }
  // With settings present the local node name (never set) still counts as unset.
  ASSERT_EQ(initGlobalParms(nullptr), RQX_Success);
  RQExporterBase::setError(RQX_RPCError, RQX_Warning, 0, "QMV", "A", "T", "O", 0, nullptr, 0,
                           RQ_SRC, nullptr, nullptr);
  EXPECT_EQ(sink.lastNode, "N/A");
  EXPECT_EQ(sink.lastAppl, "ZWX");
}

TEST(ExporterBase, LongValuesAreCutNotOverrun) {
  std::string longText(3000, 'q');
  TraceCapture cap("*=0");
  RQExporterBase::setError(RQX_RPCError, RQX_Error, 0, nullptr, nullptr, nullptr, nullptr, 0,
                           longText.c_str(), 0, RQ_SRC, longText.c_str(), longText.c_str());
  std::vector<std::string> lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The record buffer has 1024 bytes including the terminator. The oversized SQL state uses up the
  // rest, so the fields after it are lost while the start of the record survives.
  EXPECT_LE(lines[0].size(), 1023u);
  EXPECT_EQ(lines[0].compare(0, 12, "\n Error Type"), 0);
}

TEST(ExporterBase, ConstructorCreatesSettings) {
  RQExporterBase b;
  EXPECT_NE(TheGlobalParms, nullptr);
  // Takes and releases the object lock once, showing that it is usable right after construction.
  ZWX_LockGuard g(b.objectLock);
}

struct TrimCase {
  std::vector<char> text;  // with its terminator
  short len;
  short result;
  std::string kept;  // the text up to its first NUL afterwards
};

TEST(ExporterBase, Trim) {
  const TrimCase cases[] = {
      {{'A', 'B', ' ', ' ', 0}, 0, 2, "AB"},
      {{'A', 'B', 0, ' ', 0}, 4, 2, "AB"},
      {{' ', ' ', ' ', 0}, 0, 1, " "},
      {{'A', 0}, 0, 1, "A"},
      {{' ', 0}, 0, 1, " "},
      {{0}, 0, 0, ""},
      {{'A', ' ', 'B', ' ', ' ', ' ', 0}, 6, 3, "A B"},
      {{'X', 'Y', 'Z', 0}, 3, 3, "XYZ"},
      {{'A', 'B', 'C', ' ', ' ', 0}, 4, 3, "ABC"},  // looks at the first len only
  };
  for (const TrimCase& c : cases) {
    // trim writes into its buffer, so each case works on a copy.
    std::vector<char> buf = c.text;
    EXPECT_EQ(RQExporterBase::trim(buf.data(), c.len), c.result) << c.kept;
    EXPECT_EQ(std::string(buf.data()), c.kept);
  }
  EXPECT_EQ(RQExporterBase::trim(nullptr, 3), 0);
}

struct TimeCase {
  int year, month, day, hour, minute, second;
  const char* want;
};

TEST(ExporterBase, TimestampOfFixedTimes) {
  const TimeCase cases[] = {
      {2024, 3, 5, 7, 8, 9, "1240305070809000"},
      {1999, 12, 31, 23, 59, 59, "0991231235959000"},
      {2000, 1, 1, 0, 0, 0, "1000101000000000"},
      {1970, 1, 1, 0, 0, 0, "0700101000000000"},
      {2100, 2, 28, 12, 30, 45, "2000228123045000"},
  };
  for (const TimeCase& c : cases) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    // Reads the fields as UTC, the zone set above, so the local breakdown must give the same
    // fields back.
    time_t t = timegm(&tm);
    char out[20];
    // The filler shows whether a byte past the 16 characters was touched.
    memset(out, 'X', sizeof out);
    RQExporterBase::genTimestamp2(t, out);
    EXPECT_EQ(std::string(out, 16), c.want);
    EXPECT_EQ(out[16], 'X');  // no terminator written
    memset(out, 'X', sizeof out);
    rqTimestampOf(static_cast<long long>(t), out);
    EXPECT_EQ(std::string(out, 16), c.want);
    EXPECT_EQ(out[16], 'X');
  }
}

TEST(ExporterBase, TimestampsClampedToTheForm) {
  char out[20];
  memset(out, 'X', sizeof out);
  // Halving keeps the value far outside the clamp limits while leaving room from the ends of the
  // 64-bit range.
  rqTimestampOf(LLONG_MIN / 2, out);
  EXPECT_EQ(std::string(out, 16), "0000101000000000");
  rqTimestampOf(LLONG_MAX / 2, out);
  EXPECT_EQ(std::string(out, 16), "9991231235959000");
  EXPECT_EQ(out[16], 'X');
  // Offsets far beyond 32 bits clamp instead of wrapping.
  RQExporterBase::genTimestamp(INT_MAX, INT_MAX, INT_MAX, INT_MAX, out);
  EXPECT_EQ(std::string(out, 16), "9991231235959000");
  RQExporterBase::genTimestamp(INT_MIN, INT_MIN, INT_MIN, INT_MIN, out);
  EXPECT_EQ(std::string(out, 16), "0000101000000000");
  // A retention of 100000 days moves back, not forward, and stays in the form.
  RQExporterBase::genTimestamp(0, -24 * 100000, 0, 0, out);
  EXPECT_EQ(std::string(out, 16), "0000101000000000");
  RQExporterBase::genTimestamp(30000, 0, 0, 0, out);  // about 82 years ahead
  char now[16];
  RQExporterBase::genTimestamp2(time(nullptr), now);
  // Fixed width with the largest unit first makes text order equal to time order, so the strings
  // can be compared directly.
  EXPECT_GT(std::string(out, 16), std::string(now, 16));
  EXPECT_EQ(out[16], 'X');
}

// Compares two generators that read the clock; retried so that a second boundary between
// the readings cannot make it flaky.
template <class F, class G>
void expectSameInstant(F f, G g) {
  // f is read before and after g. If both readings agree, the clock stayed within one second and g
  // must match them; otherwise the round is repeated, up to 20 times.
  for (int attempt = 0; attempt < 20; ++attempt) {
    char a[16], b[16], a2[16];
    f(a);
    g(b);
    f(a2);
    if (memcmp(a, a2, 16) != 0) continue;
    EXPECT_EQ(std::string(a, 16), std::string(b, 16));
    return;
  }
  ADD_FAILURE() << "clock kept moving";
}

TEST(ExporterBase, TimestampOffsets) {
  // Each pair states the same offset in two ways: one day against 24 hours, hours against plain
  // seconds, and -1 minute plus 60 seconds against no offset.
  expectSameInstant([](char* o) { RQExporterBase::genTimestamp(1, 0, 0, 0, o); },
                    [](char* o) { RQExporterBase::genTimestamp(0, 24, 0, 0, o); });
  expectSameInstant([](char* o) { RQExporterBase::genTimestamp(0, -24, 0, 0, o); },
                    [](char* o) { RQExporterBase::genTimestamp2(time(nullptr) - 86400, o); });
  expectSameInstant([](char* o) { RQExporterBase::genTimestamp(0, 0, 0, 0, o); },
                    [](char* o) { RQExporterBase::genTimestamp2(time(nullptr), o); });
  expectSameInstant([](char* o) { RQExporterBase::genTimestamp(0, 0, -1, 60, o); },
                    [](char* o) { RQExporterBase::genTimestamp2(time(nullptr), o); });
  // 700000 hours back: beyond a 32-bit sum of seconds, which would wrap into the future.
  expectSameInstant(
      [](char* o) { RQExporterBase::genTimestamp(0, -700000, 0, 0, o); },
      [](char* o) { RQExporterBase::genTimestamp2(time(nullptr) - 700000LL * 3600, o); });
  char back[16], now[16];
  // 700000 hours are 2,520,000,000 seconds, more than the 2,147,483,647 a signed 32-bit number
  // holds. The result must still sort before the present time.
  RQExporterBase::genTimestamp(0, -700000, 0, 0, back);
  RQExporterBase::genTimestamp2(time(nullptr), now);
  EXPECT_LT(std::string(back, 16), std::string(now, 16));
}

TEST(ExporterBase, TimestampDetailTrace) {
  TraceCapture cap("*=0x01");
  char out[16];
  RQExporterBase::genTimestamp2(0, out);
  // Time 0 is 1970-01-01 in UTC. The trace has to print exactly 16 characters, since `out` has no
  // terminator.
  EXPECT_TRUE(cap.contains("Returning new timestamp of 0700101000000000"));
}

TEST(ExporterBase, SetStatusFormatsAndTraces) {
  TraceCapture cap("*=0x10");
  testing::internal::CaptureStdout();
  EXPECT_EQ(RQExporterBase::setStatus(nullptr, nullptr, "rows=%d", 12), RQX_Success);
  // The whole output is compared, so this also shows that setStatus adds no newline of its own.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "rows=12");
  EXPECT_TRUE(cap.contains("rows=12"));
}

}  // namespace
