/*
 * Turns the text of command arguments into checked values for the commands' parse functions. Each
 * number reader tests the character where the digits must start, lets the C library convert, and
 * accepts only when the conversion ended at the end of the text with a value in range; otherwise
 * it prints one line and leaves *out untouched. The option reader walks the arguments, hands the
 * value of --options to the hexadecimal reader and stops at the first mistake, with fields read
 * earlier already set.
 */
#include "tools/zwxhost/options.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

void notANumber(const char* command, const char* what, const char* kind, const char* text) {
  hostArgError("%s: %s must be %s, not \"%s\"", command, what, kind, text);
}

}  // namespace

bool hostUnsigned(const char* command, const char* what, const char* text, unsigned long max,
                  unsigned long* out) {
  // strtoul alone takes " 7", "+7" and "-1" (as a huge value): digits only.
  char* end = nullptr;
  // strtoul sets errno on overflow but never clears it, so an old ERANGE would refuse a good
  // number.
  errno = 0;
  // Without a leading digit, end stays null and the test below refuses the text; "7x" gets through
  // here but leaves end at the x.
  unsigned long v = isdigit(static_cast<unsigned char>(text[0])) ? strtoul(text, &end, 10) : 0;
  if (end == nullptr || *end != '\0' || errno == ERANGE || v > max) {
    char kind[64];
    snprintf(kind, sizeof kind, "a whole number from 0 to %lu", max);
    notANumber(command, what, kind, text);
    return false;
  }
  *out = v;
  return true;
}

bool hostInt(const char* command, const char* what, const char* text, int* out) {
  // Only the digit test skips the sign; strtol still reads it from text. "-5" passes, "--5" and
  // "+5" do not.
  const char* digits = text[0] == '-' ? text + 1 : text;
  char* end = nullptr;
  errno = 0;
  long v = isdigit(static_cast<unsigned char>(digits[0])) ? strtol(text, &end, 10) : 0;
  if (end == nullptr || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
    notANumber(command, what, "a whole number", text);
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

bool hostHex(const char* command, const char* what, const char* text, unsigned* out) {
  const char* digits = strncmp(text, "0x", 2) == 0 || strncmp(text, "0X", 2) == 0 ? text + 2 : text;
  char* end = nullptr;
  errno = 0;
  unsigned long v = isxdigit(static_cast<unsigned char>(digits[0])) ? strtoul(digits, &end, 16) : 0;
  // Where long has 64 bits, 100000000 (hex) converts without ERANGE, so the 32-bit limit needs its
  // own test.
  if (end == nullptr || *end != '\0' || errno == ERANGE || v > 0xFFFFFFFFul) {
    notANumber(command, what, "hexadecimal of at most 8 digits", text);
    return false;
  }
  *out = static_cast<unsigned>(v);
  return true;
}

bool hostSeconds(const char* command, const char* what, const char* text, double* out) {
  char* end = nullptr;
  // A leading digit is required, so "inf", "nan" and ".5" are refused while "0.5" passes; "1e999"
  // becomes infinite and fails isfinite.
  double v = isdigit(static_cast<unsigned char>(text[0])) ? strtod(text, &end) : -1;
  if (end == nullptr || *end != '\0' || !isfinite(v) || v < 0 || v > 86400) {
    notANumber(command, what, "a number of seconds from 0 to 86400", text);
    return false;
  }
  *out = v;
  return true;
}

bool parseHostOptions(const char* command, int argc, char** argv, int first,
                      const std::vector<TextOpt>& texts, const std::vector<FlagOpt>& flags,
                      unsigned* options) {
  for (int i = first; i < argc; ++i) {
    bool known = false;
    for (const FlagOpt& f : flags)
      if (strcmp(argv[i], f.name) == 0) {
        *f.field = true;
        known = true;
        break;
      }
    if (known) continue;
    const char** field = nullptr;
    for (const TextOpt& t : texts)
      if (strcmp(argv[i], t.name) == 0) field = t.field;
    // A command that passes no options pointer gets --options reported as unknown.
    bool isOptions = options != nullptr && strcmp(argv[i], "--options") == 0;
    if (field == nullptr && !isOptions) {
      if (strncmp(argv[i], "--", 2) == 0)
        hostArgError("%s: unknown option %s", command, argv[i]);
      else
        hostArgError("%s: unexpected argument \"%s\"", command, argv[i]);
      return false;
    }
    if (i + 1 >= argc) {
      hostArgError("%s: %s needs a value", command, argv[i]);
      return false;
    }
    // The next argument is the value even if it starts with "--"; a repeated option keeps its last
    // value.
    ++i;
    if (isOptions) {
      if (!hostHex(command, "--options", argv[i], options)) return false;
    } else {
      *field = argv[i];
    }
  }
  return true;
}

const char* hostNotify(const HostContext& host, const char* named, bool noNotify) {
  if (noNotify) return nullptr;
  if (named == nullptr && !host.notify.empty()) return host.notify.c_str();
  return named;
}
