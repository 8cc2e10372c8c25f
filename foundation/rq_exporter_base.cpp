/*
 * Turns errors into a sink call plus a trace record, and time values into the fixed 16-character
 * timestamp. An error passes through setError, which first settles severity and the name fields,
 * then hands them to TheDravos and last traces the formatted record. The timestamp entry points
 * all end in timestampOf, which clamps the time, breaks it down to local fields and prints them.
 * Apart from the settings made by the constructor, the methods work through static calls and
 * shared globals, so no object is needed to report an error.
 */
#include "foundation/rq_exporter_base.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "foundation/dravos.h"
#include "foundation/rq_global_parms.h"
#include "foundation/rq_trace.h"
#include "hostfw/vtl.h"

RQ_TRACE_UNIT("zwxbase");

// Makes sure the global settings exist before any derived object uses them; settings already
// present are left as they are.
RQExporterBase::RQExporterBase() {
  if (TheGlobalParms == nullptr) initGlobalParms(nullptr);
}

RQExporterBase::~RQExporterBase() = default;

// Only RQX_Error is raised: to RQX_Fatal for a failed connection, initialisation or JVM start,
// otherwise to RQX_Critical. Other values, even ones outside the enum, pass unchanged.
void RQExporterBase::setSeverity(RQX_Status status, RQX_Severity* severity) {
  if (severity == nullptr || *severity != RQX_Error) return;
  switch (status) {
    case RQX_ConnectionFailed:
    case RQX_InitializationFailed:
    case RQX_InitJVMError:
    case RQX_CreateJavaVMFailed:
      *severity = RQX_Fatal;
      break;
    default:
      *severity = RQX_Critical;
      break;
  }
}

// The empty strings printed with %29s and %30s produce the fixed runs of blanks after the values.
// The result is the length really stored: with outSize 1024 and 3000 characters to print, snprintf
// cuts the text and 1023 is returned.
size_t rqFormatErrorRecord(char* out, size_t outSize, RQX_Status status, RQX_Severity severity,
                           int nativeErrorCode, const char* sqlState, int reasonCode,
                           const char* executing) {
  if (out == nullptr || outSize == 0) return 0;
  int n;
  if (executing != nullptr)
    n = snprintf(out, outSize,
                 "\n Error Type= %s%29s\n Severity= %s%30s\n Native Error Code = %d%29s"
                 "\n SQL State= %s%29s\n Reason Code= %d%29s\n executing: %s \n",
                 Dravos::translateErrorCode(status), "", Dravos::translateSeverityCode(severity),
                 "", nativeErrorCode, "", sqlState != nullptr ? sqlState : "NULL", "",
                 reasonCode, "", executing);
  else
    n = snprintf(out, outSize,
                 "\n Error Type= %s%29s\n Severity= %s%30s\n Native Error Code = %d%29s"
                 "\n SQL State= %s%29s\n Reason Code= %d ",
                 Dravos::translateErrorCode(status), "", Dravos::translateSeverityCode(severity),
                 "", nativeErrorCode, "", sqlState != nullptr ? sqlState : "NULL", "",
                 reasonCode);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n) < outSize ? static_cast<size_t>(n) : outSize - 1;
}

RQX_Status RQExporterBase::setError(RQX_Status status, RQX_Severity severity, int id,
                                    const char* originnode, const char* appl, const char* table,
                                    const char* object, int nativeErrorCode,
                                    const char* sqlState, int reasonCode, const char* srcFile,
                                    const char* srcFunction, int srcLine, const char* message,
                                    const char* executing) {
  RQ_FLOW("setError");
  // Must precede the sink call and the record, so that both show the raised severity.
  setSeverity(status, &severity);

  const char* node = originnode;
  const char* application = appl;
  // The exact, case-sensitive name "QMV" stands for the local node: the node name then comes from
  // the settings and the application becomes "ZWX", whatever the caller passed.
  if (originnode != nullptr && strcmp(originnode, "QMV") == 0) {
    RQGlobalParameters* gp = TheGlobalParms.get();
    node = gp != nullptr ? gp->localNodeName : nullptr;
    application = "ZWX";
  }
  // Null and empty both become "N/A", so the sink gets a printable string for these four fields.
  // sqlState, message and executing are passed on as given and may be null.
  auto orNA = [](const char* s) { return (s == nullptr || *s == '\0') ? "N/A" : s; };
  node = orNA(node);
  application = orNA(application);
  table = orNA(table);
  object = orNA(object);

  if (Dravos* sink = TheDravos.get())
    sink->addLastError(status, severity, id, node, application, table, object, nativeErrorCode,
                       sqlState, reasonCode, srcFile, srcFunction, srcLine, message, executing);

  char record[1024];
  rqFormatErrorRecord(record, sizeof record, status, severity, nativeErrorCode, sqlState,
                      reasonCode, executing);
  // Passed as an argument to "%s", because the record may hold percent signs from sqlState or
  // executing.
  TRC1_Printf(&rqTraceUnit, "%s", record);
  if (message != nullptr) TRC1_Printf(&rqTraceUnit, "\n ERROR MESSAGE: \"%s\"", message);
  return rqFlow.ret(status);
}

RQX_Status RQExporterBase::setStatus(const char*, const char*, const char* format, ...) {
  char text[256];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n < 0) text[0] = '\0';
  fputs(text, stdout);
  RQ_TRACE(RQ_TRC_STATE, "%s", text);
  return RQX_Success;
}

// Walks back from the end and overwrites blanks with NUL. A len of 0 means the whole string;
// otherwise only the first len characters are looked at. "AB  " has n = 4, clears indexes 3 and 2,
// stops at 'B' and returns 2. A string of blanks only keeps its first one and returns 1.
short RQExporterBase::trim(char* s, short len) {
  if (s == nullptr) return 0;
  int n = len != 0 ? len : static_cast<int>(strlen(s));
  if (n <= 0) return 0;
  int i = n - 1;
  while (i >= 1) {
    if (s[i] == '\0') {
      --i;
    } else if (s[i] == ' ') {
      s[i] = '\0';
      --i;
    } else {
      break;
    }
  }
  return static_cast<short>(i + 1);
}

namespace {

// Local time limits of the form: 1900-01-01 00:00:00 and 2899-12-31 23:59:59.
long long localLimit(bool upper) {
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  // Lets mktime work out whether daylight saving applies at that local time.
  tm.tm_isdst = -1;
  if (upper) {
    tm.tm_year = 999;
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 59;
  } else {
    tm.tm_year = 0;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
  }
  return static_cast<long long>(mktime(&tm));
}

// tm_year counts from 1900, so its three digits are the century digit and the year: 2024 gives
// 124. With five two-digit fields and three zeros that makes 16 characters.
void format(const struct tm& tm, char* out) {
  int year = tm.tm_year < 0 ? 0 : (tm.tm_year > 999 ? 999 : tm.tm_year);
  char buf[40];
  snprintf(buf, sizeof buf, "%03d%02d%02d%02d%02d%02d%03d", year, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, 0);
  // Copies the 16 characters without the terminator; out needs to hold no more than that.
  memcpy(out, buf, 16);
  RQ_TRACE(RQ_TRC_DETAIL, "Returning new timestamp of %.*s", 16, out);
}

bool broken(long long t, struct tm* tm, bool viaFramework) {
  time_t tt = static_cast<time_t>(t);
  return (viaFramework ? vtlreltm(&tt, tm) : localtime_r(&tt, tm)) != nullptr;
}

void timestampOf(long long t, char* out, bool viaFramework) {
  long long lo = localLimit(false);
  long long hi = localLimit(true);
  // Clamped while still 64 bits wide and before the conversion to local fields, so the year always
  // fits three digits.
  if (t < lo) t = lo;
  if (t > hi) t = hi;
  struct tm tm;
  if (!broken(t, &tm, viaFramework)) {
    // If the conversion fails, the result is the lowest timestamp of the form; day 1 is set
    // because a zeroed day would print as 00.
    memset(&tm, 0, sizeof tm);
    tm.tm_mday = 1;
  }
  format(tm, out);
}

}  // namespace

void rqTimestampOf(long long t, char* out) { timestampOf(t, out, false); }

void RQExporterBase::genTimestamp2(time_t t, char* out) { timestampOf(t, out, false); }

// Adds a signed offset to the current time; negative parts move back, and parts may cancel out, as
// -1 minute and 60 seconds do.
void RQExporterBase::genTimestamp(int days, int hours, int minutes, int seconds, char* out) {
  struct timespec now;
  SYS1_GetTime(&now);
  // 64-bit sum: a large retention would wrap in 32 bits and move the cut the wrong way.
  long long offset = static_cast<long long>(days) * 86400 + static_cast<long long>(hours) * 3600 +
                     static_cast<long long>(minutes) * 60 + seconds;
  timestampOf(static_cast<long long>(now.tv_sec) + offset, out, true);
}
