// The simulated warehouse proxy: serves ZWX_EXPORT_SERVER_v100 operations 1-5 through the
// runtime's listener, keeps the export requests, stores what it receives in the database
// and has the final status of each request posted back once its last buffer commits.
//
// Statuses it answers with (the status word of a reply; the function result stays 0):
//   1  create with a row length of 0
//   22 a buffer whose length is not rows x row length, or a request over 64 MiB
//   56 a buffer for a request that is unknown or already ended
//   219 the database refused a write
// A request it cannot decode is answered with the fault 0x1C000007; operation 5 at a server
// level below 610 with the fault of an operation out of range; operation 0 is rejected by the
// runtime (operation out of range) without reaching the server.
// A destroy of an unknown or ended request succeeds (and is noted in the calls table).
//
// Calls run in parallel on the listener's threads: the request table is locked only to find
// or change an entry, each request has a lock of its own for its buffers (so that they are
// stored in order), and the database serialises its own writes. A request leaves the table
// when its last buffer commits or it is destroyed. Traces that callers can provoke at will
// (undecodable calls, refused buffers) are rate-limited.
#ifndef WHSIM_EXPORT_SERVER_H
#define WHSIM_EXPORT_SERVER_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "callback_poster.h"
#include "export_records.h"
#include "ncs_rpc.h"
#include "sim_config.h"
#include "sim_store.h"

namespace whsim {

constexpr uint32_t kStatusInvalidParameter = 1;
constexpr uint32_t kStatusBadLength = 22;
constexpr uint32_t kStatusBadHandle = 56;
constexpr uint32_t kStatusDbError = 219;
constexpr uint64_t kMaxRequestBytes = 64ull << 20;

class ExportServer {
 public:
  ExportServer(const SimConfig& cfg, SimStore* store);
  ~ExportServer();
  ExportServer(const ExportServer&) = delete;
  ExportServer& operator=(const ExportServer&) = delete;

  // Registers the interface (one server per process) and starts the callback worker.
  bool Start(std::string* why);
  // Releases held calls and stops the callback worker; call after the listener stopped
  // taking calls, or before, in which case held calls end with a fault.
  void Stop();

  // One call, from the operation's server stub.
  void Serve(uint16_t op, handle_t h, const uint8_t* request, uint32_t requestLen,
             uint8_t* replyArea, uint32_t replyMax, uint32_t senderDrep, uint8_t** reply,
             uint32_t* replyLen, int* mustFree, uint32_t* st);

 private:
  struct Request {
    std::mutex mu;  // serialises this request's buffers and its end
    int64_t id = 0;
    uint32_t clientHandle = 0;
    std::string notify;
    uint16_t rowLength = 0;
    bool finished = false;
    bool destroyed = false;
    uint32_t buffers = 0;
    uint64_t bytes = 0;
    std::vector<StoredRow> rows;
  };

  struct Outcome {
    std::vector<uint8_t> reply;
    uint32_t fault = 0;  // non-zero: answer with a fault PDU
    CallRecord call;
  };

  void ApplyFault(uint16_t op, const FaultRule& rule, Outcome* out);
  void Hold();
  std::shared_ptr<Request> Find(uint32_t handle);
  void Forget(uint32_t handle, const Request* r);
  void ServeCreate(uint16_t op, const CreateRequest& req, Outcome* out);
  void ServeSend(const SendDataRequest& req, Outcome* out);
  void ServeDestroy(uint32_t handle, Outcome* out);
  void ServeQuery(Outcome* out);
  void Finish(Request* r, Outcome* out);
  void FunctionError(uint16_t op, uint32_t status, const std::string& detail, Outcome* out);

  SimConfig cfg_;
  SimStore* store_;
  CallbackPoster poster_;

  std::mutex mu_;  // requests_ and calls_ only; never held across a database write
  std::map<uint32_t, std::shared_ptr<Request>> requests_;
  uint32_t calls_[6] = {};

  std::mutex holdMu_;
  std::condition_variable holdCv_;
  bool stopping_ = false;
};

}  // namespace whsim

#endif
