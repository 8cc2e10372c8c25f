// The exported attribute lookups: thin C entry points over the process catalogue.
#include "zwx_attr.h"

#include "history/attr_catalog.h"

// Each entry point forwards to the process catalogue and turns a C++ exception into 0, so none
// unwinds into a C caller. Initialization has to come first: until a complete catalogue is
// published, the lookups answer 0, just as for an unknown name.
ZWX_EXTERN_C ZWX_EXPORT int ZWX_AttrInitialize(void) {
  try {
    return InitializeAttributes();
  } catch (...) {
    // Same value as the normal return, so 0 does not tell the caller that a catalogue exists.
    return 0;
  }
}

ZWX_EXTERN_C ZWX_EXPORT int ATTR1_GetTableColumn(const char* attributeName, char* tableOut,
                                                 char* columnOut) {
  try {
    // Read once into a local, so the null check and the call use the same pointer even if the
    // build publishes in between.
    const AttrCatalog* cat = attrCatalog();
    return cat != nullptr ? cat->getTableColumn(attributeName, tableOut, columnOut) : 0;
  } catch (...) {
    return 0;
  }
}

ZWX_EXTERN_C ZWX_EXPORT int ATTR1_GetApplTable(const char* objectName, char* applOut,
                                               char* tableOut) {
  try {
    const AttrCatalog* cat = attrCatalog();
    return cat != nullptr ? cat->getApplTable(objectName, applOut, tableOut) : 0;
  } catch (...) {
    return 0;
  }
}

ZWX_EXTERN_C ZWX_EXPORT int ATTR1_GetAttributeName(const char* tableDotColumn,
                                                   char* attributeOut, short* scaleOut,
                                                   short* precisionOut) {
  try {
    const AttrCatalog* cat = attrCatalog();
    // With "scal 2" and no "prec" line, a found column gives scale 2 and precision 0; either
    // number's pointer may be null.
    return cat != nullptr
               ? cat->getAttributeName(tableDotColumn, attributeOut, scaleOut, precisionOut)
               : 0;
  } catch (...) {
    return 0;
  }
}

ZWX_EXTERN_C ZWX_EXPORT int ATTR1_GetAttributeTableName(const char* tableName, char* objectOut,
                                                        char* affinityOut) {
  try {
    const AttrCatalog* cat = attrCatalog();
    // A null affinityOut asks for the object name alone; a table whose entry has no object name
    // gives 0.
    return cat != nullptr ? cat->getAttributeTableName(tableName, objectOut, affinityOut) : 0;
  } catch (...) {
    return 0;
  }
}
