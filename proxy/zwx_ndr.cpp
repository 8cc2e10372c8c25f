/*
 * Encodes and decodes fields by moving an offset through a buffer the caller owns. The integer
 * routines first align that offset, then check the bytes left, copy and advance, so calls must
 * follow the field order of the data. Building a reader fetches the process-wide representation
 * data and settles byte swapping and character translation once for all its later reads.
 */
#include "proxy/zwx_ndr.h"

#include <string.h>

int RPXNIDL_GATE_ = 0;
IDLBASE_DATA_t IDLBASE_DATA_;

const IDLBASE_DATA_t* zwxNdrData() {
  // The gate starts at 0, so the first caller runs the initialiser; a negative gate skips it.
  if (__atomic_load_n(&RPXNIDL_GATE_, __ATOMIC_ACQUIRE) >= 0)
    RPXR1_InitData(&RPXNIDL_GATE_, &IDLBASE_DATA_);
  return &IDLBASE_DATA_;
}

// ---- writer -------------------------------------------------------------------------------

bool ZwxNdrWriter::room(size_t n) {
  // pos_ never exceeds room_, so the subtraction cannot wrap, whereas pos_ + n could for a huge n.
  if (!ok_ || n > room_ - pos_) {
    ok_ = false;
    return false;
  }
  return true;
}

void ZwxNdrWriter::align(size_t a) {
  // The outer modulo turns a full step into no padding: with a = 4, offset 5 gives 3 and offset 8
  // gives 0.
  size_t pad = (a - pos_ % a) % a;
  zeros(pad);
}

void ZwxNdrWriter::u16(uint16_t v) {
  align(2);
  if (!room(2)) return;
  memcpy(data_ + pos_, &v, 2);
  pos_ += 2;
}

void ZwxNdrWriter::u32(uint32_t v) {
  align(4);
  if (!room(4)) return;
  memcpy(data_ + pos_, &v, 4);
  pos_ += 4;
}

void ZwxNdrWriter::bytes(const void* p, size_t n) {
  if (n == 0 || !room(n)) return;
  rpc__block_copy(p, data_ + pos_, static_cast<uint32_t>(n));
  pos_ += n;
}

void ZwxNdrWriter::zeros(size_t n) {
  if (n == 0 || !room(n)) return;
  memset(data_ + pos_, 0, n);
  pos_ += n;
}

void ZwxNdrWriter::varChar(uint32_t len, const char* text) {
  if (text == nullptr) len = 0;
  // 65534 + 1 = 65535 is the largest count a u16 holds; a longer text would wrap it.
  if (len > 65534) {
    ok_ = false;
    return;
  }
  uint16_t count = static_cast<uint16_t>(len + 1);
  u16(count);
  u32(len);
  u16(count);
  if (len > 0) bytes(text, len);
  zeros(1);
}

// ---- reader -------------------------------------------------------------------------------

ZwxNdrReader::ZwxNdrReader(const uint8_t* data, size_t len, uint32_t senderDrep)
    : data_(data), len_(data != nullptr ? len : 0) {
  const IDLBASE_DATA_t* d = zwxNdrData();
  swap_ = zwxDrepBigEndian(senderDrep) != zwxDrepBigEndian(d->local_drep);
  uint32_t senderSet = zwxDrepCharset(senderDrep);
  uint32_t localSet = zwxDrepCharset(d->local_drep);
  charTable_ = nullptr;
  if (senderSet != localSet)
    charTable_ = localSet == 0 ? d->ebcdic_to_ascii : d->ascii_to_ebcdic;
}

bool ZwxNdrReader::take(size_t n, const uint8_t** p) {
  if (!ok_ || n > len_ - pos_) {
    ok_ = false;
    return false;
  }
  *p = data_ + pos_;
  pos_ += n;
  return true;
}

bool ZwxNdrReader::align(size_t a) {
  size_t pad = (a - pos_ % a) % a;
  return skip(pad);
}

bool ZwxNdrReader::skip(size_t n) {
  const uint8_t* p;
  return n == 0 ? ok_ : take(n, &p);
}

bool ZwxNdrReader::u16(uint16_t* v) {
  const uint8_t* p;
  if (!align(2) || !take(2, &p)) return false;
  uint16_t x;
  // Alignment holds for the offset, not the memory address, so the value is copied out instead of
  // read through a cast pointer.
  memcpy(&x, p, 2);
  if (swap_) x = __builtin_bswap16(x);
  *v = x;
  return true;
}

bool ZwxNdrReader::u32(uint32_t* v) {
  const uint8_t* p;
  if (!align(4) || !take(4, &p)) return false;
  uint32_t x;
  memcpy(&x, p, 4);
  if (swap_) x = __builtin_bswap32(x);
  *v = x;
  return true;
}

bool ZwxNdrReader::bytes(void* out, size_t n) {
  const uint8_t* p;
  if (n == 0) return ok_;
  if (!take(n, &p)) return false;
  memcpy(out, p, n);
  return true;
}

bool ZwxNdrReader::chars(char* out, size_t n) {
  if (!bytes(out, n)) return false;
  if (charTable_ != nullptr)
    for (size_t i = 0; i < n; ++i)
      out[i] = static_cast<char>(charTable_[static_cast<uint8_t>(out[i])]);
  return true;
}

bool ZwxNdrReader::checkCount(uint32_t count, uint32_t capacity) {
  if (count > capacity) ok_ = false;
  return ok_;
}

bool ZwxNdrReader::varChar(uint32_t capacity, char* out, uint16_t* count, uint32_t* len) {
  uint16_t max = 0;
  uint16_t c = 0;
  uint32_t l = 0;
  if (!u16(&max) || !u32(&l) || !u16(&c)) return false;
  if (capacity == kCapacityIsMax) capacity = max;
  // Both checks come before any copying, so a refused string leaves out, *count and *len
  // untouched.
  if (!checkCount(c, capacity) || !chars(out, c)) return false;
  // When c equals the capacity this writes index capacity, hence the extra byte out must have.
  out[c] = '\0';
  if (count != nullptr) *count = c;
  if (len != nullptr) *len = l;
  return true;
}
