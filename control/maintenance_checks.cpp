// What the maintenance entry points read from the host: the collected attributes of a
// synchronisation, the retention text of a trim; and what a sync keeps before a delete.
#include <ctype.h>
#include <limits.h>
#include <string.h>

#include "control/maintenance.h"
#include "foundation/rq_storage.h"
#include "foundation/rq_trace.h"
#include "history/column_schema.h"
#include "history/history_rotation.h"
#include "history/rq_history_row_reader.h"
#include "history/rq_history_source.h"

RQ_TRACE_UNIT("zwxmnt");

namespace {

const char* nz(const char* s) { return s != nullptr ? s : "NULL"; }

// The name without its "TABLE." part, looked for only within its length.
void dropTablePrefix(const char** name, int* len) {
  // The search is bounded by the length, so an empty name finds no dot and stays as it is. For
  // "CPU.Usage" with length 9 the dot is at offset 3, so the name moves on by 4 and the length
  // drops to 5. Only the first dot counts; a later one stays in the column name.
  const void* dot = memchr(*name, '.', static_cast<size_t>(*len));
  if (dot == nullptr) return;
  const char* after = static_cast<const char*>(dot) + 1;
  *len -= static_cast<int>(after - *name);
  *name = after;
}

}  // namespace

RQX_Status rqSyncInfoCheck(const ZWX_SyncInfo* sync) {
  if (sync == nullptr) {
    RQ_TRACE_ALWAYS("Sync info is NULL; the history files are not examined");
    return RQX_InvalidParameter;
  }
  if (sync->count < 0) {
    RQ_TRACE_ALWAYS("Sync info count %d is negative; the history files are not examined",
                    static_cast<int>(sync->count));
    return RQX_InvalidParameter;
  }
  // A count of 0 skips the loop and is accepted whatever the two lists hold.
  for (int32_t i = 0; i < sync->count; ++i) {
    if (sync->names != nullptr && sync->names[i] == nullptr) {
      RQ_TRACE_ALWAYS("Sync info name %d is NULL; the history files are not examined",
                      static_cast<int>(i));
      return RQX_InvalidParameter;
    }
    // Without lengths there is nothing to bound, but the loop goes on so that the remaining names
    // are still checked for NULL.
    if (sync->nameLengths == nullptr) continue;
    int32_t len = sync->nameLengths[i];
    if (len < 0) {
      RQ_TRACE_ALWAYS("Sync info name length %d of name %d is negative; the history files "
                      "are not examined",
                      static_cast<int>(len), static_cast<int>(i));
      return RQX_InvalidParameter;
    }
    // The comparison reads len bytes of the name: they must all lie before its end.
    if (sync->names != nullptr && strnlen(sync->names[i], static_cast<size_t>(len)) <
                                      static_cast<size_t>(len)) {
      // strnlen stops at the terminator or at len, whichever comes first. "CPU" with length 5
      // gives 3 and is refused; with length 2 it gives 2 and passes.
      RQ_TRACE_ALWAYS("Sync info name length %d of name %d runs past the name; the history "
                      "files are not examined",
                      static_cast<int>(len), static_cast<int>(i));
      return RQX_InvalidParameter;
    }
  }
  return RQX_Success;
}

bool rqColumnSetChanged(ColumnSchema* schema, const ZWX_SyncInfo* sync, const char* table) {
  // A schema with 12 exported columns therefore matches a host count of 8.
  int oldCount = schema->expColCnt - 4;
  if (oldCount != sync->count) {
    RQ_TRACE(RQ_TRC_STATE,
             "column count does not match for table <%s>. Old count = %d, new count = %d",
             nz(table), oldCount, static_cast<int>(sync->count));
    return true;
  }
  if (sync->names == nullptr || sync->nameLengths == nullptr) return false;
  for (int32_t i = 0; i < sync->count; ++i) {
    const char* name = sync->names[i];
    int len = sync->nameLengths[i];
    dropTablePrefix(&name, &len);
    // The first name places the cursor; every later one must be the column after it.
    RQExporterColumn* col = i == 0 ? schema->findAllColumn(name, len) : schema->nextColumn(1);
    if (col == nullptr) {
      RQ_TRACE(RQ_TRC_STATE, "column %*.*s not found in meta file for table <%s>", len, len,
               name, nz(table));
      return true;
    }
    // The first column was looked up by name, so only the later ones, reached by position, are
    // compared. The length test comes first so that "Use" does not match the start of "Used" and
    // memcmp stays within both names.
    if (i > 0 && (col->nmlen != len || memcmp(col->column, name, static_cast<size_t>(len)) != 0)) {
      RQ_TRACE(RQ_TRC_STATE, "Export sequence changed for table <%s>.", nz(table));
      return true;
    }
  }
  return false;
}

RQX_Status rqRetainHours(const char* text, int* hours) {
  *hours = 0;
  const char* p = text != nullptr ? strstr(text, kRetainMarker) : nullptr;
  if (p == nullptr) return RQX_Success;
  // sizeof counts the terminator as well, 8 for the seven characters of the marker, so one is
  // taken off to land just after the parenthesis.
  p += sizeof kRetainMarker - 1;
  // As atoi reads it, without its overflow.
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  long long n = 0;
  while (isdigit(static_cast<unsigned char>(*p))) {
    // Once n exceeds INT_MAX further digits are consumed but not added, which keeps n far inside
    // long long. "RETAIN(99999999999)" stops growing after ten digits and is clamped to INT_MAX
    // below.
    if (n <= INT_MAX) n = n * 10 + (*p - '0');
    ++p;
  }
  if (n > INT_MAX) n = INT_MAX;
  // "RETAIN(-0)" passes as 0. On refusal *hours keeps the 0 set at the start.
  if (negative && n != 0) {
    RQ_TRACE_ALWAYS("Retention of -%lld hours in \"%s\" is refused", n, text);
    return RQX_InvalidParameter;
  }
  *hours = static_cast<int>(n);
  return RQX_Success;
}

RQX_Status rqHistoryKeepUnread(RQHistorySource* source, bool* readsToEnd) {
  *readsToEnd = false;
  if (source->historyFileName == nullptr || source->rowLength < kMinRowLength)
    return RQX_InternalError;
  char* buffer = static_cast<char*>(RQMalloc(static_cast<size_t>(source->rowLength) * 2, source,
                                             __FILE__, __LINE__, "syncReadBuffer"));
  if (buffer == nullptr) return RQX_NoMemory;
  RQX_Status rc = rqHistoryKeepSkipped(source->historyFileName, buffer, source->rowLength,
                                       source->originOffset, source->originLength, readsToEnd);
  RQFree(buffer);
  return rc;
}
