// Shared by the maintenance tests: a ZWX_SyncInfo over owned names, and the host's attribute
// and history directories holding the catalogue of one test table.
#ifndef ZWX_TESTS_MAINTENANCE_SUPPORT_H
#define ZWX_TESTS_MAINTENANCE_SUPPORT_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/trace_capture.h"
#include "tools/histwriter/histwriter.h"
#include "zwx_maintenance.h"

namespace mtest {

// A ZWX_SyncInfo over owned strings; lengths default to the strings' own.
struct Sync {
  std::vector<std::string> text;
  std::vector<char*> names;
  std::vector<int32_t> lengths;
  ZWX_SyncInfo info{};
  explicit Sync(std::vector<std::string> n) : text(std::move(n)) {
    for (auto& s : text) {
      names.push_back(&s[0]);
      lengths.push_back(static_cast<int32_t>(s.size()));
    }
    info.count = static_cast<int32_t>(text.size());
    info.names = names.data();
    info.nameLengths = lengths.data();
  }
};

// A temporary root with an attribute directory, holding the catalogue of table ZTSTA, and an
// empty history directory; make() creates them (call it under ASSERT_NO_FATAL_FAILURE).
struct HostDirs {
  TempDir root;
  std::string attr = root.file("attr");
  std::string hist = root.file("hist");
  histwriter::TableSpec table = histwriter::hostTable(
      "ZTSTA", "KTS", "Test_A", {{"NAME", "char", 16, "Name"}, {"VALUE", "int", 4, "Value"}});

  void make() {
    ASSERT_EQ(mkdir(attr.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(hist.c_str(), 0700), 0);
    std::string err;
    uint64_t size = 0;
    ASSERT_TRUE(histwriter::writeAttributeFile(attr + "/kts.atr",
                                               histwriter::catalogueEntries(table), &size, &err))
        << err;
  }
};

// A file's bytes ("" when it cannot be read), and whether a path exists.
inline std::string readAll(const std::string& path) {
  std::string bytes, err;
  histwriter::readFile(path, &bytes, &err);
  return bytes;
}
inline bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Names in `dir` that begin with `prefix`, sorted.
inline std::vector<std::string> filesStarting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string n(e->d_name);
      if (n.compare(0, prefix.size(), prefix) == 0) out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace mtest

#endif
