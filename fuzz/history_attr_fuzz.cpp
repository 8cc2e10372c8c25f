// The attribute file reader against arbitrary file bytes: the catalogue built from them (or
// refused) and every lookup over what it holds stay within their buffers.
#include <stdint.h>
#include <string.h>

#include <string>

#include "foundation/rq_storage.h"
#include "history/attr_catalog.h"
#include "fuzz/history_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = hfuzz::scratch() + "/fz.atr";
  if (!hfuzz::writeFile(path, data, size)) return 0;
  AttrCatalog* c = RQCNEW(AttrCatalog, "AttrCatalog", true);
  const char* paths[] = {path.c_str()};
  (void)c->buildFiles(paths, 1);
  // The build result is ignored above; built() alone decides whether there is a catalogue to
  // query.
  if (c->built()) {
    char table[11], column[11], appl[11], object[65], attribute[65], affinity[44];
    short scale = 0, precision = 0;
    // The cap of 64 entries bounds the work one input can cause.
    for (int32_t i = 0; i < c->entries() && i < 64; ++i) {
      const AttrIndexEntry* e = c->entryAt(i);
      const char* fields[] = {e->fullName, e->attribute, e->object, e->table,
                              e->column,   e->appl};
      // strlen walks each stored string to its terminator, so a field lacking one is read past its
      // end, where a memory checker can see it.
      for (const char* f : fields)
        if (f != nullptr) (void)strlen(f);
      // Names taken from the catalogue itself lead the lookups to entries that exist, which the
      // fixed names below may never match.
      if (e->attribute != nullptr) (void)c->getTableColumn(e->attribute, table, column);
      if (e->object != nullptr) (void)c->getApplTable(e->object, appl, table);
      if (e->table != nullptr) (void)c->getAttributeTableName(e->table, object, affinity);
    }
    // These run even when the catalogue holds no entries, and cover dotted, undotted and empty
    // names.
    const char* names[] = {"Fuzz_Table.Name", "Fuzz_Table", "ZTAB", "ZTAB.NAME", "", "A.B"};
    for (const char* n : names) {
      (void)c->getTableColumn(n, table, column);
      (void)c->getApplTable(n, appl, table);
      (void)c->getAttributeName(n, attribute, &scale, &precision);
      (void)c->getAttributeTableName(n, object, affinity);
    }
  }
  delete c;
  return 0;
}
