// Read-only SQL queries of the simulator's database. The tests link no SQLite of their own,
// so the few calls needed are taken from the system's libsqlite3 at run time.
#ifndef ZWX_TESTS_SUPPORT_SIM_DB_H
#define ZWX_TESTS_SUPPORT_SIM_DB_H

#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace etest {

// Runs SQL against one database file and returns the rows as strings, through SQLite functions
// looked up once per process. The connection opens on the first query and is reused until close()
// or destruction; a query after close() opens it again. Each query clears the stored error first,
// so error() describes only the latest one.
class SimDb {
 public:
  using Row = std::vector<std::string>;

  explicit SimDb(std::string path) : path_(std::move(path)) {}
  ~SimDb() { close(); }
  SimDb(const SimDb&) = delete;
  SimDb& operator=(const SimDb&) = delete;

  // Every row of a query as text columns (a BLOB as its bytes). Empty on any failure, with
  // the reason in error().
  std::vector<Row> query(const std::string& sql) {
    std::vector<Row> out;
    error_.clear();
    if (!open()) return out;
    sqlite3_stmt* st = nullptr;
    if (api().prepare(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      error_ = api().errmsg(db_);
      return out;
    }
    // The busy count covers the whole query, not one row: four busy results are retried and the
    // fifth ends the loop as an error. Rows read before a failing step stay in the result, so
    // error() tells a partial result from a full one.
    for (int busy = 0;;) {
      int rc = api().step(st);
      if (rc == SQLITE_BUSY && ++busy < 5) continue;
      if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE) error_ = api().errmsg(db_);
        break;
      }
      Row r;
      int n = api().column_count(st);
      for (int i = 0; i < n; ++i) {
        // The blob call comes first because it may convert the value, and the byte count then
        // matches the converted form: integer 42 gives "42" and length 2. SQL NULL and a
        // zero-length blob both give a null pointer and become an empty string.
        const void* p = api().column_blob(st, i);
        int len = api().column_bytes(st, i);
        r.emplace_back(p != nullptr ? static_cast<const char*>(p) : "", static_cast<size_t>(len));
      }
      out.push_back(std::move(r));
    }
    api().finalize(st);
    return out;
  }

  // The first column of the first row as a number (0 when there is none).
  int64_t scalar(const std::string& sql) {
    std::vector<Row> r = query(sql);
    // A failed query also gives 0, so only error() tells it from a stored 0. Text that doesn't
    // start with a number makes stoll throw.
    if (r.empty() || r[0].empty() || r[0][0].empty()) return 0;
    return std::stoll(r[0][0]);
  }
  const std::string& error() const { return error_; }

  void close() {
    if (db_ != nullptr) api().close(db_);
    db_ = nullptr;
  }

 private:
  struct Api {
    bool ok = false;
    int (*open_v2)(const char*, sqlite3**, int, const char*) = nullptr;
    int (*close)(sqlite3*) = nullptr;
    int (*prepare)(sqlite3*, const char*, int, sqlite3_stmt**, const char**) = nullptr;
    int (*step)(sqlite3_stmt*) = nullptr;
    int (*finalize)(sqlite3_stmt*) = nullptr;
    int (*column_count)(sqlite3_stmt*) = nullptr;
    const void* (*column_blob)(sqlite3_stmt*, int) = nullptr;
    int (*column_bytes)(sqlite3_stmt*, int) = nullptr;
    const char* (*errmsg)(sqlite3*) = nullptr;
    int (*busy_timeout)(sqlite3*, int) = nullptr;
  };
  static Api& api() {
    static Api a = [] {
      Api x;
      // The library handle is never closed, since the function pointers must stay valid for the
      // rest of the process.
      void* lib = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
      if (lib == nullptr) return x;
      x.open_v2 = reinterpret_cast<decltype(x.open_v2)>(dlsym(lib, "sqlite3_open_v2"));
      x.close = reinterpret_cast<decltype(x.close)>(dlsym(lib, "sqlite3_close"));
      x.prepare = reinterpret_cast<decltype(x.prepare)>(dlsym(lib, "sqlite3_prepare_v2"));
      x.step = reinterpret_cast<decltype(x.step)>(dlsym(lib, "sqlite3_step"));
      x.finalize = reinterpret_cast<decltype(x.finalize)>(dlsym(lib, "sqlite3_finalize"));
      x.column_count =
          reinterpret_cast<decltype(x.column_count)>(dlsym(lib, "sqlite3_column_count"));
      x.column_blob = reinterpret_cast<decltype(x.column_blob)>(dlsym(lib, "sqlite3_column_blob"));
      x.column_bytes =
          reinterpret_cast<decltype(x.column_bytes)>(dlsym(lib, "sqlite3_column_bytes"));
      x.errmsg = reinterpret_cast<decltype(x.errmsg)>(dlsym(lib, "sqlite3_errmsg"));
      x.busy_timeout =
          reinterpret_cast<decltype(x.busy_timeout)>(dlsym(lib, "sqlite3_busy_timeout"));
      x.ok = x.open_v2 && x.close && x.prepare && x.step && x.finalize && x.column_count &&
             x.column_blob && x.column_bytes && x.errmsg && x.busy_timeout;
      return x;
    }();
    return a;
  }
  bool open() {
    if (db_ != nullptr) return true;
    if (!api().ok) {
      error_ = "libsqlite3.so.0 not loadable";
      return false;
    }
    if (api().open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      // SQLite usually hands back a handle even when opening fails. The message is copied before
      // close() releases that handle, and the null db_ lets the next query try again.
      error_ = db_ != nullptr ? api().errmsg(db_) : "open failed";
      close();
      return false;
    }
    api().busy_timeout(db_, 5000);
    return true;
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  std::string error_;
};

}  // namespace etest

#endif
