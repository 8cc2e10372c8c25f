// Interfaces registered for the listener, and the server context that holds them.
#include <mutex>

#include "ncs_handle.h"
#include "ncs_server.h"

namespace hostfw {
namespace ncs {

ServerContext& server() {
  // Never destroyed: listener threads may still run while static objects go at exit.
  static ServerContext* ctx = new ServerContext;
  return *ctx;
}

// Hands out a copy made under the lock, so a later Remove can't invalidate it. *out is left alone
// when nothing matches.
bool Registry::Find(const ncs_uuid_t& id, uint32_t vers, Registration* out) {
  std::lock_guard<std::mutex> g(mu_);
  for (const Registration& r : regs_) {
    if (r.vers == vers && uuid__equal(&r.id, &id)) {
      *out = r;
      return true;
    }
  }
  return false;
}

// Tables are compared by address, not content: repeating a registration adds no second entry,
// while an equal table stored elsewhere is refused. Versions match exactly, so 100 and 101 can
// coexist.
uint32_t Registry::Add(const Registration& reg) {
  std::lock_guard<std::mutex> g(mu_);
  for (const Registration& r : regs_) {
    if (r.vers == reg.vers && uuid__equal(&r.id, &reg.id)) {
      return (r.sepv == reg.sepv && r.mepv == reg.mepv && r.opcnt == reg.opcnt)
                 ? RPC_S_OK
                 : RPC_S_ALREADY_REGISTERED;
    }
  }
  regs_.push_back(reg);
  return RPC_S_OK;
}

uint32_t Registry::Remove(const ncs_uuid_t& id, uint32_t vers) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = regs_.begin(); it != regs_.end(); ++it) {
    if (it->vers == vers && uuid__equal(&it->id, &id)) {
      // Erasing invalidates the iterator, so the loop must end here; Add keeps (id, vers) unique,
      // so there is no second match.
      regs_.erase(it);
      return RPC_S_OK;
    }
  }
  return RPC_S_UNKNOWN_IF;
}

}  // namespace ncs
}  // namespace hostfw

using namespace hostfw::ncs;

extern "C" {

void rpc__register_mgr(const ncs_uuid_t* type, const rpc_if_spec_t* ifspec,
                       rpc_server_epv_t sepv, const void* mepv, uint32_t* st) {
  (void)type;  // one manager per interface: the type is not used to choose it
  if (st == nullptr) return;
  if (ifspec == nullptr || sepv == nullptr) {
    *st = RPC_S_BAD_ARG;
    return;
  }
  // Growing the vector can throw, and no exception may cross the C interface.
  try {
    *st = server().registry.Add(Registration{ifspec->id, ifspec->vers, ifspec->opcnt, sepv, mepv});
  } catch (...) {
    *st = RPC_S_NO_MEMORY;
  }
}

void rpc__unregister_if(const rpc_if_spec_t* ifspec, uint32_t* st) {
  if (st == nullptr) return;
  if (ifspec == nullptr) {
    *st = RPC_S_BAD_ARG;
    return;
  }
  *st = server().registry.Remove(ifspec->id, ifspec->vers);
}

const void* rpc__inq_mgr_epv(handle_t h, uint32_t* st) {
  uint32_t dummy;
  // Unlike the two calls above, this one still has a result to return without a status.
  if (st == nullptr) st = &dummy;
  HandleImpl* impl = implOf(h);
  // Only a handle that belongs to a call being served has a manager table. Registration accepts a
  // null mepv, so callers should judge success by *st rather than by the pointer.
  if (impl == nullptr || !impl->serverCall) {
    *st = RPC_S_BAD_HANDLE;
    return nullptr;
  }
  *st = RPC_S_OK;
  return impl->mepv;
}

}  // extern "C"
