/*
 * Builds fixed-length history rows, lays them out as a file image with chosen damage, and records
 * in a manifest what a reader following the rules here delivers from that image. Rows come from
 * makeRow or generateRows; buildHistory joins them, applies the damage and runs simulateReader
 * over the result, so the delivered list is derived from the final bytes. The manifest's queries
 * (accepted, newest, plan, retained) work on that list and need it filled first. The other
 * functions write the metafile, attribute file and progress file, and decode the last. Row
 * integers are in host byte order, and a row needs at least 28 bytes for its four fixed fields.
 */
#include "histwriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace histwriter {

namespace {

// Keeps the low len bytes of v, so 284 stored in one byte becomes 28. A length other than 1, 2, 4
// or 8 writes nothing, and off is not checked: the caller must know the field lies inside b.
void putInt(std::string& b, size_t off, int64_t v, int len) {
    switch (len) {
    case 1: { int8_t x = static_cast<int8_t>(v); std::memcpy(&b[off], &x, 1); break; }
    case 2: { int16_t x = static_cast<int16_t>(v); std::memcpy(&b[off], &x, 2); break; }
    case 4: { int32_t x = static_cast<int32_t>(v); std::memcpy(&b[off], &x, 4); break; }
    case 8: { std::memcpy(&b[off], &v, 8); break; }
    default: break;
    }
}

// Copies instead of casting the pointer, because the reader simulation looks at rows from
// arbitrary byte positions, where an int32_t may be misaligned.
int32_t getInt32(const unsigned char* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Fills exactly len bytes: longer text is cut without notice, shorter text is filled up with pad.
// "R000000003" in a 4-byte field becomes "R000".
void putText(std::string& b, size_t off, const std::string& text, int len, char pad) {
    for (int i = 0; i < len; ++i)
        b[off + i] = i < static_cast<int>(text.size()) ? text[i] : pad;
}

// A column that does not lie inside the row (possible in a table built to test
// metafile checks) gets no value.
bool inRow(const Column& c, int len) {
    return c.offset >= 0 && c.length > 0 && c.offset + c.length <= len;
}

// Compares the type without regard to ASCII case, since metafiles can carry upper-case type names.
// Types not listed here are treated as text by the row builders.
bool isIntType(const std::string& type) {
    std::string t;
    for (char c : type) t += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return t == "int" || t == "long" || t == "short" || t == "byte" || t == "bitstring";
}

// The state must not be zero: the shifts would leave it zero and the result would be 0 for good.
// Both callers replace a zero seed before the first call.
uint64_t nextRandom(uint64_t& s) {
    // xorshift64*: cheap, deterministic across platforms
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ULL;
}

// Compares the first n bytes of two texts as the reader does, a short text
// counting as NUL-padded.
int cmpN(const std::string& a, const std::string& b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // Bytes are compared unsigned, so values from 0x80 up sort above the digits and not below
        // them.
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// ---- the row rules, kept apart from the library's reader ----

bool tmzdiffOk(int32_t v) { return v >= -50400 && v <= 43200 && v % 900 == 0; }

// Needs 16 readable bytes. The first digit may only be 0 or 1 because timestamp() starts with
// three digits of years since 1900: 2024 gives 124.
bool writeTimeOk(const unsigned char* p) {
    if (p[0] != '0' && p[0] != '1') return false;
    for (int i = 1; i < 16; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// Tests the first 20 bytes only. This is what the simulation can check on a row whose end it does
// not look at, and what it searches for when it realigns.
bool headOk(const unsigned char* p) { return tmzdiffOk(getInt32(p)) && writeTimeOk(p + 4); }

// The facts rowOk needs about a table. An originLength of 0 means that there is no origin column
// to check.
struct RowRules {
    int length = 0;
    int originOffset = 0;
    int originLength = 0;

    // Needs length readable bytes at p, with length at least 28. The samples and interval fields
    // are found from the end of the row, so they must be its last 8 bytes. A slot of zeros fails
    // already in headOk, since NUL is not a digit.
    bool rowOk(const unsigned char* p) const {
        if (!headOk(p)) return false;
        int32_t samples = getInt32(p + length - 8);
        if (samples < 1 || samples > 1000000) return false;
        int32_t interval = getInt32(p + length - 4);
        if (interval < 0 || interval > 86400) return false;
        for (int i = 0; i < originLength; ++i) {
            unsigned char c = p[originOffset + i];
            if (c <= 0x1F || c == 0x7F) return false;
        }
        return true;
    }
};

// Finds the origin column without regard to case, unlike the row builders, which want the exact
// name ORIGINNODE. If several columns match, the last one counts.
RowRules rulesOf(const TableSpec& t) {
    RowRules r;
    r.length = t.rowLength();
    for (const Column& c : t.columns) {
        std::string up;
        for (char ch : c.name) up += static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
        if (up == "ORIGINNODE") {
            r.originOffset = c.offset;
            r.originLength = c.length;
        }
    }
    // a column outside the row is a metafile fault, not something to read past
    if (r.originOffset < 0 || r.originLength < 0 || r.originOffset + r.originLength > r.length) {
        r.originOffset = 0;
        r.originLength = 0;
    }
    return r;
}

// Offset and length of a special field in a row of the table.
bool fieldPlace(const TableSpec& t, Field f, int* off, int* len) {
    // The places are written to off and len even when the row is too short for the field, so a
    // caller must test the result before using them.
    int l = t.rowLength();
    switch (f) {
    case Field::Tmzdiff: *off = 0; *len = 4; return l >= 4;
    case Field::WriteTime: *off = 4; *len = 16; return l >= 20;
    case Field::Samples: *off = l - 8; *len = 4; return l >= 8;
    case Field::Interval: *off = l - 4; *len = 4; return l >= 4;
    case Field::OriginNode: {
        RowRules r = rulesOf(t);
        if (r.originLength == 0) return false;
        *off = r.originOffset;
        *len = r.originLength;
        return true;
    }
    }
    return false;
}

}  // namespace

// ---- tables ---------------------------------------------------------------------

int TableSpec::rowLength() const {
    // Takes the furthest column end and not the sum of lengths, so gaps, overlaps and column order
    // do not matter. A table without columns has length 0.
    int l = 0;
    for (const Column& c : columns) l = std::max(l, c.offset + c.length);
    return l;
}

// The match is exact, case included, and the first of several equal names wins; -1 means no such
// column.
int TableSpec::find(const std::string& name) const {
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i].name == name) return static_cast<int>(i);
    return -1;
}

// Packs the columns without gaps. With an origin of 32 bytes and one 4-byte user column, the
// offsets are 0, 4, 20, 52, 56 and 60, and the row is 64 bytes long.
TableSpec hostTable(const std::string& table, const std::string& appl, const std::string& object,
                    const std::vector<UserColumn>& columns, int originLength) {
    TableSpec t;
    t.appl = appl;
    t.table = table;
    t.object = object;
    int off = 0;
    auto add = [&](const std::string& name, const std::string& type, int len,
                   const std::string& attr) {
        t.columns.push_back(Column{table, name, type, off, len, attr});
        off += len;
    };
    add("TMZDIFF", "int", 4, "");
    add("WRITETIME", "char", 16, "");
    if (originLength > 0) add("ORIGINNODE", "char", originLength, "System_Name");
    for (const UserColumn& c : columns) add(c.name, c.type, c.length, c.attribute);
    // SAMPLES and INTERVAL must stay the last two columns: the row builders and the row checks
    // reach them at length - 8 and length - 4, not by name.
    add("SAMPLES", "int", 4, "");
    add("INTERVAL", "int", 4, "");
    return t;
}

// ---- rows ----------------------------------------------------------------------

std::string timestamp(int64_t epoch, int millis) {
    time_t tt = static_cast<time_t>(epoch);
    struct tm tmv;
    // Uses the local time zone, so the same epoch gives different text on machines set to
    // different zones.
    localtime_r(&tt, &tmv);
    char buf[32];
    // 3 digits of years since 1900, five pairs from month to second and 3 digits of milliseconds
    // make 16 characters. 7 March 2024, 10:15:00.250 local time gives "1240307101500250".
    std::snprintf(buf, sizeof buf, "%03d%02d%02d%02d%02d%02d%03d", tmv.tm_year % 1000,
                  tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                  millis % 1000);
    return std::string(buf, 16);
}

// On failure out stays as it was and error, if given, holds the reason. Values go in by layers:
// fixed fields, defaults for the other columns, then v.text, then v.ints, so a later layer wins
// where two name the same column.
bool makeRow(const TableSpec& t, const RowValues& v, Row* out, std::string* error) {
    const int len = t.rowLength();
    // 28 is 4 + 16 + 4 + 4. In a shorter row the fields placed from the front and those placed
    // from the end would overlap.
    if (len < 28) {
        if (error) *error = "row shorter than 28 bytes";
        return false;
    }
    Row r;
    r.bytes.assign(static_cast<size_t>(len), '\0');
    putInt(r.bytes, 0, v.tmzdiff, 4);
    // Padding with '0' keeps a shortened time valid: "1240307" becomes midnight of that day.
    putText(r.bytes, 4, v.writeTime, 16, '0');
    putInt(r.bytes, len - 8, v.samples, 4);
    putInt(r.bytes, len - 4, v.interval, 4);
    for (const Column& c : t.columns) {
        // The four fixed fields have been written by position already; without this skip the text
        // default would overwrite WRITETIME with the row's id.
        if (c.name == "TMZDIFF" || c.name == "WRITETIME" || c.name == "SAMPLES" ||
            c.name == "INTERVAL" || !inRow(c, len))
            continue;
        if (c.name == "ORIGINNODE") {
            putText(r.bytes, c.offset, v.originNode, c.length, ' ');
        } else if (isIntType(c.type)) {
            putInt(r.bytes, c.offset, 0, c.length);
        } else {
            putText(r.bytes, c.offset, v.id, c.length, ' ');
        }
    }
    // An unknown name is an error, but a known column outside the row is passed over without one.
    // Fixed columns can be named here too.
    for (const auto& p : v.text) {
        int i = t.find(p.first);
        if (i < 0) {
            if (error) *error = "no column " + p.first;
            return false;
        }
        const Column& c = t.columns[i];
        if (inRow(c, len)) putText(r.bytes, c.offset, p.second, c.length, ' ');
    }
    for (const auto& p : v.ints) {
        int i = t.find(p.first);
        if (i < 0 || !isIntType(t.columns[i].type)) {
            if (error) *error = "no integer column " + p.first;
            return false;
        }
        const Column& c = t.columns[i];
        // The length is tested because putInt would write nothing for, say, 3 bytes. The same
        // message serves for a column outside the row.
        if ((c.length != 1 && c.length != 2 && c.length != 4 && c.length != 8) || !inRow(c, len)) {
            if (error) *error = "integer column of odd length " + p.first;
            return false;
        }
        putInt(r.bytes, c.offset, p.second, c.length);
    }
    // Read back from the bytes, so it shows the padding, the cut to 16 characters and a WRITETIME
    // given through v.text.
    r.writeTime = r.bytes.substr(4, 16);
    r.samples = v.samples;
    r.id = v.id;
    *out = std::move(r);
    return true;
}

// The same table, settings and time zone give the same rows. A table under 28 bytes or a count of
// 0 gives an empty list and no error.
std::vector<Row> generateRows(const TableSpec& t, const RowGen& g) {
    std::vector<Row> rows;
    const int len = t.rowLength();
    if (len < 28 || g.count == 0) return rows;
    rows.reserve(g.count);

    // A template row holds everything that does not change from row to row.
    std::string base(static_cast<size_t>(len), '\0');
    putInt(base, 0, g.tmzdiff, 4);
    putInt(base, len - 4, g.interval, 4);
    // The columns whose content depends on the row number. position is the column's index in the
    // table and makes integer columns of one row differ.
    struct Var { int offset, length; bool isInt; int position; };
    std::vector<Var> vars;
    for (size_t k = 0; k < t.columns.size(); ++k) {
        const Column& c = t.columns[k];
        if (c.name == "TMZDIFF" || c.name == "WRITETIME" || c.name == "SAMPLES" ||
            c.name == "INTERVAL" || !inRow(c, len))
            continue;
        if (c.name == "ORIGINNODE") {
            putText(base, c.offset, g.originNode, c.length, ' ');
            continue;
        }
        bool isInt = isIntType(c.type);
        if (!isInt) putText(base, c.offset, "", c.length, ' ');
        vars.push_back(Var{c.offset, c.length, isInt, static_cast<int>(k)});
    }

    // Guards the division below against a rowsPerSample of zero or less.
    const int per = std::max(1, g.rowsPerSample);
    // A zero seed would make nextRandom return 0 for every group.
    uint64_t rnd = g.seed ? g.seed : 0x9E3779B97F4A7C15ULL;
    // This and SIZE_MAX below are values that the first row is not expected to have, so the first
    // pass through the loop fills the cached text and milliseconds.
    int64_t lastSecond = INT64_MIN;
    std::string secondText;
    size_t lastGroup = SIZE_MAX;
    int millis = 0;
    for (size_t i = 0; i < g.count; ++i) {
        size_t group = i / static_cast<size_t>(per);
        // Rows of one group share their time and sample number. With rowsPerSample 3 and
        // stepSeconds 60, rows 0 to 2 lie at the start and rows 3 to 5 a minute later.
        int64_t sec = g.startEpoch + static_cast<int64_t>(group) * g.stepSeconds;
        if (group != lastGroup) {
            // Drawn once per group: a draw per row would split a sample into rows with different
            // write times.
            millis = g.realMillis ? static_cast<int>(nextRandom(rnd) % 1000) : 0;
            lastGroup = group;
        }
        // The conversion to local time is done only when the second changes; the rows of a group
        // reuse the text.
        if (sec != lastSecond) {
            // The first 13 characters end with the seconds; the group's own milliseconds are put
            // behind them.
            secondText = timestamp(sec, 0).substr(0, 13);
            lastSecond = sec;
        }
        Row r;
        r.bytes = base;
        char ms[8];
        std::snprintf(ms, sizeof ms, "%03d", millis);
        r.writeTime = secondText + ms;
        std::memcpy(&r.bytes[4], r.writeTime.data(), 16);
        // Computed in 64 bits and then narrowed. Start and step should keep it within 1 to
        // 1000000, or rowOk rejects the row.
        r.samples = static_cast<int32_t>(g.samplesStart +
                                         static_cast<int64_t>(group) * g.samplesStep);
        putInt(r.bytes, len - 8, r.samples, 4);
        char id[24];
        // Ten characters for row numbers below 1000000000. A text column shorter than that holds
        // only the front, so in 4 bytes the first million rows all read "R000".
        std::snprintf(id, sizeof id, "R%09zu", i);
        r.id = id;
        // An integer column holds 7 * row + column index, so row 3 has 25 in column 4; short
        // columns keep only the low bytes of it. Text columns repeat the row's id.
        for (const Var& v : vars) {
            if (v.isInt)
                putInt(r.bytes, v.offset, static_cast<int64_t>(i) * 7 + v.position, v.length);
            else
                putText(r.bytes, v.offset, r.id, v.length, ' ');
        }
        rows.push_back(std::move(r));
    }
    return rows;
}

// ---- damage --------------------------------------------------------------------

Damage Damage::tear(long row, size_t keep) {
    // keep counts the bytes left from the front of the row. The next row follows directly, so
    // later rows move forward and no longer start at multiples of the row length.
    Damage d;
    d.kind = Kind::Tear;
    d.row = row;
    d.length = keep;
    return d;
}

// An afterRow of -1 puts the bytes before the first row.
Damage Damage::garbage(long afterRow, size_t length, int fill) {
    Damage d;
    d.kind = Kind::Garbage;
    d.row = afterRow;
    d.length = length;
    // Masked to 0 to 255, because a negative fill is the sign for random bytes.
    d.fill = fill & 0xFF;
    return d;
}

Damage Damage::randomGarbage(long afterRow, size_t length, uint64_t seed) {
    Damage d;
    d.kind = Kind::Garbage;
    d.row = afterRow;
    d.length = length;
    // Marks the garbage as random; the seed then decides the bytes, so a case can be repeated.
    d.fill = -1;
    d.seed = seed;
    return d;
}

// The value is cut to the length of the field. Meant for the integer fields: on the 16-byte write
// time putInt has no matching length and changes nothing.
Damage Damage::badInt(long row, Field f, int64_t value) {
    Damage d;
    d.kind = Kind::BadInt;
    d.row = row;
    d.field = f;
    d.value = value;
    return d;
}

// The text is cut to the field or filled up with NULs, not blanks, so a short write time or origin
// name breaks the row rules.
Damage Damage::badText(long row, Field f, const std::string& text) {
    Damage d;
    d.kind = Kind::BadText;
    d.row = row;
    d.field = f;
    d.text = text;
    return d;
}

// Changes bytes in place without moving later rows. Bytes that fall behind the end of the row are
// dropped, and a negative offset drops them all.
Damage Damage::overwrite(long row, int offset, const std::string& bytes) {
    Damage d;
    d.kind = Kind::Overwrite;
    d.row = row;
    d.offset = offset;
    d.text = bytes;
    return d;
}

// Belongs to the whole file and not to a row. It is applied after all other damage, and several of
// them add up.
Damage Damage::truncateTail(size_t bytes) {
    Damage d;
    d.kind = Kind::TruncateTail;
    d.length = bytes;
    return d;
}

// ---- the reader's rules over a file image ----------------------------------------

namespace {

// Reads the image through a buffer of two row slots: the first holds the row to judge, the second
// the one behind it as a check that the rows are still aligned. readOffset + readLength is 2 * L
// before each read, so a read always ends at the end of the buffer.
struct ReaderSim {
    // Only a reference: the image must outlive this object.
    const std::string& file;
    RowRules rules;
    int L;
    std::vector<unsigned char> buf;
    size_t pos = 0;
    int readOffset = 0;
    int readLength = 0;
    uint64_t bytesRead = 0;
    // File offset of the byte at the front of the buffer. It must move along with each shift of
    // the buffer, because simulateReader finds the written row by it.
    uint64_t rowFilePos = 0;
    // Set by the first read that comes back short. After it the second slot is no longer checked
    // and no further read is made.
    bool eof = false;
    bool stopped = false;
    Manifest* m;

    ReaderSim(const std::string& f, const RowRules& r, Manifest* out)
        : file(f), rules(r), L(r.length), buf(2 * static_cast<size_t>(r.length), 0),
          readOffset(0), readLength(2 * r.length), m(out) {}

    void event(ReaderEvent::Kind k, uint64_t p, uint64_t len) {
        m->events.push_back(ReaderEvent{k, p, len});
    }

    // 0 valid, 68 realigned or dropped (read again), 2 no place to realign to.
    int validate() {
        const size_t twoL = buf.size();
        bool cur = rules.rowOk(buf.data());
        bool next = true;
        size_t limit = static_cast<size_t>(L);
        if (!eof) {
            // Only the head of the second slot is judged; damage further back in that row is dealt
            // with when it reaches the first slot.
            next = headOk(buf.data() + L);
            // The search may run 19 bytes into the second slot. With L = 64, 19 garbage bytes
            // behind a row put the next head at 83, which is still tried; 20 put it at 84, which
            // is not.
            limit = static_cast<size_t>(L) + 20;
        }
        // Both must hold, so an undamaged row is dropped as well when the head behind it is bad.
        if (cur && next) {
            readOffset = L;
            readLength = L;
            return 0;
        }
        event(ReaderEvent::Kind::CorruptionFound, rowFilePos, 0);
        for (size_t i = 1; i < limit; ++i) {
            bool found;
            if (eof) {
                // A full row must fit, because at the end of the file no read follows that could
                // complete it.
                if (i + static_cast<size_t>(L) > twoL) break;
                found = rules.rowOk(buf.data() + i);
            } else {
                if (i + 20 > twoL) break;
                found = headOk(buf.data() + i);
            }
            if (!found) continue;
            // Brings the found head to the front and frees i bytes at the end, which the next read
            // fills. With L = 64 and i = 54 that read puts 54 bytes at offset 74.
            std::memmove(buf.data(), buf.data() + i, twoL - i);
            std::memset(buf.data() + twoL - i, 0, i);
            readOffset = static_cast<int>(twoL - i);
            readLength = static_cast<int>(i);
            rowFilePos += i;
            event(ReaderEvent::Kind::Recovered, rowFilePos, i);
            // At the end of the file rowOk has already checked the found row in full, so it is
            // handed out at once.
            if (eof) return 0;
            m->corruptRows += 1;
            // Only a head was found here, so the buffer has to be filled up and judged again
            // before a row may be handed out.
            return 68;
        }
        m->corruptRows += 1;
        if (eof) {
            event(ReaderEvent::Kind::RecoveredAtEnd, rowFilePos, 0);
            // The caller goes round once more, sees eof and ends without a row.
            return 68;
        }
        return 2;
    }

    // true: a row is in the first slot.
    bool next() {
        if (stopped) return false;
        int retries = 0;
        int v = 0;
        for (;;) {
            // Ends the reading on the call after the last row, since that row was handed out with
            // eof already set.
            if (eof) return false;
            // After a good row the second slot becomes the first. The test of v matters: a
            // realignment by exactly L also leaves readLength at L, but has moved the buffer
            // already, and a second shift would lose a row.
            if (readLength == L && v == 0) {
                std::memmove(buf.data(), buf.data() + L, static_cast<size_t>(L));
                rowFilePos += static_cast<uint64_t>(L);
            }
            size_t want = static_cast<size_t>(readLength);
            size_t n = std::min(want, file.size() - pos);
            std::memcpy(buf.data() + readOffset, file.data() + pos, n);
            pos += n;
            bytesRead += n;
            if (n < want) {
                eof = true;
                // The shift above leaves the old bytes in the second slot; without the zeros they
                // would pass for data of the file.
                std::memset(buf.data() + readOffset + n, 0, want - n);
                // An empty file gives no rows, no events and no corrupt row.
                if (bytesRead == 0) return false;
                if (bytesRead < static_cast<uint64_t>(L)) {
                    m->corruptRows += 1;
                    event(ReaderEvent::Kind::OnlyRowTruncated, 0, n);
                    return false;
                }
            }
            v = validate();
            if (v == 68) {
                // Eleven realignments in one call are allowed; the twelfth ends the reading, and
                // the event carries 12. The count starts afresh with the next call.
                if (retries > 10) {
                    event(ReaderEvent::Kind::TooManyRealignments, rowFilePos,
                          static_cast<uint64_t>(retries + 1));
                    stopped = true;
                    return false;
                }
                ++retries;
                continue;
            }
            if (v == 2) {
                event(ReaderEvent::Kind::RecoveryFailed, rowFilePos,
                      static_cast<uint64_t>(retries));
                stopped = true;
                return false;
            }
            // Bytes left over from the last read are the front of a row without its end. A file of
            // 100 bytes with L = 64 delivers the first row and counts the other 36 bytes as one
            // corrupt row.
            if (eof && n % static_cast<size_t>(L) != 0) {
                m->corruptRows += 1;
                event(ReaderEvent::Kind::LastRowTruncated, rowFilePos, n);
            }
            return true;
        }
    }
};

}  // namespace

// Clears earlier results first, so it can be run again on the same manifest. m->rows must already
// describe data, with offsets and stored lengths after all damage.
void simulateReader(const TableSpec& t, const std::string& data, Manifest* m) {
    RowRules rules = rulesOf(t);
    m->rowLength = rules.length;
    m->delivered.clear();
    m->events.clear();
    m->corruptRows = 0;
    m->stoppedEarly = false;
    m->unreadFrom = data.size();
    for (ManifestRow& r : m->rows) r.delivered = false;
    if (rules.length < 28) return;  // the reader refuses such a table

    // whole rows by offset, to name what the reader hands out
    const size_t rowLen = static_cast<size_t>(rules.length);
    std::vector<size_t> byOffset;
    for (size_t i = 0; i < m->rows.size(); ++i)
        if (m->rows[i].stored == rowLen) byOffset.push_back(i);
    // The binary search below needs this order.
    std::sort(byOffset.begin(), byOffset.end(),
              [&](size_t a, size_t b) { return m->rows[a].offset < m->rows[b].offset; });

    ReaderSim sim(data, rules, m);
    const size_t L = static_cast<size_t>(rules.length);
    while (sim.next()) {
        Delivery d;
        d.offset = sim.rowFilePos;
        const char* p = reinterpret_cast<const char*>(sim.buf.data());
        d.writeTime.assign(p + 4, 16);
        d.samples = getInt32(sim.buf.data() + L - 8);
        auto it = std::lower_bound(byOffset.begin(), byOffset.end(), d.offset,
                                   [&](size_t a, uint64_t off) { return m->rows[a].offset < off; });
        // A delivered row counts as a written one only if it starts at that row's offset and all
        // its bytes agree with the file. Otherwise the reader has put it together from pieces, and
        // its bytes are kept as they came.
        if (it != byOffset.end() && m->rows[*it].offset == d.offset &&
            d.offset + L <= data.size() && std::memcmp(data.data() + d.offset, p, L) == 0) {
            d.index = static_cast<long>(*it);
            m->rows[*it].delivered = true;
            // An intact row needs no copy, as bytesOf takes it from the caller's rows; a row
            // changed by damage would differ from those.
            if (!m->rows[*it].intact) d.bytes.assign(p, L);
        } else {
            d.bytes.assign(p, L);
        }
        m->delivered.push_back(std::move(d));
    }
    if (sim.stopped) {
        // If the end of the file was already reached, giving up has left nothing unread.
        m->stoppedEarly = !sim.eof;
        m->unreadFrom = sim.pos;
    }
}

Manifest buildHistory(const TableSpec& t, const std::vector<Row>& rows,
                      const std::vector<Damage>& damage, std::string* data) {
    Manifest m;
    const size_t L = static_cast<size_t>(std::max(0, t.rowLength()));
    const long n = static_cast<long>(rows.size());

    // damage per row, and the garbage behind each row (index 0: before the first)
    std::vector<size_t> keep(rows.size(), L);
    std::vector<bool> changed(rows.size(), false);
    std::vector<std::vector<const Damage*>> edits(rows.size());
    std::vector<std::vector<const Damage*>> after(rows.size() + 1);
    size_t cut = 0;
    for (const Damage& d : damage) {
        switch (d.kind) {
        case Damage::Kind::Tear:
            // If a row is torn more than once, the last entry counts. Damage aimed at a row that
            // does not exist is ignored here and below.
            if (d.row >= 0 && d.row < n) keep[d.row] = std::min(d.length, L);
            break;
        case Damage::Kind::Garbage:
            // Moved up by one so that -1, before the first row, becomes index 0.
            if (d.row >= -1 && d.row < n) after[static_cast<size_t>(d.row + 1)].push_back(&d);
            break;
        case Damage::Kind::BadInt:
        case Damage::Kind::BadText:
        case Damage::Kind::Overwrite:
            if (d.row >= 0 && d.row < n) edits[d.row].push_back(&d);
            break;
        case Damage::Kind::TruncateTail:
            cut += d.length;
            break;
        }
    }

    // Only sizes the reservation; a tail cut is not taken off yet.
    size_t total = 0;
    for (size_t i = 0; i <= rows.size(); ++i) {
        for (const Damage* g : after[i]) total += g->length;
        if (i < rows.size()) total += keep[i];
    }
    std::string out;
    out.reserve(total);
    auto putGarbage = [&](const Damage* g) {
        if (g->fill >= 0) {
            out.append(g->length, static_cast<char>(g->fill));
        } else {
            uint64_t s = g->seed ? g->seed : 1;
            for (size_t k = 0; k < g->length; ++k)
                out.push_back(static_cast<char>(nextRandom(s) >> 56));
        }
    };
    m.rows.resize(rows.size());
    // Runs one step past the last row, for the garbage behind it.
    for (size_t i = 0; i <= rows.size(); ++i) {
        for (const Damage* g : after[i]) putGarbage(g);
        if (i == rows.size()) break;
        const Row& r = rows[i];
        std::string img = r.bytes;
        // A row made for another table is brought to this table's length, and the comparison below
        // then marks it as changed.
        img.resize(L, '\0');
        for (const Damage* e : edits[i]) {
            int off = 0, len = 0;
            if (e->kind == Damage::Kind::Overwrite) {
                for (size_t k = 0; k < e->text.size(); ++k) {
                    size_t at = static_cast<size_t>(e->offset) + k;
                    if (e->offset >= 0 && at < L) img[at] = e->text[k];
                }
            } else if (fieldPlace(t, e->field, &off, &len)) {
                if (e->kind == Damage::Kind::BadInt)
                    putInt(img, static_cast<size_t>(off), e->value, len);
                else
                    putText(img, static_cast<size_t>(off), e->text, len, '\0');
            }
        }
        // Compares the outcome, so an edit that writes the bytes already there leaves the row
        // intact.
        changed[i] = img != r.bytes;
        ManifestRow& mr = m.rows[i];
        mr.index = i;
        // Taken after the garbage before the row and before its own bytes, so it is the row's true
        // place in the file.
        mr.offset = out.size();
        mr.writeTime = r.writeTime;
        mr.samples = r.samples;
        mr.id = r.id;
        out.append(img, 0, keep[i]);
        mr.stored = keep[i];
    }
    // A cut as long as the file or longer leaves it empty.
    if (cut > 0) out.resize(cut >= out.size() ? 0 : out.size() - cut);
    for (size_t i = 0; i < rows.size(); ++i) {
        ManifestRow& mr = m.rows[i];
        // The tail cut can shorten several rows. With the file cut to 150 bytes, a 64-byte row at
        // 128 keeps 22 and one at 192 keeps none.
        size_t avail = mr.offset >= out.size() ? 0 : out.size() - mr.offset;
        mr.stored = std::min(mr.stored, avail);
        mr.intact = !changed[i] && mr.stored == L && L > 0;
    }
    m.dataSize = out.size();
    // Must come after the stored lengths are final and before out is moved away.
    simulateReader(t, out, &m);
    *data = std::move(out);
    return m;
}

// ---- the export filter --------------------------------------------------------------

Key startOfHistory() { return Key{"0000000000000000", 0}; }

// Below 10 samples all 16 digits of the time decide. From 10 on the milliseconds are ignored, and
// within one second the higher number is newer: with a start of second 10:15:00 and number 40, a
// row with 41 passes and one with 40 does not, whatever its milliseconds.
bool newerThan(const std::string& time, int32_t num, const Key& start) {
    if (num < 10) return cmpN(time, start.time, 16) > 0;
    int c = cmpN(time, start.time, 13);
    return c > 0 || (c == 0 && num > start.num);
}

namespace {

// The high-water mark rises by the same rule as the filter.
void raise(Key& high, const Delivery& d) {
    if (d.samples < 10) {
        if (cmpN(d.writeTime, high.time, 16) > 0) {
            high.time = d.writeTime;
            // With the number back at 0, a later row of the same second with 10 or more samples
            // still counts as newer.
            high.num = 0;
        }
    } else if (newerThan(d.writeTime, d.samples, high)) {
        high.time = d.writeTime;
        high.num = d.samples;
    }
}

// Same key as the last accepted row under the filter's comparison: a row that the
// next pass would skip as already exported.
bool sameKey(const Delivery& d, const Key& last) {
    if (d.samples < 10) return cmpN(d.writeTime, last.time, 16) == 0;
    return cmpN(d.writeTime, last.time, 13) == 0 && d.samples == last.num;
}

}  // namespace

size_t Manifest::count(ReaderEvent::Kind k) const {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                             [k](const ReaderEvent& e) { return e.kind == k; }));
}

std::vector<long> Manifest::deliveredRows() const {
    std::vector<long> v;
    v.reserve(delivered.size());
    for (const Delivery& d : delivered) v.push_back(d.index);
    return v;
}

// Returns positions in delivered, not row numbers. Rows are measured against start alone, so two
// with the same key both pass.
std::vector<size_t> Manifest::accepted(const Key& start) const {
    std::vector<size_t> out;
    for (size_t i = 0; i < delivered.size(); ++i)
        if (newerThan(delivered[i].writeTime, delivered[i].samples, start)) out.push_back(i);
    return out;
}

bool Manifest::newest(const Key& start, Key* out) const {
    // An empty time compares as NULs and so lies below all digits: the first accepted row raises
    // the mark. If none is accepted, out is left alone.
    Key high{std::string(), 0};
    bool any = false;
    for (size_t i : accepted(start)) {
        raise(high, delivered[i]);
        any = true;
    }
    if (any && out) *out = high;
    return any;
}

// A row exactly at cut is kept. All 16 digits count here, whatever the sample number.
std::vector<size_t> Manifest::retained(const std::string& cut) const {
    std::vector<size_t> out;
    for (size_t i = 0; i < delivered.size(); ++i)
        if (cmpN(delivered[i].writeTime, cut, 16) >= 0) out.push_back(i);
    return out;
}

std::string Manifest::bytesOf(size_t k, const std::vector<Row>& rows) const {
    // k is not checked and must be a position in delivered; rows must be the list given to
    // buildHistory. The copy made at delivery goes first, as it holds what the reader really
    // handed out.
    const Delivery& d = delivered[k];
    if (!d.bytes.empty() || d.index < 0 || static_cast<size_t>(d.index) >= rows.size())
        return d.bytes;
    return rows[static_cast<size_t>(d.index)].bytes;
}

std::string sentRow(const TableSpec& t, const std::string& bytes) {
    std::string out;
    for (const Column& c : t.columns) {
        // SAMPLES and INTERVAL have no attribute in a table from hostTable, so they are not sent.
        bool visible = !c.attribute.empty() || c.name == "TMZDIFF" || c.name == "WRITETIME";
        if (!visible || c.offset < 0 || static_cast<size_t>(c.offset) >= bytes.size()) continue;
        std::string f = bytes.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.length));
        if (c.type == "char" || c.type == "utf8") {
            size_t nul = f.find('\0');
            // Text ends at its first NUL, and everything behind it is blanked too: A, B, NUL, C, D
            // is sent as "AB" and three blanks.
            if (nul != std::string::npos) f.replace(nul, f.size() - nul, f.size() - nul, ' ');
        }
        out += f;
    }
    return out;
}

ExportPlan Manifest::plan(const Key& start, int limit) const {
    if (limit < 1) limit = 1000;
    ExportPlan p;
    // progress is the filter of a whole pass and stays fixed during it, while high collects the
    // newest key. Moving the filter inside the pass would shut out rows that arrive out of order.
    Key progress = start;
    Key high{std::string(), 0};
    // every pass that reaches the limit accepts at least one new row, so the
    // number of passes is bounded by the rows; the cap only guards the loop
    for (size_t guard = 0; guard <= delivered.size() + 1; ++guard) {
        std::vector<size_t> pass;
        bool stoppedByLimit = false;
        Key last{std::string(), 0};
        for (size_t i = 0; i < delivered.size(); ++i) {
            const Delivery& d = delivered[i];
            // Rows with the key of the last accepted one are still taken after the limit, as the
            // next pass would skip them. With limit 2 and rows A, B, B, C the first pass takes A,
            // B, B and the second takes C.
            if (static_cast<long>(pass.size()) >= limit && !sameKey(d, last)) {
                stoppedByLimit = true;
                break;
            }
            if (!newerThan(d.writeTime, d.samples, progress)) continue;
            raise(high, d);
            last = d.key();
            pass.push_back(i);
            p.anyAccepted = true;
        }
        // Also stored when empty: without acceptable rows the plan holds one empty pass, and
        // newest equals start.
        p.passes.push_back(std::move(pass));
        if (p.anyAccepted) progress = high;
        if (!stoppedByLimit) break;
    }
    p.newest = progress;
    return p;
}

// ---- metafile ----------------------------------------------------------------------

std::string metafileText(const TableSpec& t, const MetaOptions& o) {
    // Columns are joined by tabs, for example T.TMZDIFF(int,0,4) for a table named T.
    std::string s;
    for (size_t i = 0; i < t.columns.size(); ++i) {
        const Column& c = t.columns[i];
        if (i) s += '\t';
        if (!c.table.empty()) s += c.table + ".";
        std::string type = c.type;
        if (o.upperTypes)
            for (char& ch : type) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
        s += c.name + "(" + type + "," + std::to_string(c.offset) + "," +
             std::to_string(c.length) + ")";
    }
    if (o.trailingTab) s += '\t';
    if (o.trailingNewline) s += '\n';
    return s;
}

// The metafile is written first, so if the data file fails the new metafile stays behind. out is
// set only when both are written.
bool writeHistory(const std::string& dir, const TableSpec& t, const std::vector<Row>& rows,
                  const std::vector<Damage>& damage, Manifest* out, std::string* error,
                  const MetaOptions& meta) {
    std::string data;
    Manifest m = buildHistory(t, rows, damage, &data);
    std::string prefix = dir.empty() ? std::string() : dir + "/";
    m.dataPath = prefix + t.fileName();
    m.metaPath = m.dataPath + ".hdr";
    std::string text = metafileText(t, meta);
    if (!writeFile(m.metaPath, text, error)) return false;
    if (!writeFile(m.dataPath, data, error)) return false;
    m.metaSize = text.size();
    *out = std::move(m);
    return true;
}

// ---- attribute files ---------------------------------------------------------------

std::vector<AttrEntry> catalogueEntries(const TableSpec& t) {
    std::vector<AttrEntry> v;
    for (const Column& c : t.columns) {
        // Columns without an attribute, such as SAMPLES, get no entry.
        if (c.attribute.empty()) continue;
        AttrEntry e;
        e.name = t.object.empty() ? c.attribute : t.object + "." + c.attribute;
        e.table = t.table;
        e.appl = t.appl;
        e.column = c.name;
        v.push_back(e);
    }
    return v;
}

std::string attributeFileText(const std::vector<AttrEntry>& entries) {
    std::string s;
    for (const AttrEntry& e : entries) {
        s += e.hidden ? "entry HIDDEN\n" : "entry\n";
        s += "name " + e.name + "\n";
        if (!e.affinity.empty()) s += "affi " + e.affinity + "\n";
        s += "tabl " + e.table + "\n";
        s += "appl " + e.appl + "\n";
        s += "colu " + e.column + "\n";
        s += "scal " + std::to_string(e.scale) + "\n";
        s += "prec " + std::to_string(e.prec) + "\n";
    }
    return s;
}

bool writeAttributeFile(const std::string& path, const std::vector<AttrEntry>& entries,
                        uint64_t* size, std::string* error) {
    std::string text = attributeFileText(entries);
    if (!writeFile(path, text, error)) return false;
    if (size) *size = text.size();
    return true;
}

// ---- export-progress file ----------------------------------------------------------

CfgRecord historyConfig1(const std::string& key, const std::string& time16) {
    CfgRecord r;
    r.type = 1;
    r.key = key;
    // 16 digits and a closing NUL; a shorter time is filled up with NULs.
    r.subreclen = 17;
    r.data = time16.substr(0, 16);
    r.data.resize(17, '\0');
    return r;
}

CfgRecord historyConfig2(const std::string& key, uint32_t startNum, const std::string& time16) {
    CfgRecord r;
    r.type = 2;
    r.key = key;
    // 4 bytes of number, 16 of time, a NUL and 3 more zero bytes.
    r.subreclen = 24;
    r.data.assign(4, '\0');
    std::memcpy(&r.data[0], &startNum, 4);
    r.data += time16.substr(0, 16);
    r.data.resize(24, '\0');
    return r;
}

std::string encodeCfgHeader(int32_t version, int32_t count) {
    std::string h(kCfgHeaderSize, '\0');
    putInt(h, 4, version, 4);
    putInt(h, 8, count, 4);
    return h;
}

std::string encodeCfgRecord(const CfgRecord& r) {
    size_t size = kCfgRecordSize;
    // A length word within these limits also sets the size written, which allows records of a
    // wrong size: 60 keeps the first 60 bytes, 200 adds zeros. Outside the limits the word is
    // written as it is, in a record of normal size.
    if (r.length >= 4 && r.length <= 65536) size = static_cast<size_t>(r.length);
    // Built at full size at least, so that the fixed offsets below lie inside it; the final resize
    // cuts it down.
    std::string b(std::max(size, kCfgRecordSize), '\0');
    putInt(b, 0, r.length, 4);
    putInt(b, 4, r.reserved, 4);
    putInt(b, 8, static_cast<int64_t>(r.next), 8);
    putInt(b, 16, static_cast<int64_t>(r.prev), 8);
    putInt(b, 24, r.type, 4);
    // A key of 68 bytes or more fills the field without a NUL, and decodeCfgFile refuses such a
    // record.
    std::memcpy(&b[28], r.key.data(), std::min<size_t>(r.key.size(), 68));
    putInt(b, 96, r.subreclen, 4);
    std::memcpy(&b[100], r.data.data(), std::min<size_t>(r.data.size(), 28));
    b.resize(size);
    return b;
}

std::string encodeCfgFile(const CfgFile& f) {
    // A negative headerCount means the real number of records; other values go in unchecked, so
    // the header can disagree with the content.
    int32_t count = f.headerCount >= 0 ? f.headerCount : static_cast<int32_t>(f.records.size());
    std::string s = encodeCfgHeader(f.version, count);
    for (const CfgRecord& r : f.records) s += encodeCfgRecord(r);
    return s;
}

bool writeProgressFile(const std::string& path, const CfgFile& f, const CfgDamage& d,
                       uint64_t* size, std::string* error) {
    std::string s = encodeCfgFile(f);
    // The cut comes before the append, so appended bytes land directly at the cut.
    if (d.cutTo >= 0 && static_cast<size_t>(d.cutTo) < s.size()) s.resize(static_cast<size_t>(d.cutTo));
    s += d.append;
    if (!writeFile(path, s, error)) return false;
    if (size) *size = s.size();
    return true;
}

// Stops at the first fault and leaves out untouched then. The header's count is handed over but
// not compared with the records found.
bool decodeCfgFile(const std::string& bytes, CfgFile* out, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (bytes.size() < kCfgHeaderSize) return fail("header shorter than 156 bytes");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    CfgFile f;
    f.version = getInt32(p + 4);
    f.headerCount = getInt32(p + 8);
    size_t off = kCfgHeaderSize;
    while (off < bytes.size()) {
        if (bytes.size() - off < kCfgRecordSize)
            return fail("record cut short at offset " + std::to_string(off));
        const unsigned char* q = p + off;
        CfgRecord r;
        r.length = getInt32(q);
        if (r.length != 128)
            return fail("length word " + std::to_string(r.length) + " at offset " +
                        std::to_string(off));
        r.reserved = getInt32(q + 4);
        std::memcpy(&r.next, q + 8, 8);
        std::memcpy(&r.prev, q + 16, 8);
        r.type = getInt32(q + 24);
        const char* key = reinterpret_cast<const char*>(q + 28);
        // The search stays within the 68 bytes of the field, so a key without an end does not run
        // on into the data.
        const void* nul = std::memchr(key, 0, 68);
        if (!nul) return fail("key without NUL at offset " + std::to_string(off));
        r.key.assign(key, static_cast<const char*>(nul));
        r.subreclen = getInt32(q + 96);
        if (r.subreclen < 0 || r.subreclen > 28)
            return fail("subreclen " + std::to_string(r.subreclen) + " at offset " +
                        std::to_string(off));
        // All 28 bytes are kept whatever subreclen says, so comparing with a record built by
        // historyConfig1 or historyConfig2 has to allow for the longer data.
        r.data.assign(reinterpret_cast<const char*>(q + 100), 28);
        f.records.push_back(std::move(r));
        off += kCfgRecordSize;
    }
    *out = std::move(f);
    return true;
}

bool cfgConfig2(const CfgRecord& r, uint32_t* startNum, std::string* time) {
    // 21 is 4 bytes of number and 17 of time with its NUL.
    if (r.type != 2 || r.data.size() < 21) return false;
    std::memcpy(startNum, r.data.data(), 4);
    const char* t = r.data.data() + 4;
    time->assign(t, strnlen(t, 17));
    return true;
}

bool cfgConfig1(const CfgRecord& r, std::string* time) {
    if (r.type != 1 || r.data.size() < 17) return false;
    time->assign(r.data.data(), strnlen(r.data.data(), 17));
    return true;
}

// ---- files -------------------------------------------------------------------------

bool writeFile(const std::string& path, const std::string& bytes, std::string* error) {
    // Existing content is gone from here on, and a later failure leaves the file empty or partly
    // written.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error) *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        // write may take fewer bytes than asked; the loop goes on from there.
        done += static_cast<size_t>(w);
    }
    // Some file systems report a failed write only on close, so its result counts as well.
    if (::close(fd) != 0) {
        if (error) *error = "cannot close " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool readFile(const std::string& path, std::string* bytes, std::string* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Gathered in a local string, so bytes stays unchanged if a read fails halfway.
    std::string s;
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (error) *error = "cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (r == 0) break;
        s.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    *bytes = std::move(s);
    return true;
}

}  // namespace histwriter
