// Alias handles of the host framework stand-in: 32-bit handles for object pointers.
//
// Handles are non-zero, never reused within the process and cannot be predicted from the
// handles seen before (a keyed permutation of a counter, keyed at random per process).
// Conversion fails once a handle is released. A pinned conversion keeps the handle from being
// released until it is unpinned: ALS1_ReleaseAlias waits for pinned users to finish, so an
// object may be destroyed right after its handle is released.
#ifndef HOSTFW_ALS1_H
#define HOSTFW_ALS1_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ALS1_OK = 0,
  ALS1_E_NOMEM = 0x0A150001,
  ALS1_E_UNKNOWN = 0x0A150002,
  ALS1_E_NULL = 0x0A150003,
};

uint32_t ALS1_ReserveAlias(void* object, int* rc);   // 0 and *rc set on failure
void* ALS1_ConvertAlias(uint32_t handle, int* rc);   // NULL for 0, unknown or released
void* ALS1_ConvertAliasPinned(uint32_t handle, int* rc);
void ALS1_UnpinAlias(uint32_t handle);
int ALS1_ReleaseAlias(uint32_t handle);              // releasing twice is harmless (E_UNKNOWN)

void hostfw_fail_alias(int count);  // the next count reservations fail (tests)

#ifdef __cplusplus
}
#endif

#endif
