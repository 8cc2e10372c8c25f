/*
 * Translates names between tables and objects, and between columns and properties, by looking them
 * up in the shared attribute catalogue. Each conversion builds a terminated key, asks the
 * catalogue for it and copies the answer to the caller's buffers. A missing catalogue gives the
 * same RQX_NotFound as an unknown name. Output pointers may be null when the caller does not want
 * that value, but a buffer that is given must be large enough, since no sizes are passed.
 */
#include "history/rq_exporter_attribute.h"

#include <stdio.h>
#include <string.h>

#include "foundation/rq_trace.h"
#include "history/attr_catalog.h"

RQ_TRACE_UNIT("zwxxattr");

namespace {

enum { kNameBuf = 65 };

// The first len characters of a name (at most 64, never past its NUL) in a zero-filled
// buffer, trailing blanks trimmed.
void trimmedCopy(char (&buf)[kNameBuf], const char* name, short len) {
  memset(buf, 0, sizeof(buf));
  if (name == nullptr || len <= 0) return;
  // Both the given length and the 64 characters limit the scan, so a len of 70 reads at most 64
  // and the last byte of buf stays zero.
  size_t n = strnlen(name, len < kNameBuf - 1 ? static_cast<size_t>(len) : kNameBuf - 1);
  memcpy(buf, name, n);
  if (n > 0) RQExporterBase::trim(buf, static_cast<short>(n));
}

const AttrCatalog* catalog() { return attrCatalog(); }

}  // namespace

RQExporterAttribute::RQExporterAttribute() { InitializeAttributes(); }

RQExporterAttribute::~RQExporterAttribute() = default;

RQX_Status RQExporterAttribute::convertTableToObject(const char* table, short tableLen,
                                                     char* objectOut, short* objectLenOut) {
  RQ_FLOW("convertTableToObject");
  char tbl[kNameBuf];
  trimmedCopy(tbl, table, tableLen);
  char obj[kNameBuf] = {};
  const AttrCatalog* cat = catalog();
  if (cat != nullptr && cat->getAttributeTableName(tbl, obj, nullptr) == 1) {
    size_t n = strnlen(obj, kNameBuf - 1);
    // Copies the characters without a terminator, so the caller must pass a zero-filled buffer; 65
    // bytes hold the longest result. When the table is unknown the buffer is left untouched and
    // only the length becomes 0.
    if (objectOut != nullptr) memcpy(objectOut, obj, n);
    if (objectLenOut != nullptr) *objectLenOut = static_cast<short>(n);
    RQ_TRACE(RQ_TRC_DETAIL, "Table name converted from <%s> to <%s>", tbl, obj);
    return rqFlow.ret(RQX_Success);
  }
  if (objectLenOut != nullptr) *objectLenOut = 0;
  RQ_TRACE(RQ_TRC_DETAIL, "Object name not found for table <%s>!", tbl);
  return rqFlow.ret(RQX_NotFound);
}

// Unlike convertTableToObject, this writes terminated strings on success and empty ones on
// failure, so the caller can test the first character in both cases.
RQX_Status RQExporterAttribute::convertObjectToTable(const char* object, short objectLen,
                                                     char* applOut, short* applLenOut,
                                                     char* tableOut, short* tableLenOut) {
  RQ_FLOW("convertObjectToTable");
  char obj[kNameBuf];
  trimmedCopy(obj, object, objectLen);
  char appl[ATTR_SHORT_SIZE] = {};
  char tbl[ATTR_SHORT_SIZE] = {};
  const AttrCatalog* cat = catalog();
  if (cat != nullptr && cat->getApplTable(obj, appl, tbl) == 1) {
    if (applOut != nullptr) memcpy(applOut, appl, strlen(appl) + 1);
    if (tableOut != nullptr) memcpy(tableOut, tbl, strlen(tbl) + 1);
    if (applLenOut != nullptr) *applLenOut = static_cast<short>(strlen(appl));
    if (tableLenOut != nullptr) *tableLenOut = static_cast<short>(strlen(tbl));
    RQ_TRACE(RQ_TRC_DETAIL, "Object name converted from <%s> to <%s.%s>", obj, appl, tbl);
    return rqFlow.ret(RQX_Success);
  }
  if (applOut != nullptr) applOut[0] = '\0';
  if (tableOut != nullptr) tableOut[0] = '\0';
  if (applLenOut != nullptr) *applLenOut = 0;
  if (tableLenOut != nullptr) *tableLenOut = 0;
  RQ_TRACE(RQ_TRC_DETAIL, "Appl/Table name not found for object <%s>!", obj);
  return rqFlow.ret(RQX_NotFound);
}

RQX_Status RQExporterAttribute::convertColumnToProperty(const char* table, short tableLen,
                                                        const char* column, short columnLen,
                                                        char* propertyOut,
                                                        short* propertyLenOut, short* scaleOut,
                                                        short* precisionOut) {
  RQ_FLOW("convertColumnToProperty");
  char tbl[kNameBuf];
  char col[kNameBuf];
  trimmedCopy(tbl, table, tableLen);
  trimmedCopy(col, column, columnLen);
  // Two names of at most 64 characters, the dot and the terminator need 130 bytes, exactly the
  // size of key, so snprintf cannot cut it short.
  char key[2 * kNameBuf];
  snprintf(key, sizeof(key), "%s.%s", tbl, col);
  char prop[ATTR_NAME_SIZE] = {};
  short scale = 0;
  short prec = 0;
  const AttrCatalog* cat = catalog();
  if (cat != nullptr && cat->getAttributeName(key, prop, &scale, &prec) == 1) {
    size_t n = strnlen(prop, ATTR_NAME_SIZE - 1);
    // No terminator is written here either, while a failed lookup does write an empty string. The
    // caller should zero the buffer beforehand and use the length.
    if (propertyOut != nullptr) memcpy(propertyOut, prop, n);
    if (propertyLenOut != nullptr) *propertyLenOut = static_cast<short>(n);
    if (scaleOut != nullptr) *scaleOut = scale;
    if (precisionOut != nullptr) *precisionOut = prec;
    RQ_TRACE(RQ_TRC_DETAIL, "Column name converted from <%s/%s> to <%s>", tbl, col, prop);
    return rqFlow.ret(RQX_Success);
  }
  if (propertyOut != nullptr) propertyOut[0] = '\0';
  if (propertyLenOut != nullptr) *propertyLenOut = 0;
  if (scaleOut != nullptr) *scaleOut = 0;
  if (precisionOut != nullptr) *precisionOut = 0;
  RQ_TRACE(RQ_TRC_DETAIL, "Column name <%s> not converted.", col);
  return rqFlow.ret(RQX_NotFound);
}

// The two length arguments are ignored: object and property must be terminated strings, and their
// trailing blanks are not trimmed as in the other conversions.
RQX_Status RQExporterAttribute::convertPropertyToColumn(const char* object, short,
                                                        const char* property, short,
                                                        char* columnOut, short* columnLenOut) {
  RQ_FLOW("convertPropertyToColumn");
  if (property == nullptr) {
    RQ_TRACE(RQ_TRC_ERR, "Input property name is NULL. Exiting with error.");
    return rqFlow.ret(RQX_InvalidParameter);
  }
  // OBJECT.PROPERTY holds at most 128 characters; a longer one cannot name an entry.
  char key[130];
  // Without an object, a single blank stands in its place, so the key for a property P is " .P".
  int n = object == nullptr ? snprintf(key, sizeof(key), " .%s", property)
                            : snprintf(key, sizeof(key), "%s.%s", object, property);
  char col[ATTR_SHORT_SIZE] = {};
  const AttrCatalog* cat = catalog();
  // snprintf returns the length the full key would have, even when it had to cut it. Testing n
  // therefore keeps a shortened key from matching some other entry: a key of 128 characters is
  // looked up, one of 129 is not.
  if (n >= 0 && n <= 128 && cat != nullptr && cat->getTableColumn(key, nullptr, col) == 1) {
    if (columnOut != nullptr) memcpy(columnOut, col, strlen(col) + 1);
    if (columnLenOut != nullptr) *columnLenOut = static_cast<short>(strlen(col));
    RQ_TRACE(RQ_TRC_DETAIL, "Property name converted from <%s> to column <%s>", property, col);
    return rqFlow.ret(RQX_Success);
  }
  // The output is cleared on a failed lookup, but not when property is null, where the method
  // returns before touching it.
  if (columnOut != nullptr) columnOut[0] = '\0';
  if (columnLenOut != nullptr) *columnLenOut = 0;
  RQ_TRACE(RQ_TRC_DETAIL, "Column name not found for property <%s>!", property);
  return rqFlow.ret(RQX_NotFound);
}
