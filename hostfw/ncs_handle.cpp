// The table of client handle boxes (see ncs_handle.h).
#include "ncs_handle.h"

#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <new>

namespace hostfw {
namespace ncs {

namespace {

constexpr size_t kChunkBoxes = 256;
// A freed box is reused only when this many freed boxes are older than it.
constexpr size_t kQuarantine = 16384;

struct HandleTable {
  std::mutex mu;
  std::map<uintptr_t, HandleBox*> chunks;  // start address -> chunk of kChunkBoxes
  std::deque<HandleBox*> freed;            // oldest first
};

HandleTable& table() {
  static HandleTable* t = new HandleTable;  // boxes outlive every static object
  return *t;
}

thread_local HandleBox* tServerBox = nullptr;

// The box h points at when it is one of the table's (under the table lock).
HandleBox* tableBox(HandleTable& t, handle_t h) {
  uintptr_t p = reinterpret_cast<uintptr_t>(h);
  auto it = t.chunks.upper_bound(p);
  if (it == t.chunks.begin()) return nullptr;
  --it;
  uintptr_t off = p - it->first;
  if (off >= kChunkBoxes * sizeof(HandleBox) || off % sizeof(HandleBox) != 0) return nullptr;
  return reinterpret_cast<HandleBox*>(p);
}

}  // namespace

HandleImpl* implOf(handle_t h) {
  if (h == nullptr) return nullptr;
  if (tServerBox != nullptr && reinterpret_cast<HandleBox*>(h) == tServerBox)
    return tServerBox->impl;
  HandleTable& t = table();
  std::lock_guard<std::mutex> g(t.mu);
  HandleBox* box = tableBox(t, h);
  if (box == nullptr || box->magic != kHandleMagic) return nullptr;
  return box->impl;
}

handle_t newHandle(HandleImpl* impl) {
  HandleTable& t = table();
  std::lock_guard<std::mutex> g(t.mu);
  if (t.freed.size() <= kQuarantine) {
    HandleBox* chunk = new (std::nothrow) HandleBox[kChunkBoxes];
    if (chunk == nullptr) return nullptr;
    try {
      t.chunks.emplace(reinterpret_cast<uintptr_t>(chunk), chunk);
      for (size_t i = 0; i < kChunkBoxes; ++i) {
        chunk[i].magic = 0;
        t.freed.push_back(&chunk[i]);
      }
    } catch (...) {
      return nullptr;  // the chunk stays owned by the map or is lost; either is harmless
    }
  }
  HandleBox* box = t.freed.front();
  t.freed.pop_front();
  box->pub.hdr_len = uint16_t(RPC_PKT_HDR_LEN);
  box->impl = impl;
  box->magic = kHandleMagic;
  return reinterpret_cast<handle_t>(box);
}

HandleImpl* releaseHandle(handle_t h) {
  if (h == nullptr) return nullptr;
  HandleTable& t = table();
  std::lock_guard<std::mutex> g(t.mu);
  HandleBox* box = tableBox(t, h);
  if (box == nullptr || box->magic != kHandleMagic) return nullptr;
  HandleImpl* impl = box->impl;
  box->magic = 0;
  box->impl = nullptr;
  try {
    t.freed.push_back(box);
  } catch (...) {
    // The box is lost for reuse, never for checking.
  }
  return impl;
}

HandleBox* setServerCallBox(HandleBox* box) {
  HandleBox* prev = tServerBox;
  tServerBox = box;
  return prev;
}

}  // namespace ncs
}  // namespace hostfw
