// Commands of the host driver for calls that overlap: several commands on threads of their
// own started at one moment, and the host's own hold of a history file lock.
#include <stdio.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/zwxhost/commands.h"
#include "zwx_histlock.h"

namespace {

// together CMD ARGS [--and CMD ARGS]...: each command on its own thread, all released at
// once; the worst result of them. Every command is checked before any runs.
HostStep parseTogether(int argc, char** argv) {
  std::vector<std::vector<char*>> parts(1);
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--and") == 0) {
      parts.emplace_back();
      continue;
    }
    parts.back().push_back(argv[i]);
  }
  std::vector<HostStep> steps;
  for (auto& p : parts) {
    const HostCommand* c = p.empty() ? nullptr : findHostCommand(p[0]);
    if (c == nullptr) return hostArgError("together needs commands separated by --and");
    p.push_back(nullptr);
    HostStep step = c->parse(static_cast<int>(p.size() - 1), p.data());
    if (!step) return {};
    steps.push_back(std::move(step));
  }
  return [steps](HostContext& host) {
    std::mutex mu;
    std::condition_variable cv;
    size_t ready = 0;
    std::vector<int> results(steps.size(), 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < steps.size(); ++t)
      threads.emplace_back([&, t] {
        {
          std::unique_lock<std::mutex> l(mu);
          ++ready;
          cv.notify_all();
          cv.wait(l, [&] { return ready == steps.size(); });
        }
        results[t] = steps[t](host);
      });
    for (auto& th : threads) th.join();
    int worst = 0;
    for (int rc : results)
      if (rc > worst) worst = rc;
    return worst;
  };
}
ZWXHOST_COMMAND(togetherCmd, "together",
                "together CMD ARGS [--and CMD ARGS]...  (the commands at once, one thread each)",
                parseTogether);

typedef RQX_Status (*LockFn)(int, char*, int*);

HostStep parseLock(int argc, char** argv, const char* call) {
  if (argc != 2) return hostArgError("%s needs FILE", argv[0]);
  std::string file = argv[1];
  return [file, call](HostContext& host) {
    auto fn = host.entry<LockFn>(call);
    if (fn == nullptr) return 2;
    int reserved = 0;
    std::string name = file;
    return host.report(call, fn(ZWX_HISTFILE_DEFAULT, &name[0], &reserved));
  };
}
HostStep parseLockFile(int argc, char** argv) {
  return parseLock(argc, argv, "ZWX_LockHistoryFile");
}
HostStep parseUnlockFile(int argc, char** argv) {
  return parseLock(argc, argv, "ZWX_UnlockHistoryFile");
}
ZWXHOST_COMMAND(lockCmd, "lock", "lock FILE  (ZWX_LockHistoryFile, as the host's writer)",
                parseLockFile);
ZWXHOST_COMMAND(unlockCmd, "unlock", "unlock FILE  (ZWX_UnlockHistoryFile)", parseUnlockFile);

}  // namespace
