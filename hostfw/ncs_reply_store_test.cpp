// The at-most-once record on its own: verdicts, the keep time, eviction order and both bounds.
#include "ncs_reply_store.h"

#include <gtest/gtest.h>

#include <memory>

#include "ncs_pdu.h"

using namespace hostfw::ncs;

namespace {

using V = ReplyStore::Verdict;

CallKey key(uint32_t activity, uint16_t port = 1) {
  CallKey k{};
  k.activity.time_high = activity;
  k.peerIp = 0x0100007F;
  k.peerPort = port;
  return k;
}

// Runs one call through the store: admitted, then finished with a reply of n body bytes.
V runCall(ReplyStore& s, const CallKey& k, uint32_t seq, size_t n = 8, uint64_t now = 0) {
  std::shared_ptr<const ReplyPdu> kept;
  V v = s.Admit(k, seq, 0, 4, now, &kept);
  if (v == V::kRun) {
    std::unique_ptr<ReplyPdu> r(new ReplyPdu);
    r->resizeSmall(kHdrLen + n);
    s.Finish(k, seq, std::move(r), now);
  }
  return v;
}

V resend(ReplyStore& s, const CallKey& k, uint32_t seq, uint16_t op = 0, uint16_t len = 4,
         uint64_t now = 0) {
  std::shared_ptr<const ReplyPdu> kept;
  V v = s.Admit(k, seq, op, len, now, &kept);
  if (v == V::kAnswer) {
    EXPECT_TRUE(kept != nullptr);
  }
  return v;
}

TEST(ReplyStore, VerdictsForOneCaller) {
  ReplyStore s;
  ASSERT_EQ(runCall(s, key(1), 5), V::kRun);
  struct Case {
    CallKey k;
    uint32_t seq;
    uint16_t op;
    uint16_t len;
    V want;
  } cases[] = {
      {key(1), 5, 0, 4, V::kAnswer},     // a resend
      {key(1), 5, 1, 4, V::kMismatch},   // same call, another operation
      {key(1), 5, 0, 9, V::kMismatch},   // same call, another length
      {key(1), 4, 0, 4, V::kStale},      // older than the last call
      {key(1, 2), 5, 0, 4, V::kRun},     // another caller's call
  };
  for (const Case& c : cases) EXPECT_EQ(resend(s, c.k, c.seq, c.op, c.len), c.want);
  // Admitted but not finished: its resend waits for the reply.
  EXPECT_EQ(resend(s, key(1), 6), V::kRun);
  EXPECT_EQ(resend(s, key(1), 6), V::kInProgress);
  EXPECT_EQ(resend(s, key(1), 5), V::kStale);
}

// Within its keep time no reply is evicted, however many new callers come: they are told the
// store is busy. Past it the least recently used go first.
TEST(ReplyStore, FullStoreKeepsYoungRepliesAndForgetsTheOldestAfterTheirTime) {
  ReplyStore s;
  s.Configure(4, 1u << 20, 1000);
  for (uint32_t a = 1; a <= 4; ++a) ASSERT_EQ(runCall(s, key(a), 1), V::kRun);
  EXPECT_EQ(runCall(s, key(5), 1, 8, 999), V::kBusy);
  EXPECT_EQ(s.entries(), 4u);
  EXPECT_EQ(resend(s, key(1), 1, 0, 4, 500), V::kAnswer);  // used again at 500
  // A caller's next call reuses its entry: never busy.
  EXPECT_EQ(runCall(s, key(4), 2, 8, 999), V::kRun);
  ASSERT_EQ(runCall(s, key(5), 1, 8, 1000), V::kRun);  // activity 2 is past its time
  EXPECT_EQ(runCall(s, key(6), 1, 8, 1000), V::kRun);  // then activity 3
  EXPECT_EQ(runCall(s, key(7), 1, 8, 1000), V::kBusy);  // 1 (used at 500) and 4 are young
  EXPECT_EQ(s.entries(), 4u);
  EXPECT_EQ(resend(s, key(1), 1, 0, 4, 1000), V::kAnswer);
  EXPECT_EQ(resend(s, key(4), 2, 0, 4, 1000), V::kAnswer);
  // Forgotten: a new call to the store, busy until a reply is past its time.
  EXPECT_EQ(resend(s, key(2), 1, 0, 4, 1000), V::kBusy);
  EXPECT_EQ(resend(s, key(2), 1, 0, 4, 2000), V::kRun);
}

// The byte bound counts each entry's bookkeeping: a reply that does not fit when its call
// ends is dropped (its call never runs again), and a new caller without room is busy.
TEST(ReplyStore, ByteBoundCountsEntriesAndNeverRunsACallTwice) {
  const size_t reply = kHdrLen + 100;
  const size_t bound = 3 * ReplyStore::kEntryCost + 2 * reply;
  ReplyStore s;
  s.Configure(100, bound, 1000);
  ASSERT_EQ(runCall(s, key(1), 1, 100), V::kRun);
  ASSERT_EQ(runCall(s, key(2), 1, 100), V::kRun);
  EXPECT_EQ(s.bytes(), 2 * (ReplyStore::kEntryCost + reply));
  ASSERT_EQ(runCall(s, key(3), 1, 100), V::kRun);  // room for its entry, not its reply
  EXPECT_EQ(s.bytes(), 3 * ReplyStore::kEntryCost + 2 * reply);
  EXPECT_EQ(runCall(s, key(4), 1, 0), V::kBusy);
  EXPECT_EQ(resend(s, key(1), 1, 0, 4, 500), V::kAnswer);
  EXPECT_EQ(resend(s, key(2), 1, 0, 4, 500), V::kAnswer);
  EXPECT_EQ(resend(s, key(3), 1, 0, 4, 500), V::kForgotten);
  EXPECT_LE(s.bytes(), bound);
  // Past its keep time the call whose reply was dropped goes first; the replies used again
  // at 500 are still young, so the new call's reply is dropped in turn.
  ASSERT_EQ(runCall(s, key(4), 1, 100, 1000), V::kRun);
  EXPECT_EQ(s.entries(), 3u);
  EXPECT_EQ(resend(s, key(4), 1, 0, 4, 1000), V::kForgotten);
  EXPECT_EQ(resend(s, key(1), 1, 0, 4, 1000), V::kAnswer);
  EXPECT_LE(s.bytes(), bound);
  // Activity 2 is past its time at 1500: it makes room.
  EXPECT_EQ(resend(s, key(3), 1, 0, 4, 1500), V::kRun);
  EXPECT_EQ(resend(s, key(2), 1, 0, 4, 1500), V::kBusy);  // 1 was used at 1000
  EXPECT_LE(s.bytes(), bound);
  // Smaller bounds apply at once.
  s.Configure(100, 0, 1000);
  EXPECT_EQ(s.entries(), 1u);  // the call just let run stays until it ends
  EXPECT_EQ(runCall(s, key(9), 1), V::kBusy);
}

// The entry bound raised, the bytes still bound the entries, replies or not.
TEST(ReplyStore, ByteBoundHoldsTheEntriesWhenTheEntryBoundIsHigh) {
  ReplyStore s;
  s.Configure(1u << 20, 100 * ReplyStore::kEntryCost, 1000);
  size_t run = 0;
  for (uint32_t a = 1; a <= 1000; ++a)
    if (runCall(s, key(a), 1, 0) == V::kRun) ++run;
  EXPECT_LT(run, 100u);
  EXPECT_GT(run, 50u);
  EXPECT_EQ(s.entries(), run);
  EXPECT_LE(s.bytes(), 100 * ReplyStore::kEntryCost);
}

}  // namespace
