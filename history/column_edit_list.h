// ColumnEditList: an include list of exported properties read from a search-list file. A
// schema whose object is listed keeps only the listed properties (the others are marked not
// exported); a schema whose object is not listed is left alone.
//
// Search-list file: one entry a line (at most 511 characters), "OBJECT.PROPERTY" or
// "OBJECT.*"; a line starting with a blank, "*" or a line feed is skipped; text after ";" or
// after the first blank is a comment. Each part holds at most 127 characters.
//
// The list is built once and then only read: build it before sharing it between threads.
#ifndef ZWX_COLUMN_EDIT_LIST_H
#define ZWX_COLUMN_EDIT_LIST_H

#include <stdint.h>

#include "foundation/rq_storage.h"
#include "foundation/zwx_lock.h"
#include "zwx_status.h"

class ColumnSchema;

class ColumnListElement {
 public:
  RQ_OWNED_OBJECT
  ColumnListElement();
  virtual ~ColumnListElement();
  RQX_Status initInstance(const char* object, const char* property);  // keeps copies

  char* object = nullptr;
  char* property = nullptr;  // a property name or "*"

  ColumnListElement(const ColumnListElement&) = delete;
  ColumnListElement& operator=(const ColumnListElement&) = delete;
};

class ColumnEditList {
 public:
  RQ_OWNED_OBJECT
  ColumnEditList();
  virtual ~ColumnEditList();

  // Reads the file under the list's lock. RQX_NoMemory when the entries cannot be stored;
  // RQX_Success otherwise, also when the file cannot be opened (the list is then empty).
  RQX_Status buildList(const char* fileName);
  ColumnListElement* findTable(const char* object);
  ColumnListElement* findColumn(const char* object, const char* property);
  RQX_Status editColumnList(ColumnSchema* schema);

  int32_t lineCount = 0;
  int32_t validCount = 0;
  ColumnListElement** entries = nullptr;

  ColumnEditList(const ColumnEditList&) = delete;
  ColumnEditList& operator=(const ColumnEditList&) = delete;

 private:
  void clear();
  ZWX_Lock lock_;
  int32_t capacity_ = 0;
};

#endif
