// Names of a table's history files: joined to the history directory, with the derived names
// (".hdr", ".old", ".prv", "prvhdr"), and the checks that keep caller-given names inside
// that directory. Every path holds at most ZWX_HIST_PATH_MAX characters.
#ifndef ZWX_HISTORY_PATHS_H
#define ZWX_HISTORY_PATHS_H

#include <stddef.h>

#include "zwx_status.h"

enum : size_t { ZWX_HIST_PATH_MAX = 511 };

// The history directory from RQAGF_HIST_DIR; NULL when unset or empty (an empty value would
// otherwise put every file into the root directory).
const char* rqHistoryDirFromEnv();

// True for a name that stays inside the directory it is joined to: not absolute and without
// a ".." component.
bool rqHistoryNameSafe(const char* name);

// `name` without its "." and empty components, a leading "/" kept: one spelling for every
// way of naming one file ("./a//b/." is "a/b"; "" and "." are ""). False when it does not fit
// in outSize bytes.
bool rqHistoryNormalName(const char* name, char* out, size_t outSize);

// Why `renameName` (a caller's name inside the history directory) may not be the rename
// target of the data file `histName` with the metafile `metaName` (NULL: the default one):
// NULL when it may be, else a short reason. Refused are the directory itself ("", ".",
// "./", ...), the data file and the metafile however spelt (as rqHistoryNormalName gives
// them), any metafile (".hdr"), the export-progress file and its temporaries ("zwxexp.cfg",
// "zwxexp.cfg.*"), and the names the library gives its own files: saved files (".prv",
// "prvhdr"), side files (".skipped."), and files kept aside (".CYYMMDDHHMMSS", ".N" after
// it); also a name that is an existing directory under `dir` (NULL: none). "NO" and NULL
// (no rename target, or the default one) are never refused.
const char* rqHistoryRenameTargetRefusal(const char* dir, const char* histName,
                                         const char* metaName, const char* renameName);

// out = dir + "/" + name, or name alone when dir is NULL or empty.
// RQX_InvalidParameter when the result would exceed ZWX_HIST_PATH_MAX characters.
RQX_Status rqHistoryJoin(const char* dir, const char* name, char* out, size_t outSize);

// out = path + suffix; RQX_InvalidParameter when too long.
RQX_Status rqHistoryAppend(const char* path, const char* suffix, char* out, size_t outSize);

// The saved metafile name: the last three characters replaced by "prvhdr" (X.hdr becomes
// X.prvhdr); RQX_InvalidParameter for a path under three characters or a result too long.
RQX_Status rqHistorySavedMetaName(const char* metaPath, char* out, size_t outSize);

#endif
