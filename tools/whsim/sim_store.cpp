/*
 * Records calls, export requests, their buffers and rows, and callbacks in an SQLite database.
 * Open must succeed before anything can be stored; after that a request is inserted as 'open',
 * buffers are added under its id, and FinishRequest writes its rows together with the final state.
 * Public methods hold one mutex for their whole run, which protects the connection and the last
 * error text. Work that spans several statements runs in a transaction that is rolled back when a
 * step fails.
 */
#include "sim_store.h"

#include <sqlite3.h>

namespace whsim {

namespace {

// Running this on an existing database keeps its tables and data, but does not add new columns to
// a table that is already there. The inserts into properties, buffers and rows name no columns, so
// their values must follow the column order given here.
const char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS calls (
  id INTEGER PRIMARY KEY, op INTEGER, peer TEXT, drep INTEGER, request_len INTEGER,
  outcome TEXT, status INTEGER, result INTEGER, request_id INTEGER, detail TEXT);
CREATE TABLE IF NOT EXISTS requests (
  id INTEGER PRIMARY KEY, server_handle INTEGER, op INTEGER, level INTEGER, peer TEXT,
  client_handle INTEGER, export_type INTEGER, export_format INTEGER, word1 INTEGER,
  word2 INTEGER, short1 INTEGER, short2 INTEGER, num_columns INTEGER, row_length INTEGER,
  origin_node TEXT, notify TEXT, str3 TEXT, appl TEXT, object TEXT, table_name TEXT,
  r1 TEXT, r2 TEXT, r3 TEXT, r4 TEXT, r5 TEXT, r6 TEXT, r7 TEXT, r8 TEXT, last_str TEXT,
  property_count INTEGER, state TEXT, route_status INTEGER, buffers INTEGER DEFAULT 0,
  rows INTEGER DEFAULT 0, bytes INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS properties (
  request_id INTEGER, idx INTEGER, ds_type INTEGER, data_len INTEGER, scale INTEGER,
  prec INTEGER, zero1 INTEGER, zero2 INTEGER, pname_len INTEGER, cname_len INTEGER,
  pname TEXT, cname TEXT, pname_raw BLOB, cname_raw BLOB);
CREATE TABLE IF NOT EXISTS buffers (
  request_id INTEGER, seq INTEGER, flags INTEGER, handle_word INTEGER, rows INTEGER,
  length INTEGER, reserved_zero INTEGER);
CREATE TABLE IF NOT EXISTS rows (
  request_id INTEGER, buffer_seq INTEGER, row_in_buffer INTEGER, row_no INTEGER, data BLOB);
CREATE TABLE IF NOT EXISTS callbacks (
  id INTEGER PRIMARY KEY, request_id INTEGER, client_handle INTEGER, notify TEXT,
  attempt INTEGER, info_flags INTEGER, route_status INTEGER, rpc_status INTEGER,
  out_status INTEGER, result INTEGER);
)sql";

// A prepared statement, finalised when it goes out of scope.
class Stmt {
 public:
  // If the SQL cannot be prepared, st_ stays null and Run reports the failure, so callers may bind
  // without checking first.
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return st_ != nullptr; }
  void Int(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
  void Text(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a temporary string can be
    // bound and may be gone by the time Run executes.
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void Blob(int i, const std::string& v) {
    sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void Null(int i) { sqlite3_bind_null(st_, i); }
  // Resetting and clearing leaves the statement ready for the next row, which the property and row
  // loops depend on. The result is taken from the step before that, and only SQLITE_DONE counts,
  // so this suits statements that return no rows.
  bool Run() {
    if (!st_) return false;
    int rc = sqlite3_step(st_);
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    return rc == SQLITE_DONE;
  }

 private:
  sqlite3_stmt* st_ = nullptr;
};

}  // namespace

SimStore::~SimStore() {
  if (db_) sqlite3_close(db_);
}

std::string SimStore::lastError() const {
  // Returns a copy made under the lock. Methods that already hold mu_ read lastError_ directly,
  // because locking a std::mutex twice from one thread is undefined.
  std::lock_guard<std::mutex> g(mu_);
  return lastError_;
}

// The caller must hold mu_. Returning false lets methods end with "s.Run() || Fail()", which
// records the message only when the statement failed.
bool SimStore::Fail() {
  lastError_ = db_ ? sqlite3_errmsg(db_) : "database not open";
  return false;
}

bool SimStore::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    lastError_ = err ? err : "sqlite3_exec failed";
    // SQLite allocates the message, so it is copied into lastError_ and then released with
    // sqlite3_free.
    sqlite3_free(err);
    return false;
  }
  return true;
}

bool SimStore::Open(const std::string& path, std::string* why) {
  std::lock_guard<std::mutex> g(mu_);
  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite normally provides a handle even when opening fails, and the error message is read
    // from it. The destructor closes that handle.
    Fail();
    *why = lastError_;
    return false;
  }
  // Waits up to 10 seconds for a lock held by another connection instead of failing at once.
  sqlite3_busy_timeout(db_, 10000);
  // Write-ahead logging lets other connections read the database while this one is writing.
  if (!Exec("PRAGMA journal_mode=WAL;") || !Exec(kSchema)) {
    *why = lastError_;
    return false;
  }
  return true;
}

// Stores the request and its properties together or not at all. *id is set as soon as the first
// insert works, so it is meaningful only when the method returns true.
bool SimStore::InsertRequest(uint16_t op, int level, const std::string& peer,
                             const CreateRequest& req, int64_t* id) {
  std::lock_guard<std::mutex> g(mu_);
  if (!db_ || !Exec("BEGIN")) return Fail();
  bool v610 = op == kOpCreateV610;
  // A request with fewer strings than expected gets empty text for the missing ones.
  auto str = [&req](size_t i) -> std::string {
    return i < req.strings.size() ? req.strings[i].text : std::string();
  };
  bool ok;
  {
    Stmt s(db_,
           "INSERT INTO requests (op, level, peer, client_handle, export_type, export_format,"
           " word1, word2, short1, short2, num_columns, row_length, origin_node, notify, str3,"
           " appl, object, table_name, r1, r2, r3, r4, r5, r6, r7, r8, last_str,"
           " property_count, state, route_status)"
           " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,'open',NULL)");
    // k numbers the parameters from 1 and must advance in the same order as the column list; the
    // state 'open' and the null route status are literals in the SQL.
    int k = 1;
    s.Int(k++, op);
    s.Int(k++, level);
    s.Text(k++, peer);
    s.Int(k++, req.clientRequestHandle);
    s.Int(k++, req.exportType);
    s.Int(k++, req.exportFormat);
    s.Int(k++, req.word1);
    s.Int(k++, req.word2);
    s.Int(k++, req.short1);
    s.Int(k++, req.short2);
    s.Int(k++, req.numColumns);
    s.Int(k++, req.rowLength);
    for (size_t i = 0; i < 5; ++i) s.Text(k++, str(i));
    // The newer layout has a table name at string 5, so its eight route strings are 6 to 13. The
    // older one has none: table_name becomes NULL and the route strings are 5 to 12.
    size_t route = v610 ? 6 : 5;
    if (v610) {
      s.Text(k++, str(5));
    } else {
      s.Null(k++);
    }
    for (size_t i = 0; i < 8; ++i) s.Text(k++, str(route + i));
    s.Text(k++, req.last.text);
    s.Int(k++, static_cast<int64_t>(req.properties.size()));
    ok = s.Run();
  }
  if (ok) {
    *id = sqlite3_last_insert_rowid(db_);
    // The server handle is the row's own id, which exists only after the insert, hence a second
    // statement.
    Stmt h(db_, "UPDATE requests SET server_handle = id WHERE id = ?");
    h.Int(1, *id);
    ok = h.Run();
  }
  if (ok) {
    Stmt p(db_,
           "INSERT INTO properties VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    // One prepared statement serves all properties, and the loop stops at the first that fails.
    for (size_t i = 0; ok && i < req.properties.size(); ++i) {
      const PropertyRecord& pr = req.properties[i];
      int k = 1;
      p.Int(k++, *id);
      p.Int(k++, static_cast<int64_t>(i));
      p.Int(k++, pr.dsDataType);
      p.Int(k++, pr.dataLen);
      p.Int(k++, pr.scale);
      p.Int(k++, pr.prec);
      p.Int(k++, pr.zero1);
      p.Int(k++, pr.zero2);
      p.Int(k++, pr.propNameLen);
      // Column names belong to the newer create call; for the older one these columns are NULL,
      // which tells "not sent" from an empty name.
      if (v610) {
        p.Int(k++, pr.colNameLen);
      } else {
        p.Null(k++);
      }
      p.Text(k++, pr.PropName());
      if (v610) {
        p.Text(k++, pr.ColName());
      } else {
        p.Null(k++);
      }
      // The name fields are also kept as blobs, so their bytes can be examined apart from the text
      // form above.
      p.Blob(k++, pr.propName);
      if (v610) {
        p.Blob(k++, pr.colName);
      } else {
        p.Null(k++);
      }
      ok = p.Run();
    }
  }
  if (!ok) {
    // The error text is read before ROLLBACK, since running another statement replaces the
    // connection's message.
    Fail();
    Exec("ROLLBACK");
    return false;
  }
  return Exec("COMMIT") || Fail();
}

bool SimStore::InsertBuffer(int64_t requestId, uint32_t seq, const SendDataRequest& buf) {
  std::lock_guard<std::mutex> g(mu_);
  if (!db_) return Fail();
  bool reservedZero = true;
  // Checks each of the first eight header words except number 5, and the result is stored as 1 or
  // 0 for the buffer.
  for (int i : {0, 1, 2, 3, 4, 6, 7}) reservedZero = reservedZero && buf.header[i] == 0;
  Stmt s(db_, "INSERT INTO buffers VALUES (?,?,?,?,?,?,?)");
  s.Int(1, requestId);
  s.Int(2, seq);
  s.Int(3, buf.flags());
  s.Int(4, buf.serverHandle());
  s.Int(5, buf.rows());
  s.Int(6, static_cast<int64_t>(buf.data.size()));
  s.Int(7, reservedZero ? 1 : 0);
  return s.Run() || Fail();
}

// Rows and final state are committed together, so a reader of the database does not find rows
// without the matching state and totals.
bool SimStore::FinishRequest(int64_t requestId, const std::vector<StoredRow>& rows,
                             uint32_t firstRowNo, const std::string& state,
                             uint32_t routeStatus, uint32_t buffers, uint64_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  if (!db_ || !Exec("BEGIN")) return Fail();
  bool ok = true;
  {
    Stmt s(db_, "INSERT INTO rows VALUES (?,?,?,?,?)");
    // Numbering runs on across buffers: with firstRowNo 1 and two buffers of two rows, row_no is 1
    // to 4, whatever rowInBuffer says.
    uint32_t no = firstRowNo;
    for (size_t i = 0; ok && i < rows.size(); ++i) {
      s.Int(1, requestId);
      s.Int(2, rows[i].bufferSeq);
      s.Int(3, rows[i].rowInBuffer);
      s.Int(4, no++);
      s.Blob(5, rows[i].data);
      ok = s.Run();
    }
  }
  if (ok) {
    Stmt u(db_,
           "UPDATE requests SET state = ?, route_status = ?, buffers = ?, rows = ?, bytes = ?"
           " WHERE id = ?");
    u.Text(1, state);
    u.Int(2, routeStatus);
    u.Int(3, buffers);
    u.Int(4, static_cast<int64_t>(rows.size()));
    u.Int(5, static_cast<int64_t>(bytes));
    u.Int(6, requestId);
    ok = u.Run();
  }
  if (!ok) {
    Fail();
    Exec("ROLLBACK");
    return false;
  }
  return Exec("COMMIT") || Fail();
}

// True means that the statement ran; an id that matches no request changes nothing and still gives
// true.
bool SimStore::SetState(int64_t requestId, const std::string& state) {
  std::lock_guard<std::mutex> g(mu_);
  if (!db_) return Fail();
  Stmt s(db_, "UPDATE requests SET state = ? WHERE id = ?");
  s.Text(1, state);
  s.Int(2, requestId);
  return s.Run() || Fail();
}

// Returns 1 when the request was marked, 0 when it was not in an ended state or does not exist,
// and -1 on a database error. Testing the state inside the UPDATE makes check and change one step,
// and a second call for the same request returns 0.
int SimStore::DestroyEnded(int64_t requestId) {
  std::lock_guard<std::mutex> g(mu_);
  if (!db_) {
    Fail();
    return -1;
  }
  Stmt s(db_,
         "UPDATE requests SET state = 'destroyed' WHERE id = ? AND state IN ('committed', "
         "'failed')");
  s.Int(1, requestId);
  if (!s.Run()) {
    Fail();
    return -1;
  }
  // The change count belongs to the connection's latest write, so it must be read while mu_ is
  // still held.
  return sqlite3_changes(db_) > 0 ? 1 : 0;
}

bool SimStore::InsertCall(const CallRecord& c) {
  std::lock_guard<std::mutex> g(mu_);
  if (!db_) return Fail();
  Stmt s(db_,
         "INSERT INTO calls (op, peer, drep, request_len, outcome, status, result, request_id,"
         " detail) VALUES (?,?,?,?,?,?,?,?,?)");
  s.Int(1, c.op);
  s.Text(2, c.peer);
  s.Int(3, c.drep);
  s.Int(4, c.requestLen);
  s.Text(5, c.outcome);
  s.Int(6, c.status);
  s.Int(7, c.result);
  // A request id of 0 means that the call belongs to no request and is stored as NULL.
  if (c.requestId) {
    s.Int(8, c.requestId);
  } else {
    s.Null(8);
  }
  s.Text(9, c.detail);
  return s.Run() || Fail();
}

bool SimStore::InsertCallback(const CallbackRecord& cb) {
  std::lock_guard<std::mutex> g(mu_);
  if (!db_) return Fail();
  // The id column is not listed, so SQLite assigns it, and repeated attempts for one request each
  // get their own row.
  Stmt s(db_,
         "INSERT INTO callbacks (request_id, client_handle, notify, attempt, info_flags,"
         " route_status, rpc_status, out_status, result) VALUES (?,?,?,?,?,?,?,?,?)");
  s.Int(1, cb.requestId);
  s.Int(2, cb.clientHandle);
  s.Text(3, cb.notify);
  s.Int(4, cb.attempt);
  s.Int(5, cb.infoFlags);
  s.Int(6, cb.routeStatus);
  s.Int(7, cb.rpcStatus);
  s.Int(8, cb.outStatus);
  s.Int(9, cb.result);
  return s.Run() || Fail();
}

}  // namespace whsim
