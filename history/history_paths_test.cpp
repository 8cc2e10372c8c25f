/*
 * Pins down the path helpers case by case, partly through tables of names with their expected
 * outcome, where a failure prints the name concerned. Most tests work on literal text alone; the
 * rename-target table also needs a real directory on disk, and the environment test changes the
 * variable the directory is read from.
 */
#include "history/history_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/trace_capture.h"

// Names such as "a..b", "..hidden" and "x/..." hold two dots in a row yet no component that is
// exactly "..", so a plain substring search would fail here.
TEST(HistoryPaths, NamesThatLeaveTheDirectoryAreRefused) {
  struct Case {
    const char* name;
    bool safe;
  } cases[] = {
      {"ZTSTTAB1", true},       {"sub/ZTSTTAB1", true},   {"a..b", true},
      {"..hidden", true},       {"x/...", true},          {"/etc/passwd", false},
      {"..", false},            {"../x", false},          {"a/../b", false},
      {"a/..", false},          {"./../x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rqHistoryNameSafe(c.name), c.safe) << c.name;
  EXPECT_FALSE(rqHistoryNameSafe(nullptr));
}

TEST(HistoryPaths, NormalNameDropsDotAndEmptyComponents) {
  struct Case {
    const char* name;
    const char* normal;
  } cases[] = {
      {"X", "X"},       {"./X", "X"},         {"a//X", "a/X"},  {"./a/./X/.", "a/X"},
      {"", ""},         {".", ""},            {"./", ""},       {"/h/./X", "/h/X"},
      {"//h//X/", "/h/X"}, {"/", "/"},        {"..hidden", "..hidden"},
  };
  char out[512];
  for (const auto& c : cases) {
    ASSERT_TRUE(rqHistoryNormalName(c.name, out, sizeof out)) << c.name;
    EXPECT_STREQ(out, c.normal) << c.name;
  }
  // Four bytes hold three characters and the terminator: "abcd" is refused, while the longer
  // "./abc" fits, since only the normalised text counts.
  char small[4];
  EXPECT_FALSE(rqHistoryNormalName("abcd", small, sizeof small));
  EXPECT_TRUE(rqHistoryNormalName("./abc", small, sizeof small));
  EXPECT_FALSE(rqHistoryNormalName(nullptr, out, sizeof out));
}

TEST(HistoryPaths, JoinAppendAndSavedMetaName) {
  char out[512];
  ASSERT_EQ(rqHistoryJoin("/h", "T1", out, sizeof out), RQX_Success);
  EXPECT_STREQ(out, "/h/T1");
  ASSERT_EQ(rqHistoryJoin(nullptr, "T1", out, sizeof out), RQX_Success);
  EXPECT_STREQ(out, "T1");
  ASSERT_EQ(rqHistoryJoin("", "T1", out, sizeof out), RQX_Success);
  EXPECT_STREQ(out, "T1");
  ASSERT_EQ(rqHistoryAppend("/h/T1", ".old", out, sizeof out), RQX_Success);
  EXPECT_STREQ(out, "/h/T1.old");
  ASSERT_EQ(rqHistorySavedMetaName("/h/T1.hdr", out, sizeof out), RQX_Success);
  EXPECT_STREQ(out, "/h/T1.prvhdr");
  // Exactly three characters go, whatever they are: "X.meta" loses "eta" and keeps "X.m".
  ASSERT_EQ(rqHistorySavedMetaName("X.meta", out, sizeof out), RQX_Success);
  EXPECT_STREQ(out, "X.mprvhdr");
  // Three characters is the shortest accepted input; nothing of it remains in the result.
  ASSERT_EQ(rqHistorySavedMetaName("abc", out, sizeof out), RQX_Success);
  EXPECT_STREQ(out, "prvhdr");
  EXPECT_EQ(rqHistorySavedMetaName("ab", out, sizeof out), RQX_InvalidParameter);
}

TEST(HistoryPaths, PathsOver511CharactersAreRefused) {
  char out[512];
  std::string name(507, 'A');  // "/h/" + 507 = 510 characters
  ASSERT_EQ(rqHistoryJoin("/h", name.c_str(), out, sizeof out), RQX_Success);
  EXPECT_EQ(rqHistoryAppend(out, "X", out, sizeof out), RQX_Success);  // 511
  char longer[512];
  // `out` now holds 511 characters, so one more makes 512, over the path maximum and too many for
  // the buffer with its terminator.
  EXPECT_EQ(rqHistoryAppend(out, "Y", longer, sizeof longer), RQX_InvalidParameter);
  std::string huge(600, 'B');
  EXPECT_EQ(rqHistoryJoin(nullptr, huge.c_str(), out, sizeof out), RQX_InvalidParameter);
}

// The variable is given an empty value, NULL and a real path in turn; only the last may come back
// as a directory.
TEST(HistoryPaths, EmptyHistoryDirectoryCountsAsUnset) {
  {
    ScopedEnv e("RQAGF_HIST_DIR", "");
    EXPECT_EQ(rqHistoryDirFromEnv(), nullptr);
  }
  {
    ScopedEnv e("RQAGF_HIST_DIR", nullptr);
    EXPECT_EQ(rqHistoryDirFromEnv(), nullptr);
  }
  {
    ScopedEnv e("RQAGF_HIST_DIR", "/var/hist");
    ASSERT_NE(rqHistoryDirFromEnv(), nullptr);
    EXPECT_STREQ(rqHistoryDirFromEnv(), "/var/hist");
  }
}

TEST(HistoryPaths, RenameTargetsThatAreLiveOrTheLibrarysOwnFilesAreRefused) {
  TempDir dir;
  // The "sub" and "./sub/" rows are refused only because this directory exists; by name alone they
  // would be allowed.
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  struct Case {
    const char* name;
    bool refused;
  } cases[] = {
      {nullptr, false},
      {"NO", false},
      {"no", false},
      {"T1.old", false},
      {"T1.copy", false},
      {"sub/T1.old", false},
      {"T1.hdrx", false},
      {"T1.skipped", false},
      {"T1.123456789012", false},        // 12 digits: no time of an aside name
      {"T1.old.12601010000001", false},  // 14 digits
      {"zwxexp.cfgx", false},
      {"", true},
      {".", true},
      {"./", true},
      {".//./", true},
      {"T1", true},
      {"./T1", true},
      {".//T1/.", true},
      {"T1.hdr", true},
      {"./T1.hdr", true},
      {"META", true},
      {"OTHER.hdr", true},
      {"zwxexp.cfg", true},
      {"./zwxexp.cfg", true},
      {"zwxexp.cfg.tmp123_4", true},
      {"T1.prv", true},
      {"T1.prvhdr", true},
      {"X.mprvhdr", true},
      {"T1.skipped.1260101000000", true},
      {"T1.skipped.1260101000000.3", true},
      {"T1.old.1260101000000", true},
      {"T1.old.1260101000000.12", true},
      {"sub", true},
      {"./sub/", true},
  };
  for (const Case& c : cases) {
    // The metafile is given as "META", so that row is refused by comparison with the argument,
    // whereas "OTHER.hdr" is refused by its suffix.
    const char* why = rqHistoryRenameTargetRefusal(dir.path().c_str(), "T1", "META", c.name);
    EXPECT_EQ(why != nullptr, c.refused) << (c.name ? c.name : "NULL") << ": " << (why ? why : "");
  }
  // The data file spelt differently by the caller, and the default metafile.
  EXPECT_NE(rqHistoryRenameTargetRefusal(nullptr, "./T1", nullptr, "T1"), nullptr);
  // Full paths without a directory, the way setAsideStaleTarget calls it: "/h//T1" normalises to
  // "/h/T1" and equals the data file.
  EXPECT_NE(rqHistoryRenameTargetRefusal(nullptr, "/h/T1", "/h/T1.hdr", "/h//T1"), nullptr);
  EXPECT_EQ(rqHistoryRenameTargetRefusal(nullptr, "/h/T1", "/h/T1.hdr", "/h/T1.old"), nullptr);
}
