// Test support for the export entry points as a host meets them: the host driver (zwxhost)
// run as a child process against libzwx.so (or its seam build), a history directory written
// by the history writer, the warehouse proxy simulator and queries of its database.
#ifndef ZWX_TESTS_SUPPORT_CONTROL_HOST_H
#define ZWX_TESTS_SUPPORT_CONTROL_HOST_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/trace_capture.h"
#include "tools/histwriter/histwriter.h"
#include "tools/whsim/whsim_client.h"

namespace ctltest {

struct HostRun {
  int exitCode = -1;
  std::string out;
  // The statuses printed for a call name ("ZWX_ExportHistory: status N (...)"), in order.
  std::vector<int> statuses(const std::string& call) const {
    std::vector<int> v;
    const std::string head = call + ": status ";
    size_t pos = 0;
    while (pos < out.size()) {
      size_t end = out.find('\n', pos);
      if (end == std::string::npos) end = out.size();
      if (out.compare(pos, head.size(), head) == 0) {
        const char* number = out.c_str() + pos + head.size();
        char* stop = nullptr;
        long n = strtol(number, &stop, 10);
        if (stop != number) v.push_back(static_cast<int>(n));
      }
      pos = end + 1;
    }
    return v;
  }
};

// Runs zwxhost with extra environment entries ("NAME=value") and arguments; bounded.
inline HostRun runHost(const std::vector<std::string>& env, const std::vector<std::string>& args,
                       int timeoutSeconds = 120) {
  HostRun r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(ZWXHOST_BINARY));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ZWXHOST_BINARY, argv.data());
    _exit(127);
  }
  close(fds[1]);
  time_t deadline = time(nullptr) + timeoutSeconds;
  char buf[4096];
  for (;;) {
    struct pollfd p = {fds[0], POLLIN, 0};
    int n = poll(&p, 1, 200);
    if (n > 0) {
      ssize_t got = read(fds[0], buf, sizeof buf);
      if (got <= 0) break;
      r.out.append(buf, static_cast<size_t>(got));
    }
    if (time(nullptr) > deadline) {
      kill(pid, SIGKILL);
      break;
    }
  }
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A table of the host's history as these tests write it.
inline histwriter::TableSpec hostTable(const std::string& name, const std::string& object) {
  return histwriter::hostTable(name, "KCT", object,
                               {{"NAME", "char", 16, "Name"},
                                {"VALUE", "int", 4, "Value"}});
}

// A history directory (DIR/hist) with its attribute directory (DIR/ATTRLIB) and the
// manifests of the tables written into it.
class HostHistory {
 public:
  HostHistory() {
    setenv("TZ", "UTC", 1);
    tzset();
    mkdir(dir_.file("hist").c_str(), 0700);
    mkdir(dir_.file("ATTRLIB").c_str(), 0700);
  }
  // Writes a table of `rows` rows from an hour ago, with optional damage; false on failure.
  bool addTable(const std::string& name, const std::string& object, size_t rows,
                const std::vector<histwriter::Damage>& damage = {}) {
    histwriter::TableSpec t = hostTable(name, object);
    histwriter::RowGen g;
    g.count = rows;
    g.startEpoch = static_cast<int64_t>(time(nullptr)) - 3600;
    g.stepSeconds = 10;
    std::vector<histwriter::Row> generated = histwriter::generateRows(t, g);
    histwriter::Manifest m;
    std::string err;
    if (!histwriter::writeHistory(histDir(), t, generated, damage, &m, &err)) return false;
    tables_.push_back(t);
    std::set<std::string> ids;
    for (size_t i : m.accepted(histwriter::startOfHistory()))
      if (m.delivered[i].index >= 0) ids.insert(generated[static_cast<size_t>(m.delivered[i].index)].id);
    expected_[name] = ids;
    std::vector<histwriter::AttrEntry> entries;
    for (const auto& tt : tables_)
      for (const auto& e : histwriter::catalogueEntries(tt)) entries.push_back(e);
    uint64_t size = 0;
    return histwriter::writeAttributeFile(dir_.file("ATTRLIB/kct.atr"), entries, &size, &err);
  }
  std::string histDir() const { return dir_.file("hist"); }
  std::string file(const std::string& n) const { return dir_.file(n); }
  const std::set<std::string>& expectedIds(const std::string& table) { return expected_[table]; }
  std::string trace() const {
    std::string t, err;
    histwriter::readFile(dir_.file("trace.log"), &t, &err);
    return t;
  }
  // The environment of a host process using this directory.
  std::vector<std::string> env(const std::string& extra = "") const {
    std::vector<std::string> e = {"RQAGF_HIST_DIR=" + histDir(),
                                  "ATTRLIB=" + dir_.file("ATTRLIB"),
                                  "HOSTFW_TRACE_FILE=" + dir_.file("trace.log"),
                                  "HOSTFW_TRACE=*=0x80,zwxinit=0x01,zwxstat=0x90", "TZ=UTC",
                                  "ZWX_STATUSTIMEOUT=60"};
    if (!extra.empty()) e.push_back(extra);
    return e;
  }

 private:
  TempDir dir_;
  std::vector<histwriter::TableSpec> tables_;
  std::map<std::string, std::set<std::string>> expected_;
};

// The export arguments of a table of HostHistory to the simulator.
inline std::vector<std::string> exportArgs(const std::string& table, const std::string& object,
                                           const std::string& route) {
  return {"--hist", table, "--table", table, "--appl", "KCT", "--object", object,
          "--ds",   "DSN1", "--user", "USER1", "--node", "NODE01", "--route", route};
}

// Joins commands with the driver's "+" separator.
inline std::vector<std::string> commands(const std::vector<std::vector<std::string>>& cmds) {
  std::vector<std::string> all;
  for (const auto& c : cmds) {
    if (!all.empty()) all.push_back("+");
    all.insert(all.end(), c.begin(), c.end());
  }
  return all;
}
inline std::vector<std::string> cmd(const std::string& name, const std::vector<std::string>& args,
                                    const std::vector<std::string>& lead = {}) {
  std::vector<std::string> c = {name};
  c.insert(c.end(), lead.begin(), lead.end());
  c.insert(c.end(), args.begin(), args.end());
  return c;
}

// The simulator's database, read-only.
class SimDb {
 public:
  explicit SimDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
    }
    if (db_ != nullptr) sqlite3_busy_timeout(db_, 5000);
  }
  ~SimDb() {
    if (db_ != nullptr) sqlite3_close(db_);
  }
  bool ok() const { return db_ != nullptr; }
  // The first row id ("R" + 9 digits) in a row's bytes, or "".
  static std::string rowId(const std::string& data) {
    for (size_t i = 0; i + 10 <= data.size(); ++i) {
      if (data[i] != 'R') continue;
      size_t d = 1;
      while (d < 10 && data[i + d] >= '0' && data[i + d] <= '9') ++d;
      if (d == 10) return data.substr(i, 10);
    }
    return "";
  }
  // Row ids of the committed rows of a table, and how often each came.
  std::map<std::string, int> committedIds(const std::string& table) {
    std::map<std::string, int> ids;
    const char* sql =
        "SELECT r.data FROM rows r JOIN requests q ON q.id = r.request_id "
        "WHERE q.table_name = ?1 AND q.state IN ('committed', 'destroyed')";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return ids;
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const char* p = static_cast<const char*>(sqlite3_column_blob(st, 0));
      std::string data(p != nullptr ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, 0)));
      std::string id = rowId(data);
      if (!id.empty()) ids[id]++;
    }
    sqlite3_finalize(st);
    return ids;
  }
  // Table names of every request, in the order they were created.
  std::vector<std::string> requestTables() {
    std::vector<std::string> v;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT table_name FROM requests ORDER BY id", -1, &st,
                           nullptr) != SQLITE_OK)
      return v;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      v.push_back(t != nullptr ? reinterpret_cast<const char*>(t) : "");
    }
    sqlite3_finalize(st);
    return v;
  }

 private:
  sqlite3* db_ = nullptr;
};

inline std::set<std::string> keys(const std::map<std::string, int>& m) {
  std::set<std::string> s;
  for (const auto& kv : m) s.insert(kv.first);
  return s;
}

// Every row of `table` that `hist` expects, committed in the simulator's database
// (hist's "whsim.db") exactly once.
inline void expectRowsOnce(HostHistory& hist, const std::string& table) {
  SimDb db(hist.file("whsim.db"));
  ASSERT_TRUE(db.ok());
  std::map<std::string, int> got = db.committedIds(table);
  EXPECT_EQ(keys(got), hist.expectedIds(table)) << table;
  int twice = 0;
  std::string some;  // the first of them
  for (const auto& kv : got) {
    if (kv.second == 1) continue;
    if (++twice <= 5) some += " " + kv.first + " x" + std::to_string(kv.second);
  }
  EXPECT_EQ(twice, 0) << table << ": rows committed more than once:" << some;
}

inline size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace ctltest

#endif
