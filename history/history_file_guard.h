// The library's own locks of one data file, keyed by the file's path in the history directory
// without "." and empty components, so that every spelling of the path takes one lock.
// Neither is the host's history file lock, which the host's writer needs and the host may hold
// around the maintenance calls.
//
// Maintenance: serialises the library's trims, repairs, saves and deletes of the file (the trim
// after an export pass and the maintenance calls). It may be taken inside the host's lock,
// never the other way round, and never across an export.
//
// Export: one export of the file at a time, held from the read of its start position to the
// recording of its progress, across the host's lock and the maintenance lock of its trim.
// Order: export, then the host's lock, then maintenance.
#ifndef ZWX_HISTORY_HISTORY_FILE_GUARD_H
#define ZWX_HISTORY_HISTORY_FILE_GUARD_H

#include <string>

class HistoryFileGuard {
 public:
  enum Kind { kMaintenance = 0, kExport = 1 };

  // Holds nothing until acquire.
  HistoryFileGuard() = default;
  // The maintenance lock: waits until no other holder has path; a NULL or empty path holds
  // nothing.
  explicit HistoryFileGuard(const char* path);
  ~HistoryFileGuard();
  HistoryFileGuard(const HistoryFileGuard&) = delete;
  HistoryFileGuard& operator=(const HistoryFileGuard&) = delete;

  // Takes the lock of that kind on path, waiting at most waitMs milliseconds (below 0: for
  // ever). False when the time passed; a NULL or empty path holds nothing and is true. A
  // guard that already holds a lock keeps it and returns true.
  bool acquire(const char* path, Kind kind, long long waitMs);
  void release();
  bool held() const { return !path_.empty(); }

 private:
  std::string path_;  // empty: nothing held
  Kind kind_ = kMaintenance;
};

#endif
