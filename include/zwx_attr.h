/* Attribute catalogue lookups of the library.
 *
 * 1. The catalogue is built once per process from the attribute files of the directory named
 *    by ATTRLIB ("./ATTRLIB/" when unset), by ZWX_AttrInitialize, by client start-up or by
 *    the library's first export object. Before that, or when the build failed, every lookup
 *    finds nothing. ZWX_EXPORT_HIDDEN=N leaves entries marked HIDDEN out.
 * 2. Lookups return 1 when found and 0 otherwise; on 0 the outputs are left as they were.
 *    Names are compared without regard to case.
 * 3. Out-buffers belong to the caller and must hold: table, column and application names 11
 *    bytes; object and attribute names 65 bytes; affinity 44 bytes (exactly 44 are written,
 *    without a terminator). NULL inputs find nothing; a NULL affinity buffer is allowed.
 * 4. Thread-safe: after the build the catalogue is read-only.
 */
#ifndef ZWX_ATTR_H
#define ZWX_ATTR_H

#include "zwx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the catalogue (once per process); always 0. */
ZWX_EXPORT int ZWX_AttrInitialize(void);

/* OBJECT.ATTRIBUTE (or a bare attribute name) to table and column names. */
ZWX_EXPORT int ATTR1_GetTableColumn(const char* attributeName, char* tableOut,
                                    char* columnOut);

/* Object name to application and table names. */
ZWX_EXPORT int ATTR1_GetApplTable(const char* objectName, char* applOut, char* tableOut);

/* TABLE.COLUMN to attribute name, scale and precision. */
ZWX_EXPORT int ATTR1_GetAttributeName(const char* tableDotColumn, char* attributeOut,
                                      short* scaleOut, short* precisionOut);

/* Table name to object name and (when affinityOut is not NULL) the 44-byte affinity. */
ZWX_EXPORT int ATTR1_GetAttributeTableName(const char* tableName, char* objectOut,
                                           char* affinityOut);

#ifdef __cplusplus
}
#endif

#endif
