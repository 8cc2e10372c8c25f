/*
 * Converts text between a few code pages through iconv and supplies the locale record that names
 * the process's code page. Both conversion calls map code page numbers to iconv names and then
 * share one helper, which returns the number of bytes written or -1.
 */
#include "lcl2.h"

#include <errno.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

namespace {

std::atomic<int> g_failLocale{0};

// Null marks an unsupported code page; the environment setting and both conversion calls rely on
// that.
const char* iconvName(int cp) {
  switch (cp) {
    case LCL2_CP_UTF8: return "UTF-8";
    case LCL2_CP_LATIN1: return "ISO-8859-1";
    case LCL2_CP_UCS2: return "UCS-2LE";  // host order on the machines we build for
    case 1047: return "IBM1047";
    default: return nullptr;
  }
}

int convertWithIconv(const char* from, const char* to, const char* src, size_t srcLen, char* dst,
                     size_t dstSize) {
  // iconv_open takes the target first. Opening a descriptor for each call means threads share no
  // conversion state.
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
  char* in = const_cast<char*>(src);
  size_t inLeft = srcLen;
  char* out = dst;
  size_t outLeft = dstSize;
  size_t r = iconv(cd, &in, &inLeft, &out, &outLeft);
  iconv_close(cd);
  // Invalid input, a cut-off character or a full output buffer all end here, and dst may already
  // hold part of the result.
  if (r == static_cast<size_t>(-1) || inLeft != 0) return -1;
  // No NUL is added. One Latin-1 byte 0xE9 converted to UTF-8 with dstSize 8 leaves 6 bytes free,
  // so the result is 2.
  return static_cast<int>(dstSize - outLeft);
}

}  // namespace

extern "C" {

LCL2_LOCALE* LCL2_GetLocale(void*, void*, void*, int* rc) {
  int f = g_failLocale.load();
  while (f > 0) {
    if (g_failLocale.compare_exchange_weak(f, f - 1)) {
      if (rc) *rc = LCL2_E_FAILED;
      return nullptr;
    }
  }
  // Built once, on the first call that gets this far; later changes to the environment have no
  // effect, and callers share the same record.
  static LCL2_LOCALE* rec = [] {
    auto* r = new LCL2_LOCALE;
    r->size = static_cast<int32_t>(sizeof(LCL2_LOCALE));
    r->codePage = LCL2_CP_UTF8;
    const char* cp = getenv("HOSTFW_CODEPAGE");
    if (cp != nullptr) {
      int v = atoi(cp);
      if (iconvName(v) != nullptr) r->codePage = v;
    }
    r->codeset = iconvName(r->codePage);
    return r;
  }();
  if (rc) *rc = 0;
  return rec;
}

void hostfw_fail_locale(int count) { g_failLocale.store(count); }

int LCL2_toUTF8(const LCL2_LOCALE* locale, const char* in, int inLen, char* out, int outSize,
                int* rc) {
  if (locale == nullptr || in == nullptr || out == nullptr || inLen < 0 || outSize < 0) {
    if (rc) *rc = LCL2_E_FAILED;
    return -1;
  }
  const char* from = iconvName(locale->codePage);
  if (from == nullptr) {
    if (rc) *rc = LCL2_E_CODEPAGE;
    return -1;
  }
  int n = convertWithIconv(from, "UTF-8", in, static_cast<size_t>(inLen), out,
                           static_cast<size_t>(outSize));
  if (n < 0) {
    if (rc) *rc = LCL2_E_FAILED;
    return -1;
  }
  if (rc) *rc = 0;
  return n;
}

int LCL2_TranslateString(int fromCP, int toCP, const char* src, int srcLen, char* dst,
                         int dstSize) {
  if (src == nullptr || dst == nullptr || dstSize < 0) return -1;
  const char* from = iconvName(fromCP);
  const char* to = iconvName(toCP);
  if (from == nullptr || to == nullptr) return -1;
  // A negative length means NUL-terminated, and the terminator is not converted. UCS-2 text needs
  // an explicit length, because strlen stops at the zero byte inside a character such as 41 00.
  size_t len = srcLen < 0 ? strlen(src) : static_cast<size_t>(srcLen);
  return convertWithIconv(from, to, src, len, dst, static_cast<size_t>(dstSize));
}

}  // extern "C"
