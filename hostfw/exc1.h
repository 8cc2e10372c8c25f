// Exception frames of the host framework stand-in.
//
// A raised fault is a C++ exception (EXC1_Fault) carrying a 32-bit status. A frame is a
// try/catch around the guarded code: EXC1_Thread runs fn(arg) in a frame and returns 0, or
// the status of a fault raised inside it. Faults never leave an EXC1_Thread frame.
#ifndef HOSTFW_EXC1_H
#define HOSTFW_EXC1_H

#include <stdint.h>

#ifdef __cplusplus
struct EXC1_Fault {
  uint32_t status;
  uint32_t kind;
};
extern "C" {
#endif

// Frame kinds the library uses (informational).
enum { EXC1_FRAME_ABEND = 0x3040003, EXC1_FRAME_RPC = 0x3040001 };

typedef void (*EXC1_Guarded)(void* arg);
uint32_t EXC1_Thread(uint32_t frameKind, EXC1_Guarded fn, void* arg);

// Raises a fault into the innermost frame. Outside any frame it aborts the process, as an
// unhandled fault of the host would.
__attribute__((noreturn)) void EXC1__Raise(uint32_t status);

// Frame bookkeeping of the real framework; the stand-in's frames are C++ scopes, so these
// only keep the depth count consistent.
void EXC1__DropFrame(void);
void exc___cleanup(void);
int EXC1_FrameDepth(void);

#ifdef __cplusplus
}
#endif

#endif
