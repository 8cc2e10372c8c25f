#include "history/rq_history_row_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "foundation/rq_storage.h"
#include "foundation/rq_trace.h"
#include "history/file_ops.h"
#include "history/small_copy.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

RQ_TRACE_UNIT("zwxhrow");

RQHistoryRowReader::~RQHistoryRowReader() {
  (void)closeFile();
  if (spareBlock_ != nullptr) RQFree(spareBlock_);
}

void RQHistoryRowReader::setLayout(char* buffer, int rowLen, int originOff, int originLen) {
  readBuffer = buffer;
  rowLength = rowLen;
  originOffset = originOff;
  originLength = originLen;
}

void RQHistoryRowReader::reset() {
  readOffset = 0;
  readLength = 2 * rowLength;
  bytesRead = 0;
  rowFilePos = 0;
  startOffset = 0;
  readLimit = -1;
  endOfFileReached = false;
  stoppedEarly = false;
  resumeFrom = -1;
  readFailed = false;
  corruptRows = 0;
  traceDetail_ = RQ_TRACE_ON(RQ_TRC_DETAIL);
  nextKnown_ = false;
  slot2InBlock_ = nullptr;
  if (readBuffer != nullptr && rowLength > 0)
    memset(readBuffer, 0, 2 * static_cast<size_t>(rowLength));
}

RQX_Status RQHistoryRowReader::startAt(int64_t offset, int64_t keptUpTo) {
  Kept kept = kept_;
  kept_ = Kept();
  if (historyStream < 0 || offset < 0) return RQX_HistoryIOError;
  int64_t limit = readLimit;
  reset();
  readLimit = limit;
  rqReadAheadDrop(&readAhead_);
  // The bytes the last opening left in the block, when they are of this file and hold the
  // offset: the next pass of an export does not read them again.
  int64_t keptEnd = kept.pos + static_cast<int64_t>(kept.len);
  bool reuse = kept.pos >= 0 && readAhead_.block != nullptr && kept.len <= readAhead_.capacity &&
               offset >= kept.pos && offset < keptEnd && keptEnd <= keptUpTo;
  int64_t at = reuse ? keptEnd : offset;
  if (lseek(historyStream, static_cast<off_t>(at), SEEK_SET) != static_cast<off_t>(at))
    return RQX_HistoryIOError;
  if (reuse) {
    readAhead_.begin = static_cast<size_t>(offset - kept.pos);
    readAhead_.end = kept.len;
    readAhead_.pos = kept.pos;
  }
  readAhead_.next = at;
  bytesRead = rowFilePos = startOffset = offset;
  return RQX_Success;
}

RQX_Status RQHistoryRowReader::openFile(const char* path, int* err) {
  (void)closeFile();
  int fd = rqFileOpen(path, O_RDONLY);
  if (fd < 0) {
    if (err != nullptr) *err = errno;
    return RQX_HistoryFileNotfound;
  }
  if (err != nullptr) *err = 0;
  attach(fd, path);
  ownsStream_ = true;
  // The block of an earlier opening is used again: passes of an export open the file often.
  char* block = spareBlock_;
  spareBlock_ = nullptr;
  if (block == nullptr) {
    kept_ = Kept();  // what it held is gone
    block = static_cast<char*>(RQMalloc(kReadAheadSize, this, __FILE__, __LINE__, "readAhead"));
  }
  if (block != nullptr) {
    readAhead_.block = block;
    readAhead_.capacity = kReadAheadSize;
    readAhead_.next = 0;
  } else {
    RQ_TRACE(RQ_TRC_STATE, "History file <%s> is read row by row: no storage for read-ahead",
             fileName_);
  }
  return RQX_Success;
}

void RQHistoryRowReader::attach(int fd, const char* fileName) {
  (void)closeFile();
  historyStream = fd;
  ownsStream_ = false;
  snprintf(fileName_, sizeof fileName_, "%s", fileName != nullptr ? fileName : "");
  reset();
}

RQX_Status RQHistoryRowReader::closeFile() {
  RQX_Status status = RQX_Success;
  if (slot2InBlock_ != nullptr && readBuffer != nullptr)
    rqCopySmall(readBuffer + rowLength, slot2InBlock_, static_cast<size_t>(rowLength));
  slot2InBlock_ = nullptr;
  if (ownsStream_ && historyStream >= 0 && rqFileClose(historyStream) != 0)
    status = RQX_HistoryCloseError;
  historyStream = -1;
  ownsStream_ = false;
  if (readAhead_.block != nullptr) {
    kept_ = Kept();
    if (spareBlock_ == nullptr) {
      spareBlock_ = readAhead_.block;
      // Where its bytes are in the file, for startAt on the next opening.
      if (readAhead_.pos >= 0 && !readFailed) kept_ = Kept{readAhead_.pos, readAhead_.end};
    } else {
      RQFree(readAhead_.block);
    }
  }
  readAhead_ = RQReadAhead();
  return status;
}

void RQHistoryRowReader::notOpen() const {
  RQ_TRACE_ALWAYS("History file <%s> is not open for reading", fileName_);
}

bool RQHistoryRowReader::isNextRowValid(const char* rowHead) {
  return isTmzdiffValid(loadInt32(rowHead)) && isWriteTimeValid(rowHead + 4);
}

namespace {

// isCurrRowValid, with its trace of a failed ORIGINNODE check or without it.
inline bool rowValid(const char* row, int rowLen, int originOff, int originLen, bool trace) {
  if (RQHistoryRowReader::rowPasses(row, rowLen, originOff, originLen)) return true;
  if (trace && originLen > 0 && RQHistoryRowReader::headAndTailPass(row, rowLen))
    RQ_TRACE(RQ_TRC_DETAIL, "ORIGINNODE validation failed.\n");
  return false;
}

}  // namespace

bool RQHistoryRowReader::isCurrRowValid(const char* row, int rowLen, int originOff, int originLen) {
  return rowValid(row, rowLen, originOff, originLen, true);
}

int RQHistoryRowReader::validateRow(char* buffer, int rowLen, int* readOff, int* readLen,
                                    uint32_t* corrupt, int64_t* rowPos, int originOff,
                                    int originLen, bool eof, const char* fileName) {
  return validateRow(buffer, rowLen, readOff, readLen, corrupt, rowPos, originOff, originLen,
                     eof, fileName, 2 * rowLen);
}

int RQHistoryRowReader::validateRow(char* buffer, int rowLen, int* readOff, int* readLen,
                                    uint32_t* corrupt, int64_t* rowPos, int originOff,
                                    int originLen, bool eof, const char* fileName, int filled) {
  const int twoL = 2 * rowLen;
  // Before the end every byte of the buffer is the file's; at the end only `filled` are.
  const int real = eof ? (filled < twoL ? filled : twoL) : twoL;
  bool current = real >= rowLen && isCurrRowValid(buffer, rowLen, originOff, originLen);
  bool next = true;
  int limit = rowLen;
  if (!eof) {
    next = isNextRowValid(buffer + rowLen);
    limit = rowLen + kRowHeadLength;
  }
  if (current && next) {
    *readOff = rowLen;
    *readLen = rowLen;
    return RQX_Success;
  }
  RQ_TRACE_ALWAYS(
      "History file %s corruption found at file position %08lX. EndOfFileReached = %i, "
      "CurrRowValid = %i, NextRowValid = %i.",
      fileName, static_cast<long>(*rowPos), eof ? 1 : 0, current ? 1 : 0, next ? 1 : 0);
  RQ_DUMP(RQ_TRC_ERR, "Corrupted row: ", buffer, static_cast<size_t>(twoL));

  for (int i = 1; i < limit; ++i) {
    bool found;
    if (eof) {
      if (i + rowLen > real) break;
      found = isCurrRowValid(buffer + i, rowLen, originOff, originLen);
    } else {
      if (i + kRowHeadLength > twoL) break;
      found = isNextRowValid(buffer + i);
    }
    if (!found) continue;
    memmove(buffer, buffer + i, static_cast<size_t>(twoL - i));
    memset(buffer + twoL - i, 0, static_cast<size_t>(i));
    *readOff = twoL - i;
    *readLen = i;
    *rowPos += i;
    RQ_TRACE_ALWAYS(
        "RECOVERED after corruption. File %s, position %08lX. Corrupted row length =%i.",
        fileName, static_cast<long>(*rowPos), i);
    if (eof) return RQX_Success;  // checked whole: delivered, not counted
    *corrupt += 1;
    return RQX_RowSkipped;
  }
  *corrupt += 1;
  if (eof) {
    RQ_TRACE_ALWAYS("RECOVERED after corruption by reaching end of file %s.", fileName);
    return RQX_RowSkipped;
  }
  return kRowNoRealign;
}

RQX_Status RQHistoryRowReader::streamSeamFailed(const char* fileName) {
  int err = errno;
  slot2InBlock_ = nullptr;
  nextKnown_ = false;
  readFailed = true;
  RQ_TRACE(RQ_TRC_ERR,
           "History file <%s> read error - %d, expected %d bytes, read %d bytes, retries = %i.",
           fileName, err, readLength, 0, 0);
  return RQX_HistoryIOError;
}

RQX_Status RQHistoryRowReader::readAheadLoop(char* buffer, int fd, const char* fileName) {
  kept_ = Kept();  // reading began without startAt
  // A reader that stopped stays stopped: going on would read out of step.
  if (readFailed) return RQX_HistoryIOError;
  if (stoppedEarly) return RQX_EndOfData;
  const int L = rowLength;
  int retries = 0;
  int v = RQX_Success;
  for (;;) {
    if (endOfFileReached) return RQX_EndOfData;
    // The row moving to the first slot may have been checked whole already, in the block.
    bool currentKnown = false, currentValid = false;
    if (readLength == L && v == RQX_Success) {
      // From the block when the second slot was left unfilled (the slots do not overlap).
      rqCopySmall(buffer, slot2InBlock_ != nullptr ? slot2InBlock_ : buffer + L,
                  static_cast<size_t>(L));
      rowFilePos += L;
      currentKnown = nextKnown_;
      currentValid = nextValid_;
    }
    slot2InBlock_ = nullptr;
    nextKnown_ = false;
    const char* nextInBlock = nullptr;  // the second slot's bytes in the block, not yet copied
    size_t want = static_cast<size_t>(readLength);
    if (readLimit >= 0 && bytesRead + readLength > readLimit)
      want = readLimit > bytesRead ? static_cast<size_t>(readLimit - bytesRead) : 0;
    ssize_t n;
    if (fd == historyStream && want > 0 && readAhead_.end - readAhead_.begin >= want &&
        readAhead_.end <= readAhead_.capacity) {
      // The common case, served from the block without a call. A whole next row is left in
      // the block until it is needed: usually it goes straight to the first slot.
      const char* from = readAhead_.block + readAhead_.begin;
      if (!rqFileReadSeam()) {
        n = -1;
      } else {
        if (readOffset == L && want == static_cast<size_t>(L))
          nextInBlock = from;
        else
          rqCopySmall(buffer + readOffset, from, want);
        readAhead_.begin += want;
        n = static_cast<ssize_t>(want);
      }
    } else {
      n = want == 0 ? 0
                    : rqFileReadAhead(fd, fd == historyStream ? &readAhead_ : nullptr,
                                      buffer + readOffset, want);
    }
    int err = n < 0 ? errno : 0;  // before any trace call can change it
    int count = n < 0 ? 0 : static_cast<int>(n);
    bytesRead += count;
    if (traceDetail_)
      RQ_TRACE_ALWAYS(
          "History file <%s> read performed, expected %d bytes, read %d bytes, "
          "EndOfFileReached = %i",
          fileName, readLength, count, endOfFileReached ? 1 : 0);
    if (n < 0) {
      RQ_TRACE(RQ_TRC_ERR,
               "History file <%s> read error - %d, expected %d bytes, read %d bytes, retries = %i.",
               fileName, err, readLength, count, retries);
      readFailed = true;
      return RQX_HistoryIOError;
    }
    if (count < readLength) {
      endOfFileReached = true;
      // Never look at what an earlier row left in the unfilled part.
      memset(buffer + readOffset + count, 0, static_cast<size_t>(readLength - count));
      if (bytesRead == startOffset) return RQX_EndOfData;
      if (bytesRead - startOffset < L) {
        corruptRows += 1;
        RQ_TRACE(RQ_TRC_ERR,
                 "History file <%s> error - the only row is truncated, expected %d bytes, read "
                 "%d bytes",
                 fileName, readLength, count);
        return RQX_EndOfData;
      }
    }
    int filled = readOffset + count;
    if (!endOfFileReached &&
        (currentKnown ? currentValid : isCurrRowValid(buffer, L, originOffset, originLength))) {
      // validateRow's first step without the call. The next row is checked in the block it
      // was copied from (bytes just stored in the slot are slow to load again): its head now,
      // the whole row for the next call.
      bool nextHead;
      bool nextWhole = false;
      if (nextInBlock != nullptr) {
        // Silent: a row that fails is checked again, with its traces, when it is current.
        nextWhole = rowValid(nextInBlock, L, originOffset, originLength, false);
        nextHead = nextWhole || isNextRowValid(nextInBlock);
      } else {
        nextHead = isNextRowValid(buffer + L);
      }
      if (nextHead) {
        readOffset = L;
        readLength = L;
        nextKnown_ = nextWhole;  // only a pass is taken over
        nextValid_ = nextWhole;
        slot2InBlock_ = nextInBlock;
        return RQX_Success;
      }
    }
    // The realignment works on the whole buffer.
    if (nextInBlock != nullptr) rqCopySmall(buffer + L, nextInBlock, static_cast<size_t>(L));
    v = validateRow(buffer, L, &readOffset, &readLength, &corruptRows, &rowFilePos, originOffset,
                    originLength, endOfFileReached, fileName, filled);
    if (v == RQX_RowSkipped) {
      retries += 1;
      if (retries - 1 > 10) {
        RQ_TRACE(RQ_TRC_ERR,
                 "History file <%s> corruption recovery failed. More than %i invalid sequential "
                 "rows detected. Unknown number of records dropped.",
                 fileName, retries);
        stoppedEarly = !endOfFileReached;
        resumeFrom = rowFilePos;  // the last realignment found a row head here
        return RQX_EndOfData;
      }
      continue;
    }
    if (v == kRowNoRealign) {
      RQ_TRACE(RQ_TRC_ERR,
               "History file <%s> corruption recovery failed, retries = %i. Unknown number of "
               "records dropped.",
               fileName, retries);
      stoppedEarly = true;
      // No row head starts at the positions the scan tested.
      resumeFrom = rowFilePos + (L + kRowHeadLength < 2 * L - kRowHeadLength + 1
                                     ? L + kRowHeadLength
                                     : 2 * L - kRowHeadLength + 1);
      if (resumeFrom > bytesRead) resumeFrom = bytesRead;
      return RQX_EndOfData;
    }
    if (endOfFileReached && count % L != 0) {
      corruptRows += 1;
      RQ_TRACE(RQ_TRC_ERR,
               "History file <%s> error - last row is truncated, expected %d bytes, read %d "
               "bytes, retries = %i.",
               fileName, readLength, count, retries);
    }
    return RQX_Success;
  }
}
