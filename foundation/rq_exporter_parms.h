// RQExporterParameters: the per-request parameters of one export or mail job.
//
// The keyword/value items of the export's parameter string (parsed only when the string
// holds "TRIGGER("), the option word that the parser and the entry points fill, and the
// warehouse proxy's server level and information, which the shared connection writes in.
//
// The parser keeps the quirks its callers have relied on: a value ends at the first blank or
// ')', so ',' and '(' may be part of a value; the number of entries is the number of '('
// characters; after the last ',' the last item is parsed again for any further entry.
//
// Storage: keywords (upper-case) and values are owned copies; a value returned by
// locateParameter stays owned by the object. Exhausted storage gives RQX_NoMemory. One object
// belongs to one request on one thread; there is no lock and no tokenising state is shared.
#ifndef ZWX_RQ_EXPORTER_PARMS_H
#define ZWX_RQ_EXPORTER_PARMS_H

#include <stdint.h>

#include "foundation/rq_storage.h"
#include "zwx_options.h"
#include "zwx_status.h"

// Bit of a keywordFlags word: locateParameter has returned this entry.
#define ZWX_KEYWORD_LOCATED 0x80000000ull

class RQExporterParameters {
 public:
  RQ_OWNED_OBJECT
  RQExporterParameters();
  virtual ~RQExporterParameters();

  // The parameter string of an export: 0, 23 for a malformed item, 3 when storage runs out.
  RQX_Status parseWarehouseParms(const char* parms);
  // One item at *cursor; on success the cursor moves past the next ',' (when there is one).
  RQX_Status parseParm(const char** cursor, char** keywordOut, char** valueOut);

  // The value of the first entry whose keyword equals keyword exactly; marks that entry.
  char* locateParameter(const char* keyword);
  int countParameters(const char* keyword) const;
  // A new array (owned by the caller, "parmStack") of the values of matching entries; when
  // *count is below 1 it is first set to the number of matches. NULL when there are none.
  char** stackParameters(const char* keyword, int* count);

  // Command-line form: argv[1] names the export type, argv[2..] are keyword=value tokens.
  RQX_Status parseCommandLineParms(int argc, char** argv, RQX_ExportType* typeOut,
                                   RQX_ExportSource* sourceOut);
  // Splits token in place at its first '=' (leading '=' skipped): 0, 23 or 3.
  RQX_Status parseToken(char* token, char** keywordOut, char** valueOut);

  int count = 0;
  char** keywordList = nullptr;
  char** valueList = nullptr;
  uint64_t* keywordFlags = nullptr;
  uint32_t optionFlags = 0;
  int16_t serverLevel = 0;       // 101, or 610 and above; 0 until the connection fills it
  uint32_t serverInfo[3] = {0, 0, 0};  // filled beside serverLevel; nothing reads them
  char* serverName = nullptr;    // owned copy of the server-information text
  char* programName = nullptr;   // owned copy of argv[0] (command-line form only)

  RQExporterParameters(const RQExporterParameters&) = delete;
  RQExporterParameters& operator=(const RQExporterParameters&) = delete;

 private:
  void freeEntries();
  RQX_Status allocateEntries(int n);
};

#endif
