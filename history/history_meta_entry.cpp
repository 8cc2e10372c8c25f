/*
 * Parses one metafile entry with a cursor that moves over a byte range, so the text needs no
 * terminator. The small scanners each take one piece and advance the cursor, and rqParseMetaEntry
 * calls them in the order of the grammar, stopping at the first that fails. It then splits the
 * name into table and column. rqMetaTypeCode is independent of this and maps a type name, and for
 * int its length, to a number.
 */
#include "history/history_meta_entry.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

namespace {

// Every read of *p must follow a check against end, as the byte at end may not belong to the
// buffer.
struct Cursor {
  const char* p;
  const char* end;
  bool done() const { return p >= end; }
  void skipSpace() {
    while (p < end && isspace(static_cast<unsigned char>(*p))) ++p;
  }
};

// Copies the run of bytes up to a stop character (or the end) into out; false when the run is
// empty; *tooLong when it exceeds max.
bool scanSet(Cursor& c, const char* stops, char* out, size_t max, bool* tooLong) {
  const char* start = c.p;
  while (c.p < c.end && *c.p != '\0' && strchr(stops, *c.p) == nullptr) ++c.p;
  size_t n = static_cast<size_t>(c.p - start);
  if (n == 0) return false;
  // max is the array size less one, which leaves room for the terminator written below.
  if (n > max) {
    *tooLong = true;
    return false;
  }
  memcpy(out, start, n);
  out[n] = '\0';
  return true;
}

// A %hd conversion: white space, optional sign, decimal digits.
bool scanShort(Cursor& c, short* out, bool* tooLong) {
  c.skipSpace();
  bool neg = false;
  if (c.p < c.end && (*c.p == '+' || *c.p == '-')) {
    neg = *c.p == '-';
    ++c.p;
  }
  if (c.p >= c.end || !isdigit(static_cast<unsigned char>(*c.p))) return false;
  long v = 0;
  while (c.p < c.end && isdigit(static_cast<unsigned char>(*c.p))) {
    v = v * 10 + (*c.p - '0');
    // Checked after each digit, so a long run of digits is refused before v can overflow. 32768
    // has to pass here because the sign is applied later and -32768 is valid.
    if (v > 32768) {
      *tooLong = true;
      return false;
    }
    ++c.p;
  }
  if (neg) v = -v;
  // Now the sign counts: "32768" is refused here, "-32768" is kept.
  if (v > 32767 || v < -32768) {
    *tooLong = true;
    return false;
  }
  *out = static_cast<short>(v);
  return true;
}

// Skips white space before the character, which is why "CHAR , 20" parses like "CHAR,20".
bool literal(Cursor& c, char ch) {
  c.skipSpace();
  if (c.p < c.end && *c.p == ch) {
    ++c.p;
    return true;
  }
  return false;
}

}  // namespace

HistoryMetaParse rqParseMetaEntry(const char* piece, size_t len, HistoryMetaEntry* out) {
  // Clearing everything leaves table as an empty string for a bare column name, and gives defined
  // contents after a refusal.
  memset(out, 0, sizeof *out);
  Cursor c{piece, piece + len};
  bool tooLong = false;
  c.skipSpace();
  if (!scanSet(c, "( ", out->name, sizeof out->name - 1, &tooLong))
    return tooLong ? ZWX_META_TOO_LONG : ZWX_META_SYNTAX;
  if (!literal(c, '(')) return ZWX_META_SYNTAX;
  c.skipSpace();
  if (!scanSet(c, ", ", out->type, sizeof out->type - 1, &tooLong))
    return tooLong ? ZWX_META_TOO_LONG : ZWX_META_SYNTAX;
  if (!literal(c, ',')) return ZWX_META_SYNTAX;
  if (!scanShort(c, &out->offset, &tooLong)) return tooLong ? ZWX_META_TOO_LONG : ZWX_META_SYNTAX;
  if (!literal(c, ',')) return ZWX_META_SYNTAX;
  if (!scanShort(c, &out->length, &tooLong)) return tooLong ? ZWX_META_TOO_LONG : ZWX_META_SYNTAX;

  // TABLE.COLUMN splits at the first '.'; a name without one (or with nothing on one side of
  // it) is a bare column name.
  const char* dot = strchr(out->name, '.');
  const char* col = out->name;
  if (dot != nullptr && dot != out->name && dot[1] != '\0') {
    size_t tl = static_cast<size_t>(dot - out->name);
    if (tl > sizeof out->table - 1) return ZWX_META_TOO_LONG;
    memcpy(out->table, out->name, tl);
    out->table[tl] = '\0';
    col = dot + 1;
  }
  // A bare name may have up to 21 characters in name but 10 in column, so it can pass the first
  // scan and still be refused here.
  size_t cl = strlen(col);
  if (cl > sizeof out->column - 1) return ZWX_META_TOO_LONG;
  // Plain ASCII arithmetic instead of toupper, so the result does not depend on the locale.
  for (size_t i = 0; i < cl; ++i) {
    char ch = col[i];
    out->column[i] = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
  }
  out->column[cl] = '\0';
  return ZWX_META_OK;
}

// The length decides for int alone. A long gives 496 even with length 8, while an int of 8 bytes
// has no code and gives 0.
short rqMetaTypeCode(const char* type, int length) {
  if (type == nullptr) return 0;
  if (strcasecmp(type, "char") == 0) return 452;
  if (strcasecmp(type, "utf8") == 0) return 1022;
  if (strcasecmp(type, "int") == 0) {
    switch (length) {
      case 4: return 496;
      case 2: return 500;
      case 1: return 1008;
      default: return 0;
    }
  }
  if (strcasecmp(type, "long") == 0) return 496;
  if (strcasecmp(type, "short") == 0) return 500;
  if (strcasecmp(type, "byte") == 0) return 1008;
  if (strcasecmp(type, "bitstring") == 0) return 1008;
  return 0;
}
