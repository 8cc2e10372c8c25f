/*
 * Decides whether a datagram call runs, is answered from a kept reply or is turned away, and holds
 * the replies within the bounds. Admit makes or reuses the caller's entry and marks it running;
 * Finish later attaches the reply or records that it was dropped. A running entry is in the map
 * alone, a finished one also in one of two lists ordered by last use, so eviction looks only at
 * their fronts. The map, the lists and bytes_ change together under mu_.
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

// pkt_ keeps the body pointer, the one rpc__free_pkt is given later. The packet needs at least
// kHdrLen bytes of room before it: a 200-byte body makes a 280-byte PDU starting 80 bytes earlier.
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
namespace {
constexpr size_t kMallocHeader = 16;
}  // namespace

// Map node (value, next pointer, cached hash) and its bucket, list node, the reply's
// ReplyPdu and shared_ptr control block; each allocation with its header.
const size_t ReplyStore::kEntryCost =
    sizeof(std::pair<const CallKey, ReplyStore::Entry>) + 3 * sizeof(void*) +
    sizeof(CallKey) + 2 * sizeof(void*) + sizeof(ReplyPdu) + 4 * sizeof(void*) +
    4 * kMallocHeader;

// Finish adds this figure to bytes_ and DropReply subtracts it later, so it must not change while
// the reply is kept.
size_t ReplyPdu::footprint() const {
  if (pkt_ != nullptr) return pktFootprint(pkt_);
  return small_.capacity();
}

void ReplyStore::Configure(size_t maxEntries, size_t maxBytes, uint64_t keepMs) {
  std::lock_guard<std::mutex> g(mu_);
  maxEntries_ = maxEntries > 0 ? maxEntries : 1;
  maxBytes_ = maxBytes;
  keepMs_ = keepMs;
  // Forced eviction ignores the time, hence the 0. Running calls are in neither list, so the loop
  // can end with a bound still exceeded.
  while ((map_.size() > maxEntries_ || bytes_ > maxBytes_) && EvictOldest(0, true)) {
  }
  Publish();
}

// Call this before changing the state, which tells which list pos belongs to; a running entry has
// no valid pos.
void ReplyStore::Unlink(Entry* e) {
  if (e->state == State::kDone) done_.erase(e->pos);
  if (e->state == State::kForgotten) forgotten_.erase(e->pos);
}

void ReplyStore::DropReply(Entry* e) {
  if (e->reply) bytes_ -= e->reply->footprint();
  e->reply.reset();
}

// The older of the two list fronts goes, which relies on callers passing times that do not run
// backwards. With a keep time of 1000, a call last used at 500 can go from 1500 on.
bool ReplyStore::EvictOldest(uint64_t nowMs, bool force) {
  Map::iterator a = done_.empty() ? map_.end() : map_.find(done_.front());
  Map::iterator b = forgotten_.empty() ? map_.end() : map_.find(forgotten_.front());
  Map::iterator it = a;
  if (it == map_.end() || (b != map_.end() && b->second.lastUse < it->second.lastUse)) it = b;
  if (it == map_.end()) return false;
  Entry& e = it->second;
  // Its caller may still resend it: keep it.
  if (!force && nowMs < e.lastUse + keepMs_) return false;
  Unlink(&e);
  DropReply(&e);
  bytes_ -= kEntryCost;
  map_.erase(it);
  return true;
}

bool ReplyStore::Full(size_t moreBytes) const {
  return bytes_ + moreBytes > maxBytes_;
}

void ReplyStore::Publish() {
  counters().keptReplies.store(done_.size(), std::memory_order_relaxed);
  counters().keptReplyBytes.store(bytes_, std::memory_order_relaxed);
}

ReplyStore::Verdict ReplyStore::Admit(const CallKey& key, uint32_t seq, uint16_t opnum,
                                      uint16_t bodyLen, uint64_t nowMs,
                                      std::shared_ptr<const ReplyPdu>* kept) {
  // The entry now stands for this call, running.
  auto start = [&](Entry* e) {
    e->seq = seq;
    e->opnum = opnum;
    e->bodyLen = bodyLen;
    e->state = State::kRunning;
    e->lastUse = nowMs;
    Publish();
    return Verdict::kRun;
  };
  std::lock_guard<std::mutex> g(mu_);
  auto it = map_.find(key);
  if (it != map_.end()) {
    Entry& e = it->second;
    if (seq < e.seq) return Verdict::kStale;
    if (seq == e.seq) {
      // Tested before the state, so a mismatch is reported for running and forgotten calls too.
      if (opnum != e.opnum || bodyLen != e.bodyLen) return Verdict::kMismatch;
      if (e.state == State::kRunning) return Verdict::kInProgress;
      if (e.state == State::kForgotten) return Verdict::kForgotten;
      // The new time and the move to the back belong together, or done_ would lose its order.
      // splice leaves e.pos valid.
      e.lastUse = nowMs;
      done_.splice(done_.end(), done_, e.pos);
      *kept = e.reply;
      return Verdict::kAnswer;
    }
    // The caller's next call: its last reply is no longer needed.
    Unlink(&e);
    DropReply(&e);
    return start(&e);
  }
  // Only the entry's cost is reserved here, as the reply's size is unknown until Finish. Room is
  // made before inserting, so a refused call leaves no entry.
  while (map_.size() >= maxEntries_ || Full(kEntryCost)) {
    if (!EvictOldest(nowMs, false)) return Verdict::kBusy;
  }
  Entry& e = map_[key];
  bytes_ += kEntryCost;
  return start(&e);
}

void ReplyStore::Finish(const CallKey& key, uint32_t seq,
                        std::shared_ptr<const ReplyPdu> reply, uint64_t nowMs) {
  const size_t size = reply->footprint();
  std::lock_guard<std::mutex> g(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return;
  Entry& e = it->second;
  // If call 5 ends after the same caller's call 6 was admitted, its reply is discarded here.
  if (e.seq != seq || e.state != State::kRunning) return;
  e.lastUse = nowMs;
  // This cannot evict e itself, which is still running and so in neither list.
  while (Full(size) && EvictOldest(nowMs, false)) {
  }
  if (Full(size)) {
    // No room without a reply still needed: this call keeps its sequence only.
    e.state = State::kForgotten;
    // A resend does not refresh a forgotten call, so insertion order stays age order.
    e.pos = forgotten_.insert(forgotten_.end(), key);
  } else {
    e.state = State::kDone;
    e.reply = std::move(reply);
    bytes_ += size;
    e.pos = done_.insert(done_.end(), key);
  }
  Publish();
}

// Running calls lose their entries too; a Finish that finds no entry discards its reply.
void ReplyStore::Clear() {
  std::lock_guard<std::mutex> g(mu_);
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
