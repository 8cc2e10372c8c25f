/*
 * Decides, row by row, which rows of a history table an export pass takes, and works out the
 * object, application and table names of that table. A concrete source points timeFilter and
 * numFilter at its current row, counts the row in rowsFetched and then calls filterRecord, which
 * ends in takeRow, limitReached or an error. The rows taken so far are rowsFetched minus
 * rowsSkipped, so both counters must be right for the limit to work. preparePass, called before
 * the rows of a pass, opens the short path; without it each row goes through filterUnusual. Names
 * that are not given are filled in through the catalogue conversions inherited from
 * RQExporterAttribute.
 */
#include "history/rq_data_source.h"

#include <string.h>

#include <atomic>

#include "foundation/rq_global_parms.h"
#include "foundation/rq_storage.h"
#include "foundation/rq_trace.h"
#include "history/column_schema.h"

RQ_TRACE_UNIT("zwxdsrc");

namespace {

constexpr int kDefaultExportLimit = 1000;

const char* orNull(const char* s) { return s != nullptr ? s : "NULL"; }

// Keys compare on all 16 characters, or, for counters of 10 and more, on the time to the
// second (13 characters) and then the counter.
bool byCounter(const void* numFilter, int32_t n) { return numFilter != nullptr && n >= 10; }

}  // namespace

// The result is at least 1, and the filter relies on that: a passLimit_ of 0 means that
// preparePass has not run.
int rqEffectiveExportLimit() {
  RQGlobalParameters* gp = TheGlobalParms.get();
  int limit = gp != nullptr ? gp->exportLimit : kDefaultExportLimit;
  if (limit < 1) {
    // A limit below 1 would make every pass stop at once and the driver run for ever.
    static std::atomic<bool> traced{false};
    // exchange returns the previous value, so just one caller in the process writes the message,
    // even when several threads arrive together.
    if (!traced.exchange(true))
      RQ_TRACE(RQ_TRC_ERR, "Export limit %d is below 1, using %d", limit, kDefaultExportLimit);
    limit = kDefaultExportLimit;
  }
  return limit;
}

RQDataSource::RQDataSource(RQExporterParameters* p) : parms(p) {}

// The five strings and colDef are owned here. parms, exporter, timeFilter and numFilter are not
// freed, so whoever set them keeps them alive while they are in use.
RQDataSource::~RQDataSource() {
  RQFree(hqsnode);
  RQFree(objectName);
  RQFree(applName);
  RQFree(tableName);
  RQFree(originnode);
  delete colDef;
  colDef = nullptr;
}

void RQDataSource::setObjectName(const char* name) {
  if (name == nullptr || name[0] == '\0') {
    RQ_TRACE(RQ_TRC_STATE, "Input parm is NULL. Ignoring request.");
    return;
  }
  // The copy is made before the old name is freed, so a failed allocation leaves the previous name
  // and length in place.
  char* copy = RQStrdup(name, this, __FILE__, __LINE__);
  if (copy == nullptr) {
    RQ_TRACE_ALWAYS("Unable to copy objectName \"%s\"", name);
    return;
  }
  RQFree(objectName);
  objectName = copy;
  // The cap of 0x7FFF keeps the length within a short: a name of 40000 characters is recorded as
  // 32767.
  objectNameLen = static_cast<short>(strnlen(copy, 0x7FFF));
  RQ_TRACE(RQ_TRC_STATE, "Setting objectName to \"%s\", len=%d", objectName, objectNameLen);
}

RQX_Status RQDataSource::setOriginnode(const char* node) {
  // The old node goes first, so after a null argument or a failed copy originnode is null rather
  // than stale.
  RQFree(originnode);
  originnode = nullptr;
  if (node == nullptr) return RQX_Success;
  originnode = RQStrdup(node, this, __FILE__, __LINE__);
  return originnode != nullptr ? RQX_Success : RQX_NoMemory;
}

// Fills only the names that are still unset, so the first value given wins. It returns RQX_Success
// even when a name stays unknown; callers have to look at the fields themselves.
RQX_Status RQDataSource::specifyConnectionParameters(const char* objName, const char* appl,
                                                     const char* table) {
  if (objName == nullptr && appl == nullptr && table == nullptr) return RQX_Success;
  if (objectName != nullptr && applName != nullptr && tableName != nullptr) return RQX_Success;

  if (objectName == nullptr && objName != nullptr && objName[0] != '\0') setObjectName(objName);
  if (applName == nullptr && appl != nullptr && appl[0] != '\0') {
    applName = RQStrdup(appl, this, __FILE__, __LINE__);
    if (applName != nullptr) {
      applNameLen = static_cast<short>(strnlen(applName, 0x7FFF));
      RQ_TRACE(RQ_TRC_DETAIL, "Setting applName to \"%s\", len=%d", applName, applNameLen);
    }
  }
  if (tableName == nullptr && table != nullptr && table[0] != '\0') {
    tableName = RQStrdup(table, this, __FILE__, __LINE__);
    if (tableName != nullptr) {
      tableNameLen = static_cast<short>(strnlen(tableName, 0x7FFF));
      RQ_TRACE(RQ_TRC_DETAIL, "Setting tableName to \"%s\", len=%d", tableName, tableNameLen);
    }
  }
  if (objectName == nullptr && tableName != nullptr) {
    char obj[65];
    // convertTableToObject copies up to 64 characters without a terminator; the zero fill supplies
    // it, and also makes obj[0] tell whether anything was found.
    memset(obj, 0, sizeof obj);
    short len = 0;
    convertTableToObject(tableName, tableNameLen, obj, &len);
    if (obj[0] != '\0') {
      objectName = RQStrdup(obj, this, __FILE__, __LINE__);
      if (objectName != nullptr) {
        objectNameLen = static_cast<short>(strnlen(objectName, 64));
        RQ_TRACE(RQ_TRC_DETAIL, "Setting objectName to \"%s\" len(%d)", objectName,
                 objectNameLen);
      }
    }
  }
  if (tableName != nullptr && applName != nullptr) return RQX_Success;
  if (objectName != nullptr) {
    char appl11[11], table11[11];
    memset(appl11, 0, sizeof appl11);
    memset(table11, 0, sizeof table11);
    short al = 0, tl = 0;
    convertObjectToTable(objectName, objectNameLen, appl11, &al, table11, &tl);
    appl11[10] = '\0';
    table11[10] = '\0';
    // Only a missing name is taken from the catalogue; an application name the caller gave stays,
    // even if the object maps to another one.
    if (applName == nullptr && appl11[0] != '\0') {
      applName = RQStrdup(appl11, this, __FILE__, __LINE__);
      if (applName != nullptr) {
        applNameLen = static_cast<short>(strlen(applName));
        RQ_TRACE(RQ_TRC_DETAIL, "Setting applName \"%s\", len=%d", applName, applNameLen);
      }
    }
    if (tableName == nullptr && table11[0] != '\0') {
      tableName = RQStrdup(table11, this, __FILE__, __LINE__);
      if (tableName != nullptr) {
        tableNameLen = static_cast<short>(strlen(tableName));
        RQ_TRACE(RQ_TRC_DETAIL, "Setting tableName \"%s\", len=%d", tableName, tableNameLen);
      }
    }
  }
  return RQX_Success;
}

void RQDataSource::PrintSelf() {
  RQ_TRACE_ALWAYS("\n    RQDataSource (obj %p,format=%d,flags=0x%X) \n\t{",
                  static_cast<void*>(this), static_cast<int>(format), flags);
  RQ_TRACE_ALWAYS(
      "\n\ttable=<%s>,len=%d, appl=<%s>,len=%d, object=<%s>, \n\toriginnode=<%s>, hqsnode=<%s>",
      orNull(tableName), tableNameLen, orNull(applName), applNameLen, orNull(objectName),
      orNull(originnode), orNull(hqsnode));
  // The row's time is 16 characters with no terminator promised, so it is copied before being
  // printed with %s. tf is filled and read under the same condition.
  char tf[17];
  if (timeFilter != nullptr) {
    memcpy(tf, timeFilter, 16);
    tf[16] = '\0';
  }
  RQ_TRACE_ALWAYS(
      "\n\tparms @%p,exporter @%p, colDef @%p, rowsFetched=%d, rowsSkipped=%d, "
      "\n\ttimeFilter=<%s>, startTime=<%s>, highTime=<%s> \n\t}",
      static_cast<void*>(parms), static_cast<void*>(exporter), static_cast<void*>(colDef),
      static_cast<int>(rowsFetched), static_cast<int>(rowsSkipped),
      timeFilter != nullptr ? tf : "NULL", startTime, highTime);
}

namespace {

// With the bytes swapped on a little-endian machine, the first character becomes the most
// significant byte, so comparing the integers orders them as memcmp would. memcpy allows an
// address of any alignment.
uint64_t loadBig64(const char* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

// memcmp of two timestamps over their first 16 or 13 bytes, as a sign; this runs several
// times for every row. (Bytes 5..12 for the second word of 13: bytes 5..7 are equal by then.)
int compareTime(const char* a, const char* b, int n) {
  uint64_t x = loadBig64(a), y = loadBig64(b);
  if (x != y) return x < y ? -1 : 1;
  // The second word covers bytes 8 to 15 or 5 to 12. For 1260101120000500 against 1260101120000100
  // the result is 1 with n = 16, but 0 with n = 13, because both begin with 1260101120000.
  const int second = n == 16 ? 8 : 5;
  x = loadBig64(a + second);
  y = loadBig64(b + second);
  return x == y ? 0 : x < y ? -1 : 1;
}

}  // namespace

void RQDataSource::preparePass() {
  // The parameters have to exist before the limit is read below, otherwise the default would be
  // used for the whole pass.
  if (TheGlobalParms == nullptr) initGlobalParms(nullptr);
  rowTrace_ = RQ_TRACE_ON(RQ_TRC_DETAIL) ? 1 : 0;
  passLimit_ = rqEffectiveExportLimit();
}

namespace {

int32_t numFilterValue(const void* numFilter, int numFilterLen) {
  int32_t n = 0;
  if (numFilter == nullptr) return 0;
  // Lengths outside 1 to 3 read four bytes. A shorter value fills the first bytes of a zeroed n,
  // which are the low ones on a little-endian machine: the two bytes 0x0C 0x00 give 12.
  if (numFilterLen == 4 || numFilterLen <= 0 || numFilterLen > 4)
    memcpy(&n, numFilter, 4);
  else
    memcpy(&n, numFilter, static_cast<size_t>(numFilterLen));
  return n;
}

}  // namespace

// What a row of a pass not prepared (or traced in detail) needs first: the lookups, the
// missing filter, the detail lines. Kept out of the way of the usual row.
__attribute__((noinline)) RQX_Status RQDataSource::filterLookups() {
  if (passLimit_ <= 0 && TheGlobalParms == nullptr) initGlobalParms(nullptr);
  // This check must come before any use of the time in filterUnusual. The row is not added to
  // rowsSkipped.
  if (timeFilter == nullptr) {
    RQ_TRACE_ALWAYS("timeFilter is NULL, can't process record for %s, %s", orNull(tableName),
                    orNull(originnode));
    return RQX_InternalError;
  }
  const bool detail = rowTrace_ >= 0 ? rowTrace_ != 0 : RQ_TRACE_ON(RQ_TRC_DETAIL);
  if (!detail) return RQX_Success;
  if (numFilter != nullptr)
    RQ_TRACE_ALWAYS("Using row timeFilter %.*s, num_filter_data %d", 16, timeFilter,
                    numFilterValue(numFilter, numFilterLen));
  else
    RQ_TRACE_ALWAYS("numFilter is NULL, using timeFilter %.*s for %s, %s", 16, timeFilter,
                    orNull(tableName), orNull(originnode));
  return RQX_Success;
}

// taken includes the row that is being refused, which is fetched but not skipped. With a limit of
// 3 and distinct rows the trace therefore shows 4.
__attribute__((noinline)) RQX_Status RQDataSource::limitReached(long long taken) {
  flags |= RQ_DS_LIMIT_REACHED;
  RQ_TRACE(RQ_TRC_STATE, "Export limit (%d) reached for table %s.%s", static_cast<int>(taken),
           orNull(applName), orNull(tableName));
  return RQX_EndOfData;
}

// The row's key against the pass's start and its newest key so far: skipped, or taken.
inline RQX_Status RQDataSource::takeRow(int32_t n) {
  const bool counter = byCounter(numFilter, n);
  bool newer;
  if (!counter) {
    // The comparison is strict, so a row exactly at the start point counts as already exported.
    newer = compareTime(timeFilter, startTime, 16) > 0;
  } else {
    int c = compareTime(timeFilter, startTime, 13);
    // From start 1260101120000500 with counter 12, a row 1260101120000100 with counter 13 is
    // newer: the seconds are equal and 13 > 12, although its milliseconds are lower.
    newer = c > 0 || (c == 0 && n > startNum);
  }
  if (!newer) {
    // Counting the row here also takes it out of the number of taken rows, so skipped rows do not
    // use up the limit.
    rowsSkipped += 1;
    return RQX_RowSkipped;
  }

  if (!counter) {
    // Rows need not arrive in order. One that is newer than the start but older than the mark is
    // still accepted, and the mark stays.
    if (compareTime(timeFilter, highTime, 16) > 0) {
      memcpy(highTime, timeFilter, 16);
      highTime[16] = '\0';
      highNum = 0;
    }
  } else {
    int c = compareTime(timeFilter, highTime, 13);
    if (c > 0 || (c == 0 && n > highNum)) {
      // All 16 characters are stored although 13 were compared, so the milliseconds of the mark
      // can go down when the counter goes up.
      memcpy(highTime, timeFilter, 16);
      highTime[16] = '\0';
      highNum = n;
    }
  }
  // Recorded for each accepted row, even one that did not raise the mark, because the group test
  // in filterUnusual needs the latest row and not the newest.
  memcpy(lastTime_, timeFilter, 16);
  lastTime_[16] = '\0';
  lastNum_ = n;
  return RQX_Success;
}

// A row of a pass not prepared, traced in detail or past its limit.
__attribute__((noinline)) RQX_Status RQDataSource::filterUnusual() {
  RQX_Status rc = filterLookups();
  if (rc != RQX_Success) return rc;
  const int32_t n = numFilterValue(numFilter, numFilterLen);
  long long taken = static_cast<long long>(rowsFetched) - static_cast<long long>(rowsSkipped);
  // The current row is already in taken, hence the strict comparison: with a limit of 3 the third
  // row gives 3 and passes, the fourth gives 4 and is tested for its group.
  if (taken > (passLimit_ > 0 ? passLimit_ : rqEffectiveExportLimit())) {
    // At the limit, rows with the key of the last accepted one still belong to its group;
    // leaving them for the next pass would have them skipped there as already exported.
    bool sameGroup = byCounter(numFilter, n)
                         ? compareTime(timeFilter, lastTime_, 13) == 0 && n == lastNum_
                         : compareTime(timeFilter, lastTime_, 16) == 0;
    if (!sameGroup) return limitReached(taken);
  }
  return takeRow(n);
}

RQX_Status RQDataSource::filterRecord() {
  // Both -1 (not prepared) and 1 (detail tracing) in rowTrace_ lead to the slow path. Past this
  // test the time is present and the limit not exceeded, so takeRow needs no checks of its own.
  if (rowTrace_ != 0 || passLimit_ <= 0 || timeFilter == nullptr ||
      static_cast<long long>(rowsFetched) - static_cast<long long>(rowsSkipped) > passLimit_)
    return filterUnusual();
  return takeRow(numFilterValue(numFilter, numFilterLen));
}

RQNullSource::RQNullSource() : RQDataSource(nullptr) {}

RQNullSource::~RQNullSource() = default;

RQX_Status RQNullSource::specifyConnectionParameters() {
  return RQDataSource::specifyConnectionParameters(nullptr, nullptr, nullptr);
}

RQX_Status RQNullSource::startSession(RQDataExporterCommon*, RQX_ExportFormat) {
  return describeColumns();
}

RQX_Status RQNullSource::open(ColumnSchema** schemaOut) {
  // The caller gets the source's own pointer, which the source later deletes. It is null until
  // describeColumns has run, normally through startSession.
  if (schemaOut != nullptr) *schemaOut = colDef;
  return RQX_Success;
}

RQX_Status RQNullSource::describeColumns() {
  // Dropping the earlier schema first lets describeColumns be called again without a leak, and
  // leaves colDef null if the new allocation fails.
  delete colDef;
  colDef = RQCNEW(ColumnSchema, "ColumnSchema", format);
  if (colDef == nullptr)
    return setError(RQX_NoMemory, RQX_Error, errorId, originnode, applName, "N/A", objectName, 0,
                    nullptr, 0, RQ_SRC, "Unable to Allocate Storage", nullptr);
  return RQX_Success;
}
