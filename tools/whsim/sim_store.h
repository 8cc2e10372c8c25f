// The simulator's SQLite database: every call, request, property list, buffer, row and
// callback it saw, for tests to query with SQL. WAL mode, so readers in other processes do
// not block the simulator; rows of a request become visible in one transaction when its
// last buffer commits.
//
// Tables
//   calls       (id, op, peer, drep, request_len, outcome, status, result, request_id, detail)
//               one per call served; outcome "ok", "function_error" (status word non-zero),
//               "result_error" (function result non-zero), "fault", "noreply", "malformed"
//   requests    (id, server_handle, op, level, peer, client_handle, export_type,
//               export_format, word1, word2, short1, short2, num_columns, row_length,
//               origin_node, notify, str3, appl, object, table_name, r1 .. r8, last_str,
//               property_count, state, route_status, buffers, rows, bytes)
//               V610: strings 1-6 are origin node, notify, str3, appl, object, table_name;
//               V101: origin node, notify, str3, appl (sent empty), object, no table name.
//               state: "open", "committed", "failed" (a non-zero final status: no rows
//               stored), "destroyed" (after committed/failed), "abandoned" (destroyed open)
//   properties  (request_id, idx, ds_type, data_len, scale, prec, zero1, zero2, pname_len,
//               cname_len, pname, cname, pname_raw, cname_raw)
//   buffers     (request_id, seq, flags, handle_word, rows, length, reserved_zero)
//               seq counts from 1 per request; reserved_zero 1 when header words 0-4, 6, 7
//               are all 0
//   rows        (request_id, buffer_seq, row_in_buffer, row_no, data BLOB)
//               row_no counts from 1 per request
//   callbacks   (id, request_id, client_handle, notify, attempt, info_flags, route_status,
//               rpc_status, out_status, result)
//               rpc_status is the runtime's status of the call (0: delivered)
#ifndef WHSIM_SIM_STORE_H
#define WHSIM_SIM_STORE_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "export_records.h"

struct sqlite3;

namespace whsim {

struct CallRecord {
  uint16_t op = 0;
  std::string peer;
  uint32_t drep = 0;
  uint32_t requestLen = 0;
  std::string outcome;
  uint32_t status = 0;
  uint32_t result = 0;
  int64_t requestId = 0;  // 0: none
  std::string detail;
};

struct StoredRow {
  uint32_t bufferSeq = 0;
  uint32_t rowInBuffer = 0;
  std::string data;
};

struct CallbackRecord {
  int64_t requestId = 0;
  uint32_t clientHandle = 0;
  std::string notify;
  int attempt = 1;
  uint32_t infoFlags = 0;
  uint32_t routeStatus = 0;
  uint32_t rpcStatus = 0;
  uint32_t outStatus = 0;
  uint32_t result = 0;
};

class SimStore {
 public:
  SimStore() = default;
  ~SimStore();
  SimStore(const SimStore&) = delete;
  SimStore& operator=(const SimStore&) = delete;

  // Opens or creates the database and its tables. false with a reason on failure.
  bool Open(const std::string& path, std::string* why);

  // Inserts the request and its properties in one transaction; the new id (also the
  // server handle) in *id.
  bool InsertRequest(uint16_t op, int level, const std::string& peer, const CreateRequest& req,
                     int64_t* id);
  bool InsertBuffer(int64_t requestId, uint32_t seq, const SendDataRequest& buf);
  // Ends a request that received its last buffer: its rows (none for a failed request), the
  // state, the final status and the counts, in one transaction.
  bool FinishRequest(int64_t requestId, const std::vector<StoredRow>& rows, uint32_t firstRowNo,
                     const std::string& state, uint32_t routeStatus, uint32_t buffers,
                     uint64_t bytes);
  bool SetState(int64_t requestId, const std::string& state);
  // A request that ended (committed or failed) becomes "destroyed": 1 when it did, 0 when no
  // such ended request exists, -1 on a database error.
  int DestroyEnded(int64_t requestId);
  bool InsertCall(const CallRecord& call);
  bool InsertCallback(const CallbackRecord& cb);

  // A copy: calls on other threads may be recording their own failure meanwhile.
  std::string lastError() const;

 private:
  bool Exec(const char* sql);
  bool Fail();

  mutable std::mutex mu_;
  sqlite3* db_ = nullptr;
  std::string lastError_;
};

}  // namespace whsim

#endif
