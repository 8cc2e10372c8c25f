// Bounds-checked reader of stub data in the sender's representation.
//
// Offsets and alignment count from the first byte of the body (the byte after the packet
// header): a u16 is aligned to 2, a u32 to 4, bytes are not aligned; padding is skipped
// unread. Integers are assembled from the sender's byte order as its representation word
// states, so the result is right on any host. Character data is translated when the sender's
// character set is not ASCII; byte arrays never are.
//
// Every read checks the bytes left first; a read that does not fit fails and leaves the
// reader failed (later reads fail too), so a decoder can test once at the end of a group.
#ifndef WHSIM_RECORD_READER_H
#define WHSIM_RECORD_READER_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace whsim {

// Representation word: bits 0-3 integer format (0 big-endian, 1 little-endian), bits 4-7
// character set (0 ASCII, 1 EBCDIC), bits 8-15 floating-point format.
constexpr uint32_t kDrepBigEndian = 0x00;
constexpr uint32_t kDrepLittleEndian = 0x01;
constexpr uint32_t kDrepEbcdic = 0x10;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr uint32_t kLocalDrep = kDrepBigEndian;
#else
constexpr uint32_t kLocalDrep = kDrepLittleEndian;
#endif

inline bool DrepBigEndian(uint32_t drep) { return (drep & 0x0F) == 0; }
inline bool DrepEbcdic(uint32_t drep) { return ((drep >> 4) & 0x0F) == 1; }

// EBCDIC (code page 037) <-> ASCII for the printable characters; anything else becomes '?'.
char EbcdicToAscii(unsigned char c);
unsigned char AsciiToEbcdic(char c);

class RecordReader {
 public:
  RecordReader(const void* data, size_t len, uint32_t drep);

  bool U16(uint16_t* v);
  bool I16(int16_t* v);
  bool U32(uint32_t* v);
  // n raw bytes, untranslated.
  bool Bytes(size_t n, std::string* out);
  // n characters, translated to ASCII when the sender's character set is EBCDIC.
  bool Chars(size_t n, std::string* out);
  bool Align(size_t a);

  bool ok() const { return ok_; }
  bool AtEnd() const { return ok_ && pos_ == len_; }
  size_t offset() const { return pos_; }
  size_t remaining() const { return ok_ ? len_ - pos_ : 0; }
  uint32_t drep() const { return drep_; }

 private:
  bool Take(size_t n, const unsigned char** p);

  const unsigned char* data_;
  size_t len_;
  size_t pos_ = 0;
  uint32_t drep_;
  bool ok_ = true;
};

}  // namespace whsim

#endif
