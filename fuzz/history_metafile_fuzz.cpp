// The metafile parser against arbitrary text: each TAB-separated piece through the entry
// parser, and the whole text as a table's metafile through the history source's session
// start (parse, schema, bindings). Nothing read or written outside the buffers, a parsed
// entry within its limits, and a described schema whose row fits the reader's fixed fields.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "foundation/rq_exporter_parms.h"
#include "history/column_schema.h"
#include "history/history_meta_entry.h"
#include "history/rq_history_row_reader.h"
#include "history/rq_history_source.h"
#include "fuzz/history_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    const std::string& d = hfuzz::scratch();
    setenv("RQAGF_HIST_DIR", d.c_str(), 1);
    return d;
  }();
  const char* text = reinterpret_cast<const char*>(data);
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i < size && text[i] != '\t') continue;
    // An exact-size copy of the piece, so that a read past it is seen.
    std::string piece(text + start, i - start);
    char* exact = static_cast<char*>(malloc(piece.size() + 1));
    memcpy(exact, piece.data(), piece.size());
    HistoryMetaEntry e;
    if (rqParseMetaEntry(exact, piece.size(), &e) == ZWX_META_OK) {
      if (strlen(e.name) > 21 || strlen(e.table) > 10 || strlen(e.column) > 10 ||
          strlen(e.type) > 9)
        __builtin_trap();
      (void)rqMetaTypeCode(e.type, e.length);
    }
    free(exact);
    start = i + 1;
  }

  if (!hfuzz::writeFile(dir + "/FZTAB.hdr", data, size)) return 0;
  RQExporterParameters* parms = RQCNEW(RQExporterParameters, "RQExporterParameters");
  RQHistorySource* s = RQCNEW(RQHistorySource, "RQHistorySource", parms);
  if (s->specifyConnectionParameters("FZTAB", nullptr, nullptr, "KFZ", "FZTAB", "Fuzz_Table") ==
          RQX_Success &&
      s->startSession(nullptr, static_cast<RQX_ExportFormat>(0)) == RQX_Success) {
    if (s->rowLength < kMinRowLength || s->colDef == nullptr ||
        static_cast<int>(s->colDef->inRowLen) != s->rowLength)
      __builtin_trap();
    if (s->originLength > 0 &&
        (s->originOffset < kRowHeadLength || s->originOffset + s->originLength > s->rowLength - 8))
      __builtin_trap();
    s->endSession();
  }
  delete s;
  delete parms;
  return 0;
}
