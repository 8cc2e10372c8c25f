// Copies of a few dozen bytes made for every row (the row slots, the output fields): inline,
// without the call of the library's memcpy, whose cost at these sizes is mostly the call.
#ifndef ZWX_HISTORY_SMALL_COPY_H
#define ZWX_HISTORY_SMALL_COPY_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// memcpy(dst, src, n) for regions that do not overlap.
inline void rqCopySmall(char* dst, const char* src, size_t n) {
  if (n > 256) {
    memcpy(dst, src, n);
    return;
  }
  if (n >= 16) {
    // Sixteen bytes a move (the compiler keeps each one a single load and store).
    struct Block16 {
      char b[16];
    };
    Block16 t;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      memcpy(&t, src + i, 16);
      memcpy(dst + i, &t, 16);
    }
    if (i < n) {
      memcpy(&t, src + n - 16, 16);
      memcpy(dst + n - 16, &t, 16);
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
