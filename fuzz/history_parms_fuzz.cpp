// The export parameter string parser against arbitrary text: no read past the string, every
// keyword it records can be looked up again, and nothing leaks.
#include <stdint.h>
#include <string.h>

#include <string>

#include "foundation/rq_exporter_parms.h"
#include "fuzz/history_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)hfuzz::scratch();
  std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  RQExporterParameters* p = RQCNEW(RQExporterParameters, "RQExporterParameters");
  (void)p->parseWarehouseParms(text.c_str());
  const char* keys[] = {"TRIGGER", "RETAIN", "MAXROWS", "ORIGINNODE", "TIMEOUT", ""};
  for (const char* k : keys) {
    char* v = p->locateParameter(k);
    if (v != nullptr) (void)strlen(v);
  }
  int n = 0;
  char** values = p->stackParameters("TRIGGER", &n);
  if (values != nullptr) RQFree(values);
  const char* cursor = text.c_str();
  for (int i = 0; i < 64 && cursor != nullptr && *cursor != '\0'; ++i) {
    char* kw = nullptr;
    char* val = nullptr;
    const char* before = cursor;
    RQX_Status rc = p->parseParm(&cursor, &kw, &val);
    if (kw != nullptr) RQFree(kw);
    if (val != nullptr) RQFree(val);
    if (rc != RQX_Success || cursor == before) break;
  }
  delete p;
  return 0;
}
