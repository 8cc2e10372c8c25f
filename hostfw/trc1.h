// Trace facility of the host framework stand-in.
//
// Contract:
//  - One TRC1__CUB_ per source module, statically initialised with its unit name
//    (TRC1_UNIT("zwxmem")). TRC1_Sync returns its level word, loading it on first use and
//    after hostfw_trace_configure from HOSTFW_TRACE ("*=0x80,zwxxdacl=0xD1"; unset: 0x80).
//  - TRC1_Printf writes one whole line per call (a trailing line feed is added when the text
//    lacks one), never interleaved between threads. No level test of its own: callers test.
//  - Output: HOSTFW_TRACE_FILE (created 0600, appended) or stderr. A capture sink, when set,
//    receives every line instead (tests).
#ifndef HOSTFW_TRC1_H
#define HOSTFW_TRC1_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TRC1__CUB_ {
  const char* unit;     // module name; the key of HOSTFW_TRACE entries
  unsigned level;       // level word, valid when generation matches (atomic access)
  int generation;       // configuration generation it was loaded for (0: never)
  void* build;          // build-record hook of the module (unused by the stand-in)
} TRC1__CUB_;

#define TRC1_UNIT(name) {name, 0u, 0, 0}

enum { TRC1_EVENT_ENTRY = 1, TRC1_EVENT_EXIT = 2 };

unsigned TRC1_Sync(TRC1__CUB_* unit);
void TRC1_Event(TRC1__CUB_* unit, int kind, const char* func, long result);
void TRC1_Printf(TRC1__CUB_* unit, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void TRC1_Dump(TRC1__CUB_* unit, const char* title, const void* data, size_t len);

// Re-reads the configuration: levels as HOSTFW_TRACE would hold it (NULL: read the
// environment again). Every unit reloads its level on its next TRC1_Sync.
void hostfw_trace_configure(const char* levels);

// Capture sink for tests: receives the unit name and the text exactly as formatted. The sink
// runs under the trace lock and must not trace.
typedef void (*hostfw_trace_sink)(const char* unit, const char* line, void* ctx);
void hostfw_trace_set_sink(hostfw_trace_sink sink, void* ctx);

#ifdef __cplusplus
}
#endif

#endif
