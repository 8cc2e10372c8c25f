/*
 * Reads attribute definition files from a directory and turns them into sorted indexes that map
 * attribute names, object names and table columns onto one another, ignoring ASCII case.
 * ATTR1_Initialize reads the environment, builds an AttrCatalog and publishes it through
 * g_catalog. Inside, build lists the files, buildFiles runs parseFile over them with one shared
 * Collect, record appends finished entries to a linked list, and buildArrays indexes that list.
 * The index entries point into the records, so both must be freed together. The lookups are binary
 * searches and return 0 when nothing has been built.
 */
#include "history/attr_catalog.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include "foundation/rq_once.h"
#include "foundation/rq_storage.h"
#include "foundation/rq_trace.h"
#include "hostfw/sys1.h"

RQ_TRACE_UNIT("zwxattr");

// ATTR1_Initialize sets this from the environment before it creates the catalogue. The constructor
// takes its own copy, so a later change does not affect a catalogue that already exists.
short export_hidden = 1;

namespace {

enum {
  kLineSize = 4096,   // fgets buffer: at most 4095 characters a line
  // One more than kNameMax: a name of 129 or more characters still arrives with 129 and fails the
  // length check, where a cut at 128 would pass it off as a valid name.
  kValueMax = 129,    // a value is cut to this many characters
  kNameMax = 128,
  kPartMax = 64,      // object and attribute parts of a name
  kShortMax = 10,
  kPathSize = 1024,   // directory and file name together
};

// ASCII-only folding, so that a host's setlocale cannot change the order between the build
// and the lookups.
inline int foldChar(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Works like strcmp on folded, unsigned bytes. A zero difference at a NUL means that both texts
// ended together. The sorts and the binary searches must both use this order, or lookups would
// miss entries that exist.
int ciCompare(const char* a, const char* b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    int d = foldChar(*x) - foldChar(*y);
    if (d != 0 || *x == '\0') return d;
  }
}

inline bool isBlankTab(char c) { return c == ' ' || c == '\t'; }

// Bounded copy of n characters into a field of `size` bytes (n < size checked by callers).
void copyField(char* dst, size_t size, const char* src, size_t n) {
  // Cuts the text rather than overflow; size must be at least 1, since the terminator is written
  // in any case.
  if (n >= size) n = size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Keeps a value when it fits its limit, else the error trace of the keyword table.
void setLimited(char* field, size_t size, const char* value, size_t limit, const char* what) {
  size_t n = strlen(value);
  // An over-long value is dropped whole, not cut, and the field keeps what it held before.
  if (n > limit) {
    RQ_TRACE(RQ_TRC_ERR, "ERROR: The %s %s is greater than %d", what, value,
             static_cast<int>(limit));
    return;
  }
  copyField(field, size, value, n);
}

void traceFailureLines() {
  RQ_TRACE_ALWAYS("Error building the attribute table!\n");
  RQ_TRACE_ALWAYS("Output will have wrong headers!\n");
  RQ_TRACE_ALWAYS("Historical warehousing will not operate properly!\n");
}

// Null until a build has succeeded. Readers load it with acquire, so whoever sees the pointer also
// sees the finished indexes behind it.
std::atomic<const AttrCatalog*> g_catalog{nullptr};
int initAttributesOnceGate = 0;

}  // namespace

// ---- directory listing --------------------------------------------------------------------

int ZWX_ScanDirectory(const char* directory, DpList** listOut, int mode) {
  // Returns the number of names kept and hands the list to the caller, who releases it with
  // ZWX_freeDpList. A null directory, a failed open and a failed allocation give 0 and a null
  // list, just as a directory without matches does.
  RQ_FLOW("ZWX_ScanDirectory");
  if (listOut != nullptr) *listOut = nullptr;
  if (directory == nullptr) return rqFlow.ret(0);
  DIR* dir = opendir(directory);
  if (dir == nullptr) {
    RQ_TRACE_ALWAYS("Could not open the directory:%s\n", directory);
    return rqFlow.ret(0);
  }
  DpList* head = nullptr;
  DpList* tail = nullptr;
  int count = 0;
  struct dirent* de;
  while ((de = readdir(dir)) != nullptr) {
    const char* n = de->d_name;
    bool keep;
    if (mode == 0) {
      // Mode 0 takes names with ATR or atr anywhere in them, so "katr1" matches but "kAtr1" does
      // not.
      keep = strstr(n, "ATR") != nullptr || strstr(n, "atr") != nullptr;
    } else {
      // Other modes take names without a dot and without lower-case ASCII letters, which also
      // leaves out the "." and ".." entries.
      keep = strchr(n, '.') == nullptr;
      for (const char* c = n; keep && *c != '\0'; ++c)
        if (*c >= 'a' && *c <= 'z') keep = false;
    }
    if (!keep) continue;
    auto* node = static_cast<DpList*>(RQMalloc(sizeof(DpList), nullptr, __FILE__, __LINE__,
                                               "DpList"));
    if (node == nullptr) {
      RQ_TRACE_ALWAYS("Line # %d:Malloc failed\n", __LINE__);
      ZWX_freeDpList(head);
      closedir(dir);
      return rqFlow.ret(0);
    }
    copyField(node->name, sizeof(node->name), n, strlen(n));
    node->next = nullptr;
    if (tail == nullptr)
      head = node;
    else
      tail->next = node;
    tail = node;
    ++count;
  }
  closedir(dir);
  // A caller that passes no list pointer only wants the count, so the nodes are released here.
  if (listOut != nullptr)
    *listOut = head;
  else
    ZWX_freeDpList(head);
  return rqFlow.ret(count);
}

void ZWX_freeDpList(DpList* list) {
  while (list != nullptr) {
    DpList* next = list->next;
    RQFree(list);
    list = next;
  }
}

// ---- building --------------------------------------------------------------------------------

// The values being collected while files are read.
struct AttrCatalog::Collect {
  // An "entr" line resets only column, scale, prec and hidden. Name, affinity, table and appl stay
  // in force for the entries that follow until another line replaces them, so one "tabl" line can
  // serve a whole run of entries.
  char name[kNameMax + 1] = {};
  char affinity[ATTR_AFFINITY_SIZE] = {};
  char column[ATTR_SHORT_SIZE] = {};
  char table[ATTR_SHORT_SIZE] = {};
  bool tableUnused = false;  // a "tabl" value no recorded entry has used yet
  char appl[ATTR_SHORT_SIZE] = {};
  short scale = 0;
  short prec = 0;
  bool hidden = false;
};

AttrCatalog::AttrCatalog(bool exportHidden) : exportHidden_(exportHidden) {}

AttrCatalog::~AttrCatalog() { freeAll(); }

// Returns the catalogue to its empty state. Every pointer is nulled, because build and buildFiles
// both start with this call and a failed build ends with it, so it can run several times in a row.
void AttrCatalog::freeAll() {
  RQFree(attr);
  RQFree(attrTCP);
  RQFree(byObject_);
  RQFree(byTable_);
  attr = nullptr;
  attrTCP = nullptr;
  byObject_ = nullptr;
  byTable_ = nullptr;
  noOfEntries = 0;
  while (records_ != nullptr) {
    AttrRecord* next = records_->next;
    RQFree(records_);
    records_ = next;
  }
  lastRecord_ = nullptr;
  recordCount_ = 0;
}

// Decides the entry being collected; false only when storage ran out.
bool AttrCatalog::record(Collect& c) {
  // Entries that are hidden, or lack a column or a name, are passed over with true so that reading
  // goes on. This also covers the first "entr" line of a file, before which nothing has been
  // collected.
  if ((c.hidden && !exportHidden_) || c.column[0] == '\0' || c.name[0] == '\0') return true;

  // Split the name into object and attribute parts.
  const char* n = c.name;
  const char* objStart = n;
  size_t objLen = 0;
  const char* attStart = n;
  size_t attLen = 0;
  char full[kNameMax + 3];
  // A dotted name is first tried as one word, a dot and one word, with blanks allowed around the
  // dot. "CPU . Busy time" gives object "CPU", attribute "Busy" and full name "CPU.Busy"; the text
  // after the next space is dropped.
  const char* dot = strchr(n, '.');
  if (dot != nullptr) {
    size_t i = 0;
    while (n[i] != '\0' && n[i] != ' ' && n[i] != '.') ++i;
    bool ok = i > 0;
    size_t j = i;
    while (isBlankTab(n[j])) ++j;
    if (n[j] == '.')
      ++j;
    else
      ok = false;
    while (isBlankTab(n[j])) ++j;
    size_t k = j;
    while (n[k] != '\0' && n[k] != ' ') ++k;
    if (ok && k > j) {
      objLen = i;
      attStart = n + j;
      attLen = k - j;
      snprintf(full, sizeof(full), "%.*s.%.*s", static_cast<int>(objLen), n,
               static_cast<int>(attLen), attStart);
    } else {
      // Names that do not fit that pattern stay as written and are split at the first dot. In "My
      // Obj.Attr" the word scan stops at the space and finds no dot next, so the object becomes
      // "My Obj" and the attribute "Attr".
      snprintf(full, sizeof(full), "%s", n);
      objLen = static_cast<size_t>(dot - n);
      attStart = dot + 1;
      attLen = strlen(attStart);
    }
  } else {
    // A name without a dot is stored with a blank in the object's place, as in " .Busy", while the
    // object field itself stays empty. getTableColumn builds the same form, so the two must change
    // together.
    snprintf(full, sizeof(full), " .%s", n);
    attLen = strlen(n);
  }
  if (objLen > kPartMax) {
    RQ_TRACE(RQ_TRC_ERR, "ERROR: The object name %.*s is greater than %d",
             static_cast<int>(objLen), objStart, kPartMax);
    return true;
  }
  if (attLen > kPartMax) {
    RQ_TRACE(RQ_TRC_ERR, "ERROR: The attribute name %.*s is greater than %d",
             static_cast<int>(attLen), attStart, kPartMax);
    return true;
  }
  // The parts can pass their own limits and still be too long together: 64 + 1 + 64 is 129
  // characters, one over the limit.
  if (strlen(full) > kNameMax) {
    RQ_TRACE(RQ_TRC_ERR, "ERROR: The name %s is greater than %d", full, kNameMax);
    return true;
  }

  auto* r = static_cast<AttrRecord*>(
      RQMalloc(sizeof(AttrRecord), this, __FILE__, __LINE__, "AttrRecord"));
  if (r == nullptr) {
    RQ_TRACE_ALWAYS("Line # %d:Malloc fail\n", __LINE__);
    return false;
  }
  copyField(r->fullName, sizeof(r->fullName), full, strlen(full));
  copyField(r->object, sizeof(r->object), objStart, objLen);
  copyField(r->attribute, sizeof(r->attribute), attStart, attLen);
  copyField(r->table, sizeof(r->table), c.table, strlen(c.table));
  copyField(r->column, sizeof(r->column), c.column, strlen(c.column));
  copyField(r->appl, sizeof(r->appl), c.appl, strlen(c.appl));
  copyField(r->affinity, sizeof(r->affinity), c.affinity, strlen(c.affinity));
  r->scale = c.scale;
  r->prec = c.prec;
  r->next = nullptr;
  // Cleared only once an entry has really been stored. Skipped entries leave the table marked as
  // unused, which decides whether it outlives the end of the file.
  c.tableUnused = false;
  if (lastRecord_ == nullptr)
    records_ = r;
  else
    lastRecord_->next = r;
  lastRecord_ = r;
  ++recordCount_;
  return true;
}

// 0 when the file was read; -1 when it could not be opened; -2 when storage ran out.
int AttrCatalog::parseFile(const char* path, Collect& c) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) {
    RQ_TRACE_ALWAYS("Error %d opening attribute file %s\n", errno, path);
    return -1;
  }
  auto* line = static_cast<char*>(RQMalloc(kLineSize, this, __FILE__, __LINE__, "line"));
  if (line == nullptr) {
    RQ_TRACE_ALWAYS("Line # %d:Malloc failed\n", __LINE__);
    fclose(f);
    return -2;
  }
  int rc = 0;
  // A line of more than 4095 characters comes back from fgets in pieces, and each piece is then
  // read as a line of its own.
  while (rc == 0 && fgets(line, kLineSize, f) != nullptr) {
    char* p = line;
    while (*p == '\t' || *p == '\b') ++p;
    size_t len = strlen(p);

    // The value: five characters after the keyword's start; empty on a shorter line.
    char value[kValueMax + 1];
    value[0] = '\0';
    // Keywords are compared by their first four characters and the fifth is taken as a separator.
    // "name CPU.Busy \r\n" is copied from offset 5 up to the newline, and the trailing blank and
    // carriage return are then trimmed, leaving "CPU.Busy".
    if (len >= 5) {
      const char* v = p + 5;
      while (*v == ' ' || *v == '\t' || *v == '\b') ++v;
      size_t n = 0;
      while (n < kValueMax && v[n] != '\0' && v[n] != '\n') ++n;
      memcpy(value, v, n);
      value[n] = '\0';
      while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\r')) value[--n] = '\0';
    }

    // An "entr" line closes the previous entry before it opens the next. record must therefore run
    // before the resets, while hidden still describes the entry being closed.
    if (strncmp(p, "entr", 4) == 0) {
      if (!record(c)) rc = -2;
      // An empty column marks the new entry as incomplete; without this, an entry lacking a "colu"
      // line would be stored again under the previous column.
      c.column[0] = '\0';
      c.scale = 0;
      c.prec = 0;
      c.hidden = ciCompare(value, "HIDDEN") == 0;
    } else if (strncmp(p, "name", 4) == 0) {
      setLimited(c.name, sizeof(c.name), value, kNameMax, "name");
    } else if (strncmp(p, "affi", 4) == 0) {
      setLimited(c.affinity, sizeof(c.affinity), value, ATTR_AFFINITY_LEN, "affinity");
    } else if (strncmp(p, "colu", 4) == 0) {
      setLimited(c.column, sizeof(c.column), value, kShortMax, "column name");
    } else if (strncmp(p, "tabl", 4) == 0) {
      // An over-long table name changes neither the table nor its unused mark; setLimited is
      // called here just for its error trace.
      if (strlen(value) > kShortMax) {
        setLimited(c.table, sizeof(c.table), value, kShortMax, "table name");
      } else {
        copyField(c.table, sizeof(c.table), value, strlen(value));
        c.tableUnused = true;
      }
    } else if (strncmp(p, "appl", 4) == 0) {
      setLimited(c.appl, sizeof(c.appl), value, kShortMax, "application name");
    } else if (strncmp(p, "exob", 4) == 0) {
      // accepted; the value goes nowhere
    } else if (strncmp(p, "scal", 4) == 0) {
      // Text that is not a number leaves the value as it was, which is 0 unless an earlier "scal"
      // line of the same entry set it.
      sscanf(value, "%hd", &c.scale);
    } else if (strncmp(p, "prec", 4) == 0) {
      sscanf(value, "%hd", &c.prec);
    }
  }
  RQFree(line);
  fclose(f);
  if (rc != 0) return rc;

  // The end of a file acts as an "entr" line with an empty value.
  if (!record(c)) return -2;
  c.column[0] = '\0';
  c.scale = 0;
  c.prec = 0;
  c.hidden = false;
  // A table that some entry has used ends with its file. One that none has used is carried into
  // the next file, so a file holding just a "tabl" line can supply the table for the file read
  // after it.
  if (!c.tableUnused) c.table[0] = '\0';
  return 0;
}

// Needs at least one record, which buildFiles checks first. The order of steps matters: attrPos
// and byObject_ hold positions in attr, and byTable_ holds positions in attrTCP, so each array
// must have its final order before positions in it are taken.
int AttrCatalog::buildArrays() {
  int32_t n = recordCount_;
  auto alloc = [this](size_t size) { return RQMalloc(size, this, __FILE__, __LINE__, "index"); };
  attr = static_cast<AttrIndexEntry*>(alloc(sizeof(AttrIndexEntry) * n));
  attrTCP = static_cast<TCIndexEntry*>(alloc(sizeof(TCIndexEntry) * n));
  byObject_ = static_cast<int32_t*>(alloc(sizeof(int32_t) * n));
  byTable_ = static_cast<int32_t*>(alloc(sizeof(int32_t) * n));
  if (attr == nullptr || attrTCP == nullptr || byObject_ == nullptr || byTable_ == nullptr) {
    RQ_TRACE_ALWAYS("Malloc failed");
    RQ_TRACE_ALWAYS("Error building arrays\n");
    RQFree(attr);
    RQFree(attrTCP);
    RQFree(byObject_);
    RQFree(byTable_);
    attr = nullptr;
    attrTCP = nullptr;
    byObject_ = nullptr;
    byTable_ = nullptr;
    noOfEntries = 0;
    return 1;
  }
  // The entries hold pointers into the records rather than copies, so sorting moves only these
  // small structures, and the records must outlive the arrays.
  int32_t i = 0;
  for (AttrRecord* r = records_; r != nullptr && i < n; r = r->next, ++i)
    attr[i] = AttrIndexEntry{r->fullName, r->attribute, r->object, r->table,
                             r->column,   r->appl,      r->affinity, r->scale, r->prec};
  // Stable sorts keep the reading order among equal keys, so lookups are deterministic.
  std::stable_sort(attr, attr + n, [](const AttrIndexEntry& a, const AttrIndexEntry& b) {
    return ciCompare(a.fullName, b.fullName) < 0;
  });
  noOfEntries = n;
  for (i = 0; i < n; ++i) {
    TCIndexEntry& t = attrTCP[i];
    // The key is the text getAttributeName searches for, such as "TAB.COL"; an entry without a
    // table gets ".COL".
    snprintf(t.key, sizeof(t.key), "%s.%s", attr[i].table, attr[i].column);
    copyField(t.table, sizeof(t.table), attr[i].table, strlen(attr[i].table));
    t.attrPos = i;
  }
  std::stable_sort(attrTCP, attrTCP + n, [](const TCIndexEntry& a, const TCIndexEntry& b) {
    return ciCompare(a.key, b.key) < 0;
  });
  // Objects and tables get their own orders: an object name that is a prefix of another
  // does not sort alike by full name and by object name.
  for (i = 0; i < n; ++i) byObject_[i] = byTable_[i] = i;
  // For example, "CPU Load.x" sorts before "CPU.x" because a space is lower than a dot, while the
  // object "CPU" sorts before "CPU Load". A binary search by object over attr itself could
  // therefore miss entries.
  std::stable_sort(byObject_, byObject_ + n, [this](int32_t a, int32_t b) {
    return ciCompare(attr[a].object, attr[b].object) < 0;
  });
  // Entries of the same table keep their key order from attrTCP, and getAttributeTableName relies
  // on this when it picks the first one with an object.
  std::stable_sort(byTable_, byTable_ + n, [this](int32_t a, int32_t b) {
    return ciCompare(attrTCP[a].table, attrTCP[b].table) < 0;
  });
  return 0;
}

// Replaces the whole content or leaves the catalogue empty. Null paths are skipped, but one file
// that cannot be opened stops the loop and discards the entries already read. Returns 0 on success
// and 1 on failure.
int AttrCatalog::buildFiles(const char* const* paths, int count) {
  RQ_FLOW("prepareAttributeList");
  freeAll();
  // One Collect serves all the files, so values not reset at the end of a file pass on to the
  // next, and the order of the paths can affect the result.
  Collect c;
  int rc = 0;
  for (int i = 0; i < count && rc == 0; ++i) {
    if (paths[i] == nullptr) continue;
    RQ_TRACE(RQ_TRC_STATE, "Loading %s", paths[i]);
    rc = parseFile(paths[i], c);
  }
  if (rc != 0) {
    freeAll();
  } else if (records_ == nullptr) {
    RQ_TRACE_ALWAYS(" Error building the attribute lists\n");
  } else if (buildArrays() != 0) {
    freeAll();
  }
  if (!built()) {
    traceFailureLines();
    return rqFlow.ret(1);
  }
  if (RQ_TRACE_ON(RQ_TRC_DETAIL))
    for (int32_t i = 0; i < noOfEntries; ++i)
      RQ_TRACE_ALWAYS("\"%s\"\n -     \"%s\" - \"%s\"\n -    \"%s\" - \"%s\" - \"%s\"",
                      attr[i].fullName, attr[i].attribute, attr[i].object, attr[i].appl,
                      attr[i].table, attr[i].column);
  return rqFlow.ret(0);
}

// Adds the directory's slash if needed, lists the matching files and hands their paths to
// buildFiles. The paths live in one block of n slots of kPathSize bytes each, needed only until
// buildFiles returns.
int AttrCatalog::build(const char* directory) {
  RQ_FLOW("buildCatalog");
  freeAll();
  if (directory == nullptr) directory = "";
  size_t dlen = strlen(directory);
  char dir[kPathSize];
  bool slash = dlen > 0 && directory[dlen - 1] == '/';
  // Leaves room for the slash and the terminator: at most 1022 characters without a trailing
  // slash, or 1023 with one.
  if (dlen + (slash ? 0 : 1) >= kPathSize) {
    RQ_TRACE(RQ_TRC_ERR, "ERROR: The directory %s is greater than %d", directory,
             kPathSize - 1);
    traceFailureLines();
    return rqFlow.ret(1);
  }
  snprintf(dir, sizeof(dir), "%s%s", directory, slash ? "" : "/");

  DpList* list = nullptr;
  int n = ZWX_ScanDirectory(dir, &list, 0);
  RQ_TRACE(RQ_TRC_STATE, "There were %d entries for various attribute files\n", n);
  if (n <= 0 || list == nullptr) {
    traceFailureLines();
    return rqFlow.ret(1);
  }

  // Paths of the files to read, in listing order.
  auto* paths = static_cast<char*>(
      RQMalloc(static_cast<size_t>(n) * kPathSize, this, __FILE__, __LINE__, "paths"));
  auto* ptrs = static_cast<const char**>(
      RQMalloc(static_cast<size_t>(n) * sizeof(char*), this, __FILE__, __LINE__, "paths"));
  if (paths == nullptr || ptrs == nullptr) {
    RQ_TRACE_ALWAYS("Line # %d:Malloc failed\n", __LINE__);
    RQFree(paths);
    RQFree(ptrs);
    ZWX_freeDpList(list);
    traceFailureLines();
    return rqFlow.ret(1);
  }
  // Grows only when a path is accepted, so a skipped name's slot is reused and ptrs has no gaps.
  // If it stays 0, buildFiles finds no records and reports the failure.
  int used = 0;
  for (DpList* d = list; d != nullptr && used < n; d = d->next) {
    if (d->name[0] == '.') continue;
    char* path = paths + static_cast<size_t>(used) * kPathSize;
    int len = snprintf(path, kPathSize, "%s%s", dir, d->name);
    if (len < 0 || len >= kPathSize) {
      RQ_TRACE(RQ_TRC_ERR, "ERROR: The attribute file name %s%s is greater than %d", dir,
               d->name, kPathSize - 1);
      continue;
    }
    // Only regular files: a FIFO would block the build (and start-up) for ever.
    struct stat st;
    // A path whose stat fails is kept. If it cannot be opened either, parseFile traces the error
    // and the build fails, so the file is not lost silently.
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
      RQ_TRACE(RQ_TRC_STATE, "Skipping %s: not a regular file", path);
      continue;
    }
    ptrs[used++] = path;
  }
  ZWX_freeDpList(list);
  int rc = buildFiles(ptrs, used);
  RQFree(paths);
  RQFree(ptrs);
  return rqFlow.ret(rc);
}

// ---- lookups -------------------------------------------------------------------------------

int AttrCatalog::getTableColumn(const char* attributeName, char* tableOut,
                                char* columnOut) const {
  // The outputs are written only when 1 is returned, and either may be null. Each needs room for
  // 11 bytes, since table and column names have at most 10 characters and a terminator.
  if (!built() || attributeName == nullptr) return 0;
  // Room for the longest full name a record holds (128 characters), so none is out of reach.
  char key[ATTR_FULLNAME_SIZE];
  size_t n = strnlen(attributeName, sizeof(key));
  if (strchr(attributeName, '.') != nullptr) {
    // Dotted names are searched as given, without the clean-up done when reading: a name stored
    // from "CPU . Busy" is found as "CPU.Busy" only.
    if (n > kNameMax) return 0;
    memcpy(key, attributeName, n + 1);
  } else {
    // The added blank and dot count towards the 128 characters, so a name without a dot may have
    // at most 126 here.
    if (n + 2 > kNameMax) return 0;
    snprintf(key, sizeof(key), " .%s", attributeName);
  }
  const AttrIndexEntry* end = attr + noOfEntries;
  const AttrIndexEntry* it = std::lower_bound(
      static_cast<const AttrIndexEntry*>(attr), end, key,
      [](const AttrIndexEntry& e, const char* k) { return ciCompare(e.fullName, k) < 0; });
  // lower_bound gives the first entry not below the key, so equality still has to be checked.
  // Among duplicate names it is the one read first, thanks to the stable sort.
  if (it == end || ciCompare(it->fullName, key) != 0) return 0;
  if (tableOut != nullptr) memcpy(tableOut, it->table, strlen(it->table) + 1);
  if (columnOut != nullptr) memcpy(columnOut, it->column, strlen(it->column) + 1);
  return 1;
}

int AttrCatalog::getApplTable(const char* objectName, char* applOut, char* tableOut) const {
  if (!built() || objectName == nullptr || strnlen(objectName, kPartMax + 1) > kPartMax)
    return 0;
  const int32_t* end = byObject_ + noOfEntries;
  const int32_t* it = std::lower_bound(
      static_cast<const int32_t*>(byObject_), end, objectName,
      [this](int32_t e, const char* k) { return ciCompare(attr[e].object, k) < 0; });
  // When several entries share the object, the one whose full name sorts first answers, since
  // byObject_ was filled in attr order and sorted stably.
  if (it == end || ciCompare(attr[*it].object, objectName) != 0) return 0;
  const AttrIndexEntry& e = attr[*it];
  if (applOut != nullptr) memcpy(applOut, e.appl, strlen(e.appl) + 1);
  if (tableOut != nullptr) memcpy(tableOut, e.table, strlen(e.table) + 1);
  return 1;
}

int AttrCatalog::getAttributeName(const char* tableDotColumn, char* attributeOut,
                                  short* scaleOut, short* precisionOut) const {
  if (!built() || tableDotColumn == nullptr ||
      strnlen(tableDotColumn, ATTR_TCKEY_SIZE) >= ATTR_TCKEY_SIZE)
    return 0;
  const TCIndexEntry* end = attrTCP + noOfEntries;
  const TCIndexEntry* it = std::lower_bound(
      static_cast<const TCIndexEntry*>(attrTCP), end, tableDotColumn,
      [](const TCIndexEntry& e, const char* k) { return ciCompare(e.key, k) < 0; });
  if (it == end || ciCompare(it->key, tableDotColumn) != 0) return 0;
  // The key index holds no attribute data of its own; attrPos leads back to the full entry in
  // attr.
  const AttrIndexEntry& e = attr[it->attrPos];
  if (attributeOut != nullptr) memcpy(attributeOut, e.attribute, strlen(e.attribute) + 1);
  if (scaleOut != nullptr) *scaleOut = e.scale;
  if (precisionOut != nullptr) *precisionOut = e.prec;
  return 1;
}

int AttrCatalog::getAttributeTableName(const char* tableName, char* objectOut,
                                       char* affinityOut) const {
  if (!built() || tableName == nullptr || strnlen(tableName, ATTR_SHORT_SIZE) >= ATTR_SHORT_SIZE)
    return 0;
  const int32_t* end = byTable_ + noOfEntries;
  const int32_t* it = std::lower_bound(
      static_cast<const int32_t*>(byTable_), end, tableName,
      [this](int32_t e, const char* k) { return ciCompare(attrTCP[e].table, k) < 0; });
  // Of several entries of the table, the first (in key order) with an object name answers.
  for (; it != end && ciCompare(attrTCP[*it].table, tableName) == 0; ++it) {
    const AttrIndexEntry& e = attr[attrTCP[*it].attrPos];
    if (e.object[0] == '\0') continue;
    if (objectOut != nullptr) memcpy(objectOut, e.object, strlen(e.object) + 1);
    // Copies a fixed number of bytes, so an affinity of full length arrives without a terminator,
    // unlike the object name above.
    if (affinityOut != nullptr) memcpy(affinityOut, e.affinity, ATTR_AFFINITY_LEN);
    return 1;
  }
  return 0;
}

// ---- the process catalogue -------------------------------------------------------------------

namespace {

// The attribute directory with its "/"; an empty ATTRLIB counts as unset (it would name the
// root directory).
bool getAtrLib(char* out, size_t size) {
  const char* lib = SYS1_GetEnv("ATTRLIB");
  if (lib != nullptr && *lib != '\0') {
    size_t n = strlen(lib);
    // The two extra bytes are for an added slash and the terminator. They are demanded even when
    // the slash is already there, so the limit is 1022 characters for a buffer of 1024.
    if (n + 2 > size) {
      RQ_TRACE(RQ_TRC_ERR, "ERROR: The directory %s is greater than %d", lib,
               static_cast<int>(size) - 2);
      return false;
    }
    snprintf(out, size, "%s%s", lib, lib[n - 1] == '/' ? "" : "/");
    RQ_TRACE(RQ_TRC_STATE, "Found %s as ATTRLIB\n", out);
  } else {
    snprintf(out, size, "%s", "./ATTRLIB/");
    RQ_TRACE(RQ_TRC_STATE, "ATTRLIB was not defined.\n");
    RQ_TRACE(RQ_TRC_STATE, "Using working directory as default\n");
  }
  RQ_TRACE(RQ_TRC_STATE, "Using %s as ATTRLIB\n", out);
  return true;
}

void initAttributesOnce(void*) { (void)ATTR1_Initialize(); }

}  // namespace

// Can be called again: each call builds a complete catalogue, but only the first successful one is
// published. Returns 1 when the directory name is too long, storage runs out or the build fails,
// and g_catalog is then left as it was.
int ATTR1_Initialize() {
  RQ_FLOW("ATTR1_Initialize");
  const char* eh = SYS1_GetEnv("ZWX_EXPORT_HIDDEN");
  // Only a value starting with N or n excludes hidden attributes; an unset variable or other text
  // allows them.
  export_hidden = (eh != nullptr && (eh[0] == 'N' || eh[0] == 'n')) ? 0 : 1;
  if (export_hidden == 0)
    RQ_TRACE(RQ_TRC_STATE, "Excluding hidden attributes from export.\n");
  else
    RQ_TRACE(RQ_TRC_STATE, "Allow hidden attributes in export.\n");

  char dir[kPathSize];
  if (!getAtrLib(dir, sizeof(dir))) {
    traceFailureLines();
    return rqFlow.ret(1);
  }

  AttrCatalog* cat = RQCNEW(AttrCatalog, "AttrCatalog", export_hidden != 0);
  if (cat == nullptr) {
    RQ_TRACE_ALWAYS("Line # %d:Malloc failed\n", __LINE__);
    traceFailureLines();
    return rqFlow.ret(1);
  }
  if (cat->build(dir) != 0) {
    delete cat;
    return rqFlow.ret(1);
  }
  // Published only when complete; never freed, since lookups may hold it.
  const AttrCatalog* expected = nullptr;
  // If another call has published first, the exchange fails and this copy is deleted. Nobody else
  // has seen it, so no lookup can be using it.
  if (!g_catalog.compare_exchange_strong(expected, cat, std::memory_order_acq_rel)) delete cat;
  return rqFlow.ret(0);
}

// Returns 0 even when the build failed, because initAttributesOnce drops the result. Callers learn
// the outcome from attrCatalog, which is null if nothing was published.
int InitializeAttributes() {
  rqRunOnce(&initAttributesOnceGate, initAttributesOnce, nullptr);
  return 0;
}

const AttrCatalog* attrCatalog() { return g_catalog.load(std::memory_order_acquire); }
