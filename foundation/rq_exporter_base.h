// RQExporterBase: the virtual base of every exporter-side class. It owns the object lock and
// the one error-reporting path, setError, and fixes the 16-character timestamp form
// CYYMMDDHHMMSSmmm (local time; milliseconds always "000"; no terminator written).
#ifndef ZWX_RQ_EXPORTER_BASE_H
#define ZWX_RQ_EXPORTER_BASE_H

#include <stddef.h>
#include <time.h>

#include "foundation/rq_storage.h"
#include "foundation/zwx_lock.h"
#include "zwx_status.h"

// Source position arguments of setError.
#define RQ_SRC __FILE__, __func__, __LINE__

class RQExporterBase {
 public:
  RQ_OWNED_OBJECT
  RQExporterBase();
  virtual ~RQExporterBase();

  static void setSeverity(RQX_Status status, RQX_Severity* severity);

  // Escalates the severity, hands the error to TheDravos, traces the error record (and the
  // message) without a level test, and returns status unchanged.
  static RQX_Status setError(RQX_Status status, RQX_Severity severity, int id,
                             const char* originnode, const char* appl, const char* table,
                             const char* object, int nativeErrorCode, const char* sqlState,
                             int reasonCode, const char* srcFile, const char* srcFunction,
                             int srcLine, const char* message, const char* executing);

  // Formats into at most 256 bytes, writes to stdout and traces at the state level.
  static RQX_Status setStatus(const char*, const char*, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

  // Removes trailing blanks (NULs in the range are passed over); index 0 always stays.
  static short trim(char* s, short len);

  static void genTimestamp2(time_t t, char* out);
  static void genTimestamp(int days, int hours, int minutes, int seconds, char* out);

  ZWX_Lock objectLock;

  RQExporterBase(const RQExporterBase&) = delete;
  RQExporterBase& operator=(const RQExporterBase&) = delete;
};

// The error record as setError traces it (at most 1024 bytes with its terminator).
size_t rqFormatErrorRecord(char* out, size_t outSize, RQX_Status status, RQX_Severity severity,
                           int nativeErrorCode, const char* sqlState, int reasonCode,
                           const char* executing);

// Timestamp of a time value, clamped to the years the form holds (1900 to 2899).
void rqTimestampOf(long long t, char* out);

#endif
