// The maintenance header is C: a C compiler takes it, and its record has the layout the host
// fills; the shipped library exports the three entry points at version_1.0.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tests/support/trace_capture.h"
#include "zwx_maintenance.h"

TEST(MaintenanceHeader, CompilesAsC) {
  TempDir dir;
  std::string src = dir.file("host.c");
  FILE* f = fopen(src.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The source touches what a C host needs from the header: the record initialised in member
  // order, calls to all three entry points, option macros and a status constant. Zeros stand in
  // for null pointers, which C accepts.
  fputs("#include \"zwx_maintenance.h\"\n"
        "int call(char** names, int32_t* lengths) {\n"
        "  ZWX_SyncInfo s = {2, names, lengths, 0, 0};\n"
        "  int rc = ZWX_SyncHistoryData(ZWX_OPT_SAVE_ONLY, \"T\", 0, 0, \"A\", \"T\", 0, 0, 0, 0,\n"
        "                               0, 0, 0, &s);\n"
        "  rc |= ZWX_TrimHistoryData(ZWX_OPT_REPAIR, \"T\", \"A\", \"T\", \"RETAIN(24)\");\n"
        "  return rc | ZWX_ValidateHistoryFile(ZWX_OPT_CHECK_ROWSIZE, \"T\", 80, \"T\") |\n"
        "         (RQX_HistSizeExceeded == 227 ? 0 : 1);\n"
        "}\n",
        f);
  fclose(f);
  // With -pedantic and -Werror, a construct outside C99 fails the check. The program is only
  // checked, not linked or run. The quotes keep paths with spaces whole.
  std::string cmd = "cc -std=c99 -Wall -Wextra -Werror -pedantic -fsyntax-only -I'" +
                    std::string(ZWX_SOURCE_DIR) + "/include' '" + src + "' 2>&1";
  EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
}

TEST(MaintenanceHeader, SyncRecordLayout) {
  EXPECT_EQ(offsetof(ZWX_SyncInfo, count), 0u);
  // The count is padded to pointer alignment, so with 8-byte pointers the members lie at 0, 8, 16,
  // 24 and 32. Moving one would break hosts already compiled against the header.
  EXPECT_EQ(offsetof(ZWX_SyncInfo, names), sizeof(void*));
  EXPECT_EQ(offsetof(ZWX_SyncInfo, nameLengths), 2 * sizeof(void*));
  EXPECT_EQ(offsetof(ZWX_SyncInfo, localLBHost), 3 * sizeof(void*));
  EXPECT_EQ(offsetof(ZWX_SyncInfo, localMSVRName), 4 * sizeof(void*));
}

TEST(MaintenanceHeader, EntryPointsExportedAtVersion1) {
  void* lib = dlopen(ZWX_BUILD_DIR "/libzwx.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // The lookup names the version, so a symbol exported without that tag fails as a missing one
  // does.
  for (const char* name :
       {"ZWX_SyncHistoryData", "ZWX_TrimHistoryData", "ZWX_ValidateHistoryFile"})
    EXPECT_NE(dlvsym(lib, name, "version_1.0"), nullptr) << name;
}
