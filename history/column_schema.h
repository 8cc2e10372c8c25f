// ColumnSchema: the ordered description of the columns of one exported table, built one
// column at a time by a data source (describeProperty), walked by the exporters, and used to
// bind and convert rows (column_schema_rows.cpp).
//
// Row formats (per exported column, hidden and not-exported columns left out, schema order):
//  - native: the value's outLen bytes as they stand in the input row (integers in the byte
//    order of the history file; character fields with NUL padding turned into blanks in the
//    input row itself), plus one NUL with ZWX_SCHEMA_NUL_TERMINATE. With ZWX_COL_TRIM the
//    field is outLen + 1 bytes, with ZWX_COL_DISPLAY or ZWX_COL_UCS2 dispLen bytes.
//  - text: every field dispLen + 1 bytes.
// A schema belongs to one export on one thread; the single cursor allows one walk at a time.
#ifndef ZWX_COLUMN_SCHEMA_H
#define ZWX_COLUMN_SCHEMA_H

#include <stdint.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "history/rq_exporter_attribute.h"
#include "history/rq_exporter_column.h"
#include "zwx_status.h"

// Schema flags (`flags`).
enum : uint64_t {
  ZWX_SCHEMA_INPUT_BOUND = 0x80000000u,
  ZWX_SCHEMA_OUTPUT_BOUND = 0x40000000u,
  ZWX_SCHEMA_RAW_PREFIX = 0x20000000u,
  ZWX_SCHEMA_NUL_TERMINATE = 0x08000000u,
};

enum { ZWX_SCHEMA_APPL_SIZE = 11, ZWX_SCHEMA_NAME_SIZE = 65 };

class ColumnSchema : public RQExporterAttribute, public virtual RQExporterBase {
 public:
  explicit ColumnSchema(RQX_ExportFormat format);
  ColumnSchema(RQX_ExportFormat format, const char* appl, int applLen, const char* table,
               int tableLen, const char* object, int objectLen);
  ~ColumnSchema() override;  // deletes every column

  // Appends one column. RQX_NoMemory when it cannot be created (schema unchanged);
  // RQX_InvalidParameter for a negative length or offset. `out` (may be NULL) receives it.
  RQX_Status describeProperty(unsigned options, short dsDataType, short sqlDType,
                              const char* object, short objectLen, const char* property,
                              short propertyLen, const char* appl, short applLen,
                              const char* table, short tableLen, const char* column,
                              short columnLen, short datalen, short scale, short prec,
                              short rowOffset, RQExporterColumn** out);

  // Fills the names (always 0). A positive length copies that many characters, 0 or less
  // the whole string; each copy is bounded by its field.
  int setNames(int update, const char* appl, int applLen, const char* table, int tableLen,
               const char* object, int objectLen);

  // Cursor walk: first column when the cursor is NULL, else the next; all == 0 skips hidden
  // columns. NULL at the end; the call after that starts again at the first column.
  RQExporterColumn* nextColumn(int all);
  RQExporterColumn* nextExportedColumn();  // also skips columns marked not exported
  RQExporterColumn* findColumn(const char* name);
  RQExporterColumn* findAllColumn(const char* name, int len);  // cursor stays on the hit
  RQExporterColumn* findProperty(const char* object, const char* name);
  RQExporterColumn* findProperty(const char* name);
  void setNotExported(RQExporterColumn* col);
  void setConvertNumeric(RQExporterColumn* col);

  // Renaming for proxies of level 101. Both outputs are buffers of 65 bytes.
  // RQX_ObjectNameReplaced, RQX_NoTableName or RQX_Success.
  RQX_Status checkDownLevelServer(char* oldObjectOut, char* newObjectOut);
  RQX_Status checkDownLevelExporter(char* oldObjectOut, char* newObjectOut);

  void PrintSelf(int withColumns);

  // ---- rows (column_schema_rows.cpp) ----
  // Points every column (hidden ones included) at inBuffer + rowOffset.
  // RQX_ColumnsAlreadyBound when already bound, nothing changed.
  RQX_Status bindInputColumns(char* inBuffer);
  // Lays the exported columns out from the start of outBuffer; sets outRowLen.
  // RQX_ColumnsAlreadyBound when already bound.
  RQX_Status bindOutputColumns(char* outBuffer);
  // Converts the current input row. Bound output: each field at its outData. Unbound: the
  // fields follow one another from *outPtr, and a row wider than outRowLen is refused
  // (RQX_InternalError). *outPtr (when given) is left after the last field written.
  // Result: RQX_Success or the last failure of the row (RQX_NoMemory, RQX_TranslationError).
  RQX_Status transferData(char** outPtr) {
    // A plan built for the schema as it stands converts the row; anything else (no plan
    // yet, a changed schema, no output) goes the long way.
    if (planState == 1 && planFlags == flags && planOutRowLen == outRowLen &&
        planFormat == format &&
        ((flags & ZWX_SCHEMA_OUTPUT_BOUND) != 0 || (outPtr != nullptr && *outPtr != nullptr))) {
      cursor = nullptr;
      if (planChunkCnt > 0 && transferShortcut(outPtr) == RQX_Success) return RQX_Success;
      if (transferPlanned(outPtr) == RQX_Success) return RQX_Success;
    }
    return transferRow(outPtr);
  }
  // Padding repair: from the first NUL to the end of the field, the pad character.
  void checkString(RQExporterColumn* column, char* value, char pad);
  static RQX_Status RTrim(char* buffer, int lastIndex);

  RQExporterColumn* columnList = nullptr;
  RQExporterColumn* lastColumn = nullptr;
  RQExporterColumn* cursor = nullptr;
  char appl[ZWX_SCHEMA_APPL_SIZE] = {};
  short applLen = 0;
  char table[ZWX_SCHEMA_NAME_SIZE] = {};
  short tableLen = 0;
  char object[ZWX_SCHEMA_NAME_SIZE] = {};
  short objectLen = 0;
  char outTbl[ZWX_SCHEMA_NAME_SIZE] = {};
  short outTblLen = 0;
  short colCnt = 0;
  RQX_ExportFormat format;
  RQExporterColumn* writeTimeColumn = nullptr;
  RQExporterColumn* tmzDiffColumn = nullptr;
  RQExporterColumn* samplesColumn = nullptr;
  RQExporterColumn* globalTimestampColumn = nullptr;
  uint64_t flags = 0;
  short expColCnt = 0;
  short propCnt = 0;
  int64_t inRowLen = 0;
  int64_t outRowLen = 0;
  int64_t dispRowLen = 0;

  // Drops the prebuilt native row plan; the next transferData builds it again. Called by every
  // method here that changes the columns, their options or the binding.
  void invalidateRowPlan() { planState = 0; }
  // True while rows are converted through the plan.
  bool rowPlanReady() const { return planState == 1; }
  // True while rows without a padding repair are checked in the pieces their copies move.
  bool rowPlanFused() const { return planState == 1 && planFused; }

 private:
  struct RowPlanOp;
  struct PlanCopy;
  struct PlanChunk;
  // transferData without the shortcut.
  RQX_Status transferRow(char** outPtr);
  // Builds the plan for the common native row (plain copies and padding checks); false when
  // some exported column needs the general conversion.
  bool buildRowPlan();
  RQX_Status transferPlanned(char** outPtr);
  // The plan for a row with no NUL in its checked fields: RQX_NotFound for any other row.
  // transferChunks: the same for a plan whose pieces are not those of its copies.
  RQX_Status transferShortcut(char** outPtr);
  RQX_Status transferChunks(char** outPtr);
  // An output row at `base` over the plan's input would see the fields in another order.
  bool outputOverInput(const char* base) const {
    uintptr_t b = reinterpret_cast<uintptr_t>(base);
    return b < reinterpret_cast<uintptr_t>(planInHigh) &&
           reinterpret_cast<uintptr_t>(planInLow) < b + static_cast<uintptr_t>(planWidth);
  }
  void freeRowPlan();
  void buildPlanShortcut();

  // Bytes a column takes in a bound output row.
  int64_t fieldWidth(const RQExporterColumn* col) const;
  RQX_Status convertNative(RQExporterColumn* col, char** pos);
  RQX_Status convertText(RQExporterColumn* col, char** pos);
  RQX_Status toUCS2(RQExporterColumn* col, const char* value, char* out);
  RQX_Status localToUTF8(RQExporterColumn* col, char* value);

  RowPlanOp* planOps = nullptr;   // new[]'d, planOpCnt entries in use
  int planOpCnt = 0;
  // The same plan for a row without NULs in its checked fields: the copies alone, and the
  // 16-byte pieces of the input (with a mask of their checked bytes) that show there are none.
  PlanCopy* planCopies = nullptr;
  int planCopyCnt = 0;
  PlanChunk* planChunks = nullptr;
  int planChunkCnt = 0;           // 0: no shortcut, every row takes the ops
  bool planFused = false;         // the pieces are those of the copies
  int planState = 0;              // 0 not built, 1 usable, 2 general path only
  uint64_t planFlags = 0;         // schema flags the plan was built for
  RQX_ExportFormat planFormat = RQX_NativeFormat;
  int64_t planOutRowLen = 0;
  int64_t planWidth = 0;          // bytes of one converted row
  char* planOutBase = nullptr;    // bound output: the first exported field
  char* planInLow = nullptr;      // input bytes the plan reads or repairs
  char* planInHigh = nullptr;
};

#ifdef ZWX_TEST_SEAMS
// With false, plans built from now on decline, so rows take the general path (the reference
// the plan is compared with).
void rqTestUseRowPlan(bool use);
#endif

// ---- the plan's shortcut, inline: it runs for every row ------------------------------------

struct ColumnSchema::PlanCopy {
  const char* in;
  int64_t outOff;
  size_t len;
  bool term;
};

#ifdef __SSE2__
struct ColumnSchema::PlanChunk {
  __m128i mask;  // 0xFF at the bytes of checked fields
  const char* at;
};
#else
struct ColumnSchema::PlanChunk {};
#endif

inline RQX_Status ColumnSchema::transferShortcut(char** outPtr) {
#ifdef __SSE2__
  if (!planFused) return transferChunks(outPtr);
  char* base = (flags & ZWX_SCHEMA_OUTPUT_BOUND) ? planOutBase : *outPtr;
  if (outputOverInput(base)) return RQX_NotFound;
  // The row goes out as it is checked; a padding repair found makes the ops write every
  // output byte again.
  const __m128i zero = _mm_setzero_si128();
  __m128i any = zero;
  const PlanChunk* k = planChunks;
  for (const PlanCopy *c = planCopies, *cEnd = planCopies + planCopyCnt; c != cEnd; ++c) {
    char* o = base + c->outOff;
    const char* in = c->in;
    const size_t len = c->len;
    size_t off = 0;
    for (; off + 32 <= len; off += 32, k += 2) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + off));
      __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + off + 16));
      __m128i nx = _mm_and_si128(_mm_cmpeq_epi8(x, zero), k[0].mask);
      __m128i ny = _mm_and_si128(_mm_cmpeq_epi8(y, zero), k[1].mask);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + off), x);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + off + 16), y);
      any = _mm_or_si128(any, _mm_or_si128(nx, ny));
    }
    if (off + 16 <= len) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + off));
      any = _mm_or_si128(any, _mm_and_si128(_mm_cmpeq_epi8(x, zero), k->mask));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + off), x);
      off += 16;
      ++k;
    }
    if (off < len) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + len - 16));
      any = _mm_or_si128(any, _mm_and_si128(_mm_cmpeq_epi8(x, zero), k->mask));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + len - 16), x);
      ++k;
    }
    if (c->term) o[len] = '\0';
  }
  if (_mm_movemask_epi8(any) != 0) return RQX_NotFound;
  if (outPtr != nullptr) *outPtr = base + planWidth;
  return RQX_Success;
#else
  return transferChunks(outPtr);
#endif
}

#endif
