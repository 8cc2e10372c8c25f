// zwx_histwriter: writes a demo history directory as the host would and prints
// the manifest of what a correct reader must deliver. See --help.
#include "histwriter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace histwriter;

namespace {

const char kHelp[] =
    "usage: zwx_histwriter --dir DIR [options]\n"
    "\n"
    "Writes DIR/ATTRLIB/zdemo.atr (attribute file), DIR/hist/ZDEMOTABn and\n"
    "DIR/hist/ZDEMOTABn.hdr (history data file and metafile of each table) and\n"
    "DIR/hist/zwxexp.cfg (export-progress file), then prints the manifest.\n"
    "\n"
    "options:\n"
    "  --dir DIR             output directory (created when absent)\n"
    "  --tables N            number of tables, 1..9 (default 2)\n"
    "  --rows N              rows per table (default 20)\n"
    "  --seed S              seed of the generated values (default 1)\n"
    "  --start EPOCH         time of the first sample, seconds (default 1767225600)\n"
    "  --step SECONDS        seconds between samples (default 60)\n"
    "  --group N             rows per sample, sharing WRITETIME and SAMPLES (default 1)\n"
    "  --samples N           SAMPLES of the first sample, one more per sample (default 1)\n"
    "  --damage [T/]SPEC     damage table T (default 1); may be repeated:\n"
    "        tear:ROW:KEEP              row ROW keeps only KEEP bytes\n"
    "        garbage:ROW:LEN[:BYTE]     LEN bytes after row ROW (-1: file start);\n"
    "                                   BYTE a number or 'random' (default 88, 'X')\n"
    "        bad:ROW:FIELD:VALUE        FIELD tmzdiff, samples, interval (number) or\n"
    "                                   writetime, originnode (text, NUL filled)\n"
    "        truncate:BYTES             cut BYTES from the end of the file\n"
    "  --progress T=TIME[:NUM]  progress of table T in zwxexp.cfg (HISTORYCONFIG2\n"
    "                        with NUM, default 0, and HISTORYCONFIG1 with TIME)\n"
    "  --limit N             also print the passes of an export with row limit N\n"
    "  --retention HOURS     also print the rows a trim to HOURS of history keeps\n"
    "  --trim-at EPOCH       time of that trim, seconds (default now)\n"
    "  --native              also print the bytes an export sends of each row it takes\n"
    "  --no-rows             print no expect, dropped and event lines\n"
    "\n"
    "Manifest, one item per line, fields separated by blanks:\n"
    "  table NAME object OBJ appl APPL data PATH size N meta PATH size N rowlength L\n"
    "  expect NAME SEQ INDEX OFFSET WRITETIME SAMPLES export|skip\n"
    "      a row a correct reader delivers, in reading order; INDEX is the written\n"
    "      row (from 0) or '-' for bytes that are no written row; export|skip says\n"
    "      whether it is newer than the table's progress\n"
    "  dropped NAME INDEX OFFSET WRITETIME SAMPLES STORED\n"
    "      a written row the reader does not deliver (STORED bytes of it in the file)\n"
    "  event NAME KIND POSITION LENGTH\n"
    "      a reader trace: corruption-found, recovered, recovered-at-end,\n"
    "      recovery-failed, too-many-realignments, last-row-truncated,\n"
    "      only-row-truncated\n"
    "  pass NAME K rows N [first SEQ last SEQ]          (with --limit)\n"
    "  native NAME SEQ HEX   (with --native, per expect line marked export)\n"
    "      the row as the export sends it: TMZDIFF, WRITETIME and the catalogued\n"
    "      columns in metafile order, NUL padding of text columns as blanks\n"
    "  retain NAME hours H cut TIME kept K              (with --retention)\n"
    "  kept NAME SEQ INDEX WRITETIME SAMPLES HEX\n"
    "      a delivered row written at or after the cut, as the trimmed file holds it;\n"
    "      the rows the reader does not deliver go to the side file, and bytes it\n"
    "      never read (stopped yes) stay behind the kept rows\n"
    "  summary NAME rows N delivered D corrupt C stopped yes|no unread_from OFFSET\n"
    "      start TIME NUM accepted A newest TIME NUM|none\n"
    "  attributes PATH size N entries N\n"
    "  progress PATH size N records N\n"
    "\n"
    "Timestamps are local time (set TZ for a fixed zone).\n";

// Accepts a whole decimal number and leaves *out untouched on failure. The empty string is refused
// up front because strtol would stop at its terminator and yield 0, which looks like success.
bool toLong(const std::string& s, long* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so a stale value
    // would make a good number look bad.
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    // The end pointer must have reached the terminator, so "12x" is refused although strtol itself
    // would return 12.
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

// Returns one element more than there are separators, keeping empty ones: "a::b" gives "a", "",
// "b", and text without a separator gives itself. Callers rely on this when they read element 0
// without checking the size.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> v;
    size_t b = 0;
    for (;;) {
        size_t e = s.find(sep, b);
        v.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        b = e + 1;
    }
    return v;
}

// Turns [T/]SPEC into a table number and a Damage. For example "2/tear:3:10" sets *table to 2,
// splits the rest into "tear", "3", "10" and builds tear(3, 10). On false, *table may already have
// been changed, so the caller must discard both outputs.
bool parseDamage(const std::string& arg, int* table, Damage* out) {
    std::string desc = arg;
    *table = 1;
    // The first slash ends the table prefix, wherever it stands. A text value that itself holds a
    // slash therefore needs the prefix written out, as in 1/bad:0:writetime:a/b.
    size_t slash = desc.find('/');
    if (slash != std::string::npos) {
        long t;
        if (!toLong(desc.substr(0, slash), &t) || t < 1 || t > 9) return false;
        *table = static_cast<int>(t);
        desc = desc.substr(slash + 1);
    }
    std::vector<std::string> f = split(desc, ':');
    long a = 0, b = 0;
    // The size test comes before f[1] and f[2] are read, and short-circuit evaluation keeps a
    // shorter spec from indexing past the end. The row number gets no range check here; just the
    // byte count must not be negative, since it is cast to size_t.
    if (f[0] == "tear" && f.size() == 3 && toLong(f[1], &a) && toLong(f[2], &b) && b >= 0) {
        *out = Damage::tear(a, static_cast<size_t>(b));
        return true;
    }
    if (f[0] == "garbage" && (f.size() == 3 || f.size() == 4) && toLong(f[1], &a) &&
        toLong(f[2], &b) && b >= 0) {
        // The word "random" has to be tested before the numeric path, where toLong would refuse
        // it.
        if (f.size() == 4 && f[3] == "random") {
            *out = Damage::randomGarbage(a, static_cast<size_t>(b), 1);
            return true;
        }
        // The default stays in place when the fourth part is absent. A given value must fit one
        // byte, so 255 passes and 256 fails.
        long fill = 'X';
        if (f.size() == 4 && (!toLong(f[3], &fill) || fill < 0 || fill > 255)) return false;
        *out = Damage::garbage(a, static_cast<size_t>(b), static_cast<int>(fill));
        return true;
    }
    if (f[0] == "bad" && f.size() == 4 && toLong(f[1], &a)) {
        // Built once, on the first "bad" spec, and shared by later calls. A new field needs its
        // name here and, if it holds text, a place in the condition below that picks badText.
        static const std::map<std::string, Field> fields = {
            {"tmzdiff", Field::Tmzdiff},     {"writetime", Field::WriteTime},
            {"samples", Field::Samples},     {"interval", Field::Interval},
            {"originnode", Field::OriginNode}};
        auto it = fields.find(f[2]);
        if (it == fields.end()) return false;
        // Text fields take the value as typed, with no conversion; the remaining fields go through
        // toLong and badInt. A colon inside the text would make a fifth part and fail the size
        // test above.
        if (it->second == Field::WriteTime || it->second == Field::OriginNode) {
            *out = Damage::badText(a, it->second, f[3]);
            return true;
        }
        if (!toLong(f[3], &b)) return false;
        *out = Damage::badInt(a, it->second, b);
        return true;
    }
    if (f[0] == "truncate" && f.size() == 2 && toLong(f[1], &a) && a >= 0) {
        *out = Damage::truncateTail(static_cast<size_t>(a));
        return true;
    }
    return false;
}

// An existing path counts as success, so a second run into the same directory works. mkdir creates
// just the last path component, which means the parent must exist already.
bool makeDir(const std::string& path) {
    return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

const char* eventName(ReaderEvent::Kind k) {
    switch (k) {
    case ReaderEvent::Kind::CorruptionFound: return "corruption-found";
    case ReaderEvent::Kind::Recovered: return "recovered";
    case ReaderEvent::Kind::RecoveredAtEnd: return "recovered-at-end";
    case ReaderEvent::Kind::RecoveryFailed: return "recovery-failed";
    case ReaderEvent::Kind::TooManyRealignments: return "too-many-realignments";
    case ReaderEvent::Kind::LastRowTruncated: return "last-row-truncated";
    case ReaderEvent::Kind::OnlyRowTruncated: return "only-row-truncated";
    }
    // Reached for a value outside the listed kinds. Without a default label in the switch,
    // compilers that check enum switches can point out a kind that was added but not named here.
    return "?";
}

std::string hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string o;
    o.reserve(s.size() * 2);
    for (unsigned char c : s) {
        o.push_back(digits[c >> 4]);
        o.push_back(digits[c & 15]);
    }
    return o;
}

// Prints a text field that may hold any byte: unprintable bytes as '?'.
std::string printable(const std::string& s) {
    std::string o = s;
    // A blank (0x20) is replaced too, because manifest fields are separated by blanks and one
    // inside a field would shift those after it: "A B" is printed as "A?B".
    for (char& c : o)
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    return o;
}

// Returns the exit status so that main can write "return usage(...)". Status 2 marks a bad command
// line, while failures during the run itself return 1.
int usage(const char* why) {
    std::fprintf(stderr, "zwx_histwriter: %s (see --help)\n", why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    long tables = 2, rowCount = 20, seed = 1, start = 1767225600, step = 60, group = 1,
         samples = 1, limit = 0, retention = 0, trimAt = static_cast<long>(std::time(nullptr));
    bool listRows = true, native = false;
    std::map<int, std::vector<Damage>> damage;
    std::map<int, Key> progress;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string* v) {
            if (i + 1 >= argc) return false;
            *v = argv[++i];
            return true;
        };
        auto number = [&](long* n) {
            std::string v;
            return value(&v) && toLong(v, n);
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (a == "--dir") {
            if (!value(&dir)) return usage("--dir needs a value");
        } else if (a == "--tables") {
            if (!number(&tables) || tables < 1 || tables > 9) return usage("bad --tables");
        } else if (a == "--rows") {
            if (!number(&rowCount) || rowCount < 0) return usage("bad --rows");
        } else if (a == "--seed") {
            if (!number(&seed)) return usage("bad --seed");
        } else if (a == "--start") {
            if (!number(&start)) return usage("bad --start");
        } else if (a == "--step") {
            if (!number(&step) || step < 0) return usage("bad --step");
        } else if (a == "--group") {
            if (!number(&group) || group < 1) return usage("bad --group");
        } else if (a == "--samples") {
            if (!number(&samples)) return usage("bad --samples");
        } else if (a == "--limit") {
            if (!number(&limit)) return usage("bad --limit");
        } else if (a == "--retention") {
            if (!number(&retention) || retention < 1) return usage("bad --retention");
        } else if (a == "--trim-at") {
            if (!number(&trimAt)) return usage("bad --trim-at");
        } else if (a == "--native") {
            native = true;
        } else if (a == "--no-rows") {
            listRows = false;
        } else if (a == "--damage") {
            int t;
            Damage d;
            if (!value(&v) || !parseDamage(v, &t, &d)) return usage("bad --damage");
            damage[t].push_back(d);
        } else if (a == "--progress") {
            if (!value(&v)) return usage("--progress needs a value");
            size_t eq = v.find('=');
            long t, num = 0;
            if (eq == std::string::npos || !toLong(v.substr(0, eq), &t) || t < 1 || t > 9)
                return usage("bad --progress");
            std::vector<std::string> tn = split(v.substr(eq + 1), ':');
            if (tn[0].size() != 16 || tn.size() > 2 || (tn.size() == 2 && !toLong(tn[1], &num)))
                return usage("bad --progress (TIME has 16 characters)");
            progress[static_cast<int>(t)] = Key{tn[0], static_cast<int32_t>(num)};
        } else {
            return usage("unknown option");
        }
    }
    if (dir.empty()) return usage("--dir is required");

    const std::string attrDir = dir + "/ATTRLIB";
    const std::string histDir = dir + "/hist";
    if (!makeDir(dir) || !makeDir(attrDir) || !makeDir(histDir)) {
        std::fprintf(stderr, "zwx_histwriter: cannot create %s: %s\n", dir.c_str(),
                     std::strerror(errno));
        return 1;
    }

    std::vector<AttrEntry> entries;
    CfgFile cfg;
    std::string error;
    for (int t = 1; t <= tables; ++t) {
        std::string n = std::to_string(t);
        // odd tables carry ORIGINNODE and an integer, even ones a UTF-8 text
        TableSpec desc =
            t % 2 ? hostTable("ZDEMOTAB" + n, "ZDEMO", "Demo_Object_" + n,
                              {{"NAME", "char", 16, "Name"}, {"VALUE", "int", 4, "Value"}})
                  : hostTable("ZDEMOTAB" + n, "ZDEMO", "Demo_Object_" + n,
                              {{"NAME", "char", 16, "Name"}, {"LABEL", "utf8", 24, "Label"}}, 0);
        RowGen g;
        g.count = static_cast<size_t>(rowCount);
        g.seed = static_cast<uint64_t>(seed) + static_cast<uint64_t>(t);
        g.startEpoch = start;
        g.stepSeconds = static_cast<int>(step);
        g.rowsPerSample = static_cast<int>(group);
        g.samplesStart = static_cast<int32_t>(samples);
        std::vector<Row> rows = generateRows(desc, g);
        Manifest m;
        if (!writeHistory(histDir, desc, rows, damage[t], &m, &error)) {
            std::fprintf(stderr, "zwx_histwriter: %s\n", error.c_str());
            return 1;
        }
        std::vector<AttrEntry> e = catalogueEntries(desc);
        entries.insert(entries.end(), e.begin(), e.end());

        Key from = startOfHistory();
        auto p = progress.find(t);
        if (p != progress.end()) {
            from = p->second;
            cfg.records.push_back(
                historyConfig2(desc.object, static_cast<uint32_t>(from.num), from.time));
            cfg.records.push_back(historyConfig1(desc.object, from.time));
        }

        const std::string& name = desc.table;
        std::printf("table %s object %s appl %s data %s size %llu meta %s size %llu rowlength %d\n",
                    name.c_str(), desc.object.c_str(), desc.appl.c_str(), m.dataPath.c_str(),
                    static_cast<unsigned long long>(m.dataSize), m.metaPath.c_str(),
                    static_cast<unsigned long long>(m.metaSize), m.rowLength);
        std::vector<size_t> acc = m.accepted(from);
        if (listRows) {
            std::vector<bool> exported(m.delivered.size(), false);
            for (size_t k : acc) exported[k] = true;
            for (size_t k = 0; k < m.delivered.size(); ++k) {
                const Delivery& d = m.delivered[k];
                std::string idx = d.index < 0 ? "-" : std::to_string(d.index);
                std::printf("expect %s %zu %s %llu %s %d %s\n", name.c_str(), k, idx.c_str(),
                            static_cast<unsigned long long>(d.offset),
                            printable(d.writeTime).c_str(), d.samples,
                            exported[k] ? "export" : "skip");
            }
            for (const ManifestRow& r : m.rows)
                if (!r.delivered)
                    std::printf("dropped %s %zu %llu %s %d %zu\n", name.c_str(), r.index,
                                static_cast<unsigned long long>(r.offset), r.writeTime.c_str(),
                                r.samples, r.stored);
            for (const ReaderEvent& e2 : m.events)
                std::printf("event %s %s %llu %llu\n", name.c_str(), eventName(e2.kind),
                            static_cast<unsigned long long>(e2.position),
                            static_cast<unsigned long long>(e2.length));
        }
        if (limit != 0) {
            ExportPlan plan = m.plan(from, static_cast<int>(limit));
            for (size_t k = 0; k < plan.passes.size(); ++k) {
                const std::vector<size_t>& ps = plan.passes[k];
                if (ps.empty())
                    std::printf("pass %s %zu rows 0\n", name.c_str(), k + 1);
                else
                    std::printf("pass %s %zu rows %zu first %zu last %zu\n", name.c_str(), k + 1,
                                ps.size(), ps.front(), ps.back());
            }
        }
        if (native)
            for (size_t k : acc)
                std::printf("native %s %zu %s\n", name.c_str(), k,
                            hex(sentRow(desc, m.bytesOf(k, rows))).c_str());
        if (retention != 0) {
            const std::string cut = timestamp(trimAt - retention * 3600);
            std::vector<size_t> kept = m.retained(cut);
            std::printf("retain %s hours %ld cut %s kept %zu\n", name.c_str(), retention,
                        cut.c_str(), kept.size());
            for (size_t k : kept) {
                const Delivery& d = m.delivered[k];
                std::string idx = d.index < 0 ? "-" : std::to_string(d.index);
                std::printf("kept %s %zu %s %s %d %s\n", name.c_str(), k, idx.c_str(),
                            printable(d.writeTime).c_str(), d.samples,
                            hex(m.bytesOf(k, rows)).c_str());
            }
        }
        Key newest;
        bool any = m.newest(from, &newest);
        std::printf("summary %s rows %zu delivered %zu corrupt %u stopped %s unread_from %llu "
                    "start %s %d accepted %zu newest ",
                    name.c_str(), rows.size(), m.delivered.size(), m.corruptRows,
                    m.stoppedEarly ? "yes" : "no", static_cast<unsigned long long>(m.unreadFrom),
                    from.time.c_str(), from.num, acc.size());
        if (any)
            std::printf("%s %d\n", printable(newest.time).c_str(), newest.num);
        else
            std::printf("none\n");
    }

    uint64_t size = 0;
    const std::string attrPath = attrDir + "/zdemo.atr";
    if (!writeAttributeFile(attrPath, entries, &size, &error)) {
        std::fprintf(stderr, "zwx_histwriter: %s\n", error.c_str());
        return 1;
    }
    std::printf("attributes %s size %llu entries %zu\n", attrPath.c_str(),
                static_cast<unsigned long long>(size), entries.size());
    const std::string cfgPath = histDir + "/zwxexp.cfg";
    if (!writeProgressFile(cfgPath, cfg, CfgDamage(), &size, &error)) {
        std::fprintf(stderr, "zwx_histwriter: %s\n", error.c_str());
        return 1;
    }
    std::printf("progress %s size %llu records %zu\n", cfgPath.c_str(),
                static_cast<unsigned long long>(size), cfg.records.size());
    return 0;
}
