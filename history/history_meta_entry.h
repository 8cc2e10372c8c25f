// One column entry of a history metafile: NAME(TYPE,OFFSET,LENGTH), where NAME is
// TABLE.COLUMN or COLUMN. Entries are separated by single TABs; the metafile is written by
// the host and only read here.
//
// The grammar is that of the scanf pattern " %[^( ] ( %[^, ] , %hd , %hd )": optional white
// space, the name (up to '(' or a blank), optional white space, '(', optional white space, the
// type (up to ',' or a blank), ',', the offset, ',', the length; the ')' is not checked.
// Limits: name 21 characters, type 9, table 10, column 10; offset and length 16-bit signed.
// A field over its limit is refused, never cut.
#ifndef ZWX_HISTORY_META_ENTRY_H
#define ZWX_HISTORY_META_ENTRY_H

#include <stddef.h>

enum HistoryMetaParse {
  ZWX_META_OK = 0,
  ZWX_META_SYNTAX = 1,    // fewer than the four fields
  ZWX_META_TOO_LONG = 2,  // a field over its limit or a number outside 16 bits
};

struct HistoryMetaEntry {
  char name[22];
  char table[11];   // empty when the name has no '.'
  char column[11];  // upper-cased (ASCII)
  char type[10];
  short offset;
  short length;
};

// Parses the `len` bytes at `piece` (one TAB-free piece of the metafile text).
HistoryMetaParse rqParseMetaEntry(const char* piece, size_t len, HistoryMetaEntry* out);

// The data-source type code of a metafile type (case-insensitive), 0 when there is none:
// char 452, utf8 1022, int of 4/2/1 bytes 496/500/1008, long 496, short 500, byte and
// bitstring 1008.
short rqMetaTypeCode(const char* type, int length);

#endif
