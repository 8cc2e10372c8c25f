#include "exc1.h"

#include <stdio.h>
#include <stdlib.h>

namespace {
thread_local int t_depth = 0;

struct DepthGuard {
  DepthGuard() { ++t_depth; }
  ~DepthGuard() { --t_depth; }
};
}  // namespace

extern "C" {

uint32_t EXC1_Thread(uint32_t frameKind, EXC1_Guarded fn, void* arg) {
  if (fn == nullptr) return 0;
  DepthGuard depth;
  try {
    fn(arg);
    return 0;
  } catch (const EXC1_Fault& f) {
    return f.status;
  } catch (...) {
    // Anything else that escapes guarded code is a fault of the frame's kind.
    return frameKind;
  }
}

void EXC1__Raise(uint32_t status) {
  if (t_depth <= 0) {
    fprintf(stderr, "EXC1__Raise: fault 0x%08X outside any frame\n", status);
    abort();
  }
  throw EXC1_Fault{status, 0};
}

void EXC1__DropFrame(void) {}
void exc___cleanup(void) {}
int EXC1_FrameDepth(void) { return t_depth; }

}  // extern "C"
