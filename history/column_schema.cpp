/*
 * Keeps the column list of one exported table together with its names and row length totals.
 * describeProperty appends a column, adds it to the totals and lets setNames fill names still
 * empty, with the inherited table and object conversions supplying missing ones. The find methods
 * walk through nextColumn and so share and move one cursor, while the renaming methods use a
 * pointer of their own. Adding a column or changing how it is exported drops the prebuilt row
 * plan, which was laid out for the earlier state.
 */
#include "history/column_schema.h"

#include <stdio.h>
#include <string.h>

#include "foundation/rq_trace.h"

RQ_TRACE_UNIT("zwxschm");

namespace {

bool ciEqual(const char* a, const char* b) {
  // Folds only A to Z, so the result does not depend on the locale: 'D' is 68 and becomes 100,
  // 'd'. The loop ends at the first difference or at a NUL common to both, so it never reads past
  // the shorter string.
  for (;; ++a, ++b) {
    int x = (*a >= 'A' && *a <= 'Z') ? *a + 32 : *a;
    int y = (*b >= 'A' && *b <= 'Z') ? *b + 32 : *b;
    if (x != y) return false;
    if (x == 0) return true;
  }
}

bool given(const char* s) { return s != nullptr && s[0] != '\0'; }

// A name into a field of `size` bytes: a positive length copies that many characters, 0 or
// less the whole string; never past the NUL or the field. Returns the length copied.
short copyName(char* field, size_t size, const char* name, int len, const char* what) {
  // strnlen stops at the field size, which is enough to see that a name is too long. For the
  // 11-byte application field a 15-character name with len 0 gives want 11, then 10 after the cut.
  size_t want = len > 0 ? static_cast<size_t>(len) : strnlen(name, size);
  if (want > size - 1) {
    RQ_TRACE(RQ_TRC_ERR, "The %s \"%.*s\" is longer than %d characters; truncated", what,
             static_cast<int>(want), name, static_cast<int>(size - 1));
    want = size - 1;
  }
  // len may be larger than the string: "APP" with len 8 copies 3 characters.
  size_t n = strnlen(name, want);
  // Clearing the field first supplies the NUL and removes the rest of a longer old name. name must
  // not point into field, or it would be erased before the copy.
  memset(field, 0, size);
  memcpy(field, name, n);
  return static_cast<short>(n);
}

}  // namespace

ColumnSchema::ColumnSchema(RQX_ExportFormat fmt) : format(fmt) {}

ColumnSchema::ColumnSchema(RQX_ExportFormat fmt, const char* applName, int applNameLen,
                           const char* tableName, int tableNameLen, const char* objectName,
                           int objectNameLen)
    : format(fmt) {
  setNames(0, applName, applNameLen, tableName, tableNameLen, objectName, objectNameLen);
}

ColumnSchema::~ColumnSchema() {
  RQExporterColumn* c = columnList;
  while (c != nullptr) {
    RQExporterColumn* next = c->next;
    delete c;
    c = next;
  }
  columnList = lastColumn = cursor = nullptr;
  freeRowPlan();
}

RQX_Status ColumnSchema::describeProperty(unsigned options, short dsDataType, short sqlDType,
                                          const char* objectName, short objectNameLen,
                                          const char* property, short propertyLen,
                                          const char* applName, short applNameLen,
                                          const char* tableName, short tableNameLen,
                                          const char* column, short columnLen, short datalen,
                                          short scale, short prec, short rowOffset,
                                          RQExporterColumn** out) {
  RQ_FLOW("describeProperty");
  auto nm = [](const char* s) { return s != nullptr ? s : "NULL"; };
  // A null name prints as "NULL" with length 4, as the caller's length, possibly 0, would cut it
  // short.
  auto ln = [](const char* s, short l) { return s != nullptr ? static_cast<int>(l) : 4; };
  RQ_TRACE(RQ_TRC_DETAIL,
           "Describing -> Appl: \"%.*s\", len=%d, Object: \"%.*s\", len=%d, Table: \"%.*s\", "
           "len=%d, Property: \"%.*s\", len=%d, Column: \"%.*s\", len=%d",
           ln(applName, applNameLen), nm(applName), ln(applName, applNameLen),
           ln(objectName, objectNameLen), nm(objectName), ln(objectName, objectNameLen),
           ln(tableName, tableNameLen), nm(tableName), ln(tableName, tableNameLen),
           ln(property, propertyLen), nm(property), ln(property, propertyLen),
           ln(column, columnLen), nm(column), ln(column, columnLen));
  RQ_TRACE(RQ_TRC_DETAIL,
           "options: 0x%X, dsDType: %d, sqlDType: %d, datalen: %d, scale: %d, prec: %d, "
           "rowoffset: %d ",
           options, dsDataType, sqlDType, datalen, scale, prec, rowOffset);
  // Refused before a column exists, so the totals and the list stay as they were.
  if (datalen < 0 || rowOffset < 0) {
    RQ_TRACE(RQ_TRC_ERR, "Column length %d or offset %d is negative", datalen, rowOffset);
    return rqFlow.ret(RQX_InvalidParameter);
  }

  RQExporterColumn* col = RQCNEW(RQExporterColumn, "RQExporterColumn", options, dsDataType,
                                 sqlDType, applName, applNameLen, tableName, tableNameLen,
                                 column, columnLen, objectName, objectNameLen, property,
                                 propertyLen, datalen, scale, prec, rowOffset);
  if (col == nullptr) return rqFlow.ret(RQX_NoMemory);

  col->seq = colCnt++;
  ++expColCnt;
  // The furthest end of a column, not a sum, so columns may come in any offset order: ends 4, 12
  // and 8 give 12. The shorts are added as int and cannot overflow.
  if (rowOffset + datalen > inRowLen) inRowLen = rowOffset + datalen;
  // Hidden columns count in colCnt, expColCnt and inRowLen, but add nothing to the output lengths
  // or propCnt.
  if ((col->flags & ZWX_COL_HIDDEN) == 0) {
    if (col->flags & ZWX_COL_DISPLAY) {
      outRowLen += col->dispLen;
    } else {
      // A four-byte value takes 5 bytes with ZWX_SCHEMA_NUL_TERMINATE; the flag is read now, so it
      // has to be set before the column is described to count here.
      outRowLen += datalen + ((flags & ZWX_SCHEMA_NUL_TERMINATE) ? 1 : 0);
      dispRowLen += col->dispLen;
      ++propCnt;
    }
  }
  if (lastColumn == nullptr)
    columnList = col;
  else
    lastColumn->next = col;
  lastColumn = col;
  invalidateRowPlan();

  // With update 0 the first column's names usually settle the schema's; later columns fill only
  // what is still empty.
  setNames(0, applName, applNameLen, tableName, tableNameLen, objectName, objectNameLen);

  // These names are matched exactly, case included. When one comes twice, the later column
  // replaces the earlier pointer.
  if (strcmp(col->property, "WRITETIME") == 0)
    writeTimeColumn = col;
  else if (strcmp(col->property, "TMZDIFF") == 0)
    tmzDiffColumn = col;
  else if (strcmp(col->property, "SAMPLES") == 0)
    samplesColumn = col;
  else if (strcmp(col->property, "Global_Timestamp") == 0)
    globalTimestampColumn = col;

  if (out != nullptr) *out = col;
  return rqFlow.ret(RQX_Success);
}

int ColumnSchema::setNames(int update, const char* applName, int applNameLen,
                           const char* tableName, int tableNameLen, const char* objectName,
                           int objectNameLen) {
  RQ_FLOW("setNames");
  if (update == 1) RQ_TRACE(RQ_TRC_DETAIL, "Update has been specified.");
  // 0 fills empty fields only and stops early when there is nothing to add; 1 also overwrites
  // names already set. Another value fills empty fields like 0 but skips these exits, so it tries
  // the conversions even with no name given.
  if (update == 0) {
    if (!given(applName) && !given(tableName) && !given(objectName)) return rqFlow.ret(0);
    if (appl[0] != '\0' && table[0] != '\0' && object[0] != '\0') return rqFlow.ret(0);
  }
  if (given(objectName) && (update == 1 || object[0] == '\0')) {
    objectLen = copyName(object, sizeof(object), objectName, objectNameLen, "object name");
    RQ_TRACE(RQ_TRC_DETAIL, "Setting objectName to \"%s\", len=%d", object, objectLen);
  }
  if (given(applName) && (update == 1 || appl[0] == '\0')) {
    applLen = copyName(appl, sizeof(appl), applName, applNameLen, "application name");
    RQ_TRACE(RQ_TRC_DETAIL, "Setting applName to \"%s\", len=%d", appl, applLen);
  }
  if (given(tableName) && (update == 1 || table[0] == '\0')) {
    tableLen = copyName(table, sizeof(table), tableName, tableNameLen, "table name");
    RQ_TRACE(RQ_TRC_DETAIL, "Setting tableName to \"%s\", len=%d", table, tableLen);
  }
  // Runs after the given names are stored, so the object is derived from the current table. A
  // failed conversion leaves the field empty, and the result is still 0.
  if (object[0] == '\0' && table[0] != '\0') {
    char obj[ZWX_SCHEMA_NAME_SIZE] = {};
    short len = 0;
    if (convertTableToObject(table, tableLen, obj, &len) == RQX_Success && len > 0) {
      objectLen = copyName(object, sizeof(object), obj, len, "object name");
      RQ_TRACE(RQ_TRC_DETAIL, "Setting objectName to \"%s\", len=%d", object, objectLen);
    }
  }
  // The reverse step comes second: an object derived just above can supply a missing application
  // name here. Names already present are kept.
  if ((appl[0] == '\0' || table[0] == '\0') && object[0] != '\0') {
    char a[ZWX_SCHEMA_APPL_SIZE] = {};
    char t[ZWX_SCHEMA_APPL_SIZE] = {};
    short al = 0;
    short tl = 0;
    if (convertObjectToTable(object, objectLen, a, &al, t, &tl) == RQX_Success) {
      if (appl[0] == '\0' && al > 0) {
        applLen = copyName(appl, sizeof(appl), a, al, "application name");
        RQ_TRACE(RQ_TRC_DETAIL, "Setting applName to \"%s\", len=%d", appl, applLen);
      }
      if (table[0] == '\0' && tl > 0) {
        tableLen = copyName(table, sizeof(table), t, tl, "table name");
        RQ_TRACE(RQ_TRC_DETAIL, "Setting tableName to \"%s\", len=%d", table, tableLen);
      }
    }
  }
  return rqFlow.ret(0);
}

RQExporterColumn* ColumnSchema::nextColumn(int all) {
  // A null cursor means both "not started" and "past the end", so a caller that leaves a walk
  // early must set cursor to nullptr before starting afresh.
  cursor = cursor != nullptr ? cursor->next : columnList;
  if (all == 0)
    while (cursor != nullptr && (cursor->flags & ZWX_COL_HIDDEN) != 0) cursor = cursor->next;
  return cursor;
}

RQExporterColumn* ColumnSchema::nextExportedColumn() {
  RQExporterColumn* c = nextColumn(0);
  while (c != nullptr && (c->flags & ZWX_COL_NOT_EXPORTED) != 0) c = nextColumn(0);
  return c;
}

RQExporterColumn* ColumnSchema::findColumn(const char* name) {
  // Starts from the first column whatever walk was under way. A hit leaves the cursor on the
  // column found, a miss leaves it null.
  cursor = nullptr;
  if (name == nullptr) return nullptr;
  for (RQExporterColumn* c = nextColumn(0); c != nullptr; c = nextColumn(0))
    if (strcmp(c->column, name) == 0) return c;
  return nullptr;
}

RQExporterColumn* ColumnSchema::findAllColumn(const char* name, int len) {
  cursor = nullptr;
  if (name == nullptr || len < 0) return nullptr;
  // Hidden columns are searched too. The stored length is compared first, so name needs no NUL and
  // "AMT" does not match "AMT2".
  for (RQExporterColumn* c = nextColumn(1); c != nullptr; c = nextColumn(1))
    if (c->nmlen == len && memcmp(c->column, name, static_cast<size_t>(len)) == 0) return c;
  return nullptr;
}

RQExporterColumn* ColumnSchema::findProperty(const char* objectName, const char* name) {
  // A wrong object returns before the cursor is reset, so a walk under way survives, unlike with
  // the overload below.
  if (objectName == nullptr || strcmp(object, objectName) != 0) return nullptr;
  return findProperty(name);
}

RQExporterColumn* ColumnSchema::findProperty(const char* name) {
  cursor = nullptr;
  if (name == nullptr) return nullptr;
  for (RQExporterColumn* c = nextColumn(0); c != nullptr; c = nextColumn(0))
    if (strcmp(c->property, name) == 0) return c;
  return nullptr;
}

void ColumnSchema::setNotExported(RQExporterColumn* col) {
  // Counted once however often a column is marked.
  if (col == nullptr || (col->flags & ZWX_COL_NOT_EXPORTED) != 0) return;
  col->flags |= ZWX_COL_NOT_EXPORTED;
  --expColCnt;
  invalidateRowPlan();
}

void ColumnSchema::setConvertNumeric(RQExporterColumn* col) {
  if (col == nullptr || (col->flags & ZWX_COL_DISPLAY) != 0) return;
  col->flags |= ZWX_COL_DISPLAY;
  // The old width comes off before the new one goes on. Starting from outLen 4, dispLen 11 and
  // outRowLen 12, the call ends with 12, 12 and 20. The flag test above keeps a second call from
  // widening the field again.
  outRowLen -= col->outLen;
  ++col->dispLen;
  col->outLen = col->dispLen;
  outRowLen += col->outLen;
  invalidateRowPlan();
}

RQX_Status ColumnSchema::checkDownLevelServer(char* oldObjectOut, char* newObjectOut) {
  RQ_FLOW("checkDownLevelServer");
  bool replaced = false;
  if (ciEqual(object, "DISK") || ciEqual(object, "USER")) {
    // The table name is the replacement, so without one the method stops before renaming anything,
    // properties included.
    if (table[0] == '\0') {
      RQ_TRACE(RQ_TRC_ERR, "Required table name not found for object name \"%s\".", object);
      RQ_TRACE(RQ_TRC_ERR, "Product attribute file for object probably not installed.");
      return rqFlow.ret(RQX_NoTableName);
    }
    RQ_TRACE(RQ_TRC_DETAIL, "Converting object name \"%s\" to table name \"%s\".", object,
             table);
    // Both copies are full 65-byte fields whatever the name length. The old name has to be saved
    // before setNames overwrites it; with no replacement the two buffers are left untouched.
    if (oldObjectOut != nullptr) memcpy(oldObjectOut, object, sizeof(object));
    if (newObjectOut != nullptr) memcpy(newObjectOut, table, sizeof(table));
    char tbl[ZWX_SCHEMA_NAME_SIZE];
    memcpy(tbl, table, sizeof(tbl));
    setNames(1, nullptr, 0, nullptr, 0, tbl, tableLen);
    replaced = true;
  }
  // A private walk: the renaming must not disturb a caller's cursor walk halfway.
  for (RQExporterColumn* c = columnList; c != nullptr; c = c->next) {
    if (c->flags & ZWX_COL_HIDDEN) continue;
    if (ciEqual(c->property, "DISK")) {
      RQ_TRACE(RQ_TRC_DETAIL, "Converting property name \"%s\" to Disk_Name.", c->property);
      c->setPropertyName("Disk_Name", 9);
    } else if (ciEqual(c->property, "USER")) {
      RQ_TRACE(RQ_TRC_DETAIL, "Converting property name \"%s\" to User_Name.", c->property);
      c->setPropertyName("User_Name", 9);
    }
  }
  // The status reports the object alone; renamed properties still give RQX_Success.
  return rqFlow.ret(replaced ? RQX_ObjectNameReplaced : RQX_Success);
}

RQX_Status ColumnSchema::checkDownLevelExporter(char* oldObjectOut, char* newObjectOut) {
  RQ_FLOW("checkDownLevelExporter");
  // The first byte is cleared so that an empty string tells the caller no name was replaced.
  if (oldObjectOut != nullptr) oldObjectOut[0] = '\0';
  if (newObjectOut != nullptr) newObjectOut[0] = '\0';
  bool replaced = false;
  if (ciEqual(object, "UNIXDISK") || ciEqual(object, "UNIXUSER")) {
    char a[ZWX_SCHEMA_APPL_SIZE];
    char t[ZWX_SCHEMA_APPL_SIZE];
    short al = 0;
    short tl = 0;
    // Success means the name is known as an object and stays. Otherwise it is tried as a table
    // name, and the object found for that table takes its place.
    if (convertObjectToTable(object, objectLen, a, &al, t, &tl) != RQX_Success) {
      char obj[ZWX_SCHEMA_NAME_SIZE] = {};
      short ol = 0;
      if (convertTableToObject(object, objectLen, obj, &ol) == RQX_Success) {
        // Success with an empty name gives nothing to rename to, so it is handled as an error.
        if (ol <= 0) {
          RQ_TRACE(RQ_TRC_ERR,
                   "Expected object name not returned from convertTableToObject method.");
          RQ_TRACE(RQ_TRC_ERR, "Can't verify current object name \"%s\".", object);
          return rqFlow.ret(RQX_InternalError);
        }
        RQ_TRACE(RQ_TRC_STATE,
                 "Replacing input object name \"%s\" with attr file object name \"%s\", "
                 "len=%d.",
                 object, obj, ol);
        if (oldObjectOut != nullptr) memcpy(oldObjectOut, object, sizeof(object));
        if (newObjectOut != nullptr) memcpy(newObjectOut, obj, sizeof(obj));
        setNames(1, nullptr, 0, nullptr, 0, obj, ol);
        replaced = true;
      } else {
        char msg[256];
        snprintf(msg, sizeof(msg),
                 "Can't verify current object name \"%s\" as a valid object or table name. "
                 "Does warehouse server have this product attribute file?",
                 object);
        RQ_TRACE(RQ_TRC_ERR, "%s", msg);
        return rqFlow.ret(setError(RQX_InternalError, RQX_Error, 0, nullptr, appl, table,
                                   object, 0, nullptr, 0, RQ_SRC, msg, nullptr));
      }
    }
  }
  for (RQExporterColumn* c = columnList; c != nullptr; c = c->next) {
    if (c->flags & ZWX_COL_HIDDEN) continue;
    bool disk = ciEqual(c->property, "DISK_NAME");
    if (!disk && !ciEqual(c->property, "USER_NAME")) continue;
    char col[ZWX_COL_NAME_SIZE];
    short len = 0;
    // The lookup uses object as it stands after a replacement above, so that step has to come
    // first. A property the conversion knows keeps its name; otherwise DISK_NAME becomes Disk and
    // USER_NAME becomes User.
    if (convertPropertyToColumn(object, objectLen, c->property, c->propertyLen, col, &len) ==
        RQX_Success)
      continue;
    if (disk) {
      RQ_TRACE(RQ_TRC_STATE, "Replacing current property name \"%s\" with \"Disk\".",
               c->property);
      c->setPropertyName("Disk", 4);
    } else {
      RQ_TRACE(RQ_TRC_STATE, "Replacing current property name \"%s\" with \"User\".",
               c->property);
      c->setPropertyName("User", 4);
    }
  }
  return rqFlow.ret(replaced ? RQX_ObjectNameReplaced : RQX_Success);
}

void ColumnSchema::PrintSelf(int withColumns) {
  RQ_TRACE_ALWAYS(
      "\n    ColumnSchema (object:%p, format:%d, flags:0x%X\n\tappl:\"%s\" len:%d, "
      "object:\"%s\" len:%d, table:\"%s\" len:%d\n\toutTbl:\"%s\" len:%d\n\tcolCnt:%d, "
      "expColCnt:%d, propCnt:%d\n\tinRowLen:%d, outRowLen:%d, dispRowLen:%d)",
      static_cast<void*>(this), static_cast<int>(format), static_cast<unsigned>(flags), appl,
      applLen, object, objectLen, table, tableLen, outTbl, outTblLen, colCnt, expColCnt,
      propCnt, static_cast<int>(inRowLen), static_cast<int>(outRowLen),
      static_cast<int>(dispRowLen));
  if (withColumns != 1) return;
  // Printing the columns ends a cursor walk under way: the next nextColumn call starts from the
  // head of the list. The loop itself uses c.
  cursor = nullptr;
  RQ_TRACE_ALWAYS("\n    RQExporterColumn Linked List elements: \n\t{");
  for (RQExporterColumn* c = columnList; c != nullptr; c = c->next) c->PrintSelf();
  RQ_TRACE_ALWAYS("\n\t} End of RQExporterColumn List\n");
}
