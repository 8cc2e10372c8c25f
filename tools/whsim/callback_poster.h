// Posts the final status of export requests to their notify addresses through
// ZWX_PostStatus, on a worker thread of its own, each at its due time. A callback whose
// target does not answer ends with the runtime's status after the call time-out; the result
// of every attempt goes into the database. Callbacks still pending at Stop are dropped.
#ifndef WHSIM_CALLBACK_POSTER_H
#define WHSIM_CALLBACK_POSTER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_store.h"

namespace whsim {

struct CallbackJob {
  std::chrono::steady_clock::time_point due;
  int64_t requestId = 0;
  uint32_t clientHandle = 0;
  std::string notify;
  uint32_t routeStatus = 0;
  int attempt = 1;
  uint32_t infoFlags = 0;  // non-zero: a server-information callback carrying text
  std::string text;
};

class CallbackPoster {
 public:
  // drep: representation word the callbacks are written in; fromIp: local IPv4 address they
  // are posted from ("" for any).
  CallbackPoster(SimStore* store, uint32_t callTimeoutMs, uint32_t drep,
                 std::string fromIp = std::string());
  ~CallbackPoster();
  CallbackPoster(const CallbackPoster&) = delete;
  CallbackPoster& operator=(const CallbackPoster&) = delete;

  void Start();
  void Stop();
  void Enqueue(const CallbackJob& job);

 private:
  void Run();
  void Post(const CallbackJob& job);

  SimStore* store_;
  uint32_t callTimeoutMs_;
  uint32_t drep_;
  std::string fromIp_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CallbackJob> jobs_;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace whsim

#endif
