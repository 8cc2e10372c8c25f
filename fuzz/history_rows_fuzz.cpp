// The row reader over arbitrary file bytes: the first two bytes choose the row length and the
// ORIGINNODE place, the rest is the data file. Every row delivered passes the row checks and
// lies inside the file, rows come in file order without overlap, and the reader ends; then
// once more from an offset, as the next pass of an export opens the file again.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "history/rq_history_row_reader.h"
#include "fuzz/history_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = hfuzz::scratch() + "/rows.dat";
  if (size < 2) return 0;
  const int rowLength = kMinRowLength + data[0] % 100;
  int originOffset = 0, originLength = 0;
  if (data[1] & 1) {
    int room = rowLength - 8 - kRowHeadLength;
    originLength = room > 0 ? 1 + (data[1] >> 1) % room : 0;
    originOffset = kRowHeadLength;
  }
  const uint8_t* file = data + 2;
  size_t fileSize = size - 2;
  if (!hfuzz::writeFile(path, file, fileSize)) return 0;

  std::vector<char> buffer(2 * static_cast<size_t>(rowLength));
  RQHistoryRowReader r;
  r.setLayout(buffer.data(), rowLength, originOffset, originLength);
  int err = 0;
  if (r.openFile(path.c_str(), &err) != RQX_Success) return 0;
  // Reads to the end: every row passes the checks, lies inside the file at or after `from`,
  // rows come in file order without overlap. Returns where the last row ended.
  auto readToEnd = [&](int64_t from) {
    int64_t lastEnd = from;
    for (size_t n = 0; n <= fileSize; ++n) {
      if (r.readHistoryFile() != RQX_Success) break;
      if (!RQHistoryRowReader::isCurrRowValid(buffer.data(), rowLength, originOffset,
                                              originLength))
        __builtin_trap();
      int64_t at = r.rowFilePos;
      if (at < lastEnd || at + rowLength > static_cast<int64_t>(fileSize)) __builtin_trap();
      if (memcmp(buffer.data(), file + at, static_cast<size_t>(rowLength)) != 0) __builtin_trap();
      lastEnd = at + rowLength;
    }
    r.closeFile();
    return lastEnd;
  };
  int64_t lastEnd = readToEnd(0);

  // The next opening goes on where a pass would, from a row it delivered or any offset, with
  // the bytes the block still holds: the same checks, from there on.
  int64_t from = 0;
  if (fileSize > 0) from = static_cast<int64_t>(data[0]) * 131 % static_cast<int64_t>(fileSize);
  if (lastEnd > rowLength && (data[1] & 2)) from = lastEnd - rowLength;
  if (r.openFile(path.c_str(), &err) != RQX_Success) return 0;
  if (r.startAt(from, static_cast<int64_t>(fileSize)) != RQX_Success) __builtin_trap();
  readToEnd(from);
  return 0;
}
