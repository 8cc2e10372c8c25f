// The export-progress file's codec: the bytes of its header and of its fixed-length
// CFGRECORD records, and the data images of the HISTORYCONFIG1/2 records. The only code that
// reads or writes the file's bytes; it touches no file.
//
// File layout (integers in the machine's byte order):
//   header, 156 bytes: [0,4) 0, [4,8) int32 version 101, [8,12) int32 record count,
//                      [12,156) zeros
//   CFGRECORD, 128 bytes each, up to the end of the file:
//     [0,4) int32 length (128), [4,8) 0, [8,16) and [16,24) link words (written as 0),
//     [24,28) int32 type, [28,96) key NUL-terminated, [96,100) int32 subreclen,
//     [100,128) data, zero-filled behind the used bytes
//   HISTORYCONFIG1 data (subreclen 17): startTime[17]
//   HISTORYCONFIG2 data (subreclen 24): uint32 startNum, startTime[17], 3 zero bytes
#ifndef ZWX_HISTORY_RQ_PROGRESS_CODEC_H
#define ZWX_HISTORY_RQ_PROGRESS_CODEC_H

#include <stddef.h>
#include <stdint.h>

constexpr size_t kCfgHeaderSize = 156;
constexpr size_t kCfgRecordSize = 128;
constexpr size_t kCfgKeySize = 68;
constexpr size_t kCfgDataSize = 28;
constexpr size_t kCfgDataOffset = 100;
constexpr int32_t kCfgVersion = 101;
constexpr int kCfgFileNameMax = 517;
// Largest length word a record may carry (anything larger is damage).
constexpr int32_t kCfgMaxRecordLength = 65536;

enum : int32_t { HISTORYCONFIG1 = 1, HISTORYCONFIG2 = 2 };
constexpr int kHistConfig1Len = 17;
constexpr int kHistConfig2Len = 24;

// One record of the cache, in fields; rqEncodeCfgRecord/rqDecodeCfgRecord are its codec.
struct CFGRECORD {
  int32_t length;
  int32_t reserved;
  CFGRECORD* next;
  CFGRECORD* prev;
  int32_t type;
  char key[kCfgKeySize];
  int32_t subreclen;
  unsigned char data[kCfgDataSize];
};

void rqEncodeCfgHeader(int32_t recordCount, unsigned char out[kCfgHeaderSize]);
// Link words are written as 0.
void rqEncodeCfgRecord(const CFGRECORD& rec, unsigned char out[kCfgRecordSize]);
// `p` holds the whole record as its length word says (n bytes, n >= 128). Fails (false)
// when the length word differs from n, subreclen is outside 0..28, the key is not
// terminated within its field, or the time of a HISTORYCONFIG1/2 record breaks the
// WRITETIME rule (first '0' or '1', then 15 digits); *why then names the fault.
bool rqDecodeCfgRecord(const unsigned char* p, size_t n, CFGRECORD* out, const char** why);
int32_t rqCfgLoadInt32(const unsigned char* p);
void rqCfgStoreInt32(unsigned char* p, int32_t v);

// HISTORYCONFIG1/2 data images.
void rqEncodeHistConfig1(const char* time16, unsigned char out[kHistConfig1Len]);
void rqEncodeHistConfig2(uint32_t startNum, const char* time16,
                         unsigned char out[kHistConfig2Len]);
// Reads back a data image; `time` receives 16 characters and a NUL.
void rqDecodeHistConfig1(const unsigned char* data, char time[17]);
void rqDecodeHistConfig2(const unsigned char* data, uint32_t* startNum, char time[17]);
// A progress time: 16 characters by the WRITETIME rule.
bool rqCfgTimeValid(const unsigned char* time16);

#endif
