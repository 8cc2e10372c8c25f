/*
 * Converts between the 80 wire bytes of a header and PduHeader, keeping no state. Both directions
 * settle the representation word first and pass it down to the scalar and UUID helpers, where
 * drepBigEndian alone picks the byte order. Values are moved a byte at a time, so buffers need no
 * alignment and the host's own order does not matter.
 */
#include "ncs_pdu.h"

#include <string.h>

namespace hostfw {
namespace ncs {

// The nibbles change places: the word has the integer format lowest, the wire byte has it highest.
// Wire bytes 0x10, 0x00 give the word 1, which drepBigEndian takes as little-endian.
uint32_t drepFromBytes(uint8_t d0, uint8_t d1) {
  uint32_t integer = (d0 >> 4) & 0x0F;
  uint32_t chars = d0 & 0x0F;
  return integer | (chars << 4) | (uint32_t(d1) << 8);
}

void drepToBytes(uint32_t drep, uint8_t* d0, uint8_t* d1) {
  *d0 = uint8_t(((drep & 0x0F) << 4) | ((drep >> 4) & 0x0F));
  *d1 = uint8_t((drep >> 8) & 0xFF);
}

uint16_t getU16(const uint8_t* p, uint32_t drep) {
  if (drepBigEndian(drep)) return uint16_t((p[0] << 8) | p[1]);
  return uint16_t(p[0] | (p[1] << 8));
}

uint32_t getU32(const uint8_t* p, uint32_t drep) {
  // Shifted bytes are widened first: 0x80 or more moved up 24 bits would not fit a signed int.
  if (drepBigEndian(drep))
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
         (uint32_t(p[3]) << 24);
}

void putU16(uint8_t* p, uint16_t v, uint32_t drep) {
  if (drepBigEndian(drep)) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
  } else {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
  }
}

void putU32(uint8_t* p, uint32_t v, uint32_t drep) {
  if (drepBigEndian(drep)) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
  } else {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
  }
}

void getUuid(const uint8_t* p, uint32_t drep, ncs_uuid_t* u) {
  u->time_high = getU32(p, drep);
  u->time_low = getU16(p + 4, drep);
  u->reserved = getU16(p + 6, drep);
  u->family = p[8];
  memcpy(u->host, p + 9, 7);
}

void putUuid(uint8_t* p, const ncs_uuid_t& u, uint32_t drep) {
  putU32(p, u.time_high, drep);
  putU16(p + 4, u.time_low, drep);
  putU16(p + 6, u.reserved, drep);
  p[8] = u.family;
  memcpy(p + 9, u.host, 7);
}

void encodeHeader(const PduHeader& h, uint8_t* out) {
  const uint32_t d = h.drep;
  out[0] = 4;
  out[1] = h.ptype;
  out[2] = h.flags1;
  out[3] = h.flags2;
  drepToBytes(d, &out[4], &out[5]);
  out[6] = 0;
  out[7] = 0;  // serial_hi
  putUuid(out + 8, h.object, d);
  putUuid(out + 24, h.ifId, d);
  putUuid(out + 40, h.activity, d);
  putU32(out + 56, h.serverBoot, d);
  putU32(out + 60, h.ifVers, d);
  putU32(out + 64, h.seq, d);
  putU16(out + 68, h.opnum, d);
  putU16(out + 70, h.ihint, d);
  putU16(out + 72, h.ahint, d);
  putU16(out + 74, h.bodyLen, d);
  putU16(out + 76, h.fragNum, d);
  out[78] = h.authProto;
  out[79] = 0;  // serial_lo
}

// On false *h may already be overwritten, since the fragment test runs after the fields are read.
bool decodeHeader(const uint8_t* in, size_t len, PduHeader* h) {
  if (len < kHdrLen || in[0] != 4) return false;
  const uint32_t d = drepFromBytes(in[4], in[5]);
  // Has to precede the first getU32: drepBigEndian only tests for 0, so a format of 2 would be
  // read as little-endian.
  if ((d & 0x0F) > 1 || ((d >> 4) & 0x0F) > 1) return false;
  h->ptype = in[1];
  h->flags1 = in[2];
  h->flags2 = in[3];
  h->drep = d;
  getUuid(in + 8, d, &h->object);
  getUuid(in + 24, d, &h->ifId);
  getUuid(in + 40, d, &h->activity);
  h->serverBoot = getU32(in + 56, d);
  h->ifVers = getU32(in + 60, d);
  h->seq = getU32(in + 64, d);
  h->opnum = getU16(in + 68, d);
  h->ihint = getU16(in + 70, d);
  h->ahint = getU16(in + 72, d);
  h->bodyLen = getU16(in + 74, d);
  h->fragNum = getU16(in + 76, d);
  h->authProto = in[78];
  // Fragmented PDUs are not produced by this runtime; a fragment cannot be served alone.
  if ((h->flags1 & 0x04) != 0 || h->fragNum != 0) return false;
  return true;
}

bool decodeRequest(const uint8_t* in, size_t len, PduHeader* h) {
  if (!decodeHeader(in, len, h)) return false;
  // The subtraction cannot wrap, as decodeHeader has refused anything under 80 bytes. Bytes after
  // the body are allowed: a 100-byte datagram passes with a bodyLen of 0 to 20.
  return h->ptype == kPduRequest && size_t(h->bodyLen) <= len - kHdrLen;
}

}  // namespace ncs
}  // namespace hostfw
