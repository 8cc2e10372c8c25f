// The at-most-once record on its own: verdicts, eviction order and both bounds.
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
V runCall(ReplyStore& s, const CallKey& k, uint32_t seq, size_t n = 8) {
  std::shared_ptr<const ReplyPdu> kept;
  V v = s.Admit(k, seq, 0, 4, 0, &kept);
  if (v == V::kRun) {
    std::unique_ptr<ReplyPdu> r(new ReplyPdu);
    r->resizeSmall(kHdrLen + n);
    s.Finish(k, seq, std::move(r), 0);
  }
  return v;
}

V resend(ReplyStore& s, const CallKey& k, uint32_t seq, uint16_t op = 0, uint16_t len = 4) {
  std::shared_ptr<const ReplyPdu> kept;
  V v = s.Admit(k, seq, op, len, 0, &kept);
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

TEST(ReplyStore, FullStoreForgetsTheOldestFinishedCallsFirst) {
  ReplyStore s;
  s.Configure(4, 1u << 20);
  for (uint32_t a = 1; a <= 4; ++a) ASSERT_EQ(runCall(s, key(a), 1), V::kRun);
  EXPECT_EQ(resend(s, key(1), 1), V::kAnswer);  // used again: now the newest
  ASSERT_EQ(runCall(s, key(5), 1), V::kRun);     // evicts activity 2
  EXPECT_EQ(s.entries(), 4u);
  EXPECT_EQ(resend(s, key(1), 1), V::kAnswer);
  EXPECT_EQ(resend(s, key(3), 1), V::kAnswer);
  EXPECT_EQ(resend(s, key(2), 1), V::kRun);
}

TEST(ReplyStore, ByteBoundDropsRepliesButNeverRunsACallTwice) {
  ReplyStore s;
  s.Configure(100, 2 * (kHdrLen + 100));
  for (uint32_t a = 1; a <= 5; ++a) {
    ASSERT_EQ(runCall(s, key(a), 1, 100), V::kRun);
    EXPECT_LE(s.bytes(), 2 * (kHdrLen + 100));
  }
  EXPECT_EQ(resend(s, key(5), 1), V::kAnswer);
  EXPECT_EQ(resend(s, key(4), 1), V::kAnswer);
  for (uint32_t a = 1; a <= 3; ++a) EXPECT_EQ(resend(s, key(a), 1), V::kForgotten) << a;
  // Even a bound smaller than one reply keeps the sequence of the call just made.
  s.Configure(100, 0);
  EXPECT_EQ(runCall(s, key(9), 1), V::kRun);
  EXPECT_EQ(s.bytes(), 0u);
  EXPECT_EQ(resend(s, key(9), 1), V::kForgotten);
}

}  // namespace
