/*
 * Converts byte arrays to and from base64 text with two tables that are inverses of each other.
 * Encoding gets its exact output size from base64EncodedSize, allocates once and writes groups of
 * four characters with a line feed between full lines. Decoding allocates an upper bound, pulls
 * characters through a filter and stores up to three bytes per group until the input or padding
 * ends it. Neither method keeps state in the object, and both leave through refuse on failure so
 * that the outputs are reset.
 */
#include "foundation/base64.h"

#include <limits.h>
#include <stdio.h>

#include "foundation/rq_storage.h"
#include "foundation/rq_trace.h"

RQ_TRACE_UNIT("zwxb64");

// The extern declaration in the header gives this const array external linkage. The 65th element
// is the terminating NUL.
const char basis_64[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Indexed by byte value and the inverse of basis_64, so the two tables must change together.
const unsigned char index_64[256] = {
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  62, 255, 255, 255,  63,
     52,  53,  54,  55,  56,  57,  58,  59,  60,  61, 255, 255, 255, 254, 255, 255,
    255,   0,   1,   2,   3,   4,   5,   6,   7,   8,   9,  10,  11,  12,  13,  14,
     15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25, 255, 255, 255, 255, 255,
    255,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,
     41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
};

namespace {

// Only this mark is filtered out by decode; '=' has a different one because decode must see it to
// stop.
const unsigned char kSkip = 255;
const long kLineGroups = 19;  // groups of 4 characters in a 76-character line

// Checks both pointers because a null output argument is itself one of the reasons to come here.
RQX_Status refuse(RQX_Status rc, void** out, long* outLength) {
  if (out != nullptr) *out = nullptr;
  if (outLength != nullptr) *outLength = 0;
  return rc;
}

}  // namespace

long base64EncodedSize(long length) {
  if (length <= 0) return 0;
  long c = ((length + 2) / 3) * 4;
  // Subtracting 1 keeps a line that is exactly full from being counted twice: 57 bytes give 76 + 0
  // + 1 = 77, while 58 bytes give 80 + 1 + 1 = 82.
  return c + (c - 1) / 76 + 1;
}

RQX_Status Base64::encode(const void* in, long length, void** out, long* outLength) {
  if (out == nullptr || outLength == nullptr || length < 0 || (in == nullptr && length > 0))
    return refuse(RQX_InvalidParameter, out, outLength);
  // The size arithmetic must not wrap.
  if (length > LONG_MAX / 2) return refuse(RQX_NoMemory, out, outLength);

  long size = base64EncodedSize(length);
  unsigned char* o = static_cast<unsigned char*>(
      RQMalloc(static_cast<size_t>(size), this, __FILE__, __LINE__, "output"));
  if (o == nullptr) {
    RQ_TRACE_ALWAYS("Unable to allocate %ld bytes for base64 output", size);
    return refuse(RQX_NoMemory, out, outLength);
  }

  const unsigned char* p = static_cast<const unsigned char*>(in);
  long w = 0;
  long groups = 0;
  for (long i = 0; i < length; i += 3) {
    // Tested before a group is written, so the feed appears only when more data follows; the last
    // line gets its feed after the loop.
    if (groups == kLineGroups) {
      o[w++] = '\n';
      groups = 0;
    }
    long left = length - i;
    unsigned b1 = p[i];
    // Missing bytes of the last group count as zero bits, and p is not read past length.
    unsigned b2 = left > 1 ? p[i + 1] : 0;
    unsigned b3 = left > 2 ? p[i + 2] : 0;
    o[w++] = static_cast<unsigned char>(basis_64[b1 >> 2]);
    o[w++] = static_cast<unsigned char>(basis_64[((b1 & 3) << 4) | (b2 >> 4)]);
    // For "fo" the group is 25, 38, 60 and padding, which gives "Zm8=".
    o[w++] = left > 1 ? static_cast<unsigned char>(basis_64[((b2 & 15) << 2) | (b3 >> 6)]) : '=';
    o[w++] = left > 2 ? static_cast<unsigned char>(basis_64[b3 & 63]) : '=';
    ++groups;
  }
  if (size > 0) o[w++] = '\n';

  *out = o;
  *outLength = w;
  return RQX_Success;
}

RQX_Status Base64::decode(const void* in, long length, void** out, long* outLength) {
  if (out == nullptr || outLength == nullptr || length < 0 || (in == nullptr && length > 0))
    return refuse(RQX_InvalidParameter, out, outLength);
  // Keeps length * 3 below from overflowing.
  if (length > LONG_MAX / 3) return refuse(RQX_NoMemory, out, outLength);

  long capacity = (length * 3) / 4;
  // The extra byte holds the NUL and also makes the request nonzero for empty input.
  unsigned char* o = static_cast<unsigned char*>(
      RQMalloc(static_cast<size_t>(capacity) + 1, this, __FILE__, __LINE__, "output"));
  if (o == nullptr) {
    RQ_TRACE_ALWAYS("Unable to allocate %ld bytes for base64 output", capacity + 1);
    return refuse(RQX_NoMemory, out, outLength);
  }

  const unsigned char* p = static_cast<const unsigned char*>(in);
  long r = 0;
  long w = 0;
  // The next byte that is a base64 character or '=', or -1 at the end of the input.
  auto next = [&]() -> int {
    while (r < length) {
      unsigned char c = p[r++];
      if (index_64[c] != kSkip) return c;
    }
    return -1;
  };
  auto put = [&](unsigned v) {
    if (w < capacity) o[w++] = static_cast<unsigned char>(v);
  };

  for (;;) {
    int c1 = next();
    if (c1 < 0) break;
    int c2 = next();
    // A single leftover character carries only 6 bits, less than a byte, so nothing is stored for
    // it.
    if (c2 < 0) {
      fputs("Premature end of base64 data\n", stdout);
      break;
    }
    int c3 = next();
    int c4 = '=';
    if (c3 < 0) {
      fputs("Premature end of base64 data\n", stdout);
      // Treating the missing characters as padding lets the usual exits below store the bytes
      // already complete: "Zg" still yields "f".
      c3 = '=';
    } else {
      c4 = next();
      if (c4 < 0) {
        fputs("Premature end of base64 data\n", stdout);
        c4 = '=';
      }
    }
    // Padding in the first two places carries no data; decoding it would invent bytes.
    if (c1 == '=' || c2 == '=') {
      fputs("Premature padding of base64 data\n", stdout);
      break;
    }
    unsigned q1 = index_64[c1], q2 = index_64[c2], q3 = index_64[c3], q4 = index_64[c4];
    // "Zm9v" has the values 25, 38, 61, 47: the three stores give 100 | 2 = 102, 96 | 15 = 111 and
    // 64 | 47 = 111, which is "foo".
    put((q1 << 2) | ((q2 & 0x30) >> 4));
    // Leaving here and after the next store keeps the table value of '=' out of the output.
    if (c3 == '=') break;
    put(((q2 & 0x0F) << 4) | ((q3 & 0x3C) >> 2));
    if (c4 == '=') break;
    put(((q3 & 3) << 6) | q4);
  }
  fflush(stdout);
  o[w] = '\0';

  *out = o;
  *outLength = w + 1;
  // Truncated or early-padded input also ends here, with the bytes decoded so far.
  return RQX_Success;
}
