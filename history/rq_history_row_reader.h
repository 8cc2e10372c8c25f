// RQHistoryRowReader: reads the rows of a history data file through a two-row look-ahead
// buffer, checks each row and the head of the row after it, and realigns byte by byte after
// corruption, counting what it drops.
//
// Data row (integers int32 in host byte order), rowLength L >= 28:
//   [0,4)     TMZDIFF    -50400..43200, a multiple of 900
//   [4,20)    WRITETIME  CYYMMDDHHMMSSmmm: first '0' or '1', then 15 digits
//   metafile  ORIGINNODE no control byte (0x00-0x1F, 0x7F); checked only when present
//   [L-8,L-4) SAMPLES    1..1000000
//   [L-4,L)   INTERVAL   0..86400
// A row head is the first 20 bytes (TMZDIFF and WRITETIME).
//
// RQHistorySource holds one of these (the reader state of the history source); the
// retention copy uses another on its own descriptor. When reading stops on corruption it
// cannot get past, `stoppedEarly` stays set for the opening, so that callers do not take
// the stop for the end of the file.
//
// A file the reader opens itself is read through a read-ahead block (kReadAheadSize bytes,
// allocated at open, freed at close; without it the reader reads row by row). A descriptor
// handed to attach is read without one, so that its position stays where the reader's is.
#ifndef ZWX_HISTORY_RQ_HISTORY_ROW_READER_H
#define ZWX_HISTORY_RQ_HISTORY_ROW_READER_H

#include <stdint.h>
#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "history/file_ops.h"
#include "history/small_copy.h"
#include "zwx_status.h"

constexpr int kRowHeadLength = 20;
constexpr int kMinRowLength = 28;
// validateRow's result when no row head can be found in the buffer.
constexpr int kRowNoRealign = 2;
constexpr size_t kReadAheadSize = 64 * 1024;

class RQHistoryRowReader {
 public:
  RQHistoryRowReader() = default;
  // Counts dropped rows in *counter (which must outlive the reader) instead of its own.
  explicit RQHistoryRowReader(uint32_t* counter) : corruptRows(*counter) {}
  ~RQHistoryRowReader();  // closes a file that openFile opened

  // The buffer (2 x rowLength bytes, owned by the caller) and the row layout; originLength
  // 0 when the table has no ORIGINNODE column. rowLength must be at least 28 and the
  // ORIGINNODE column inside the row (the metafile parse ensures both).
  void setLayout(char* buffer, int rowLength, int originOffset, int originLength);

  // Opens `path` for reading and resets the state so that the first read fills both slots.
  // RQX_Success, or RQX_HistoryFileNotfound with the errno in *err. The name is copied for
  // messages.
  RQX_Status openFile(const char* path, int* err);
  // Reads from a descriptor the caller opened (and closes); closes what openFile opened and
  // resets the state.
  void attach(int fd, const char* fileName);
  // Closes what openFile opened: RQX_Success (also when nothing is open) or
  // RQX_HistoryCloseError.
  RQX_Status closeFile();
  // State of a fresh opening: readOffset 0, readLength 2 x rowLength, counters 0.
  void reset();
  // Goes on reading at `offset` of the open file as a fresh opening would there (file
  // positions stay those of the file). RQX_Success or RQX_HistoryIOError. Right after
  // openFile, with keptUpTo the size of a file that the caller knows to be the one the last
  // opening read, bytes of it still in the block from then are served from there (only
  // those before keptUpTo).
  RQX_Status startAt(int64_t offset, int64_t keptUpTo = -1);
  // Reading ends as at the end of the file once `limit` bytes of the file are read; -1: no
  // limit.
  void setReadLimit(int64_t limit) { readLimit = limit; }

  // Makes the next row current in the first slot: RQX_Success; RQX_EndOfData when no row is
  // left (also after unrecoverable corruption: see stoppedEarly); RQX_HistoryIOError when
  // the file could not be read (every later call gives it again).
  RQX_Status readHistoryFile() {
    if (readBuffer == nullptr || rowLength < kMinRowLength || historyStream < 0) {
      notOpen();
      return RQX_HistoryIOError;
    }
    return readAheadRow(readBuffer, historyStream, fileName_);
  }
  // The read-ahead block serves only reads of historyStream.
  RQX_Status readAheadRow(char* buffer, int fd, const char* fileName) {
    RQX_Status rc;
    if (streamRow(buffer, fd, fileName, &rc)) return rc;
    return readAheadLoop(buffer, fd, fileName);
  }

  // Checks the buffer and realigns it: RQX_Success (current row valid), RQX_RowSkipped
  // (realigned or dropped; read again), kRowNoRealign (no place to realign to).
  static int validateRow(char* buffer, int rowLength, int* readOffset, int* readLength,
                         uint32_t* corruptRows, int64_t* rowFilePos, int originOffset,
                         int originLength, bool endOfFileReached, const char* fileName);
  // The same, where only the first `filled` bytes of the buffer came from the file (at its
  // end the rest is zero fill, which no row may take for its own bytes).
  static int validateRow(char* buffer, int rowLength, int* readOffset, int* readLength,
                         uint32_t* corruptRows, int64_t* rowFilePos, int originOffset,
                         int originLength, bool endOfFileReached, const char* fileName,
                         int filled);

  static bool isCurrRowValid(const char* row, int rowLength, int originOffset, int originLength);
  // isCurrRowValid without its trace; headAndTailPass: all but the ORIGINNODE check.
  static bool rowPasses(const char* row, int rowLength, int originOffset, int originLength);
  static bool headAndTailPass(const char* row, int rowLength);
  static bool isNextRowValid(const char* rowHead);
  static bool isTmzdiffValid(int v);
  static bool isWriteTimeValid(const char* t);
  static bool isSamplesValid(int v);
  static bool isIntervalValid(int v);
  static bool isPrintable(const char* s, int length);
  // int32 in host byte order at p (no alignment assumed).
  static int32_t loadInt32(const char* p);

  // True while reads of the open file go through the read-ahead block.
  bool readAheadActive() const { return readAhead_.block != nullptr; }

  // Reader state.
  char* readBuffer = nullptr;  // not owned
  int historyStream = -1;      // descriptor, -1 when none
  int rowLength = 0;
  int readOffset = 0;
  int readLength = 0;
  int64_t bytesRead = 0;   // file position up to which bytes were taken into the buffer
  int64_t rowFilePos = 0;  // file position of the row in the first slot
  int64_t startOffset = 0;  // file position where this reading began
  int64_t readLimit = -1;
  int originOffset = 0;
  int originLength = 0;
  bool endOfFileReached = false;
  bool stoppedEarly = false;  // reading ended on corruption before the end of the file
  // After such a stop: the first file position at which a row may still begin (the bytes
  // before it that were read hold none).
  int64_t resumeFrom = -1;
  bool readFailed = false;    // a read error ended reading
  uint32_t& corruptRows = ownCorruptRows_;  // rows dropped as corrupt or truncated

  RQHistoryRowReader(const RQHistoryRowReader&) = delete;
  RQHistoryRowReader& operator=(const RQHistoryRowReader&) = delete;

 private:
  void notOpen() const;
  // The usual row, while streaming: true with *rc set when it was read; false when the loop
  // must read it.
  bool streamRow(char* buffer, int fd, const char* fileName, RQX_Status* rc);
  RQX_Status streamSeamFailed(const char* fileName);
  // readAheadRow past its shortcut for the usual row.
  RQX_Status readAheadLoop(char* buffer, int fd, const char* fileName);
  uint32_t ownCorruptRows_ = 0;
  bool ownsStream_ = false;
  bool traceDetail_ = false;  // detail tracing, taken when reading (re)starts
  // The second slot's row was checked whole (nextValid_ its result) where it was read from.
  bool nextKnown_ = false;
  bool nextValid_ = false;
  // Non-null: the second slot's bytes are still only here in the read-ahead block.
  const char* slot2InBlock_ = nullptr;
  RQReadAhead readAhead_;
  char* spareBlock_ = nullptr;  // a block kept from an earlier opening
  // The file range [pos, pos + len) that spareBlock_ holds from the last opening; pos -1: none.
  struct Kept {
    int64_t pos = -1;
    size_t len = 0;
  };
  Kept kept_;
  char fileName_[520] = {0};
};

// ---- the checks of every row and the usual row's read, inline -------------------------------

inline int32_t RQHistoryRowReader::loadInt32(const char* p) {
  int32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

inline bool RQHistoryRowReader::isTmzdiffValid(int v) {
  // -50400..43200 is 0..93600 from -50400 (56 x 900): one unsigned range and remainder.
  uint32_t u = static_cast<uint32_t>(v) + 50400u;
  return u <= 93600u && u % 900u == 0;
}

namespace rq_row_checks {

constexpr uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0ull;
constexpr uint64_t eachByte(unsigned char b) { return 0x0101010101010101ull * b; }

inline uint64_t load64(const char* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// True when each of the 8 bytes is a digit: high nibble 3, and adding 6 does not carry out of
// the low nibble (no carry can cross bytes once every high nibble is 3).
inline bool eightDigits(uint64_t x) {
  return (x & kHighNibbles) == eachByte(0x30) &&
         ((x + eachByte(6)) & kHighNibbles) == eachByte(0x30);
}

// True when some byte is below 0x20 or is 0x7F (exact as a yes/no answer).
inline bool anyControl(uint64_t x) {
  const uint64_t high = eachByte(0x80);
  uint64_t below = (x - eachByte(0x20)) & ~x & high;
  uint64_t del = x ^ eachByte(0x7F);
  uint64_t isDel = (del - eachByte(0x01)) & ~del & high;
  return (below | isDel) != 0;
}

inline bool printable(const char* s, int length) {
  int i = 0;
#ifdef __SSE2__
  if (length >= 16) {
    // Sixteen at a time, the rest in one piece that overlaps the last: a byte is a control
    // byte when min(b, 0x1F) == b or b == 0x7F. One test at the end: rows rarely fail.
    const __m128i us = _mm_set1_epi8(0x1F), del = _mm_set1_epi8(0x7F);
    __m128i bad = _mm_setzero_si128();
    auto piece = [&](const char* p) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(x, us), x),
                                           _mm_cmpeq_epi8(x, del)));
    };
    for (; i + 16 <= length; i += 16) piece(s + i);
    if (i < length) piece(s + length - 16);
    return _mm_movemask_epi8(bad) == 0;
  }
#endif
  for (; i + 8 <= length; i += 8)
    if (anyControl(load64(s + i))) return false;
  for (; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace rq_row_checks

inline bool RQHistoryRowReader::isWriteTimeValid(const char* t) {
  if (t[0] != '0' && t[0] != '1') return false;
  // Bytes 1..8 and 8..15, eight at a time: this runs twice for every row.
  return rq_row_checks::eightDigits(rq_row_checks::load64(t + 1)) &&
         rq_row_checks::eightDigits(rq_row_checks::load64(t + 8));
}

inline bool RQHistoryRowReader::isSamplesValid(int v) { return v >= 1 && v <= 1000000; }

inline bool RQHistoryRowReader::isIntervalValid(int v) { return v >= 0 && v <= 86400; }

inline bool RQHistoryRowReader::isPrintable(const char* s, int length) {
  return rq_row_checks::printable(s, length);
}

inline bool RQHistoryRowReader::headAndTailPass(const char* row, int rowLen) {
  return isTmzdiffValid(loadInt32(row)) && isWriteTimeValid(row + 4) &&
         isSamplesValid(loadInt32(row + rowLen - 8)) &&
         isIntervalValid(loadInt32(row + rowLen - 4));
}

inline bool RQHistoryRowReader::rowPasses(const char* row, int rowLen, int originOff,
                                          int originLen) {
  return headAndTailPass(row, rowLen) &&
         (originLen <= 0 || rq_row_checks::printable(row + originOff, originLen));
}

inline bool RQHistoryRowReader::streamRow(char* buffer, int fd, const char* fileName,
                                          RQX_Status* rc) {
  // Streaming: the row in the second slot was checked whole in the block, and the block
  // holds the whole row after it. When that row passes as well, nothing else is to be done
  // than what the loop does for it. (slot2InBlock_ with nextKnown_ is left only by the
  // loop's plain success: both slots row-sized, not at the end, nothing failed or stopped.)
  const int L = rowLength;
  if (slot2InBlock_ == nullptr || !nextKnown_ || fd != historyStream || traceDetail_ ||
      readAhead_.end - readAhead_.begin < static_cast<size_t>(L) ||
      readAhead_.end > readAhead_.capacity || (readLimit >= 0 && bytesRead + L > readLimit))
    return false;
  const char* next = readAhead_.block + readAhead_.begin;
  if (!rowPasses(next, L, originOffset, originLength)) return false;
  rqCopySmall(buffer, slot2InBlock_, static_cast<size_t>(L));
  rowFilePos += L;
  if (!rqFileReadSeam()) {
    *rc = streamSeamFailed(fileName);
    return true;
  }
  readAhead_.begin += static_cast<size_t>(L);
  bytesRead += L;
  slot2InBlock_ = next;
  *rc = RQX_Success;  // nextKnown_ and nextValid_ stay set: `next` passed
  return true;
}

#endif
