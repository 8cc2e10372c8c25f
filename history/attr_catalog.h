// The attribute catalogue: for every attribute of every monitored table, how its long names
// (object and attribute) map to the short names of the history files and the warehouse
// (application, table, column), with its scale, precision and affinity.
//
// Attribute files (names containing "ATR" or "atr", not beginning with "."), read line by
// line (at most 4095 characters a line):
//  - leading tabs and backspaces are skipped (blanks are not: a line starting with a blank
//    is a comment); the keyword is the next four characters, compared exactly;
//  - the value starts five characters after the keyword's start, after blanks, tabs and
//    backspaces; it ends before the line feed, is cut to 129 characters and loses trailing
//    blanks and carriage returns;
//  - "entr" ends the entry being collected (recorded when it has a name and a column, and is
//    not hidden or hidden entries are allowed) and starts a new one, hidden when its value
//    is HIDDEN in any case; the end of a file acts as an "entr" line with an empty value;
//  - name and affinity last until replaced (across entries and files); column, scale and
//    precision belong to one entry; the application lasts until replaced; the table is
//    forgotten at each file's end unless no recorded entry has used it yet.
//
// The catalogue is built once per process and published to other threads only when
// complete; after that it is read-only and the lookups take no lock.
#ifndef ZWX_ATTR_CATALOG_H
#define ZWX_ATTR_CATALOG_H

#include <stdint.h>

#include "foundation/rq_storage.h"

// Field sizes, terminator included.
enum {
  ATTR_FULLNAME_SIZE = 129,
  ATTR_NAME_SIZE = 65,   // object and attribute names
  ATTR_SHORT_SIZE = 11,  // table, column, application names
  ATTR_AFFINITY_SIZE = 45,
  ATTR_TCKEY_SIZE = 22,  // TABLE.COLUMN
  ATTR_AFFINITY_LEN = 44,
};

// One recorded entry.
struct AttrRecord {
  char fullName[ATTR_FULLNAME_SIZE];
  char object[ATTR_NAME_SIZE];
  char attribute[ATTR_NAME_SIZE];
  char table[ATTR_SHORT_SIZE];
  char column[ATTR_SHORT_SIZE];
  char appl[ATTR_SHORT_SIZE];
  char affinity[ATTR_AFFINITY_SIZE];
  short scale;
  short prec;
  AttrRecord* next;
};

struct AttrIndexEntry {
  const char* fullName;
  const char* attribute;
  const char* object;
  const char* table;
  const char* column;
  const char* appl;
  const char* affinity;
  short scale;
  short prec;
};

struct TCIndexEntry {
  char key[ATTR_TCKEY_SIZE];
  char table[ATTR_SHORT_SIZE];
  int32_t attrPos;  // position of the record's entry in the sorted attr index
};

// A directory listing (ZWX_ScanDirectory); names up to 1023 characters.
struct DpList {
  char name[1024];
  DpList* next;
};

// Lists the directory in readdir order; returns the count, the list (NULL when none) in
// listOut. Mode 0 keeps names containing "ATR" or "atr"; any other mode keeps names with
// neither a lower-case letter nor ".". 0 and NULL when the directory cannot be opened or
// storage runs out.
int ZWX_ScanDirectory(const char* directory, DpList** listOut, int mode);
void ZWX_freeDpList(DpList* list);

class AttrCatalog {
 public:
  RQ_OWNED_OBJECT
  explicit AttrCatalog(bool exportHidden);
  ~AttrCatalog();

  // Reads every attribute file of the directory (a "/" is added when missing). 0 when both
  // indexes were built, 1 otherwise (the catalogue is then empty).
  int build(const char* directory);
  // The same over an explicit ordered list of paths (the carry-over of names between files
  // depends on the order).
  int buildFiles(const char* const* paths, int count);

  bool built() const { return attr != nullptr && attrTCP != nullptr; }
  int32_t entries() const { return noOfEntries; }

  // The lookups (1 found, 0 not). Output sizes: table, column, application 11 bytes; object
  // and attribute 65 bytes; affinity exactly 44 bytes, not terminated.
  int getTableColumn(const char* attributeName, char* tableOut, char* columnOut) const;
  int getApplTable(const char* objectName, char* applOut, char* tableOut) const;
  int getAttributeName(const char* tableDotColumn, char* attributeOut, short* scaleOut,
                       short* precisionOut) const;
  int getAttributeTableName(const char* tableName, char* objectOut, char* affinityOut) const;

  const AttrIndexEntry* entryAt(int32_t i) const { return attr + i; }
  const TCIndexEntry* tcEntryAt(int32_t i) const { return attrTCP + i; }

  AttrCatalog(const AttrCatalog&) = delete;
  AttrCatalog& operator=(const AttrCatalog&) = delete;

 private:
  struct Collect;
  int parseFile(const char* path, Collect& c);
  bool record(Collect& c);
  int buildArrays();
  void freeAll();

  bool exportHidden_;
  AttrRecord* records_ = nullptr;
  AttrRecord* lastRecord_ = nullptr;
  int32_t recordCount_ = 0;
  AttrIndexEntry* attr = nullptr;
  TCIndexEntry* attrTCP = nullptr;
  int32_t* byObject_ = nullptr;  // attr positions ordered by object name
  int32_t* byTable_ = nullptr;   // attrTCP positions ordered by table name
  int32_t noOfEntries = 0;
};

// 1 (hidden entries are recorded) unless ZWX_EXPORT_HIDDEN begins with "N" or "n"; set by
// the build.
extern short export_hidden;

// The process catalogue: builds it from ATTRLIB (0 when both indexes exist, 1 otherwise).
int ATTR1_Initialize();
// Runs the process build once (start-up, ZWX_AttrInitialize, RQExporterAttribute); 0.
int InitializeAttributes();
// The published process catalogue, or NULL before the build ends or when it failed.
const AttrCatalog* attrCatalog();

#endif
