// Tracing helpers: one trace unit per source module, level bits, entry/exit flow events.
//
//   RQ_TRACE_UNIT("zwxmem");                  // once, at file scope of each module
//   RQ_TRACE(RQ_TRC_STATE, "codepage=%d", cp); // guarded by one level bit
//   RQ_TRACE_ALWAYS("ATTENTION: %s", why);     // no level test
//   RQ_FLOW("setError"); ... return rqFlow.ret(status);
#ifndef ZWX_RQ_TRACE_H
#define ZWX_RQ_TRACE_H

#include "hostfw/trc1.h"

enum : unsigned {
  RQ_TRC_DETAIL = 0x01,
  RQ_TRC_SOCKDUMP = 0x04,
  RQ_TRC_PADDING = 0x08,
  RQ_TRC_STATE = 0x10,
  RQ_TRC_FLOW = 0x40,
  RQ_TRC_ERR = 0x80,
};

#define RQ_TRACE_UNIT(name) [[maybe_unused]] static TRC1__CUB_ rqTraceUnit = TRC1_UNIT(name)

inline bool rqTraceOn(TRC1__CUB_* unit, unsigned bit) { return (TRC1_Sync(unit) & bit) != 0; }

#define RQ_TRACE_ON(bit) rqTraceOn(&rqTraceUnit, (bit))
#define RQ_TRACE(bit, ...)                                     \
  do {                                                         \
    if (rqTraceOn(&rqTraceUnit, (bit))) TRC1_Printf(&rqTraceUnit, __VA_ARGS__); \
  } while (0)
#define RQ_TRACE_ALWAYS(...) TRC1_Printf(&rqTraceUnit, __VA_ARGS__)
#define RQ_DUMP(bit, title, data, len)                                          \
  do {                                                                          \
    if (rqTraceOn(&rqTraceUnit, (bit))) TRC1_Dump(&rqTraceUnit, (title), (data), (len)); \
  } while (0)

// Entry event at construction, exit event (with the recorded result) at destruction, both
// under the flow bit.
class RQFlowScope {
 public:
  RQFlowScope(TRC1__CUB_* unit, const char* func) : unit_(unit), func_(func) {
    on_ = rqTraceOn(unit_, RQ_TRC_FLOW);
    if (on_) TRC1_Event(unit_, TRC1_EVENT_ENTRY, func_, 0);
  }
  ~RQFlowScope() {
    if (on_) TRC1_Event(unit_, TRC1_EVENT_EXIT, func_, result_);
  }
  template <class T>
  T ret(T value) {
    result_ = static_cast<long>(value);
    return value;
  }
  RQFlowScope(const RQFlowScope&) = delete;
  RQFlowScope& operator=(const RQFlowScope&) = delete;

 private:
  TRC1__CUB_* unit_;
  const char* func_;
  long result_ = 0;
  bool on_;
};

#define RQ_FLOW(func) RQFlowScope rqFlow(&rqTraceUnit, (func))

#endif
