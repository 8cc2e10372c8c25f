/*
 * Translates single characters between EBCDIC and ASCII through two lookup tables, and decodes
 * integers, bytes and text from a buffer by moving one cursor forward. Each read goes through
 * Take, the one place that checks the length, moves the cursor and marks the reader failed.
 * Integer reads first skip padding through Align, which also uses Take, so padding that runs past
 * the end fails the read.
 */
#include "record_reader.h"

#include <cstring>

namespace whsim {

namespace {

// Code page 037 positions of the printable ASCII characters.
struct EbcdicPair {
  unsigned char ebcdic;
  char ascii;
};
const EbcdicPair kPairs[] = {
    {0x40, ' '},  {0x4B, '.'},  {0x4C, '<'},  {0x4D, '('}, {0x4E, '+'}, {0x4F, '|'},
    {0x50, '&'},  {0x5A, '!'},  {0x5B, '$'},  {0x5C, '*'}, {0x5D, ')'}, {0x5E, ';'},
    {0x5F, '^'},  {0x60, '-'},  {0x61, '/'},  {0x6B, ','}, {0x6C, '%'}, {0x6D, '_'},
    {0x6E, '>'},  {0x6F, '?'},  {0x79, '`'},  {0x7A, ':'}, {0x7B, '#'}, {0x7C, '@'},
    {0x7D, '\''}, {0x7E, '='},  {0x7F, '"'},  {0xA1, '~'}, {0xBA, '['}, {0xBB, ']'},
    {0xC0, '{'},  {0xD0, '}'},  {0xE0, '\\'},
};

struct Tables {
  char toAscii[256];
  unsigned char toEbcdic[256];
  Tables() {
    for (int i = 0; i < 256; ++i) {
      // Both tables start out full of question marks (0x6F in EBCDIC), so a code that no later
      // pair sets still translates to something printable.
      toAscii[i] = '?';
      toEbcdic[i] = 0x6F;
    }
    auto pair = [this](unsigned char e, char a) {
      toAscii[e] = a;
      toEbcdic[static_cast<unsigned char>(a)] = e;
    };
    // NUL maps to itself, so zero bytes in a text field do not turn into '?'.
    pair(0x00, '\0');
    for (const EbcdicPair& p : kPairs) pair(p.ebcdic, p.ascii);
    // EBCDIC letters lie in separate runs: 0x81 to 0x89 are a to i, 0x91 to 0x99 are j to r, and
    // the last run has only eight letters, 0xA2 to 0xA9 for s to z.
    for (int i = 0; i < 9; ++i) {
      pair(static_cast<unsigned char>(0x81 + i), static_cast<char>('a' + i));
      pair(static_cast<unsigned char>(0x91 + i), static_cast<char>('j' + i));
      pair(static_cast<unsigned char>(0xC1 + i), static_cast<char>('A' + i));
      pair(static_cast<unsigned char>(0xD1 + i), static_cast<char>('J' + i));
    }
    for (int i = 0; i < 8; ++i) {
      pair(static_cast<unsigned char>(0xA2 + i), static_cast<char>('s' + i));
      pair(static_cast<unsigned char>(0xE2 + i), static_cast<char>('S' + i));
    }
    for (int i = 0; i < 10; ++i) pair(static_cast<unsigned char>(0xF0 + i), static_cast<char>('0' + i));
  }
};

const Tables& TheTables() {
  // Built on the first call; C++ guarantees that concurrent first calls construct it once.
  static const Tables tables;
  return tables;
}

}  // namespace

char EbcdicToAscii(unsigned char c) { return TheTables().toAscii[c]; }
unsigned char AsciiToEbcdic(char c) { return TheTables().toEbcdic[static_cast<unsigned char>(c)]; }

// A null pointer gives length 0, so a read of one or more bytes fails before the pointer is used.
RecordReader::RecordReader(const void* data, size_t len, uint32_t drep)
    : data_(static_cast<const unsigned char*>(data)), len_(data ? len : 0), drep_(drep) {}

bool RecordReader::Take(size_t n, const unsigned char** p) {
  // pos_ never exceeds len_, so the subtraction cannot wrap, whereas pos_ + n could for a huge n.
  if (!ok_ || n > len_ - pos_) {
    ok_ = false;
    return false;
  }
  *p = data_ + pos_;
  pos_ += n;
  return true;
}

bool RecordReader::Align(size_t a) {
  // With a = 4, position 5 gives (4 - 1) % 4 = 3 bytes of padding and position 8 gives 4 % 4 = 0.
  // The alignment must not be zero.
  size_t pad = (a - pos_ % a) % a;
  const unsigned char* p;
  return Take(pad, &p);
}

bool RecordReader::U16(uint16_t* v) {
  const unsigned char* p;
  if (!Align(2) || !Take(2, &p)) return false;
  *v = DrepBigEndian(drep_) ? static_cast<uint16_t>(p[0] << 8 | p[1])
                            : static_cast<uint16_t>(p[1] << 8 | p[0]);
  return true;
}

bool RecordReader::I16(int16_t* v) {
  uint16_t u;
  if (!U16(&u)) return false;
  *v = static_cast<int16_t>(u);
  return true;
}

bool RecordReader::U32(uint32_t* v) {
  const unsigned char* p;
  if (!Align(4) || !Take(4, &p)) return false;
  if (DrepBigEndian(drep_)) {
    *v = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  } else {
    *v = uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
  }
  return true;
}

bool RecordReader::Bytes(size_t n, std::string* out) {
  const unsigned char* p;
  if (!Take(n, &p)) return false;
  out->assign(reinterpret_cast<const char*>(p), n);
  return true;
}

bool RecordReader::Chars(size_t n, std::string* out) {
  if (!Bytes(n, out)) return false;
  if (DrepEbcdic(drep_)) {
    for (char& c : *out) c = EbcdicToAscii(static_cast<unsigned char>(c));
  }
  return true;
}

}  // namespace whsim
