// History maintenance: the pieces of the maintenance entry points (include/zwx_maintenance.h)
// that read what the host hands in, kept apart so that tests and the fuzz target reach them.
//
// A ZWX_SyncInfo is read only after rqSyncInfoCheck accepted it; the comparison then reads
// at most nameLengths[i] bytes of names[i].
#ifndef ZWX_CONTROL_MAINTENANCE_H
#define ZWX_CONTROL_MAINTENANCE_H

#include <string>

#include "history/history_file_guard.h"
#include "zwx_maintenance.h"
#include "zwx_status.h"

class ColumnSchema;
class RQHistorySource;

// The marker of a retention in the trim's retentionParms.
constexpr const char kRetainMarker[] = "RETAIN(";

// RQX_InvalidParameter (with a trace) for a NULL record, a negative count, a NULL name in
// the list, or a length below 0 or beyond its name's terminator; RQX_Success otherwise.
// Lists that the comparison does not read (names or nameLengths NULL) are not walked.
RQX_Status rqSyncInfoCheck(const ZWX_SyncInfo* sync);

// True when the schema no longer describes the collected attributes: the exported column
// count less the four row-head and row-tail columns differs from the count, or a name (its
// "TABLE." part dropped) is not the metafile's column at that place. Without names or
// lengths only the count is compared. State traces name the table. Moves the schema's cursor.
bool rqColumnSetChanged(ColumnSchema* schema, const ZWX_SyncInfo* sync, const char* table);

// The hours of "RETAIN(n)" in text (n read as a decimal integer with an optional sign and
// leading blanks, clamped to the int range): *hours = n, or 0 when text is NULL, has no
// marker or n is 0 or not a number. RQX_InvalidParameter (with a trace) when n is negative.
RQX_Status rqRetainHours(const char* text, int* hours);

// Before a sync deletes the source's data file: every byte of it that is no row an export
// delivers goes to a side file (rqHistoryKeepSkipped). *readsToEnd false when reading stops
// on corruption it cannot get past (the file must then be saved whole); a missing file counts
// as read. RQX_Success, or a failure after which nothing may be deleted. Needs a started
// session (the row layout).
RQX_Status rqHistoryKeepUnread(RQHistorySource* source, bool* readsToEnd);

// The maintenance calls hold the library's lock of the data file (history/history_file_guard.h)
// around their own trims, repairs, saves and deletes; never across the sync's export, which
// takes the host's lock and, inside it, the same guard for its trim.
using MaintenanceFileGuard = HistoryFileGuard;

#endif
