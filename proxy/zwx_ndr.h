// Marshalling of the library's remote interfaces: an aligned writer of the local
// representation and a bounds-checked reader of the sender's.
//
// Offsets and alignment count from the first byte of the data (right after the runtime's
// packet header): u16 aligned to 2, u32 to 4, bytes not at all; a writer fills padding with 0.
// The reader converts by the sender's representation word: 2- and 4-byte integers are
// byte-reversed when the integer formats differ, characters translated when the character
// sets differ; byte arrays are copied as they are.
//
// Neither side throws. A write past the room, or a read past the bytes received or of a count
// above its capacity, leaves the object failed (later calls fail too); the stub tests once and
// raises its fault after releasing its packets.
#ifndef ZWX_PROXY_ZWX_NDR_H
#define ZWX_PROXY_ZWX_NDR_H

#include <stddef.h>
#include <stdint.h>

#include "hostfw/ncs_rpc.h"

// The runtime's representation data (local word, EBCDIC tables) for the library's marshalling
// routines, filled once per process behind RPXNIDL_GATE_.
extern int RPXNIDL_GATE_;
extern IDLBASE_DATA_t IDLBASE_DATA_;
const IDLBASE_DATA_t* zwxNdrData();

inline bool zwxDrepBigEndian(uint32_t drep) { return (drep & 0x0Fu) == 0; }
inline uint32_t zwxDrepCharset(uint32_t drep) { return (drep >> 4) & 0x0Fu; }

class ZwxNdrWriter {
 public:
  ZwxNdrWriter(uint8_t* data, size_t room) : data_(data), room_(room) {}

  void align(size_t a);
  void u16(uint16_t v);
  void u32(uint32_t v);
  void bytes(const void* p, size_t n);  // with rpc__block_copy
  void zeros(size_t n);

  // u16 MAX = len+1 | u32 len | u16 COUNT = len+1 | the characters and the NUL. NULL text
  // writes the empty string. A len above 65534 cannot travel and fails the writer.
  void varChar(uint32_t len, const char* text);

  bool ok() const { return ok_; }
  size_t length() const { return pos_; }

 private:
  bool room(size_t n);

  uint8_t* data_;
  size_t room_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class ZwxNdrReader {
 public:
  ZwxNdrReader(const uint8_t* data, size_t len, uint32_t senderDrep);

  bool align(size_t a);
  bool u16(uint16_t* v);
  bool u32(uint32_t* v);
  bool bytes(void* out, size_t n);      // untranslated
  bool chars(char* out, size_t n);      // translated to the local character set
  bool skip(size_t n);

  // u16 MAX | u32 len | u16 COUNT (at most capacity) | COUNT characters into out, which has
  // room for capacity characters and a NUL: out is NUL-terminated after them. *count gets
  // COUNT, *len the received len word (not to be trusted for copying). For an [in] value
  // pass kCapacityIsMax: the received MAX is the capacity (out then needs 65536 bytes).
  static constexpr uint32_t kCapacityIsMax = 0xFFFFFFFFu;
  bool varChar(uint32_t capacity, char* out, uint16_t* count, uint32_t* len);

  // A count of elements is refused when above its capacity.
  bool checkCount(uint32_t count, uint32_t capacity);

  bool ok() const { return ok_; }
  size_t offset() const { return pos_; }
  size_t remaining() const { return ok_ ? len_ - pos_ : 0; }

 private:
  bool take(size_t n, const uint8_t** p);

  const uint8_t* data_;
  size_t len_;
  size_t pos_ = 0;
  bool swap_;
  const uint8_t* charTable_;  // NULL when the character sets agree
  bool ok_ = true;
};

#endif
