/*
 * Builds the byte images of the progress header, records and data parts, and reads them back. The
 * encoders clear the whole image first, so bytes they do not set are zero in the output. Integers
 * move through memcpy, so the buffers need no alignment. Decoding checks the length word, key,
 * data length and time in that order, and writes the output record only after the last check, so a
 * refused record leaves it as it was.
 */
#include "history/rq_progress_codec.h"

#include <string.h>

namespace {

// 16 characters of a time field (or fewer, up to its NUL) and a terminator.
void copyTime(const unsigned char* field, char out[17]) {
  size_t n = 0;
  while (n < 16 && field[n] != 0) {
    out[n] = static_cast<char>(field[n]);
    ++n;
  }
  out[n] = '\0';
}

}  // namespace

int32_t rqCfgLoadInt32(const unsigned char* p) {
  int32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

void rqCfgStoreInt32(unsigned char* p, int32_t v) { memcpy(p, &v, sizeof v); }

void rqEncodeCfgHeader(int32_t recordCount, unsigned char out[kCfgHeaderSize]) {
  memset(out, 0, kCfgHeaderSize);
  rqCfgStoreInt32(out + 4, kCfgVersion);
  rqCfgStoreInt32(out + 8, recordCount);
}

void rqEncodeCfgRecord(const CFGRECORD& rec, unsigned char out[kCfgRecordSize]) {
  memset(out, 0, kCfgRecordSize);
  // The length word is the constant 128; rec.length is not consulted.
  rqCfgStoreInt32(out + 0, static_cast<int32_t>(kCfgRecordSize));
  rqCfgStoreInt32(out + 4, rec.reserved);
  // [8,24): the link words stay 0; memory addresses have no place in the file.
  rqCfgStoreInt32(out + 24, rec.type);
  memcpy(out + 28, rec.key, kCfgKeySize);
  rqCfgStoreInt32(out + 96, rec.subreclen);
  memcpy(out + kCfgDataOffset, rec.data, kCfgDataSize);
}

bool rqDecodeCfgRecord(const unsigned char* p, size_t n, CFGRECORD* out, const char** why) {
  const char* dummy;
  if (why == nullptr) why = &dummy;
  if (n < kCfgRecordSize) {
    *why = "record shorter than 128 bytes";
    return false;
  }
  int32_t length = rqCfgLoadInt32(p);
  // A longer record passes if its word agrees: with 160 in the word and n = 160 it is accepted,
  // the bytes past 128 are ignored, and the decoded length becomes 128.
  if (length < 0 || static_cast<size_t>(length) != n) {
    *why = "length word does not match the record";
    return false;
  }
  if (memchr(p + 28, 0, kCfgKeySize) == nullptr) {
    *why = "key not terminated";
    return false;
  }
  int32_t subreclen = rqCfgLoadInt32(p + 96);
  if (subreclen < 0 || subreclen > static_cast<int32_t>(kCfgDataSize)) {
    *why = "data length out of range";
    return false;
  }
  int32_t type = rqCfgLoadInt32(p + 24);
  // The data bytes behind subreclen read as zero.
  unsigned char data[kCfgDataSize] = {0};
  // The range check above keeps this copy within 28 bytes. The limits used next are where the last
  // time character ends: 16 for type 1, and 4 + 16 = 20 for type 2, whose time follows the number.
  memcpy(data, p + kCfgDataOffset, static_cast<size_t>(subreclen));
  // A record too short to hold a time is refused later, by the store, as having no data.
  if ((type == HISTORYCONFIG1 && subreclen >= 16 && !rqCfgTimeValid(data)) ||
      (type == HISTORYCONFIG2 && subreclen >= 20 && !rqCfgTimeValid(data + 4))) {
    *why = "time not of the form CYYMMDDHHMMSSmmm";
    return false;
  }
  // This also leaves next and prev null, so linking the record is up to the caller.
  memset(out, 0, sizeof *out);
  out->length = static_cast<int32_t>(kCfgRecordSize);
  out->reserved = rqCfgLoadInt32(p + 4);
  out->type = rqCfgLoadInt32(p + 24);
  memcpy(out->key, p + 28, kCfgKeySize);
  out->subreclen = subreclen;
  memcpy(out->data, p + kCfgDataOffset, static_cast<size_t>(subreclen));
  return true;
}

void rqEncodeHistConfig1(const char* time16, unsigned char out[kHistConfig1Len]) {
  memset(out, 0, kHistConfig1Len);
  // At most 16 characters are taken, so the 17th byte stays zero and terminates the time.
  memcpy(out, time16, strnlen(time16, 16));
}

void rqEncodeHistConfig2(uint32_t startNum, const char* time16,
                         unsigned char out[kHistConfig2Len]) {
  memset(out, 0, kHistConfig2Len);
  memcpy(out, &startNum, sizeof startNum);
  memcpy(out + 4, time16, strnlen(time16, 16));
}

void rqDecodeHistConfig1(const unsigned char* data, char time[17]) { copyTime(data, time); }

bool rqCfgTimeValid(const unsigned char* t) {
  if (t[0] != '0' && t[0] != '1') return false;
  // A NUL is not a digit, so a short string fails at its terminator and nothing behind it is read.
  for (int i = 1; i < 16; ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

// There is no length argument: the caller must know that data holds the number and the time behind
// it.
void rqDecodeHistConfig2(const unsigned char* data, uint32_t* startNum, char time[17]) {
  memcpy(startNum, data, sizeof *startNum);
  copyTime(data + 4, time);
}

