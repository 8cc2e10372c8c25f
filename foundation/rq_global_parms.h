// RQGlobalParameters: the process's settings, read from the environment once when
// TheGlobalParms is created, then read without locking everywhere.
// (Skeleton: completed with every setting by the global-settings module.)
#ifndef ZWX_RQ_GLOBAL_PARMS_H
#define ZWX_RQ_GLOBAL_PARMS_H

#include <stdint.h>
#include <time.h>

#include <atomic>

#include "foundation/evq_event.h"
#include "foundation/rq_once.h"
#include "foundation/rq_storage.h"
#include "hostfw/lcl2.h"
#include "zwx_options.h"
#include "zwx_status.h"

class RQGlobalParameters {
 public:
  RQ_OWNED_OBJECT
  RQGlobalParameters();
  virtual ~RQGlobalParameters();

  const char* localNodeName = nullptr;  // no setting fills it
  time_t createTime = 0;
  std::atomic<uint32_t> environmentFlags{0};
  std::atomic<uint32_t> processFlags{0};
};

extern RQSingletonPtr<RQGlobalParameters> TheGlobalParms;
extern int initEnvOnceGate;
extern RQX_Status initEnvStatus;

RQX_Status initGlobalParms(const char* name);
RQX_Status termGlobalParms();

#endif
