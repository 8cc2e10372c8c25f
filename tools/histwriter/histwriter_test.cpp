// Checks of what the history writer writes against the file formats, and of the
// manifest it computes for each kind of damage (hand-worked expectations).
#include "histwriter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <ftw.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace histwriter;

namespace {

// The timestamps are in local time, so a test that expects fixed digits must pin the zone first.
// tzset makes the C library take up the new TZ. The setting holds for the whole process and is not
// undone, so later tests in the same run see it too.
void useUtc() {
    setenv("TZ", "UTC", 1);
    tzset();
}

// Builds the string byte by byte, so zero bytes stay in it; a string made from a plain literal
// would end at the first one. Values above 127 are written as ints and narrowed here, such as 0xF0
// for the low byte of -3600.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

// Owns a fresh directory under /tmp for the lifetime of one test and deletes it with its contents
// at the end of the scope, also when an ASSERT leaves the test early.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal. If it fails, path_ stays empty, which the tests can
        // check before they write anything.
        char tmpl[] = "/tmp/histwriter_test.XXXXXX";
        char* p = mkdtemp(tmpl);
        if (p) path_ = p;
    }
    ~TempDir() {
        if (path_.empty()) return;
        // FTW_DEPTH visits the contents before the directory that holds them, because remove fails
        // on a directory that is not empty. FTW_PHYS keeps the walk from following symbolic links
        // out of the tree. 16 is the number of directories nftw may hold open at once.
        nftw(
            path_.c_str(),
            [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// TMZDIFF, WRITETIME, ORIGINNODE(4), ID(4), SAMPLES, INTERVAL: 36 bytes.
TableSpec smallTable() { return hostTable("T", "A", "O", {{"ID", "char", 4, "Id"}}, 4); }

// The usual test table: 76-byte rows, blank-padded text between the head and SAMPLES.
TableSpec wideTable() {
    // Without a fifth argument ORIGINNODE takes 32 bytes. The offsets used in the tests follow
    // from that: ORIGINNODE at 20, NAME at 52, SAMPLES at 68, INTERVAL at 72, end at 76.
    return hostTable("ZTSTTAB1", "ZTST", "Test_Object", {{"NAME", "char", 16, "Name"}});
}

// Lists the indexes 0 to n-1 without the excepted ones, in ascending order, as the manifest lists
// delivered rows. allBut(5, {1}) gives 0, 2, 3, 4.
std::vector<long> allBut(size_t n, std::initializer_list<long> except) {
    std::vector<long> v;
    for (size_t i = 0; i < n; ++i) {
        bool skip = false;
        for (long e : except) skip = skip || e == static_cast<long>(i);
        if (!skip) v.push_back(static_cast<long>(i));
    }
    return v;
}

// Half open: range(0, 9) ends with 8, and range(0, 0) is empty.
std::vector<long> range(long from, long to) {
    std::vector<long> v;
    for (long i = from; i < to; ++i) v.push_back(i);
    return v;
}

}  // namespace

// ---- layout --------------------------------------------------------------------

TEST(HistWriterLayout, HostTableMetafileText) {
    TableSpec t = smallTable();
    EXPECT_EQ(t.rowLength(), 36);
    EXPECT_EQ(metafileText(t),
              "T.TMZDIFF(int,0,4)\tT.WRITETIME(char,4,16)\tT.ORIGINNODE(char,20,4)\t"
              "T.ID(char,24,4)\tT.SAMPLES(int,28,4)\tT.INTERVAL(int,32,4)");
    MetaOptions o;
    o.trailingTab = true;
    o.trailingNewline = true;
    o.upperTypes = true;
    std::string s = metafileText(t, o);
    // The first entry with upper-case INT is 18 characters long, and the tab makes 19. The
    // trailing tab comes before the newline, which the next check pins down.
    EXPECT_EQ(s.substr(0, 19), "T.TMZDIFF(INT,0,4)\t");
    EXPECT_EQ(s.substr(s.size() - 2), "\t\n");
}

TEST(HistWriterLayout, RowBytesByHand) {
    TableSpec t = smallTable();
    RowValues v;
    v.tmzdiff = -3600;
    v.writeTime = "1240305070809000";
    v.samples = 12;
    v.interval = 900;
    v.originNode = "N1";
    v.id = "AB";
    Row r;
    std::string err;
    ASSERT_TRUE(makeRow(t, v, &r, &err)) << err;
    // Integers are stored low byte first: -3600 is 0xFFFFF1F0 and so begins with F0 F1, and 900 is
    // 0x0384 and gives 84 03. Short texts are filled with blanks up to the column width, so "N1"
    // takes four bytes.
    std::string want = bytes({0xF0, 0xF1, 0xFF, 0xFF}) + "1240305070809000" + "N1  " + "AB  " +
                       bytes({12, 0, 0, 0}) + bytes({0x84, 0x03, 0, 0});
    EXPECT_EQ(r.bytes, want);
    EXPECT_EQ(r.writeTime, "1240305070809000");
    EXPECT_EQ(r.samples, 12);
}

TEST(HistWriterLayout, RowValuesForNamedColumns) {
    // The last argument 0 leaves ORIGINNODE out, so C starts right behind the 20-byte head at 20
    // and S, with no gap, at 23.
    TableSpec t = hostTable("T", "A", "O", {{"C", "char", 3, ""}, {"S", "short", 2, ""}}, 0);
    RowValues v;
    v.text = {{"C", "xy"}};
    v.ints = {{"S", -2}};
    Row r;
    // The error pointer may be null; here a failure would show only in the return value.
    ASSERT_TRUE(makeRow(t, v, &r, nullptr));
    EXPECT_EQ(r.bytes.substr(20, 3), "xy ");
    EXPECT_EQ(r.bytes.substr(23, 2), bytes({0xFE, 0xFF}));

    std::string err;
    // Each refusal is set up to have a single cause. C is a char column and so takes no integer;
    // after that the integers are cleared, so that the unknown name NOPE is the only thing wrong.
    v.ints = {{"C", 1}};
    EXPECT_FALSE(makeRow(t, v, &r, &err));
    v.ints.clear();
    v.text = {{"NOPE", "x"}};
    EXPECT_FALSE(makeRow(t, v, &r, &err));
    // A table that has only the two head columns, without SAMPLES and INTERVAL, cannot be filled
    // either.
    TableSpec tiny;
    tiny.columns = {{"", "TMZDIFF", "int", 0, 4, ""}, {"", "WRITETIME", "char", 4, 16, ""}};
    EXPECT_FALSE(makeRow(tiny, RowValues(), &r, &err));
}

TEST(HistWriterLayout, ColumnOutsideTheRowGetsNoValue) {
    // tables built to test the metafile checks may place a column anywhere
    TableSpec t = hostTable("T", "A", "O", {{"C", "char", 8, ""}}, 0);
    // NEG starts before the row and NIL has no width. Neither adds to the row length, which stays
    // 20 + 8 + 4 + 4 = 36, yet the metafile text still names NEG with its negative offset.
    t.columns.push_back(Column{"T", "NEG", "char", -4, 8, ""});
    t.columns.push_back(Column{"T", "NIL", "int", 10, 0, ""});
    RowGen g;
    g.count = 2;
    std::vector<Row> rows = generateRows(t, g);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].bytes.size(), 36u);
    EXPECT_NE(metafileText(t).find("T.NEG(char,-4,8)"), std::string::npos);
    RowValues v;
    v.text = {{"NEG", "x"}};
    Row r;
    // Giving a value to NEG is no error: the value is passed over, and C, which got none, stays
    // blank.
    EXPECT_TRUE(makeRow(t, v, &r, nullptr));
    EXPECT_EQ(r.bytes.substr(20, 8), std::string(8, ' '));
}

TEST(HistWriterLayout, TimestampIsLocalCYYMMDDHHMMSSmmm) {
    useUtc();
    // 1709622489 is 5 March 2024, 07:08:09 UTC. The leading digit is the century, 0 for 19xx and 1
    // for 20xx, so 2024 reads 124 and 1999 reads 099. The last three digits are milliseconds,
    // taken from the second argument.
    EXPECT_EQ(timestamp(1709622489), "1240305070809000");
    EXPECT_EQ(timestamp(946684799), "0991231235959000");
    EXPECT_EQ(timestamp(1767225600, 42), "1260101000000042");
}

TEST(HistWriterLayout, GeneratedRowsAreValidAndDeterministic) {
    useUtc();
    TableSpec t = hostTable("T", "A", "O", {{"NAME", "char", 12, "Name"}, {"V", "int", 4, "V"}});
    RowGen g;
    g.count = 7;
    g.rowsPerSample = 3;
    g.samplesStart = 10;
    g.stepSeconds = 30;
    // Seven rows in groups of three make the samples {0,1,2}, {3,4,5} and {6}. Rows of one sample
    // share time and counter; each new sample adds 30 seconds and 1 to the counter, so row 6 lies
    // at one minute.
    std::vector<Row> a = generateRows(t, g), b = generateRows(t, g);
    ASSERT_EQ(a.size(), 7u);
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].bytes, b[i].bytes);
    EXPECT_EQ(a[0].writeTime, "1260101000000000");
    EXPECT_EQ(a[2].writeTime, a[0].writeTime);
    EXPECT_EQ(a[3].writeTime, "1260101000030000");
    EXPECT_EQ(a[6].writeTime, "1260101000100000");
    EXPECT_EQ(a[2].samples, 10);
    EXPECT_EQ(a[3].samples, 11);
    EXPECT_EQ(a[5].id, "R000000005");
    EXPECT_EQ(a[5].bytes.substr(52, 12), "R000000005  ");  // after ORIGINNODE(20,32)
    int32_t v;
    // V lies behind the 12-byte NAME, at 52 + 12 = 64. It is copied out because the bytes of a
    // string cannot simply be read as an int32_t.
    std::memcpy(&v, a[5].bytes.data() + 64, 4);
    EXPECT_EQ(v, 5 * 7 + 4);
    EXPECT_EQ(a[0].bytes.substr(20, 32), "NODE01" + std::string(26, ' '));

    g.realMillis = true;
    std::vector<Row> c = generateRows(t, g);
    // From position 13 on, a write time holds only its milliseconds. They must agree within a
    // sample, or its rows would no longer carry one time.
    EXPECT_EQ(c[0].writeTime.substr(13), c[2].writeTime.substr(13));  // one sample, one time
    std::string data;
    Manifest m = buildHistory(t, c, {}, &data);
    EXPECT_EQ(m.delivered.size(), 7u);
}

// ---- damage and the rows a correct reader delivers -----------------------------------

struct ReaderCase {
    // The cases fill this struct by position, so a field moved or put in between would shift the
    // numbers without a compile error, since most of them are size_t. atEnd comes last with a
    // default because most cases leave it out.
    const char* name;
    size_t rows;
    std::vector<Damage> damage;
    std::vector<long> delivered;
    // Counts places of damage rather than lost rows: a row torn inside its head costs two rows but
    // is counted once, and garbage behind the last row is counted although no row is lost.
    uint32_t corrupt;
    bool stopped;
    size_t found, recovered, failed, tooMany, lastCut, onlyCut;
    size_t atEnd = 0;
};

// Runs each case through buildHistory and compares the delivered rows, the corrupt count and the
// number of events of each kind. The expected numbers are worked out by hand from the 76-byte row.
TEST(HistWriterReader, CasesOfDamage) {
    useUtc();
    const TableSpec t = wideTable();
    // With L = 76 a head is searched for within 76 + 19 = 95 bytes. This decides several cases: 19
    // extra bytes put the next head exactly 95 away and are survived, while the block of 4096
    // bytes ends the reading.
    const size_t L = 76;
    ASSERT_EQ(static_cast<size_t>(t.rowLength()), L);
    std::vector<Damage> twelveBad, elevenBad;
    // Rows 3 to 14 get a zero SAMPLES while their heads stay good, so the reader realigns once for
    // each. The second list drops row 14. Together they mark the limit: eleven realignments in a
    // row are followed by good rows, the twelfth stops the reader.
    for (long k = 3; k < 15; ++k) twelveBad.push_back(Damage::badInt(k, Field::Samples, 0));
    elevenBad.assign(twelveBad.begin(), twelveBad.end() - 1);

    // A bad head also costs the row before it, since that row is not followed by a head where one
    // is due. Tearing row 5 to 30 bytes keeps its 20-byte head, so only row 5 is lost. Torn to 10
    // bytes it takes row 4 along; the next head is then 76 + 10 = 86 bytes from row 4 and is
    // found. With a bad TMZDIFF in row 3 the next good head, row 4, is 152 bytes from row 2,
    // beyond the 95.
    const std::vector<ReaderCase> cases = {
        {"empty", 0, {}, {}, 0, false, 0, 0, 0, 0, 0, 0},
        {"one row", 1, {}, {0}, 0, false, 0, 0, 0, 0, 0, 0},
        {"clean", 30, {}, range(0, 30), 0, false, 0, 0, 0, 0, 0, 0},
        {"one and a half rows", 2, {Damage::truncateTail(L / 2)}, {0}, 1, false, 0, 0, 0, 0, 1, 0},
        {"half a row", 1, {Damage::truncateTail(L / 2)}, {}, 1, false, 0, 0, 0, 0, 0, 1},
        {"second head bad", 2, {Damage::badText(1, Field::WriteTime, "2260101000100000")}, {}, 1,
         true, 1, 0, 1, 0, 0, 0},
        {"ten garbage bytes after row 2", 50, {Damage::garbage(1, 10)}, allBut(50, {1}), 1,
         false, 1, 1, 0, 0, 0, 0},
        {"nineteen random bytes", 20, {Damage::randomGarbage(4, 19, 7)}, allBut(20, {4}), 1,
         false, 1, 1, 0, 0, 0, 0},
        {"zero block", 20, {Damage::garbage(1, 4096, 0)}, {0}, 1, true, 1, 0, 1, 0, 0, 0},
        {"torn row keeps its head", 20, {Damage::tear(5, 30)}, allBut(20, {5}), 1, false, 1, 1,
         0, 0, 0, 0},
        {"torn row without its head", 20, {Damage::tear(5, 10)}, allBut(20, {4, 5}), 1, false,
         1, 1, 0, 0, 0, 0},
        {"origin node NUL padded", 10, {Damage::badText(3, Field::OriginNode, "N1")},
         allBut(10, {3}), 1, false, 1, 1, 0, 0, 0, 0},
        // a bad head is only searched for within rowLength + 19 bytes: the row
        // after it lies too far, so the reading ends
        {"bad TMZDIFF", 10, {Damage::badInt(3, Field::Tmzdiff, 100)}, {0, 1}, 1, true, 1, 0, 1,
         0, 0, 0},
        {"bad INTERVAL", 10, {Damage::badInt(3, Field::Interval, 86401)}, allBut(10, {3}), 1,
         false, 1, 1, 0, 0, 0, 0},
        {"eleven bad rows in a row", 30, elevenBad, allBut(30, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}),
         11, false, 11, 11, 0, 0, 0, 0},
        {"twelve bad rows in a row", 30, twelveBad, {0, 1, 2}, 12, true, 12, 12, 0, 1, 0, 0},
        {"partial last row", 10, {Damage::truncateTail(30)}, range(0, 9), 1, false, 0, 0, 0, 0, 1,
         0},
        {"garbage behind the last row", 10, {Damage::garbage(9, 10)}, range(0, 10), 1, false, 0,
         0, 0, 0, 1, 0},
        {"bad last row", 10, {Damage::badInt(9, Field::Samples, 0)}, range(0, 9), 1, false, 1, 0,
         0, 0, 0, 0, 1},
        // the refill after the realignment meets the end part-way: the reader counts
        // that read as a truncated last row although the row came whole
        {"garbage before the last row", 5, {Damage::garbage(3, 10)}, {0, 1, 2, 4}, 2, false, 1,
         1, 0, 0, 1, 0},
    };
    for (const ReaderCase& c : cases) {
        // Names the case in every failure message below, as all cases share the same lines.
        SCOPED_TRACE(c.name);
        RowGen g;
        g.count = c.rows;
        std::string data;
        Manifest m = buildHistory(t, generateRows(t, g), c.damage, &data);
        EXPECT_EQ(m.dataSize, data.size());
        EXPECT_EQ(m.deliveredRows(), c.delivered);
        EXPECT_EQ(m.corruptRows, c.corrupt);
        EXPECT_EQ(m.stoppedEarly, c.stopped);
        EXPECT_EQ(m.count(ReaderEvent::Kind::CorruptionFound), c.found);
        EXPECT_EQ(m.count(ReaderEvent::Kind::Recovered), c.recovered);
        EXPECT_EQ(m.count(ReaderEvent::Kind::RecoveryFailed), c.failed);
        EXPECT_EQ(m.count(ReaderEvent::Kind::TooManyRealignments), c.tooMany);
        EXPECT_EQ(m.count(ReaderEvent::Kind::LastRowTruncated), c.lastCut);
        EXPECT_EQ(m.count(ReaderEvent::Kind::OnlyRowTruncated), c.onlyCut);
        EXPECT_EQ(m.count(ReaderEvent::Kind::RecoveredAtEnd), c.atEnd);
        for (const Delivery& d : m.delivered) {
            // Guards the subscripts below. As an ASSERT it ends the whole test, so the cases after
            // it would not run.
            ASSERT_GE(d.index, 0);
            EXPECT_TRUE(m.rows[d.index].intact);
            EXPECT_EQ(d.offset, m.rows[d.index].offset);
        }
        // The delivered flag of each written row must agree with the list of deliveries, so the
        // manifest tells the same story from both sides.
        for (const ManifestRow& r : m.rows)
            EXPECT_EQ(r.delivered, std::count(c.delivered.begin(), c.delivered.end(),
                                              static_cast<long>(r.index)) == 1);
    }
}

TEST(HistWriterReader, GarbagePlacedWhereAsked) {
    const TableSpec t = wideTable();
    const size_t L = 76;
    RowGen g;
    g.count = 5;
    std::string data;
    // Garbage goes behind the row with the given index, here row 1, so it starts at 2 * 76 = 152
    // and pushes row 2 to 162.
    Manifest m = buildHistory(t, generateRows(t, g), {Damage::garbage(1, 10, 0xAB)}, &data);
    ASSERT_EQ(data.size(), 5 * L + 10);
    EXPECT_EQ(data.substr(2 * L, 10), std::string(10, '\xAB'));
    EXPECT_EQ(m.rows[2].offset, 2 * L + 10);
    EXPECT_EQ(data.substr(2 * L + 10, L), generateRows(t, g)[2].bytes);
    // the recovery skips the dropped row and the garbage: rowLength + 10 bytes
    ASSERT_EQ(m.count(ReaderEvent::Kind::Recovered), 1u);
    // The event before it is the corruption found at row 1, at byte 76. From there the reader
    // moves 86 bytes to 162, the start of row 2; row 1 itself is inside the skipped stretch and
    // lost.
    const ReaderEvent& e = m.events[1];
    EXPECT_EQ(e.kind, ReaderEvent::Kind::Recovered);
    EXPECT_EQ(e.length, L + 10);
    EXPECT_EQ(e.position, 2 * L + 10);
    EXPECT_EQ(m.events[0].position, L);  // corruption found at the second row

    // garbage before the first row: the reader finds the first head at once
    m = buildHistory(t, generateRows(t, g), {Damage::garbage(-1, 7)}, &data);
    EXPECT_EQ(data.substr(0, 7), "XXXXXXX");
    EXPECT_EQ(m.deliveredRows(), range(0, 5));
    EXPECT_EQ(m.corruptRows, 1u);
}

TEST(HistWriterReader, TearAndBadFieldBytes) {
    const TableSpec t = wideTable();
    const size_t L = 76;
    RowGen g;
    g.count = 4;
    std::vector<Row> rows = generateRows(t, g);
    std::string data;
    // The damages address rows by their written index, wherever an earlier tear has moved them.
    // Row 1 keeps 30 bytes, so row 2 starts at 106 and row 3 at 182.
    Manifest m = buildHistory(t, rows,
                              {Damage::tear(1, 30), Damage::badInt(2, Field::Samples, 0),
                               Damage::overwrite(3, 20, "zz")},
                              &data);
    ASSERT_EQ(data.size(), 3 * L + 30);
    EXPECT_EQ(data.substr(L, 30), rows[1].bytes.substr(0, 30));
    EXPECT_EQ(m.rows[1].stored, 30u);
    EXPECT_FALSE(m.rows[1].intact);
    // Row 2 starts at L + 30, and SAMPLES lies 8 bytes before the end of a row, ahead of INTERVAL.
    EXPECT_EQ(data.substr(L + 30 + L - 8, 4), std::string(4, '\0'));
    EXPECT_FALSE(m.rows[2].intact);
    // Offset 20 is the start of ORIGINNODE. Replacing two of its letters leaves printable text, so
    // the row passes the reader's checks. Intact and delivered are therefore separate facts: this
    // row is delivered but not intact.
    EXPECT_EQ(data.substr(2 * L + 30 + 20, 2), "zz");
    EXPECT_FALSE(m.rows[3].intact);
    // row 3 is still valid: delivered with its changed bytes
    ASSERT_FALSE(m.delivered.empty());
    EXPECT_EQ(m.delivered.back().index, 3);
    EXPECT_EQ(m.delivered.back().bytes.substr(20, 2), "zz");
}

TEST(HistWriterReader, FalseHeadCostsAnExtraRealignment) {
    // Four zero bytes and a 16-digit text look like a row head inside every row:
    // after damage the reader realigns onto it first and needs a second
    // realignment to get back in step.
    TableSpec t = hostTable("T", "A", "O", {{"PAD", "int", 4, ""}, {"DIGITS", "char", 16, ""}}, 0);
    ASSERT_EQ(t.rowLength(), 48);
    std::vector<Row> rows;
    for (int i = 0; i < 6; ++i) {
        RowValues v;
        // Fourteen fixed digits, the row number and a zero make the 16 digits, so the rows are 10
        // milliseconds apart.
        v.writeTime = "12601010000000" + std::to_string(i) + "0";
        v.text = {{"DIGITS", "1000000000000000"}};
        v.ints = {{"PAD", 0}};
        Row r;
        ASSERT_TRUE(makeRow(t, v, &r, nullptr));
        rows.push_back(r);
    }
    std::string data;
    // Row 2 starts at 96 and keeps 10 bytes, so row 3 starts at 106. Reading row 1 at 48, the
    // reader misses a head at 96 and finds the false one at 48 + 20 = 68. A row from there would
    // need a head at 116, which is missing, so it searches again and reaches 106, 38 bytes on. The
    // undamaged rows hold false heads too, but a reader in step does not look there.
    Manifest m = buildHistory(t, rows, {Damage::tear(2, 10)}, &data);
    // row 1 goes (its successor's head is torn), and the torn row 2
    EXPECT_EQ(m.deliveredRows(), (std::vector<long>{0, 3, 4, 5}));
    EXPECT_EQ(m.corruptRows, 2u);
    // Two pairs of corruption found and recovered; the odd indexes are the recoveries.
    ASSERT_EQ(m.events.size(), 4u);
    EXPECT_EQ(m.events[1].kind, ReaderEvent::Kind::Recovered);
    EXPECT_EQ(m.events[1].position, 48u + 20u);  // the false head inside row 1
    EXPECT_EQ(m.events[1].length, 20u);
    EXPECT_EQ(m.events[3].position, 106u);       // row 3
    EXPECT_EQ(m.events[3].length, 38u);
    EXPECT_FALSE(m.stoppedEarly);
}

TEST(HistWriterReader, LargeFileIsFast) {
    useUtc();
    const TableSpec t = wideTable();
    RowGen g;
    // About 7.6 million bytes. At one second per row the times also run past midnight, since a day
    // has 86400 seconds. Only row 50000, which has the garbage behind it, may be missing.
    g.count = 100000;
    g.stepSeconds = 1;
    std::vector<Row> rows = generateRows(t, g);
    std::string data;
    Manifest m = buildHistory(t, rows, {Damage::garbage(50000, 10)}, &data);
    EXPECT_EQ(m.delivered.size(), 100000u - 1);
    EXPECT_EQ(m.corruptRows, 1u);
    EXPECT_FALSE(m.rows[50000].delivered);
}

// ---- progress position, filter and export passes -----------------------------------------

TEST(HistWriterFilter, RowsNewerThanTheProgress) {
    const TableSpec t = smallTable();
    auto row = [&](const char* time, int32_t samples) {
        RowValues v;
        v.writeTime = time;
        v.samples = samples;
        Row r;
        makeRow(t, v, &r, nullptr);
        return r;
    };
    std::vector<Row> rows = {
        row("1240305070809500", 5),   // 0: same time as start, below 10: not newer
        row("1240305070809100", 13),  // 1: same second, higher counter: newer
        row("1240305070809100", 12),  // 2: same second, same counter: not newer
        row("1240305070810000", 1),   // 3: one second later: newer
    };
    std::string data;
    Manifest m = buildHistory(t, rows, {}, &data);
    ASSERT_EQ(m.delivered.size(), 4u);
    // Times are compared to the second only: row 1 has fewer milliseconds than the start and is
    // still newer, because its counter 13 is above 12. Rows 0 and 2 fall in the same second with
    // counters 5 and 12 and are left out.
    Key start{"1240305070809500", 12};
    EXPECT_EQ(m.accepted(start), (std::vector<size_t>{1, 3}));
    Key newest;
    ASSERT_TRUE(m.newest(start, &newest));
    // The number in the newest key is 0 here, although row 3 was written with SAMPLES 1.
    EXPECT_EQ(newest, (Key{"1240305070810000", 0}));
    EXPECT_EQ(m.accepted(startOfHistory()).size(), 4u);
    // 1990101 reads as century 1, year 99: 1 January 2099, later than the rows. With nothing
    // newer, newest returns false.
    EXPECT_FALSE(m.newest(Key{"1990101000000000", 0}, &newest));
    EXPECT_TRUE(newerThan("1240305070809100", 13, start));
    EXPECT_FALSE(newerThan("1240305070809100", 12, start));
}

TEST(HistWriterFilter, HighWaterMarkKeepsTheCounter) {
    const TableSpec t = smallTable();
    RowGen g;
    g.count = 6;
    g.stepSeconds = 0;  // one second, the counter tells the rows apart
    g.samplesStart = 10;
    std::string data;
    Manifest m = buildHistory(t, generateRows(t, g), {}, &data);
    Key newest;
    // The counters run from 10 to 15 within one second. Starting from 12, rows 13, 14 and 15 are
    // new, and the newest key must keep 15: with a lower number the same rows would count as new
    // again.
    ASSERT_TRUE(m.newest(Key{m.delivered[0].writeTime, 12}, &newest));
    EXPECT_EQ(newest.num, 15);
    EXPECT_EQ(m.accepted(Key{m.delivered[0].writeTime, 12}).size(), 3u);
}

TEST(HistWriterFilter, ExportPassesKeepSampleGroupsWhole) {
    const TableSpec t = smallTable();
    RowGen g;
    g.count = 10;
    g.rowsPerSample = 3;
    std::string data;
    Manifest m = buildHistory(t, generateRows(t, g), {}, &data);
    // The samples are {0,1,2}, {3,4,5}, {6,7,8} and {9}. The limit of 4 is reached at row 3,
    // inside the second sample, so the pass runs on to row 5. The second pass reaches the limit
    // with the last row.
    ExportPlan p = m.plan(startOfHistory(), 4);
    ASSERT_EQ(p.passes.size(), 2u);
    EXPECT_EQ(p.passes[0], (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(p.passes[1], (std::vector<size_t>{6, 7, 8, 9}));
    EXPECT_EQ(p.newest.time, m.delivered[9].writeTime);

    // exactly the limit and then the end: no second pass
    p = m.plan(startOfHistory(), 10);
    ASSERT_EQ(p.passes.size(), 1u);
    g.count = 9;
    m = buildHistory(t, generateRows(t, g), {}, &data);
    p = m.plan(startOfHistory(), 3);
    // Here each pass ends exactly on a sample, so no rows are added, and the end of the data after
    // the third pass does not open a fourth.
    ASSERT_EQ(p.passes.size(), 3u);
    EXPECT_EQ(p.passes[2].size(), 3u);
    // a limit below 1 acts as 1000
    EXPECT_EQ(m.plan(startOfHistory(), 0).passes.size(), 1u);
    EXPECT_EQ(m.plan(startOfHistory(), -5).passes[0].size(), 9u);
    // nothing new: one empty pass, progress unchanged
    Key late{"1990101000000000", 0};
    p = m.plan(late, 3);
    ASSERT_EQ(p.passes.size(), 1u);
    EXPECT_TRUE(p.passes[0].empty());
    EXPECT_FALSE(p.anyAccepted);
    EXPECT_EQ(p.newest, late);
}

TEST(HistWriterFilter, TrimKeepsDeliveredRowsFromTheCut) {
    useUtc();
    const TableSpec t = smallTable();
    RowGen g;
    g.count = 8;
    g.stepSeconds = 600;
    std::vector<Row> rows = generateRows(t, g);
    std::string data;
    // row 2 is dropped with the garbage behind it
    Manifest m = buildHistory(t, rows, {Damage::garbage(2, 5)}, &data);
    ASSERT_EQ(m.deliveredRows(), allBut(8, {2}));
    // the cut on row 4's time keeps row 4; between rows 4 and 5 it keeps 5 on
    EXPECT_EQ(m.retained(rows[4].writeTime), (std::vector<size_t>{3, 4, 5, 6}));
    // One second after row 4 the cut drops it, and the list starts with row 5, which is position
    // 4. One second before the first row keeps all seven; 8 * 600 lies behind row 7, the last, and
    // keeps none.
    EXPECT_EQ(m.retained(timestamp(g.startEpoch + 4 * 600 + 1)), (std::vector<size_t>{4, 5, 6}));
    EXPECT_EQ(m.retained(timestamp(g.startEpoch - 1)).size(), 7u);
    EXPECT_TRUE(m.retained(timestamp(g.startEpoch + 8 * 600)).empty());
    // bytesOf takes the delivered position too and finds the written row for it, so 3 leads to
    // rows[4].
    EXPECT_EQ(m.bytesOf(3, rows), rows[4].bytes);
}

TEST(HistWriterFilter, SentRowDropsHiddenColumnsAndBlanksNulPadding) {
    const TableSpec t = smallTable();  // ORIGINNODE and ID catalogued, SAMPLES and INTERVAL not
    RowValues v;
    v.originNode = "N1";
    v.id = "AB";
    Row r;
    ASSERT_TRUE(makeRow(t, v, &r, nullptr));
    std::string bytes = r.bytes;
    // The length 4 has to be given, or the literal would end at its first zero byte and the row
    // would become shorter.
    bytes.replace(24, 4, std::string("A\0\0\0", 4));  // ID NUL padded
    std::string native = sentRow(t, bytes);
    // 36 bytes less SAMPLES and INTERVAL, 4 bytes each. The head passes unchanged, while zero
    // bytes that pad a text column become blanks.
    ASSERT_EQ(native.size(), 28u);
    EXPECT_EQ(native.substr(0, 20), bytes.substr(0, 20));
    EXPECT_EQ(native.substr(20, 4), "N1  ");
    EXPECT_EQ(native.substr(24, 4), "A   ");
}

// ---- files ------------------------------------------------------------------------

TEST(HistWriterFiles, WriteHistoryPutsBothFiles) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const TableSpec t = wideTable();
    RowGen g;
    g.count = 3;
    std::vector<Row> rows = generateRows(t, g);
    Manifest m;
    std::string err;
    ASSERT_TRUE(writeHistory(dir.path(), t, rows, {Damage::truncateTail(5)}, &m, &err)) << err;
    EXPECT_EQ(m.dataPath, dir.path() + "/ZTSTTAB1");
    EXPECT_EQ(m.metaPath, dir.path() + "/ZTSTTAB1.hdr");
    std::string data, meta;
    ASSERT_TRUE(readFile(m.dataPath, &data, &err)) << err;
    ASSERT_TRUE(readFile(m.metaPath, &meta, &err)) << err;
    // The cut takes 5 bytes off the end of the file, so 71 of the last row's 76 remain. The
    // metafile is not touched by the damage.
    EXPECT_EQ(data, rows[0].bytes + rows[1].bytes + rows[2].bytes.substr(0, 71));
    EXPECT_EQ(m.dataSize, data.size());
    EXPECT_EQ(meta, metafileText(t));
    EXPECT_EQ(m.metaSize, meta.size());
    // The target directory must exist already; it is not created, and the error says so.
    EXPECT_FALSE(writeHistory(dir.path() + "/absent", t, rows, {}, &m, &err));
    EXPECT_NE(err.find("cannot create"), std::string::npos);
}

TEST(HistWriterFiles, AttributeFileText) {
    TableSpec t = hostTable("ZT", "ZAP", "Obj", {{"NAME", "char", 8, "Name"}, {"X", "int", 4, ""}});
    std::vector<AttrEntry> e = catalogueEntries(t);
    ASSERT_EQ(e.size(), 2u);  // ORIGINNODE and NAME; X is not catalogued
    // The changes go into the second entry only, so the text shows both forms. The word HIDDEN and
    // the affi line appear just where they are set, while scal and prec are written in each entry,
    // also when they are 0 or negative.
    e[1].hidden = true;
    e[1].scale = 2;
    e[1].prec = -1;
    e[1].affinity = "AFF1";
    EXPECT_EQ(attributeFileText(e),
              "entry\nname Obj.System_Name\ntabl ZT\nappl ZAP\ncolu ORIGINNODE\nscal 0\nprec 0\n"
              "entry HIDDEN\nname Obj.Name\naffi AFF1\ntabl ZT\nappl ZAP\ncolu NAME\nscal 2\n"
              "prec -1\n");
    TempDir dir;
    uint64_t size = 0;
    std::string err, text;
    ASSERT_TRUE(writeAttributeFile(dir.path() + "/zt.atr", e, &size, &err)) << err;
    ASSERT_TRUE(readFile(dir.path() + "/zt.atr", &text, &err));
    EXPECT_EQ(size, text.size());
    EXPECT_EQ(text, attributeFileText(e));
}

TEST(HistWriterProgress, HeaderAndRecordByteByByte) {
    CfgFile f;
    // The records are written in the order they are added, here type 2 before type 1.
    f.records.push_back(historyConfig2("Obj", 12, "1240305070809000"));
    f.records.push_back(historyConfig1("Obj", "1240305070809000"));
    std::string s = encodeCfgFile(f);
    ASSERT_EQ(s.size(), 156u + 2 * 128u);

    // Version 101 and the record count follow one zero word; zeros fill the header up to 156
    // bytes.
    std::string header = bytes({0, 0, 0, 0, 101, 0, 0, 0, 2, 0, 0, 0}) + std::string(144, '\0');
    EXPECT_EQ(s.substr(0, 156), header);

    // The record holds its length at 0, the type at 24, the key in 68 bytes from 28, and the
    // length of the inner part at 96. That length is 24: the counter (4), the time (16), its
    // terminator (1) and 3 bytes of filling. The last 4 zeros only bring the record to 128.
    std::string r2 = bytes({128, 0, 0, 0}) + std::string(4 + 16, '\0') + bytes({2, 0, 0, 0}) +
                     "Obj" + std::string(65, '\0') + bytes({24, 0, 0, 0}) + bytes({12, 0, 0, 0}) +
                     "1240305070809000" + std::string(1 + 3 + 4, '\0');
    ASSERT_EQ(r2.size(), 128u);
    EXPECT_EQ(s.substr(156, 128), r2);

    // Type 1 has no counter, so the time starts at 100 instead of 104, and the inner length is 16
    // digits plus the terminator, 17.
    std::string r1 = bytes({128, 0, 0, 0}) + std::string(20, '\0') + bytes({1, 0, 0, 0}) + "Obj" +
                     std::string(65, '\0') + bytes({17, 0, 0, 0}) + "1240305070809000" +
                     std::string(12, '\0');
    ASSERT_EQ(r1.size(), 128u);
    EXPECT_EQ(s.substr(284, 128), r1);

    CfgFile back;
    std::string err;
    ASSERT_TRUE(decodeCfgFile(s, &back, &err)) << err;
    EXPECT_EQ(back.version, 101);
    EXPECT_EQ(back.headerCount, 2);
    ASSERT_EQ(back.records.size(), 2u);
    uint32_t num = 0;
    std::string time;
    ASSERT_TRUE(cfgConfig2(back.records[0], &num, &time));
    EXPECT_EQ(num, 12u);
    EXPECT_EQ(time, "1240305070809000");
    ASSERT_TRUE(cfgConfig1(back.records[1], &time));
    EXPECT_EQ(time, "1240305070809000");
    // Each decoder checks the record type, so a type 2 record is refused by the type 1 decoder and
    // not misread.
    EXPECT_FALSE(cfgConfig1(back.records[0], &time));
    EXPECT_EQ(back.records[0].key, "Obj");
    EXPECT_EQ(back.records[1].subreclen, 17);

    // A headerCount that is set by hand is written as it stands, even if it disagrees with the two
    // records; left alone, it follows their number.
    f.headerCount = 7;
    EXPECT_EQ(encodeCfgFile(f).substr(8, 4), bytes({7, 0, 0, 0}));
    EXPECT_EQ(encodeCfgFile(CfgFile()), encodeCfgHeader(101, 0));
}

TEST(HistWriterProgress, DamagedFilesAndTheStrictReader) {
    CfgFile f;
    f.records.push_back(historyConfig2("A", 0, "1260101000000000"));
    f.records.push_back(historyConfig1("A", "1260101000000000"));
    const std::string good = encodeCfgFile(f);

    CfgRecord odd = historyConfig1("B", "1260101000000000");
    odd.length = 60;
    EXPECT_EQ(encodeCfgRecord(odd).size(), 60u);
    EXPECT_EQ(encodeCfgRecord(odd).substr(0, 4), bytes({60, 0, 0, 0}));
    // A length of 0 still gives a full 128-byte record; only the length word in it is 0. The file
    // built from this record below is therefore wrong in that word alone.
    odd.length = 0;
    EXPECT_EQ(encodeCfgRecord(odd).size(), 128u);
    EXPECT_EQ(encodeCfgRecord(odd).substr(0, 4), std::string(4, '\0'));
    // 68 characters fill the key field completely and leave no room for the terminating zero,
    // which the reader insists on.
    CfgRecord longKey = historyConfig1(std::string(68, 'K'), "1260101000000000");
    EXPECT_EQ(encodeCfgRecord(longKey).substr(28, 68), std::string(68, 'K'));

    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
    };
    CfgFile withOdd = f;
    withOdd.records.push_back(odd);
    CfgFile withLongKey = f;
    withLongKey.records.push_back(longKey);
    CfgFile withBigSub = f;
    // The inner part starts at 100 of 128 bytes, so at most 28 fit and a length of 200 points
    // beyond the record.
    withBigSub.records[0].subreclen = 200;
    const std::vector<Case> cases = {
        {"good", good, true},
        {"header only", good.substr(0, 156), true},
        {"short header", good.substr(0, 100), false},
        {"empty", "", false},
        {"cut record", good.substr(0, 156 + 128 + 50), false},
        {"stray bytes", good + "abc", false},
        {"bad length word", encodeCfgFile(withOdd), false},
        {"unterminated key", encodeCfgFile(withLongKey), false},
        {"subreclen 200", encodeCfgFile(withBigSub), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CfgFile out;
        std::string err;
        EXPECT_EQ(decodeCfgFile(c.bytes, &out, &err), c.ok) << err;
        if (!c.ok) {
            EXPECT_FALSE(err.empty());
        }
    }

    TempDir dir;
    std::string path = dir.path() + "/zwxexp.cfg", back, err;
    uint64_t size = 0;
    CfgDamage cut;
    // Header, first record and 50 bytes of the second, 334 bytes in all. The damage is applied to
    // the encoded bytes, so the written size is that of the cut file.
    cut.cutTo = 156 + 128 + 50;
    ASSERT_TRUE(writeProgressFile(path, f, cut, &size, &err)) << err;
    ASSERT_TRUE(readFile(path, &back, &err));
    EXPECT_EQ(back, good.substr(0, 156 + 128 + 50));
    EXPECT_EQ(size, back.size());
    CfgDamage stray;
    stray.append = "xyz";
    // Writes to the same path again; the longer result must replace the cut file and not be added
    // to it.
    ASSERT_TRUE(writeProgressFile(path, f, stray, &size, &err)) << err;
    ASSERT_TRUE(readFile(path, &back, &err));
    EXPECT_EQ(back, good + "xyz");
}

// ---- the command line ------------------------------------------------------------------

TEST(HistWriterCli, WritesTheDemoDirectoryAndItsManifest) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // The child sets its own zone, since the times it prints are local. In the options 1/ and 2=
    // choose the table: garbage of 10 bytes behind row 2 of the first, and progress at 00:03:00
    // with counter 0 for the second.
    std::string cmd = std::string("TZ=UTC ") + HISTWRITER_CLI + " --dir " + dir.path() +
                      " --rows 8 --damage 1/garbage:2:10 --progress 2=1260101000300000:0";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The output is read to its end before pclose, so the child cannot block on a full pipe. On
    // failure the whole output is shown.
    ASSERT_EQ(pclose(p), 0) << out;

    EXPECT_NE(out.find("summary ZDEMOTAB1 rows 8 delivered 7 corrupt 1 stopped no"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("dropped ZDEMOTAB1 2 "), std::string::npos) << out;
    EXPECT_NE(out.find("event ZDEMOTAB1 recovered "), std::string::npos) << out;
    // table 2 starts after its progress: rows 0..3 are skipped, 4 new ones
    EXPECT_NE(out.find("start 1260101000300000 0 accepted 4 newest 1260101000700000 0"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("expect ZDEMOTAB2 3 3 "), std::string::npos) << out;
    // The native and retain lines come only with their options, which the second run adds.
    EXPECT_EQ(out.find("native "), std::string::npos) << out;
    EXPECT_EQ(out.find("retain "), std::string::npos) << out;

    std::string data, err;
    ASSERT_TRUE(readFile(dir.path() + "/hist/ZDEMOTAB1", &data, &err)) << err;
    // Eight rows of 80 bytes and the 10 garbage bytes.
    EXPECT_EQ(data.size(), 8u * 80u + 10u);
    ASSERT_TRUE(readFile(dir.path() + "/hist/ZDEMOTAB2.hdr", &data, &err)) << err;
    EXPECT_EQ(data.find("ZDEMOTAB2.ORIGINNODE"), std::string::npos);
    ASSERT_TRUE(readFile(dir.path() + "/ATTRLIB/zdemo.atr", &data, &err)) << err;
    EXPECT_NE(data.find("name Demo_Object_2.Label\n"), std::string::npos);
    ASSERT_TRUE(readFile(dir.path() + "/hist/zwxexp.cfg", &data, &err)) << err;
    CfgFile cfg;
    ASSERT_TRUE(decodeCfgFile(data, &cfg, &err)) << err;
    // Only the second table was given a progress, so the file holds just its pair, type 2 followed
    // by type 1.
    ASSERT_EQ(cfg.records.size(), 2u);
    EXPECT_EQ(cfg.records[0].key, "Demo_Object_2");
    EXPECT_EQ(cfg.records[0].type, 2);
    EXPECT_EQ(cfg.records[1].type, 1);

    // rows every 10 minutes from 00:00; a one-hour trim at 01:25 keeps 00:30 on
    cmd = std::string("TZ=UTC ") + HISTWRITER_CLI + " --dir " + dir.path() +
          " --tables 2 --rows 8 --step 600 --damage 1/garbage:2:10 --no-rows --native"
          " --retention 1 --trim-at " + std::to_string(1767225600 + 3600 + 25 * 60);
    p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    out.clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ASSERT_EQ(pclose(p), 0) << out;
    EXPECT_NE(out.find("retain ZDEMOTAB1 hours 1 cut 1260101002500000 kept 5\n"),
              std::string::npos) << out;
    // written row 3, the fourth row, is the reader's third: row 2 is dropped
    EXPECT_NE(out.find("kept ZDEMOTAB1 2 3 1260101003000000 4 "), std::string::npos) << out;
    EXPECT_EQ(out.find("kept ZDEMOTAB1 1 "), std::string::npos) << out;
    EXPECT_EQ(out.find("expect "), std::string::npos) << out;
    std::string table1;
    ASSERT_TRUE(readFile(dir.path() + "/hist/ZDEMOTAB1", &table1, &err)) << err;
    // the kept row as the file holds it, the native row without SAMPLES and INTERVAL
    size_t at = out.find("kept ZDEMOTAB1 2 3 1260101003000000 4 ");
    std::string line = out.substr(at, out.find('\n', at) - at);
    // Row 3 lies behind three full rows and the garbage, at 3 * 80 + 10 = 250.
    std::string want = table1.substr(3 * 80 + 10, 80);
    std::string wantHex;
    // unsigned char matters here: a negative char would be widened to an int and print as ffffff..
    // instead of two digits. The buffer holds two digits and the terminator.
    for (unsigned char c : want) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", c);
        wantHex += h;
    }
    EXPECT_EQ(line.substr(line.rfind(' ') + 1), wantHex);
    at = out.find("native ZDEMOTAB1 2 ");
    ASSERT_NE(at, std::string::npos) << out;
    line = out.substr(at, out.find('\n', at) - at);
    // The native row lacks the last 8 bytes, SAMPLES and INTERVAL, which leaves 72 bytes at two
    // hex digits each.
    EXPECT_EQ(line.substr(line.rfind(' ') + 1), wantHex.substr(0, 2 * 72));
    EXPECT_NE(out.find("native ZDEMOTAB2 7 "), std::string::npos) << out;

    // The tear argument is not a number, which must end the program with exit code 2. The message
    // on stderr is expected and kept out of the test output.
    std::string bad = std::string(HISTWRITER_CLI) + " --dir " + dir.path() +
                      " --damage tear:x 2>/dev/null";
    p = popen(bad.c_str(), "r");
    ASSERT_NE(p, nullptr);
    while (fread(buf, 1, sizeof buf, p) > 0) {
    }
    int rc = pclose(p);
    // pclose returns a wait status and not the exit code itself, so it has to be taken apart; a
    // child killed by a signal fails the first test.
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 2);
}
