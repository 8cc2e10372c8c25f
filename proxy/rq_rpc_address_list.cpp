/*
 * Turns address text and socket addresses into entries of a doubly linked list, and writes such
 * lists back as text. An entry's constructor judges its input and clears valid on failure; append
 * then either links the entry or deletes it, so the list owns what it links. GetNextSocket walks
 * the chain with a cursor held by the caller, and BuildAddressList uses it to write the names out.
 * The well-known address text comes from the host's families and a setting, not from the entries.
 * Both text builders grow their output through appendWhole, which needs an empty string in the
 * buffer first.
 */
#include "proxy/rq_rpc_address_list.h"

#include <stdio.h>
#include <string.h>

#include "foundation/rq_global_parms.h"
#include "foundation/rq_trace.h"
#include "hostfw/sys1.h"

RQ_TRACE_UNIT("zwxaddr");

namespace {

// Trimmed from both ends of an entry; a blank inside an entry stays.
const char* kBlanks = " \t";

// Appends text to out (outSize bytes in all) when it fits whole.
bool appendWhole(char* out, size_t outSize, const char* text) {
  // A buffer without a NUL gives have == outSize, so the test below refuses it instead of writing
  // past the end. With 20 characters in a 25-byte buffer and 24 to add, 20 + 24 + 1 = 45 exceeds
  // 25 and out stays as it was.
  size_t have = strnlen(out, outSize);
  size_t add = strlen(text);
  if (have + add + 1 > outSize) return false;
  memcpy(out + have, text, add + 1);
  return true;
}

}  // namespace

// ---- RQRPCAddress ------------------------------------------------------------------------

RQRPCAddress::RQRPCAddress(const socket_addr_t* addr, uint32_t len) {
  // Zeroed first because only len bytes are copied below; the rest of a shorter address stays
  // zero.
  memset(&sockaddr, 0, sizeof sockaddr);
  name[0] = '\0';
  // Checked before the copy, so that memcpy cannot run past sockaddr. After a refusal socklen and
  // family keep their initial 0.
  if (addr == nullptr || len < 2 || len > sizeof sockaddr) {
    RQ_TRACE(RQ_TRC_ERR, "Socket address of %u bytes refused", static_cast<unsigned>(len));
    valid = 0;
    return;
  }
  socklen = len;
  memcpy(&sockaddr, addr, len);
  family = sockaddr.family;
  char numeric[ZWX_ADDRESS_NAME_SIZE];
  uint32_t numericLen = sizeof numeric;
  uint32_t st = 0;
  socket__to_numeric_name(&sockaddr, socklen, numeric, &numericLen, &port, &st);
  if (st != 0) {
    RQ_TRACE(RQ_TRC_ERR, "socket__to_numeric_name failed with status %x", st);
    valid = 0;
    return;
  }
  // Guarantees an end for the %s below, whatever the runtime wrote.
  numeric[sizeof numeric - 1] = '\0';
  int n = snprintf(name, sizeof name, "%s[%u]", numeric, static_cast<unsigned>(port));
  // snprintf returns the length the full text needs: 99 still fits with the NUL, while 100 means
  // the name was cut, so it is emptied.
  if (n < 0 || static_cast<size_t>(n) >= sizeof name) {
    RQ_TRACE(RQ_TRC_ERR, "Address name %s[%u] is longer than %u characters", numeric,
             static_cast<unsigned>(port), ZWX_ADDRESS_NAME_SIZE - 1);
    name[0] = '\0';
    valid = 0;
    return;
  }
  RQ_TRACE(RQ_TRC_DETAIL, "New object contents: name=%s, socklen=%d, port=%d, family=%d", name,
           static_cast<int>(socklen), static_cast<int>(port), static_cast<int>(family));
}

// Works in stages: keep the text, derive the family from its prefix, then convert to a socket
// address when asked. A failed stage clears valid, which skips the conversion and is what append
// tests.
RQRPCAddress::RQRPCAddress(const char* text, int resolve) {
  memset(&sockaddr, 0, sizeof sockaddr);
  socklen = SOCKET_ADDR_MAX;
  name[0] = '\0';
  if (text == nullptr) {
    RQ_TRACE(RQ_TRC_ERR, "Input parm iName is NULL");
    valid = 0;
    return;
  }
  size_t len = strlen(text);
  if (len >= sizeof name) {
    // A cut address would name another host: refuse it.
    RQ_TRACE(RQ_TRC_ERR, "Address name <%.*s...> is longer than %u characters", 40, text,
             ZWX_ADDRESS_NAME_SIZE - 1);
    valid = 0;
  } else {
    memcpy(name, text, len + 1);
    const char* colon = strchr(name, ':');
    if (colon == nullptr) {
      RQ_TRACE(RQ_TRC_ERR, "No family specified in address name <%s>", name);
      valid = 0;
    } else {
      uint32_t st = 0;
      // Only the part before the colon is passed: for ip.pipe:host2[4097] that is 7 characters.
      socket__family_from_name(name, static_cast<uint32_t>(colon - name), &family, &st);
      // Two tests must pass: the name has to map to a family, and this host has to offer that
      // family.
      if (st != 0) {
        RQ_TRACE(RQ_TRC_ERR, "socket__family_from_name failed for %s with status %x", name, st);
        family = 0;
        valid = 0;
      } else if (!socket__valid_family(family, &st)) {
        family = 0;
        valid = 0;
      }
    }
  }
  if (resolve != 0 && valid != 0) {
    RQ_TRACE(RQ_TRC_DETAIL, "Creating socket for <%s>", name);
    uint32_t st = 0;
    // Goes in as the room in sockaddr and comes back as the length used.
    uint32_t alen = sizeof sockaddr;
    socket__from_name(0, name, static_cast<uint32_t>(strlen(name)), 0, &sockaddr, &alen, &st);
    if (st != 0) {
      RQ_TRACE(RQ_TRC_ERR, "socket__from_name failed for %s, status=%x", name, st);
      valid = 0;
    } else {
      socklen = alen;
      // The port is read from the converted address, not parsed from the text here; a text without
      // a port gives 0.
      socket__inq_port(&sockaddr, socklen, &port, &st);
      if (st != 0) {
        RQ_TRACE(RQ_TRC_ERR, "socket__inq_port failed for address %s, status=%x", name, st);
        port = 0;
        valid = 0;
      }
    }
  }
  if (valid != 0)
    RQ_TRACE(RQ_TRC_DETAIL, "New object contents: name=%s, socklen=%d, port=%d, family=%d",
             name, static_cast<int>(socklen), static_cast<int>(port), static_cast<int>(family));
  else
    RQ_TRACE(RQ_TRC_STATE, "Address object for %s has been invalidated.", name);
}

RQRPCAddress::~RQRPCAddress() = default;

// ---- RQRPCAddressList ----------------------------------------------------------------------

RQRPCAddressList* RQRPCAddressList::CreateSocketList() {
  RQRPCAddressList* l = RQCNEW(RQRPCAddressList, "RQRPCAddressList");
  if (l == nullptr) RQ_TRACE(RQ_TRC_ERR, "Can't allocate RQRPCAddressList");
  return l;
}

RQRPCAddressList::RQRPCAddressList() { init(); }

void RQRPCAddressList::init() {
  // Deletes nothing, so call it only when the chain is empty or already freed.
  first = last = nullptr;
  count = 0;
}

RQRPCAddressList::~RQRPCAddressList() {
  RQRPCAddress* a = first;
  while (a != nullptr) {
    // Read before the delete, because a->next is gone afterwards.
    RQRPCAddress* next = a->next;
    delete a;
    a = next;
  }
  init();
}

// Takes ownership of a in every case: it is linked or deleted, and the caller must not use it
// after a failure. A null a is how a failed allocation in the callers arrives here.
RQX_Status RQRPCAddressList::append(RQRPCAddress* a) {
  if (a == nullptr) {
    RQ_TRACE(RQ_TRC_ERR, "Can't allocate RQRPCAddress object");
    return RQX_NoMemory;
  }
  if (a->valid == 0) {
    RQ_TRACE(RQ_TRC_STATE, "RQRPCAddress object is invalid. Unable to add to list.");
    delete a;
    return RQX_InternalError;
  }
  a->next = nullptr;
  a->prev = last;
  if (last != nullptr)
    last->next = a;
  else
    first = a;
  last = a;
  ++count;
  return RQX_Success;
}

RQX_Status RQRPCAddressList::AddSocket(const socket_addr_t* addr, uint32_t len) {
  return append(RQCNEW(RQRPCAddress, "RQRPCAddress", addr, len));
}

RQX_Status RQRPCAddressList::AddUsingAddressList(const char* text, int resolve) {
  if (text == nullptr) return RQX_InvalidParameter;
  // The tokenizer cuts its text: work on a copy so the caller's stays whole.
  char* copy = RQStrdup(text, this, __FILE__, __LINE__);
  if (copy == nullptr) {
    RQ_TRACE(RQ_TRC_ERR, "Can't allocate RQRPCAddress object");
    return RQX_NoMemory;
  }
  RQX_Status result = RQX_Success;
  // Keeps the tokenizer's position between calls; those after the first pass nullptr instead of
  // the text.
  char* save = nullptr;
  for (char* tok = SYS1_Tokenize(copy, ";", &save); tok != nullptr;
       tok = SYS1_Tokenize(nullptr, ";", &save)) {
    // Moving tok drops leading blanks, and the loop below overwrites trailing ones with NULs. The
    // pointer copy itself must not move, since RQFree needs the start of the block.
    tok += strspn(tok, kBlanks);
    size_t n = strlen(tok);
    while (n > 0 && strchr(kBlanks, tok[n - 1]) != nullptr) tok[--n] = '\0';
    if (n == 0) continue;
    RQX_Status st = append(RQCNEW(RQRPCAddress, "RQRPCAddress", tok, resolve));
    // A later success does not reset result: ip:a[1];bogus;ip.pipe:b[2] adds two entries and still
    // returns RQX_InternalError.
    if (st != RQX_Success) result = st;
  }
  RQFree(copy);
  return result;
}

// Searches from the head on each call, so a full walk takes quadratic time. In return, the
// caller's cursor is only compared with entries of the list and is never dereferenced.
RQX_Status RQRPCAddressList::GetNextSocket(RQRPCAddress** cursor, socket_addr_t** addr,
                                           uint32_t* len, uint32_t* fam, char** nm) {
  RQRPCAddress* found = nullptr;
  if (cursor != nullptr) {
    if (*cursor == nullptr) {
      RQ_TRACE(RQ_TRC_DETAIL, "Get the first socket on chain");
      found = first;
    } else {
      RQ_TRACE(RQ_TRC_DETAIL, "Finding socket %p on chain", static_cast<void*>(*cursor));
      // Only a cursor that is on this list is followed.
      for (RQRPCAddress* a = first; a != nullptr; a = a->next) {
        if (a == *cursor) {
          found = a->next;
          break;
        }
      }
    }
  }
  // Reached without a cursor argument, with an empty list, or with a cursor that is last or
  // unknown. Past this block cursor cannot be null, because found is set only through it.
  if (found == nullptr) {
    if (cursor != nullptr) *cursor = nullptr;
    if (addr != nullptr) *addr = nullptr;
    if (len != nullptr) *len = 0;
    if (fam != nullptr) *fam = 0;
    if (nm != nullptr) *nm = nullptr;
    RQ_TRACE(RQ_TRC_DETAIL, "No more entries in chain!");
    return RQX_EndOfData;
  }
  *cursor = found;
  // These pointers lead into the entry and die with it, in RemoveSocket or in the list's
  // destructor.
  if (addr != nullptr) *addr = &found->sockaddr;
  if (len != nullptr) *len = found->socklen;
  if (fam != nullptr) *fam = found->family;
  if (nm != nullptr) *nm = found->name;
  RQ_TRACE(RQ_TRC_DETAIL, "Returning len=%d,name=(%s),family=%d,new handle=%p",
           static_cast<int>(found->socklen), found->name, static_cast<int>(found->family),
           static_cast<void*>(found));
  return RQX_Success;
}

// Matches by address, not by content: a copy of the same bytes is not found. A walk that removes
// entries must fetch the next one first, because a removed cursor ends the iteration.
RQX_Status RQRPCAddressList::RemoveSocket(const socket_addr_t* addr) {
  for (RQRPCAddress* a = first; a != nullptr; a = a->next) {
    if (&a->sockaddr != addr) continue;
    RQ_TRACE(RQ_TRC_STATE, "Removing RQRPCAddress object @%p", static_cast<void*>(a));
    // A missing neighbour means the entry stood at that end of the chain, so first or last moves
    // instead.
    if (a->prev != nullptr)
      a->prev->next = a->next;
    else
      first = a->next;
    if (a->next != nullptr)
      a->next->prev = a->prev;
    else
      last = a->prev;
    delete a;
    --count;
    return RQX_Success;
  }
  return RQX_EndOfData;
}

int RQRPCAddressList::AnySocketEntries() { return count == 0 ? 1 : 0; }

RQX_Status RQRPCAddressList::GetWellKnownExporterAddress(char* out, int outSize) {
  if (out == nullptr || outSize < 1) return RQX_Success;
  const size_t room = static_cast<size_t>(outSize);
  out[0] = '\0';
  uint32_t families[128];
  uint32_t n = 128;
  uint32_t st = 0;
  socket__valid_families(&n, families, &st);
  if (st != 0) {
    RQ_TRACE(RQ_TRC_ERR, "socket__valid_families failed, status %x", st);
    return RQX_Success;
  }
  // Keeps the loop inside the array should the runtime report more families than it holds.
  if (n > 128) n = 128;
  RQGlobalParameters* gp = TheGlobalParms.get();
  const char* host = gp != nullptr && gp->wellKnownHostName != nullptr ? gp->wellKnownHostName
                                                                        : "localhost";
  RQ_TRACE(RQ_TRC_DETAIL, "Found %d valid families", static_cast<int>(n));
  for (uint32_t i = 0; i < n; ++i) {
    RQ_TRACE(RQ_TRC_DETAIL, "Family %d is %d of %d", static_cast<int>(families[i]),
             static_cast<int>(i + 1), static_cast<int>(n));
    char entry[200];
    int len;
    if (families[i] == SOCKET_FAMILY_IP)
      len = snprintf(entry, sizeof entry, "ip:%s[%d];", host,
                     static_cast<int>(ZWX_WELLKNOWN_IP_PORT));
    else if (families[i] == SOCKET_FAMILY_IP_PIPE)
      len = snprintf(entry, sizeof entry, "ip.pipe:%s[%d];", host,
                     static_cast<int>(ZWX_WELLKNOWN_IP_PIPE_PORT));
    else {
      RQ_TRACE(RQ_TRC_ERR, "Family %d not supported with exporter well-known port",
               static_cast<int>(families[i]));
      continue;
    }
    // An entry that does not fit is traced and the loop goes on, so a later, shorter one may still
    // be added. BuildAddressList stops at that point instead.
    if (len < 0 || static_cast<size_t>(len) >= sizeof entry || !appendWhole(out, room, entry))
      RQ_TRACE(RQ_TRC_ERR, "Well known address entry for family %d does not fit",
               static_cast<int>(families[i]));
  }
  if (out[0] == '\0')
    RQ_TRACE(RQ_TRC_ERR, "Could not determine the well known exporter address.");
  else
    RQ_TRACE(RQ_TRC_DETAIL, "Well known exporter address is <%s>", out);
  return RQX_Success;
}

RQX_Status RQRPCAddressList::BuildAddressList(char* out, int outLength) {
  if (out == nullptr || outLength < 1) {
    RQ_TRACE(RQ_TRC_ERR, "Invalid input parms");
    return RQX_InvalidParameter;
  }
  const size_t room = static_cast<size_t>(outLength);
  out[0] = '\0';
  RQX_Status st = RQX_Success;
  RQRPCAddress* cursor = nullptr;
  // Bounded by count and not by RQX_EndOfData, so st is still RQX_Success after the last entry. An
  // empty list therefore returns success with an empty text.
  for (uint32_t i = 0; i < count; ++i) {
    socket_addr_t* sock = nullptr;
    uint32_t len = 0;
    uint32_t fam = 0;
    char* nm = nullptr;
    st = GetNextSocket(&cursor, &sock, &len, &fam, &nm);
    if (st != RQX_Success) break;
    if (nm == nullptr || nm[0] == '\0') {
      RQ_TRACE(RQ_TRC_ERR, "Address entry name is NULL, handle=%p,sock=%p,fam=%d",
               static_cast<void*>(cursor), static_cast<void*>(sock), static_cast<int>(fam));
      continue;
    }
    // Sized for the longest name: 99 characters, the semicolon and the NUL make 101.
    char entry[ZWX_ADDRESS_NAME_SIZE + 1];
    snprintf(entry, sizeof entry, "%s;", nm);
    if (!appendWhole(out, room, entry)) {
      RQ_TRACE(RQ_TRC_ERR, "Address list does not fit %d bytes", outLength);
      st = RQX_InvalidParameter;
      break;
    }
  }
  if (out[0] != '\0')
    RQ_TRACE(RQ_TRC_STATE, "Returning <%s> as address list.", out);
  else
    RQ_TRACE(RQ_TRC_STATE, "Nothing found for address list.");
  return st;
}

void RQRPCAddressList::PrintList() {
  RQ_TRACE_ALWAYS("Num entries=<%d>", static_cast<int>(count));
  int i = 0;
  for (RQRPCAddress* a = first; a != nullptr; a = a->next, ++i)
    RQ_TRACE_ALWAYS("Entry %d: Socket name=<%s>, len=<%d>, family=<%d>, handle=<%p>", i,
                    a->name, static_cast<int>(a->socklen), static_cast<int>(a->family),
                    static_cast<void*>(a));
}
