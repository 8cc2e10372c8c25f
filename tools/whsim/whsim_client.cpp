/*
 * Builds create requests for the tests, sends them and the other calls to the simulator, receives
 * its status callbacks and runs it as a child process. A client call encodes its body in the
 * client's representation, goes through Raw, and is decoded in the replier's. Callbacks take the
 * other direction: the stub on this process's listener finds the registered sink, and Deliver
 * hands the record, under a mutex, to threads blocked in WaitFor. The process part reads the
 * child's standard output up to its ready line, which holds the addresses that clients bind to.
 */
#include "whsim_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "rpc_call.h"

namespace whsim {

PropertyRecord MakeProperty(const std::string& propName, const std::string& colName,
                            uint16_t dsDataType, uint16_t dataLen) {
  PropertyRecord p;
  p.dsDataType = dsDataType;
  p.dataLen = dataLen;
  // The lengths below are taken after the cut, so they match the text that is sent even when a
  // name is longer than its field.
  p.propName = propName.substr(0, kPropNameSize);
  p.colName = colName.substr(0, kColNameSize);
  p.propNameLen = static_cast<uint16_t>(p.propName.size());
  p.colNameLen = static_cast<uint16_t>(p.colName.size());
  return p;
}

CreateRequest MakeCreateRequest(uint16_t op, uint32_t clientHandle, const std::string& notify,
                                uint16_t rowLength, uint16_t numColumns,
                                const std::vector<PropertyRecord>& properties,
                                const ExportNames& names) {
  CreateRequest req;
  req.clientRequestHandle = clientHandle;
  req.exportType = 2;
  req.exportFormat = 2;
  req.numColumns = numColumns;
  req.rowLength = rowLength;
  bool v610 = op == kOpCreateV610;
  std::vector<std::string> s = {names.originNode, notify, ""};
  if (v610) {
    // Eight route strings follow in both layouts, so V610 carries 3 + 3 + 8 = 14 strings and V101
    // 3 + 2 + 8 = 13. A string is known by its position, so an empty one must still be sent.
    s.insert(s.end(), {names.application, names.object, names.table});
  } else {
    s.insert(s.end(), {"", names.object});
  }
  for (const std::string& r : names.route) s.push_back(r);
  for (const std::string& t : s) req.strings.push_back(MakeVarChar(t));
  req.properties = properties;
  if (!v610) {
    // Works on the request's own copy, so the caller's list keeps its column names.
    for (PropertyRecord& p : req.properties) {
      p.colNameLen = 0;
      p.colName.clear();
    }
  }
  req.listMax = static_cast<uint16_t>(properties.size());
  req.listLastIndex = static_cast<uint32_t>(properties.size()) - 1;
  req.last = MakeVarChar("");
  return req;
}

// ---- WhsimClient --------------------------------------------------------------------

WhsimClient::WhsimClient(const std::string& address) : drep_(kLocalDrep) {
  h_ = BindText(address, &bindSt_);
}

WhsimClient::~WhsimClient() {
  if (h_ != nullptr) {
    uint32_t st = 0;
    rpc__free_handle(h_, &st);
  }
}

void WhsimClient::SetTimeouts(uint32_t resendMs, uint32_t timeoutMs) {
  if (h_ != nullptr) hostfw_rpc_set_timeouts(h_, resendMs, timeoutMs);
}

void WhsimClient::SetDrep(uint32_t drep) {
  // The body encoders use drep_ and the handle announces the representation to the server, so both
  // must change together, or the server would convert integers and strings wrongly.
  drep_ = drep;
  if (h_ != nullptr) hostfw_rpc_set_drep(h_, drep);
}

ClientResult WhsimClient::Raw(uint16_t op, const std::vector<uint8_t>& body,
                              std::vector<uint8_t>* reply) {
  ClientResult res;
  if (h_ == nullptr) {
    // A null handle must not come back as st 0, which would read as a delivered call, hence the
    // fallback when the bind left no status.
    res.st = bindSt_ != 0 ? bindSt_ : RPC_S_BAD_HANDLE;
    return res;
  }
  CallOutcome out = CallRpc(h_, &kServerIfSpec, op, body);
  res.st = out.st;
  res.decoded = out.st == 0;
  res.replyDrep = out.replyDrep;
  if (reply) *reply = out.reply;
  return res;
}

namespace {

// Shared path of the typed calls. When the call itself fails, *reply is left as the caller made
// it; otherwise the decoder gets the reply's own representation word, which may differ from the
// request's.
template <typename Reply, typename Decode>
ClientResult Call(WhsimClient* c, uint16_t op, const RecordWriter& w, Reply* reply,
                  Decode decode) {
  std::vector<uint8_t> bytes;
  ClientResult res = c->Raw(op, w.data(), &bytes);
  if (res.st != 0) {
    res.decoded = false;
    return res;
  }
  res.decoded = decode(bytes, res.replyDrep, reply, &res.why);
  return res;
}

}  // namespace

ClientResult WhsimClient::QueryServerInfo(ServerInfoReply* reply) {
  RecordWriter w(drep_);
  EncodeQueryRequest(w, MakeVarChar(""));
  return Call(this, kOpQueryServerInfo, w, reply,
              [](const std::vector<uint8_t>& b, uint32_t d, ServerInfoReply* r, std::string* why) {
                // The 1 is the room offered for the text, terminator included, so an empty text
                // fits and "WPROXY" makes decoding fail; such a reply has to be fetched with Raw.
                return DecodeServerInfoReply(b.data(), b.size(), d, 1, r, why);
              });
}

ClientResult WhsimClient::Create(uint16_t op, const CreateRequest& req, CreateReply* reply) {
  RecordWriter w(drep_);
  EncodeCreateRequest(w, op, req);
  return Call(this, op, w, reply,
              [](const std::vector<uint8_t>& b, uint32_t d, CreateReply* r, std::string* why) {
                return DecodeCreateReply(b.data(), b.size(), d, r, why);
              });
}

ClientResult WhsimClient::SendData(const SendDataRequest& req, StatusReply* reply) {
  RecordWriter w(drep_);
  EncodeSendDataRequest(w, req);
  return Call(this, kOpSendData, w, reply,
              [](const std::vector<uint8_t>& b, uint32_t d, StatusReply* r, std::string* why) {
                return DecodeStatusReply(b.data(), b.size(), d, r, why);
              });
}

ClientResult WhsimClient::Destroy(uint32_t serverHandle, StatusReply* reply) {
  RecordWriter w(drep_);
  EncodeDestroyRequest(w, serverHandle);
  return Call(this, kOpDestroy, w, reply,
              [](const std::vector<uint8_t>& b, uint32_t d, StatusReply* r, std::string* why) {
                return DecodeStatusReply(b.data(), b.size(), d, r, why);
              });
}

// ---- CallbackSink -------------------------------------------------------------------

namespace {

// Serves one callback and finds its sink through the manager pointer given at registration. The
// reply goes into the caller's replyArea, after a check that it fits, so no buffer changes hands
// and mustFree stays untouched.
void PostStatusStub(handle_t h, const uint8_t* request, uint32_t requestLen, uint8_t* replyArea,
                    uint32_t replyMax, uint32_t senderDrep, uint8_t** reply, uint32_t* replyLen,
                    int* /*mustFree*/, uint32_t* st) {
  uint32_t mst = 0;
  const void* mepv = rpc__inq_mgr_epv(h, &mst);
  if (mst != 0 || mepv == nullptr) {
    *st = RPC_S_SERVER_FAULT;
    return;
  }
  ReceivedCallback cb;
  std::string why;
  if (!DecodePostStatusRequest(request, requestLen, senderDrep, &cb.req, &why)) {
    *st = kFaultBadCount;
    return;
  }
  cb.drep = senderDrep;
  cb.peer = HandleAddressText(h);
  static_cast<CallbackSink*>(const_cast<void*>(mepv))->Deliver(cb);
  RecordWriter w;
  EncodeStatusReply(w, StatusReply{0, 0});
  if (w.data().size() > replyMax) {
    *st = RPC_S_BAD_ARG;
    return;
  }
  std::memcpy(replyArea, w.data().data(), w.data().size());
  *reply = replyArea;
  *replyLen = static_cast<uint32_t>(w.data().size());
  *st = 0;
}

const rpc_server_stub_t kCallbackEpv[1] = {PostStatusStub};

}  // namespace

CallbackSink::~CallbackSink() { Stop(); }

bool CallbackSink::Start(const std::string& addresses, std::string* bound, std::string* why) {
  uint32_t st = 0;
  // Registered before the listener opens, so a callback that arrives at once finds its manager.
  rpc__register_mgr(nullptr, &kCallbackIfSpec, kCallbackEpv, this, &st);
  if (st != 0) {
    *why = "callback interface registration failed, status " + std::to_string(st);
    return false;
  }
  // Set before listening so that Stop, called on a failed listen, also takes back the
  // registration.
  started_ = true;
  char text[1024] = {0};
  int rc = hostfw_rpc_listen(addresses.c_str(), text, sizeof text);
  if (rc != 0) {
    *why = "listen on \"" + addresses + "\" failed, status " + std::to_string(rc);
    Stop();
    return false;
  }
  *bound = text;
  return true;
}

void CallbackSink::Stop() {
  if (!started_) return;
  started_ = false;
  hostfw_rpc_stop();
  uint32_t st = 0;
  rpc__unregister_if(&kCallbackIfSpec, &st);
}

void CallbackSink::Deliver(const ReceivedCallback& cb) {
  {
    // The lock ends before the notify, so a woken waiter does not run straight into a held mutex.
    std::lock_guard<std::mutex> g(mu_);
    received_.push_back(cb);
  }
  cv_.notify_all();
}

// The predicate counts callbacks since the sink was built, not since this call, so a caller that
// reuses the sink passes its earlier count plus the number it expects. On a time-out the shorter
// list comes back without an error.
std::vector<ReceivedCallback> CallbackSink::WaitFor(size_t n, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return received_.size() >= n; });
  return received_;
}

std::vector<ReceivedCallback> CallbackSink::Received() {
  std::lock_guard<std::mutex> g(mu_);
  return received_;
}

// ---- WhsimProcess -------------------------------------------------------------------

namespace {

std::string FirstOfFamily(const std::string& list, const std::string& prefix) {
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    if (item.compare(0, prefix.size(), prefix) == 0) return item;
    start = end + 1;
  }
  return std::string();
}

}  // namespace

std::string WhsimProcess::DefaultBinary() {
  const char* env = std::getenv("ZWX_WHSIM_BINARY");
  if (env && *env) return env;
  const char* build = std::getenv("ZWX_BUILD_DIR");
  return std::string(build && *build ? build : ".") + "/tools/whsim/zwx_whsim";
}

WhsimProcess::~WhsimProcess() { Stop(); }

bool WhsimProcess::Start(const std::string& binary, const std::vector<std::string>& args,
                         std::string* why, uint32_t readyTimeoutMs) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the started program; dup2 in the child makes a
  // standard output copy without that flag, which survives execv.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // Everything the child needs is made before fork: after it only async-signal-safe calls.
  std::vector<std::string> argvStore = {binary};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStore) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    *why = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent. The parent then sees
    // end of file and reports wait status 127 << 8 = 32512.
    _exit(127);
  }
  // With the parent's write end open, read would never report end of file when the child dies.
  close(fds[1]);
  pid_ = pid;
  out_ = fds[0];

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(readyTimeoutMs);
  // Collects output until a newline, since a read may return part of the line. A poll that ends by
  // time-out just loops, and the check of the time left ends the wait.
  for (;;) {
    size_t nl = line.find('\n');
    if (nl != std::string::npos) {
      std::string first = line.substr(0, nl);
      if (first.compare(0, readyPrefix_.size(), readyPrefix_) == 0) {
        bound_ = first.substr(readyPrefix_.size());
        ip_ = FirstOfFamily(bound_, "ip:");
        pipe_ = FirstOfFamily(bound_, "ip.pipe:");
        return true;
      }
      *why = "unexpected first line \"" + first + "\"";
      Stop();
      return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      *why = "no READY line within " + std::to_string(readyTimeoutMs) + " ms";
      Stop();
      return false;
    }
    pollfd p{out_, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    char buf[512];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
      int status = Stop();
      *why = "simulator ended before READY (wait status " + std::to_string(status) + ")";
      return false;
    }
    line.append(buf, static_cast<size_t>(n));
    if (line.size() > 4096) {
      *why = "READY line too long";
      Stop();
      return false;
    }
  }
}

int WhsimProcess::Wait(uint32_t timeoutMs) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // The system may reuse a pid once it is reaped, so forgetting it keeps a later Stop from
      // signalling another process.
      pid_ = -1;
      if (out_ >= 0) close(out_);
      out_ = -1;
      return status;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int WhsimProcess::Stop(uint32_t timeoutMs) {
  if (pid_ <= 0) return -1;
  int status = -1;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      // SIGKILL cannot be caught, so this wait without WNOHANG ends.
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  if (out_ >= 0) close(out_);
  out_ = -1;
  return status;
}

}  // namespace whsim
