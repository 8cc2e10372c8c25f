// The shipped library exports only its entry points, each at version_1.0.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Lists the built library's dynamic symbols with nm and checks each one's base name and version,
// split at the '@'. The test looks at the ok flag before the names, because an empty list would
// pass the loop unchecked.
std::string libraryPath() { return std::string(ZWX_BUILD_DIR) + "/libzwx.so"; }

std::vector<std::string> definedDynamicSymbols(const std::string& lib, bool* ok) {
  std::vector<std::string> names;
  std::string cmd = "nm -D --defined-only '" + lib + "' 2>/dev/null";
  // popen only starts a shell, so a missing nm shows up in the exit status from pclose, not here.
  FILE* p = popen(cmd.c_str(), "r");
  *ok = p != nullptr;
  if (p == nullptr) return names;
  char line[1024];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    std::string f;
    while (in >> f) fields.push_back(f);
    // The name comes last on an nm line, after the address and type letter.
    if (!fields.empty()) names.push_back(fields.back());
  }
  *ok = pclose(p) == 0;
  return names;
}

// Searching back from position 0 can match only at the very start.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

TEST(Exports, OnlyEntryPointsAtVersion1) {
  struct stat st;
  ASSERT_EQ(stat(libraryPath().c_str(), &st), 0) << libraryPath();
  bool ok = false;
  std::vector<std::string> names = definedDynamicSymbols(libraryPath(), &ok);
  ASSERT_TRUE(ok) << "nm failed on " << libraryPath();
  for (const std::string& n : names) {
    size_t at = n.find('@');
    std::string base = n.substr(0, at);
    // Skips one '@' or two: "ZWX_f@@version_1.0" has at = 5 and its version starts at 7. A name
    // without '@' gets an empty version and fails below.
    std::string version = at == std::string::npos ? "" : n.substr(n.find_first_not_of('@', at));
    if (base == "version_1.0") continue;  // the version definition itself
    EXPECT_TRUE(startsWith(base, "ZWX_") || startsWith(base, "ATTR1_")) << n;
    EXPECT_EQ(version, "version_1.0") << n;
  }
}

}  // namespace
