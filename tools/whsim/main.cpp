// zwx_whsim: the warehouse proxy simulator (see sim_config.h for the command line).
// Prints "WHSIM READY <bound addresses>" on stdout once it serves, and runs until SIGTERM,
// SIGINT or the end of --seconds.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "export_server.h"
#include "ncs_rpc.h"
#include "rpc_call.h"
#include "sim_config.h"
#include "sim_store.h"

namespace {

// Empty pieces are skipped, so "a;;b;" gives "a" and "b".
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool ToSocket(const std::string& text, socket_addr_t* addr, uint32_t* len) {
  uint32_t st = 0;
  *len = sizeof *addr;
  socket__from_name(0, text.c_str(), static_cast<uint32_t>(text.size()), 0, addr, len, &st);
  return st == 0;
}

// Broker entries of this simulator: one per endpoint it listens on.
class BrokerRegistration {
 public:
  // An endpoint that does not convert to a socket address is passed over, but a refused
  // registration ends the loop. Entries join the list only once registered, so the destructor also
  // withdraws those made before a failure.
  bool Register(const std::string& broker, const std::string& annotation,
                const std::vector<std::string>& endpoints) {
    if (!ToSocket(broker, &location_, &locationLen_)) {
      std::fprintf(stderr, "zwx_whsim: bad broker address \"%s\"\n", broker.c_str());
      return false;
    }
    for (const std::string& ep : endpoints) {
      lb_entry_t e{};
      e.obj_interface = whsim::kServerIfSpec.id;
      // Cuts a long annotation to the field and always terminates it.
      std::snprintf(e.annotation, sizeof e.annotation, "%s", annotation.c_str());
      if (!ToSocket(ep, &e.saddr, &e.saddr_len)) continue;
      uint32_t st = 0;
      lb__register(&e, &location_, locationLen_, &st);
      if (st != 0) {
        std::fprintf(stderr, "zwx_whsim: broker registration of %s failed, status %08X\n",
                     ep.c_str(), st);
        return false;
      }
      entries_.push_back(e);
    }
    return true;
  }

  // The status is ignored so that one failed removal does not keep the remaining entries from
  // being withdrawn.
  ~BrokerRegistration() {
    for (const lb_entry_t& e : entries_) {
      uint32_t st = 0;
      lb__unregister(&e, &location_, locationLen_, &st);
    }
  }

 private:
  socket_addr_t location_{};
  uint32_t locationLen_ = 0;
  std::vector<lb_entry_t> entries_;
};

int Run(int argc, char** argv) {
  whsim::SimConfig cfg;
  std::string why;
  if (!whsim::ParseSimConfig(argc, argv, &cfg, &why)) {
    std::fprintf(stderr, "zwx_whsim: %s (see --help)\n", why.c_str());
    return 2;
  }
  if (cfg.help) {
    std::fputs(whsim::kSimUsage, stdout);
    return 0;
  }

  // Signals are taken by sigtimedwait below; block them before any thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  whsim::SimStore store;
  if (!store.Open(cfg.db, &why)) {
    std::fprintf(stderr, "zwx_whsim: database %s: %s\n", cfg.db.c_str(), why.c_str());
    return 1;
  }
  whsim::ExportServer server(cfg, &store);
  if (!server.Start(&why)) {
    std::fprintf(stderr, "zwx_whsim: %s\n", why.c_str());
    return 1;
  }
  char bound[1024] = {0};
  int rc = hostfw_rpc_listen(cfg.listen.c_str(), bound, sizeof bound);
  if (rc != 0) {
    std::fprintf(stderr, "zwx_whsim: cannot listen on \"%s\", status %08X\n", cfg.listen.c_str(),
                 static_cast<unsigned>(rc));
    server.Stop();
    return 1;
  }
  int exitCode = 0;
  {
    BrokerRegistration broker;
    if (!cfg.lb.empty() && !broker.Register(cfg.lb, cfg.annotation, SplitList(bound))) {
      exitCode = 1;
    } else {
      std::printf("WHSIM READY %s\n", bound);
      std::fflush(stdout);
      using Clock = std::chrono::steady_clock;
      const Clock::time_point deadline = Clock::now() + std::chrono::seconds(cfg.seconds);
      for (;;) {
        timespec wait{1, 0};
        if (cfg.seconds != 0) {
          auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now())
                          .count();
          if (left <= 0) break;
          wait.tv_sec = static_cast<time_t>(left / 1000000000);
          wait.tv_nsec = static_cast<long>(left % 1000000000);
        }
        int sig = sigtimedwait(&stopSignals, nullptr, &wait);
        if (sig == SIGTERM || sig == SIGINT) break;
      }
    }
  }
  // Held calls are let go first: the listener's stop waits for calls in progress.
  server.Stop();
  hostfw_rpc_stop();
  return exitCode;
}

}  // namespace

// Catching here makes sure the stack unwinds, so the destructors in Run withdraw the broker
// entries and stop the server before the process returns 1.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zwx_whsim: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "zwx_whsim: unexpected exception\n");
  }
  return 1;
}
