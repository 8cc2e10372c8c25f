/*
 * Checks the trace functions through their public calls: how level texts resolve per unit, what
 * text reaches a capture sink, and that lines from eight threads stay whole. The thread checks
 * share one payload generator, so a received line can be rebuilt from its two numbers and compared
 * in full. The file output is checked from a child process, whose log the parent then reads.
 */
#include "hostfw/trc1.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/trace_capture.h"

namespace {

// Both units keep their cached level between tests; a changed generation is what makes them
// reload.
TRC1__CUB_ unitA = TRC1_UNIT("hfwunita");
TRC1__CUB_ unitB = TRC1_UNIT("hfwunitb");

TEST(Trc1, LevelWords) {
  struct {
    const char* levels;
    unsigned a, b;
  } cases[] = {
      {"*=0x80,hfwunita=0xD1", 0xD1, 0x80},
      {"0x11", 0x11, 0x11},
      {"hfwunitb=0", 0x80, 0},
      {"*=0xFF,hfwunita=0x01,hfwunita=0x02", 0x02, 0xFF},
      {"", 0x80, 0x80},
  };
  for (const auto& c : cases) {
    hostfw_trace_configure(c.levels);
    EXPECT_EQ(TRC1_Sync(&unitA), c.a) << c.levels;
    EXPECT_EQ(TRC1_Sync(&unitB), c.b) << c.levels;
  }
  setenv("HOSTFW_TRACE", "hfwunita=0x44", 1);
  hostfw_trace_configure(nullptr);  // read the environment again
  EXPECT_EQ(TRC1_Sync(&unitA), 0x44u);
  unsetenv("HOSTFW_TRACE");
  hostfw_trace_configure(nullptr);
  EXPECT_EQ(TRC1_Sync(&unitA), 0x80u);
  EXPECT_EQ(TRC1_Sync(nullptr), 0u);
}

TEST(Trc1, PrintfEventAndDumpReachTheSink) {
  TraceCapture cap;
  // The argument "%s" must come out unchanged, which shows that formatted text is not used as a
  // format again.
  TRC1_Printf(&unitA, "value=%d text=%s", 7, "%s");
  TRC1_Event(&unitA, TRC1_EVENT_ENTRY, "fn", 0);
  TRC1_Event(&unitA, TRC1_EVENT_EXIT, "fn", 5);
  TRC1_Dump(&unitA, "title", "ABCDEFGHIJKLMNOPQRST", 20);
  std::vector<std::string> lines = cap.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "value=7 text=%s");
  EXPECT_EQ(lines[1], "Entry fn");
  EXPECT_EQ(lines[2], "Exit fn, result 5");
  EXPECT_EQ(lines[3].rfind("title\n  00000000 41424344 45464748 494A4B4C 4D4E4F50  |ABCDEFGHIJKLMNOP|", 0),
            0u);
  EXPECT_NE(lines[3].find("\n  00000010 51525354"), std::string::npos);
  EXPECT_NE(lines[3].find("|QRST|"), std::string::npos);
}

TEST(Trc1, LongLinesAreNotCut) {
  TraceCapture cap;
  // At 5002 characters with the brackets, the line exceeds the 1024-byte stack buffer and takes
  // the heap path of TRC1_Printf.
  std::string big(5000, 'z');
  TRC1_Printf(&unitB, "<%s>", big.c_str());
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0], "<" + big + ">");
}

std::string payload(int t, int i) {
  // A different fill letter per thread makes a mixed line fail the comparison.
  return "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
         std::string(300, static_cast<char>('a' + t));
}

void traceFromThreads(int threads, int perThread) {
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([t, perThread] {
      for (int i = 0; i < perThread; ++i) TRC1_Printf(&unitA, "%s", payload(t, i).c_str());
    });
  for (auto& th : ts) th.join();
}

TEST(Trc1, LinesStayWholeUnderThreadsInTheSink) {
  TraceCapture cap;
  traceFromThreads(8, 200);
  std::vector<std::string> lines = cap.lines();
  ASSERT_EQ(lines.size(), 1600u);
  std::vector<int> seen(8, 0);
  for (const std::string& l : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(l.c_str(), "thread %d line %d", &t, &i), 2) << l;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, 8);
    EXPECT_EQ(l, payload(t, i));
    EXPECT_EQ(i, seen[t]++);  // each thread's lines in its own order
  }
}

// The output file is chosen once per process, so it is written from a child of its own.
TEST(Trc1DeathTest, LinesStayWholeUnderThreadsInTheFile) {
  // The child re-runs this body: it must write where the parent will look.
  std::unique_ptr<TempDir> dir;
  // Set by the parent below and inherited by the child, which therefore builds the same path and
  // leaves dir empty.
  const char* inherited = getenv("HFW_TRC1_TEST_DIR");
  std::string base;
  if (inherited != nullptr) {
    base = inherited;
  } else {
    dir.reset(new TempDir);
    base = dir->path();
    ASSERT_FALSE(base.empty());
    setenv("HFW_TRC1_TEST_DIR", base.c_str(), 1);
  }
  std::string path = base + "/trace.log";
  // This style runs the test binary afresh for the child, so its trace state has not yet tried to
  // open a file.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("HOSTFW_TRACE_FILE", path.c_str(), 1);
        traceFromThreads(8, 200);
        TRC1_Printf(&unitA, "with its own line feed\n");
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv("HFW_TRC1_TEST_DIR");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    size_t at = line.find(" hfwunita: ");
    ASSERT_NE(at, std::string::npos) << line;
    // The marker " hfwunita: " is 11 characters long, so the text starts right after it.
    std::string text = line.substr(at + 11);
    if (text == "with its own line feed") continue;
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(text.c_str(), "thread %d line %d", &t, &i), 2) << line;
    EXPECT_EQ(text, payload(t, i));
  }
  // 8 threads times 200 lines, plus the one with its own line feed; a doubled line feed would have
  // left an empty line and failed the marker check.
  EXPECT_EQ(n, 1601);
}

}  // namespace
