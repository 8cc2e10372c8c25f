// Writer of stub data in a chosen representation (the local one unless a test asks for
// another): the counterpart of RecordReader, with the same alignment rules. Padding is 0.
#ifndef WHSIM_RECORD_WRITER_H
#define WHSIM_RECORD_WRITER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "record_reader.h"

namespace whsim {

class RecordWriter {
 public:
  explicit RecordWriter(uint32_t drep = kLocalDrep) : drep_(drep) {}

  void U16(uint16_t v);
  void I16(int16_t v) { U16(static_cast<uint16_t>(v)); }
  void U32(uint32_t v);
  void Bytes(const void* p, size_t n);
  // Characters, translated to EBCDIC when the writer's character set is EBCDIC.
  void Chars(const std::string& s);
  void Align(size_t a);

  const std::vector<uint8_t>& data() const { return buf_; }
  std::vector<uint8_t>& data() { return buf_; }
  uint32_t drep() const { return drep_; }

 private:
  uint32_t drep_;
  std::vector<uint8_t> buf_;
};

}  // namespace whsim

#endif
