/*
 * Makes chosen start-ups or export jobs fail on demand in a test build. The parser turns each
 * recognised list item into a switch; the export fault lives here as two atomics that running jobs
 * count down.
 */
#include "control/control_seams.h"

#ifdef ZWX_TEST_SEAMS
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "control/rq_exporter_status.h"
#include "foundation/rq_timer.h"

namespace {
std::atomic<int> g_faultSkip{0};
std::atomic<int> g_faultCount{0};
}  // namespace

void rqTestFaultExportJobs(int skip, int count) {
  g_faultSkip.store(skip);
  g_faultCount.store(count);
}

bool rqTestTakeExportFault() {
  // With skip 2 and count 1, two calls lower the skip and return false, the third takes the count
  // to 0 and returns true, and later calls stop at this check.
  if (g_faultCount.load() <= 0) return false;
  if (g_faultSkip.fetch_sub(1) > 0) return false;
  return g_faultCount.fetch_sub(1) > 0;
}

void rqArmControlSeamsFromEnv() {
  const char* arm = getenv("ZWX_TEST_SEAMS_ARM");
  if (arm == nullptr) return;
  std::string list = arm;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(pos, end - pos);
    if (item == "timer-start-fail") {
      rqTestFailTimerStart(true);
    } else if (item == "worker-start-fail") {
      rqTestFailWorkerStart(true);
    } else if (item.rfind("batch-wait=", 0) == 0) {
      rqTestSetBatchWait(static_cast<unsigned>(atoi(item.c_str() + 11)));
    } else if (item.rfind("export-fault=", 0) == 0) {
      const char* v = item.c_str() + 13;
      const char* slash = strchr(v, '/');
      rqTestFaultExportJobs(atoi(v), slash != nullptr ? atoi(slash + 1) : 1);
    }
    pos = end + 1;
  }
}
#endif
