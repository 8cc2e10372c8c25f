// The library's per-data-file locks: one set of busy (kind, path) keys under one mutex; a
// release wakes every waiter, and each checks its own key again.
#include "history/history_file_guard.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "history/history_paths.h"

namespace {

struct BusyFiles {
  std::mutex mu;
  std::condition_variable released;
  std::set<std::pair<int, std::string>> keys;
};

// Never destroyed: threads of the host may still trim while the process exits.
BusyFiles& busyFiles() {
  static BusyFiles* b = new BusyFiles();
  return *b;
}

}  // namespace

HistoryFileGuard::HistoryFileGuard(const char* path) { acquire(path, kMaintenance, -1); }

HistoryFileGuard::~HistoryFileGuard() { release(); }

bool HistoryFileGuard::acquire(const char* path, Kind kind, long long waitMs) {
  if (held()) return true;
  if (path == nullptr || *path == '\0') return true;
  // One key however the path is spelt: "X", "./X" and "a//X" name one file.
  char normal[ZWX_HIST_PATH_MAX + 1];
  bool spelt = rqHistoryNormalName(path, normal, sizeof normal) && normal[0] != '\0';
  std::pair<int, std::string> key(static_cast<int>(kind), spelt ? normal : path);
  BusyFiles& b = busyFiles();
  std::unique_lock<std::mutex> lock(b.mu);
  auto freeNow = [&] { return b.keys.count(key) == 0; };
  if (waitMs < 0) {
    b.released.wait(lock, freeNow);
  } else if (!b.released.wait_for(lock, std::chrono::milliseconds(waitMs), freeNow)) {
    return false;
  }
  b.keys.insert(key);
  path_ = key.second;
  kind_ = kind;
  return true;
}

void HistoryFileGuard::release() {
  if (!held()) return;
  BusyFiles& b = busyFiles();
  {
    std::lock_guard<std::mutex> lock(b.mu);
    b.keys.erase(std::make_pair(static_cast<int>(kind_), path_));
  }
  path_.clear();
  b.released.notify_all();
}
