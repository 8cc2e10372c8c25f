// Copies of a few dozen bytes made for every row (the row slots, the output fields): inline,
// without the call of the library's memcpy, whose cost at these sizes is mostly the call.
#ifndef ZWX_HISTORY_SMALL_COPY_H
#define ZWX_HISTORY_SMALL_COPY_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// memcpy(dst, src, n) for regions that do not overlap.
__attribute__((always_inline)) inline void rqCopySmall(char* dst, const char* src, size_t n) {
  if (n > 256) {
    memcpy(dst, src, n);
    return;
  }
  if (n >= 16) {
    // Sixteen bytes a move (the compiler keeps each one a single load and store), four moves
    // a step while they fit, the last move overlapping the one before it.
    struct Block16 {
      char b[16];
    };
    Block16 t0, t1, t2, t3;
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
      memcpy(&t0, src + i, 16);
      memcpy(&t1, src + i + 16, 16);
      memcpy(&t2, src + i + 32, 16);
      memcpy(&t3, src + i + 48, 16);
      memcpy(dst + i, &t0, 16);
      memcpy(dst + i + 16, &t1, 16);
      memcpy(dst + i + 32, &t2, 16);
      memcpy(dst + i + 48, &t3, 16);
    }
    for (; i + 16 <= n; i += 16) {
      memcpy(&t0, src + i, 16);
      memcpy(dst + i, &t0, 16);
    }
    if (i < n) {
      memcpy(&t0, src + n - 16, 16);
      memcpy(dst + n - 16, &t0, 16);
    }
    return;
  }
  if (n >= 8) {
    uint64_t a, b;
    memcpy(&a, src, 8);
    memcpy(&b, src + n - 8, 8);
    memcpy(dst, &a, 8);
    memcpy(dst + n - 8, &b, 8);
    return;
  }
  if (n >= 4) {
    uint32_t a, b;
    memcpy(&a, src, 4);
    memcpy(&b, src + n - 4, 4);
    memcpy(dst, &a, 4);
    memcpy(dst + n - 4, &b, 4);
    return;
  }
  for (size_t i = 0; i < n; ++i) dst[i] = src[i];
}

#endif
