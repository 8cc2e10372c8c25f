// Retention and rotation of a table's history files (members of RQHistorySource defined in
// history_rotation.cpp) and the file helpers they share.
//
// A trim copies the valid rows still within the retention (a repair: every valid row) into
// the rename target (".old" by default), which is then fsynced and renamed over the data
// file, and the directory fsynced: the data file keeps its name, whole, until the copy has
// replaced it, so a crash at any point leaves the full history on disk. No byte is lost:
// every byte the reader does not deliver as a row goes to a side file named after the data
// file (X.skipped.<time>, "ATTENTION" trace), fsynced with its directory entry before the
// rename. After a stop on corruption reading goes on at the next place a whole row can be
// read, and the bytes up to it go to the side file; when no row follows, the rest of the
// file from the end of the last delivered row stays as it was (RQX_HistoryIOError). Either
// way the new file reads to the same rows, so a repair of a repaired file finds nothing to
// move; a copy that would equal the data file is not put in its place (the file is left
// alone). After an export pass only the bytes the pass read are trimmed, and
// only in the file it read; what was appended since is copied unchanged. A stale target
// found later is an unfinished copy: it is kept under a unique name, never deleted unseen
// and never taken for the data file (only with no data file at all is it restored, by a
// rename that refuses to replace).
//
// Renames, deletes and saves are tried up to six times, two seconds apart (SYS1_Sleep); a
// missing source (ENOENT) is not retried. Only ENOENT counts as "absent".
#ifndef ZWX_HISTORY_HISTORY_ROTATION_H
#define ZWX_HISTORY_HISTORY_ROTATION_H

#include <stddef.h>

#include <functional>

#include "zwx_status.h"

enum { kHistoryFileAttempts = 6, kHistoryRetrySeconds = 2 };

// Runs `call` (0 or -1 with errno) up to kHistoryFileAttempts times; after each failure but
// the last, `beforeRetry(errno)` traces and the thread sleeps kHistoryRetrySeconds. ENOENT
// ends the attempts at once. Returns 0, or the errno of the last failure.
int rqRetryFileCall(const std::function<int()>& call,
                    const std::function<void(int err)>& beforeRetry);

// RQX_InvalidParameter, with a trace, when `renamefile` (as the caller gave it; NULL and "NO"
// pass) may not be the rename target of `histfile` with `metafile` (see
// rqHistoryRenameTargetRefusal); RQX_Success otherwise. Touches no file.
RQX_Status rqCheckRenameTarget(const char* histfile, const char* metafile,
                               const char* renamefile);

// Reads the data file `path` as an export does (the row layout of `buffer`, 2 x rowLength
// bytes) and appends every byte of it that is no delivered row to a new side file beside it
// (X.skipped.<time>, fsynced with its directory entry, "ATTENTION" trace), so that the file
// can then be removed without losing a byte. *readsToEnd false when reading stops on
// corruption it cannot get past: then no side file is made, since the caller must keep the
// whole file. A missing file reads to its end with nothing to keep. RQX_Success, or
// RQX_HistoryIOError when the file could not be read or the side file not written (no side
// file is left then).
RQX_Status rqHistoryKeepSkipped(const char* path, char* buffer, int rowLength, int originOffset,
                                int originLength, bool* readsToEnd);

// A name beside `path` that does not exist yet: path + "." + CYYMMDDHHMMSS (+ ".N").
RQX_Status rqHistoryAsideName(const char* path, char* out, size_t outSize);

// Seconds since the epoch: the clock of the retention cut and of the progress window
// (rqTestSetHistoryClock replaces it in tests).
long long rqHistoryNow();

// True when the file exists; *err receives the errno of a failed stat (ENOENT: absent).
bool rqHistoryFileExists(const char* path, int* err);

#endif
