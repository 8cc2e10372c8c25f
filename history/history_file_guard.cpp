// The library's per-data-file lock: one set of busy paths under one mutex; a release wakes
// every waiter, and each checks its own path again.
#include "history/history_file_guard.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace {

struct BusyFiles {
  std::mutex mu;
  std::condition_variable released;
  std::set<std::string> paths;
};

// Never destroyed: threads of the host may still trim while the process exits.
BusyFiles& busyFiles() {
  static BusyFiles* b = new BusyFiles();
  return *b;
}

}  // namespace

HistoryFileGuard::HistoryFileGuard(const char* path) : path_(path != nullptr ? path : "") {
  if (path_.empty()) return;
  BusyFiles& b = busyFiles();
  std::unique_lock<std::mutex> lock(b.mu);
  b.released.wait(lock, [&] { return b.paths.count(path_) == 0; });
  b.paths.insert(path_);
}

HistoryFileGuard::~HistoryFileGuard() {
  if (path_.empty()) return;
  BusyFiles& b = busyFiles();
  {
    std::lock_guard<std::mutex> lock(b.mu);
    b.paths.erase(path_);
  }
  b.released.notify_all();
}
