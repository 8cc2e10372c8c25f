// Test helpers: capture trace lines, make a temporary directory, set and restore settings.
#ifndef ZWX_TESTS_TRACE_CAPTURE_H
#define ZWX_TESTS_TRACE_CAPTURE_H

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "hostfw/trc1.h"

// Installs a capture sink for its lifetime; optionally sets the trace levels.
class TraceCapture {
 public:
  explicit TraceCapture(const char* levels = nullptr) {
    if (levels != nullptr) hostfw_trace_configure(levels);
    hostfw_trace_set_sink(&TraceCapture::sink, this);
  }
  ~TraceCapture() {
    hostfw_trace_set_sink(nullptr, nullptr);
    hostfw_trace_configure(nullptr);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
  }
  // True when some line contains the text.
  bool contains(const std::string& text) {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  size_t count(const std::string& text) {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

 private:
  static void sink(const char*, const char* line, void* ctx) {
    auto* self = static_cast<TraceCapture*>(ctx);
    std::lock_guard<std::mutex> g(self->mu_);
    self->lines_.emplace_back(line);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A temporary directory removed (recursively) at the end of its scope.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zwxtest.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::string cmd = "rm -rf '" + path_ + "'";
      if (system(cmd.c_str()) != 0) {
      }
    }
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

 private:
  std::string path_;
};

// Removes a directory tree when the process exits: for the temporary directory of an object
// that must outlive every test (the library's threads may still use its files), so it is
// never destroyed.
inline void removeTreeAtExit(const std::string& path) {
  static std::vector<std::string>* paths = new std::vector<std::string>();
  if (paths->empty())
    atexit([] {
      for (const std::string& p : *paths) {
        std::string cmd = "rm -rf '" + p + "'";
        if (system(cmd.c_str()) != 0) {
        }
      }
    });
  if (!path.empty()) paths->push_back(path);
}

// Sets (or, with NULL, unsets) an environment variable for its scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    if (old != nullptr) {
      had_ = true;
      old_ = old;
    }
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

#endif
