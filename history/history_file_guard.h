// The library's own lock of one data file: serialises the library's trims, repairs, saves and
// deletes of that file (the trim after an export pass and the maintenance calls), keyed by the
// file's path in the history directory. It is not the host's history file lock, which the host
// may hold around the maintenance calls: it may be taken inside the host's lock, never the other
// way round, and never across an export.
#ifndef ZWX_HISTORY_HISTORY_FILE_GUARD_H
#define ZWX_HISTORY_HISTORY_FILE_GUARD_H

#include <string>

class HistoryFileGuard {
 public:
  // Waits until no other holder has path; a NULL or empty path holds nothing.
  explicit HistoryFileGuard(const char* path);
  ~HistoryFileGuard();
  HistoryFileGuard(const HistoryFileGuard&) = delete;
  HistoryFileGuard& operator=(const HistoryFileGuard&) = delete;

 private:
  std::string path_;  // empty: nothing held
};

#endif
