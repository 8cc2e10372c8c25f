// Row binding and conversion of ColumnSchema: ties the columns to the input and output row
// buffers and converts one row at a time. The native path with no column options works in
// place in the caller's buffers and allocates nothing; work buffers exist only for the UTF-8
// and UCS-2 conversions and are freed before the next column.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "foundation/rq_global_parms.h"
#include "foundation/rq_storage.h"
#include "foundation/rq_trace.h"
#include "history/column_schema.h"
#include "history/small_copy.h"
#include "hostfw/lcl2.h"

RQ_TRACE_UNIT("zwxrows");

namespace {

bool isCharType(short t) { return t == 392 || t == 448 || t == 452 || t == 460; }

// Bytes of the raw prefix that precedes a native field with ZWX_SCHEMA_RAW_PREFIX.
int64_t rawPrefixLen(const RQExporterColumn* c) {
  switch (c->dsType()) {
    case 2:
    case 500:
      return 2;
    case 496:
      return 4;
    case 480:
    case 1000:
      return 0;
    default:
      return c->dataLen;
  }
}

// Bytes of a column's value that may be read, at most max.
size_t bytesOf(const RQExporterColumn* c, size_t max) {
  if (c->dataLen <= 0) return 0;
  return static_cast<uint64_t>(c->dataLen) < max ? static_cast<size_t>(c->dataLen) : max;
}

// The integer value of a column's bytes, sign-extended for the integer widths.
int64_t readInteger(const char* value, int64_t len) {
  switch (len) {
    case 1: {
      int8_t v;
      memcpy(&v, value, 1);
      return v;
    }
    case 2: {
      int16_t v;
      memcpy(&v, value, 2);
      return v;
    }
    case 4: {
      int32_t v;
      memcpy(&v, value, 4);
      return v;
    }
    case 8: {
      int64_t v;
      memcpy(&v, value, 8);
      return v;
    }
    default: {
      int64_t v = 0;
      memcpy(&v, value, static_cast<size_t>(len < 8 ? (len > 0 ? len : 0) : 8));
      return v;
    }
  }
}

// The locale of the global settings; NULL when they or their locale could not be made.
const LCL2_LOCALE* localLocale() {
  RQGlobalParameters* gp = TheGlobalParms.get();
  return gp != nullptr ? gp->localeInfo : nullptr;
}

// Dump titled "<label><len>"; the label is always a literal of this file.
void dumpf(TRC1__CUB_* unit, const char* label, int len, const void* data, size_t n) {
  char title[64];
  snprintf(title, sizeof(title), "%s%d", label, len);
  TRC1_Dump(unit, title, data, n);
}

}  // namespace

// ---- binding -----------------------------------------------------------------------------------

int64_t ColumnSchema::fieldWidth(const RQExporterColumn* c) const {
  int64_t w;
  if (format == RQX_TextFormat) {
    w = c->dispLen + 1;
  } else {
    if (c->flags & (ZWX_COL_DISPLAY | ZWX_COL_UCS2))
      w = c->dispLen;
    else
      w = c->outLen + ((c->flags & ZWX_COL_TRIM) ? 1 : 0);
    // The raw bytes lie in front of the field; counting them keeps fields from overlapping.
    if (flags & ZWX_SCHEMA_RAW_PREFIX) w += rawPrefixLen(c);
  }
  if (flags & ZWX_SCHEMA_NUL_TERMINATE) ++w;
  return w;
}

RQX_Status ColumnSchema::bindInputColumns(char* inBuffer) {
  RQ_FLOW("bindInputColumns");
  if (flags & ZWX_SCHEMA_INPUT_BOUND) return rqFlow.ret(RQX_ColumnsAlreadyBound);
  if (inBuffer == nullptr) return rqFlow.ret(RQX_InvalidParameter);
  for (RQExporterColumn* c = columnList; c != nullptr; c = c->next)
    c->inData = inBuffer + c->rowOffset;
  flags |= ZWX_SCHEMA_INPUT_BOUND;
  return rqFlow.ret(RQX_Success);
}

RQX_Status ColumnSchema::bindOutputColumns(char* outBuffer) {
  RQ_FLOW("bindOutputColumns");
  if (flags & ZWX_SCHEMA_OUTPUT_BOUND) return rqFlow.ret(RQX_ColumnsAlreadyBound);
  if (outBuffer == nullptr) return rqFlow.ret(RQX_InvalidParameter);
  int64_t off = 0;
  for (RQExporterColumn* c = columnList; c != nullptr; c = c->next) {
    if (c->flags & (ZWX_COL_HIDDEN | ZWX_COL_NOT_EXPORTED)) continue;
    c->outData = outBuffer + off;
    c->outRowOffset = static_cast<unsigned short>(off);
    off += fieldWidth(c);
  }
  outRowLen = off;
  flags |= ZWX_SCHEMA_OUTPUT_BOUND;
  return rqFlow.ret(RQX_Success);
}

// ---- conversion --------------------------------------------------------------------------------

RQX_Status ColumnSchema::RTrim(char* buffer, int lastIndex) {
  if (buffer == nullptr || lastIndex <= 0) return RQX_Success;
  for (int i = lastIndex; i >= 0 && (buffer[i] == ' ' || buffer[i] == '\0'); --i)
    buffer[i] = '\0';
  return RQX_Success;
}

void ColumnSchema::checkString(RQExporterColumn* c, char* value, char pad) {
  if (c == nullptr || value == nullptr || c->dataLen <= 0) return;
  auto* nul = static_cast<char*>(memchr(value, '\0', static_cast<size_t>(c->dataLen)));
  if (nul == nullptr) return;
  memset(nul, pad, static_cast<size_t>(value + c->dataLen - nul));
  if ((c->flags & ZWX_COL_PAD_REPORTED) == 0) {
    c->flags |= ZWX_COL_PAD_REPORTED;
    RQ_TRACE(RQ_TRC_PADDING, "Column %s (%s) from table %s.%s incorrectly padded", c->column,
             c->property, appl, table);
  }
}

RQX_Status ColumnSchema::localToUTF8(RQExporterColumn* c, char* value) {
  size_t len = static_cast<size_t>(c->dataLen);
  bool ascii = true;
  for (size_t i = 0; i < len && ascii; ++i)
    if (static_cast<unsigned char>(value[i]) >= 0x80) ascii = false;
  if (ascii) return RQX_Success;

  RQX_Status status = RQX_TranslationError;
  int rc = 0;
  int n = -1;
  char* buf = nullptr;
  const LCL2_LOCALE* loc = localLocale();
  if (loc != nullptr) {
    RQ_TRACE(RQ_TRC_DETAIL, "Local codepage=%d", loc->codePage);
    buf = static_cast<char*>(RQMalloc(4 * len + 1, this, __FILE__, __LINE__, "utf8Buffer"));
    if (buf == nullptr) {
      RQ_TRACE_ALWAYS("Line # %d:Malloc failed\n", __LINE__);
      status = RQX_NoMemory;
    } else {
      if (RQ_TRACE_ON(RQ_TRC_DETAIL))
        dumpf(&rqTraceUnit, "inputAddr len:", static_cast<int>(len), value, len);
      n = LCL2_toUTF8(loc, value, static_cast<int>(len), buf, static_cast<int>(4 * len + 1),
                      &rc);
      if (RQ_TRACE_ON(RQ_TRC_DETAIL) && n >= 0)
        dumpf(&rqTraceUnit, "utf8Buffer len:", n, buf, static_cast<size_t>(n));
    }
  }
  if (buf == nullptr || n < 0 || rc != 0) {
    RQ_TRACE(RQ_TRC_ERR, "Error in LCL2_toUTF8 translation.  Error return code: %d", rc);
    memset(value, ' ', len);
    memcpy(value, "Error", len < 5 ? len : 5);
    if (RQ_TRACE_ON(RQ_TRC_DETAIL))
      dumpf(&rqTraceUnit, "final inputAddr len:", static_cast<int>(len), value, len);
    RQFree(buf);
    return status;
  }
  if (static_cast<size_t>(n) > len) {
    RQ_TRACE(RQ_TRC_DETAIL, "Truncating UTF8 column data from %d to %d bytes", n,
             static_cast<int>(len));
    // Never end the field inside a character: blank back to its lead byte.
    for (size_t i = len; i-- > 0;) {
      unsigned char b = static_cast<unsigned char>(buf[i]);
      if (b < 0x80) break;
      RQ_TRACE(RQ_TRC_DETAIL, "Replacing UTF8 %02X with %x", b, ' ');
      buf[i] = ' ';
      if ((b & 0xC0) == 0xC0) break;
    }
  }
  memcpy(value, buf, len);  // the work buffer is zero-filled past the UTF-8 form
  if (RQ_TRACE_ON(RQ_TRC_DETAIL))
    dumpf(&rqTraceUnit, "Final utf8Buffer len:", static_cast<int>(len), value, len);
  RQFree(buf);
  return RQX_Success;
}

RQX_Status ColumnSchema::toUCS2(RQExporterColumn* c, const char* value, char* out) {
  size_t cl = c->colLen > 0 ? static_cast<size_t>(c->colLen) : 0;
  bool trimmed = (c->flags & ZWX_COL_TRIM) != 0;
  auto* src = static_cast<char*>(RQMalloc(cl + 1, this, __FILE__, __LINE__, "ucs2src"));
  size_t dstSize = 2 * cl + (trimmed ? 2 : 0);
  if (dstSize == 0) dstSize = 2;
  auto* dst = src != nullptr
                  ? static_cast<char*>(RQMalloc(dstSize, this, __FILE__, __LINE__, "ucs2dst"))
                  : nullptr;
  if (src == nullptr || dst == nullptr) {
    RQ_TRACE_ALWAYS("Line # %d:Malloc failed\n", __LINE__);
    RQFree(src);
    return RQX_NoMemory;
  }
  memcpy(src, value, cl);
  src[cl] = '\0';
  int srcLen;
  if (trimmed) {
    RTrim(src, static_cast<int>(cl) - 1);
    srcLen = -1;
  } else {
    srcLen = static_cast<int>(c->outLen < static_cast<int64_t>(cl) ? c->outLen : cl);
  }
  int n = LCL2_TranslateString(LCL2_CP_UTF8, LCL2_CP_UCS2, src, srcLen, dst,
                               static_cast<int>(dstSize));
  RQX_Status status = RQX_Success;
  if (n <= 0) {
    status = setError(RQX_TranslationError, RQX_Error, 0, nullptr, appl, table, object, 0,
                      nullptr, 0, RQ_SRC, "Error when translating from UTF8 to UCS2", nullptr);
  } else {
    size_t w = static_cast<size_t>(c->dispLen);
    memset(out, 0, w);
    memcpy(out, dst, w < dstSize ? w : dstSize);
  }
  RQFree(src);
  RQFree(dst);
  return status;
}

RQX_Status ColumnSchema::convertNative(RQExporterColumn* c, char** pos) {
  char* p = *pos;
  const char* in = c->inData;
  short t = c->dsType();
  if (flags & ZWX_SCHEMA_RAW_PREFIX) {
    int64_t n = rawPrefixLen(c);
    if (t == 2 || t == 500 || t == 496) {
      // Never more than the column's own bytes are read.
      char raw[4] = {};
      memcpy(raw, in, bytesOf(c, static_cast<size_t>(n)));
      for (int64_t i = 0; i < n; ++i) p[i] = raw[n - 1 - i];
    } else if (n > 0) {
      memcpy(p, in, static_cast<size_t>(n));
    }
    p += n;
  }
  char* value = c->inData;
  if (c->flags & ZWX_COL_INDIRECT) memcpy(&value, c->inData, sizeof(value));
  if (value == nullptr) {
    RQ_TRACE(RQ_TRC_ERR, "Column %s has no value address", c->column);
    int64_t w = fieldWidth(c) - ((flags & ZWX_SCHEMA_RAW_PREFIX) ? rawPrefixLen(c) : 0);
    memset(p, 0, static_cast<size_t>(w));
    *pos = p + w;
    return RQX_InternalError;
  }

  RQX_Status status = RQX_Success;
  if (isCharType(t) || t == 1018 || t == 1022) checkString(c, value, ' ');
  if (isCharType(t) && (c->flags & ZWX_COL_LOCAL_TO_UTF8)) status = localToUTF8(c, value);

  if (c->flags & ZWX_COL_DISPLAY) {
    double d = static_cast<double>(readInteger(value, c->dataLen));
    for (short i = 0; i < c->scale; ++i) d /= 10.0;
    char text[64];
    int n = snprintf(text, sizeof(text), "%#.*f", c->scale > 0 ? c->scale : 0, d);
    if (char* comma = strchr(text, ',')) *comma = '.';
    size_t w = static_cast<size_t>(c->dispLen);
    size_t len = n > 0 ? strlen(text) : 0;
    if (len > w) {
      RQ_TRACE(RQ_TRC_ERR, "Display value %s of column %s cut to %d characters", text,
               c->column, static_cast<int>(w));
      len = w;
    }
    memset(p, 0, w);
    memcpy(p, text, len);
    p += w;
  } else if (c->flags & ZWX_COL_UCS2) {
    RQX_Status rc = toUCS2(c, value, p);
    if (rc == RQX_Success)
      p += c->dispLen;
    else
      status = rc;
  } else if (c->flags & ZWX_COL_TRIM) {
    size_t cl = c->colLen > 0 ? static_cast<size_t>(c->colLen) : 0;
    memcpy(p, value, cl);
    RTrim(p, static_cast<int>(cl) - 1);
    p[cl] = '\0';
    p += cl + 1;
  } else {
    memcpy(p, value, static_cast<size_t>(c->outLen));
    p += c->outLen;
    if (flags & ZWX_SCHEMA_NUL_TERMINATE) *p++ = '\0';
  }
  *pos = p;
  return status;
}

RQX_Status ColumnSchema::convertText(RQExporterColumn* c, char** pos) {
  char* p = *pos;
  size_t w = static_cast<size_t>(c->dispLen) + 1;
  const char* in = c->inData;
  char text[64];
  int n = -1;
  switch (c->dsType()) {
    case 2:
    case 500: {
      int16_t v = 0;
      memcpy(&v, in, bytesOf(c, sizeof(v)));
      n = snprintf(text, sizeof(text), " %*d", static_cast<int>(c->dispLen), v);
      break;
    }
    case 496: {
      int32_t v = 0;
      memcpy(&v, in, bytesOf(c, sizeof(v)));
      n = snprintf(text, sizeof(text), " %*d", static_cast<int>(c->dispLen), v);
      break;
    }
    case 392:
    case 448:
    case 452:
    case 460:
    case 1002: {
      size_t len = static_cast<size_t>(c->dataLen);
      memcpy(p, in, len < w ? len : w);
      break;
    }
    case 480:
      RQ_TRACE_ALWAYS("Unhandled datatype sql_float - %d", c->dsDataType);
      break;
    case 1000:
      RQ_TRACE_ALWAYS("Unhandled datatype sql_double - %d", c->dsDataType);
      break;
    default:
      RQ_TRACE_ALWAYS("Unknown datatype - %d", c->dsDataType);
      break;
  }
  // Only the characters go into the field: a terminator would land on the next one.
  if (n > 0) {
    size_t len = strlen(text);
    memcpy(p, text, len < w ? len : w);
  }
  *pos = p + w;
  return RQX_Success;
}

// ---- native row plan ---------------------------------------------------------------------------
// Most native rows are plain copies of the input fields with the padding check on character
// fields. The plan does that work with the per-column decisions made once: checks in column
// order, then one copy per run of fields adjacent in both rows. A check placed before the
// copy of earlier fields of its run never touches their bytes (it starts where they end),
// so the result is the general path's byte for byte.

struct ColumnSchema::RowPlanOp {
  enum Kind : unsigned char { Copy, Check, Span };
  RQExporterColumn* col;  // the checked column (checks only)
  char* in;
  int64_t outOff;         // from the start of the row (copies only)
  size_t len;
  int skip;               // spans: the checks they cover, which follow them
  Kind kind;              // Span: no NUL in len bytes at in means none in its checks
  bool term;              // copy followed by a NUL
};

namespace {

#ifdef ZWX_TEST_SEAMS
std::atomic<bool> useRowPlan{true};
#endif

inline bool wordHasNul(uint64_t v) {
  return ((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) != 0;
}

inline bool hasNul(const char* p, size_t n) {
#ifdef __SSE2__
  if (n >= 16) {
    const __m128i zero = _mm_setzero_si128();
    __m128i any = zero;
    size_t i = 0;
    auto load = [p](size_t at) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));  // unaligned load
    };
    for (; i + 16 <= n; i += 16) any = _mm_or_si128(any, _mm_cmpeq_epi8(load(i), zero));
    if (i < n) any = _mm_or_si128(any, _mm_cmpeq_epi8(load(n - 16), zero));
    return _mm_movemask_epi8(any) != 0;
  }
#endif
  if (n < 8) return memchr(p, '\0', n) != nullptr;
  uint64_t w;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    memcpy(&w, p + i, 8);
    if (wordHasNul(w)) return true;
  }
  if (i < n) {
    memcpy(&w, p + n - 8, 8);
    if (wordHasNul(w)) return true;
  }
  return false;
}

}  // namespace

#ifdef ZWX_TEST_SEAMS
void rqTestUseRowPlan(bool use) { useRowPlan = use; }
#endif

void ColumnSchema::freeRowPlan() {
  delete[] planOps;
  planOps = nullptr;
  planOpCnt = 0;
  delete[] planCopies;
  planCopies = nullptr;
  planCopyCnt = 0;
  delete[] planChunks;
  planChunks = nullptr;
  planChunkCnt = 0;
  planFused = false;
  planState = 0;
}

// The copies of the plan on their own, and 16-byte pieces of input with a mask of their
// checked bytes. Fused: the pieces are those the copies move (every copy at least 16 bytes,
// every checked byte inside a copy), so one load serves the check and the copy. Otherwise
// the pieces cover the checked bytes apart. Without storage, or with a row shorter than a
// piece, the ops do all.
void ColumnSchema::buildPlanShortcut() {
#ifdef __SSE2__
  // Every piece lies inside the bytes the plan reads, which are one row of one buffer.
  if (planInHigh - planInLow < 16) return;
  const size_t span = static_cast<size_t>(planInHigh - planInLow);
  // Per input byte: 1 checked, 2 copied.
  unsigned char* marks = new (std::nothrow) unsigned char[span]();
  if (marks == nullptr) return;
  int copies = 0;
  int pieces = 0;
  bool fused = true;
  char* low = nullptr;
  char* high = nullptr;
  for (int i = 0; i < planOpCnt; ++i) {
    const RowPlanOp& op = planOps[i];
    const size_t at = static_cast<size_t>(op.in - planInLow);
    if (op.kind == RowPlanOp::Copy) {
      ++copies;
      pieces += static_cast<int>((op.len + 15) / 16);
      if (op.len < 16) fused = false;
      for (size_t j = 0; j < op.len; ++j) marks[at + j] |= 2;
    } else if (op.kind == RowPlanOp::Check) {
      if (low == nullptr || op.in < low) low = op.in;
      if (high == nullptr || op.in + op.len > high) high = op.in + op.len;
      for (size_t j = 0; j < op.len; ++j) marks[at + j] |= 1;
    }
  }
  for (size_t j = 0; fused && j < span; ++j)
    if (marks[j] == 1) fused = false;  // checked but not copied
  auto maskAt = [this, marks](const char* at) {
    alignas(16) unsigned char mask[16] = {};
    for (int b = 0; b < 16; ++b)
      if (marks[at + b - planInLow] & 1) mask[b] = 0xFF;
    return _mm_load_si128(reinterpret_cast<const __m128i*>(mask));
  };
  if (!fused) pieces = low == nullptr ? 1 : static_cast<int>((high - low + 15) / 16);
  planCopies = new (std::nothrow) PlanCopy[static_cast<size_t>(copies)];
  planChunks = new (std::nothrow) PlanChunk[static_cast<size_t>(pieces)];
  if (planCopies == nullptr || planChunks == nullptr) {
    delete[] planCopies;
    delete[] planChunks;
    delete[] marks;
    planCopies = nullptr;
    planChunks = nullptr;
    return;
  }
  int k = 0;
  for (int i = 0; i < planOpCnt; ++i) {
    const RowPlanOp& op = planOps[i];
    if (op.kind != RowPlanOp::Copy) continue;
    planCopies[planCopyCnt++] = PlanCopy{op.in, op.outOff, op.len, op.term};
    if (!fused) continue;
    // The pieces of this copy in the order the copy moves them: whole ones, then the last
    // 16 bytes when the length is not a multiple of 16.
    size_t off = 0;
    for (; off + 16 <= op.len; off += 16)
      planChunks[k++] = PlanChunk{maskAt(op.in + off), op.in + off};
    if (off < op.len)
      planChunks[k++] = PlanChunk{maskAt(op.in + op.len - 16), op.in + op.len - 16};
  }
  if (!fused) {
    for (; k < pieces; ++k) {
      // With no checked field, one piece that masks nothing.
      char* at = low != nullptr ? low + 16 * k : planInLow;
      if (at + 16 > planInHigh) at = planInHigh - 16;
      planChunks[k] = PlanChunk{maskAt(at), at};
    }
  }
  delete[] marks;
  planFused = fused;
  planChunkCnt = k;
#endif
}

bool ColumnSchema::buildRowPlan() {
  planState = 2;
  planFlags = flags;
  planFormat = format;
  planOutRowLen = outRowLen;
  planOpCnt = 0;
  if (format == RQX_TextFormat || (flags & ZWX_SCHEMA_RAW_PREFIX)) return false;
#ifdef ZWX_TEST_SEAMS
  if (!useRowPlan) return false;
#endif
  const bool bound = (flags & ZWX_SCHEMA_OUTPUT_BOUND) != 0;
  const bool term = (flags & ZWX_SCHEMA_NUL_TERMINATE) != 0;
  const uint32_t slow =
      ZWX_COL_INDIRECT | ZWX_COL_DISPLAY | ZWX_COL_UCS2 | ZWX_COL_TRIM | ZWX_COL_LOCAL_TO_UTF8;
  size_t n = 0;
  for (RQExporterColumn* c = columnList; c != nullptr; c = c->next) {
    if (c->flags & (ZWX_COL_HIDDEN | ZWX_COL_NOT_EXPORTED)) continue;
    if ((c->flags & slow) || c->inData == nullptr || c->outLen < 0 || c->dataLen < 0 ||
        (bound && c->outData == nullptr))
      return false;
    n += 2;
  }
  if (n == 0) return false;
  // Plain storage: the plan is a cache, so its allocation must neither add storage trace
  // lines nor shift the allocation count the failure seam works by.
  freeRowPlan();
  planState = 2;
  planOps = new (std::nothrow) RowPlanOp[n];
  if (planOps == nullptr) return false;  // the general path needs no plan
  char* firstOut = nullptr;
  int64_t off = 0;
  int cnt = 0;
  int group = -1;  // index of the copy that is still growing
  planInLow = planInHigh = nullptr;
  auto cover = [this](char* p, size_t len) {
    if (planInLow == nullptr || p < planInLow) planInLow = p;
    if (planInHigh == nullptr || p + len > planInHigh) planInHigh = p + len;
  };
  for (RQExporterColumn* c = columnList; c != nullptr; c = c->next) {
    if (c->flags & (ZWX_COL_HIDDEN | ZWX_COL_NOT_EXPORTED)) continue;
    if (bound) {
      if (firstOut == nullptr) firstOut = c->outData;
      // Fields laid out of order (or over one another) keep the general path.
      if (c->outData < firstOut + off) return false;
      off = c->outData - firstOut;
    }
    size_t len = static_cast<size_t>(c->outLen);
    short t = c->dsType();
    bool check = (isCharType(t) || t == 1018 || t == 1022) && c->dataLen > 0;
    RowPlanOp* g = group >= 0 ? &planOps[group] : nullptr;
    bool joins = g != nullptr && !g->term && g->in + g->len == c->inData &&
                 g->outOff + static_cast<int64_t>(g->len) == off;
    if (check) {
      RowPlanOp op{c, c->inData, 0, static_cast<size_t>(c->dataLen), 0, RowPlanOp::Check, false};
      cover(op.in, op.len);
      if (joins) {
        planOps[group + 1] = planOps[group];
        planOps[group] = op;
        ++group;
      } else {
        planOps[cnt] = op;
      }
      ++cnt;
    }
    cover(c->inData, len);
    if (joins) {
      planOps[group].len += len;
      planOps[group].term = term;
    } else {
      planOps[cnt] = RowPlanOp{nullptr, c->inData, off, len, 0, RowPlanOp::Copy, term};
      group = cnt++;
    }
    off += static_cast<int64_t>(len) + (term ? 1 : 0);
  }
  // Runs of checks over adjacent fields get one scan of all their bytes in front: a row
  // without NULs there passes them with that one scan.
  auto* spanned = new (std::nothrow) RowPlanOp[2 * static_cast<size_t>(cnt)];
  if (spanned != nullptr) {
    int m = 0;
    for (int i = 0; i < cnt;) {
      int j = i;
      while (planOps[i].kind == RowPlanOp::Check && j + 1 < cnt &&
             planOps[j + 1].kind == RowPlanOp::Check &&
             planOps[j + 1].in == planOps[j].in + planOps[j].len)
        ++j;
      if (j > i) {
        size_t len = static_cast<size_t>(planOps[j].in + planOps[j].len - planOps[i].in);
        spanned[m++] = RowPlanOp{nullptr, planOps[i].in, 0, len, j - i + 1, RowPlanOp::Span,
                                 false};
      }
      for (; i <= j; ++i) spanned[m++] = planOps[i];
    }
    delete[] planOps;
    planOps = spanned;
    cnt = m;
  }
  planOpCnt = cnt;
  planWidth = off;
  planOutBase = firstOut;
  if (!bound && planWidth > outRowLen) return false;  // the general path reports it
  buildPlanShortcut();
  planState = 1;
  return true;
}

RQX_Status ColumnSchema::transferChunks(char** outPtr) {
#ifdef __SSE2__
  char* base = (flags & ZWX_SCHEMA_OUTPUT_BOUND) ? planOutBase : *outPtr;
  if (outputOverInput(base)) return RQX_NotFound;
  const __m128i zero = _mm_setzero_si128();
  __m128i any = zero;
  for (const PlanChunk *k = planChunks, *kEnd = planChunks + planChunkCnt; k != kEnd; ++k) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k->at));
    any = _mm_or_si128(any, _mm_and_si128(_mm_cmpeq_epi8(x, zero), k->mask));
  }
  if (_mm_movemask_epi8(any) != 0) return RQX_NotFound;  // a padding repair: the ops do it
  for (const PlanCopy *c = planCopies, *cEnd = planCopies + planCopyCnt; c != cEnd; ++c) {
    char* o = base + c->outOff;
    rqCopySmall(o, c->in, c->len);
    if (c->term) o[c->len] = '\0';
  }
  if (outPtr != nullptr) *outPtr = base + planWidth;
  return RQX_Success;
#else
  (void)outPtr;
  return RQX_NotFound;
#endif
}

RQX_Status ColumnSchema::transferPlanned(char** outPtr) {
  char* base = (flags & ZWX_SCHEMA_OUTPUT_BOUND) ? planOutBase : *outPtr;
  if (outputOverInput(base)) return RQX_NotFound;  // the general path keeps the order
  const RowPlanOp* end = planOps + planOpCnt;
  for (const RowPlanOp* op = planOps; op != end; ++op) {
    switch (op->kind) {
      case RowPlanOp::Span:
        if (!hasNul(op->in, op->len)) op += op->skip;
        break;
      case RowPlanOp::Check:
        if (hasNul(op->in, op->len)) checkString(op->col, op->in, ' ');
        break;
      case RowPlanOp::Copy: {
        char* o = base + op->outOff;
        rqCopySmall(o, op->in, static_cast<size_t>(op->len));
        if (op->term) o[op->len] = '\0';
        break;
      }
    }
  }
  if (outPtr != nullptr) *outPtr = base + planWidth;
  return RQX_Success;
}

RQX_Status ColumnSchema::transferRow(char** outPtr) {
  bool bound = (flags & ZWX_SCHEMA_OUTPUT_BOUND) != 0;
  if (!bound && (outPtr == nullptr || *outPtr == nullptr)) return RQX_Success;
  if (planState == 0 || planFlags != flags || planOutRowLen != outRowLen || planFormat != format)
    buildRowPlan();
  cursor = nullptr;
  if (planState == 1 && transferPlanned(outPtr) == RQX_Success) return RQX_Success;
  RQX_Status result = RQX_Success;
  char* pos = outPtr != nullptr ? *outPtr : nullptr;
  char* rowStart = pos;
  cursor = nullptr;
  for (RQExporterColumn* c = columnList; c != nullptr; c = c->next) {
    if (c->flags & (ZWX_COL_HIDDEN | ZWX_COL_NOT_EXPORTED)) continue;
    if (c->inData == nullptr) {
      RQ_TRACE(RQ_TRC_ERR, "Column %s is not bound to an input row", c->column);
      result = RQX_InternalError;
      break;
    }
    if (bound) {
      pos = c->outData;
    } else if ((pos - rowStart) + fieldWidth(c) > outRowLen) {
      // The caller made room for outRowLen bytes; never write past them.
      RQ_TRACE(RQ_TRC_ERR, "Row of %s.%s is longer than its %d bytes at column %s", appl,
               table, static_cast<int>(outRowLen), c->column);
      result = RQX_InternalError;
      break;
    }
    RQX_Status rc = format == RQX_TextFormat ? convertText(c, &pos) : convertNative(c, &pos);
    if (rc != RQX_Success) result = rc;
    if (outPtr != nullptr) *outPtr = pos;
  }
  return result;
}
