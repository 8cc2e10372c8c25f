// The maintenance entry points called from the host driver, as the host calls them: one
// process runs a trim, a validation and a save-only synchronisation of one table.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "tests/maintenance_support.h"
#include "tests/support/trace_capture.h"
#include "tools/histwriter/histwriter.h"

namespace {

using mtest::exists;

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

}  // namespace

TEST(MaintenanceHost, TrimValidateAndSaveOnlySyncFromTheHostDriver) {
  std::string host = std::string(ZWX_BUILD_DIR) + "/tools/zwxhost/zwxhost";
  ASSERT_TRUE(exists(host)) << host << " (build the zwxhost target)";
  ScopedEnv tz("TZ", "UTC");
  tzset();
  mtest::HostDirs dirs;
  ASSERT_NO_FATAL_FAILURE(dirs.make());
  const TempDir& root = dirs.root;
  const std::string &attr = dirs.attr, &hist = dirs.hist;
  const histwriter::TableSpec& t = dirs.table;
  std::string err;
  // 60 rows an hour apart up to half an hour ago: 48 of them within RETAIN(48).
  histwriter::RowGen g;
  g.count = 60;
  g.stepSeconds = 3600;
  g.startEpoch = static_cast<int64_t>(time(nullptr)) - 1800 - 59 * 3600;
  std::vector<histwriter::Row> rows = histwriter::generateRows(t, g);
  histwriter::Manifest m;
  ASSERT_TRUE(histwriter::writeHistory(hist, t, rows, {}, &m, &err)) << err;
  std::string data = hist + "/ZTSTA";

  std::string cmd = "ATTRLIB='" + attr + "' RQAGF_HIST_DIR='" + hist +
                    "' TZ=UTC HOSTFW_TRACE_FILE='" + root.file("trace") + "' '" + host + "' " +
                    "trim --hist ZTSTA --appl KTS --table ZTSTA --retention 'RETAIN(48)' + " +
                    "validate --options 3000000 --hist ZTSTA --stat '" + data + "' --rowlen " +
                    std::to_string(t.rowLength()) + " + " +
                    "sync --options 20000000 --hist ZTSTA --appl KTS --table ZTSTA --no-notify " +
                    "--names ORIGINNODE,VALUE,NAME 2>&1";
  std::string out = run(cmd);
  EXPECT_NE(out.find("ZWX_TrimHistoryData: status 0 (RQX_Success)"), std::string::npos) << out;
  EXPECT_NE(out.find("ZWX_ValidateHistoryFile: status 0 (RQX_Success)"), std::string::npos) << out;
  EXPECT_NE(out.find("ZWX_SyncHistoryData: status 0 (RQX_Success)"), std::string::npos) << out;
  // The trimmed file, saved as it stood after the trim.
  std::string saved, want;
  ASSERT_TRUE(histwriter::readFile(data + ".prv", &saved, &err)) << err;
  for (size_t i = 12; i < rows.size(); ++i) want += rows[i].bytes;
  EXPECT_TRUE(saved == want) << saved.size() << " bytes";
  EXPECT_TRUE(exists(hist + "/ZTSTA.prvhdr"));
  EXPECT_FALSE(exists(data));
  EXPECT_FALSE(exists(hist + "/ZTSTA.hdr"));
}
