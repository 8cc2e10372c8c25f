// Commands of the host driver for calls that overlap: several commands on threads of their
// own started at one moment, and the host's own hold of a history file lock.
#include <stdio.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/zwxhost/commands.h"
#include "zwx_histlock.h"

namespace {

// together CMD ARGS [--and CMD ARGS]...: each command on its own thread, all released at
// once; the worst result of them.
int runTogether(HostContext& host, int argc, char** argv) {
  std::vector<std::vector<char*>> parts(1);
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--and") == 0) {
      parts.emplace_back();
      continue;
    }
    parts.back().push_back(argv[i]);
  }
  std::vector<const HostCommand*> cmds;
  for (auto& p : parts) {
    const HostCommand* c = p.empty() ? nullptr : findHostCommand(p[0]);
    if (c == nullptr) {
      fprintf(stderr, "zwxhost: together needs commands separated by --and\n");
      return 2;
    }
    cmds.push_back(c);
    p.push_back(nullptr);
  }
  std::mutex mu;
  std::condition_variable cv;
  size_t ready = 0;
  std::vector<int> results(cmds.size(), 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < cmds.size(); ++t)
    threads.emplace_back([&, t] {
      {
        std::unique_lock<std::mutex> l(mu);
        ++ready;
        cv.notify_all();
        cv.wait(l, [&] { return ready == cmds.size(); });
      }
      results[t] = cmds[t]->run(host, static_cast<int>(parts[t].size() - 1), parts[t].data());
    });
  for (auto& th : threads) th.join();
  int worst = 0;
  for (int rc : results)
    if (rc > worst) worst = rc;
  return worst;
}
ZWXHOST_COMMAND(togetherCmd, "together",
                "together CMD ARGS [--and CMD ARGS]...  (the commands at once, one thread each)",
                runTogether);

typedef RQX_Status (*LockFn)(int, char*, int*);

int runLock(HostContext& host, int argc, char** argv, const char* call) {
  if (argc < 2) return 2;
  auto fn = host.entry<LockFn>(call);
  if (fn == nullptr) return 2;
  int reserved = 0;
  return host.report(call, fn(ZWX_HISTFILE_DEFAULT, argv[1], &reserved));
}
int runLockFile(HostContext& host, int argc, char** argv) {
  return runLock(host, argc, argv, "ZWX_LockHistoryFile");
}
int runUnlockFile(HostContext& host, int argc, char** argv) {
  return runLock(host, argc, argv, "ZWX_UnlockHistoryFile");
}
ZWXHOST_COMMAND(lockCmd, "lock", "lock FILE  (ZWX_LockHistoryFile, as the host's writer)",
                runLockFile);
ZWXHOST_COMMAND(unlockCmd, "unlock", "unlock FILE  (ZWX_UnlockHistoryFile)", runUnlockFile);

}  // namespace
