// Row reader: field rules, and reading files with damage made by the history writer, whose
// manifest says what a correct reader delivers.
#include "history/rq_history_row_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "histwriter.h"
#include "history/file_ops.h"
#include "tests/support/trace_capture.h"

namespace hw = histwriter;
using Kind = hw::ReaderEvent::Kind;

namespace {

// Copies the integer's bytes as they lie in memory, so the result has this machine's byte order
// and is four bytes long whatever they hold; a zero byte does not end the string, because the
// length is given.
std::string int32Bytes(int32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); }

// Each rule is tried on both sides of its limits, through pointers to the reader's static checks.
// For TMZDIFF the range alone does not decide: 100 lies between -50400 and 43200 and is still
// refused, while the accepted values are whole multiples of 900. -51300 is such a multiple too
// (-57 * 900), but falls below the range.
TEST(RowRules, FieldChecks) {
  struct IntCase {
    bool (*check)(int);
    int value;
    bool valid;
  } ints[] = {
      {RQHistoryRowReader::isTmzdiffValid, -50400, true},
      {RQHistoryRowReader::isTmzdiffValid, 43200, true},
      {RQHistoryRowReader::isTmzdiffValid, -3600, true},
      {RQHistoryRowReader::isTmzdiffValid, 0, true},
      {RQHistoryRowReader::isTmzdiffValid, 43201, false},
      {RQHistoryRowReader::isTmzdiffValid, 100, false},
      {RQHistoryRowReader::isTmzdiffValid, -50401, false},
      {RQHistoryRowReader::isTmzdiffValid, -51300, false},
      {RQHistoryRowReader::isSamplesValid, 0, false},
      {RQHistoryRowReader::isSamplesValid, 1, true},
      {RQHistoryRowReader::isSamplesValid, 1000000, true},
      {RQHistoryRowReader::isSamplesValid, 1000001, false},
      {RQHistoryRowReader::isIntervalValid, -1, false},
      {RQHistoryRowReader::isIntervalValid, 0, true},
      {RQHistoryRowReader::isIntervalValid, 86400, true},
      {RQHistoryRowReader::isIntervalValid, 86401, false},
  };
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.valid, c.check(c.value));
  }
  // Every text here is 16 characters long, the length digitRule checks further down. The refused
  // ones fail in one place each: a first digit above 1, a letter in the middle, a blank at the
  // very end.
  struct TextCase {
    const char* text;
    bool valid;
  } times[] = {{"0991231235959000", true},
               {"1260101000000123", true},
               {"2260101000000000", false},
               {"126010100A000000", false},
               {"126010100000000 ", false}};
  for (const TextCase& c : times) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.valid, RQHistoryRowReader::isWriteTimeValid(c.text));
  }
  // The bytes are a std::string because one case contains NULs; built from a bare literal it would
  // end at the first of them, so that case passes its length of 12. "\x7f" and "1" are separate
  // literals since a hex escape takes in every hex digit that follows. The two bytes above 0x7F
  // pass: the check judges bytes, not characters.
  struct NodeCase {
    std::string bytes;
    bool valid;
  } nodes[] = {{"NODE01      ", true},
               {std::string("NODE01\0\0\0\0\0\0", 12), false},
               {"NODE\x7f" "1", false},
               {"N\xc3\xa9UD", true},
               {"NO\tDE", false}};
  for (const NodeCase& c : nodes) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(c.valid,
              RQHistoryRowReader::isPrintable(c.bytes.data(), static_cast<int>(c.bytes.size())));
  }
  // Twenty bytes, a TMZDIFF followed by a write time, are enough for isNextRowValid. The second
  // head keeps the same time and changes the integer to 450, which is within the range but half of
  // 900, so the refusal comes from TMZDIFF.
  std::string head = int32Bytes(-3600) + "1260101000000000";
  EXPECT_TRUE(RQHistoryRowReader::isNextRowValid(head.data()));
  head = int32Bytes(450) + "1260101000000000";
  EXPECT_FALSE(RQHistoryRowReader::isNextRowValid(head.data()));
}

// The checks look at eight bytes at a time; each must still judge every byte by the rule.
TEST(RowRules, EveryByteValueAtEveryPlace) {
  // The plain rule, one byte at a time, against which the reader's result is compared. It needs at
  // least 16 characters. A byte of 0x80 or more fails whether char is signed or not: it is either
  // below '0' or above '9'.
  auto digitRule = [](const std::string& t) {
    if (t[0] != '0' && t[0] != '1') return false;
    for (size_t i = 1; i < 16; ++i)
      if (t[i] < '0' || t[i] > '9') return false;
    return true;
  };
  // The cast to unsigned char matters: where char is signed, 0x80 to 0xFF would be negative, count
  // as less than 0x20 and be refused, though the rule accepts them.
  auto printRule = [](const std::string& s) {
    for (char ch : s) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
  };
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    // The base text is valid, so the byte put in at this place decides the result alone. Place 0
    // has a narrower rule than the other fifteen: '2' is refused there and accepted elsewhere.
    for (size_t at = 0; at < 16; ++at) {
      std::string t = "1260101000000999";
      t[at] = static_cast<char>(b);
      ASSERT_EQ(digitRule(t), RQHistoryRowReader::isWriteTimeValid(t.data())) << at;
    }
    // The lengths lie around the eight-byte step: less than one step (1, 7), exactly one (8), one
    // and a rest (9, 12) and four whole steps (32). A bad byte in the rest must be found as surely
    // as one in a full step.
    for (size_t len : {1u, 7u, 8u, 9u, 12u, 32u}) {
      for (size_t at = 0; at < len; ++at) {
        // The filler '~' is 0x7E, the accepted value right below the refused 0x7F, so a check that
        // let one byte's arithmetic spill into its neighbour would have no slack here.
        std::string s(len, '~');
        s[at] = static_cast<char>(b);
        ASSERT_EQ(printRule(s), RQHistoryRowReader::isPrintable(s.data(), static_cast<int>(len)))
            << len << " " << at;
      }
    }
  }
  // Mixed bytes, several bad ones at once, near the edges of the ranges.
  const unsigned char edges[] = {0x00, 0x1F, 0x20, 0x2F, 0x30, 0x39, 0x3A, 0x3F,
                                 0x7E, 0x7F, 0x80, 0x9F, 0xA0, 0xB5, 0xFF};
  // A fixed start makes each run produce the same texts, so a failure can be repeated. The
  // multiplication is meant to wrap, which is well defined for an unsigned type.
  uint64_t seed = 7;
  for (int round = 0; round < 20000; ++round) {
    std::string t(16, '0'), s(32, ' ');
    for (char& c : t) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      // The choices are drawn from the upper bits of the state, as the low bits of such a
      // generator repeat after short periods. About one byte in four comes from edges, the others
      // are digits.
      c = static_cast<char>((seed >> 33) % 4 == 0 ? edges[(seed >> 40) % sizeof edges]
                                                  : '0' + (seed >> 45) % 10);
    }
    for (char& c : s) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      // Edge bytes are rarer here, one in eight, and three of the fifteen are refused (0x00, 0x1F,
      // 0x7F). A byte is thus bad about once in 40, and of the 32-byte strings a little under half
      // should pass, so both answers are well exercised.
      c = static_cast<char>((seed >> 33) % 8 == 0 ? edges[(seed >> 40) % sizeof edges]
                                                  : 'A' + (seed >> 45) % 26);
    }
    ASSERT_EQ(digitRule(t), RQHistoryRowReader::isWriteTimeValid(t.data())) << t;
    ASSERT_EQ(printRule(s), RQHistoryRowReader::isPrintable(s.data(), 32)) << s;
  }
}

hw::TableSpec table() {
  return hw::hostTable("ZTSTTAB", "ZAPP", "Test_Object",
                       {hw::UserColumn{"ROWID", "char", 12, "Row_Id"},
                        hw::UserColumn{"VALUE", "int", 4, "Value"}},
                       32);
}

struct Scenario {
  const char* name;
  size_t rows;
  std::vector<hw::Damage> damage;
};

// What one pass over a file yields, in a form that can be held against the manifest. RQX_EndOfData
// in last does not by itself mean the whole file was read: a reader that gave up on damage returns
// it too, and stoppedEarly tells the two apart.
struct ReadResult {
  std::vector<std::pair<int64_t, std::string>> rows;  // file position, bytes
  RQX_Status last = RQX_Success;
  uint32_t corruptRows = 0;
  bool stoppedEarly = false;
};

ReadResult readAll(const hw::TableSpec& t, const std::string& path) {
  ReadResult r;
  const int L = t.rowLength();
  int o = t.find("ORIGINNODE");
  // Room for two rows, since the reader holds the next row behind the current one. The buffer is
  // declared before the reader that keeps using it, so it is destroyed after it.
  std::vector<char> buffer(2 * static_cast<size_t>(L));
  RQHistoryRowReader reader;
  // A table without ORIGINNODE gets offset and length 0.
  reader.setLayout(buffer.data(), L, o >= 0 ? t.columns[o].offset : 0,
                   o >= 0 ? t.columns[o].length : 0);
  int err = 0;
  // A function that returns a value cannot use ASSERT_EQ. After a failed open the first read
  // returns RQX_HistoryIOError, as MissingFile shows, so the loop ends without rows.
  EXPECT_EQ(RQX_Success, reader.openFile(path.c_str(), &err));
  // Bounded: a reader can never deliver more rows than the file has bytes for.
  for (size_t guard = 0; guard < 100000; ++guard) {
    r.last = reader.readHistoryFile();
    if (r.last != RQX_Success) break;
    // The row is copied because the next read reuses the buffer; its position is taken in the same
    // turn for the same reason.
    r.rows.emplace_back(reader.rowFilePos, std::string(buffer.data(), L));
  }
  EXPECT_EQ(r.last, reader.readHistoryFile()) << "a finished reader must stay finished";
  // Taken after the extra read above, so a finished reader that went on counting would no longer
  // agree with the manifest.
  r.corruptRows = reader.corruptRows;
  r.stoppedEarly = reader.stoppedEarly;
  EXPECT_EQ(RQX_Success, reader.closeFile());
  return r;
}

TEST(RowReader, FilesFromTheHistoryWriter) {
  const hw::TableSpec t = table();
  const size_t L = static_cast<size_t>(t.rowLength());
  std::vector<hw::Damage> twelveBad, nulOrigin;
  // Rows 10 to 23, fourteen in succession, get SAMPLES 0, one below the smallest value
  // isSamplesValid accepts.
  for (long k = 10; k < 24; ++k) twelveBad.push_back(hw::Damage::badInt(k, hw::Field::Samples, 0));
  nulOrigin.push_back(hw::Damage::badText(3, hw::Field::OriginNode, ""));
  // Damage names rows from 0, so garbage(1, 10) puts its bytes behind the second row, and -1 puts
  // them before the first. A third argument of 0 fills with zero bytes.
  const Scenario scenarios[] = {
      {"empty file", 0, {}},
      {"one row", 1, {}},
      {"two rows", 2, {}},
      {"1.5 rows", 2, {hw::Damage::truncateTail(L / 2)}},
      {"half a row", 1, {hw::Damage::truncateTail(L / 2)}},
      {"second row's time starts with 2", 2,
       {hw::Damage::badText(1, hw::Field::WriteTime, "2260101000000000")}},
      {"10 garbage bytes after row 2", 50, {hw::Damage::garbage(1, 10)}},
      {"19 garbage bytes", 30, {hw::Damage::garbage(5, 19)}},
      {"20 garbage bytes", 30, {hw::Damage::garbage(5, 20)}},
      {"random garbage", 30, {hw::Damage::randomGarbage(7, 33, 99)}},
      {"garbage at the start", 10, {hw::Damage::garbage(-1, 7)}},
      {"torn at 30 bytes", 20, {hw::Damage::tear(5, 30)}},
      {"torn at 10 bytes", 20, {hw::Damage::tear(5, 10)}},
      {"zero block", 40, {hw::Damage::garbage(10, 4096, 0)}},
      {"bad SAMPLES run", 40, twelveBad},
      {"bad TMZDIFF", 10, {hw::Damage::badInt(4, hw::Field::Tmzdiff, 100)}},
      {"NUL-padded ORIGINNODE", 10, nulOrigin},
      {"bad INTERVAL in the last row", 6, {hw::Damage::badInt(5, hw::Field::Interval, -1)}},
      {"partial last row after damage", 12,
       {hw::Damage::garbage(3, 5), hw::Damage::truncateTail(L - 9)}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    hw::RowGen g;
    g.count = s.rows;
    std::vector<hw::Row> rows = hw::generateRows(t, g);
    hw::Manifest m;
    std::string err;
    ASSERT_TRUE(hw::writeHistory(dir.path(), t, rows, s.damage, &m, &err)) << err;

    // Created after the file is written and anew for each scenario, so the counts below cover this
    // one reading.
    TraceCapture cap;
    ReadResult r = readAll(t, m.dataPath);
    EXPECT_EQ(RQX_EndOfData, r.last);
    // This must end the test on a mismatch, because the loop uses the index of a delivered row to
    // look into the manifest.
    ASSERT_EQ(m.delivered.size(), r.rows.size());
    for (size_t i = 0; i < r.rows.size(); ++i) {
      const hw::Delivery& d = m.delivered[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(static_cast<int64_t>(d.offset), r.rows[i].first);
      // An entry with an index and no bytes stands for the generated row unchanged; otherwise the
      // entry carries the expected bytes itself. The index is tested first, since a negative one
      // would turn into a huge position.
      const std::string& want =
          d.index >= 0 && d.bytes.empty() ? rows[static_cast<size_t>(d.index)].bytes : d.bytes;
      EXPECT_TRUE(want == r.rows[i].second);
    }
    EXPECT_EQ(m.corruptRows, r.corruptRows);
    EXPECT_EQ(m.stoppedEarly, r.stoppedEarly);
    EXPECT_EQ(m.count(Kind::CorruptionFound), cap.count("corruption found at file position"));
    // The full stop and "File" belong to the search text: without them it would also match the
    // line about recovering by reaching the end of the file, which is counted separately.
    EXPECT_EQ(m.count(Kind::Recovered), cap.count("RECOVERED after corruption. File"));
    EXPECT_EQ(m.count(Kind::RecoveredAtEnd),
              cap.count("RECOVERED after corruption by reaching end of file"));
    EXPECT_EQ(m.count(Kind::RecoveryFailed), cap.count("corruption recovery failed, retries"));
    EXPECT_EQ(m.count(Kind::TooManyRealignments), cap.count("invalid sequential rows detected"));
    EXPECT_EQ(m.count(Kind::LastRowTruncated), cap.count("last row is truncated"));
    EXPECT_EQ(m.count(Kind::OnlyRowTruncated), cap.count("the only row is truncated"));
  }
}

TEST(RowReader, TenGarbageBytesDropTheRowBeforeThem) {
  // The case worked through by hand: row 2 goes with the garbage, rows 3.. stay in step.
  const hw::TableSpec t = table();
  const int L = t.rowLength();
  TempDir dir;
  hw::RowGen g;
  g.count = 50;
  std::vector<hw::Row> rows = hw::generateRows(t, g);
  hw::Manifest m;
  std::string err;
  ASSERT_TRUE(hw::writeHistory(dir.path(), t, rows, {hw::Damage::garbage(1, 10)}, &m, &err));
  TraceCapture cap;
  ReadResult r = readAll(t, m.dataPath);
  ASSERT_EQ(49u, r.rows.size());
  EXPECT_EQ(rows[0].bytes, r.rows[0].second);
  // From the second delivery on the numbering is shifted by one: delivered row 1 is generated row
  // 2, and delivered row 48 is generated row 49.
  for (size_t i = 1; i < r.rows.size(); ++i) EXPECT_TRUE(rows[i + 1].bytes == r.rows[i].second);
  EXPECT_EQ(1u, r.corruptRows);
  EXPECT_EQ(1u, cap.count("corruption found at file position"));
  // The dropped stretch is measured from the start of the lost row to the next good one: L bytes
  // of row and 10 of garbage.
  EXPECT_EQ(1u, cap.count("Corrupted row length =" + std::to_string(L + 10) + "."));
  EXPECT_FALSE(r.stoppedEarly);
}

TEST(RowReader, UnrecoverableCorruptionIsFlaggedNotEndOfFile) {
  const hw::TableSpec t = table();
  TempDir dir;
  hw::RowGen g;
  g.count = 40;
  std::vector<hw::Row> rows = hw::generateRows(t, g);
  hw::Manifest m;
  std::string err;
  ASSERT_TRUE(
      hw::writeHistory(dir.path(), t, rows, {hw::Damage::garbage(10, 4096, 0)}, &m, &err));
  // Checks the writer's own account first: if the damage could be recovered from, the expectations
  // below would not apply.
  ASSERT_TRUE(m.stoppedEarly);
  TraceCapture cap;
  ReadResult r = readAll(t, m.dataPath);
  EXPECT_TRUE(r.stoppedEarly);
  EXPECT_EQ(10u, r.rows.size());  // rows 0..9; row 10 goes with the zero block
  EXPECT_TRUE(
      cap.contains("corruption recovery failed, retries = 0. Unknown number of records dropped."));
}

TEST(RowReader, ReadErrorIsReportedAndSticks) {
  TempDir dir;
  const hw::TableSpec t = table();
  const int L = t.rowLength();
  std::vector<char> buffer(2 * static_cast<size_t>(L));
  RQHistoryRowReader reader;
  reader.setLayout(buffer.data(), L, 0, 0);
  int err = 0;
  // A directory opens for reading, and every read of it fails.
  ASSERT_EQ(RQX_Success, reader.openFile(dir.path().c_str(), &err));
  TraceCapture cap;
  EXPECT_EQ(RQX_HistoryIOError, reader.readHistoryFile());
  EXPECT_EQ(RQX_HistoryIOError, reader.readHistoryFile());
  EXPECT_TRUE(cap.contains("read error - " + std::to_string(EISDIR)));
  EXPECT_EQ(RQX_Success, reader.closeFile());

  // An injected read failure in the middle of a good file.
  hw::RowGen g;
  g.count = 5;
  hw::Manifest m;
  std::string e;
  ASSERT_TRUE(hw::writeHistory(dir.path(), t, hw::generateRows(t, g), {}, &m, &e));
  // The same reader is opened again after its error. The successful read that follows shows that a
  // new opening clears the state that made the error stick.
  ASSERT_EQ(RQX_Success, reader.openFile(m.dataPath.c_str(), &err));
  EXPECT_EQ(RQX_Success, reader.readHistoryFile());
  // Fails the very next read and no later one. The fault strikes even if the bytes are already in
  // the read-ahead block, because each row taken from the block passes through the same seam.
  rqTestFailFileOp(RQFileOp::Read, 0, 1, EIO);
  EXPECT_EQ(RQX_HistoryIOError, reader.readHistoryFile());
  rqTestClearFileFaults();
  // The fault is gone by now, so this error comes from the state the reader kept, not from another
  // failing read.
  EXPECT_EQ(RQX_HistoryIOError, reader.readHistoryFile());
}

TEST(RowReader, MissingFile) {
  RQHistoryRowReader reader;
  std::vector<char> buffer(64);
  reader.setLayout(buffer.data(), 32, 0, 0);
  int err = 0;
  EXPECT_EQ(RQX_HistoryFileNotfound, reader.openFile("/nonexistent/ZTAB", &err));
  EXPECT_EQ(ENOENT, err);
  // Reading after a failed open is an error and not RQX_EndOfData, so a missing file cannot pass
  // for an empty one.
  EXPECT_EQ(RQX_HistoryIOError, reader.readHistoryFile());
}

TEST(RowReader, ReadsThroughAnAttachedDescriptor) {
  const hw::TableSpec t = table();
  const int L = t.rowLength();
  TempDir dir;
  hw::RowGen g;
  g.count = 3;
  hw::Manifest m;
  std::string e;
  std::vector<hw::Row> rows = hw::generateRows(t, g);
  ASSERT_TRUE(hw::writeHistory(dir.path(), t, rows, {}, &m, &e));
  int fd = open(m.dataPath.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<char> buffer(2 * static_cast<size_t>(L));
  {
    // The inner block destroys the reader before the descriptor is closed below. Had its
    // destructor closed the descriptor, that close would return -1.
    RQHistoryRowReader reader;
    reader.setLayout(buffer.data(), L, 0, 0);
    reader.attach(fd, "copy");
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(RQX_Success, reader.readHistoryFile());
      EXPECT_EQ(rows[static_cast<size_t>(i)].bytes, std::string(buffer.data(), L));
    }
    EXPECT_EQ(RQX_EndOfData, reader.readHistoryFile());
  }
  EXPECT_EQ(0, close(fd));  // the reader left the caller's descriptor open
}

}  // namespace

TEST(RowReader, NoRowTakesBytesFromBeyondTheEndOfTheFile) {
  // Garbage, then a row cut just before its last two bytes (the high bytes of INTERVAL,
  // zero in the row): a realignment at the end must not complete the row with zero fill.
  const hw::TableSpec t = table();
  const int L = t.rowLength();
  TempDir dir;
  hw::RowGen g;
  g.count = 1;
  std::vector<hw::Row> rows = hw::generateRows(t, g);
  // The case depends on this: with zeros at the end, a cut row filled up with zeros would equal
  // the real one and pass every field check.
  ASSERT_EQ(rows[0].bytes.substr(static_cast<size_t>(L) - 2), std::string(2, '\0'));
  std::string path = dir.file("CUT"), err;
  // The file has 3 + L - 2 = L + 1 bytes, enough for one full row read from the start. Skipping
  // the three garbage bytes leaves L - 2, two short of a row.
  std::string bytes = "XYZ" + rows[0].bytes.substr(0, static_cast<size_t>(L) - 2);
  ASSERT_TRUE(hw::writeFile(path, bytes, &err)) << err;
  TraceCapture cap;
  ReadResult r = readAll(t, path);
  // No manifest exists for a file written by hand, so the results are spelled out: nothing
  // delivered, one corruption counted, and the search ended by the end of the file.
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(1u, r.corruptRows);
  EXPECT_TRUE(cap.contains("RECOVERED after corruption by reaching end of file"));
}
