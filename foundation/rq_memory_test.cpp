/*
 * Tests the storage chain by reading chunk headers back through the accessors after each step. The
 * chain lives in the globals heapChain, heapSize and totalStorageAllocated, so the StorageChain
 * fixture puts them back to their starting values before and after each test. Expected sizes are
 * worked out from the 16-byte area header and the 40-byte chunk header.
 */
#include "foundation/rq_memory.h"

#include <gtest/gtest.h>

#include "hostfw/sys1.h"
#include "tests/support/trace_capture.h"

namespace {

// Areas are never returned; the ones a test made stay reachable here (plain storage, which
// outlives the leak check at exit).
RQHeapArea* g_keptChains[64];
size_t g_keptCount = 0;

class StorageChain : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    // Keeping the newest area is enough, since the older ones hang off its next pointer. It has to
    // be saved before heapChain is cleared.
    if (heapChain != nullptr && g_keptCount < 64) g_keptChains[g_keptCount++] = heapChain;
    heapChain = nullptr;
    heapSize = 65536;
    totalStorageAllocated = 0;
  }
  static int areas() {
    int n = 0;
    for (RQHeapArea* a = heapChain; a != nullptr; a = rqAreaNext(a)) ++n;
    return n;
  }
};

// Signed copy of the constant, so that it mixes with the int64_t sizes without unsigned
// arithmetic.
const int64_t kHeader = static_cast<int64_t>(kRQChunkHeader);

TEST_F(StorageChain, InitMemoryAddsOneFreeLastChunk) {
  TraceCapture cap("zwxmchn=0x01");
  InitMemory(0);
  ASSERT_EQ(areas(), 1);
  EXPECT_TRUE(cap.contains("65536 byte area added to heap chain at "));
  EXPECT_EQ(rqAreaRegionSize(heapChain), 65536 - 16);
  RQChunk* c = rqAreaFirstChunk(heapChain);
  EXPECT_TRUE(rqChunkEyeValid(c));
  EXPECT_EQ(rqChunkSize(c), 65536 - 16 - kHeader);
  EXPECT_EQ(rqChunkFlags(c), RQ_CHUNK_LAST);
  EXPECT_EQ(rqChunkBack(c), 0);
}

TEST_F(StorageChain, SplitsAChunkAndKeepsTheHeadersConsistent) {
  InitMemory(0);
  const int64_t region = 65536 - 16 - kHeader;
  RQChunk* a = locateChunk(100);
  ASSERT_EQ(a, rqAreaFirstChunk(heapChain));
  EXPECT_EQ(rqChunkSize(a), 100);
  EXPECT_EQ(rqChunkFlags(a), RQ_CHUNK_ALLOCATED);
  EXPECT_EQ(totalStorageAllocated, 100);

  // The rest starts right after the data, at an address no wider field is aligned to.
  RQChunk* rest = rqChunkNext(a);
  ASSERT_EQ(reinterpret_cast<unsigned char*>(rest), rqChunkData(a) + 100);
  EXPECT_TRUE(rqChunkEyeValid(rest));
  EXPECT_EQ(rqChunkSize(rest), region - 100 - kHeader);
  // 100 data bytes plus the 40-byte header: 140 back to the header of a.
  EXPECT_EQ(rqChunkBack(rest), 100 + kHeader);
  EXPECT_EQ(rqChunkFlags(rest), RQ_CHUNK_LAST);

  RQChunk* b = locateChunk(33);
  EXPECT_EQ(b, rest);
  EXPECT_EQ(rqChunkBack(rqChunkNext(b)), 33 + kHeader);
  EXPECT_EQ(totalStorageAllocated, 133);
}

TEST_F(StorageChain, SplitOfAChunkInsideTheAreaFixesTheNextBackDistance) {
  InitMemory(0);
  RQChunk* a = locateChunk(1000);
  RQChunk* b = locateChunk(100);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // There is no call that frees a chunk, so the flag is cleared by hand. Writing 0 loses nothing
  // else, because a is not the last chunk.
  rqChunkSetFlags(a, 0);  // as if a were free again

  RQChunk* c = locateChunk(500);
  ASSERT_EQ(c, a);
  RQChunk* gap = rqChunkNext(c);
  EXPECT_EQ(rqChunkSize(gap), 1000 - 500 - kHeader);
  EXPECT_EQ(rqChunkFlags(gap), 0u);
  EXPECT_EQ(rqChunkNext(gap), b);
  // The gap keeps 460 data bytes, so b must now point back 500 instead of 1040.
  EXPECT_EQ(rqChunkBack(b), rqChunkSize(gap) + kHeader);
}

TEST_F(StorageChain, SmallRemainderTakesTheWholeChunk) {
  const int64_t region = 65536 - 16 - kHeader;
  struct {
    int64_t remainder;
    bool split;
  } cases[] = {{44, false}, {45, true}, {0, false}};
  for (const auto& k : cases) {
    // Each case needs an untouched area, as the request is computed from the full 65480 bytes.
    reset();
    InitMemory(0);
    TraceCapture cap("zwxmchn=0x01");
    RQChunk* c = locateChunk(static_cast<long>(region - k.remainder));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(rqChunkNext(c) != nullptr, k.split) << k.remainder;
    EXPECT_EQ(rqChunkSize(c), k.split ? region - k.remainder : region) << k.remainder;
    EXPECT_EQ(cap.contains("Allocating Last Chunk"), !k.split) << k.remainder;
    if (k.split) {
      EXPECT_EQ(rqChunkSize(rqChunkNext(c)), k.remainder - kHeader);
    }
  }
}

TEST_F(StorageChain, RequestLargerThanAnyChunkAddsNoArea) {
  InitMemory(0);
  // One chunk offers at most 65480 bytes here, and the search gives up without calling addHeap.
  EXPECT_EQ(locateChunk(70000), nullptr);
  EXPECT_EQ(areas(), 1);
  EXPECT_EQ(locateChunk(-1), nullptr);
  EXPECT_EQ(totalStorageAllocated, 0);
}

TEST_F(StorageChain, AddHeapRaisesTheAreaSizeAndPushesAtTheFront) {
  InitMemory(0);
  RQHeapArea* first = heapChain;
  addHeap(100000);
  EXPECT_EQ(heapSize, 200000);
  ASSERT_EQ(areas(), 2);
  EXPECT_EQ(rqAreaNext(heapChain), first);
  EXPECT_EQ(rqAreaRegionSize(heapChain), 200000 - 16);
  // First fit walks the newest area first.
  RQChunk* c = locateChunk(100000);
  EXPECT_EQ(c, rqAreaFirstChunk(heapChain));
}

TEST_F(StorageChain, NoStorageLeavesTheChainUnchanged) {
  // Makes the next storage request fail; the InitMemory below succeeds, which shows that the
  // failure is used up and that the chain is still usable.
  hostfw_fail_getmem(1);
  addHeap(0);
  EXPECT_EQ(heapChain, nullptr);
  InitMemory(0);
  EXPECT_EQ(areas(), 1);
}

TEST_F(StorageChain, OwnedChunksAreReportedAsOrphans) {
  InitMemory(0);
  RQChunk* owner = locateChunk(100);
  RQChunk* child = locateChunk(24);
  RQChunk* other = locateChunk(8);
  rqChunkSetOwner(child, rqChunkData(owner));
  // Owned by itself, so it must not be reported for owner; the check for size 8 at the end proves
  // that.
  rqChunkSetOwner(other, rqChunkData(other));

  TraceCapture cap("zwxmchn=0x01");
  locateOwnedStorage(owner);
  EXPECT_EQ(cap.count("Orphan Storage Detected"), 1u);
  EXPECT_TRUE(cap.contains("Owner ==> "));
  EXPECT_TRUE(cap.contains("Orphan==> "));
  // The owner is displayed beside its orphan, so its size appears too, padded to eight digits.
  EXPECT_TRUE(cap.contains("Size: 00000100"));
  EXPECT_TRUE(cap.contains("Size: 00000024"));
  EXPECT_FALSE(cap.contains("Size: 00000008"));
  RQMemory::showMemory();
}

}  // namespace
