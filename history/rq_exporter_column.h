// RQExporterColumn: the description of one exported column: its types, its names in the
// history file (column) and in the warehouse (property), its lengths and offsets, and where
// its value lies in the bound input and output rows. Created only by
// ColumnSchema::describeProperty and owned by the schema.
#ifndef ZWX_RQ_EXPORTER_COLUMN_H
#define ZWX_RQ_EXPORTER_COLUMN_H

#include <stdint.h>

#include "history/rq_exporter_attribute.h"
#include "zwx_status.h"

// Column flags (`flags`). The option bits come from describeProperty's options.
enum : uint32_t {
  ZWX_COL_INDIRECT = 0x80000000u,       // input position holds the value's address (native)
  ZWX_COL_HIDDEN = 0x40000000u,         // unknown to the catalogue: never exported
  ZWX_COL_DISPLAY = 0x10000000u,        // integer exported as decimal text (native)
  ZWX_COL_NOT_EXPORTED = 0x08000000u,   // excluded by the column edit list
  ZWX_COL_UCS2 = 0x00800000u,           // UTF-8 value exported as UCS-2 (native)
  ZWX_COL_PAD_REPORTED = 0x00400000u,   // the padding trace was given for this column
  ZWX_COL_TRIM = 0x00200000u,           // trailing blanks/NULs removed, NUL ended (native)
  ZWX_COL_LOCAL_TO_UTF8 = 0x00100000u,  // local code page converted to UTF-8 in the input row
};

// Sizes of the name fields, terminator included.
enum { ZWX_COL_NAME_SIZE = 65 };

class RQExporterColumn : public RQExporterAttribute, public virtual RQExporterBase {
 public:
  // Arguments in this order (note: not the order of describeProperty).
  RQExporterColumn(unsigned options, short dsDataType, short sqlDType, const char* appl,
                   short applLen, const char* table, short tableLen, const char* column,
                   short columnLen, const char* object, short objectLen, const char* property,
                   short propertyLen, short datalen, short scale, short prec, short rowOffset);
  ~RQExporterColumn() override;

  RQX_Status initInstance(unsigned options, short dsDataType, short sqlDType, const char* appl,
                          short applLen, const char* table, short tableLen, const char* column,
                          short columnLen, const char* object, short objectLen,
                          const char* property, short propertyLen, short datalen, short scale,
                          short prec, short rowOffset);

  void setColumnName(const char* name, short len);
  void setPropertyName(const char* name, short len);
  void setOutputColumnName(const char* name);
  RQX_Status convertDSDatatype();
  RQX_Status convertSQLDatatype();
  void PrintSelf();

  // Data-source type with its lowest bit cleared (an odd type acts as the even one below).
  short dsType() const { return static_cast<short>(dsDataType & ~1); }

  short seq = 0;
  short dsDataType = 0;
  short cDataType = 0;
  short sqlDType = 0;
  char column[ZWX_COL_NAME_SIZE] = {};
  short nmlen = 0;
  char property[ZWX_COL_NAME_SIZE] = {};
  short propertyLen = 0;
  char outColName[ZWX_COL_NAME_SIZE] = {};
  short outColNameLen = 0;
  short colLen = 0;
  unsigned short rowOffset = 0;
  unsigned short outRowOffset = 0;
  char* inData = nullptr;
  char* outData = nullptr;
  int64_t dataLen = 0;
  int64_t outLen = 0;
  int64_t dispLen = 0;
  uint32_t flags = 0;
  short scale = 0;
  short prec = 0;
  RQExporterColumn* next = nullptr;
};

#endif
