// End-to-end export fixture: a history directory written by the history writer, the warehouse
// proxy simulator (and, when asked, the location broker) as child processes, this process's
// RPC listener for the status callbacks, an export job run the way the direct export entry
// point runs it, and SQL queries of the simulator's database.
#ifndef ZWX_TESTS_SUPPORT_EXPORT_PEERS_H
#define ZWX_TESTS_SUPPORT_EXPORT_PEERS_H

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/rq_global_parms.h"
#include "hostfw/ncs_rpc.h"
#include "proxy/client_route_connection.h"
#include "proxy/rq_data_exporter_client.h"
#include "proxy/rq_db_exporter_client.h"
#include "proxy/rq_proxy_call.h"
#include "proxy/zwx_export_callback.h"
#include "tests/history_test_support.h"
#include "tests/support/link_peers.h"
#include "tests/support/sim_db.h"
#include "tools/whsim/whsim_client.h"
#include "zwx_attr.h"

namespace etest {

// The history clock of the export tests: 2026-01-11 00:00:00 UTC.
constexpr long long kNow = 1767225600LL + 10 * 86400;
inline long long fixedNow() { return kNow; }

// For a scope: the fixed history clock, and the exporters' status wait cut to
// statusTimeoutMs (0: the configured wait).
class ScopedExportClock {
 public:
  explicit ScopedExportClock(int statusTimeoutMs) {
    rqTestSetHistoryClock(&fixedNow);
    rqTestSetStatusTimeoutMs(statusTimeoutMs);
  }
  ~ScopedExportClock() {
    rqTestSetStatusTimeoutMs(0);
    rqTestSetHistoryClock(nullptr);
  }
  ScopedExportClock(const ScopedExportClock&) = delete;
  ScopedExportClock& operator=(const ScopedExportClock&) = delete;
};

// The notify addresses of this process: the host's listener, started once, with the callback
// interface registered and the client's class state made.
inline const std::string& notifyAddresses() {
  static const std::string bound = [] {
    initGlobalParms(nullptr);
    RQDataExporterClient::initRQDataExporterClient();
    initRPCClient();
    char buf[512] = {0};
    int st = hostfw_rpc_listen("ip:127.0.0.1[0];ip.pipe:127.0.0.1[0]", buf, sizeof buf);
    // The host stops its listener before the process ends.
    if (st == 0) atexit([] { hostfw_rpc_stop(); });
    return st == 0 ? std::string(buf) : std::string();
  }();
  return bound;
}

// The first entry of a family in an address list ("ip:" or "ip.pipe:").
inline std::string firstOfFamily(const std::string& list, const std::string& prefix) {
  size_t p = 0;
  while (p < list.size()) {
    size_t e = list.find(';', p);
    std::string item = list.substr(p, e == std::string::npos ? std::string::npos : e - p);
    if (item.compare(0, prefix.size(), prefix) == 0) return item;
    if (e == std::string::npos) break;
    p = e + 1;
  }
  return std::string();
}

// The simulator as a child process with its database in dir.
class Simulator {
 public:
  explicit Simulator(const std::string& dir) : db_(dir + "/whsim.db"), sql_(db_) {}
  ~Simulator() { stop(); }

  bool start(const std::vector<std::string>& extra = {},
             const std::string& listen = "ip:127.0.0.1[0];ip.pipe:127.0.0.1[0]") {
    std::vector<std::string> args = {"--db", db_, "--listen", listen};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string why;
    proc_.reset(new whsim::WhsimProcess());
    bool ok = proc_->Start(binary(), args, &why);
    EXPECT_TRUE(ok) << why;
    if (ok) {
      ip_ = proc_->ipAddress();
      pipe_ = proc_->pipeAddress();
    }
    return ok;
  }
  // SIGKILL, as a crash would end it.
  void kill() {
    if (proc_ && proc_->pid() > 0) {
      ::kill(proc_->pid(), SIGKILL);
      proc_->Wait(10000);
    }
    proc_.reset();
  }
  void stop() {
    if (proc_) proc_->Stop();
    proc_.reset();
  }
  static std::string binary() {
    const char* env = getenv("ZWX_WHSIM_BINARY");
    if (env != nullptr && *env != '\0') return env;
    return std::string(ZWX_BUILD_DIR) + "/tools/whsim/zwx_whsim";
  }
  const std::string& ip() const { return ip_; }
  const std::string& pipe() const { return pipe_; }
  const std::string& dbPath() const { return db_; }
  SimDb& sql() { return sql_; }

  // Committed rows of a table in request and row order.
  std::vector<std::string> committedRows(const std::string& table) {
    return committedWhere("q.table_name", table);
  }
  // Rows committed under an object name (level 101 requests carry no table name).
  std::vector<std::string> committedRowsOfObject(const std::string& object) {
    return committedWhere("q.object", object);
  }
  int64_t count(const std::string& sql) { return sql_.scalar(sql); }
  // Waits (bounded) until the query counts at least n.
  bool waitCount(const std::string& sql, int64_t n, int timeoutMs = 10000) {
    return linktest::waitUntil([&] { return sql_.scalar(sql) >= n; }, timeoutMs, 20);
  }

 private:
  // Committed rows of the requests whose column holds value, in request and row order.
  std::vector<std::string> committedWhere(const std::string& column, const std::string& value) {
    std::vector<std::string> out;
    for (auto& r : sql_.query(
             "SELECT r.data FROM rows r JOIN requests q ON q.id = r.request_id WHERE " + column +
             " = '" + value + "' AND q.state IN ('committed', 'destroyed') "
             "ORDER BY q.id, r.row_no"))
      out.push_back(r[0]);
    return out;
  }

  std::string db_;
  SimDb sql_;
  std::unique_ptr<whsim::WhsimProcess> proc_;
  std::string ip_, pipe_;
};

// How one export job reaches the proxy.
struct Route {
  std::string route;        // the route text (address list, "*LOOKUP", "*AGF" or "")
  std::string notify;       // empty: the listener's addresses
  std::string localLBHost;
  std::string localMSVRName;
};

struct JobResult {
  RQX_Status status = RQX_Success;
  int passes = 0;
  int rows = 0;            // rows the passes reported as exported
  int connectionId = 0;    // the shared connection the exporter worked on
};

// One export job as the direct export entry point runs it: an exporter and a history source
// for the table, the session, passes while the export limit stopped the one before, the end
// of the session, both deleted.
inline JobResult runExportJob(const histwriter::TableSpec& t, const Route& r,
                              uint32_t options = 0) {
  JobResult out;
  const std::string& notify = r.notify.empty() ? notifyAddresses() : r.notify;
  htest::Parms parms(options);
  RQDBExporterClient* e = RQCNEW(RQDBExporterClient, "RQDBExporterClient", parms.p);
  RQHistorySource* s = htest::newSource(parms.p, t);
  if (e == nullptr || s == nullptr) {
    delete e;
    delete s;
    out.status = RQX_NoMemory;
    return out;
  }
  e->initInstance();
  std::string dsn = "DSN1", user = "USER1";
  std::string appl = t.appl, table = t.table;
  e->specifyTarget(&dsn[0], &user[0], nullptr, nullptr, &appl[0], &table[0]);
  std::string route = r.route, ip = notify, lbHost = r.localLBHost, msvr = r.localMSVRName;
  std::string origin = "NODE01";
  out.status = e->specifyRouteParameters(route.empty() ? nullptr : &route[0], &ip[0],
                                         lbHost.empty() ? nullptr : &lbHost[0],
                                         msvr.empty() ? nullptr : &msvr[0], &origin[0]);
  if (out.status == RQX_Success) out.status = s->startSession(e, RQX_NativeFormat);
  if (out.status == RQX_Success) {
    do {
      int rows = 0;
      out.passes++;
      out.status = e->routeExportRequest(s, RQX_NativeFormat, &rows);
      out.rows += rows;
    } while (out.status == RQX_Success && (s->flags & RQ_DS_LIMIT_REACHED) != 0 &&
             out.passes < 1000);
    s->endSession();
  }
  out.connectionId = e->connectionId;
  delete s;
  delete e;
  return out;
}

// Between tests the shared connection is retired, so that the next export connects anew (to
// the simulator of the next test).
using linktest::retireSharedConnection;

// The native rows a correct export delivers of the manifest's accepted rows.
inline std::vector<std::string> expectedRows(const histwriter::TableSpec& t,
                                             const histwriter::Manifest& m,
                                             const std::vector<histwriter::Row>& rows) {
  std::vector<std::string> out;
  for (size_t i : m.accepted(histwriter::startOfHistory())) {
    const histwriter::Delivery& d = m.delivered[i];
    const std::string& bytes = d.bytes.empty() ? rows[static_cast<size_t>(d.index)].bytes : d.bytes;
    out.push_back(htest::nativeRow(t, bytes));
  }
  return out;
}

// The bytes of the rows written at or after epoch, in order: what a history trimmed to that
// point holds.
inline std::string rowsWrittenSince(const std::vector<histwriter::Row>& rows, long long epoch) {
  const std::string cut = histwriter::timestamp(epoch);
  std::string kept;
  for (const histwriter::Row& row : rows)
    if (row.writeTime >= cut) kept += row.bytes;
  return kept;
}

// Builds this process's catalogue from tables, for a test whose tables the shared one lacks
// (before anything else builds it); the attribute file is written into attr.
inline void buildCatalogue(const std::vector<histwriter::TableSpec>& tables, const TempDir& attr) {
  std::vector<histwriter::AttrEntry> entries;
  for (const histwriter::TableSpec& t : tables)
    for (const auto& e : histwriter::catalogueEntries(t)) entries.push_back(e);
  uint64_t size = 0;
  std::string err;
  ASSERT_TRUE(histwriter::writeAttributeFile(attr.file("kts.atr"), entries, &size, &err)) << err;
  setenv("ATTRLIB", attr.path().c_str(), 1);
  ASSERT_EQ(ZWX_AttrInitialize(), 0);
}

}  // namespace etest

#endif
