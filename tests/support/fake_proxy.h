// An in-process warehouse proxy for the proxy client's unit tests: it takes the place of the
// runtime's call for the export server interface, decodes every request with the simulator's
// own codec, answers as told, and posts the final status through the callback dispatch when
// the last buffer of a request arrives. Also a data source of fixed-size rows.
#ifndef ZWX_TESTS_SUPPORT_FAKE_PROXY_H
#define ZWX_TESTS_SUPPORT_FAKE_PROXY_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/rq_exporter_parms.h"
#include "foundation/rq_global_parms.h"
#include "history/column_schema.h"
#include "history/rq_data_source.h"
#include "proxy/client_route_connection.h"
#include "proxy/rq_data_exporter_client.h"
#include "proxy/rq_db_exporter_client.h"
#include "proxy/rq_proxy_call.h"
#include "proxy/zwx_export_callback.h"
#include "proxy/zwx_export_server.h"
#include "tests/support/link_peers.h"
#include "tools/whsim/export_records.h"

namespace ftest {

struct Buffer {
  uint32_t rows = 0;
  uint32_t length = 0;
  bool last = false;
  uint32_t handle = 0;
  uint32_t lastIndex = 0;
  uint32_t maxIndex = 0;
  std::string data;
};

class FakeProxy {
 public:
  static FakeProxy& get() {
    static FakeProxy p;
    return p;
  }

  // Behaviour, set by a test before its export.
  int level = 610;
  uint32_t createStatus = 0;      // status word of every create
  uint32_t sendFailResultAt = 0;  // the nth send (from 1) fails in transport
  uint32_t sendStatusAt = 0;      // the nth send is refused with status word 22
  bool postOnLast = true;         // post the final status after the last buffer
  uint32_t finalStatus = 0;

  // What arrived.
  std::vector<uint32_t> ops;
  std::vector<whsim::CreateRequest> creates;
  std::vector<uint16_t> createOps;
  std::vector<Buffer> buffers;
  std::vector<uint32_t> destroys;

  void reset() {
    std::lock_guard<std::mutex> g(mu_);
    level = 610;
    createStatus = 0;
    sendFailResultAt = 0;
    sendStatusAt = 0;
    postOnLast = true;
    finalStatus = 0;
    ops.clear();
    creates.clear();
    createOps.clear();
    buffers.clear();
    destroys.clear();
    sends_ = 0;
  }
  size_t count(uint32_t op) {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (uint32_t o : ops) n += o == op ? 1 : 0;
    return n;
  }

  // A last buffer has arrived (safe while an export runs on another thread).
  bool lastSent() {
    std::lock_guard<std::mutex> g(mu_);
    return !buffers.empty() && buffers.back().last;
  }

  static void install() { zwxTestSetSar(&FakeProxy::sar); }
  static void uninstall() { zwxTestSetSar(nullptr); }

 private:
  static void sar(handle_t, const rpc_if_spec_t*, uint32_t op, uint8_t* request,
                  uint32_t requestLen, uint8_t* replyArea, uint32_t replyMax, uint8_t** reply,
                  uint32_t* replyLen, uint32_t* replyDrep, int* mustFree, uint32_t* st) {
    get().serve(op, request + RPC_PKT_HDR_LEN, requestLen, replyArea, replyMax, reply, replyLen,
                replyDrep, mustFree, st);
  }

  void serve(uint32_t op, const uint8_t* body, uint32_t len, uint8_t* replyArea,
             uint32_t replyMax, uint8_t** reply, uint32_t* replyLen, uint32_t* replyDrep,
             int* mustFree, uint32_t* st) {
    whsim::RecordWriter w;
    uint32_t post = 0;
    bool doPost = false;
    uint32_t postStatus = 0;
    *st = 0;
    *mustFree = 0;
    *replyDrep = whsim::kLocalDrep;
    {
      std::lock_guard<std::mutex> g(mu_);
      ops.push_back(op);
      std::string why;
      switch (op) {
        case whsim::kOpQueryServerInfo: {
          whsim::ServerInfoReply r;
          r.level = static_cast<uint16_t>(level);
          r.text = whsim::MakeVarChar("");
          whsim::EncodeServerInfoReply(w, r);
          break;
        }
        case whsim::kOpCreateV101:
        case whsim::kOpCreateV610: {
          whsim::CreateRequest c;
          EXPECT_TRUE(whsim::DecodeCreateRequest(body, len, whsim::kLocalDrep,
                                                 static_cast<uint16_t>(op), &c, &why))
              << why;
          creates.push_back(c);
          createOps.push_back(static_cast<uint16_t>(op));
          whsim::CreateReply r;
          r.serverHandle = nextHandle_++;
          r.status = createStatus;
          if (createStatus == 0) clientHandle_ = c.clientRequestHandle;
          whsim::EncodeCreateReply(w, r);
          break;
        }
        case whsim::kOpSendData: {
          whsim::SendDataRequest s;
          EXPECT_TRUE(whsim::DecodeSendDataRequest(body, len, whsim::kLocalDrep, &s, &why)) << why;
          ++sends_;
          if (sends_ == sendFailResultAt) {
            *st = RPC_S_COMM_FAILURE;
            return;
          }
          Buffer b;
          b.rows = s.rows();
          b.length = static_cast<uint32_t>(s.data.size());
          b.last = s.last();
          b.handle = s.serverHandle();
          b.lastIndex = s.lastIndex;
          b.maxIndex = s.maxIndex;
          b.data = s.data;
          buffers.push_back(b);
          whsim::StatusReply r;
          r.status = sends_ == sendStatusAt ? 22 : 0;
          whsim::EncodeStatusReply(w, r);
          if (b.last && postOnLast && r.status == 0) {
            doPost = true;
            post = clientHandle_;
            postStatus = finalStatus;
          }
          break;
        }
        case whsim::kOpDestroy: {
          uint32_t h = 0;
          EXPECT_TRUE(whsim::DecodeDestroyRequest(body, len, whsim::kLocalDrep, &h, &why)) << why;
          destroys.push_back(h);
          whsim::StatusReply r;
          whsim::EncodeStatusReply(w, r);
          break;
        }
        default:
          *st = RPC_S_OP_RNG_ERROR;
          return;
      }
    }
    const std::vector<uint8_t>& d = w.data();
    EXPECT_LE(d.size(), replyMax);
    memcpy(replyArea, d.data(), d.size());
    *reply = replyArea;
    *replyLen = static_cast<uint32_t>(d.size());
    // The proxy answers the last buffer before the exporter waits: the post must keep.
    if (doPost) {
      char empty[1] = {0};
      postClientStatus(post, 0, 0, 0, 0, postStatus, 0, 0, empty);
    }
  }

  std::mutex mu_;
  uint32_t sends_ = 0;
  uint32_t nextHandle_ = 100;
  uint32_t clientHandle_ = 0;
};

// A source of `rows` rows of rowSize bytes (row i filled with the byte 'A' + i % 26, its
// first six bytes the row number in digits); rows whose number is in skip are filtered out. By default
// one visible column spans the row; setColumns describes others.
class FakeSource : public RQDataSource {
 public:
  struct Col {
    const char* column;
    const char* property;  // NULL: unknown to the catalogue, so hidden
    short length;
  };

  FakeSource(int rowSize, int rows, const char* object = "Fake_Object",
             const char* table = "FAKETBL")
      : RQDataSource(nullptr), rows_(rows), object_(object), table_(table) {
    setObjectName(object);
    specifyConnectionParameters(nullptr, "KTS", table[0] != '\0' ? table : nullptr);
    setOriginnode("NODE01");
    // Visible columns (their property names given, so they are not hidden) of at most 16000
    // bytes each, spanning the row.
    static const char* names[][2] = {{"PAYLOAD1", "Payload1"}, {"PAYLOAD2", "Payload2"},
                                     {"PAYLOAD3", "Payload3"}};
    std::vector<Col> cols;
    for (int left = rowSize > 0 ? rowSize : 1, i = 0; left > 0 && i < 3; ++i) {
      int n = left > 16000 ? 16000 : left;
      cols.push_back({names[i][0], names[i][1], static_cast<short>(n)});
      left -= n;
    }
    setColumns(cols);
    timeFilter = "1260101000000000";
  }
  void setColumns(const std::vector<Col>& cols) {
    delete colDef;
    colDef = RQCNEW(ColumnSchema, "ColumnSchema", RQX_NativeFormat, "KTS", 3, table_.c_str(),
                    static_cast<int>(table_.size()), object_.c_str(),
                    static_cast<int>(object_.size()));
    int width = 0;
    for (const Col& c : cols) width += c.length;
    input_.assign(static_cast<size_t>(width > 0 ? width : 1), '\0');
    int offset = 0;
    for (const Col& c : cols) {
      colDef->describeProperty(0, 452, 1, object_.c_str(), static_cast<short>(object_.size()),
                               c.property, static_cast<short>(c.property ? strlen(c.property) : 0),
                               "KTS", 3, table_.c_str(), static_cast<short>(table_.size()),
                               c.column, static_cast<short>(strlen(c.column)), c.length, 0, 0,
                               static_cast<short>(offset), nullptr);
      offset += c.length;
    }
    colDef->bindInputColumns(&input_[0]);
  }
  std::vector<int> skip;
  bool noTimeFilter = false;
  RQX_Status openStatus = RQX_Success;
  RQX_Status openSourceStatus = RQX_Success;
  std::vector<RQX_Status> closedWith;
  int openSources = 0;
  int closeSources = 0;

  RQX_Status initInstance() override { return RQX_Success; }
  RQX_Status startSession(RQDataExporterCommon*, RQX_ExportFormat) override {
    return RQX_Success;
  }
  RQX_Status open(ColumnSchema** out) override {
    next_ = 0;
    rowsFetched = 0;
    rowsSkipped = 0;
    if (out != nullptr) *out = colDef;
    return openStatus;
  }
  RQX_Status openSource() override {
    ++openSources;
    return openSourceStatus;
  }
  RQX_Status closeSource() override {
    ++closeSources;
    return RQX_Success;
  }
  RQX_Status fetch() override {
    if (next_ >= rows_) return RQX_EndOfData;
    int n = next_++;
    memset(&input_[0], 'A' + n % 26, input_.size());
    // The row number in six digits (no NUL: character columns blank out NUL padding).
    char digits[8];
    snprintf(digits, sizeof digits, "%06d", n % 1000000);
    memcpy(&input_[0], digits, input_.size() < 6 ? input_.size() : 6);
    ++rowsFetched;
    current_ = n;
    return RQX_Success;
  }
  RQX_Status filterRecord() override {
    if (noTimeFilter) return RQX_InternalError;
    for (int s : skip)
      if (s == current_) {
        ++rowsSkipped;
        return RQX_RowSkipped;
      }
    return RQX_Success;
  }
  RQX_Status close(RQX_Status st) override {
    closedWith.push_back(st);
    return RQX_Success;
  }
  RQX_Status endSession() override { return RQX_Success; }
  RQX_Status describeColumns() override { return RQX_Success; }

 private:
  int rows_;
  std::string object_, table_;
  int next_ = 0;
  int current_ = -1;
  std::string input_;
};

// An exporter routed to the fake proxy (any address: no datagram leaves the process).
inline RQDBExporterClient* newExporter(RQExporterParameters* parms) {
  RQDataExporterClient::initRQDataExporterClient();
  RQDBExporterClient* e = RQCNEW(RQDBExporterClient, "RQDBExporterClient", parms);
  e->initInstance();
  char dsn[] = "DSN1", user[] = "USER1", appl[] = "KTS", table[] = "FAKETBL";
  e->specifyTarget(dsn, user, nullptr, nullptr, appl, table);
  char route[] = "ip:127.0.0.1[9]", notify[] = "ip:127.0.0.1[9]";
  e->specifyRouteParameters(route, notify, nullptr, nullptr, nullptr);
  return e;
}

// Per test: the fake proxy installed and reset, a short status wait; afterwards the shared
// connection retired so that the next test connects anew.
class FakeProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initGlobalParms(nullptr);
    RQDataExporterClient::initRQDataExporterClient();
    FakeProxy::get().reset();
    FakeProxy::install();
    rqTestSetStatusTimeoutMs(3000);
    parms = RQCNEW(RQExporterParameters, "RQExporterParameters");
  }
  void TearDown() override {
    linktest::retireSharedConnection(ClientRouteConnection::TestSnapshot().currentId);
    rqTestSetStatusTimeoutMs(0);
    FakeProxy::uninstall();
    delete parms;
  }
  FakeProxy& proxy() { return FakeProxy::get(); }
  RQExporterParameters* parms = nullptr;
};

}  // namespace ftest

#endif
