/*
 * Builds and vets the path names of a table's history files. Apart from an environment lookup and
 * one directory check, the work is purely on the text of the names. Joining, appending and the
 * saved-metafile name pass through one helper that enforces the length limit, while the rename
 * check reduces names to one spelling before comparing them. Nothing is kept between calls.
 */
#include "history/history_paths.h"

#include <ctype.h>
#include <strings.h>
#include <string.h>
#include <sys/stat.h>

#include "history/file_ops.h"
#include "hostfw/sys1.h"

const char* rqHistoryDirFromEnv() {
  const char* v = SYS1_GetEnv("RQAGF_HIST_DIR");
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

bool rqHistoryNameSafe(const char* name) {
  if (name == nullptr || name[0] == '/') return false;
  const char* p = name;
  while (*p != '\0') {
    const char* end = strchr(p, '/');
    size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    // Only a component of exactly two dots is refused: "a..b" passes, "a/../b" fails at its second
    // component. An empty name never enters the loop and counts as staying inside.
    if (len == 2 && p[0] == '.' && p[1] == '.') return false;
    if (end == nullptr) break;
    p = end + 1;
  }
  return true;
}

static RQX_Status concat(const char* a, const char* sep, const char* b, char* out,
                         size_t outSize) {
  size_t la = strlen(a), ls = strlen(sep), lb = strlen(b);
  size_t total = la + ls + lb;
  // The buffer must also hold the terminator, so 512 bytes take 511 characters. Checking before
  // the first copy leaves `out` untouched on refusal.
  if (total > ZWX_HIST_PATH_MAX || total >= outSize) return RQX_InvalidParameter;
  memcpy(out, a, la);
  memcpy(out + la, sep, ls);
  memcpy(out + la + ls, b, lb);
  out[total] = '\0';
  return RQX_Success;
}

RQX_Status rqHistoryJoin(const char* dir, const char* name, char* out, size_t outSize) {
  if (name == nullptr || out == nullptr) return RQX_InvalidParameter;
  if (dir == nullptr || *dir == '\0') return concat("", "", name, out, outSize);
  return concat(dir, "/", name, out, outSize);
}

RQX_Status rqHistoryAppend(const char* path, const char* suffix, char* out, size_t outSize) {
  if (path == nullptr || suffix == nullptr || out == nullptr) return RQX_InvalidParameter;
  return concat(path, "", suffix, out, outSize);
}

RQX_Status rqHistorySavedMetaName(const char* metaPath, char* out, size_t outSize) {
  if (metaPath == nullptr || out == nullptr) return RQX_InvalidParameter;
  size_t len = strlen(metaPath);
  if (len < 3) return RQX_InvalidParameter;
  char head[ZWX_HIST_PATH_MAX + 1];
  // Bounds the copy into `head`. For "X.meta" the head is "X.m", giving "X.mprvhdr".
  if (len - 3 > ZWX_HIST_PATH_MAX) return RQX_InvalidParameter;
  memcpy(head, metaPath, len - 3);
  head[len - 3] = '\0';
  return concat(head, "", "prvhdr", out, outSize);
}

bool rqHistoryNormalName(const char* name, char* out, size_t outSize) {
  if (name == nullptr || out == nullptr || outSize == 0) return false;
  size_t len = 0;
  if (name[0] == '/') {
    if (outSize < 2) return false;
    out[len++] = '/';
  }
  // While `len` still equals `root` no component has been written, so no separator goes in front.
  // "//h//X/" thus grows from "/" to "/h" and then "/h/X".
  const size_t root = len;
  const char* p = name;
  while (*p != '\0') {
    const char* end = strchr(p, '/');
    size_t n = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    if (n != 0 && !(n == 1 && p[0] == '.')) {
      size_t need = n + (len != root ? 1 : 0);
      if (len + need >= outSize) return false;
      if (len != root) out[len++] = '/';
      memcpy(out + len, p, n);
      len += n;
    }
    if (end == nullptr) break;
    p = end + 1;
  }
  out[len] = '\0';
  return true;
}

namespace {

bool endsWith(const char* s, const char* tail) {
  size_t ls = strlen(s), lt = strlen(tail);
  return ls >= lt && memcmp(s + ls - lt, tail, lt) == 0;
}

bool allDigits(const char* s, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i)
    if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// A name made by rqHistoryAsideName: ".CYYMMDDHHMMSS" at the end, or ".CYYMMDDHHMMSS.N".
bool keptAsideName(const char* base) {
  enum { kStamp = 13 };
  const char* dot = strrchr(base, '.');
  if (dot == nullptr) return false;
  size_t tail = strlen(dot + 1);
  if (tail == kStamp && allDigits(dot + 1, tail) && dot != base) return true;
  // The distance check guarantees that `stamp[-1]` lies within the name. In
  // "T1.old.1260101000000.12" the last dot precedes "12", and the 13 characters before it are the
  // stamp.
  if (!allDigits(dot + 1, tail) || dot - base < kStamp + 1) return false;
  const char* stamp = dot - kStamp;
  return stamp[-1] == '.' && allDigits(stamp, kStamp);
}

}  // namespace

// rqCheckRenameTarget traces the returned text after "it is", so a new reason has to read on from
// there.
const char* rqHistoryRenameTargetRefusal(const char* dir, const char* histName,
                                         const char* metaName, const char* renameName) {
  if (renameName == nullptr || strcasecmp(renameName, "NO") == 0) return nullptr;
  char target[ZWX_HIST_PATH_MAX + 1], other[ZWX_HIST_PATH_MAX + 1];
  if (!rqHistoryNormalName(renameName, target, sizeof target)) return "longer than a path may be";
  if (target[0] == '\0') return "the history directory itself";
  if (histName != nullptr && rqHistoryNormalName(histName, other, sizeof other) &&
      strcmp(target, other) == 0)
    return "the data file";
  if (metaName != nullptr && rqHistoryNormalName(metaName, other, sizeof other) &&
      strcmp(target, other) == 0)
    return "the metafile";
  const char* slash = strrchr(target, '/');
  const char* base = slash != nullptr ? slash + 1 : target;
  if (endsWith(base, ".hdr")) return "a metafile";
  // Eleven characters include the dot after "cfg", so "zwxexp.cfgx" stays allowed.
  if (strcmp(base, "zwxexp.cfg") == 0 || strncmp(base, "zwxexp.cfg.", 11) == 0)
    return "the export-progress file or one of its own files";
  // No dot is required before "prvhdr", because rqHistorySavedMetaName can yield "X.mprvhdr".
  if (endsWith(base, ".prv") || endsWith(base, "prvhdr")) return "a saved history file";
  if (strstr(base, ".skipped.") != nullptr) return "a side file of skipped bytes";
  if (keptAsideName(base)) return "a file kept aside";
  char path[ZWX_HIST_PATH_MAX + 1];
  struct stat st;
  // A name that cannot be joined or examined counts as no directory, so a target that does not
  // exist yet is accepted.
  if (rqHistoryJoin(dir, renameName, path, sizeof path) == RQX_Success &&
      rqFileStat(path, &st) == 0 && S_ISDIR(st.st_mode))
    return "an existing directory";
  return nullptr;
}
