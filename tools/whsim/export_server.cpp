#include "export_server.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "rpc_call.h"
#include "trc1.h"

namespace whsim {

namespace {

TRC1__CUB_ traceUnit = TRC1_UNIT("whsim");

// Asks for the trace mask afresh on each use. Bit 0x80 gates the rate-limited refusal lines and
// 0x10 the line written for every call.
bool TraceOn(unsigned bit) { return (TRC1_Sync(&traceUnit) & bit) != 0; }

// At most one line per second for what a caller can provoke at will; the line says how many
// were left out since the last one.
class TraceLimiter {
 public:
  // Sets *more only when it returns true. If a line is due at 5000 ms, next_ moves to 6000; calls
  // at 5200 and 5900 return false and raise the count to 2, and a call at 6000 returns true with 2
  // in *more.
  bool Due(unsigned long long* more) {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t next = next_.load(std::memory_order_relaxed);
    // When several threads find a line due together, the exchange lets one of them move next_ on.
    // The others fall through and are counted.
    if (now >= next && next_.compare_exchange_strong(next, now + 1000)) {
      *more = count_.exchange(0);
      return true;
    }
    count_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }

 private:
  std::atomic<int64_t> next_{0};
  std::atomic<unsigned long long> count_{0};
};

// Two limiters, so that a flood of undecodable calls does not use up the line of a refused buffer.
TraceLimiter malformedTrace;
TraceLimiter refusedTrace;

// The operation number is the index, so the order of the names is fixed.
const char* OpName(uint16_t op) {
  static const char* const kNames[] = {"ZWX_CreateExportRequest", "ZWX_SendData",
                                       "ZWX_DestroyExportRequest", "ZWX_QueryServerInfo",
                                       "ZWX_CreateExportRequest_V101",
                                       "ZWX_CreateExportRequest_V610"};
  return op < 6 ? kNames[op] : "unknown";
}

// The manager table registered with the interface is the server itself.
template <uint16_t Op>
void Stub(handle_t h, const uint8_t* request, uint32_t requestLen, uint8_t* replyArea,
          uint32_t replyMax, uint32_t senderDrep, uint8_t** reply, uint32_t* replyLen,
          int* mustFree, uint32_t* st) {
  uint32_t mst = 0;
  // This yields the pointer that Start registered, which is the server object and not a real table
  // of functions.
  const void* mepv = rpc__inq_mgr_epv(h, &mst);
  if (mst != 0 || mepv == nullptr) {
    *st = RPC_S_SERVER_FAULT;
    return;
  }
  // The object was registered through a non-const pointer, so casting the const away is valid.
  auto* server = static_cast<ExportServer*>(const_cast<void*>(mepv));
  server->Serve(Op, h, request, requestLen, replyArea, replyMax, senderDrep, reply, replyLen,
                mustFree, st);
}

// Operation 0 is not served: the runtime rejects it (operation out of range), as a proxy
// whose table has no entry there does.
const rpc_server_stub_t kServerEpv[6] = {nullptr, Stub<1>, Stub<2>, Stub<3>, Stub<4>, Stub<5>};

std::vector<uint8_t> StatusReplyBytes(uint32_t drep, uint32_t status, uint32_t result) {
  RecordWriter w(drep);
  EncodeStatusReply(w, StatusReply{status, result});
  return w.data();
}

}  // namespace

// The store is borrowed by the server and by its poster, so it has to outlive both.
ExportServer::ExportServer(const SimConfig& cfg, SimStore* store)
    : cfg_(cfg), store_(store), poster_(store, cfg.callbackTimeoutMs, cfg.drep, cfg.callbackFrom) {}

ExportServer::~ExportServer() { Stop(); }

// Registers before starting the worker, so a failed registration returns with no worker running.
// The listener should be opened only after this succeeds.
bool ExportServer::Start(std::string* why) {
  uint32_t st = 0;
  rpc__register_mgr(nullptr, &kServerIfSpec, kServerEpv, this, &st);
  if (st != 0) {
    char text[64];
    std::snprintf(text, sizeof text, "interface registration failed, status %08X", st);
    *why = text;
    return false;
  }
  poster_.Start();
  return true;
}

// A second call returns at once, which matters because the destructor calls this again after an
// explicit stop.
void ExportServer::Stop() {
  {
    std::lock_guard<std::mutex> g(holdMu_);
    if (stopping_) return;
    // Set under the mutex that Hold waits with, so a call about to wait cannot miss the
    // notification.
    stopping_ = true;
  }
  holdCv_.notify_all();
  poster_.Stop();
  uint32_t st = 0;
  rpc__unregister_if(&kServerIfSpec, &st);
}

// Waits at most noReplyMs. The predicate ignores spurious wake-ups and returns immediately when
// the server is already stopping.
void ExportServer::Hold() {
  std::unique_lock<std::mutex> lk(holdMu_);
  holdCv_.wait_for(lk, std::chrono::milliseconds(cfg_.noReplyMs), [this] { return stopping_; });
}

void ExportServer::Serve(uint16_t op, handle_t h, const uint8_t* request, uint32_t requestLen,
                         uint8_t* replyArea, uint32_t replyMax, uint32_t senderDrep,
                         uint8_t** reply, uint32_t* replyLen, int* mustFree, uint32_t* st) {
  Outcome out;
  out.call.op = op;
  out.call.peer = HandleAddressText(h);
  out.call.drep = senderDrep;
  out.call.requestLen = requestLen;
  out.call.outcome = "ok";

  bool held = false;
  {
    uint32_t nth = 0;
    {
      std::lock_guard<std::mutex> g(mu_);
      nth = op < 6 ? ++calls_[op] : 0;
    }
    std::string why;
    CreateRequest create;
    SendDataRequest send;
    VarChar text;
    uint32_t handle = 0;
    bool decoded = false;
    switch (op) {
      case kOpSendData:
        decoded = DecodeSendDataRequest(request, requestLen, senderDrep, &send, &why);
        break;
      case kOpDestroy:
        decoded = DecodeDestroyRequest(request, requestLen, senderDrep, &handle, &why);
        break;
      case kOpQueryServerInfo:
        decoded = DecodeQueryRequest(request, requestLen, senderDrep, &text, &why);
        break;
      case kOpCreateV101:
      case kOpCreateV610:
        decoded = DecodeCreateRequest(request, requestLen, senderDrep, op, &create, &why);
        break;
      default:
        why = "operation not served";
        break;
    }
    const FaultRule* rule = cfg_.FaultFor(op, nth);
    if (op == kOpCreateV610 && cfg_.level < 610) {
      out.fault = RPC_S_OP_RNG_ERROR;
      out.call.outcome = "fault";
      out.call.detail = "operation 5 not served below level 610";
    } else if (!decoded) {
      out.fault = kFaultBadCount;
      out.call.outcome = "malformed";
      out.call.detail = why;
      unsigned long long more = 0;
      if (malformedTrace.Due(&more) && TraceOn(0x80))
        TRC1_Printf(&traceUnit, "%s from %s refused: %s (%llu more since the last line)",
                    OpName(op), out.call.peer.c_str(), why.c_str(), more);
    } else if (rule != nullptr) {
      if (rule->kind == FaultKind::kNoReply) {
        held = true;
        out.call.outcome = "noreply";
        out.call.detail = "held without an answer (call " + std::to_string(nth) + ")";
      } else {
        ApplyFault(op, *rule, &out);
        out.call.detail += " (call " + std::to_string(nth) + ")";
      }
    } else {
      switch (op) {
        case kOpSendData:
          ServeSend(send, &out);
          break;
        case kOpDestroy:
          ServeDestroy(handle, &out);
          break;
        case kOpQueryServerInfo:
          ServeQuery(&out);
          break;
        default:
          ServeCreate(op, create, &out);
          break;
      }
    }
  }
  if (!store_->InsertCall(out.call)) {
    TRC1_Printf(&traceUnit, "database: %s", store_->lastError().c_str());
  }
  if (TraceOn(0x10)) {
    TRC1_Printf(&traceUnit, "%s from %s: %s status %u result %u fault %08X %s", OpName(op),
                out.call.peer.c_str(), out.call.outcome.c_str(), out.call.status,
                out.call.result, out.fault, out.call.detail.c_str());
  }
  if (held) {
    Hold();
    // The caller has given up by now; whatever goes back is a late fault it drops.
    *st = RPC_S_SERVER_FAULT;
    return;
  }
  if (out.fault != 0) {
    *st = out.fault;
    return;
  }
  hostfw_rpc_set_drep(h, cfg_.drep);
  if (out.reply.size() <= replyMax) {
    std::memcpy(replyArea, out.reply.data(), out.reply.size());
    *reply = replyArea;
  } else {
    uint8_t* pkt = rpc__alloc_pkt(static_cast<uint32_t>(out.reply.size()));
    if (pkt == nullptr) {
      *st = RPC_S_NO_MEMORY;
      return;
    }
    std::memcpy(pkt, out.reply.data(), out.reply.size());
    *reply = pkt;
    *mustFree = 1;
  }
  *replyLen = static_cast<uint32_t>(out.reply.size());
  *st = 0;
}

// Builds the answer without running the operation, so no request is created, stored or ended. An
// injected create reply therefore carries server handle 0. Injected text reaches only the
// server-info reply; other operations then answer with status and result 0.
void ExportServer::ApplyFault(uint16_t op, const FaultRule& rule, Outcome* out) {
  uint32_t status = rule.kind == FaultKind::kStatus ? rule.value : 0;
  uint32_t result = rule.kind == FaultKind::kResult ? rule.value : 0;
  out->call.status = status;
  out->call.result = result;
  switch (rule.kind) {
    case FaultKind::kFault:
      out->fault = rule.value;
      out->call.outcome = "fault";
      out->call.detail = "injected fault";
      return;
    case FaultKind::kStatus:
      out->call.outcome = "function_error";
      out->call.detail = "injected status";
      break;
    case FaultKind::kResult:
      out->call.outcome = "result_error";
      out->call.detail = "injected function result";
      break;
    case FaultKind::kText:
      out->call.detail = "injected reply text";
      break;
    // Serve handles this kind itself by holding the call.
    case FaultKind::kNoReply:
      return;
  }
  RecordWriter w(cfg_.drep);
  if (op == kOpQueryServerInfo) {
    ServerInfoReply r;
    r.level = static_cast<uint16_t>(cfg_.level);
    r.text = MakeVarChar(rule.kind == FaultKind::kText ? rule.text : "");
    r.status = status;
    r.result = result;
    EncodeServerInfoReply(w, r);
  } else if (op == kOpCreateV101 || op == kOpCreateV610) {
    EncodeCreateReply(w, CreateReply{0, status, result});
  } else {
    EncodeStatusReply(w, StatusReply{status, result});
  }
  out->reply = w.data();
}

// Refuses a call with an ordinary reply that carries a status, not with a fault. A refused create
// returns handle 0.
void ExportServer::FunctionError(uint16_t op, uint32_t status, const std::string& detail,
                                 Outcome* out) {
  out->call.outcome = "function_error";
  out->call.status = status;
  out->call.detail = detail;
  RecordWriter w(cfg_.drep);
  if (op == kOpCreateV101 || op == kOpCreateV610) {
    EncodeCreateReply(w, CreateReply{0, status, 0});
  } else {
    EncodeStatusReply(w, StatusReply{status, 0});
  }
  out->reply = w.data();
  unsigned long long more = 0;
  if (refusedTrace.Due(&more) && TraceOn(0x80))
    TRC1_Printf(&traceUnit, "%s from %s: status %u, %s (%llu more since the last line)",
                OpName(op), out->call.peer.c_str(), status, detail.c_str(), more);
}

void ExportServer::ServeQuery(Outcome* out) {
  ServerInfoReply r;
  r.level = static_cast<uint16_t>(cfg_.level);
  // An empty text still travels as one NUL, so it fits the smallest useful offer of 1.
  r.text = MakeVarChar("");
  RecordWriter w(cfg_.drep);
  EncodeServerInfoReply(w, r);
  out->reply = w.data();
  out->call.detail = "level " + std::to_string(cfg_.level);
}

// The returned shared_ptr keeps the request alive even if another thread forgets it meanwhile. The
// request may also end before the caller gets its lock, so callers check finished and destroyed
// after locking.
std::shared_ptr<ExportServer::Request> ExportServer::Find(uint32_t handle) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = requests_.find(handle);
  return it != requests_.end() ? it->second : nullptr;
}

void ExportServer::Forget(uint32_t handle, const Request* r) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = requests_.find(handle);
  // Comparing the pointer makes sure that only the caller's own request is removed, not another
  // one under the same handle.
  if (it != requests_.end() && it->second.get() == r) requests_.erase(it);
}

void ExportServer::ServeCreate(uint16_t op, const CreateRequest& req, Outcome* out) {
  if (req.rowLength == 0) {
    FunctionError(op, kStatusInvalidParameter, "row length 0", out);
    return;
  }
  int64_t id = 0;
  // The row id doubles as the 32-bit handle, so it must fit, and 0 is excluded because failed
  // creates reply with it.
  if (!store_->InsertRequest(op, cfg_.level, out->call.peer, req, &id) || id <= 0 ||
      id > 0xFFFFFFFFll) {
    FunctionError(op, kStatusDbError, "database: " + store_->lastError(), out);
    return;
  }
  auto r = std::make_shared<Request>();
  r->id = id;
  r->clientHandle = req.clientRequestHandle;
  // The second string is the address the callbacks go to; it stays empty if the request has fewer
  // strings.
  r->notify = req.strings.size() > 1 ? req.strings[1].text : std::string();
  r->rowLength = req.rowLength;
  uint32_t handle = static_cast<uint32_t>(id);
  {
    std::lock_guard<std::mutex> g(mu_);
    // Entered before the reply is built, so the client's first buffer finds the request.
    requests_[handle] = r;
  }
  out->call.requestId = id;
  RecordWriter w(cfg_.drep);
  EncodeCreateReply(w, CreateReply{handle, 0, 0});
  out->reply = w.data();
}

void ExportServer::ServeSend(const SendDataRequest& req, Outcome* out) {
  std::shared_ptr<Request> found = Find(req.serverHandle());
  if (!found) {
    FunctionError(kOpSendData, kStatusBadHandle,
                  "unknown or ended server handle " + std::to_string(req.serverHandle()), out);
    return;
  }
  Request& r = *found;
  // Declared after found, so the lock is released first on return. That matters once Forget has
  // dropped the table's reference: found may then own the request and the mutex in it.
  std::lock_guard<std::mutex> g(r.mu);
  out->call.requestId = r.id;
  if (r.finished || r.destroyed) {
    FunctionError(kOpSendData, kStatusBadHandle, "request already ended", out);
    return;
  }
  // Multiplied in 64 bits so that a large row count cannot wrap. Three rows of 20 need exactly 60
  // bytes, and zero rows with no data pass, which lets an empty last buffer end the request.
  uint64_t expect = uint64_t{req.rows()} * r.rowLength;
  if (expect != req.data.size()) {
    FunctionError(kOpSendData, kStatusBadLength,
                  std::to_string(req.rows()) + " rows of " + std::to_string(r.rowLength) +
                      " bytes in a buffer of " + std::to_string(req.data.size()),
                  out);
    return;
  }
  // Exactly 64 MiB is still accepted. A refusal here changes nothing in the request, so it stays
  // open.
  if (r.bytes + req.data.size() > kMaxRequestBytes) {
    FunctionError(kOpSendData, kStatusBadLength, "request over 64 MiB", out);
    return;
  }
  // Stored in r.buffers only after the insert succeeds, so a failed write leaves no gap and the
  // next attempt gets the same number.
  uint32_t seq = r.buffers + 1;
  if (!store_->InsertBuffer(r.id, seq, req)) {
    FunctionError(kOpSendData, kStatusDbError, "database: " + store_->lastError(), out);
    return;
  }
  r.buffers = seq;
  r.bytes += req.data.size();
  for (uint32_t i = 0; i < req.rows(); ++i) {
    StoredRow row;
    row.bufferSeq = seq;
    row.rowInBuffer = i + 1;
    // Buffers of three 20-byte rows are cut at 0, 20 and 40. The length check above keeps each cut
    // inside the data.
    row.data = req.data.substr(size_t{i} * r.rowLength, r.rowLength);
    r.rows.push_back(std::move(row));
  }
  if (req.last()) {
    Finish(&r, out);
    Forget(req.serverHandle(), &r);  // its destroy finds it ended in the database
  }
  // Acknowledges the buffer only. Even when the final status is an error the reply says 0, and the
  // callback brings the real result.
  out->reply = StatusReplyBytes(cfg_.drep, 0, 0);
}

// Ends the request; the caller holds its lock. With a non-zero configured status the rows are
// withheld and the request is stored as failed.
void ExportServer::Finish(Request* r, Outcome* out) {
  uint32_t final = cfg_.finalStatus;
  std::vector<StoredRow> none;
  const std::vector<StoredRow>& rows = final == 0 ? r->rows : none;
  if (!store_->FinishRequest(r->id, rows, 1, final == 0 ? "committed" : "failed", final,
                             r->buffers, r->bytes)) {
    TRC1_Printf(&traceUnit, "request %lld not committed: %s", static_cast<long long>(r->id),
                store_->lastError().c_str());
    // The commit failed, so the request is marked failed without rows and the callback reports 219
    // in place of the configured status.
    final = kStatusDbError;
    store_->FinishRequest(r->id, none, 1, "failed", final, r->buffers, r->bytes);
  }
  r->finished = true;
  r->rows.clear();
  // clear() alone keeps the capacity, and up to 64 MiB of rows may have been gathered.
  r->rows.shrink_to_fit();
  out->call.detail = "last buffer, final status " + std::to_string(final);
  if (cfg_.callbackNone) return;
  CallbackJob job;
  job.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg_.callbackDelayMs);
  job.requestId = r->id;
  job.clientHandle = r->clientHandle;
  job.notify = r->notify;
  if (cfg_.callbackInfo) {
    // Copied before routeStatus is set, so the informational job does not carry the final status.
    // It is queued ahead of the final one with the same due time.
    CallbackJob info = job;
    info.infoFlags = 0x80000000u;
    info.text = cfg_.callbackInfoText;
    poster_.Enqueue(info);
  }
  job.routeStatus = final;
  poster_.Enqueue(job);
  if (cfg_.callbackDuplicate) {
    job.attempt = 2;
    poster_.Enqueue(job);
  }
}

void ExportServer::ServeDestroy(uint32_t handle, Outcome* out) {
  // Set first because every path below answers with success; they differ only in what the call
  // record says.
  out->reply = StatusReplyBytes(cfg_.drep, 0, 0);
  std::shared_ptr<Request> found = Find(handle);
  if (!found) {
    // A request that has left the table is looked up in the database: 1 means it was found ended,
    // a negative value a database error, and anything else an unknown handle.
    int ended = store_->DestroyEnded(handle);
    if (ended == 1) {
      out->call.requestId = handle;
    } else {
      out->call.detail = ended < 0 ? "database: " + store_->lastError()
                                   : "unknown server handle " + std::to_string(handle);
    }
    return;
  }
  Request& r = *found;
  std::lock_guard<std::mutex> g(r.mu);
  out->call.requestId = r.id;
  if (r.destroyed || r.finished) {
    // Ended meanwhile by a last buffer on another thread.
    if (store_->DestroyEnded(r.id) != 1) out->call.detail = "already destroyed";
    return;
  }
  // A buffer call that found the request earlier and waits for its lock sees this flag and is
  // refused. No callback is queued on this path.
  r.destroyed = true;
  store_->SetState(r.id, "abandoned");
  r.rows.clear();
  out->call.detail = "destroyed before its last buffer";
  Forget(handle, &r);
}

}  // namespace whsim
