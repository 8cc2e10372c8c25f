/*
 * Builds the names of the history files in caller-given buffers and checks names before they are
 * joined to the directory. The three builders check their pointers and then share concat, which
 * holds the length rule in one place. A name that does not fit is refused, not cut, because a cut
 * path could name another file.
 */
#include "history/history_paths.h"

#include <string.h>

#include "hostfw/sys1.h"

const char* rqHistoryDirFromEnv() {
  const char* v = SYS1_GetEnv("RQAGF_HIST_DIR");
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// Looks at each part between slashes. A part is refused when it is exactly "..", so "a..b" and
// "..hidden" pass while "a/.." does not. An empty name passes.
bool rqHistoryNameSafe(const char* name) {
  if (name == nullptr || name[0] == '/') return false;
  const char* p = name;
  while (*p != '\0') {
    const char* end = strchr(p, '/');
    size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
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
  // Checked before the first copy, so out is untouched on a refusal. The second test leaves a byte
  // for the terminator in smaller buffers.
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
  // Has to come before the copy, as head holds no more than this.
  if (len - 3 > ZWX_HIST_PATH_MAX) return RQX_InvalidParameter;
  memcpy(head, metaPath, len - 3);
  head[len - 3] = '\0';
  return concat(head, "", "prvhdr", out, outSize);
}
