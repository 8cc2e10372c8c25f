/*
 * Decides whether a request is run, answered from a kept reply or dropped, and owns those replies.
 * Admit records a call as running; the caller runs it and passes the reply to Finish, which files
 * it for later resends. A finished entry's key sits in exactly one of the two lists, with pos
 * pointing at it, while a running entry is in neither. bytes_ is the total size of the replies
 * held by entries. The public methods take mu_; the private helpers expect it to be held already.
 */
#include "ncs_reply_store.h"

#include <string.h>

#include <utility>

#include "ncs_net.h"
#include "ncs_pdu.h"

namespace hostfw {
namespace ncs {

// ---- ReplyPdu ---------------------------------------------------------------------------
void ReplyPdu::swap(ReplyPdu& o) {
  small_.swap(o.small_);
  std::swap(pkt_, o.pkt_);
  std::swap(len_, o.len_);
}

void ReplyPdu::reset() {
  // The packet is released by its body pointer, the one rpc__alloc_pkt returned, not by the header
  // address.
  if (pkt_ != nullptr) rpc__free_pkt(pkt_);
  pkt_ = nullptr;
  small_.clear();
  len_ = 0;
}

uint8_t* ReplyPdu::resizeSmall(size_t n) {
  reset();
  small_.resize(n);
  len_ = n;
  return small_.data();
}

// body must come from rpc__alloc_pkt, whose hidden room in front takes the header. Ownership
// passes to this object, and the size covers both parts: a 2000-byte body gives 2080.
uint8_t* ReplyPdu::adopt(uint8_t* body, size_t bodyLen) {
  reset();
  pkt_ = body;
  len_ = kHdrLen + bodyLen;
  return body - kHdrLen;
}

const uint8_t* ReplyPdu::data() const {
  return pkt_ != nullptr ? pkt_ - kHdrLen : small_.data();
}

// ---- keys ---------------------------------------------------------------------------------
bool CallKey::operator==(const CallKey& o) const {
  return peerIp == o.peerIp && peerPort == o.peerPort && uuid__equal(&activity, &o.activity);
}

size_t CallKeyHash::operator()(const CallKey& k) const {
  // Hashes field by field, because CallKey ends in padding whose bytes could differ between equal
  // keys.
  uint64_t x = k.activity.time_high;
  x = x * 1000003u ^ k.activity.time_low;
  x = x * 1000003u ^ k.activity.reserved;
  x = x * 1000003u ^ k.activity.family;
  for (uint8_t b : k.activity.host) x = x * 131u ^ b;
  x = x * 1000003u ^ k.peerIp;
  x = x * 1000003u ^ k.peerPort;
  return size_t(x ^ (x >> 29));
}

// ---- store ---------------------------------------------------------------------------------
void ReplyStore::Configure(size_t maxEntries, size_t maxBytes) {
  std::lock_guard<std::mutex> g(mu_);
  // At least one entry is allowed, whereas a byte bound of 0 is valid and means that no reply is
  // kept.
  maxEntries_ = maxEntries > 0 ? maxEntries : 1;
  maxBytes_ = maxBytes;
  while (map_.size() > maxEntries_ && !(done_.empty() && forgotten_.empty())) EvictOne();
  TrimBytes();
  Publish();
}

void ReplyStore::Unlink(Entry* e) {
  // pos is meaningful only in these two states, so this must run before the state changes.
  if (e->state == State::kDone) done_.erase(e->pos);
  if (e->state == State::kForgotten) forgotten_.erase(e->pos);
}

void ReplyStore::DropReply(Entry* e) {
  // The size has to be read before the reply is let go. A sender still holding the shared pointer
  // keeps the memory alive, though it no longer counts here.
  if (e->reply) bytes_ -= e->reply->size();
  e->reply.reset();
}

// Forgets the oldest finished call: one whose reply is gone already, else the least recently
// used one with its reply.
void ReplyStore::EvictOne() {
  // Callers make sure that one of the lists is non-empty. Running calls are in neither and so
  // can't be evicted.
  std::list<CallKey>& from = !forgotten_.empty() ? forgotten_ : done_;
  auto it = map_.find(from.front());
  from.pop_front();
  if (it == map_.end()) return;
  DropReply(&it->second);
  map_.erase(it);
}

void ReplyStore::TrimBytes() {
  // With a bound of 360 and replies of 180 bytes, a third reply brings bytes_ to 540; dropping the
  // oldest gives 360, which is within the bound.
  while (bytes_ > maxBytes_) {
    if (!done_.empty()) {
      auto it = map_.find(done_.front());
      done_.pop_front();
      if (it == map_.end()) continue;
      Entry& e = it->second;
      DropReply(&e);
      e.state = State::kForgotten;
      // The old list node is gone, so the key comes from the map and pos is set anew.
      e.pos = forgotten_.insert(forgotten_.end(), it->first);
    } else {
      break;  // no reply left to drop (calls still running count nothing yet)
    }
  }
}

void ReplyStore::Publish() {
  counters().keptReplies.store(done_.size(), std::memory_order_relaxed);
  counters().keptReplyBytes.store(bytes_, std::memory_order_relaxed);
}

ReplyStore::Verdict ReplyStore::Admit(const CallKey& key, uint32_t seq, uint16_t opnum,
                                      uint16_t bodyLen, uint64_t nowMs,
                                      std::shared_ptr<const ReplyPdu>* kept) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = map_.find(key);
  if (it != map_.end()) {
    Entry& e = it->second;
    // If the last call was 5, then 4 is stale, 5 is a resend and 6 replaces it.
    if (seq < e.seq) return Verdict::kStale;
    if (seq == e.seq) {
      if (opnum != e.opnum || bodyLen != e.bodyLen) return Verdict::kMismatch;
      if (e.state == State::kRunning) return Verdict::kInProgress;
      if (e.state == State::kForgotten) return Verdict::kForgotten;
      e.lastUse = nowMs;
      // Moves the node to the most recently used end; splice keeps e.pos valid.
      done_.splice(done_.end(), done_, e.pos);
      *kept = e.reply;
      return Verdict::kAnswer;
    }
    // The caller's next call: its last reply is no longer needed.
    Unlink(&e);
    DropReply(&e);
    e.seq = seq;
    e.opnum = opnum;
    e.bodyLen = bodyLen;
    e.state = State::kRunning;
    e.lastUse = nowMs;
    Publish();
    return Verdict::kRun;
  }
  while (map_.size() >= maxEntries_ && !(done_.empty() && forgotten_.empty())) EvictOne();
  // Eviction came first, but when every entry is running nothing can go and the map grows past
  // maxEntries_.
  Entry& e = map_[key];
  e.seq = seq;
  e.opnum = opnum;
  e.bodyLen = bodyLen;
  e.state = State::kRunning;
  e.lastUse = nowMs;
  Publish();
  return Verdict::kRun;
}

void ReplyStore::Finish(const CallKey& key, uint32_t seq, std::unique_ptr<ReplyPdu> reply,
                        uint64_t nowMs) {
  // Declared before the lock, so a reply that isn't kept is freed only after the mutex is
  // released.
  std::shared_ptr<const ReplyPdu> shared(std::move(reply));
  std::lock_guard<std::mutex> g(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return;
  Entry& e = it->second;
  // Discards a late result: if call 6 was admitted while 5 still ran, the reply to 5 must not be
  // filed under 6.
  if (e.seq != seq || e.state != State::kRunning) return;
  e.state = State::kDone;
  e.lastUse = nowMs;
  e.reply = std::move(shared);
  bytes_ += e.reply->size();
  e.pos = done_.insert(done_.end(), key);
  // This may drop the reply just added if it alone exceeds the bound; the entry stays as
  // forgotten, so a resend still isn't run again.
  TrimBytes();
  Publish();
}

void ReplyStore::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  // Calls still running lose their entries as well; their Finish then finds nothing and returns.
  map_.clear();
  done_.clear();
  forgotten_.clear();
  bytes_ = 0;
  Publish();
}

size_t ReplyStore::entries() {
  std::lock_guard<std::mutex> g(mu_);
  return map_.size();
}

size_t ReplyStore::bytes() {
  std::lock_guard<std::mutex> g(mu_);
  return bytes_;
}

}  // namespace ncs
}  // namespace hostfw
