// Test side of the simulator: a client of ZWX_EXPORT_SERVER_v100 built from the record
// layouts, a receiver of ZWX_PostStatus callbacks served by this process's listener, and
// the simulator run as a child process. For the simulator's own tests and for end-to-end
// tests of the library that need a warehouse proxy.
#ifndef WHSIM_WHSIM_CLIENT_H
#define WHSIM_WHSIM_CLIENT_H

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "export_records.h"
#include "ncs_rpc.h"

namespace whsim {

// The outcome of one client call: st is the runtime's status (0, a fault's status, or a
// transport failure); when st is 0, decoded tells whether the reply had its layout.
struct ClientResult {
  uint32_t st = 0;
  bool decoded = false;
  uint32_t replyDrep = 0;  // the replier's representation word
  std::string why;
  bool ok() const { return st == 0 && decoded; }
};

// Names and route parameters of a create request (the strings after the notify address).
struct ExportNames {
  std::string originNode = "NODE1";
  std::string application = "APPL1";
  std::string object = "OBJECT1";
  std::string table = "TABLE1";
  std::string route[8] = {"DSN1", "USER1", "", "TABLE1", "OBJECT1", "0", "", ""};
};

// A create request as the library fills it for op (kOpCreateV610 or kOpCreateV101):
// V610 strings origin node, notify, "", application, object, table, r1-r8; V101 origin node,
// notify, "", "", object, r1-r8; then the property list and an empty string.
CreateRequest MakeCreateRequest(uint16_t op, uint32_t clientHandle, const std::string& notify,
                                uint16_t rowLength, uint16_t numColumns,
                                const std::vector<PropertyRecord>& properties,
                                const ExportNames& names = ExportNames());
PropertyRecord MakeProperty(const std::string& propName, const std::string& colName,
                            uint16_t dsDataType, uint16_t dataLen);

class WhsimClient {
 public:
  // address: "ip:127.0.0.1[port]" or "ip.pipe:127.0.0.1[port]".
  explicit WhsimClient(const std::string& address);
  ~WhsimClient();
  WhsimClient(const WhsimClient&) = delete;
  WhsimClient& operator=(const WhsimClient&) = delete;

  uint32_t bindStatus() const { return bindSt_; }
  // Resend interval and call time-out of this client's calls (milliseconds).
  void SetTimeouts(uint32_t resendMs, uint32_t timeoutMs);
  // Representation word of this client's requests (for big-endian or EBCDIC senders).
  void SetDrep(uint32_t drep);

  ClientResult QueryServerInfo(ServerInfoReply* reply);
  ClientResult Create(uint16_t op, const CreateRequest& req, CreateReply* reply);
  ClientResult SendData(const SendDataRequest& req, StatusReply* reply);
  ClientResult Destroy(uint32_t serverHandle, StatusReply* reply);
  // Any body for any operation; the reply undecoded.
  ClientResult Raw(uint16_t op, const std::vector<uint8_t>& body, std::vector<uint8_t>* reply);

 private:
  handle_t h_ = nullptr;
  uint32_t bindSt_ = 0;
  uint32_t drep_;
};

// A ZWX_PostStatus received by CallbackSink.
struct ReceivedCallback {
  PostStatusRequest req;
  uint32_t drep = 0;
  std::string peer;
};

// Registers ZWX_EXPORT_CALLBACK_v100 in this process and serves it through the host's
// listener; every callback is answered with status 0 and function result 0 and kept. One
// sink per process at a time.
class CallbackSink {
 public:
  CallbackSink() = default;
  ~CallbackSink();
  CallbackSink(const CallbackSink&) = delete;
  CallbackSink& operator=(const CallbackSink&) = delete;

  // Listens on addresses (hostfw_rpc_listen); *bound receives the endpoints opened.
  bool Start(const std::string& addresses, std::string* bound, std::string* why);
  void Stop();
  // Waits until at least n callbacks arrived or timeoutMs passed; returns those received.
  std::vector<ReceivedCallback> WaitFor(size_t n, uint32_t timeoutMs);
  std::vector<ReceivedCallback> Received();

  void Deliver(const ReceivedCallback& cb);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ReceivedCallback> received_;
  bool started_ = false;
};

// zwx_whsim as a child process. Start waits (bounded) for its READY line. Another peer that
// prints its bound addresses the same way (such as the location broker, "LBROKER READY ")
// can be run by naming its prefix.
class WhsimProcess {
 public:
  explicit WhsimProcess(std::string readyPrefix = "WHSIM READY ")
      : readyPrefix_(std::move(readyPrefix)) {}
  ~WhsimProcess();
  WhsimProcess(const WhsimProcess&) = delete;
  WhsimProcess& operator=(const WhsimProcess&) = delete;

  // The binary from ZWX_WHSIM_BINARY, else ZWX_BUILD_DIR/tools/whsim/zwx_whsim.
  static std::string DefaultBinary();

  bool Start(const std::string& binary, const std::vector<std::string>& args, std::string* why,
             uint32_t readyTimeoutMs = 20000);
  // SIGTERM, then SIGKILL when it has not ended within timeoutMs; returns the wait status
  // (-1 when nothing ran).
  int Stop(uint32_t timeoutMs = 10000);
  // Waits for the process to end by itself; its wait status, or -1 when it still runs
  // after timeoutMs (it is then left running).
  int Wait(uint32_t timeoutMs);

  pid_t pid() const { return pid_; }
  const std::string& bound() const { return bound_; }    // the whole READY list
  const std::string& ipAddress() const { return ip_; }   // "ip:127.0.0.1[p]" or ""
  const std::string& pipeAddress() const { return pipe_; }

 private:
  std::string readyPrefix_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string bound_;
  std::string ip_;
  std::string pipe_;
};

}  // namespace whsim

#endif
