// Test helper: attribute files written into a temporary directory, and the process catalogue
// built from them (once per test process).
#ifndef ZWX_TESTS_SUPPORT_ATTR_TEST_FIXTURE_H
#define ZWX_TESTS_SUPPORT_ATTR_TEST_FIXTURE_H

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "history/attr_catalog.h"
#include "tests/support/trace_capture.h"

inline bool writeTextFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && ok;
}

// Orders (ORD/ORDTBL) and the down-level DISK object (DSK/DISKTBL).
inline const char* kOrdersAtr =
    "appl ORD\n"
    "table ORDTBL\n"
    "entry\n"
    "name Orders.Order_Id\n"
    "colu ORDID\n"
    "prec 10\n"
    "affi AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
    "entry\n"
    "name Orders.Amount\n"
    "colu AMT\n"
    "scal 2\n"
    "entry\n"
    "name Orders.ZATTRIB\n"
    "colu ZATTRIB\n"
    "entry\n"
    "name Orders.Status\n"
    "colu STATUS\n"
    "entry\n"
    "name Orders.Count\n"
    "colu CNT\n"
    "entry\n"
    "name Orders.Code\n"
    "colu CODE\n"
    "entry\n"
    "name Orders.Disk\n"
    "colu ODISK\n";

inline const char* kDiskAtr =
    "appl DSK\n"
    "table DISKTBL\n"
    "entry\n"
    "name DISK.DISK\n"
    "colu DISKNM\n"
    "entry\n"
    "name DISK.Free\n"
    "colu FREE\n"
    "entry\n"
    "tabl UNIXDISK\n"
    "name DISK.Used\n"
    "colu USED\n";

// Writes the files, points ATTRLIB at them and builds the process catalogue. The directory
// lives until the process ends.
inline const AttrCatalog* installProcessCatalog() {
  static TempDir dir;
  static bool done = false;
  if (!done) {
    done = true;
    writeTextFile(dir.file("ORDATR"), kOrdersAtr);
    writeTextFile(dir.file("DSKATR"), kDiskAtr);
    setenv("ATTRLIB", dir.path().c_str(), 1);
    InitializeAttributes();
  }
  return attrCatalog();
}

#endif
