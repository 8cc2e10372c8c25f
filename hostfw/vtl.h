// Time helpers of the host framework stand-in.
#ifndef HOSTFW_VTL_H
#define HOSTFW_VTL_H

#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Local broken-down time of *t (localtime_r); NULL on failure.
struct tm* vtlreltm(const time_t* t, struct tm* out);
// Printable text of a broken-down time, "Sat Dec 26 04:30:00 2026" (no line feed).
char* vtlreatm(const struct tm* tm, char* buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
