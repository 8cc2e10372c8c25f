// Locale conversion of the host framework stand-in.
#ifndef HOSTFW_LCL2_H
#define HOSTFW_LCL2_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A process-lifetime record; its second 32-bit word is the local code page (1208 for UTF-8,
// the default; HOSTFW_CODEPAGE overrides, for example 819 for ISO-8859-1).
typedef struct LCL2_LOCALE {
  int32_t size;
  int32_t codePage;
  const char* codeset;  // iconv name of the code page
} LCL2_LOCALE;

enum { LCL2_CP_UTF8 = 1208, LCL2_CP_UCS2 = 0xE00F, LCL2_CP_LATIN1 = 819 };
enum { LCL2_E_FAILED = 0x0B200001, LCL2_E_CODEPAGE = 0x0B200002, LCL2_E_SPACE = 0x0B200003 };

LCL2_LOCALE* LCL2_GetLocale(void* a, void* b, void* c, int* rc);
void hostfw_fail_locale(int count);  // the next count calls fail (tests)

// Local code page text to UTF-8. Returns the number of bytes produced (no terminator written
// beyond outSize) and sets *rc to 0, or returns -1 with *rc non-zero.
int LCL2_toUTF8(const LCL2_LOCALE* locale, const char* in, int inLen, char* out, int outSize,
                int* rc);

// Code page to code page (1208 UTF-8, 0xE00F UCS-2 in host byte order, 819 Latin-1).
// srcLen -1: up to the NUL. Returns bytes produced, or -1 on error (invalid input, a character
// outside the BMP for UCS-2, or no room).
int LCL2_TranslateString(int fromCP, int toCP, const char* src, int srcLen, char* dst,
                         int dstSize);

#ifdef __cplusplus
}
#endif

#endif
