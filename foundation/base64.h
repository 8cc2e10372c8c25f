// Base64: the MIME base64 alphabet with '=' padding, a line feed after every 76 output
// characters and one more at the end of non-empty output. The mail exporter derives from it
// to encode its attachments.
//
// Both operations return a new array owned by the caller (free it with RQFree): encode's
// output is not NUL-terminated; decode's is, and its length counts that NUL. Bad arguments
// (negative length, NULL input with a length, NULL outputs) give RQX_InvalidParameter and
// exhausted storage RQX_NoMemory; then *out is NULL and *outLength 0.
#ifndef ZWX_BASE64_H
#define ZWX_BASE64_H

#include "zwx_status.h"

extern const char basis_64[65];
// For each alphabet character its value, 254 for '=', 255 for every other byte.
extern const unsigned char index_64[256];

class Base64 {
 public:
  RQX_Status encode(const void* in, long length, void** out, long* outLength);
  // Bytes that are no base64 character are skipped; decoding stops at padding. Messages about
  // truncated or early-padded input go to standard output.
  RQX_Status decode(const void* in, long length, void** out, long* outLength);
};

// Size of encode's output for length input bytes (line feeds included).
long base64EncodedSize(long length);

#endif
