/*
 * Builds the description of one exported column from whatever the caller knows: its history name,
 * its warehouse name, a data-source type or an SQL type. The constructor hands everything to
 * initInstance, which resets the numeric fields, looks up the missing name through the inherited
 * catalogue conversions and then derives the remaining types. Names come before types because a
 * catalogue lookup can replace the scale, and convertDSDatatype chooses by scale. Each name lies
 * in a zero-filled 65-byte field with its length beside it.
 */
#include "history/rq_exporter_column.h"

#include <string.h>

#include "foundation/rq_trace.h"

RQ_TRACE_UNIT("zwxcol");

namespace {

// Column names the catalogue need not know.
const char* const kSpecialNames[] = {"TMZDIFF", "WRITETIME"};
// These names are hidden without asking the catalogue, so the scale and precision passed by the
// caller stay as they are.
const char* const kExcludedNames[] = {"ZATTRIB", "ZVALUE"};

// Folds only ASCII A to Z, whatever the locale. Equal characters that are zero mean both strings
// ended together.
bool ciEqual(const char* a, const char* b) {
  for (;; ++a, ++b) {
    int x = (*a >= 'A' && *a <= 'Z') ? *a + 32 : *a;
    int y = (*b >= 'A' && *b <= 'Z') ? *b + 32 : *b;
    if (x != y) return false;
    if (x == 0) return true;
  }
}

// The parameter type fixes each list at two entries; a third name does not compile until this
// signature changes too.
bool inList(const char* name, const char* const (&list)[2]) {
  for (const char* n : list)
    if (ciEqual(name, n)) return true;
  return false;
}

// Copies the first len characters (never past the NUL, at most 64) into a 65-byte field;
// returns the number copied.
short boundedName(char* field, const char* name, short len, const char* what) {
  size_t want = static_cast<size_t>(len);
  if (want > ZWX_COL_NAME_SIZE - 1) {
    RQ_TRACE(RQ_TRC_ERR, "The %s \"%.*s\" is longer than %d characters; truncated", what,
             static_cast<int>(len), name, ZWX_COL_NAME_SIZE - 1);
    want = ZWX_COL_NAME_SIZE - 1;
  }
  // The NUL wins over the given length: "AMT" with len 10 gives 3. Trailing blanks are kept, so
  // "AMT  " with len 5 gives 5.
  size_t n = strnlen(name, want);
  memset(field, 0, ZWX_COL_NAME_SIZE);
  memcpy(field, name, n);
  return static_cast<short>(n);
}

const char* orNull(const char* s) { return s != nullptr ? s : "NULL"; }

}  // namespace

RQExporterColumn::RQExporterColumn(unsigned options, short dsType, short sqlType,
                                   const char* appl, short applLen, const char* table,
                                   short tableLen, const char* columnName, short columnLen,
                                   const char* object, short objectLen,
                                   const char* propertyName, short propLen, short datalen,
                                   short scaleIn, short precIn, short offset) {
  (void)initInstance(options, dsType, sqlType, appl, applLen, table, tableLen, columnName,
                     columnLen, object, objectLen, propertyName, propLen, datalen, scaleIn,
                     precIn, offset);
}

RQExporterColumn::~RQExporterColumn() = default;

// Returns RQX_Success whatever the lookups and type mappings gave. A failed lookup shows in the
// hidden flag or an empty column name, an unmapped type in cDataType 99. The application name is
// accepted but not used.
RQX_Status RQExporterColumn::initInstance(unsigned options, short dsType, short sqlType,
                                          const char* appl, short applLen, const char* table,
                                          short tableLen, const char* columnName,
                                          short columnLen, const char* object, short objectLen,
                                          const char* propertyName, short propLen,
                                          short datalen, short scaleIn, short precIn,
                                          short offset) {
  RQ_FLOW("RQExporterColumn::initInstance");
  (void)appl;
  (void)applLen;
  seq = 0;
  dsDataType = dsType;
  sqlDType = sqlType;
  cDataType = 0;
  nmlen = propertyLen = outColNameLen = 0;
  colLen = datalen;
  dataLen = outLen = datalen;
  // Going through unsigned short keeps offsets above 32767 usable: 40000 arrives as the short
  // -25536 and becomes 40000 again. The output offset starts equal to the input one.
  rowOffset = outRowOffset = static_cast<unsigned short>(offset);
  inData = outData = nullptr;
  dispLen = 0;
  flags = options;
  scale = scaleIn;
  prec = precIn;
  next = nullptr;

  bool haveProperty = propertyName != nullptr && propLen != 0;
  // A column without a property is looked up in the catalogue. When both names are given they are
  // taken as they are, with no lookup and no hidden flag.
  if (columnName != nullptr && columnLen != 0) {
    setColumnName(columnName, columnLen);
    if (!haveProperty) {
      bool special = inList(column, kSpecialNames);
      bool excluded = !special && inList(column, kExcludedNames);
      RQX_Status found = RQX_NotFound;
      if (excluded) {
        RQ_TRACE(RQ_TRC_DETAIL, "Column %s excluded from export", column);
      } else {
        // The lookup also overwrites scale and prec, with zeros when nothing is found. A catalogue
        // scale of 2 thus turns data-source type 496 into SQL type 2 below, where scale 0 gives 4.
        found = convertColumnToProperty(table, tableLen, column, nmlen, property, &propertyLen,
                                        &scale, &prec);
        // The conversion writes no terminator, so it is added here; the bound keeps the index
        // inside the field.
        property[propertyLen < ZWX_COL_NAME_SIZE ? propertyLen : ZWX_COL_NAME_SIZE - 1] = '\0';
      }
      if (excluded || found != RQX_Success) {
        if (special)
          RQ_TRACE(RQ_TRC_DETAIL, "Column %s included in export", column);
        else
          flags |= ZWX_COL_HIDDEN;
        // The column serves as its own property name. Both fields are 65 bytes, so copying the
        // whole array brings the terminator along and replaces the text that the failed lookup
        // emptied.
        memcpy(property, column, sizeof(property));
        propertyLen = nmlen;
      }
    }
  }
  if (haveProperty) {
    setPropertyName(propertyName, propLen);
    // A column name given by the caller is kept; only a missing one is derived from object and
    // property.
    if (nmlen == 0) {
      if (object == nullptr || objectLen == 0 || object[0] == '\0') {
        RQ_TRACE(RQ_TRC_STATE, "Null input object parm, can't convert property.");
      } else {
        // The conversion reads the object up to its NUL and ignores the length, so a bounded,
        // terminated copy is passed. A negative length takes up to 64 characters.
        char obj[ZWX_COL_NAME_SIZE];
        boundedName(obj, object, objectLen > 0 ? objectLen : short{ZWX_COL_NAME_SIZE - 1},
                    "object name");
        char col[ZWX_COL_NAME_SIZE] = {};
        short len = 0;
        if (convertPropertyToColumn(obj, objectLen, property, propertyLen, col, &len) ==
            RQX_Success)
          setColumnName(col, len);
      }
    }
  }
  // The data-source type takes precedence. With neither type given, cDataType and dispLen stay 0.
  if (dsDataType != 0)
    convertDSDatatype();
  else if (sqlDType != 0)
    convertSQLDatatype();
  return rqFlow.ret(RQX_Success);
}

void RQExporterColumn::setColumnName(const char* name, short len) {
  if (name == nullptr || len <= 0) return;
  nmlen = boundedName(column, name, len, "column name");
}

void RQExporterColumn::setPropertyName(const char* name, short len) {
  if (name == nullptr || len <= 0) {
    RQ_TRACE(RQ_TRC_DETAIL, "Input property name is NULL, ignoring request.");
    return;
  }
  char candidate[ZWX_COL_NAME_SIZE];
  short n = boundedName(candidate, name, len, "property name");
  if (n == propertyLen && memcmp(candidate, property, static_cast<size_t>(n)) == 0) {
    RQ_TRACE(RQ_TRC_DETAIL, "property names the same, not updatting");
    return;
  }
  RQ_TRACE(RQ_TRC_DETAIL, "Updating property name from \"%s\" to \"%s\"", property, candidate);
  memcpy(property, candidate, sizeof(property));
  propertyLen = n;
}

void RQExporterColumn::setOutputColumnName(const char* name) {
  if (name == nullptr) return;
  // Counting up to 65 rather than 64 lets boundedName notice and trace a name that is too long.
  outColNameLen =
      boundedName(outColName, name, static_cast<short>(strnlen(name, ZWX_COL_NAME_SIZE)),
                  "output column name");
}

// Works in two steps: the data-source type selects sqlDType, then sqlDType selects cDataType and
// dispLen. Type 497 with scale 0 is treated as 496, gives sqlDType 4, and so cDataType -16 and
// display length 12. A type that selects nothing keeps the sqlDType passed in, and 0 there ends as
// cDataType 99.
RQX_Status RQExporterColumn::convertDSDatatype() {
  short d = dsType();
  switch (d) {
    case 0:
      break;
    case 2:
    case 500:
      sqlDType = scale > 0 ? 2 : 5;
      break;
    case 392:
    case 448:
    case 452:
    case 460:
    case 1002:
      sqlDType = 1;
      break;
    case 480:
      sqlDType = 6;
      break;
    case 496:
      sqlDType = scale > 0 ? 2 : 4;
      break;
    case 1000:
      sqlDType = 8;
      break;
    case 1008:
      if (colLen == 1)
        sqlDType = -6;
      else
        RQ_TRACE_ALWAYS("Unsupported sql_bitstring dtype - %d, len=%d, column \"%s %s\"", d,
                        colLen, column, property);
      break;
    case 1018:
    case 1022:
      sqlDType = -8;
      break;
    default:
      RQ_TRACE_ALWAYS("Unknown DS Datatype - %d, column \"%s %s\"", dsDataType, column,
                      property);
      break;
  }
  switch (sqlDType) {
    case -8: cDataType = -8; dispLen = colLen; break;
    case -6: cDataType = -28; dispLen = 4; break;
    case 1: cDataType = 1; dispLen = colLen; break;
    case 2: cDataType = 2; dispLen = d == 500 ? 10 : 15; break;
    case 4: cDataType = -16; dispLen = 12; break;
    case 5: cDataType = -15; dispLen = 7; break;
    case 6: cDataType = 7; dispLen = 17; break;
    case 8: cDataType = 8; dispLen = 17; break;
    default:
      cDataType = 99;
      dispLen = colLen;
      RQ_TRACE_ALWAYS("Unknown SQL Datatype - %d, column \"%s %s\"", sqlDType, column,
                      property);
      break;
  }
  RQ_TRACE(RQ_TRC_DETAIL, "Using sqltype:%d, ctype:%d, display len:%d for column \"%s %s\"",
           sqlDType, cDataType, static_cast<int>(dispLen), column, property);
  return RQX_Success;
}

// The reverse mapping, used when there is no data-source type: it fills dsDataType as well, so
// that code asking dsType() finds one. An unknown SQL type leaves dsDataType at 0.
RQX_Status RQExporterColumn::convertSQLDatatype() {
  switch (sqlDType) {
    case -8: cDataType = -8; dispLen = colLen; dsDataType = 1022; break;
    case -6: cDataType = -28; dispLen = 4; dsDataType = 1008; break;
    case 1: cDataType = 1; dispLen = colLen; dsDataType = 452; break;
    case 2:
      cDataType = 2;
      // The length separates the two forms: 2 bytes give type 500 and display length 10, and 4
      // bytes give 496 and 15, the same display lengths as convertDSDatatype gives these types.
      dispLen = colLen == 2 ? 10 : 15;
      dsDataType = colLen == 2 ? 500 : 496;
      break;
    case 4: cDataType = -16; dispLen = 12; dsDataType = 496; break;
    case 5: cDataType = -15; dispLen = 7; dsDataType = 500; break;
    case 6: cDataType = 7; dispLen = 17; dsDataType = 480; break;
    case 8: cDataType = 8; dispLen = 17; dsDataType = 1000; break;
    default:
      cDataType = 99;
      dispLen = colLen;
      RQ_TRACE_ALWAYS("Unknown SQL Datatype - %d, column \"%s %s\"", sqlDType, column,
                      property);
      break;
  }
  return RQX_Success;
}

void RQExporterColumn::PrintSelf() {
  RQ_TRACE_ALWAYS(
      "\n    RQExporterColumn (object %p, flags=0x%X\n\tproperty:\"%s\" nmlen:%d, "
      "\tcolumn:\"%s\" nmlen:%d\toutColName:\"%s\" nmlen:%d\n\tseq:%d, dsDataType:%d, "
      "cDataType:%d, sqlDType:%d\n\tcolLen:%d, rowOffset:%u, outRowOffset:%u, inData:0x%p, "
      "outData:0x%p, dataLen:%u\n\toutLen:%u, dispLen:%d, scale:%d, prec:%d)",
      static_cast<void*>(this), flags, orNull(property), propertyLen, orNull(column), nmlen,
      orNull(outColName), outColNameLen, seq, dsDataType, cDataType, sqlDType, colLen,
      static_cast<unsigned>(rowOffset), static_cast<unsigned>(outRowOffset),
      static_cast<void*>(inData), static_cast<void*>(outData), static_cast<unsigned>(dataLen),
      static_cast<unsigned>(outLen), static_cast<int>(dispLen), scale, prec);
}
