/*
 * Exercises the basic services through their public functions, with real threads for the gates and
 * locks. The gate tests share file-level counters and flags, and since a gate stays closed once
 * run, the nested test works only once per process. Tests that change process-wide settings, such
 * as environment variables or the sleep scale, put them back before they end.
 */
#include "hostfw/sys1.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Sys1, GetEnvCopiesOutliveLaterChanges) {
  unsetenv("HOSTFW_TEST_VAR");
  EXPECT_EQ(SYS1_GetEnv("HOSTFW_TEST_VAR"), nullptr);
  EXPECT_EQ(SYS1_GetEnv(nullptr), nullptr);
  setenv("HOSTFW_TEST_VAR", "one", 1);
  const char* a = SYS1_GetEnv("HOSTFW_TEST_VAR");
  ASSERT_NE(a, nullptr);
  setenv("HOSTFW_TEST_VAR", "two", 1);
  const char* b = SYS1_GetEnv("HOSTFW_TEST_VAR");
  unsetenv("HOSTFW_TEST_VAR");
  EXPECT_STREQ(a, "one");  // still valid and unchanged
  EXPECT_STREQ(b, "two");
  setenv("HOSTFW_TEST_VAR", "one", 1);
  // Comparing pointers, not text, shows that the first copy was found again even though the
  // variable had changed and been unset in between.
  EXPECT_EQ(SYS1_GetEnv("HOSTFW_TEST_VAR"), a);  // one copy per value
  unsetenv("HOSTFW_TEST_VAR");
}

// Nested gates under many threads: every routine runs once, every caller returns only after
// the routine it asked for (and the ones it nests) has finished.
int g_outerGate = 0, g_innerGate = 0;
// The counters catch a routine that runs twice; the flags catch a caller that returns too early.
std::atomic<int> g_outerRuns{0}, g_innerRuns{0};
std::atomic<bool> g_innerDone{false}, g_outerDone{false};

void innerRoutine(void*) {
  g_innerRuns.fetch_add(1);
  // The pause keeps the gate in its running state long enough for other threads to arrive and have
  // to wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  g_innerDone = true;
}

void outerRoutine(void* arg) {
  g_outerRuns.fetch_add(1);
  // The inner gate may be unused, running on another thread or already done; in each case it must
  // be finished when this call returns.
  SYS1_InitializeOnce(&g_innerGate, innerRoutine, nullptr);
  EXPECT_TRUE(g_innerDone.load());
  *static_cast<int*>(arg) = 99;
  g_outerDone = true;
}

// Eight threads ask for the outer gate and eight for the inner one, so the inner routine may be
// started directly or from within the outer.
TEST(Sys1, NestedOnceGatesWithManyThreads) {
  int result = 0;
  std::vector<std::thread> ts;
  std::atomic<int> sawDone{0};
  for (int i = 0; i < 16; ++i)
    ts.emplace_back([&, i] {
      if (i % 2 == 0) {
        SYS1_InitializeOnce(&g_outerGate, outerRoutine, &result);
        // Checked straight after the call returns, in the calling thread: a gate that let callers
        // through early would leave sawDone below 16.
        if (g_outerDone.load() && g_innerDone.load()) sawDone.fetch_add(1);
      } else {
        SYS1_InitializeOnce(&g_innerGate, innerRoutine, nullptr);
        if (g_innerDone.load()) sawDone.fetch_add(1);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(g_outerRuns.load(), 1);
  EXPECT_EQ(g_innerRuns.load(), 1);
  EXPECT_EQ(sawDone.load(), 16);
  EXPECT_EQ(result, 99);
  EXPECT_LT(g_outerGate, 0);
  EXPECT_LT(g_innerGate, 0);
  SYS1_InitializeOnce(&g_outerGate, outerRoutine, &result);  // closed: nothing runs
  EXPECT_EQ(g_outerRuns.load(), 1);
  SYS1_InitializeOnce(nullptr, outerRoutine, nullptr);  // tolerated
}

int g_selfGate = 0;
// Passes itself to its own gate, so the second call finds the gate running on the same thread.
void selfRoutine(void*) { SYS1_InitializeOnce(&g_selfGate, selfRoutine, nullptr); }

TEST(Sys1DeathTest, RoutineReenteringItsOwnGateAborts) {
  // This style runs the death test in a freshly started process instead of only forking, which
  // matters once other tests have used threads. The abort and the changed gate stay in that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(SYS1_InitializeOnce(&g_selfGate, selfRoutine, nullptr), "re-entered its own gate");
}

TEST(Sys1, LockExcludes) {
  SYS1_LOCK lock;
  ASSERT_EQ(SYS1_InitializeLock(&lock), 0);
  EXPECT_NE(SYS1_InitializeLock(nullptr), 0);
  // A plain long on purpose: without mutual exclusion, increments could be lost and the total fall
  // below 4 * 1000.
  long n = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        SYS1_GetLock(&lock);
        ++n;
        SYS1_ReleaseLock(&lock);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(n, 4000);
  SYS1_DestroyLock(&lock);
  SYS1_DestroyLock(nullptr);
}

TEST(Sys1, TimeAndScaledSleep) {
  timespec a, b;
  SYS1_GetTime(&a);
  hostfw_set_sleep_scale(1);  // a "second" is 1 ms
  SYS1_Sleep(2);
  // The scale is global, so real time is restored before later tests can sleep.
  hostfw_set_sleep_scale(1000);
  SYS1_GetTime(&b);
  // Two scaled seconds of 1 ms each make at least 2000000 ns. Only the lower bound is checked, as
  // a busy machine may sleep longer.
  EXPECT_GE((b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec), 2000000LL);
  SYS1_GetTime(nullptr);
}

TEST(Sys1, Tokenize) {
  // An array, because tokenising writes NULs into the text. The leading space and the double
  // semicolon give no empty tokens.
  char text[] = " a,b;;c ";
  char* save = nullptr;
  std::vector<std::string> got;
  for (char* t = SYS1_Tokenize(text, " ,;", &save); t != nullptr;
       t = SYS1_Tokenize(nullptr, " ,;", &save))
    got.emplace_back(t);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Sys1, GetMemFailureInjection) {
  void* a = SYS1_GetMem(0);
  EXPECT_NE(a, nullptr);
  free(a);
  // Exactly two calls fail and the third succeeds, which leaves the counter at 0 for later tests.
  hostfw_fail_getmem(2);
  EXPECT_EQ(SYS1_GetMem(8), nullptr);
  EXPECT_EQ(SYS1_GetMem(8), nullptr);
  void* b = SYS1_GetMem(8);
  EXPECT_NE(b, nullptr);
  free(b);
}

}  // namespace
