// Row reader over its read-ahead block: on random damage (fixed seeds) it delivers what the
// history writer's manifest says, with and without the block, including files of several
// blocks with damage where one block ends and the next begins.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/rq_storage.h"
#include "history/file_ops.h"
#include "history/rq_history_row_reader.h"
#include "histwriter.h"
#include "tests/support/trace_capture.h"

namespace hw = histwriter;
using Kind = hw::ReaderEvent::Kind;

namespace {

struct ReadResult {
  std::vector<std::pair<int64_t, std::string>> rows;  // file position, bytes
  RQX_Status last = RQX_Success;
  uint32_t corruptRows = 0;
  bool stoppedEarly = false;
  bool readAhead = false;
  std::vector<std::string> trace;
};

int originOffsetOf(const hw::TableSpec& t) {
  int o = t.find("ORIGINNODE");
  return o >= 0 ? t.columns[static_cast<size_t>(o)].offset : 0;
}
int originLengthOf(const hw::TableSpec& t) {
  int o = t.find("ORIGINNODE");
  return o >= 0 ? t.columns[static_cast<size_t>(o)].length : 0;
}

// Reads the whole file; `plain` takes the storage of the read-ahead block away. `streaming`
// reads without the per-read trace lines, which keep every row on the long way.
ReadResult readAll(const hw::TableSpec& t, const std::string& path, bool plain,
                   bool streaming = false) {
  ReadResult r;
  const int L = t.rowLength();
  std::vector<char> buffer(2 * static_cast<size_t>(L));
  RQHistoryRowReader reader;
  reader.setLayout(buffer.data(), L, originOffsetOf(t), originLengthOf(t));
  // Every line of the reader, the per-read ones too unless streaming.
  TraceCapture cap(streaming ? "*=0x80,zwxhrow=0xFE" : "*=0x80,zwxhrow=0xFF");
  int err = 0;
  if (plain) rqTestFailMalloc(0, 1);
  RQX_Status opened = reader.openFile(path.c_str(), &err);
  if (plain) rqTestFailMalloc(0, 0);
  EXPECT_EQ(RQX_Success, opened);
  r.readAhead = reader.readAheadActive();
  for (size_t guard = 0; guard < 1000000; ++guard) {
    r.last = reader.readHistoryFile();
    if (r.last != RQX_Success) break;
    r.rows.emplace_back(reader.rowFilePos, std::string(buffer.data(), static_cast<size_t>(L)));
  }
  EXPECT_EQ(r.last, reader.readHistoryFile()) << "a finished reader must stay finished";
  r.corruptRows = reader.corruptRows;
  r.stoppedEarly = reader.stoppedEarly;
  EXPECT_EQ(RQX_Success, reader.closeFile());
  EXPECT_FALSE(reader.readAheadActive());
  r.trace = cap.lines();
  return r;
}

size_t countLines(const std::vector<std::string>& lines, const std::string& part) {
  size_t n = 0;
  for (const std::string& l : lines)
    if (l.find(part) != std::string::npos) n++;
  return n;
}

void expectManifest(const hw::Manifest& m, const std::vector<hw::Row>& rows, const ReadResult& r) {
  EXPECT_EQ(RQX_EndOfData, r.last);
  ASSERT_EQ(m.delivered.size(), r.rows.size());
  for (size_t i = 0; i < r.rows.size(); ++i) {
    const hw::Delivery& d = m.delivered[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<int64_t>(d.offset), r.rows[i].first);
    const std::string& want =
        d.index >= 0 && d.bytes.empty() ? rows[static_cast<size_t>(d.index)].bytes : d.bytes;
    EXPECT_TRUE(want == r.rows[i].second);
  }
  EXPECT_EQ(m.corruptRows, r.corruptRows);
  EXPECT_EQ(m.stoppedEarly, r.stoppedEarly);
  EXPECT_EQ(m.count(Kind::CorruptionFound),
            countLines(r.trace, "corruption found at file position"));
  EXPECT_EQ(m.count(Kind::Recovered), countLines(r.trace, "RECOVERED after corruption. File"));
  EXPECT_EQ(m.count(Kind::RecoveredAtEnd),
            countLines(r.trace, "RECOVERED after corruption by reaching end of file"));
  EXPECT_EQ(m.count(Kind::RecoveryFailed),
            countLines(r.trace, "corruption recovery failed, retries"));
  EXPECT_EQ(m.count(Kind::TooManyRealignments),
            countLines(r.trace, "invalid sequential rows detected"));
  EXPECT_EQ(m.count(Kind::LastRowTruncated), countLines(r.trace, "last row is truncated"));
  EXPECT_EQ(m.count(Kind::OnlyRowTruncated), countLines(r.trace, "the only row is truncated"));
}

// Trace lines of the reading itself: what both ways of reading must write alike.
std::vector<std::string> readingLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.find("read row by row") == std::string::npos) out.push_back(l);
  return out;
}

struct RandomFile {
  hw::TableSpec table;
  std::vector<hw::Row> rows;
  std::vector<hw::Damage> damage;
};

// A table, its rows and damage from one seed. Every fourth file spans several read-ahead
// blocks with damage placed around a block end; a few rows are too long for the block.
RandomFile randomFile(uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&rng](long lo, long hi) {  // inclusive
    return std::uniform_int_distribution<long>(lo, hi)(rng);
  };
  RandomFile f;
  const bool large = seed % 4 == 0;
  const bool huge = seed % 50 == 7;
  std::vector<hw::UserColumn> cols;
  long ncols = pick(1, 3);
  for (long c = 0; c < ncols; ++c) {
    if (pick(0, 2) == 0)
      cols.push_back({"INT" + std::to_string(c), "int", 4, "Int" + std::to_string(c)});
    else
      cols.push_back({"TXT" + std::to_string(c), "char", static_cast<int>(pick(1, 200)),
                      "Txt" + std::to_string(c)});
  }
  if (huge) cols.push_back({"BLOB", "char", static_cast<int>(pick(33000, 70000)), "Blob"});
  static const int kOrigins[] = {0, 8, 32};
  f.table = hw::hostTable("ZRAND", "ZAPP", "Rand_Object", cols,
                          kOrigins[static_cast<size_t>(pick(0, 2))]);
  const long L = f.table.rowLength();
  const long block = static_cast<long>(kReadAheadSize);
  long count = pick(0, 60);
  if (large) count = 3 * block / L + pick(1, 40);
  if (huge) count = pick(2, 8);
  hw::RowGen g;
  g.count = static_cast<size_t>(count);
  g.seed = seed;
  g.rowsPerSample = static_cast<int>(pick(1, 3));
  g.realMillis = pick(0, 1) == 1;
  f.rows = hw::generateRows(f.table, g);
  if (count == 0) return f;

  long ndamage = pick(0, 3);
  for (long k = 0; k < ndamage; ++k) {
    long row = pick(0, count - 1);
    if (large && pick(0, 1) == 0) {
      // The row that holds a block end, or one next to it.
      long edge = block * pick(1, 3) / L;
      row = std::min(count - 1, std::max(0L, edge + pick(-1, 1)));
    }
    switch (pick(0, 6)) {
      case 0:
        f.damage.push_back(hw::Damage::garbage(
            row - pick(0, 1), static_cast<size_t>(pick(1, 2 * L + 25)), pick(0, 1) == 0 ? 'X' : 0));
        break;
      case 1:
        f.damage.push_back(hw::Damage::randomGarbage(row - pick(0, 1),
                                                     static_cast<size_t>(pick(1, 3 * L)),
                                                     static_cast<uint64_t>(pick(1, 1 << 30))));
        break;
      case 2:
        f.damage.push_back(hw::Damage::tear(row, static_cast<size_t>(pick(1, L - 1))));
        break;
      case 3: {
        static const hw::Field kFields[] = {hw::Field::Tmzdiff, hw::Field::Samples,
                                            hw::Field::Interval};
        static const int64_t kBad[] = {100, 0, -1};
        long which = pick(0, 2);
        f.damage.push_back(hw::Damage::badInt(row, kFields[which], kBad[which]));
        break;
      }
      case 4:
        if (originLengthOf(f.table) > 0 && pick(0, 1) == 0)
          f.damage.push_back(hw::Damage::badText(row, hw::Field::OriginNode, ""));
        else
          f.damage.push_back(hw::Damage::badText(row, hw::Field::WriteTime, "2260101000000000"));
        break;
      case 5: {
        std::string bytes;
        long n = pick(1, 8);
        for (long b = 0; b < n; ++b) bytes.push_back(static_cast<char>(pick(0, 255)));
        f.damage.push_back(hw::Damage::overwrite(row, static_cast<int>(pick(0, L - 1)), bytes));
        break;
      }
      default:
        f.damage.push_back(hw::Damage::truncateTail(static_cast<size_t>(pick(1, L + 5))));
        break;
    }
  }
  return f;
}

TEST(RowReaderReadAhead, RandomDamageMatchesTheManifestWithAndWithoutTheBlock) {
  TempDir dir;
  size_t multiBlock = 0, damagedMultiBlock = 0;
  for (uint64_t seed = 1; seed <= 500; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomFile f = randomFile(seed);
    hw::Manifest m;
    std::string err;
    ASSERT_TRUE(hw::writeHistory(dir.path(), f.table, f.rows, f.damage, &m, &err)) << err;
    if (m.dataSize > 2 * kReadAheadSize) {
      multiBlock++;
      if (!f.damage.empty()) damagedMultiBlock++;
    }
    ReadResult ahead = readAll(f.table, m.dataPath, false);
    EXPECT_TRUE(ahead.readAhead);
    expectManifest(m, f.rows, ahead);
    ReadResult plain = readAll(f.table, m.dataPath, true);
    EXPECT_FALSE(plain.readAhead);
    EXPECT_EQ(1u, countLines(plain.trace, "read row by row"));
    EXPECT_TRUE(ahead.rows == plain.rows);
    ReadResult streamed = readAll(f.table, m.dataPath, false, true);
    expectManifest(m, f.rows, streamed);
    EXPECT_TRUE(streamed.rows == plain.rows);
    std::vector<std::string> a = readingLines(ahead.trace), b = readingLines(plain.trace);
    EXPECT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
      if (a[i] != b[i]) {
        ADD_FAILURE() << "trace line " << i << " differs:\n" << a[i] << "\n" << b[i];
        break;
      }
    if (HasFailure()) break;  // one seed's story is enough
  }
  // The seeds cover what the block changes: files of several blocks, damaged.
  EXPECT_GE(multiBlock, 100u);
  EXPECT_GE(damagedMultiBlock, 60u);
}

TEST(RowReaderReadAhead, GarbageAcrossTheBlockEnd) {
  // Rows of 80 bytes: 65536 = 819 * 80 + 16, so the block ends 16 bytes into row 819; 100
  // garbage bytes after row 818 straddle that end.
  const hw::TableSpec t = hw::hostTable("ZEDGE", "ZAPP", "Edge_Object",
                                        {hw::UserColumn{"NAME", "char", 20, "Name"}}, 32);
  ASSERT_EQ(80, t.rowLength());
  hw::RowGen g;
  g.count = 2000;
  std::vector<hw::Row> rows = hw::generateRows(t, g);
  const std::vector<std::vector<hw::Damage>> cases = {
      {hw::Damage::garbage(818, 100)},
      {hw::Damage::tear(819, 10)},
      {hw::Damage::garbage(818, 4096, 0)},  // unrecoverable: stops early at the edge
      {hw::Damage::garbage(1637, 3), hw::Damage::truncateTail(37)},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    TempDir dir;
    hw::Manifest m;
    std::string err;
    ASSERT_TRUE(hw::writeHistory(dir.path(), t, rows, cases[c], &m, &err)) << err;
    ReadResult r = readAll(t, m.dataPath, false);
    EXPECT_TRUE(r.readAhead);
    expectManifest(m, rows, r);
    EXPECT_GE(m.corruptRows, 1u);
  }
}

TEST(RowReaderReadAhead, ReadErrorStopsAtTheSameRowAsPlainReads) {
  const hw::TableSpec t =
      hw::hostTable("ZERR", "ZAPP", "Err_Object", {hw::UserColumn{"NAME", "char", 60, "Name"}}, 32);
  const int L = t.rowLength();
  TempDir dir;
  hw::RowGen g;
  g.count = 3 * kReadAheadSize / static_cast<size_t>(L);
  hw::Manifest m;
  std::string err;
  ASSERT_TRUE(hw::writeHistory(dir.path(), t, hw::generateRows(t, g), {}, &m, &err)) << err;
  std::vector<char> buffer(2 * static_cast<size_t>(L));
  for (int skip : {0, 1, 2, 700, 1500, static_cast<int>(g.count) - 1}) {
    SCOPED_TRACE(skip);
    size_t delivered[2] = {0, 0};
    for (int plain = 0; plain < 2; ++plain) {
      RQHistoryRowReader reader;
      reader.setLayout(buffer.data(), L, originOffsetOf(t), originLengthOf(t));
      int e = 0;
      if (plain) rqTestFailMalloc(0, 1);
      ASSERT_EQ(RQX_Success, reader.openFile(m.dataPath.c_str(), &e));
      if (plain) rqTestFailMalloc(0, 0);
      EXPECT_EQ(plain == 0, reader.readAheadActive());
      rqTestFailFileOp(RQFileOp::Read, skip, 1, EIO);
      RQX_Status rc;
      while ((rc = reader.readHistoryFile()) == RQX_Success) delivered[plain]++;
      rqTestClearFileFaults();
      EXPECT_EQ(RQX_HistoryIOError, rc);
      EXPECT_EQ(RQX_HistoryIOError, reader.readHistoryFile()) << "the error sticks";
    }
    EXPECT_EQ(static_cast<size_t>(skip), delivered[0]);  // the first read fills two rows
    EXPECT_EQ(delivered[1], delivered[0]);
  }
}

TEST(RowReaderReadAhead, AttachedDescriptorIsReadWithoutTheBlock) {
  const hw::TableSpec t =
      hw::hostTable("ZATT", "ZAPP", "Att_Object", {hw::UserColumn{"NAME", "char", 20, "Name"}}, 32);
  const int L = t.rowLength();
  TempDir dir;
  hw::RowGen g;
  g.count = 10;
  hw::Manifest m;
  std::string err;
  ASSERT_TRUE(hw::writeHistory(dir.path(), t, hw::generateRows(t, g), {}, &m, &err)) << err;
  std::vector<char> buffer(2 * static_cast<size_t>(L));
  RQHistoryRowReader reader;
  reader.setLayout(buffer.data(), L, originOffsetOf(t), originLengthOf(t));
  int e = 0;
  ASSERT_EQ(RQX_Success, reader.openFile(m.dataPath.c_str(), &e));
  EXPECT_TRUE(reader.readAheadActive());
  int fd = open(m.dataPath.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  reader.attach(fd, "copy");  // closes what openFile opened
  EXPECT_FALSE(reader.readAheadActive());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(RQX_Success, reader.readHistoryFile());
  // The descriptor stands right behind the rows the reader took in (two slots filled, then
  // one row per read): nothing was read ahead of them.
  EXPECT_EQ(static_cast<off_t>(4 * L), lseek(fd, 0, SEEK_CUR));
  EXPECT_EQ(RQX_Success, reader.closeFile());
  EXPECT_EQ(0, close(fd));
}

TEST(RowReaderReadAhead, BlockReadsServeManyRowsAndTheSeamSeesEveryRowRead) {
  const hw::TableSpec t =
      hw::hostTable("ZCNT", "ZAPP", "Cnt_Object", {hw::UserColumn{"NAME", "char", 20, "Name"}}, 32);
  const int L = t.rowLength();
  TempDir dir;
  hw::RowGen g;
  g.count = 5000;
  hw::Manifest m;
  std::string err;
  ASSERT_TRUE(hw::writeHistory(dir.path(), t, hw::generateRows(t, g), {}, &m, &err)) << err;
  int fd = open(m.dataPath.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<char> block(kReadAheadSize);
  RQReadAhead ra;
  ra.block = block.data();
  ra.capacity = block.size();
  std::string all, want;
  ASSERT_TRUE(hw::readFile(m.dataPath, &want, &err));
  std::vector<char> row(static_cast<size_t>(L));
  int before = rqTestFileOpCount(RQFileOp::Read);
  ssize_t n;
  size_t calls = 0;
  while ((n = rqFileReadAhead(fd, &ra, row.data(), row.size())) > 0) {
    all.append(row.data(), static_cast<size_t>(n));
    calls++;
  }
  EXPECT_EQ(0, n);
  EXPECT_TRUE(all == want);
  EXPECT_EQ(static_cast<int>(calls + 1), rqTestFileOpCount(RQFileOp::Read) - before);
  // The descriptor went ahead by whole blocks only.
  EXPECT_EQ(static_cast<off_t>(want.size()), lseek(fd, 0, SEEK_CUR));
  // A count larger than the block goes past it, after what the block still holds.
  ASSERT_EQ(0, lseek(fd, 0, SEEK_SET));
  rqReadAheadDrop(&ra);
  ASSERT_EQ(L, rqFileReadAhead(fd, &ra, row.data(), row.size()));
  std::vector<char> big(2 * kReadAheadSize);
  ASSERT_EQ(static_cast<ssize_t>(big.size()), rqFileReadAhead(fd, &ra, big.data(), big.size()));
  EXPECT_TRUE(std::string(big.data(), big.size()) ==
              want.substr(static_cast<size_t>(L), big.size()));
  close(fd);
}

}  // namespace

TEST(RowReaderReadAhead, NextOpeningTakesWhatTheBlockStillHoldsOfTheSameFile) {
  // Passes of an export close the file, open it again and go on where the last one stopped:
  // the bytes the block read ahead are served from it, not read again. Shown by changing them
  // in the file in between (the host never does; it only appends): with the file's size
  // given, startAt serves the bytes of the last opening; without it, the file's.
  const hw::TableSpec t =
      hw::hostTable("ZKPT", "ZAPP", "Kept_Object", {hw::UserColumn{"NAME", "char", 20, "Name"}}, 32);
  const int L = t.rowLength();
  TempDir dir;
  hw::RowGen g;
  g.count = 1200;  // more than one block
  hw::Manifest m;
  std::string err;
  std::vector<hw::Row> rows = hw::generateRows(t, g);
  ASSERT_TRUE(hw::writeHistory(dir.path(), t, rows, {}, &m, &err)) << err;
  const int64_t size = static_cast<int64_t>(m.dataSize);
  const int nameAt = t.columns[static_cast<size_t>(t.find("NAME"))].offset;
  struct Case {
    const char* name;
    int64_t keptUpTo;
    int64_t offsetRow;  // where the next opening goes on
    bool fromBlock;
  } cases[] = {
      {"kept bytes of the same file", size, 12, true},
      {"no size given", -1, 12, false},
      {"file shorter than the kept bytes", 20 * L, 12, false},
      {"offset past the kept bytes", size, 1100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(hw::writeHistory(dir.path(), t, rows, {}, &m, &err)) << err;
    ASSERT_GT(size, static_cast<int64_t>(kReadAheadSize) + 100 * L);
    std::string before;
    ASSERT_TRUE(hw::readFile(m.dataPath, &before, &err)) << err;
    std::vector<char> buffer(2 * static_cast<size_t>(L));
    RQHistoryRowReader reader;
    reader.setLayout(buffer.data(), L, originOffsetOf(t), originLengthOf(t));
    int e = 0;
    ASSERT_EQ(RQX_Success, reader.openFile(m.dataPath.c_str(), &e));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(RQX_Success, reader.readHistoryFile());
    ASSERT_EQ(RQX_Success, reader.closeFile());
    // The name of every row changes in place, the inode stays.
    std::string bytes;
    ASSERT_TRUE(hw::readFile(m.dataPath, &bytes, &err)) << err;
    for (size_t r = 0; r < rows.size(); ++r) bytes[r * static_cast<size_t>(L) + nameAt] = 'Z';
    int fd = open(m.dataPath.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
    close(fd);

    ASSERT_EQ(RQX_Success, reader.openFile(m.dataPath.c_str(), &e));
    ASSERT_EQ(RQX_Success, reader.startAt(c.offsetRow * L, c.keptUpTo));
    for (int64_t r = c.offsetRow; r < static_cast<int64_t>(rows.size()); ++r) {
      SCOPED_TRACE(r);
      ASSERT_EQ(RQX_Success, reader.readHistoryFile());
      ASSERT_EQ(r * L, reader.rowFilePos);
      // Bytes in the first opening's block (the file's first kReadAheadSize) are as they were
      // when it read them; every later byte is the file's now.
      std::string want = bytes.substr(static_cast<size_t>(r * L), static_cast<size_t>(L));
      for (int64_t p = r * L; c.fromBlock && p < (r + 1) * L; ++p)
        if (p < static_cast<int64_t>(kReadAheadSize))
          want[static_cast<size_t>(p - r * L)] = before[static_cast<size_t>(p)];
      ASSERT_TRUE(want == std::string(buffer.data(), static_cast<size_t>(L)));
    }
    EXPECT_EQ(RQX_EndOfData, reader.readHistoryFile());
    EXPECT_EQ(RQX_Success, reader.closeFile());
  }
}
