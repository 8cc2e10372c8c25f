#include "hostfw/als1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(Als1, ReserveConvertRelease) {
  int obj = 5;
  int rc = -1;
  uint32_t h = ALS1_ReserveAlias(&obj, &rc);
  EXPECT_EQ(rc, ALS1_OK);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(ALS1_ConvertAlias(h, &rc), &obj);
  EXPECT_EQ(rc, ALS1_OK);
  EXPECT_EQ(ALS1_ReleaseAlias(h), ALS1_OK);
  EXPECT_EQ(ALS1_ConvertAlias(h, &rc), nullptr);
  EXPECT_EQ(rc, ALS1_E_UNKNOWN);
  EXPECT_EQ(ALS1_ReleaseAlias(h), ALS1_E_UNKNOWN);  // twice is harmless
}

TEST(Als1, BadHandlesAndObjects) {
  int rc = 0;
  EXPECT_EQ(ALS1_ConvertAlias(0, &rc), nullptr);
  EXPECT_EQ(rc, ALS1_E_NULL);
  EXPECT_EQ(ALS1_ReserveAlias(nullptr, &rc), 0u);
  EXPECT_EQ(rc, ALS1_E_NULL);
  EXPECT_EQ(ALS1_ReleaseAlias(0), ALS1_E_NULL);
  // The counter starts at or below 0x3FFFFFFF, so it would take over a billion reservations to
  // reach this value.
  EXPECT_EQ(ALS1_ConvertAliasPinned(0x7FFFFFF1u, &rc), nullptr);
  EXPECT_EQ(rc, ALS1_E_UNKNOWN);
  ALS1_UnpinAlias(0x7FFFFFF1u);  // unknown: ignored
  int obj = 0;
  // Arms a single failure: the next reservation uses it up and the one after succeeds.
  hostfw_fail_alias(1);
  EXPECT_EQ(ALS1_ReserveAlias(&obj, &rc), 0u);
  EXPECT_EQ(rc, ALS1_E_NOMEM);
  uint32_t h = ALS1_ReserveAlias(&obj, &rc);
  EXPECT_NE(h, 0u);
  ALS1_ReleaseAlias(h);
}

TEST(Als1, HandlesAreNeverReusedAcrossThreads) {
  std::vector<std::thread> ts;
  // Sized before the threads start, and each thread appends only to its own element, so no lock is
  // needed.
  std::vector<std::vector<uint32_t>> got(8);
  int obj = 0;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        int rc = 0;
        uint32_t h = ALS1_ReserveAlias(&obj, &rc);
        got[t].push_back(h);
        ALS1_ReleaseAlias(h);
      }
    });
  for (auto& t : ts) t.join();
  std::set<uint32_t> all;
  for (auto& v : got)
    for (uint32_t h : v) {
      EXPECT_NE(h, 0u);
      all.insert(h);
    }
  // 8 threads times 200 reservations; a handle given out twice would make the set smaller.
  EXPECT_EQ(all.size(), 1600u);
}

// A forger who saw some handles must not be able to name the next one: consecutive
// reservations are neither neighbours nor in a narrow range, and none comes back.
TEST(Als1, HandlesCannotBePredictedFromTheOnesSeen) {
  int obj = 0;
  std::vector<uint32_t> seen;
  for (int i = 0; i < 64; ++i) {
    int rc = 0;
    uint32_t h = ALS1_ReserveAlias(&obj, &rc);
    ASSERT_NE(h, 0u);
    seen.push_back(h);
    ALS1_ReleaseAlias(h);
  }
  int neighbours = 0;
  std::set<uint32_t> deltas;
  for (size_t i = 1; i < seen.size(); ++i) {
    uint32_t d = seen[i] - seen[i - 1];
    if (d == 1u || d == 0xFFFFFFFFu) ++neighbours;
    deltas.insert(d);
  }
  EXPECT_EQ(neighbours, 0);
  EXPECT_GT(deltas.size(), 60u);  // no fixed step either
  uint32_t lo = *std::min_element(seen.begin(), seen.end());
  uint32_t hi = *std::max_element(seen.begin(), seen.end());
  EXPECT_GT(hi - lo, 1u << 28);

  std::set<uint32_t> all(seen.begin(), seen.end());
  for (int i = 0; i < 200000; ++i) {
    int rc = 0;
    uint32_t h = ALS1_ReserveAlias(&obj, &rc);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(all.insert(h).second) << "handle " << h << " came back";
    ALS1_ReleaseAlias(h);
  }
}

// Release while pinned: it waits until the pin is dropped; conversions fail from the moment
// the release began.
TEST(Als1, ReleaseWaitsForPinnedUser) {
  int obj = 1;
  int rc = 0;
  uint32_t h = ALS1_ReserveAlias(&obj, &rc);
  ASSERT_EQ(ALS1_ConvertAliasPinned(h, &rc), &obj);
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    EXPECT_EQ(ALS1_ReleaseAlias(h), ALS1_OK);
    released = true;
  });
  // Wait until the release has started (conversions fail), then check it is still blocked.
  while (ALS1_ConvertAlias(h, &rc) != nullptr) std::this_thread::yield();
  EXPECT_EQ(rc, ALS1_E_UNKNOWN);
  EXPECT_EQ(ALS1_ConvertAliasPinned(h, &rc), nullptr);
  // Gives a release that did not wait the time to return and set the flag. A slow machine cannot
  // make the check fail, since the pin is still held.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(released.load());
  obj = 2;  // the pinned user may still use the object
  ALS1_UnpinAlias(h);
  releaser.join();
  EXPECT_TRUE(released.load());
  EXPECT_EQ(ALS1_ConvertAlias(h, &rc), nullptr);
}

TEST(Als1, ManyPinnersAndOneRelease) {
  struct Obj {
    std::atomic<int> uses{0};
  };
  Obj* obj = new Obj;
  int rc = 0;
  uint32_t h = ALS1_ReserveAlias(obj, &rc);
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int t = 0; t < 6; ++t)
    users.emplace_back([&] {
      while (!stop.load()) {
        int r = 0;
        auto* o = static_cast<Obj*>(ALS1_ConvertAliasPinned(h, &r));
        // Null means the release has begun, so a thread can leave before stop is set.
        if (o == nullptr) break;
        o->uses.fetch_add(1);  // would be a use-after-free if release did not wait
        ALS1_UnpinAlias(h);
      }
    });
  while (obj->uses.load() < 100) std::this_thread::yield();
  // At least 100 pinned uses have happened and stop is still false, so the release meets threads
  // that are busy pinning.
  EXPECT_EQ(ALS1_ReleaseAlias(h), ALS1_OK);
  delete obj;  // safe: no pinned user remains
  // Threads still looping get null from the conversion and no longer touch the deleted object.
  stop = true;
  for (auto& t : users) t.join();
}

}  // namespace
