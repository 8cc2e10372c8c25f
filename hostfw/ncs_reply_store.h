// At-most-once execution of datagram calls: the listener's record of each caller's last call
// and the reply it made, so that a resent request is answered without running again.
//
// A call is keyed by activity and the caller's address: a datagram from another address
// never sees another caller's reply. A resend is answered only when its operation and body
// length match the call that made the reply; anything else under the same (activity,
// sequence) is a protocol error. A sequence older than the last one known is dropped.
//
// Bounded twice: by entries and by bytes, each entry's own bookkeeping counted with its reply.
// A finished call is kept at least the keep time (the callers' call time-out) after its last
// use, since its caller may resend until then; within that time nothing is evicted, however
// many calls arrive: a new activity that finds no room is answered "too busy" instead. Past
// the keep time the oldest finished calls go first. A reply that does not fit the byte bound
// when its call ends is dropped, its call's sequence kept (a resend of it is then dropped,
// never run again). Every decision is O(1) under one lock; no scan.
#ifndef HOSTFW_NCS_REPLY_STORE_H
#define HOSTFW_NCS_REPLY_STORE_H

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "ncs_rpc.h"

namespace hostfw {
namespace ncs {

// A whole reply PDU: either small and owned here, or a stub's runtime packet with the header
// written into the room in front of it (a large reply is never copied).
class ReplyPdu {
 public:
  ReplyPdu() = default;
  ReplyPdu(const ReplyPdu&) = delete;
  ReplyPdu& operator=(const ReplyPdu&) = delete;
  ~ReplyPdu() { reset(); }
  void swap(ReplyPdu& o);
  void reset();
  uint8_t* resizeSmall(size_t n);
  // Takes a packet whose body is bodyLen bytes; returns where the header goes.
  uint8_t* adopt(uint8_t* body, size_t bodyLen);
  const uint8_t* data() const;
  size_t size() const { return len_; }
  // Storage this reply holds: the PDU, or the whole packet it lives in.
  size_t footprint() const;

 private:
  std::vector<uint8_t> small_;
  uint8_t* pkt_ = nullptr;
  size_t len_ = 0;
};

struct CallKey {
  ncs_uuid_t activity;
  uint32_t peerIp;    // network order
  uint16_t peerPort;  // network order
  bool operator==(const CallKey& o) const;
};
struct CallKeyHash {
  size_t operator()(const CallKey& k) const;
};

class ReplyStore {
 public:
  enum class Verdict {
    kRun,         // a new call: run it, then Finish
    kAnswer,      // a resend of a finished call: send *kept
    kInProgress,  // a resend of a call still running: its reply follows
    kForgotten,   // a resend of a call whose reply went over the byte bound: drop
    kStale,       // older than the caller's last call: drop
    kMismatch,    // same sequence, other operation or length: protocol error
    kBusy,        // a new call, and no room without evicting a reply still needed
  };

  static constexpr size_t kDefaultEntries = 4096;
  static constexpr size_t kDefaultBytes = 16u << 20;  // HOSTFW_RPC_KEEP_BYTES
  static constexpr uint64_t kDefaultKeepMs = 60000;   // HOSTFW_RPC_TIMEOUT_MS

  // Bytes one entry costs besides its reply: key, state, the map and list nodes, the
  // reply's holder, allocator headers.
  static const size_t kEntryCost;

  // New bounds apply at once (calls past them are forgotten, whatever their age).
  void Configure(size_t maxEntries, size_t maxBytes, uint64_t keepMs = kDefaultKeepMs);
  Verdict Admit(const CallKey& key, uint32_t seq, uint16_t opnum, uint16_t bodyLen,
                uint64_t nowMs, std::shared_ptr<const ReplyPdu>* kept);
  // Keeps the reply of a call that Admit let run (unless a newer call replaced it).
  void Finish(const CallKey& key, uint32_t seq, std::shared_ptr<const ReplyPdu> reply,
              uint64_t nowMs);
  void Clear();
  size_t entries();
  size_t bytes();  // of the entries and their replies

 private:
  enum class State { kRunning, kDone, kForgotten };
  struct Entry {
    uint32_t seq = 0;
    uint16_t opnum = 0;
    uint16_t bodyLen = 0;
    State state = State::kRunning;
    std::shared_ptr<const ReplyPdu> reply;
    uint64_t lastUse = 0;
    std::list<CallKey>::iterator pos;  // in done_ or forgotten_ unless running
  };
  using Map = std::unordered_map<CallKey, Entry, CallKeyHash>;

  void Unlink(Entry* e);
  void DropReply(Entry* e);
  // Forgets the finished call used least recently, if its keep time has passed (or force).
  bool EvictOldest(uint64_t nowMs, bool force);
  bool Full(size_t moreBytes) const;
  void Publish();

  std::mutex mu_;
  Map map_;
  std::list<CallKey> done_;       // finished calls with their reply, least recently used first
  std::list<CallKey> forgotten_;  // finished calls whose reply was dropped, oldest first
  size_t bytes_ = 0;              // kEntryCost per entry, and the replies
  size_t maxEntries_ = kDefaultEntries;
  size_t maxBytes_ = kDefaultBytes;
  uint64_t keepMs_ = kDefaultKeepMs;
};

}  // namespace ncs
}  // namespace hostfw

#endif
