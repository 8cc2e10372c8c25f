// RQExporterAttribute: the base through which schemas, columns, data sources and status
// records convert between the warehouse's long names (object, property) and the history
// files' short names (application, table, column), using the attribute catalogue.
//
// Constructing any derived object builds the catalogue once per process (when start-up or
// ZWX_AttrInitialize has not). The conversions keep no state and may run on any thread.
#ifndef ZWX_RQ_EXPORTER_ATTRIBUTE_H
#define ZWX_RQ_EXPORTER_ATTRIBUTE_H

#include "foundation/rq_exporter_base.h"
#include "zwx_status.h"

class RQExporterAttribute : public virtual RQExporterBase {
 public:
  RQExporterAttribute();
  ~RQExporterAttribute() override;

  // Table name (first tableLen characters, trailing blanks trimmed) to object name. The object
  // name is written without a terminator (at most 64 bytes); its length goes to objectLenOut.
  // RQX_NotFound with length 0 when the catalogue does not know the table.
  RQX_Status convertTableToObject(const char* table, short tableLen, char* objectOut,
                                  short* objectLenOut);

  // Object name to application and table names, each written with its NUL (at most 11 bytes).
  // Not found: both outputs emptied, both lengths 0, RQX_NotFound.
  RQX_Status convertObjectToTable(const char* object, short objectLen, char* applOut,
                                  short* applLenOut, char* tableOut, short* tableLenOut);

  // TABLE.COLUMN to property (attribute) name, written without a terminator (at most 64
  // bytes), with its scale and precision. Not found: property emptied, length, scale and
  // precision 0, RQX_NotFound.
  RQX_Status convertColumnToProperty(const char* table, short tableLen, const char* column,
                                     short columnLen, char* propertyOut, short* propertyLenOut,
                                     short* scaleOut, short* precisionOut);

  // OBJECT.PROPERTY (both NUL-terminated; the lengths are not used; a NULL object gives the
  // bare property) to column name, written with its NUL (at most 11 bytes). A NULL property
  // gives RQX_InvalidParameter with nothing set. Not found: column emptied, length 0,
  // RQX_NotFound.
  RQX_Status convertPropertyToColumn(const char* object, short objectLen, const char* property,
                                     short propertyLen, char* columnOut, short* columnLenOut);
};

#endif
