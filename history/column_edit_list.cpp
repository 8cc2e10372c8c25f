/*
 * Loads a search list into an array of object and property pairs, then marks the schema columns
 * that the list leaves out. buildList empties the old array, cuts each line down to its item,
 * splits it with parseItem and appends a heap element owned by the array. editColumnList first
 * asks findTable whether the object is listed, then findColumn about the visible columns. Only
 * buildList takes the lock; the lookups read the array without it, so building must be over before
 * they run.
 */
#include "history/column_edit_list.h"

#include <stdio.h>
#include <string.h>

#include "foundation/rq_trace.h"
#include "history/column_schema.h"

RQ_TRACE_UNIT("zwxcedl");

namespace {

enum { kLineSize = 512, kPartMax = 127 };

inline bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "OBJECT . PROPERTY": the object up to the first "." or blank, the property up to white
// space. False when a part is missing or longer than its 127 characters.
bool parseItem(const char* s, char* object, char* property) {
  size_t i = 0;
  while (s[i] != '\0' && s[i] != '.' && s[i] != ' ') ++i;
  // The limit of 127 leaves room for the NUL in the caller's 128-byte arrays. For "Stock.Amount" i
  // stops at 5 and, past the dot, j - i is 6.
  if (i == 0 || i > kPartMax) return false;
  memcpy(object, s, i);
  object[i] = '\0';
  while (isWhite(s[i])) ++i;
  if (s[i] != '.') return false;
  ++i;
  while (isWhite(s[i])) ++i;
  size_t j = i;
  while (s[j] != '\0' && !isWhite(s[j])) ++j;
  if (j == i || j - i > kPartMax) return false;
  memcpy(property, s + i, j - i);
  property[j - i] = '\0';
  return true;
}

}  // namespace

ColumnListElement::ColumnListElement() = default;

ColumnListElement::~ColumnListElement() {
  RQFree(object);
  RQFree(property);
}

RQX_Status ColumnListElement::initInstance(const char* obj, const char* prop) {
  // A null name is stored as "", so the lookups' strcmp has a string to read. If one copy fails,
  // the other stays in its field for the destructor to free.
  object = RQStrdup(obj != nullptr ? obj : "", this, __FILE__, __LINE__);
  property = RQStrdup(prop != nullptr ? prop : "", this, __FILE__, __LINE__);
  return (object == nullptr || property == nullptr) ? RQX_NoMemory : RQX_Success;
}

ColumnEditList::ColumnEditList() = default;

ColumnEditList::~ColumnEditList() { clear(); }

void ColumnEditList::clear() {
  for (int32_t i = 0; i < validCount; ++i) delete entries[i];
  RQFree(entries);
  entries = nullptr;
  validCount = 0;
  lineCount = 0;
  capacity_ = 0;
}

RQX_Status ColumnEditList::buildList(const char* fileName) {
  RQ_FLOW("buildList");
  ZWX_LockGuard guard(lock_);
  // Emptying comes before opening, so a file that cannot be opened leaves no entries of an earlier
  // build.
  clear();
  FILE* f = fileName != nullptr ? fopen(fileName, "r") : nullptr;
  if (f == nullptr) {
    RQ_TRACE(RQ_TRC_ERR, "Unable to open search list file \"%s\"",
             fileName != nullptr ? fileName : "NULL");
    return rqFlow.ret(RQX_Success);
  }
  // One reading: the entries grow with the file, so a file that changes cannot overrun them.
  RQX_Status status = RQX_Success;
  char line[kLineSize];
  while (status == RQX_Success && fgets(line, sizeof(line), f) != nullptr) {
    ++lineCount;
    if (line[0] == ' ' || line[0] == '*' || line[0] == '\n') continue;
    // "Stock.Amount ; note" loses the text from ";" on, then the blank left before it, giving
    // "Stock.Amount".
    char* cut = strchr(line, ';');
    if (cut != nullptr) *cut = '\0';
    if ((cut = strchr(line, ' ')) != nullptr) *cut = '\0';
    if ((cut = strchr(line, '\n')) != nullptr) *cut = '\0';
    char object[kPartMax + 1];
    char property[kPartMax + 1];
    if (!parseItem(line, object, property)) {
      RQ_TRACE_ALWAYS("Invalid Column Edit Item - \"%s\"", line);
      continue;
    }
    // A full array doubles: 16, 32, 64 slots. The old array stays in place until the new one
    // exists, so clear() can still free the elements after a failure.
    if (validCount == capacity_) {
      int32_t cap = capacity_ == 0 ? 16 : capacity_ * 2;
      auto* grown = static_cast<ColumnListElement**>(
          RQMalloc(sizeof(ColumnListElement*) * cap, this, __FILE__, __LINE__, "entries"));
      if (grown == nullptr) {
        status = RQX_NoMemory;
        break;
      }
      if (validCount > 0) memcpy(grown, entries, sizeof(ColumnListElement*) * validCount);
      RQFree(entries);
      entries = grown;
      capacity_ = cap;
    }
    ColumnListElement* e = RQCNEW(ColumnListElement, "ColumnListElement");
    // An element is counted only after both copies succeed; until then clear() does not know it,
    // so it is deleted here.
    if (e == nullptr || e->initInstance(object, property) != RQX_Success) {
      delete e;
      status = RQX_NoMemory;
      break;
    }
    entries[validCount++] = e;
  }
  fclose(f);
  // A partial list is dropped, because editColumnList would mark listed columns not yet read as
  // not exported.
  if (status != RQX_Success) {
    RQ_TRACE_ALWAYS("Line # %d:Malloc failed\n", __LINE__);
    clear();
    return rqFlow.ret(status);
  }
  if (validCount == 0)
    RQ_TRACE(RQ_TRC_ERR, "Search list file \"%s\" contains zero valid entries", fileName);
  return rqFlow.ret(RQX_Success);
}

ColumnListElement* ColumnEditList::findTable(const char* object) {
  if (object == nullptr) return nullptr;
  for (int32_t i = 0; i < validCount; ++i)
    if (strcmp(entries[i]->object, object) == 0) return entries[i];
  return nullptr;
}

ColumnListElement* ColumnEditList::findColumn(const char* object, const char* property) {
  if (object == nullptr || property == nullptr) return nullptr;
  // An entry "Orders.*" matches every property of Orders; otherwise names are compared exactly,
  // case included.
  for (int32_t i = 0; i < validCount; ++i) {
    ColumnListElement* e = entries[i];
    if (strcmp(e->object, object) == 0 &&
        (strcmp(e->property, "*") == 0 || strcmp(e->property, property) == 0))
      return e;
  }
  return nullptr;
}

RQX_Status ColumnEditList::editColumnList(ColumnSchema* schema) {
  RQ_FLOW("editColumnList");
  // Without this test an unlisted object would fail findColumn for each visible column and lose
  // them all.
  if (schema == nullptr || findTable(schema->object) == nullptr)
    return rqFlow.ret(RQX_Success);
  for (RQExporterColumn* c = schema->columnList; c != nullptr; c = c->next) {
    if (c->flags & ZWX_COL_HIDDEN) continue;
    if (findColumn(schema->object, c->property) == nullptr) schema->setNotExported(c);
  }
  return rqFlow.ret(RQX_Success);
}
