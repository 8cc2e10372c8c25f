/*
 * Turns trace calls into text and sends each finished line to a sink, a file or stderr. TRC1_Sync
 * gives a unit's level word from a copy cached in the unit, and takes the lock to look it up again
 * when the global generation number has moved on. The event, printf and dump functions build their
 * text without the lock and hand it to writeLine, which takes the lock for the output. Levels,
 * sink and file descriptor share one record under one mutex.
 */
#include "trc1.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct UnitLevel {
  std::string unit;
  unsigned level;
};

struct TraceConfig {
  std::mutex mu;                 // guards everything below
  unsigned defaultLevel = 0x80;
  std::vector<UnitLevel> units;
  int fd = -1;                   // output file, -1 for stderr
  bool fileTried = false;
  hostfw_trace_sink sink = nullptr;
  void* sinkCtx = nullptr;
};

TraceConfig& config() {
  static TraceConfig* c = new TraceConfig;  // never destroyed: traced from exit paths too
  return *c;
}

// Starts at 1 so that a unit initialised with generation 0 misses the cache on its first
// TRC1_Sync.
std::atomic<int> g_generation{1};

// Base 0 accepts 0x hex, leading-zero octal and decimal; text without digits gives 0.
unsigned parseLevel(const std::string& v) {
  char* end = nullptr;
  unsigned long n = strtoul(v.c_str(), &end, 0);
  return static_cast<unsigned>(n);
}

// "*=0x80,zwxxdacl=0xD1" or a bare number for every unit.
void parseSpecLocked(TraceConfig& c, const char* levels) {
  c.defaultLevel = 0x80;
  c.units.clear();
  if (levels == nullptr || *levels == '\0') return;
  std::string s(levels);
  size_t pos = 0;
  // The <= admits an empty last item: for "0x11," pos becomes 5, substr returns an empty string
  // and the loop ends.
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    std::string item = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t eq = item.find('=');
    if (eq == std::string::npos) {
      if (!item.empty()) c.defaultLevel = parseLevel(item);
    } else {
      std::string name = item.substr(0, eq);
      unsigned lvl = parseLevel(item.substr(eq + 1));
      if (name == "*")
        c.defaultLevel = lvl;
      else
        c.units.push_back({name, lvl});
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
}

int g_loadedGeneration = 0;  // generation whose levels is in config(); guarded by config().mu

// Caller holds c.mu. hostfw_trace_configure with a text advances g_loadedGeneration itself, so its
// levels are not replaced from the environment here.
void ensureLoadedLocked(TraceConfig& c) {
  int gen = g_generation.load(std::memory_order_acquire);
  if (g_loadedGeneration == gen) return;
  parseSpecLocked(c, getenv("HOSTFW_TRACE"));
  g_loadedGeneration = gen;
}

// The lock is held through the sink call or the whole write loop, which keeps lines of different
// threads apart.
void writeLine(const char* unit, const char* text, size_t len) {
  TraceConfig& c = config();
  std::lock_guard<std::mutex> g(c.mu);
  if (c.sink != nullptr) {
    std::string line(text, len);
    c.sink(unit ? unit : "", line.c_str(), c.sinkCtx);
    return;
  }
  // Drops one line feed because one is appended below; the sink has already received its text
  // unstripped.
  if (len > 0 && text[len - 1] == '\n') --len;
  if (!c.fileTried) {
    // Set before the attempt, so a failed open is not retried and output stays on stderr.
    c.fileTried = true;
    const char* path = getenv("HOSTFW_TRACE_FILE");
    if (path != nullptr && *path != '\0')
      c.fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  char head[96];
  int hn = snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ [%ld] %s: ",
                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                    tm.tm_sec, ts.tv_nsec / 1000000L, static_cast<long>(syscall(SYS_gettid)),
                    unit ? unit : "?");
  std::string out;
  out.reserve(static_cast<size_t>(hn) + len + 1);
  out.append(head, static_cast<size_t>(hn > 0 ? hn : 0));
  out.append(text, len);
  out.push_back('\n');
  int fd = c.fd >= 0 ? c.fd : STDERR_FILENO;
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t w = write(fd, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace

extern "C" {

unsigned TRC1_Sync(TRC1__CUB_* unit) {
  if (unit == nullptr) return 0;
  int gen = g_generation.load(std::memory_order_acquire);
  if (__atomic_load_n(&unit->generation, __ATOMIC_ACQUIRE) == gen)
    return __atomic_load_n(&unit->level, __ATOMIC_RELAXED);
  TraceConfig& c = config();
  unsigned level;
  {
    std::lock_guard<std::mutex> g(c.mu);
    ensureLoadedLocked(c);
    level = c.defaultLevel;
    // No early exit: a later entry for the same unit overrides an earlier one.
    for (const UnitLevel& u : c.units)
      if (unit->unit != nullptr && u.unit == unit->unit) level = u.level;
    gen = g_loadedGeneration;
  }
  __atomic_store_n(&unit->level, level, __ATOMIC_RELAXED);
  // Stored last, with release order: a thread that reads this generation with acquire also sees
  // the level stored before it.
  __atomic_store_n(&unit->generation, gen, __ATOMIC_RELEASE);
  return level;
}

void TRC1_Event(TRC1__CUB_* unit, int kind, const char* func, long result) {
  char buf[256];
  int n;
  if (kind == TRC1_EVENT_ENTRY)
    n = snprintf(buf, sizeof buf, "Entry %s", func ? func : "?");
  else
    n = snprintf(buf, sizeof buf, "Exit %s, result %ld", func ? func : "?", result);
  if (n < 0) return;
  // snprintf returns the full length it wanted, so a longer event is cut to 255 characters.
  writeLine(unit ? unit->unit : nullptr, buf, static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

void TRC1_Printf(TRC1__CUB_* unit, const char* fmt, ...) {
  char small[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    writeLine(unit ? unit->unit : nullptr, small, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  // The first pass used up ap, so it is started again for the heap buffer.
  va_start(ap, fmt);
  vsnprintf(&big[0], big.size(), fmt, ap);
  va_end(ap);
  writeLine(unit ? unit->unit : nullptr, big.data(), static_cast<size_t>(n));
}

void TRC1_Dump(TRC1__CUB_* unit, const char* title, const void* data, size_t len) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out(title ? title : "");
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t off = 0; p != nullptr && off < len; off += 16) {
    char line[96];
    int n = snprintf(line, sizeof line, "\n  %08zX ", off);
    std::string l(line, static_cast<size_t>(n));
    std::string asc;
    for (size_t i = off; i < off + 16; ++i) {
      if (i < len) {
        l.push_back(hex[p[i] >> 4]);
        l.push_back(hex[p[i] & 15]);
        asc.push_back(p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : '.');
      } else {
        // Blanks replace missing bytes to keep the text column aligned: with 20 bytes, the second
        // row has 4 bytes and 12 blank pairs.
        l.append("  ");
      }
      if ((i & 3) == 3) l.push_back(' ');
    }
    out += l + " |" + asc + "|";
  }
  writeLine(unit ? unit->unit : nullptr, out.data(), out.size());
}

void hostfw_trace_configure(const char* levels) {
  TraceConfig& c = config();
  std::lock_guard<std::mutex> g(c.mu);
  // With null levels g_loadedGeneration stays behind this number, which makes the next TRC1_Sync
  // parse HOSTFW_TRACE.
  int gen = g_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (levels != nullptr) {
    parseSpecLocked(c, levels);
    g_loadedGeneration = gen;
  }
}

void hostfw_trace_set_sink(hostfw_trace_sink sink, void* ctx) {
  TraceConfig& c = config();
  std::lock_guard<std::mutex> g(c.mu);
  c.sink = sink;
  c.sinkCtx = ctx;
}

}  // extern "C"
