/*
 * Collects keyword and value pairs from one of two sources, a warehouse string of items such as
 * KEY(value) separated by commas, or command line tokens such as KEY=value. Both parsers size
 * three parallel arrays through allocateEntries and then fill them entry by entry; entry i of each
 * array belongs to the same item. Keywords are stored in upper case and the lookups compare
 * exactly, so callers must ask in upper case. The object owns the stored strings, and a new parse
 * frees those of the previous one.
 */
#include "foundation/rq_exporter_parms.h"

#include <string.h>
#include <strings.h>

#include "foundation/rq_trace.h"

RQ_TRACE_UNIT("zwxxparm");

namespace {

// Option bits of items P1 to P8, in keyword order.
const struct {
  const char* keyword;
  uint32_t bit;
} kPOptions[] = {
    {"P1", ZWX_PARM_P1}, {"P2", ZWX_PARM_P2}, {"P3", ZWX_PARM_P3}, {"P4", ZWX_PARM_P4},
    {"P5", ZWX_PARM_P5}, {"P6", ZWX_PARM_P6}, {"P7", ZWX_PARM_P7}, {"P8", ZWX_PARM_P8},
};

// An item is seen through a working copy of at most this many characters.
const size_t kItemBuffer = 64;

}  // namespace

RQExporterParameters::RQExporterParameters() = default;

// Frees the strings this object owns; value pointers handed out by the lookups end here as well.
RQExporterParameters::~RQExporterParameters() {
  freeEntries();
  RQFree(serverName);
  RQFree(programName);
}

// Must free the strings before the arrays that point to them. Resetting the pointers and count
// leaves an empty, reusable object, so a second call does nothing harmful.
void RQExporterParameters::freeEntries() {
  for (int i = 0; i < count; ++i) {
    if (keywordList != nullptr) RQFree(keywordList[i]);
    if (valueList != nullptr) RQFree(valueList[i]);
  }
  RQFree(keywordList);
  RQFree(valueList);
  RQFree(keywordFlags);
  keywordList = nullptr;
  valueList = nullptr;
  keywordFlags = nullptr;
  count = 0;
}

// The three arrays of n zero-filled entries; on failure none is kept and count stays 0.
RQX_Status RQExporterParameters::allocateEntries(int n) {
  // The old entries go first, so pointers obtained from locateParameter or stackParameters before
  // this call are no longer valid.
  freeEntries();
  if (n < 0) n = 0;
  size_t entries = static_cast<size_t>(n);
  char** kw = static_cast<char**>(
      RQMalloc(entries * sizeof(char*), this, __FILE__, __LINE__, "keywordList"));
  char** val = static_cast<char**>(
      RQMalloc(entries * sizeof(char*), this, __FILE__, __LINE__, "valueList"));
  uint64_t* fl = static_cast<uint64_t*>(
      RQMalloc(entries * sizeof(uint64_t), this, __FILE__, __LINE__, "keywordFlags"));
  if (kw == nullptr || val == nullptr || fl == nullptr) {
    RQ_TRACE_ALWAYS("Unable to allocate %d parameter entries", n);
    RQFree(kw);
    RQFree(val);
    RQFree(fl);
    return RQX_NoMemory;
  }
  keywordList = kw;
  valueList = val;
  keywordFlags = fl;
  count = n;
  return RQX_Success;
}

RQX_Status RQExporterParameters::parseWarehouseParms(const char* parms) {
  RQ_FLOW("parseWarehouseParms");
  if (parms == nullptr) return rqFlow.ret(RQX_Success);
  RQ_TRACE(RQ_TRC_STATE, "Warehouse Parms\n\"%s\"", parms);

  // Without the marker the string is not meant for the warehouse: nothing applies.
  if (strstr(parms, "TRIGGER(") == nullptr) return rqFlow.ret(RQX_Success);

  // Each item has one opening parenthesis, so counting them gives the number of entries:
  // "TRIGGER(X),P1(Y)" gives 2.
  int items = 0;
  for (const char* c = parms; *c != '\0'; ++c)
    if (*c == '(') ++items;

  RQX_Status rc = allocateEntries(items);
  if (rc != RQX_Success) return rqFlow.ret(rc);

  const char* cursor = parms;
  for (int i = 0; i < count; ++i) {
    rc = parseParm(&cursor, &keywordList[i], &valueList[i]);
    // Stops at the first bad item. Items already parsed stay, the rest remain null, which is why
    // the lookups test each keyword for null.
    if (rc != RQX_Success) return rqFlow.ret(rc);
  }

  for (const auto& p : kPOptions) {
    const char* value = locateParameter(p.keyword);
    // Values keep the case they were written in, so both letters are accepted. Only the first
    // character counts, and bits are added to those already set.
    if (value != nullptr && (value[0] == 'Y' || value[0] == 'y')) optionFlags |= p.bit;
  }
  return rqFlow.ret(RQX_Success);
}

RQX_Status RQExporterParameters::parseParm(const char** cursor, char** keywordOut,
                                           char** valueOut) {
  RQ_FLOW("parseParm");
  if (cursor == nullptr || *cursor == nullptr || keywordOut == nullptr || valueOut == nullptr)
    return rqFlow.ret(RQX_InvalidParameter);

  // The copy may reach into the following items; only its first 63 characters are seen.
  char work[kItemBuffer];
  memset(work, 0, sizeof work);
  // Copies at most 63 characters into the zeroed buffer, so the text is always terminated. A copy
  // is needed because strtok_r writes into its input and the caller's string is const.
  strncpy(work, *cursor, sizeof work - 1);

  char* save = nullptr;
  // For "p1(Y),P2(N)" the first call yields "p1" and the second, ending at the closing
  // parenthesis, "Y".
  char* keyword = strtok_r(work, " (", &save);
  char* value = keyword != nullptr ? strtok_r(nullptr, " )", &save) : nullptr;
  if (keyword == nullptr || value == nullptr) {
    RQ_TRACE_ALWAYS("parseParm  failed to tokenize:%s", *cursor);
    RQ_TRACE_ALWAYS("Historical warehousing will not operate properly!\n");
    return rqFlow.ret(RQX_InvalidParameterFormat);
  }

  RQStrupr(keyword);
  char* k = RQStrdup(keyword, this, __FILE__, __LINE__);
  char* v = RQStrdup(value, this, __FILE__, __LINE__);
  // Both copies are needed before either is handed out, so an entry never holds a keyword without
  // its value.
  if (k == nullptr || v == nullptr) {
    RQ_TRACE_ALWAYS("Unable to copy parameter %s", keyword);
    RQFree(k);
    RQFree(v);
    return rqFlow.ret(RQX_NoMemory);
  }
  *keywordOut = k;
  *valueOut = v;

  // The search runs on the full string, not on the 63-character copy, so the next item is found
  // even when it begins beyond the copy. After the last item there is no comma and the cursor
  // stays.
  const char* comma = strchr(*cursor, ',');
  if (comma != nullptr) *cursor = comma + 1;
  return rqFlow.ret(RQX_Success);
}

// With duplicate keywords the first entry wins; stackParameters returns them all. The result
// belongs to this object, and the entry is marked as located.
char* RQExporterParameters::locateParameter(const char* keyword) {
  if (keyword == nullptr || keywordList == nullptr) return nullptr;
  for (int i = 0; i < count; ++i) {
    if (keywordList[i] != nullptr && strcmp(keywordList[i], keyword) == 0) {
      keywordFlags[i] |= ZWX_KEYWORD_LOCATED;
      return valueList[i];
    }
  }
  return nullptr;
}

// Counts duplicates without marking them as located.
int RQExporterParameters::countParameters(const char* keyword) const {
  if (keyword == nullptr || keywordList == nullptr) return 0;
  int n = 0;
  for (int i = 0; i < count; ++i)
    if (keywordList[i] != nullptr && strcmp(keywordList[i], keyword) == 0) ++n;
  return n;
}

// A count below 1 is replaced by the number of matches; a positive count limits how many are taken
// and is not lowered if fewer match. The caller owns the returned array, but not the strings in
// it. A null result with a count above 0 means the memory ran out.
char** RQExporterParameters::stackParameters(const char* keyword, int* countInOut) {
  if (countInOut == nullptr) return nullptr;
  if (*countInOut < 1) *countInOut = countParameters(keyword);
  if (*countInOut <= 0) return nullptr;
  size_t slots = static_cast<size_t>(*countInOut);
  char** stack = static_cast<char**>(
      RQMalloc(slots * sizeof(char*), this, __FILE__, __LINE__, "parmStack"));
  if (stack == nullptr) {
    RQ_TRACE_ALWAYS("Unable to allocate a stack of %d parameters", *countInOut);
    return nullptr;
  }
  size_t filled = 0;
  for (int i = 0; i < count && filled < slots; ++i)
    if (keywordList[i] != nullptr && strcmp(keywordList[i], keyword) == 0)
      stack[filled++] = valueList[i];
  return stack;
}

RQX_Status RQExporterParameters::parseCommandLineParms(int argc, char** argv,
                                                       RQX_ExportType* typeOut,
                                                       RQX_ExportSource* sourceOut) {
  RQ_FLOW("parseCommandLineParms");
  // Defaults are stored first, so that the outputs are defined on every early return.
  if (typeOut != nullptr) *typeOut = static_cast<RQX_ExportType>(0);
  if (sourceOut != nullptr) *sourceOut = RQX_DefaultSource;
  if (argc < 1 || argv == nullptr) return rqFlow.ret(RQX_Success);

  if (argv[0] != nullptr) {
    // The copy is made before the old name is freed, so a failure leaves the former programName in
    // place.
    char* name = RQStrdup(argv[0], this, __FILE__, __LINE__);
    if (name == nullptr) return rqFlow.ret(RQX_NoMemory);
    RQFree(programName);
    programName = name;
  }
  if (argc < 2) return rqFlow.ret(RQX_Success);

  RQX_ExportType type;
  RQX_ExportSource source = RQX_DefaultSource;
  const char* kind = argv[1] != nullptr ? argv[1] : "";
  if (strcasecmp(kind, "DBC") == 0) {
    type = RQX_DBExporterClient;
  } else if (strcasecmp(kind, "EXCEL") == 0) {
    type = RQX_SpreadsheetExporter;
  } else if (strcasecmp(kind, "MAIL") == 0 || strcasecmp(kind, "EMAIL") == 0) {
    type = RQX_EmailExporter;
  } else if (strcasecmp(kind, "SERVER") == 0) {
    type = RQX_ServerExporter;
    // The source differs from the default only for SERVER and POP3; POP3 shares its export type
    // with DBC.
    source = RQX_ServerSource;
  } else if (strcasecmp(kind, "POP3") == 0) {
    type = RQX_DBExporterClient;
    source = RQX_POP3Source;
  } else {
    return rqFlow.ret(RQX_InvalidExportType);
  }
  if (typeOut != nullptr) *typeOut = type;
  if (sourceOut != nullptr) *sourceOut = source;

  // argv[0] is the program and argv[1] the kind, so argc = 5 gives three entries, taken from
  // argv[2] to argv[4].
  RQX_Status rc = allocateEntries(argc - 2);
  if (rc != RQX_Success) return rqFlow.ret(rc);
  for (int i = 0; i < count; ++i) {
    rc = parseToken(argv[i + 2], &keywordList[i], &valueList[i]);
    if (rc != RQX_Success) break;
  }
  return rqFlow.ret(rc);
}

// Splits at the first '=' after any leading ones: "=host=a=b" gives the keyword HOST and the value
// "a=b". A token without '=', or with nothing before or after it, is refused.
RQX_Status RQExporterParameters::parseToken(char* token, char** keywordOut, char** valueOut) {
  if (token == nullptr || keywordOut == nullptr || valueOut == nullptr)
    return RQX_InvalidParameterFormat;
  while (*token == '=') ++token;
  char* equals = strchr(token, '=');
  if (*token == '\0' || equals == nullptr || equals[1] == '\0') return RQX_InvalidParameterFormat;
  *equals = '\0';
  char* value = equals + 1;

  // Works in the token itself: the '=' has become a terminator and the keyword turns to upper
  // case, so the argv strings must be writable and are changed afterwards.
  RQStrupr(token);
  char* k = RQStrdup(token, this, __FILE__, __LINE__);
  char* v = RQStrdup(value, this, __FILE__, __LINE__);
  if (k == nullptr || v == nullptr) {
    RQFree(k);
    RQFree(v);
    return RQX_NoMemory;
  }
  *keywordOut = k;
  *valueOut = v;
  return RQX_Success;
}
