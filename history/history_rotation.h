// Retention and rotation of a table's history files (members of RQHistorySource defined in
// history_rotation.cpp) and the file helpers they share.
//
// A trim renames the data file to its rename target (".old" by default), copies back the
// valid rows still within the retention and removes the target. The copy is durable before
// the target goes (fsync of the new file and of the directory); on any failure the partial
// copy is removed and the target renamed back, with the usual retries. A stale target found
// before a trim is never deleted unseen: with no data file it is restored to the data name,
// beside a data file it is kept under a unique name. When reading stopped on corruption it
// could not get past, the original is kept under a unique name too (RQX_HistoryIOError).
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

// A name beside `path` that does not exist yet: path + "." + CYYMMDDHHMMSS (+ ".N").
RQX_Status rqHistoryAsideName(const char* path, char* out, size_t outSize);

// True when the file exists; *err receives the errno of a failed stat (ENOENT: absent).
bool rqHistoryFileExists(const char* path, int* err);

#endif
