/*
 * Wraps localtime_r and strftime for C callers, adding null checks.
 */
#include "vtl.h"

#include <stdio.h>
#include <string.h>

extern "C" {

struct tm* vtlreltm(const time_t* t, struct tm* out) {
  if (t == nullptr || out == nullptr) return nullptr;
  return localtime_r(t, out);
}

char* vtlreatm(const struct tm* tm, char* buf, size_t len) {
  if (buf == nullptr || len == 0) return buf;
  buf[0] = '\0';
  if (tm == nullptr) return buf;
  // strftime returns 0 when the text does not fit, leaving buf's contents unspecified.
  if (strftime(buf, len, "%a %b %d %H:%M:%S %Y", tm) == 0) buf[0] = '\0';
  return buf;
}

}  // extern "C"
