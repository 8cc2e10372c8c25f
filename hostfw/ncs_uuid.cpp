// NCS UUIDs: the text form "XXXXXXXXYYYY.FF.hh.hh.hh.hh.hh.hh.hh".
#include <stdio.h>
#include <string.h>

#include "ncs_rpc.h"

extern "C" {

// Null arguments to uuid__encode and uuid__equal are read as this value.
const ncs_uuid_t uuid__nil = {0, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0}};

// The result is 0 to 15, so -1 cannot be mistaken for a digit.
static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads n hex digits at p into *out; false on any other character.
static bool readHex(const char* p, int n, uint32_t* out) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    int d = hexValue(p[i]);
    if (d < 0) return false;
    // Each digit moves the earlier ones up four bits: "1f" gives 1, then 0x1f. Eight digits fill v
    // exactly, so n must not exceed 8.
    v = (v << 4) | uint32_t(d);
  }
  *out = v;
  return true;
}

// The status is set to failure before the other checks, so every early return after that reports
// it. *uuid is written only once the whole text has parsed.
void uuid__decode(const char* text, ncs_uuid_t* uuid, uint32_t* st) {
  if (st == nullptr) return;
  *st = RPC_S_BAD_UUID;
  if (text == nullptr || uuid == nullptr) return;
  // 12 hex digits, then eight ".hh" groups: exactly 36 characters.
  if (strnlen(text, 37) != 36) return;
  ncs_uuid_t u{};
  uint32_t v = 0;
  if (!readHex(text, 8, &v)) return;
  u.time_high = v;
  if (!readHex(text + 8, 4, &v)) return;
  u.time_low = uint16_t(v);
  u.reserved = 0;
  const char* p = text + 12;
  // Groups start at offsets 12, 15 and so on up to 33. The first is the family, the other seven
  // the host bytes.
  for (int i = 0; i < 8; ++i, p += 3) {
    if (p[0] != '.' || !readHex(p + 1, 2, &v)) return;
    if (i == 0)
      u.family = uint8_t(v);
    else
      u.host[i - 1] = uint8_t(v);
  }
  *uuid = u;
  *st = RPC_S_OK;
}

// The text takes 8 + 4 + 8 * 3 = 36 characters plus the NUL. The reserved field has no place in
// it.
void uuid__encode(const ncs_uuid_t* u, char text[37]) {
  if (text == nullptr) return;
  if (u == nullptr) u = &uuid__nil;
  snprintf(text, 37, "%08x%04x.%02x.%02x.%02x.%02x.%02x.%02x.%02x.%02x", unsigned(u->time_high),
           unsigned(u->time_low), u->family, u->host[0], u->host[1], u->host[2], u->host[3],
           u->host[4], u->host[5], u->host[6]);
}

int uuid__equal(const ncs_uuid_t* a, const ncs_uuid_t* b) {
  if (a == nullptr) a = &uuid__nil;
  if (b == nullptr) b = &uuid__nil;
  return a->time_high == b->time_high && a->time_low == b->time_low &&
         a->reserved == b->reserved && a->family == b->family &&
         memcmp(a->host, b->host, sizeof a->host) == 0;
}

}  // extern "C"
