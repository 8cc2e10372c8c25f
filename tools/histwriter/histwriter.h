// History writer: writes the files the host leaves for the exporter (attribute
// files, history metafiles, history data files, the export-progress file), with
// damage placed on request, and works out what a correct reader must deliver.
//
// It is written from the file formats alone and shares no code with history/,
// so that a fault in the library's reader or progress store shows up as a
// difference between what the library does and the manifest computed here.
//
// Formats, as written here (integers in the machine's byte order):
//
// Metafile "<data file>.hdr": TAB-separated entries TABLE.COLUMN(type,offset,length)
//   (or COLUMN(type,offset,length)); no TAB after the last entry unless asked.
//
// History data file: rows of rowLength bytes, no header, no marks:
//   [0,4)   TMZDIFF   int32, -50400..43200, multiple of 900
//   [4,20)  WRITETIME 16 characters CYYMMDDHHMMSSmmm, local time
//   ...     ORIGINNODE (blank padded) and the table's own columns
//   [L-8,L-4) SAMPLES int32, 1..1000000
//   [L-4,L)   INTERVAL int32, 0..86400
//
// Attribute file: text lines "entry" (or "entry HIDDEN"), "name OBJECT.ATTRIBUTE",
//   "affi ...", "colu ...", "tabl ...", "appl ...", "scal N", "prec N".
//
// Export-progress file "zwxexp.cfg": a 156-byte header (u32 0, i32 version 101,
//   i32 record count, 144 zero bytes) and 128-byte records:
//   [0,4) i32 length 128, [4,8) 0, [8,16) and [16,24) link words (0),
//   [24,28) i32 type (1 HISTORYCONFIG1, 2 HISTORYCONFIG2), [28,96) key NUL-terminated,
//   [96,100) i32 subreclen, [100,128) data zero-filled:
//   type 1: startTime[17] (subreclen 17); type 2: u32 startNum, startTime[17],
//   3 zero bytes (subreclen 24).
//
// Reading rules used for the manifest (the row reader with its two-row buffer):
// a row is delivered when it is valid and, unless the file ends behind it, the
// head (TMZDIFF and WRITETIME) of the bytes behind it is valid; otherwise the
// reader scans up to rowLength+19 bytes for a plausible head, drops what lies
// before it and reads on; no head found (or twelve realignments in one call)
// ends the reading before the end of the file. The counts (corruptRows) and trace
// events follow the same rules, including the truncation counted when a refill
// after a realignment meets the end of the file. The unfilled part of a short read
// is taken as zero bytes (a sound reader never looks at stale buffer contents);
// this can matter only for tables whose rows hold a false row head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace histwriter {

// ---- tables ---------------------------------------------------------------------

struct Column {
    std::string table;      // table part of the metafile entry; empty: bare column name
    std::string name;       // column name as written in the metafile
    std::string type;       // metafile type text: char, utf8, int, long, short, byte, bitstring
    int offset = 0;
    int length = 0;
    std::string attribute;  // attribute name for the catalogue; empty: not catalogued
};

struct TableSpec {
    std::string appl;       // application name (<= 10 characters)
    std::string table;      // table name (<= 10 characters)
    std::string object;     // object (attribute group) name of the catalogue
    std::string dataFile;   // history data file name (upper case, no '.'); default: table
    std::vector<Column> columns;  // in metafile order

    int rowLength() const;                         // largest offset + length
    int find(const std::string& name) const;       // column index, -1 when absent
    const std::string& fileName() const { return dataFile.empty() ? table : dataFile; }
};

struct UserColumn {
    std::string name;
    std::string type;       // char, utf8, int, long, short, byte, bitstring
    int length = 0;
    std::string attribute;  // empty: not in the catalogue (the column is hidden)
};

// A table laid out as the host writes it: TMZDIFF(int,0,4), WRITETIME(char,4,16),
// ORIGINNODE (char, originLength, when originLength > 0), the user columns in order,
// SAMPLES(int,L-8,4), INTERVAL(int,L-4,4). Every entry carries the table name.
TableSpec hostTable(const std::string& table, const std::string& appl, const std::string& object,
                    const std::vector<UserColumn>& columns, int originLength = 32);

// ---- rows ----------------------------------------------------------------------

struct Key {
    std::string time;  // 16 characters
    int32_t num = 0;   // SAMPLES
    bool operator==(const Key& o) const { return time == o.time && num == o.num; }
};

struct Row {
    std::string bytes;      // the row image, rowLength bytes
    std::string writeTime;  // 16 characters
    int32_t samples = 0;
    std::string id;         // identifying text of the row
    Key key() const { return Key{writeTime, samples}; }
};

struct RowValues {
    int32_t tmzdiff = 0;
    std::string writeTime = "1260101000000000";
    int32_t samples = 1;
    int32_t interval = 900;
    std::string originNode = "NODE01";  // blank padded to its column
    std::string id;                     // written into every user character column
    std::vector<std::pair<std::string, std::string>> text;  // user char column -> value (blank padded)
    std::vector<std::pair<std::string, int64_t>> ints;      // user integer column -> value
};

// Builds one row image. Integer columns of 1, 2, 4 or 8 bytes; unknown names are
// an error.
bool makeRow(const TableSpec& t, const RowValues& v, Row* out, std::string* error);

struct RowGen {
    size_t count = 10;
    uint64_t seed = 1;
    int64_t startEpoch = 1767225600;  // 2026-01-01 00:00:00 UTC
    int stepSeconds = 60;             // between samples (0: all in one second)
    int rowsPerSample = 1;            // rows of one sample share WRITETIME and SAMPLES
    int32_t samplesStart = 1;
    int32_t samplesStep = 1;          // per sample
    int32_t interval = 900;
    int32_t tmzdiff = 0;
    bool realMillis = false;          // milliseconds from the seed instead of "000"
    std::string originNode = "NODE01";
};

// Deterministic rows: row i has id "R" + 9 digits of i, written into every user
// character column; user integer columns hold i * 7 + column position.
std::vector<Row> generateRows(const TableSpec& t, const RowGen& g);

// 16-character timestamp of an epoch time in local time (milliseconds given).
std::string timestamp(int64_t epoch, int millis = 0);

// ---- damage --------------------------------------------------------------------

enum class Field { Tmzdiff, WriteTime, Samples, Interval, OriginNode };

struct Damage {
    enum class Kind { Tear, Garbage, BadInt, BadText, Overwrite, TruncateTail };
    Kind kind = Kind::Garbage;
    long row = 0;            // row concerned; for Garbage the row it follows (-1: file start)
    size_t length = 0;       // Tear: bytes kept; Garbage: bytes inserted; TruncateTail: bytes cut
    Field field = Field::Samples;
    int64_t value = 0;       // BadInt
    std::string text;        // BadText (rest of the field NUL filled), Overwrite bytes
    int offset = 0;          // Overwrite: offset within the row
    int fill = 'X';          // Garbage byte; -1: pseudo-random bytes from seed
    uint64_t seed = 1;

    static Damage tear(long row, size_t keep);
    static Damage garbage(long afterRow, size_t length, int fill = 'X');
    static Damage randomGarbage(long afterRow, size_t length, uint64_t seed);
    static Damage badInt(long row, Field f, int64_t value);
    static Damage badText(long row, Field f, const std::string& text);
    static Damage overwrite(long row, int offset, const std::string& bytes);
    static Damage truncateTail(size_t bytes);
};

// ---- manifest ------------------------------------------------------------------

struct ManifestRow {
    size_t index = 0;
    uint64_t offset = 0;         // file offset of the row's first byte
    size_t stored = 0;           // bytes of the row in the file
    std::string writeTime;
    int32_t samples = 0;
    std::string id;
    bool intact = false;         // whole and unchanged in the file
    bool delivered = false;      // a correct reader delivers it
};

struct Delivery {
    long index = -1;             // generated row at that offset (possibly changed by
                                 // damage), -1: bytes that are no written row
    uint64_t offset = 0;         // file position the reader took the row from
    std::string writeTime;
    int32_t samples = 0;
    std::string bytes;           // the delivered bytes, kept when they differ from
                                 // the generated row (index -1 or a changed row)
    Key key() const { return Key{writeTime, samples}; }
};

struct ReaderEvent {
    enum class Kind {
        CorruptionFound,     // "corruption found at file position"
        Recovered,           // "RECOVERED after corruption" (length = bytes dropped)
        RecoveredAtEnd,      // "RECOVERED after corruption by reaching end of file"
        RecoveryFailed,      // "corruption recovery failed, retries"
        TooManyRealignments, // "More than %i invalid sequential rows"
        LastRowTruncated,    // "last row is truncated"
        OnlyRowTruncated     // "the only row is truncated"
    };
    Kind kind;
    uint64_t position = 0;
    uint64_t length = 0;
};

struct ExportPlan {
    std::vector<std::vector<size_t>> passes;  // indices into Manifest::delivered, per pass
    Key newest;                               // progress after the last pass
    bool anyAccepted = false;
};

struct Manifest {
    std::string dataPath, metaPath;
    uint64_t dataSize = 0, metaSize = 0;
    int rowLength = 0;
    std::vector<ManifestRow> rows;
    std::vector<Delivery> delivered;
    std::vector<ReaderEvent> events;
    uint32_t corruptRows = 0;
    bool stoppedEarly = false;   // unrecoverable corruption ended the reading before it met
                                 // the end of the file (a sound reader remembers this)
    uint64_t unreadFrom = 0;     // first file byte never read (dataSize when all was read;
                                 // may equal dataSize when the stop came at the last byte)

    size_t count(ReaderEvent::Kind k) const;
    // Written rows in the order the reader delivers them (-1: bytes of no written row).
    std::vector<long> deliveredRows() const;
    // Delivered rows newer than the progress position (the export filter), in order.
    std::vector<size_t> accepted(const Key& start) const;
    // The newest key the filter's high-water mark reaches over `accepted(start)`;
    // returns false when no row is accepted.
    bool newest(const Key& start, Key* out) const;
    // The passes of an export with a row limit (below 1: 1000): a pass stops once the
    // limit is reached, except that rows with the key of the last accepted row are
    // still taken; the next pass starts at the progress left by the one before.
    ExportPlan plan(const Key& start, int limit) const;
    // Delivered rows a trim with the retention cut `cut` (16-character timestamp) keeps,
    // in order: those written at or after the cut. The reader's leftovers go to the side
    // file; bytes it never read (stoppedEarly) stay behind the kept rows and are not listed.
    std::vector<size_t> retained(const std::string& cut) const;
    // The bytes of a delivery: its own when it differs from the written row.
    std::string bytesOf(size_t k, const std::vector<Row>& rows) const;
};

// The native row a correct export makes of a history row: the bytes of TMZDIFF, WRITETIME
// and every catalogued column, in metafile order, NUL padding of character columns turned
// into blanks.
std::string sentRow(const TableSpec& t, const std::string& bytes);

// Start of history, the progress of an object without a record.
Key startOfHistory();
// The export filter's "newer than" on one row against a position.
bool newerThan(const std::string& time, int32_t num, const Key& start);

// The history data file's bytes with the damage applied, and the manifest of it
// (paths and metafile left empty).
Manifest buildHistory(const TableSpec& t, const std::vector<Row>& rows,
                      const std::vector<Damage>& damage, std::string* data);

// Runs the reading rules over a data file image (used by buildHistory; exposed for
// files assembled by hand). `rows` may be empty: every delivery is then index -1.
void simulateReader(const TableSpec& t, const std::string& data, Manifest* m);

struct MetaOptions {
    bool trailingTab = false;
    bool trailingNewline = false;
    bool upperTypes = false;
};

std::string metafileText(const TableSpec& t, const MetaOptions& o = MetaOptions());

// Writes <dir>/<data file> and <dir>/<data file>.hdr and returns the manifest.
bool writeHistory(const std::string& dir, const TableSpec& t, const std::vector<Row>& rows,
                  const std::vector<Damage>& damage, Manifest* out, std::string* error,
                  const MetaOptions& meta = MetaOptions());

// ---- attribute files -------------------------------------------------------------

struct AttrEntry {
    std::string name;       // OBJECT.ATTRIBUTE, or a bare attribute name
    std::string table, appl, column, affinity;
    int scale = 0, prec = 0;
    bool hidden = false;
};

// One entry per catalogued column of the table (Column::attribute not empty).
std::vector<AttrEntry> catalogueEntries(const TableSpec& t);
std::string attributeFileText(const std::vector<AttrEntry>& entries);
bool writeAttributeFile(const std::string& path, const std::vector<AttrEntry>& entries,
                        uint64_t* size, std::string* error);

// ---- export-progress file --------------------------------------------------------

constexpr size_t kCfgHeaderSize = 156;
constexpr size_t kCfgRecordSize = 128;

struct CfgRecord {
    int32_t length = 128;    // length word; a record image of other lengths (4..65536)
                             // takes that many bytes, others stay 128 bytes
    int32_t reserved = 0;
    uint64_t next = 0, prev = 0;
    int32_t type = 0;
    std::string key;         // copied into 68 bytes; 68 characters leave no NUL
    int32_t subreclen = 0;
    std::string data;        // up to 28 bytes
};

CfgRecord historyConfig1(const std::string& key, const std::string& time16);
CfgRecord historyConfig2(const std::string& key, uint32_t startNum, const std::string& time16);

struct CfgFile {
    int32_t version = 101;
    int32_t headerCount = -1;   // -1: the number of records
    std::vector<CfgRecord> records;
};

std::string encodeCfgHeader(int32_t version, int32_t count);
std::string encodeCfgRecord(const CfgRecord& r);
std::string encodeCfgFile(const CfgFile& f);

struct CfgDamage {
    long cutTo = -1;            // truncate the file to this many bytes
    std::string append;         // bytes put behind the last record
};

bool writeProgressFile(const std::string& path, const CfgFile& f, const CfgDamage& d,
                       uint64_t* size, std::string* error);

// Strict reader for files the library wrote: whole header, every record 128 bytes
// with a terminated key and subreclen <= 28, nothing behind the last record.
bool decodeCfgFile(const std::string& bytes, CfgFile* out, std::string* error);

// Type-2 data of a record: startNum and startTime.
bool cfgConfig2(const CfgRecord& r, uint32_t* startNum, std::string* time);
// Type-1 data of a record: startTime.
bool cfgConfig1(const CfgRecord& r, std::string* time);

// ---- files -----------------------------------------------------------------------

bool writeFile(const std::string& path, const std::string& bytes, std::string* error);
bool readFile(const std::string& path, std::string* bytes, std::string* error);

}  // namespace histwriter
