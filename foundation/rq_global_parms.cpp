#include "foundation/rq_global_parms.h"

#include "foundation/rq_trace.h"

RQ_TRACE_UNIT("zwxgparm");

RQSingletonPtr<RQGlobalParameters> TheGlobalParms;
int initEnvOnceGate = 0;
RQX_Status initEnvStatus = RQX_Success;

RQGlobalParameters::RQGlobalParameters() { createTime = time(nullptr); }
RQGlobalParameters::~RQGlobalParameters() = default;

namespace {
void initGlobalParmsOnce(void*) {
  RQGlobalParameters* gp = RQCNEW(RQGlobalParameters, "RQGlobalParameters");
  if (gp == nullptr) {
    initEnvStatus = RQX_NoMemory;
    return;
  }
  TheGlobalParms = gp;
}
}  // namespace

RQX_Status initGlobalParms(const char*) {
  rqRunOnce(&initEnvOnceGate, initGlobalParmsOnce);
  return initEnvStatus;
}

RQX_Status termGlobalParms() {
  RQGlobalParameters* gp = TheGlobalParms.get();
  if (gp != nullptr) {
    TheGlobalParms = nullptr;
    delete gp;
  }
  return RQX_Success;
}
