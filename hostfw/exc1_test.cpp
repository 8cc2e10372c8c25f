/*
 * Runs small callbacks inside guarded frames and checks the status each frame returns and the
 * depth count around it. The callbacks raise a fault, return normally, throw an unrelated
 * exception, or open a second frame.
 */
#include "hostfw/exc1.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

void raises(void* arg) { EXC1__Raise(*static_cast<uint32_t*>(arg)); }
void returns(void* arg) { ++*static_cast<int*>(arg); }
void throwsOther(void*) { throw std::runtime_error("x"); }

// Records the depth before and after an inner frame that faults, then raises a different status,
// so the outer result of 0x22 cannot be mistaken for the inner 0x1C000007.
void nested(void* arg) {
  int* depths = static_cast<int*>(arg);
  depths[0] = EXC1_FrameDepth();
  uint32_t inner = 0x1C000007u;
  depths[1] = static_cast<int>(EXC1_Thread(EXC1_FRAME_RPC, raises, &inner));
  depths[2] = EXC1_FrameDepth();
  EXC1__Raise(0x22);
}

TEST(Exc1, FrameReturnsTheFaultStatus) {
  uint32_t status = 0x16C9A0C1u;
  EXPECT_EQ(EXC1_Thread(EXC1_FRAME_ABEND, raises, &status), status);
  int calls = 0;
  EXPECT_EQ(EXC1_Thread(EXC1_FRAME_ABEND, returns, &calls), 0u);
  EXPECT_EQ(calls, 1);
  // A null function returns 0 without entering a frame.
  EXPECT_EQ(EXC1_Thread(EXC1_FRAME_ABEND, nullptr, nullptr), 0u);
  EXPECT_EQ(EXC1_FrameDepth(), 0);
}

TEST(Exc1, OtherExceptionsBecomeAFaultOfTheFrame) {
  EXPECT_EQ(EXC1_Thread(EXC1_FRAME_RPC, throwsOther, nullptr), static_cast<uint32_t>(EXC1_FRAME_RPC));
}

TEST(Exc1, NestedFramesCatchInnermostFirst) {
  int depths[3] = {0, 0, 0};
  EXPECT_EQ(EXC1_Thread(EXC1_FRAME_ABEND, nested, depths), 0x22u);
  EXPECT_EQ(depths[0], 1);
  EXPECT_EQ(static_cast<uint32_t>(depths[1]), 0x1C000007u);
  EXPECT_EQ(depths[2], 1);
  EXPECT_EQ(EXC1_FrameDepth(), 0);
}

TEST(Exc1DeathTest, RaiseOutsideAnyFrameAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(EXC1__Raise(0x42), "outside any frame");
}

}  // namespace
