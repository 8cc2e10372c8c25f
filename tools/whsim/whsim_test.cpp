// The simulator as a child process on loopback: requests created at levels 610 and 101,
// buffers stored as rows (checked with SQL), the status callback received by this process's
// listener, every injected fault as the client sees it, and a buffer run once when its lost
// reply is followed by floods of fresh activities.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "callback_poster.h"
#include "export_records.h"
#include "export_server.h"
#include "ncs_rpc.h"
#include "rpc_call.h"
#include "whsim_client.h"

namespace whsim {
namespace {

// Owns a directory for one test. When mkdtemp fails the path stays empty, which the tests assert
// on before use and the destructor checks so that nothing is removed.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/whsim_test.XXXXXX";
    char* d = mkdtemp(tmpl);
    if (d) path_ = d;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Read-only queries of the simulator's database.
class Db {
 public:
  // A read-only open does not create a missing file; the error then shows in Rows, where prepare
  // fails and the test is marked failed. The busy time-out lets a query wait up to 10 s for a
  // lock.
  explicit Db(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(db_, 10000);
  }
  ~Db() { sqlite3_close(db_); }

  // Every row, every column as text ("NULL" for NULL; blobs as their bytes).
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) {
          row.push_back("NULL");
        } else {
          // The blob call comes before the byte count, because it may convert the value and the
          // count must belong to the converted form: the integer 610 becomes the three bytes
          // "610". The explicit length keeps zero bytes in row data.
          const void* p = sqlite3_column_blob(st, i);
          int n = sqlite3_column_bytes(st, i);
          row.emplace_back(static_cast<const char*>(p), static_cast<size_t>(n));
        }
      }
      out.push_back(row);
    }
    // An unfinalized statement would make sqlite3_close in the destructor refuse to close.
    sqlite3_finalize(st);
    return out;
  }
  std::string One(const std::string& sql) {
    auto rows = Rows(sql);
    return rows.empty() || rows[0].empty() ? std::string("<none>") : rows[0][0];
  }
  long long Int(const std::string& sql) { return std::atoll(One(sql).c_str()); }
  // For rows the simulator writes after the event the test saw (bounded wait).
  long long IntWhenEqual(const std::string& sql, long long want) {
    // At most 400 waits of 25 ms, about 10 s. The last value read is returned even when it
    // differs, so the caller's EXPECT_EQ shows what was there.
    long long v = Int(sql);
    for (int i = 0; i < 400 && v != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      v = Int(sql);
    }
    return v;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Row n starts at letter n % 26 and runs on through the alphabet, so neighbouring rows differ and
// a lost or swapped one shows. RowData(3, 16) is "defghijklmnopqrs"; rows 26 apart are equal.
std::string RowData(int n, uint16_t len) {
  std::string s(len, '\0');
  for (uint16_t i = 0; i < len; ++i) s[i] = static_cast<char>('a' + (n + i) % 26);
  return s;
}

// The data lengths add up to 8 + 4 + 4 = 16, the kRowLen below. FullSizeBuffersStored sends
// 100-byte rows with the same list and expects success, so the simulator is not meant to compare
// the two.
std::vector<PropertyRecord> SampleProperties() {
  return {MakeProperty("Server_Name", "SRVNAME", 1, 8), MakeProperty("Value", "VAL", 4, 4),
          MakeProperty("Timestamp", "WRITETIME", 1, 4)};
}

constexpr uint16_t kRowLen = 16;
constexpr uint32_t kReplyWaitMs = 20000;

// ---- requests written by hand, for callers that lose replies, resend and flood -----------
// Little-endian integers, ASCII (drep 0x10): the runtime's header layout.
void PutLe(uint8_t* p, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutUuid(uint8_t* p, const ncs_uuid_t& u) {
  PutLe(p, u.time_high, 4);
  PutLe(p + 4, u.time_low, 2);
  PutLe(p + 6, u.reserved, 2);
  p[8] = u.family;
  std::memcpy(p + 9, u.host, 7);
}
// The activity of a request: two words of the caller's choosing, the rest fixed.
void SetActivity(uint8_t* pdu, uint32_t a, uint32_t b) {
  PutLe(pdu + 40, a, 4);
  PutLe(pdu + 44, b, 4);
}
std::vector<uint8_t> RequestPdu(const ncs_uuid_t& ifId, uint32_t vers, uint16_t op,
                                const std::vector<uint8_t>& body) {
  std::vector<uint8_t> p(RPC_PKT_HDR_LEN + body.size(), 0);
  p[0] = 4;
  p[4] = 0x10;
  PutUuid(p.data() + 24, ifId);
  p[48] = 0x80;  // activity: variant bits; words 40-47 set by SetActivity
  PutLe(p.data() + 60, vers, 4);
  PutLe(p.data() + 64, 1, 4);  // sequence
  PutLe(p.data() + 68, op, 2);
  PutLe(p.data() + 70, 0xFFFF, 2);
  PutLe(p.data() + 72, 0xFFFF, 2);
  PutLe(p.data() + 74, static_cast<uint32_t>(body.size()), 2);
  std::copy(body.begin(), body.end(), p.begin() + RPC_PKT_HDR_LEN);
  return p;
}

sockaddr_in InetOf(const std::string& address) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t b = address.find('[');
  sin.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + b + 1)));
  return sin;
}

// A caller with a UDP socket of its own.
class RawPeer {
 public:
  struct Answer {
    uint8_t ptype = 0xFF;  // none came
    std::vector<uint8_t> body;
    uint32_t word() const {  // the first u32 of the body (reject status), little-endian
      return body.size() >= 4 ? uint32_t(body[0]) | uint32_t(body[1]) << 8 |
                                    uint32_t(body[2]) << 16 | uint32_t(body[3]) << 24
                              : 0;
    }
  };
  explicit RawPeer(const std::string& address) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = InetOf(address);
    connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ~RawPeer() { close(fd_); }
  // Sends the request and waits for the answer with its activity.
  Answer Call(const std::vector<uint8_t>& pdu, int waitMs = 10000) {
    send(fd_, pdu.data(), pdu.size(), 0);
    Answer a;
    std::vector<uint8_t> in(70000);
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, waitMs) != 1) return a;
      ssize_t n = recv(fd_, in.data(), in.size(), 0);
      if (n < ssize_t(RPC_PKT_HDR_LEN)) continue;
      // Both sides little-endian here: the activity's bytes compare as they are.
      if (std::memcmp(in.data() + 40, pdu.data() + 40, 16) != 0) continue;
      a.ptype = in[1];
      const size_t len = in[74] | size_t(in[75]) << 8;
      a.body.assign(in.begin() + RPC_PKT_HDR_LEN,
                    in.begin() + RPC_PKT_HDR_LEN + std::min(len, size_t(n) - RPC_PKT_HDR_LEN));
      return a;
    }
  }

 private:
  int fd_ = -1;
};

ncs_uuid_t UnknownIf() {
  ncs_uuid_t u = kServerIfSpec.id;
  u.host[6] = 0x77;
  return u;
}

std::vector<uint8_t> QueryBody() {
  RecordWriter w;
  EncodeQueryRequest(w, MakeVarChar(""));
  return w.data();
}

// gtest builds a new fixture for every test, so each has its own directory, database path,
// callback listener and simulator object. SetUp does not start the simulator; a test does that
// through StartSim with the options it needs.
class WhsimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    db_ = dir_.path() + "/whsim.db";
    std::string bound, why;
    // Port 0 asks for a free port, so test runs side by side do not collide; the real ports come
    // back in bound.
    ASSERT_TRUE(sink_.Start("ip:127.0.0.1[0];ip.pipe:127.0.0.1[0]", &bound, &why)) << why;
    size_t semi = bound.find(';');
    ipNotify_ = bound.substr(0, semi);
    pipeNotify_ = bound.substr(semi + 1, bound.find(';', semi + 1) - semi - 1);
  }
  void TearDown() override {
    // The simulator ends first, so a callback it is still posting finds the listener open. Stop
    // does nothing when the test has already stopped it.
    sim_.Stop();
    sink_.Stop();
  }

  // A test that starts it again must have ended the earlier run first, as WhsimProcess holds one
  // child. The database path stays the same, so rows remain from run to run unless the test
  // removes the file.
  void StartSim(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--db", db_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string why;
    ASSERT_TRUE(sim_.Start(WHSIM_BINARY, args, &why)) << why;
    ASSERT_FALSE(sim_.ipAddress().empty()) << sim_.bound();
    ASSERT_FALSE(sim_.pipeAddress().empty()) << sim_.bound();
  }

  std::unique_ptr<WhsimClient> Client(const std::string& address, uint32_t timeoutMs = 10000) {
    auto c = std::make_unique<WhsimClient>(address);
    EXPECT_EQ(c->bindStatus(), 0u);
    c->SetTimeouts(100, timeoutMs);
    return c;
  }

  // Creates a request for 3 properties of 4 columns; its server handle.
  uint32_t Create(WhsimClient& c, uint16_t op, uint32_t clientHandle, const std::string& notify) {
    // The column count 4 differs from the three properties, so a database that mixed the two
    // numbers up would fail the comparison in the V610 test.
    CreateReply reply;
    ClientResult r = c.Create(
        op, MakeCreateRequest(op, clientHandle, notify, kRowLen, 4, SampleProperties()), &reply);
    // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns void.
    EXPECT_TRUE(r.ok()) << std::hex << r.st << " " << r.why;
    EXPECT_EQ(reply.status, 0u);
    EXPECT_EQ(reply.result, 0u);
    EXPECT_NE(reply.serverHandle, 0u);
    return reply.serverHandle;
  }

  // Sends rows firstRow to firstRow + rows - 1 in one buffer: 3 and 2 give rows 3 and 4, 32 bytes.
  // With rows 0 the data is empty. The reply's status is left to the caller, since some tests
  // expect a refusal.
  StatusReply Send(WhsimClient& c, uint32_t handle, int firstRow, int rows, bool last) {
    std::string data;
    for (int i = 0; i < rows; ++i) data += RowData(firstRow + i, kRowLen);
    StatusReply reply;
    ClientResult r = c.SendData(MakeSendData(handle, data, static_cast<uint32_t>(rows), last),
                                &reply);
    EXPECT_TRUE(r.ok()) << std::hex << r.st << " " << r.why;
    return reply;
  }

  TempDir dir_;
  std::string db_;
  CallbackSink sink_;
  std::string ipNotify_;
  std::string pipeNotify_;
  WhsimProcess sim_;
};

// Listener threads record their calls at once; a failing write on one must not corrupt the
// error text another is reading (run under tsan to see a race).
TEST(SimStoreTest, ErrorTextReadWhileOtherThreadsFail) {
  SimStore store;  // never opened: every write fails
  std::vector<std::thread> threads;
  std::atomic<int> seen{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, &seen] {
      for (int i = 0; i < 200; ++i) {
        CallRecord call;
        // Every thread fails with the same text, so the comparison holds whichever thread wrote it
        // last, while a half-written string would not match. 4 threads x 200 calls give the 800
        // below.
        if (!store.InsertCall(call) && store.lastError() == "database not open") ++seen;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(seen.load(), 800);
}

// Requests that finish while the poster waits for a delayed callback queue more jobs; the
// wait must not hold on to a queued job (asan sees a read of freed storage otherwise).
TEST(CallbackPosterTest, JobsQueuedWhileWaitingForALaterOneArePosted) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/poster.db";
  SimStore store;
  std::string why;
  ASSERT_TRUE(store.Open(path, &why)) << why;
  {
    // The poster holds a pointer to the store, so it must end first, as this inner scope makes it.
    CallbackPoster poster(&store, 1000, kLocalDrep);
    poster.Start();
    CallbackJob later;
    later.requestId = 1;
    later.notify = "";  // no address: the attempt fails at once and is recorded
    later.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    poster.Enqueue(later);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the worker waits for it
    // Eight more jobs, due now, join the queue while the delayed one waits; together they make the
    // nine records counted below.
    for (int i = 2; i <= 9; ++i) {
      CallbackJob now = later;
      now.requestId = i;
      now.due = std::chrono::steady_clock::now();
      poster.Enqueue(now);
    }
    Db db(path);
    EXPECT_EQ(db.IntWhenEqual("SELECT COUNT(*) FROM callbacks", 9), 9);
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM callbacks WHERE rpc_status = 0"), 0);
  }
}

TEST_F(WhsimTest, AnswersItsServerLevelOnBothFamilies) {
  for (int level : {610, 101}) {
    SCOPED_TRACE(level);
    if (level == 610) {
      StartSim();
    } else {
      StartSim({"--level", "101"});
    }
    for (const std::string& address : {sim_.ipAddress(), sim_.pipeAddress()}) {
      auto c = Client(address);
      ServerInfoReply info;
      ClientResult r = c->QueryServerInfo(&info);
      ASSERT_TRUE(r.ok()) << std::hex << r.st << " " << r.why;
      EXPECT_EQ(info.level, level);
      EXPECT_EQ(info.status, 0u);
      EXPECT_EQ(info.result, 0u);
      EXPECT_EQ(info.text.count, 1);  // an empty text: the client offers no more
      EXPECT_EQ(info.text.text, "");
    }
    sim_.Stop();
  }
}

// One whole export at level 610 over each family: request, properties, buffers and rows
// in the database, the callback at the notify address, then the destroy.
TEST_F(WhsimTest, V610ExportStoredAndCallbackPosted) {
  StartSim();
  struct Family {
    std::string server;
    std::string notify;
  };
  std::vector<Family> families = {{sim_.ipAddress(), ipNotify_}, {sim_.pipeAddress(), pipeNotify_}};
  uint32_t clientHandle = 0x5000;
  for (const Family& f : families) {
    SCOPED_TRACE(f.server);
    // A new client handle per family, so a callback that belongs to the other export fails the
    // check.
    ++clientHandle;
    auto c = Client(f.server);
    // The sink keeps callbacks across the loop, so this count is the base for the wait.
    size_t before = sink_.Received().size();
    uint32_t handle = Create(*c, kOpCreateV610, clientHandle, f.notify);
    EXPECT_EQ(Send(*c, handle, 0, 3, false).status, 0u);
    EXPECT_EQ(Send(*c, handle, 3, 2, true).status, 0u);

    std::vector<ReceivedCallback> cbs = sink_.WaitFor(before + 1, kReplyWaitMs);
    ASSERT_EQ(cbs.size(), before + 1);
    const PostStatusRequest& cb = cbs.back().req;
    EXPECT_EQ(cb.clientRequestHandle, clientHandle);
    EXPECT_EQ(cb.infoFlags, 0u);
    EXPECT_EQ(cb.routeStatus, 0u);
    EXPECT_EQ(cb.text.count, 1);

    StatusReply d;
    ASSERT_TRUE(c->Destroy(handle, &d).ok());
    EXPECT_EQ(d.status, 0u);

    Db db(db_);
    std::string id = std::to_string(handle);
    auto req = db.Rows("SELECT op, level, client_handle, export_type, num_columns, row_length,"
                       " origin_node, notify, appl, object, table_name, r1, r2, r6,"
                       " property_count, state, route_status, buffers, rows, bytes"
                       " FROM requests WHERE server_handle = " + id);
    ASSERT_EQ(req.size(), 1u);
    // The order follows the select list. At the end come 2 buffers, 5 rows and 5 x 16 = 80 bytes;
    // the state is "destroyed" because the destroy followed the commit.
    std::vector<std::string> want = {"5", "610", std::to_string(clientHandle), "2", "4",
                                     std::to_string(kRowLen), "NODE1", f.notify, "APPL1",
                                     "OBJECT1", "TABLE1", "DSN1", "USER1", "0", "3", "destroyed",
                                     "0", "2", "5", std::to_string(5 * kRowLen)};
    EXPECT_EQ(req[0], want);
    auto props = db.Rows("SELECT idx, ds_type, data_len, pname, cname FROM properties"
                         " WHERE request_id = " + id + " ORDER BY idx");
    ASSERT_EQ(props.size(), 3u);
    EXPECT_EQ(props[0], (std::vector<std::string>{"0", "1", "8", "Server_Name", "SRVNAME"}));
    EXPECT_EQ(props[2], (std::vector<std::string>{"2", "1", "4", "Timestamp", "WRITETIME"}));
    auto bufs = db.Rows("SELECT seq, flags, handle_word, rows, length, reserved_zero FROM buffers"
                        " WHERE request_id = " + id + " ORDER BY seq");
    ASSERT_EQ(bufs.size(), 2u);
    // Three rows of 16 bytes make 48, two make 32. The handle word equals the request id, and just
    // the second buffer has the last flag.
    EXPECT_EQ(bufs[0], (std::vector<std::string>{"1", "0", id, "3", "48", "1"}));
    EXPECT_EQ(bufs[1], (std::vector<std::string>{"2", std::to_string(kLastBufferFlag), id, "2",
                                                 "32", "1"}));
    auto rows = db.Rows("SELECT row_no, buffer_seq, row_in_buffer, data FROM rows"
                        " WHERE request_id = " + id + " ORDER BY row_no");
    ASSERT_EQ(rows.size(), 5u);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(rows[i][0], std::to_string(i + 1));
      EXPECT_EQ(rows[i][3], RowData(i, kRowLen)) << "row " << i;
    }
    // rows[3] is the fourth row, the first of the second buffer: row_no runs on across buffers
    // while row_in_buffer starts again at 1.
    EXPECT_EQ(rows[3][1], "2");
    EXPECT_EQ(rows[3][2], "1");
    // The simulator records the callback once its call has returned.
    EXPECT_EQ(db.IntWhenEqual(
                  "SELECT COUNT(*) FROM callbacks WHERE rpc_status = 0 AND request_id = " + id, 1),
              1);
  }
}

TEST_F(WhsimTest, V101ExportStoredWithoutTableAndColumnNames) {
  StartSim({"--level", "101"});
  auto c = Client(sim_.ipAddress());
  uint32_t handle = Create(*c, kOpCreateV101, 77, ipNotify_);
  EXPECT_EQ(Send(*c, handle, 0, 4, true).status, 0u);
  ASSERT_EQ(sink_.WaitFor(1, kReplyWaitMs).size(), 1u);
  EXPECT_EQ(sink_.Received()[0].req.clientRequestHandle, 77u);

  // A level-101 proxy knows no V610 create.
  CreateReply reply;
  ClientResult r = c->Create(
      kOpCreateV610, MakeCreateRequest(kOpCreateV610, 78, ipNotify_, kRowLen, 4, SampleProperties()),
      &reply);
  EXPECT_EQ(r.st, RPC_S_OP_RNG_ERROR);

  Db db(db_);
  std::string id = std::to_string(handle);
  auto req = db.Rows("SELECT op, level, appl, object, table_name, r1, state, rows FROM requests"
                     " WHERE server_handle = " + id);
  ASSERT_EQ(req.size(), 1u);
  // appl is stored as empty text because V101 sends that string empty, while table_name is NULL
  // because V101 has no such string. The state stays "committed" without a destroy.
  EXPECT_EQ(req[0], (std::vector<std::string>{"4", "101", "", "OBJECT1", "NULL", "DSN1",
                                              "committed", "4"}));
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM requests"), 1);
  auto props = db.Rows("SELECT pname, cname, cname_len FROM properties WHERE request_id = " + id +
                       " ORDER BY idx");
  ASSERT_EQ(props.size(), 3u);
  EXPECT_EQ(props[1], (std::vector<std::string>{"Value", "NULL", "NULL"}));
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM rows WHERE request_id = " + id), 4);
}

// 1000 rows of 100 bytes as the library sends them: three full buffers of 327 rows (32700
// bytes) and a last one of 19 rows, over each family.
TEST_F(WhsimTest, FullSizeBuffersStored) {
  StartSim();
  const uint16_t kLen = 100;
  for (const std::string& address : {sim_.ipAddress(), sim_.pipeAddress()}) {
    SCOPED_TRACE(address);
    auto c = Client(address);
    CreateReply cr;
    ASSERT_TRUE(c->Create(kOpCreateV610,
                          MakeCreateRequest(kOpCreateV610, 8, ipNotify_, kLen, 3, SampleProperties()),
                          &cr)
                    .ok());
    int row = 0;
    for (int b = 0; b < 4; ++b) {
      // 3 x 327 + 19 = 1000 rows. The variable row carries the running number from buffer to
      // buffer, so the content of a row follows from its place in the whole export.
      int n = b < 3 ? 327 : 19;
      std::string data;
      for (int i = 0; i < n; ++i) data += RowData(row + i, kLen);
      row += n;
      StatusReply s;
      ClientResult r = c->SendData(MakeSendData(cr.serverHandle, data, n, b == 3), &s);
      ASSERT_TRUE(r.ok()) << std::hex << r.st;
      EXPECT_EQ(s.status, 0u);
    }
    Db db(db_);
    std::string id = std::to_string(cr.serverHandle);
    EXPECT_EQ(db.One("SELECT state || ' ' || rows || ' ' || bytes FROM requests WHERE id = " + id),
              "committed 1000 100000");
    EXPECT_EQ(db.One("SELECT group_concat(length, ',') FROM (SELECT length FROM buffers"
                     " WHERE request_id = " + id + " ORDER BY seq)"),
              "32700,32700,32700,1900");
    // Row numbers count from 1 while RowData counts from 0; this last row starts with 'l', since
    // 999 % 26 = 11.
    EXPECT_EQ(db.One("SELECT data FROM rows WHERE row_no = 1000 AND request_id = " + id),
              RowData(999, kLen));
  }
  EXPECT_EQ(sink_.WaitFor(2, kReplyWaitMs).size(), 2u);
}

// After an exact multiple of rows per buffer the last buffer is empty: length 0, 0 rows.
TEST_F(WhsimTest, EmptyLastBufferCommits) {
  StartSim();
  auto c = Client(sim_.pipeAddress());
  uint32_t handle = Create(*c, kOpCreateV610, 9, pipeNotify_);
  EXPECT_EQ(Send(*c, handle, 0, 2, false).status, 0u);
  // The last buffer carries no row but still ends the request: the commit hangs on the flag, not
  // on the data.
  EXPECT_EQ(Send(*c, handle, 0, 0, true).status, 0u);
  ASSERT_EQ(sink_.WaitFor(1, kReplyWaitMs).size(), 1u);
  Db db(db_);
  EXPECT_EQ(db.One("SELECT state FROM requests"), "committed");
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM rows"), 2);
  EXPECT_EQ(db.One("SELECT length || '/' || rows FROM buffers WHERE seq = 2"), "0/0");
}

// A big-endian, EBCDIC sender: integers and strings converted, row bytes kept as sent.
TEST_F(WhsimTest, ConvertsTheSendersRepresentation) {
  StartSim();
  auto c = Client(sim_.ipAddress());
  c->SetDrep(kDrepBigEndian | kDrepEbcdic);
  ServerInfoReply info;
  ASSERT_TRUE(c->QueryServerInfo(&info).ok());
  EXPECT_EQ(info.level, 610);
  uint32_t handle = Create(*c, kOpCreateV610, 0x01020304, ipNotify_);
  // In EBCDIC 0xC1 0xC2 are the letters AB and 0x40 is a blank, so a conversion of the row would
  // change the stored bytes and fail the last comparison.
  std::string raw = "\x01\x02\xC1\xC2";
  raw.resize(kRowLen, '\x40');
  StatusReply s;
  ASSERT_TRUE(c->SendData(MakeSendData(handle, raw, 1, true), &s).ok());
  EXPECT_EQ(s.status, 0u);
  ASSERT_EQ(sink_.WaitFor(1, kReplyWaitMs).size(), 1u);
  EXPECT_EQ(sink_.Received()[0].req.clientRequestHandle, 0x01020304u);
  Db db(db_);
  EXPECT_EQ(db.One("SELECT client_handle || ' ' || row_length || ' ' || appl || ' ' || notify"
                   " FROM requests"),
            std::to_string(0x01020304) + " " + std::to_string(kRowLen) + " APPL1 " + ipNotify_);
  EXPECT_EQ(db.One("SELECT drep FROM calls WHERE op = 5"),
                   std::to_string(kDrepBigEndian | kDrepEbcdic));
  EXPECT_EQ(db.One("SELECT data FROM rows"), raw);
}

// A proxy of another representation: replies and callbacks written big-endian in EBCDIC,
// as the representation word they carry says.
TEST_F(WhsimTest, RepliesInItsConfiguredRepresentation) {
  const uint32_t kDrep = kDrepBigEndian | kDrepEbcdic;
  // @2 limits the injected text to the second query. The first must get the ordinary empty text,
  // because QueryServerInfo has room for nothing longer.
  StartSim({"--drep", "0x10", "--fault", "query:text=WPROXY@2"});
  auto c = Client(sim_.ipAddress());
  ServerInfoReply info;
  ClientResult r = c->QueryServerInfo(&info);
  ASSERT_TRUE(r.ok()) << r.why;
  EXPECT_EQ(r.replyDrep, kDrep);
  EXPECT_EQ(info.level, 610);

  RecordWriter q;
  EncodeQueryRequest(q, MakeVarChar(""));
  std::vector<uint8_t> raw;
  // Raw returns the bytes as they came, so byte order and character set can be checked at fixed
  // places.
  r = c->Raw(kOpQueryServerInfo, q.data(), &raw);
  ASSERT_EQ(r.st, 0u);
  ASSERT_GT(raw.size(), 27u);
  // 610 is 0x0262, so the first byte is 2; little-endian would put 0x62 there.
  EXPECT_EQ(raw[0], 610 >> 8);  // most significant byte first
  EXPECT_EQ(raw[26], 0xE6);     // 'W' in EBCDIC
  std::string why;
  ASSERT_TRUE(DecodeServerInfoReply(raw.data(), raw.size(), r.replyDrep, 7, &info, &why)) << why;
  EXPECT_EQ(info.text.text, "WPROXY");

  uint32_t handle = Create(*c, kOpCreateV610, 0x0A0B0C0D, ipNotify_);
  EXPECT_EQ(Send(*c, handle, 0, 1, true).status, 0u);
  auto cbs = sink_.WaitFor(1, kReplyWaitMs);
  ASSERT_EQ(cbs.size(), 1u);
  EXPECT_EQ(cbs[0].drep, kDrep);
  EXPECT_EQ(cbs[0].req.clientRequestHandle, 0x0A0B0C0Du);
  Db db(db_);
  EXPECT_EQ(db.Int("SELECT server_handle FROM requests"), handle);
}

TEST_F(WhsimTest, RefusesBuffersThatDoNotFitTheRequest) {
  StartSim();
  auto c = Client(sim_.ipAddress());
  uint32_t handle = Create(*c, kOpCreateV610, 1, ipNotify_);
  StatusReply s;
  // Unknown request.
  ASSERT_TRUE(c->SendData(MakeSendData(handle + 100, RowData(0, kRowLen), 1, false), &s).ok());
  // A refused buffer must leave the real request open and untouched, which the accepted send
  // further down relies on.
  EXPECT_EQ(s.status, kStatusBadHandle);
  // Rows x row length differs from the data.
  ASSERT_TRUE(c->SendData(MakeSendData(handle, RowData(0, kRowLen), 2, false), &s).ok());
  EXPECT_EQ(s.status, kStatusBadLength);
  // COUNT above MAX: the count fault, and nothing stored.
  RecordWriter w;
  SendDataRequest bad = MakeSendData(handle, RowData(0, kRowLen), 1, false);
  // The data is 16 bytes long, so a maximum of 3 contradicts the count.
  bad.max = 3;
  EncodeSendDataRequest(w, bad);
  EXPECT_EQ(c->Raw(kOpSendData, w.data(), nullptr).st, kFaultBadCount);
  // Truncated create.
  RecordWriter cw;
  EncodeCreateRequest(cw, kOpCreateV610,
                      MakeCreateRequest(kOpCreateV610, 2, ipNotify_, kRowLen, 4, SampleProperties()));
  // Five bytes short, the body ends before its layout does; the server answers with the same fault
  // as for a bad count.
  std::vector<uint8_t> cut(cw.data().begin(), cw.data().end() - 5);
  EXPECT_EQ(c->Raw(kOpCreateV610, cut, nullptr).st, kFaultBadCount);
  // Operation 0 is not served.
  EXPECT_EQ(c->Raw(kOpCreate, {}, nullptr).st, RPC_S_OP_RNG_ERROR);
  // A buffer after the last one.
  EXPECT_EQ(Send(*c, handle, 0, 1, true).status, 0u);
  EXPECT_EQ(Send(*c, handle, 1, 1, true).status, kStatusBadHandle);
  // Destroying twice, and an unknown request, succeed.
  ASSERT_TRUE(c->Destroy(handle, &s).ok());
  ASSERT_TRUE(c->Destroy(handle, &s).ok());
  EXPECT_EQ(s.status, 0u);
  ASSERT_TRUE(c->Destroy(4242, &s).ok());
  EXPECT_EQ(s.status, 0u);

  Db db(db_);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM requests"), 1);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM buffers"), 1);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM rows"), 1);
  // Malformed are the count above its maximum and the cut create. The three function errors of
  // operation 1 are the unknown handle, the wrong length and the buffer after the last.
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM calls WHERE outcome = 'malformed'"), 2);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM calls WHERE outcome = 'function_error' AND op = 1"), 3);
  EXPECT_EQ(db.One("SELECT detail FROM calls WHERE op = 2 ORDER BY id DESC LIMIT 1"),
            "unknown server handle 4242");
}

// Operation 0 is not in the server's table: the runtime rejects it, no fault is raised.
TEST_F(WhsimTest, OperationZeroIsRejected) {
  StartSim();
  RawPeer raw(sim_.ipAddress());
  std::vector<uint8_t> pdu = RequestPdu(kServerIfSpec.id, kServerIfSpec.vers, 0, {0, 0, 0, 0});
  SetActivity(pdu.data(), 0x0A0A, 1);
  RawPeer::Answer a = raw.Call(pdu);
  EXPECT_EQ(a.ptype, 6);  // reject
  EXPECT_EQ(a.word(), RPC_S_OP_RNG_ERROR);
}

// At-most-once under a flood: a buffer whose reply was lost, then 4,097 fresh activities of
// well-formed server-information queries and as many calls to an interface the simulator
// does not have, then the resend. The buffer is answered from the kept reply, stored once.
TEST_F(WhsimTest, LostReplyOfABufferOutlivesAFloodOfFreshActivities) {
  StartSim();
  auto c = Client(sim_.ipAddress());
  const uint32_t handle = Create(*c, kOpCreateV610, 7, ipNotify_);
  RecordWriter w;
  EncodeSendDataRequest(
      w, MakeSendData(handle, RowData(0, kRowLen) + RowData(1, kRowLen), 2, false));
  std::vector<uint8_t> buffer =
      RequestPdu(kServerIfSpec.id, kServerIfSpec.vers, kOpSendData, w.data());
  SetActivity(buffer.data(), 0xB0FF, 1);
  RawPeer raw(sim_.ipAddress());
  ASSERT_EQ(raw.Call(buffer).ptype, 2);  // its reply "lost": this caller goes on as if none came

  std::vector<uint8_t> query =
      RequestPdu(kServerIfSpec.id, kServerIfSpec.vers, kOpQueryServerInfo, QueryBody());
  std::vector<uint8_t> stranger = RequestPdu(UnknownIf(), kServerIfSpec.vers, 1, w.data());
  int served = 0, busy = 0;
  for (uint32_t i = 0; i < 4097; ++i) {
    SetActivity(query.data(), 0x51, i);
    RawPeer::Answer a = raw.Call(query);
    if (a.ptype == 2) ++served;
    if (a.ptype == 6 && a.word() == RPC_S_SERVER_TOO_BUSY) ++busy;
    SetActivity(stranger.data(), 0x52, i);
    a = raw.Call(stranger);
    ASSERT_EQ(a.ptype, 6) << i;
    ASSERT_EQ(a.word(), RPC_S_UNKNOWN_IF) << i;
  }
  EXPECT_EQ(served + busy, 4097);
  EXPECT_GT(busy, 0);

  RawPeer::Answer again = raw.Call(buffer);
  ASSERT_EQ(again.ptype, 2);
  StatusReply reply;
  std::string why;
  ASSERT_TRUE(DecodeStatusReply(again.body.data(), again.body.size(), kLocalDrep, &reply, &why))
      << why;
  EXPECT_EQ(reply.status, 0u);
  Db db(db_);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM buffers"), 1);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM calls WHERE op = 1"), 1);
}

// A flood from a process of its own: n requests of pdu, each with a fresh activity, at most
// 32 unanswered at a time, started when a byte arrives on goFd; a byte on doneFd once all are
// answered. Only system calls: it runs in a child forked from this threaded process.
[[noreturn]] void FloodAndExit(const sockaddr_in& to, std::vector<uint8_t>* pdu, uint32_t n,
                               uint32_t tag, int goFd, int doneFd) {
  char go = 0;
  if (read(goFd, &go, 1) != 1) _exit(2);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) _exit(3);
  uint8_t in[2048];
  uint32_t sent = 0, answered = 0;
  auto sendOne = [&] {
    SetActivity(pdu->data(), tag, sent++);
    send(fd, pdu->data(), pdu->size(), 0);
  };
  while (sent < n && sent < 32) sendOne();
  while (answered < sent) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) break;
    if (recv(fd, in, sizeof in, 0) > 0) {
      ++answered;
      if (sent < n) sendOne();
    }
  }
  if (answered != n) _exit(1);
  if (write(doneFd, "d", 1) != 1) _exit(4);
  _exit(0);
}

// Sees the datagrams this process sends to the simulator: the buffer's request starts the
// floods; its resend is held until both floods are over (at most 20 s), so that all of them
// land between the lost reply and the resend, however fast or slow this machine is.
struct ResendGate {
  uint16_t simPort = 0;  // network order
  int goFd = -1;
  int doneFd = -1;
  int sends = 0;
  int floodsOver = 0;
  std::chrono::steady_clock::time_point first, resend;
};

void HoldTheResend(void* ctx, uint32_t, uint16_t, uint32_t, uint16_t dstPort, const uint8_t*,
                   uint32_t) {
  ResendGate* g = static_cast<ResendGate*>(ctx);
  if (dstPort != g->simPort) return;
  if (++g->sends == 1) {
    g->first = std::chrono::steady_clock::now();
    if (write(g->goFd, "gg", 2) != 2) return;
  } else if (g->sends == 2) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char b[2];
    while (g->floodsOver < 2 && std::chrono::steady_clock::now() < end) {
      pollfd p{g->doneFd, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) {
        ssize_t n = read(g->doneFd, b, sizeof b);
        if (n > 0) g->floodsOver += int(n);
      }
    }
    g->resend = std::chrono::steady_clock::now();
  }
}

// The same with the flood from two other processes, one of queries and one of calls to an
// unknown interface, and the runtime's own resend 500 ms after the lost reply (or later, when
// the floods are not over by then).
TEST_F(WhsimTest, LostReplyOfABufferOutlivesAFloodFromOtherProcesses) {
  StartSim();
  auto c = Client(sim_.ipAddress(), 20000);
  c->SetTimeouts(500, 30000);
  const uint32_t handle = Create(*c, kOpCreateV610, 8, ipNotify_);
  const sockaddr_in to = InetOf(sim_.ipAddress());
  std::vector<uint8_t> floods[2] = {
      RequestPdu(kServerIfSpec.id, kServerIfSpec.vers, kOpQueryServerInfo, QueryBody()),
      RequestPdu(UnknownIf(), kServerIfSpec.vers, 1, std::vector<uint8_t>(64, 1))};
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) FloodAndExit(to, &floods[k], 4097, 0x60 + uint32_t(k), go[0], done[1]);
  }
  close(go[0]);
  close(done[1]);
  ResendGate gate;
  gate.simPort = to.sin_port;
  gate.goFd = go[1];
  gate.doneFd = done[0];
  hostfw_rpc_test_tap(HoldTheResend, &gate);
  hostfw_rpc_test_drop(0, 1);  // the buffer's reply
  StatusReply s = Send(*c, handle, 0, 2, false);
  hostfw_rpc_test_drop(0, 0);
  hostfw_rpc_test_tap(nullptr, nullptr);
  close(go[1]);
  close(done[0]);
  EXPECT_EQ(s.status, 0u);
  EXPECT_EQ(gate.floodsOver, 2) << "the resend went before the floods were over";
  EXPECT_GE(gate.resend - gate.first, std::chrono::milliseconds(490));
  for (pid_t kid : kids) {
    int status = -1;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  Db db(db_);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM buffers"), 1);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM calls WHERE op = 1"), 1);
}

// Each injected fault as the client sees it; a faulted call is not carried out.
TEST_F(WhsimTest, InjectedFaultsSeenByClient) {
  enum Call { kQuery, kCreate, kSecondSend, kDestroy };
  struct Case {
    const char* fault;
    Call call;
    uint32_t st;      // runtime status the client gets
    uint32_t status;  // status word (when st is 0)
    uint32_t result;  // function result (when st is 0)
    bool decoded;
  };
  // The send faults carry @2 because a first buffer has to be stored before the second one is hit.
  // Decoded is false for "query:text=WPROXY" although the call succeeds, as the text does not fit
  // the client's room.
  const Case cases[] = {
      {"query:status=219", kQuery, 0, 219, 0, true},
      {"query:result=0x1C010001", kQuery, 0, 0, 0x1C010001, true},
      {"query:fault=0x1C000007", kQuery, 0x1C000007, 0, 0, false},
      {"query:text=WPROXY", kQuery, 0, 0, 0, false},
      {"create:status=217", kCreate, 0, 217, 0, true},
      {"create610:fault=0x1C010011", kCreate, 0x1C010011, 0, 0, false},
      {"send:status=220@2", kSecondSend, 0, 220, 0, true},
      {"send:result=9@2", kSecondSend, 0, 0, 9, true},
      {"send:fault=0x12345@2", kSecondSend, 0x12345, 0, 0, false},
      {"destroy:status=56", kDestroy, 0, 56, 0, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.fault);
    std::error_code ec;
    // A fresh database for each case, so that the counts below start from 0.
    std::filesystem::remove(db_, ec);
    StartSim({"--fault", tc.fault});
    auto c = Client(sim_.ipAddress());
    ClientResult r;
    uint32_t status = 0, result = 0;
    if (tc.call == kQuery) {
      ServerInfoReply info;
      r = c->QueryServerInfo(&info);
      status = info.status;
      result = info.result;
    } else if (tc.call == kCreate) {
      CreateReply reply;
      r = c->Create(kOpCreateV610,
                    MakeCreateRequest(kOpCreateV610, 3, ipNotify_, kRowLen, 4, SampleProperties()),
                    &reply);
      status = reply.status;
      result = reply.result;
      if (r.ok()) {
        EXPECT_EQ(reply.serverHandle, 0u);
      }
      Db db(db_);
      EXPECT_EQ(db.Int("SELECT COUNT(*) FROM requests"), 0);
    } else {
      uint32_t handle = Create(*c, kOpCreateV610, 3, ipNotify_);
      StatusReply s;
      if (tc.call == kSecondSend) {
        EXPECT_EQ(Send(*c, handle, 0, 1, false).status, 0u);
        r = c->SendData(MakeSendData(handle, RowData(1, kRowLen), 1, true), &s);
        Db db(db_);
        // The refused second buffer was flagged as the last. It must be neither stored nor end the
        // request, so the one buffer is the first and the state is still "open".
        EXPECT_EQ(db.Int("SELECT COUNT(*) FROM buffers"), 1);
        EXPECT_EQ(db.One("SELECT state FROM requests"), "open");
      } else {
        r = c->Destroy(handle, &s);
      }
      status = s.status;
      result = s.result;
    }
    EXPECT_EQ(r.st, tc.st) << std::hex << r.st;
    EXPECT_EQ(r.decoded, tc.decoded) << r.why;
    // A faulted or undecodable call gives no words to compare; status and result may then hold
    // just the defaults.
    if (tc.st == 0 && tc.decoded) {
      EXPECT_EQ(status, tc.status);
      EXPECT_EQ(result, tc.result);
    }
    sim_.Stop();
    Db db(db_);
    EXPECT_GE(db.Int("SELECT COUNT(*) FROM calls WHERE detail LIKE 'injected%'"), 1);
  }
}

// A held call: the client's call times out over either family, and the simulator still
// serves the next call.
TEST_F(WhsimTest, NoReplyEndsTheCallerInATimeout) {
  // Queries are counted across both families: the first loop turn takes @1, the second @2, and the
  // query after the loop matches neither.
  StartSim({"--fault", "query:noreply@1", "--fault", "query:noreply@2"});
  for (const std::string& address : {sim_.ipAddress(), sim_.pipeAddress()}) {
    SCOPED_TRACE(address);
    auto c = Client(address, 1000);
    ServerInfoReply info;
    ClientResult r = c->QueryServerInfo(&info);
    EXPECT_NE(r.st, 0u);
  }
  auto c = Client(sim_.ipAddress());
  ServerInfoReply info;
  EXPECT_TRUE(c->QueryServerInfo(&info).ok());
  EXPECT_EQ(sim_.Stop(), 0);  // held calls do not keep it from stopping
  Db db(db_);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM calls WHERE outcome = 'noreply'"), 2);
}

TEST_F(WhsimTest, CallbackFaults) {
  struct Case {
    std::vector<std::string> args;
    size_t callbacks;
    uint32_t routeStatus;
    const char* state;
    int rows;
  };
  // In order: arguments, callbacks expected, route status, state and stored rows. A final status
  // of 219 fails the request, so its two rows are dropped while its callback still goes out.
  const Case cases[] = {
      {{"--final-status", "219"}, 1, 219, "failed", 0},
      {{"--callback-duplicate"}, 2, 0, "committed", 2},
      {{"--callback-delay-ms", "300"}, 1, 0, "committed", 2},
      {{"--callback-none"}, 0, 0, "committed", 2},
  };
  uint32_t clientHandle = 100;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.args[0]);
    std::error_code ec;
    std::filesystem::remove(db_, ec);
    size_t before = sink_.Received().size();
    StartSim(tc.args);
    auto c = Client(sim_.pipeAddress());
    uint32_t handle = Create(*c, kOpCreateV610, ++clientHandle, pipeNotify_);
    EXPECT_EQ(Send(*c, handle, 0, 2, true).status, 0u);
    // Bounded wait: for "none", long enough that a callback would have come.
    std::vector<ReceivedCallback> got =
        sink_.WaitFor(before + std::max<size_t>(tc.callbacks, 1), tc.callbacks ? kReplyWaitMs : 1500);
    ASSERT_EQ(got.size(), before + tc.callbacks);
    for (size_t i = before; i < got.size(); ++i) {
      EXPECT_EQ(got[i].req.clientRequestHandle, clientHandle);
      EXPECT_EQ(got[i].req.routeStatus, tc.routeStatus);
    }
    // The counts below are read after the simulator has ended, so no callback record can still be
    // on its way.
    EXPECT_EQ(sim_.Stop(), 0);
    Db db(db_);
    EXPECT_EQ(db.One("SELECT state || ' ' || route_status FROM requests"),
              std::string(tc.state) + " " + std::to_string(tc.routeStatus));
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM rows"), tc.rows);
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM callbacks WHERE rpc_status = 0"),
              static_cast<long long>(tc.callbacks));
  }
}

// A server-information callback first, then the route status.
TEST_F(WhsimTest, ServerInformationCallbackBeforeTheStatus) {
  StartSim({"--callback-info", "WPROXY 6.1"});
  auto c = Client(sim_.ipAddress());
  uint32_t handle = Create(*c, kOpCreateV610, 31, ipNotify_);
  EXPECT_EQ(Send(*c, handle, 0, 1, true).status, 0u);
  auto cbs = sink_.WaitFor(2, kReplyWaitMs);
  ASSERT_EQ(cbs.size(), 2u);
  EXPECT_EQ(cbs[0].req.infoFlags, 0x80000000u);
  EXPECT_EQ(cbs[0].req.text.text, "WPROXY 6.1");
  EXPECT_EQ(cbs[0].req.clientRequestHandle, 31u);
  EXPECT_EQ(cbs[1].req.infoFlags, 0u);
  EXPECT_EQ(cbs[1].req.text.text, "");
  EXPECT_EQ(sim_.Stop(), 0);
  Db db(db_);
  // The inner query fixes the order, since group_concat itself promises none. The text expected is
  // "2147483648,0".
  EXPECT_EQ(db.One("SELECT group_concat(info_flags, ',') FROM (SELECT info_flags FROM callbacks"
                   " ORDER BY id)"),
            std::to_string(0x80000000u) + ",0");
}

// Requests served side by side on the listener's threads: every buffer of each stored in
// its order, each request ended, destroyed and called back once.
TEST_F(WhsimTest, ParallelRequestsOnBothFamiliesAreStoredWhole) {
  StartSim();
  constexpr int kClients = 4;
  constexpr int kBuffers = 12;
  // Sized before the threads start: each writes its own element, so no lock is needed.
  std::vector<uint32_t> handles(kClients);
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    // t is captured by value, because the loop changes it while the threads run; what is captured
    // by reference outlives the join below.
    threads.emplace_back([&, t] {
      auto c = Client(t % 2 ? sim_.pipeAddress() : sim_.ipAddress());
      uint32_t handle = Create(*c, kOpCreateV610, 70 + t, t % 2 ? pipeNotify_ : ipNotify_);
      handles[t] = handle;
      // Buffer b carries rows 2b and 2b + 1, so the 12 buffers hold rows 0 to 23, and b = 11 is
      // the last.
      for (int b = 0; b < kBuffers; ++b)
        EXPECT_EQ(Send(*c, handle, b * 2, 2, b + 1 == kBuffers).status, 0u);
      StatusReply d;
      // The destroy may overtake the callback; the callback is expected all the same.
      EXPECT_TRUE(c->Destroy(handle, &d).ok());
      EXPECT_EQ(d.status, 0u);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(sink_.WaitFor(kClients, kReplyWaitMs).size(), size_t(kClients));
  EXPECT_EQ(sim_.Stop(), 0);
  Db db(db_);
  for (int t = 0; t < kClients; ++t) {
    std::string id = std::to_string(handles[t]);
    EXPECT_EQ(
        db.One("SELECT state || ' ' || buffers || ' ' || rows FROM requests WHERE id = " + id),
        "destroyed " + std::to_string(kBuffers) + " " + std::to_string(2 * kBuffers));
    auto rows =
        db.Rows("SELECT row_no, data FROM rows WHERE request_id = " + id + " ORDER BY row_no");
    ASSERT_EQ(rows.size(), size_t(2 * kBuffers));
    for (int i = 0; i < 2 * kBuffers; ++i) EXPECT_EQ(rows[i][1], RowData(i, kRowLen)) << i;
  }
}

// --callback-from: the callbacks of both families come from the address named.
TEST_F(WhsimTest, CallbacksPostedFromTheAddressNamed) {
  StartSim({"--callback-from", "127.0.0.2"});
  auto c = Client(sim_.ipAddress());
  const std::string notify[] = {ipNotify_, pipeNotify_};
  // These prefixes end at the bracket, because the sending port is not known beforehand.
  const char* want[] = {"ip:127.0.0.2[", "ip.pipe:127.0.0.2["};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(notify[i]);
    uint32_t handle = Create(*c, kOpCreateV610, 40 + i, notify[i]);
    EXPECT_EQ(Send(*c, handle, 0, 1, true).status, 0u);
    auto cbs = sink_.WaitFor(i + 1, kReplyWaitMs);
    ASSERT_EQ(cbs.size(), size_t(i + 1));
    EXPECT_EQ(cbs.back().req.clientRequestHandle, uint32_t(40 + i));
    EXPECT_EQ(cbs.back().peer.rfind(want[i], 0), 0u) << cbs.back().peer;
  }
}

// A callback to a notify address where nobody listens is recorded with its failure.
TEST_F(WhsimTest, UnreachableNotifyAddressRecorded) {
  StartSim({"--callback-timeout-ms", "1000"});
  auto c = Client(sim_.pipeAddress());
  // Nothing listens on port 1 of the loopback: the connection is refused.
  uint32_t handle = Create(*c, kOpCreateV610, 5, "ip.pipe:127.0.0.1[1]");
  EXPECT_EQ(Send(*c, handle, 0, 1, true).status, 0u);
  Db db(db_);
  ASSERT_EQ(db.IntWhenEqual("SELECT COUNT(*) FROM callbacks", 1), 1);
  EXPECT_NE(db.Int("SELECT rpc_status FROM callbacks"), 0);
}

TEST_F(WhsimTest, StopsBySignalOrAfterItsSeconds) {
  StartSim({"--seconds", "1"});
  int status = sim_.Wait(30000);
  // A Wait that timed out returns -1, which WIFEXITED does not take for a normal exit, so this
  // line catches that too.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Wait reaped the first child and cleared its pid, so sim_ can start another one on the same
  // database.
  StartSim();
  status = sim_.Stop();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(WhsimTest, BadCommandLineEndsWithUsageStatus) {
  std::string why;
  // This fault names an action the simulator is expected to refuse; the second command line has no
  // --db. Start fails because no ready line comes, and it stops and reaps the child before it
  // returns, so sim_ can be used again.
  EXPECT_FALSE(sim_.Start(WHSIM_BINARY, {"--db", db_, "--fault", "send:explode"}, &why));
  EXPECT_FALSE(sim_.Start(WHSIM_BINARY, {"--listen", "ip:127.0.0.1[0]"}, &why));
}

// Registration with a location broker (served in this process) for every endpoint, removed
// when the simulator stops.
TEST_F(WhsimTest, RegistersWithTheLocationBroker) {
  uint32_t st = 0;
  // The broker is served by the listener that sink_ opened in SetUp, which is why ipNotify_ also
  // works as the --lb address.
  hostfw_lb_server_register(&st);
  ASSERT_EQ(st, 0u);
  // The broker's entries belong to the process and not to the fixture, so they are cleared here
  // and at the end.
  hostfw_lb_server_clear();
  StartSim({"--lb", ipNotify_, "--annotation", "Test_Proxy"});

  socket_addr_t loc{};
  uint32_t locLen = sizeof loc;
  socket__from_name(0, ipNotify_.c_str(), static_cast<uint32_t>(ipNotify_.size()), 0, &loc,
                    &locLen, &st);
  ASSERT_EQ(st, 0u);
  auto lookup = [&](std::vector<std::string>* found) {
    lb_entry_handle_t entry = 0;
    uint32_t n = 0;
    lb_entry_t results[10];
    uint32_t lst = 0;
    // The nil UUIDs stand for any object and any type, so the interface and the annotation select
    // the entries.
    lb__lookup_range(&uuid__nil, &uuid__nil, &kServerIfSpec.id, "Test_Proxy", &loc, locLen,
                     &entry, 10, &n, results, &lst);
    for (uint32_t i = 0; lst == 0 && i < n; ++i) {
      char name[64];
      uint32_t nameLen = sizeof name, port = 0, s2 = 0;
      socket__to_numeric_name(&results[i].saddr, results[i].saddr_len, name, &nameLen, &port, &s2);
      found->push_back(std::string(name, nameLen) + "[" + std::to_string(port) + "]");
    }
    return lst;
  };
  std::vector<std::string> found;
  ASSERT_EQ(lookup(&found), 0u);
  std::sort(found.begin(), found.end());
  std::vector<std::string> want = {sim_.ipAddress(), sim_.pipeAddress()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(found, want);

  EXPECT_EQ(sim_.Stop(), 0);
  found.clear();
  // The status is not checked, because a lookup that finds nothing may report one; an empty list
  // is enough.
  lookup(&found);
  EXPECT_TRUE(found.empty());
  hostfw_lb_server_clear();
}

// The same with the broker tool as its own process.
TEST_F(WhsimTest, RegistersWithTheBrokerTool) {
#ifndef LBROKER_BINARY
  GTEST_SKIP() << "zwx_lbroker is not built";
#else
  WhsimProcess broker("LBROKER READY ");
  std::string why;
  ASSERT_TRUE(broker.Start(LBROKER_BINARY, {"--listen", "ip:127.0.0.1[0]"}, &why)) << why;
  StartSim({"--lb", broker.ipAddress()});
  socket_addr_t loc{};
  uint32_t locLen = sizeof loc, st = 0;
  const std::string& where = broker.ipAddress();
  socket__from_name(0, where.c_str(), static_cast<uint32_t>(where.size()), 0, &loc, &locLen, &st);
  ASSERT_EQ(st, 0u);
  lb_entry_handle_t entry = 0;
  uint32_t n = 0;
  lb_entry_t results[10];
  // StartSim passed no --annotation, so this is the text the simulator registers by default.
  lb__lookup_range(&uuid__nil, &uuid__nil, &kServerIfSpec.id, "Varnel_Warehouse_Proxy", &loc,
                   locLen, &entry, 10, &n, results, &st);
  ASSERT_EQ(st, 0u);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(sim_.Stop(), 0);
  // Zero starts the search from the beginning; the first lookup may have moved the handle on.
  entry = 0;
  lb__lookup_range(&uuid__nil, &uuid__nil, &kServerIfSpec.id, "Varnel_Warehouse_Proxy", &loc,
                   locLen, &entry, 10, &n, results, &st);
  // Both an error status and an empty result count as removed.
  EXPECT_TRUE(st != 0 || n == 0) << std::hex << st << " " << n;
  // The broker has to outlive the simulator, whose entries are removed while it stops.
  broker.Stop();
#endif
}

}  // namespace
}  // namespace whsim
