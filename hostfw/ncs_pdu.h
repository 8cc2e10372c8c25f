// The one codec of the connectionless RPC PDU header (DCE 1.1 datagram protocol, 80 bytes).
//
// Layout (offsets): 0 rpc_vers (4), 1 ptype, 2 flags1, 3 flags2, 4 drep[3], 7 serial_hi,
// 8 object UUID, 24 interface UUID, 40 activity UUID, 56 u32 server boot time, 60 u32
// interface version, 64 u32 sequence number, 68 u16 operation number, 70 u16 interface hint,
// 72 u16 activity hint, 74 u16 body length, 76 u16 fragment number, 78 auth_proto,
// 79 serial_lo. Multi-byte fields and the UUID fields are in the sender's byte order as
// drep[0] states (high nibble 0 big-endian, 1 little-endian; low nibble the character set).
#ifndef HOSTFW_NCS_PDU_H
#define HOSTFW_NCS_PDU_H

#include <stddef.h>
#include <stdint.h>

#include "ncs_rpc.h"

namespace hostfw {
namespace ncs {

enum PduType : uint8_t {
  kPduRequest = 0,
  kPduResponse = 2,
  kPduFault = 3,
  kPduReject = 6,
};

constexpr size_t kHdrLen = RPC_PKT_HDR_LEN;
static_assert(kHdrLen == 80, "DCE datagram header is 80 bytes");

struct PduHeader {
  uint8_t ptype = kPduRequest;
  uint8_t flags1 = 0;
  uint8_t flags2 = 0;
  uint32_t drep = RPC_LOCAL_DREP;  // representation word (not the wire bytes)
  ncs_uuid_t object{};
  ncs_uuid_t ifId{};
  ncs_uuid_t activity{};
  uint32_t serverBoot = 0;
  uint32_t ifVers = 0;
  uint32_t seq = 0;
  uint16_t opnum = 0;
  uint16_t ihint = 0xFFFF;
  uint16_t ahint = 0xFFFF;
  uint16_t bodyLen = 0;
  uint16_t fragNum = 0;
  uint8_t authProto = 0;  // 0: none (the only one this runtime speaks)
};

// Representation word <-> the drep bytes of the header.
uint32_t drepFromBytes(uint8_t d0, uint8_t d1);
void drepToBytes(uint32_t drep, uint8_t* d0, uint8_t* d1);
inline bool drepBigEndian(uint32_t drep) { return (drep & 0x0F) == 0; }

// Writes the 80 header bytes in the byte order of h.drep.
void encodeHeader(const PduHeader& h, uint8_t* out);
// Reads a header from len bytes; false when len < 80, the version is not 4 or the integer or
// character format is unknown. The body length is not checked against len: callers do.
bool decodeHeader(const uint8_t* in, size_t len, PduHeader* h);

// A request datagram of len bytes: a header that decodes, of type request, whose body lies
// within the datagram.
bool decodeRequest(const uint8_t* in, size_t len, PduHeader* h);

// Scalars in a given representation.
uint16_t getU16(const uint8_t* p, uint32_t drep);
uint32_t getU32(const uint8_t* p, uint32_t drep);
void putU16(uint8_t* p, uint16_t v, uint32_t drep);
void putU32(uint8_t* p, uint32_t v, uint32_t drep);
void getUuid(const uint8_t* p, uint32_t drep, ncs_uuid_t* u);
void putUuid(uint8_t* p, const ncs_uuid_t& u, uint32_t drep);

}  // namespace ncs
}  // namespace hostfw

#endif
