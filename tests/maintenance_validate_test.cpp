// ZWX_ValidateHistoryFile through libzwx.so in a fresh process whose history is over
// ZWX_TOTAL_HIST_MAXSIZE: before start-up nothing is known of the total size; the repair
// starts the client, whose size monitor then stops the host's writing.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "hostfw/sys1.h"
#include "tests/maintenance_support.h"
#include "tests/support/trace_capture.h"
#include "tools/histwriter/histwriter.h"
#include "zwx_maintenance.h"

namespace {

using ValidateFn = int (*)(unsigned, const char*, int, const char*);

ino_t inode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST(MaintenanceValidateProcess, HistSizeIsKnownOnlyOnceTheRepairHasStartedTheClient) {
  mtest::HostDirs dirs;
  ASSERT_NO_FATAL_FAILURE(dirs.make());
  const std::string &attr = dirs.attr, &hist = dirs.hist;
  const histwriter::TableSpec& t = dirs.table;
  std::string err;
  histwriter::RowGen g;
  g.count = 16000;  // 1.25 MB of rows (the limit is in MB)
  histwriter::Manifest m;
  ASSERT_TRUE(histwriter::writeHistory(hist, t, histwriter::generateRows(t, g), {}, &m, &err))
      << err;
  std::string data = hist + "/" + t.fileName();

  ScopedEnv attrlib("ATTRLIB", attr.c_str());
  ScopedEnv dir("RQAGF_HIST_DIR", hist.c_str());
  ScopedEnv limit("ZWX_TOTAL_HIST_MAXSIZE", "1");
  ScopedEnv tz("TZ", "UTC");
  tzset();
  hostfw_set_sleep_scale(1);
  void* lib = dlopen(ZWX_BUILD_DIR "/libzwx.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto validate =
      reinterpret_cast<ValidateFn>(dlvsym(lib, "ZWX_ValidateHistoryFile", "version_1.0"));
  ASSERT_NE(validate, nullptr);

  // Whole rows: no repair, so no start-up, and no monitor to say the size is over.
  ino_t ino = inode(data);
  EXPECT_EQ(validate(ZWX_OPT_CHECK_ROWSIZE | ZWX_OPT_CHECK_HISTSIZE, data.c_str(),
                     t.rowLength(), t.fileName().c_str()),
            RQX_Success);
  EXPECT_EQ(inode(data), ino);

  // Only the size check: the repair runs first and starts the client.
  TraceCapture trace("*=0x80,zwxmnt=0x10,zwxhrot=0x10");
  EXPECT_EQ(validate(ZWX_OPT_CHECK_HISTSIZE, nullptr, 0, t.fileName().c_str()),
            RQX_HistSizeExceeded);
  EXPECT_TRUE(trace.contains("Nothing to trim in " + data + ": every byte is a row"));
  EXPECT_EQ(inode(data), ino);  // whole rows: the repair leaves the file as it is
  EXPECT_TRUE(trace.contains(" Skip adding rows to STH file ZTSTA because total HistSize "
                             "exceeded max."));
  // Stopped writing is reported from now on, also without a repair.
  ino = inode(data);
  EXPECT_EQ(validate(ZWX_OPT_CHECK_ROWSIZE | ZWX_OPT_CHECK_HISTSIZE, data.c_str(),
                     t.rowLength(), t.fileName().c_str()),
            RQX_HistSizeExceeded);
  EXPECT_EQ(inode(data), ino);
  EXPECT_EQ(validate(ZWX_OPT_CHECK_ROWSIZE, data.c_str(), t.rowLength(), t.fileName().c_str()),
            RQX_Success);
}
