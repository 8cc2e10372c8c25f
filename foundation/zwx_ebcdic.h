// EBCDIC/ASCII conversion of byte arrays through two 256-byte tables (code page 1047).
//
// ZWX_local_drep is this platform's data-representation word: integer representation in
// bits 0-3 (1), character representation in bits 4-7 (0, ASCII). The tables are exported so
// that the RPC layer can hand them to its data conversion.
//
// Every function takes count as a number of bytes (0 or more; a negative count counts as 0),
// reads count bytes from in and writes count bytes to out; in and out may be the same array.
// Each returns out advanced by the number of bytes written. The functions keep no state.
#ifndef ZWX_ZWX_EBCDIC_H
#define ZWX_ZWX_EBCDIC_H

#include <stdint.h>

extern const uint32_t ZWX_local_drep;

// Bytes 0x00-0x7F to their code page 1047 codes; 0x80-0xFF to 0.
extern const unsigned char ZWX_ascii_to_ebcdic[256];
// The inverse for the code page's image of 0x00-0x7F, '?' elsewhere, with the exceptions
// that earlier peers relied on (0x07, 0x15, 0x1C-0x1F, 0x22, 0x30, 0x31, 0x33, 0x35, 0x3E,
// 0xFA). No entry is 0x80 or above.
extern const unsigned char ZWX_ebcdic_to_ascii[256];

// Character representation (bits 4-7) of a representation word.
inline unsigned zwxCharRep(uint32_t drep) { return (drep >> 4) & 0xFu; }

// type 2: characters from the remote representation to the local one (copied unchanged when
// both are the same); any other type copies nothing and returns out.
unsigned char* ZWX_ConvertArray(uint32_t remoteDrep, int type, const unsigned char* in,
                                unsigned char* out, int count);
unsigned char* ZWX_ConvertEBCDICToASCII(const unsigned char* in, unsigned char* out, int count);
unsigned char* ZWX_ConvertASCIIToEBCDIC(const unsigned char* in, unsigned char* out, int count);

#endif
