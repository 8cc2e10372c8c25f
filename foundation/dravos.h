// The error sink. Dravos is abstract; DravosCl, the client form, accepts an error and keeps
// nothing. TheDravos is created once by initDravosCl during client start-up.
#ifndef ZWX_DRAVOS_H
#define ZWX_DRAVOS_H

#include "foundation/rq_once.h"
#include "foundation/rq_storage.h"
#include "zwx_status.h"

class Dravos {
 public:
  RQ_OWNED_OBJECT
  virtual ~Dravos() = default;
  virtual RQX_Status addLastError(RQX_Status status, RQX_Severity severity, int id,
                                  const char* originnode, const char* appl, const char* table,
                                  const char* object, int nativeErrorCode, const char* sqlState,
                                  int reasonCode, const char* srcFile, const char* srcFunction,
                                  int srcLine, const char* message, const char* executing) = 0;
  static const char* translateErrorCode(RQX_Status status);
  static const char* translateSeverityCode(RQX_Severity severity);
  // Lets callers holding a plain int use the same lookup without a cast.
  static const char* translateErrorCode(int status) {
    return translateErrorCode(static_cast<RQX_Status>(status));
  }
};

class DravosCl : public Dravos {
 public:
  // The parameters are unnamed because none is used; the success result says nothing about the
  // error having been recorded.
  RQX_Status addLastError(RQX_Status, RQX_Severity, int, const char*, const char*, const char*,
                          const char*, int, const char*, int, const char*, const char*, int,
                          const char*, const char*) override {
    return RQX_Success;
  }
};

// Null before initDravosCl has succeeded and again after termDravosCl, so check it before use.
extern RQSingletonPtr<Dravos> TheDravos;
extern int initDravosOnceGate;

// Returns RQX_NoMemory whenever TheDravos is null after the gate has been passed.
RQX_Status initDravosCl();
// Deletes the sink, so no other thread may still be using it. A call without a sink succeeds too.
RQX_Status termDravosCl();

#endif
