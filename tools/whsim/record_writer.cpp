/*
 * Appends integers, bytes and text to a growing buffer, padding integers to their alignment from
 * the buffer's start, so that RecordReader with the same representation word reads them back.
 */
#include "record_writer.h"

namespace whsim {

void RecordWriter::Align(size_t a) {
  while (buf_.size() % a != 0) buf_.push_back(0);
}

void RecordWriter::U16(uint16_t v) {
  Align(2);
  if (DrepBigEndian(drep_)) {
    buf_.push_back(static_cast<uint8_t>(v >> 8));
    buf_.push_back(static_cast<uint8_t>(v));
  } else {
    buf_.push_back(static_cast<uint8_t>(v));
    buf_.push_back(static_cast<uint8_t>(v >> 8));
  }
}

void RecordWriter::U32(uint32_t v) {
  Align(4);
  for (int i = 0; i < 4; ++i) {
    // For i = 0 the shift is 24 in big-endian order, which sends the top byte first, and 0 in
    // little-endian order.
    int shift = DrepBigEndian(drep_) ? 24 - 8 * i : 8 * i;
    buf_.push_back(static_cast<uint8_t>(v >> shift));
  }
}

void RecordWriter::Bytes(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  buf_.insert(buf_.end(), b, b + n);
}

void RecordWriter::Chars(const std::string& s) {
  for (char c : s) {
    buf_.push_back(DrepEbcdic(drep_) ? AsciiToEbcdic(c) : static_cast<uint8_t>(c));
  }
}

}  // namespace whsim
