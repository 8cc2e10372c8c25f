// File-call seam: the durable replace and the injected failures.
#include "history/file_ops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/trace_capture.h"

namespace {

// Uses the plain system calls, so checking a result neither uses up an armed fault nor changes the
// counts. A missing file reads differently from an empty one.
std::string slurp(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<absent>";
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

size_t entries(const std::string& dir) {
  size_t n = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) n++;
  closedir(d);
  return n;
}

class FileOps : public ::testing::Test {
 protected:
  // The fault table is shared by the whole process, so a fault left armed, for instance after a
  // failed ASSERT, would reach the next test.
  void TearDown() override { rqTestClearFileFaults(); }
  TempDir dir;
};

TEST_F(FileOps, ReplaceWritesTheNewContentAndLeavesNoTemporaryFile) {
  std::string path = dir.file("DATA");
  // Starts non-zero to show that success also writes the error value.
  int err = -1;
  ASSERT_EQ(0, rqFileReplace(path.c_str(), "first", 5, &err));
  EXPECT_EQ(0, err);
  ASSERT_EQ(0, rqFileReplace(path.c_str(), "second", 6, &err));
  EXPECT_EQ("second", slurp(path));
  // The one entry is DATA itself; a leftover temporary file would make it two.
  EXPECT_EQ(1u, entries(dir.path()));
}

TEST_F(FileOps, FailedReplaceLeavesTheOldFile) {
  std::string path = dir.file("DATA");
  ASSERT_EQ(0, rqFileReplace(path.c_str(), "keep", 4, nullptr));
  for (RQFileOp op : {RQFileOp::Open, RQFileOp::Write, RQFileOp::Fsync, RQFileOp::Rename}) {
    SCOPED_TRACE(static_cast<int>(op));
    // Skip 0 hits the first call of each kind. For Open and Fsync that is the new file, not the
    // directory flush after the rename, whose failure would not fail the replace.
    rqTestFailFileOp(op, 0, 1, ENOSPC);
    int err = 0;
    EXPECT_EQ(-1, rqFileReplace(path.c_str(), "lost", 4, &err));
    EXPECT_EQ(ENOSPC, err);
    rqTestClearFileFaults();
    EXPECT_EQ("keep", slurp(path));
    EXPECT_EQ(1u, entries(dir.path()));
  }
}

TEST_F(FileOps, RenameThatMustNotReplaceRefusesAnExistingTarget) {
  std::string a = dir.file("FROM"), b = dir.file("TO");
  ASSERT_EQ(0, rqFileReplace(a.c_str(), "from", 4, nullptr));
  ASSERT_EQ(0, rqFileReplace(b.c_str(), "there", 5, nullptr));
  EXPECT_EQ(-1, rqFileRenameNoReplace(a.c_str(), b.c_str()));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ("from", slurp(a));
  EXPECT_EQ("there", slurp(b));
  // Frees the name, so the same call that was refused must now succeed.
  ASSERT_EQ(0, unlink(b.c_str()));
  EXPECT_EQ(0, rqFileRenameNoReplace(a.c_str(), b.c_str()));
  EXPECT_EQ("<absent>", slurp(a));
  EXPECT_EQ("from", slurp(b));
}

TEST_F(FileOps, FaultsCountSkipAndMatchThePath) {
  std::string a = dir.file("ALPHA"), b = dir.file("BETA");
  // Lets one open of ALPHA through and fails the next one.
  rqTestFailFileOp(RQFileOp::Open, 1, 1, EMFILE, "ALPHA");
  int fd = rqFileOpen(b.c_str(), O_WRONLY | O_CREAT, 0600);  // other path: not counted
  ASSERT_GE(fd, 0);
  rqFileClose(fd);
  fd = rqFileOpen(a.c_str(), O_WRONLY | O_CREAT, 0600);  // skipped
  ASSERT_GE(fd, 0);
  rqFileClose(fd);
  EXPECT_EQ(-1, rqFileOpen(a.c_str(), O_RDONLY));
  EXPECT_EQ(EMFILE, errno);
  fd = rqFileOpen(a.c_str(), O_RDONLY);  // the fault is used up
  EXPECT_GE(fd, 0);
  rqFileClose(fd);
  // Four opens were made here, the failed one and the one on BETA included. Earlier tests in the
  // process may have added more, hence a lower bound.
  EXPECT_GE(rqTestFileOpCount(RQFileOp::Open), 4);
}

TEST_F(FileOps, ReadStopsOnlyAtTheEnd) {
  std::string path = dir.file("DATA");
  ASSERT_EQ(0, rqFileReplace(path.c_str(), "0123456789", 10, nullptr));
  int fd = rqFileOpen(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[16];
  EXPECT_EQ(4, rqFileRead(fd, buf, 4));
  // Asks for 16 with 6 of the 10 bytes left, so the short count marks the end of the file.
  EXPECT_EQ(6, rqFileRead(fd, buf, sizeof buf));
  EXPECT_EQ(0, rqFileRead(fd, buf, sizeof buf));
  // At the end of the file a real read returns 0, so -1 can only come from the fault.
  rqTestFailFileOp(RQFileOp::Read, 0, 1, EIO);
  EXPECT_EQ(-1, rqFileRead(fd, buf, sizeof buf));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(0, rqFileClose(fd));
}

}  // namespace
