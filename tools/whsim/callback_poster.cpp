/*
 * Keeps pending callbacks in a vector and lets one worker thread post them, earliest due time
 * first. Enqueue and Stop change the shared queue and flag under mu_ and wake the worker through
 * cv_; Run picks a job and hands it to Post with the mutex released, so a slow target delays later
 * callbacks but not callers of Enqueue. Post encodes the job, makes the RPC call, decodes the
 * reply and stores one record of the outcome. stop_ is not reset, so a poster cannot be started
 * again after Stop.
 */
#include "callback_poster.h"

#include <algorithm>
#include <utility>

#include "export_records.h"
#include "ncs_rpc.h"
#include "rpc_call.h"
#include "trc1.h"

namespace whsim {

namespace {
TRC1__CUB_ traceUnit = TRC1_UNIT("whsimcb");
}

CallbackPoster::CallbackPoster(SimStore* store, uint32_t callTimeoutMs, uint32_t drep,
                               std::string fromIp)
    : store_(store), callTimeoutMs_(callTimeoutMs), drep_(drep), fromIp_(std::move(fromIp)) {}

// Joins the worker before the members it uses go away; destroying a joinable std::thread would end
// the process. Stopping twice is harmless, since the second call finds nothing to join.
CallbackPoster::~CallbackPoster() { Stop(); }

void CallbackPoster::Start() { worker_ = std::thread([this] { Run(); }); }

void CallbackPoster::Stop() {
  {
    // Set under the mutex so the worker cannot test stop_, miss the notification and then sleep
    // on.
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  std::lock_guard<std::mutex> g(mu_);
  for (const CallbackJob& job : jobs_) {
    TRC1_Printf(&traceUnit, "callback for request %lld dropped at stop",
                static_cast<long long>(job.requestId));
  }
  jobs_.clear();
}

void CallbackPoster::Enqueue(const CallbackJob& job) {
  {
    std::lock_guard<std::mutex> g(mu_);
    jobs_.push_back(job);
  }
  // Wakes the worker even if it is already waiting for a later job, so that it picks the earliest
  // again: a job due in 3 s overtakes one due in 10 s.
  cv_.notify_all();
}

void CallbackPoster::Run() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_) {
    if (jobs_.empty()) {
      cv_.wait(lk);
      continue;
    }
    // Among equal due times min_element returns the first, so those jobs go out in the order they
    // were queued.
    auto first = std::min_element(jobs_.begin(), jobs_.end(),
                                  [](const CallbackJob& a, const CallbackJob& b) {
                                    return a.due < b.due;
                                  });
    if (first->due > std::chrono::steady_clock::now()) {
      // A copy: jobs queued during the wait may move the vector's storage.
      const std::chrono::steady_clock::time_point due = first->due;
      cv_.wait_until(lk, due);
      continue;
    }
    // Copied and erased before unlocking, because an Enqueue during Post may invalidate the
    // iterator.
    CallbackJob job = *first;
    jobs_.erase(first);
    lk.unlock();
    Post(job);
    lk.lock();
  }
}

void CallbackPoster::Post(const CallbackJob& job) {
  CallbackRecord rec;
  rec.requestId = job.requestId;
  rec.clientHandle = job.clientHandle;
  rec.notify = job.notify;
  rec.attempt = job.attempt;
  rec.routeStatus = job.routeStatus;
  rec.infoFlags = job.infoFlags;

  PostStatusRequest req;
  req.clientRequestHandle = job.clientHandle;
  req.infoFlags = job.infoFlags;
  req.routeStatus = job.routeStatus;
  req.text = MakeVarChar(job.text);
  RecordWriter w(drep_);
  EncodePostStatusRequest(w, req);

  uint32_t st = 0;
  handle_t h = BindText(job.notify, &st);
  // A failed source address leaves h null, which skips the call while st keeps the error for the
  // record.
  if (h != nullptr && !fromIp_.empty()) {
    hostfw_rpc_set_source(h, fromIp_.c_str(), &st);
    if (st != 0) {
      uint32_t fst = 0;
      rpc__free_handle(h, &fst);
      h = nullptr;
    }
  }
  if (h != nullptr) {
    hostfw_rpc_set_timeouts(h, 0, callTimeoutMs_);
    hostfw_rpc_set_drep(h, drep_);
    CallOutcome out = CallRpc(h, &kCallbackIfSpec, 0, w.data());
    st = out.st;
    if (st == 0) {
      StatusReply reply;
      std::string why;
      // The reply is read in the representation the target answered in, which may differ from
      // drep_.
      if (DecodeStatusReply(out.reply.data(), out.reply.size(), out.replyDrep, &reply, &why)) {
        rec.outStatus = reply.status;
        rec.result = reply.result;
      } else {
        st = RPC_S_BAD_REPLY;
        TRC1_Printf(&traceUnit, "callback reply for request %lld refused: %s",
                    static_cast<long long>(job.requestId), why.c_str());
      }
    }
    uint32_t fst = 0;
    rpc__free_handle(h, &fst);
  }
  rec.rpcStatus = st;
  if (st != 0) {
    TRC1_Printf(&traceUnit, "callback for request %lld to \"%s\" failed, status %08X",
                static_cast<long long>(job.requestId), job.notify.c_str(), st);
  } else if (TRC1_Sync(&traceUnit) & 0x10) {
    TRC1_Printf(&traceUnit, "posted status %u for request %lld (client handle %u) to \"%s\"",
                job.routeStatus, static_cast<long long>(job.requestId), job.clientHandle,
                job.notify.c_str());
  }
  // Failed attempts are stored too, with the reason in rpcStatus.
  if (!store_->InsertCallback(rec)) {
    TRC1_Printf(&traceUnit, "database: %s", store_->lastError().c_str());
  }
}

}  // namespace whsim
