// Location broker: the record codec, the client calls and the broker service itself.
//
// Records (offsets; integers and UUID fields in the sender's representation):
//   entry, 224 bytes: 0 object UUID, 16 type UUID, 32 interface UUID, 48 u32 flags,
//     52 annotation[64], 116 u32 address length, 120 address[104] (its u16 family in the
//     sender's order, the rest as bytes).
//   op 0 lookup request, 120 bytes: 0 object, 16 type, 32 interface, 48 annotation[64],
//     112 u32 entry handle, 116 u32 maximum.
//   op 0 reply: 0 u32 entry handle, 4 u32 count, 8 count entries, then u32 status.
//   op 1 register / op 2 unregister: request one entry; reply u32 status.
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "ncs_net.h"
#include "ncs_pdu.h"
#include "ncs_rpc.h"

namespace hostfw {
namespace ncs {
namespace {

// Size of one encoded entry: the address block at offset 120 plus its 104 bytes. A reply with two
// entries is therefore 8 + 2 * 224 + 4 = 460 bytes long.
constexpr uint32_t kEntryLen = 224;
constexpr uint32_t kLookupReqLen = 120;
// Upper bound of gEntries. Registering a key that is already present still succeeds at this size,
// because it replaces the entry in place.
constexpr uint32_t kMaxRegistry = 10000;

// p must have kEntryLen writable bytes. drep sets the byte order of integers and UUID fields only;
// text and address bytes are copied as they are.
void putEntry(uint8_t* p, const lb_entry_t& e, uint32_t drep) {
  memset(p, 0, kEntryLen);
  putUuid(p, e.object, drep);
  putUuid(p + 16, e.obj_type, drep);
  putUuid(p + 32, e.obj_interface, drep);
  putU32(p + 48, e.flags, drep);
  memcpy(p + 52, e.annotation, LB_ANNOTATION_LEN);
  // Overwrites byte 115, so the annotation is terminated on the wire even when the caller filled
  // all 64 characters.
  p[52 + LB_ANNOTATION_LEN - 1] = '\0';
  // A length above 104 is cut to 104, but one below 2 is sent unchanged, so that getEntry on the
  // other side refuses it.
  uint32_t len = e.saddr_len <= SOCKET_ADDR_MAX ? e.saddr_len : SOCKET_ADDR_MAX;
  putU32(p + 116, len, drep);
  // The family is written apart from the address bytes because it is the one part of the address
  // whose order follows drep.
  putU16(p + 120, e.saddr.family, drep);
  memcpy(p + 122, e.saddr.data, sizeof e.saddr.data);
}

// False when the address length is outside 2..104.
bool getEntry(const uint8_t* p, uint32_t drep, lb_entry_t* e) {
  // On false *e is already partly filled, so callers must go by the result and not by the
  // contents.
  memset(e, 0, sizeof *e);
  getUuid(p, drep, &e->object);
  getUuid(p + 16, drep, &e->obj_type);
  getUuid(p + 32, drep, &e->obj_interface);
  e->flags = getU32(p + 48, drep);
  memcpy(e->annotation, p + 52, LB_ANNOTATION_LEN);
  e->annotation[LB_ANNOTATION_LEN - 1] = '\0';
  e->saddr_len = getU32(p + 116, drep);
  // The 2 is the size of the family field, which the length includes. sameKey relies on this when
  // it subtracts 2 to get the number of address bytes.
  if (e->saddr_len < 2 || e->saddr_len > SOCKET_ADDR_MAX) return false;
  e->saddr.family = getU16(p + 120, drep);
  memcpy(e->saddr.data, p + 122, sizeof e->saddr.data);
  return true;
}

// A nil UUID acts as a wildcard in lookups.
bool isNil(const ncs_uuid_t& u) { return uuid__equal(&u, &uuid__nil) != 0; }

// ---- broker service -----------------------------------------------------------------------
std::mutex gRegMu;
// Guarded by gRegMu and kept in order of registration. A lookup's entry handle is an index into
// this vector, so positions carry meaning between calls.
std::vector<lb_entry_t> gEntries;

// Annotation and flags are not part of the key, so a second registration can change them. The
// family is compared on its own, hence memcmp covers two bytes less than the length: 14 bytes for
// an address length of 16.
bool sameKey(const lb_entry_t& a, const lb_entry_t& b) {
  return uuid__equal(&a.object, &b.object) && uuid__equal(&a.obj_type, &b.obj_type) &&
         uuid__equal(&a.obj_interface, &b.obj_interface) && a.saddr_len == b.saddr_len &&
         a.saddr.family == b.saddr.family &&
         memcmp(a.saddr.data, b.saddr.data, a.saddr_len > 2 ? a.saddr_len - 2 : 0) == 0;
}

// All given criteria must hold together; a nil UUID or an empty annotation leaves that criterion
// out. The annotation must be equal as a whole, a prefix does not match. The caller must hold
// gRegMu while e belongs to gEntries.
bool matches(const lb_entry_t& e, const ncs_uuid_t& obj, const ncs_uuid_t& type,
             const ncs_uuid_t& ifid, const char* annotation) {
  if (!isNil(obj) && !uuid__equal(&obj, &e.object)) return false;
  if (!isNil(type) && !uuid__equal(&type, &e.obj_type)) return false;
  if (!isNil(ifid) && !uuid__equal(&ifid, &e.obj_interface)) return false;
  if (annotation[0] != '\0' && strncmp(annotation, e.annotation, LB_ANNOTATION_LEN) != 0)
    return false;
  return true;
}

// Used by registerStub and by hostfw_lb_server_add, so remote and local additions follow the same
// rules. Keys in gEntries stay unique because the search and the insertion happen under one lock.
uint32_t addEntry(const lb_entry_t& e) {
  if (e.saddr_len < 2 || e.saddr_len > SOCKET_ADDR_MAX) return RPC_S_BAD_ARG;
  lb_entry_t copy = e;
  copy.annotation[LB_ANNOTATION_LEN - 1] = '\0';
  std::lock_guard<std::mutex> g(gRegMu);
  for (lb_entry_t& x : gEntries) {
    if (sameKey(x, copy)) {
      x = copy;
      return RPC_S_OK;
    }
  }
  // Tested after the search, so a full registry still accepts a replacement.
  if (gEntries.size() >= kMaxRegistry) return RPC_S_NO_MEMORY;
  gEntries.push_back(copy);
  return RPC_S_OK;
}

// Carries the broker's own verdict in the reply body. The stubs leave *st at RPC_S_OK beside it,
// which keeps "the call worked" apart from "the broker agreed". area needs at least 4 bytes.
void replyStatus(uint8_t* area, uint8_t** reply, uint32_t* replyLen, uint32_t status) {
  putU32(area, status, RPC_LOCAL_DREP);
  *reply = area;
  *replyLen = 4;
}

void lookupStub(handle_t, const uint8_t* req, uint32_t reqLen, uint8_t* area, uint32_t areaMax,
                uint32_t drep, uint8_t** reply, uint32_t* replyLen, int* mustFree,
                uint32_t* st) {
  // There is no reply body in this case: the call itself fails with the status in *st.
  if (reqLen < kLookupReqLen) {
    *st = RPC_S_BAD_ARG;
    return;
  }
  ncs_uuid_t obj, type, ifid;
  getUuid(req, drep, &obj);
  getUuid(req + 16, drep, &type);
  getUuid(req + 32, drep, &ifid);
  char annotation[LB_ANNOTATION_LEN];
  memcpy(annotation, req + 48, LB_ANNOTATION_LEN);
  annotation[LB_ANNOTATION_LEN - 1] = '\0';
  uint32_t start = getU32(req + 112, drep);
  uint32_t max = getU32(req + 116, drep);
  // Limits the size of a reply whatever the client asks for. Entries beyond the limit are reached
  // through the returned handle.
  if (max > LB_MAX_RESULTS) max = LB_MAX_RESULTS;

  std::vector<lb_entry_t> found;
  uint32_t next = 0;
  {
    // Matches are copied out under the lock and encoded after it is released, so registrations do
    // not wait for the packet to be built.
    std::lock_guard<std::mutex> g(gRegMu);
    for (size_t i = start; i < gEntries.size(); ++i) {
      if (!matches(gEntries[i], obj, type, ifid, annotation)) continue;
      // Checked only after a match, so a non-zero handle means that at least one more match
      // exists. With five matches at 0..4 and max 2, the calls return handles 2, 4 and 0. For max
      // of 1 or more, the index left over is at least 1, which keeps 0 free to mean the end.
      if (found.size() == max) {
        next = uint32_t(i);  // more left: resume here
        break;
      }
      found.push_back(gEntries[i]);
    }
  }
  const uint32_t len = 8 + uint32_t(found.size()) * kEntryLen + 4;
  uint8_t* out = area;
  // A reply too big for the caller's area goes into an allocated packet, and *mustFree passes the
  // duty to free it to the caller.
  if (len > areaMax) {
    out = rpc__alloc_pkt(len);
    if (out == nullptr) {
      *st = RPC_S_NO_MEMORY;
      return;
    }
    *mustFree = 1;
  }
  putU32(out, next, RPC_LOCAL_DREP);
  putU32(out + 4, uint32_t(found.size()), RPC_LOCAL_DREP);
  for (size_t i = 0; i < found.size(); ++i)
    putEntry(out + 8 + i * kEntryLen, found[i], RPC_LOCAL_DREP);
  // The status sits behind the last entry, at 8 + count * 224, so its offset depends on the count.
  putU32(out + len - 4, RPC_S_OK, RPC_LOCAL_DREP);
  *reply = out;
  *replyLen = len;
  *st = RPC_S_OK;
}

// A short or malformed entry is answered with RPC_S_BAD_ARG in the body, and the call itself still
// counts as done.
void registerStub(handle_t, const uint8_t* req, uint32_t reqLen, uint8_t* area, uint32_t,
                  uint32_t drep, uint8_t** reply, uint32_t* replyLen, int*, uint32_t* st) {
  lb_entry_t e;
  if (reqLen < kEntryLen || !getEntry(req, drep, &e)) {
    replyStatus(area, reply, replyLen, RPC_S_BAD_ARG);
  } else {
    replyStatus(area, reply, replyLen, addEntry(e));
  }
  *st = RPC_S_OK;
}

void unregisterStub(handle_t, const uint8_t* req, uint32_t reqLen, uint8_t* area, uint32_t,
                    uint32_t drep, uint8_t** reply, uint32_t* replyLen, int*, uint32_t* st) {
  lb_entry_t e;
  // Stands when the search below ends without a hit.
  uint32_t status = RPC_S_NOT_FOUND;
  if (reqLen < kEntryLen || !getEntry(req, drep, &e)) {
    status = RPC_S_BAD_ARG;
  } else {
    std::lock_guard<std::mutex> g(gRegMu);
    // Keys are unique, so the first hit is the only one. The loop must end there, since erase
    // invalidates the iterator.
    for (auto it = gEntries.begin(); it != gEntries.end(); ++it) {
      if (sameKey(*it, e)) {
        gEntries.erase(it);
        status = RPC_S_OK;
        break;
      }
    }
  }
  replyStatus(area, reply, replyLen, status);
  *st = RPC_S_OK;
}

// Indexed by operation number, so the order must agree with the 0, 1 and 2 that the client
// functions pass to callBroker.
const rpc_server_stub_t kBrokerStubs[3] = {lookupStub, registerStub, unregisterStub};

// ---- client -------------------------------------------------------------------------------
// Binds to the given broker, or to the default one; a port of 0 takes HOSTFW_LB_PORT.
handle_t bindBroker(const socket_addr_t* location, uint32_t locationLen, uint32_t* st) {
  // On success the caller owns the handle and must free it. On failure the result is NULL and *st
  // holds the reason.
  socket_addr_t a;
  uint32_t alen = sizeof a;
  if (location == nullptr) {
    const char* env = getenv("HOSTFW_LB");
    std::string text = env != nullptr && *env != '\0' ? env : "ip:127.0.0.1[135]";
    socket__from_name(0, text.c_str(), uint32_t(text.size()), 0, &a, &alen, st);
    if (*st != RPC_S_OK) return nullptr;
  } else {
    // Keeps the copy below inside a, and refuses a length too short for an internet address before
    // anything is sent.
    if (locationLen < SOCKET_ADDR_INET_LEN || locationLen > SOCKET_ADDR_MAX) {
      *st = RPC_S_BAD_NAME;
      return nullptr;
    }
    memcpy(&a, location, locationLen);
    alen = locationLen;
  }
  uint32_t port = 0;
  socket__inq_port(&a, alen, &port, st);
  if (*st != RPC_S_OK) return nullptr;
  // Also applies to an address from HOSTFW_LB that names no port, not just to one passed by the
  // caller.
  if (port == 0) {
    socket__set_port(&a, alen, envMs("HOSTFW_LB_PORT", 135), st);
    if (*st != RPC_S_OK) return nullptr;
  }
  handle_t h = rpc__bind(nullptr, &a, alen, st);
  // Done before the handle is handed out, because a call reads its settings when it starts.
  if (h != nullptr) hostfw_rpc_set_timeouts(h, 0, envMs("HOSTFW_LB_TIMEOUT_MS", 10000));
  return h;
}

// May throw when a vector cannot grow, so callers catch around it and still free their handle. The
// result is the status of the call; the broker's own status is inside the reply.
uint32_t callBroker(handle_t h, uint32_t op, const uint8_t* body, uint32_t len,
                    std::vector<uint8_t>* reply, uint32_t* drep) {
  // The first kHdrLen bytes are room for the packet header in front of the body.
  std::vector<uint8_t> pkt(kHdrLen + len);
  memcpy(pkt.data() + kHdrLen, body, len);
  uint8_t area[RPC_REPLY_AREA_LEN];
  uint8_t* r = nullptr;
  uint32_t rlen = 0;
  int mustFree = 0;
  uint32_t st = RPC_S_OK;
  rpc__sar(h, &lb__if_spec, op, pkt.data(), len, area, sizeof area, &r, &rlen, drep, &mustFree,
           &st);
  // r may point into area, which ends with this function, or into a packet freed on the next line,
  // so the bytes are copied first.
  if (st == RPC_S_OK) reply->assign(r, r + rlen);
  if (mustFree) rpc__free_pkt(r);
  return st;
}

// Shared path of register and unregister, which differ only in op. The result is the first failure
// met: binding, then the call, then the broker's status from the reply.
uint32_t entryCall(uint32_t op, const lb_entry_t* e, const socket_addr_t* location,
                   uint32_t locationLen) {
  if (e == nullptr) return RPC_S_BAD_ARG;
  uint32_t st = RPC_S_OK;
  handle_t h = bindBroker(location, locationLen, &st);
  if (h == nullptr) return st;
  uint8_t body[kEntryLen];
  putEntry(body, *e, RPC_LOCAL_DREP);
  std::vector<uint8_t> reply;
  uint32_t drep = 0;
  // An exception is turned into a status here so that the handle is still freed below.
  try {
    st = callBroker(h, op, body, kEntryLen, &reply, &drep);
  } catch (...) {
    st = RPC_S_NO_MEMORY;
  }
  // A separate status, so that freeing the handle does not overwrite the outcome of the call.
  uint32_t fst;
  rpc__free_handle(h, &fst);
  if (st != RPC_S_OK) return st;
  if (reply.size() < 4) return RPC_S_BAD_REPLY;
  return getU32(reply.data(), drep);
}

// NULL UUIDs and a NULL annotation are sent as wildcards. *entry changes only on success, so a
// failed step can be repeated with the same handle. After a failure *numResults is 0, though
// results may already be partly overwritten.
void lookup(const ncs_uuid_t* object, const ncs_uuid_t* objType, const ncs_uuid_t* objInterface,
            const char* annotation, const socket_addr_t* location, uint32_t locationLen,
            lb_entry_handle_t* entry, uint32_t max, uint32_t* numResults, lb_entry_t results[],
            uint32_t* st) {
  if (entry == nullptr || numResults == nullptr || (results == nullptr && max > 0)) {
    *st = RPC_S_BAD_ARG;
    return;
  }
  *numResults = 0;
  handle_t h = bindBroker(location, locationLen, st);
  if (h == nullptr) return;
  uint8_t body[kLookupReqLen];
  memset(body, 0, sizeof body);
  putUuid(body, object != nullptr ? *object : uuid__nil, RPC_LOCAL_DREP);
  putUuid(body + 16, objType != nullptr ? *objType : uuid__nil, RPC_LOCAL_DREP);
  putUuid(body + 32, objInterface != nullptr ? *objInterface : uuid__nil, RPC_LOCAL_DREP);
  // Copies at most 63 characters; the zeroed body supplies the terminator.
  if (annotation != nullptr)
    memcpy(body + 48, annotation, strnlen(annotation, LB_ANNOTATION_LEN - 1));
  putU32(body + 112, *entry, RPC_LOCAL_DREP);
  putU32(body + 116, max, RPC_LOCAL_DREP);
  std::vector<uint8_t> reply;
  uint32_t drep = 0;
  try {
    *st = callBroker(h, 0, body, sizeof body, &reply, &drep);
  } catch (...) {
    *st = RPC_S_NO_MEMORY;
  }
  uint32_t fst;
  rpc__free_handle(h, &fst);
  if (*st != RPC_S_OK) return;
  // Every count and length from the broker is checked before anything is copied out.
  if (reply.size() < 12) {
    *st = RPC_S_BAD_REPLY;
    return;
  }
  uint32_t next = getU32(reply.data(), drep);
  uint32_t count = getU32(reply.data() + 4, drep);
  // The limit by max protects the caller's array, and the exact size ties the count to the bytes
  // received. A count of 3 needs 8 + 672 + 4 = 684 bytes, so 236 bytes are refused. size_t keeps
  // the product from wrapping at 32 bits.
  if (count > max || count > LB_MAX_RESULTS ||
      reply.size() != 8 + size_t(count) * kEntryLen + 4) {
    *st = RPC_S_BAD_REPLY;
    return;
  }
  uint32_t status = getU32(reply.data() + reply.size() - 4, drep);
  if (status != RPC_S_OK) {
    *st = status;
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!getEntry(reply.data() + 8 + size_t(i) * kEntryLen, drep, &results[i])) {
      *st = RPC_S_BAD_REPLY;
      return;
    }
  }
  *entry = next;
  *numResults = count;
  *st = RPC_S_OK;
}

}  // namespace
}  // namespace ncs
}  // namespace hostfw

using namespace hostfw::ncs;

extern "C" {

// 5a574c420000.00.00.00.00.00.00.00.01, version 1, no well-known port (the location names it).
const rpc_if_spec_t lb__if_spec = {1, {0}, 3, {0x5a574c42u, 0, 0, 0, {0, 0, 0, 0, 0, 0, 1}}};

// Start with *entry at 0 and repeat with the returned handle until it is 0 again. A NULL location
// means the default broker.
void lb__lookup_range(const ncs_uuid_t* object, const ncs_uuid_t* objType,
                      const ncs_uuid_t* objInterface, const char* annotation,
                      const socket_addr_t* location, uint32_t locationLen,
                      lb_entry_handle_t* entry, uint32_t max, uint32_t* numResults,
                      lb_entry_t results[], uint32_t* st) {
  if (st == nullptr) return;
  lookup(object, objType, objInterface, annotation, location, locationLen, entry, max,
         numResults, results, st);
}

void lb__lookup_object(const ncs_uuid_t* object, lb_entry_handle_t* entry, uint32_t max,
                       uint32_t* numResults, lb_entry_t results[], uint32_t* st) {
  if (st == nullptr) return;
  // Refused here because lookup would take a NULL object as "any". A pointer to a nil UUID still
  // matches every object.
  if (object == nullptr) {
    *st = RPC_S_BAD_ARG;
    return;
  }
  lookup(object, nullptr, nullptr, nullptr, nullptr, 0, entry, max, numResults, results, st);
}

void lb__register(const lb_entry_t* e, const socket_addr_t* location, uint32_t locationLen,
                  uint32_t* st) {
  if (st == nullptr) return;
  *st = entryCall(1, e, location, locationLen);
}

void lb__unregister(const lb_entry_t* e, const socket_addr_t* location, uint32_t locationLen,
                    uint32_t* st) {
  if (st == nullptr) return;
  *st = entryCall(2, e, location, locationLen);
}

// Only registers the stubs; requests arrive once hostfw_rpc_listen has opened an endpoint.
void hostfw_lb_server_register(uint32_t* st) {
  if (st == nullptr) return;
  rpc__register_mgr(nullptr, &lb__if_spec, kBrokerStubs, nullptr, st);
}

void hostfw_lb_server_add(const lb_entry_t* e, uint32_t* st) {
  if (st == nullptr) return;
  if (e == nullptr) {
    *st = RPC_S_BAD_ARG;
    return;
  }
  // No exception may leave through the C interface, and storing the entry can run out of memory.
  try {
    *st = addEntry(*e);
  } catch (...) {
    *st = RPC_S_NO_MEMORY;
  }
}

void hostfw_lb_server_clear(void) {
  std::lock_guard<std::mutex> g(gRegMu);
  gEntries.clear();
}

}  // extern "C"
