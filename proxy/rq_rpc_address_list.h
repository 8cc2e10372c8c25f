// RQRPCAddress and RQRPCAddressList: the addresses the proxy client handles (routes to the
// proxy, notify addresses, location-broker results), in the order they were added.
//
// Address text: family:host[port], entries separated by ";" (a trailing ";" allowed). The
// family ("ip" 2, "ip.pipe" 34) is the part before the first ":"; the runtime reads the rest.
// A name holds at most 99 characters and a socket address at most 104 bytes: longer ones are
// refused, never cut. The route keywords "*LOOKUP" and "*AGF" are the caller's to handle; to
// this parser they are entries without a family.
//
// A list belongs to one exporter and is used on that exporter's thread only; no lock.
#ifndef ZWX_PROXY_RQ_RPC_ADDRESS_LIST_H
#define ZWX_PROXY_RQ_RPC_ADDRESS_LIST_H

#include <stdint.h>

#include "foundation/rq_storage.h"
#include "hostfw/ncs_rpc.h"
#include "zwx_status.h"

#define ZWX_ADDRESS_NAME_SIZE 100u  // 99 characters and the NUL
#define ZWX_WELLKNOWN_IP_PORT 34543u
#define ZWX_WELLKNOWN_IP_PIPE_PORT 4097u

class RQRPCAddress {
 public:
  RQ_OWNED_OBJECT
  // From a socket address: its bytes, its family, and "%s[%u]" of the runtime's numeric name
  // and port as the name.
  RQRPCAddress(const socket_addr_t* addr, uint32_t len);
  // From address text; with resolve set the text is also converted to a socket address
  // (route entries must be bindable), else only the family and the text are kept.
  RQRPCAddress(const char* text, int resolve);
  virtual ~RQRPCAddress();

  uint32_t family = 0;
  uint32_t port = 0;
  uint32_t socklen = 0;
  socket_addr_t sockaddr;
  char name[ZWX_ADDRESS_NAME_SIZE];
  RQRPCAddress* next = nullptr;
  RQRPCAddress* prev = nullptr;
  int16_t valid = 1;

  RQRPCAddress(const RQRPCAddress&) = delete;
  RQRPCAddress& operator=(const RQRPCAddress&) = delete;
};

class RQRPCAddressList {
 public:
  RQ_OWNED_OBJECT
  // A new empty list (stamp "RQRPCAddressList"); NULL when storage fails.
  static RQRPCAddressList* CreateSocketList();

  RQRPCAddressList();
  virtual ~RQRPCAddressList();
  void init();

  // Appends the address of a socket address: RQX_NoMemory, RQX_InternalError when it is not
  // valid (not convertible, longer than 104 bytes).
  RQX_Status AddSocket(const socket_addr_t* addr, uint32_t len);
  // Appends one address per entry of text, which is parsed on a private copy (the caller's
  // text is never changed). Empty entries and blanks around an entry are skipped. A failed
  // entry does not stop the parse: the result is the status of the last failed one
  // (RQX_NoMemory or RQX_InternalError), else RQX_Success; NULL text RQX_InvalidParameter.
  RQX_Status AddUsingAddressList(const char* text, int resolve);
  // *cursor NULL starts at the first entry, otherwise the entry after *cursor is taken. On
  // success every out-parameter points into the entry and *cursor moves to it; at the end (or
  // for a cursor not in the list) all are cleared and the result is RQX_EndOfData.
  RQX_Status GetNextSocket(RQRPCAddress** cursor, socket_addr_t** addr, uint32_t* len,
                           uint32_t* family, char** name);
  // Removes the entry whose socket address bytes are at addr (as GetNextSocket handed out).
  RQX_Status RemoveSocket(const socket_addr_t* addr);
  // 1 when the list is empty, 0 when it holds entries.
  int AnySocketEntries();
  // The well-known proxy address text ("ip:H[34543];ip.pipe:H[4097];" for the families the
  // host offers, H the setting ZWX_WELLKNOWNHOSTNAME) into out, which holds outSize bytes; an
  // entry that does not fit is left out. Always RQX_Success, with an empty text when nothing
  // could be built.
  RQX_Status GetWellKnownExporterAddress(char* out, int outSize);
  // The list as text, each name followed by ";", into out (outLength bytes). Whole entries
  // only: one that does not fit ends the text there with RQX_InvalidParameter.
  RQX_Status BuildAddressList(char* out, int outLength);
  // Traces the entries without a level test; callers test their own level.
  void PrintList();

  RQRPCAddress* first = nullptr;
  RQRPCAddress* last = nullptr;
  uint32_t count = 0;

  RQRPCAddressList(const RQRPCAddressList&) = delete;
  RQRPCAddressList& operator=(const RQRPCAddressList&) = delete;

 private:
  RQX_Status append(RQRPCAddress* a);
};

#endif
