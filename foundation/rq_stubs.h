// Platform services that exist on this platform only as interfaces whose bodies do nothing:
// the event log, the registry, and the build identification record that the host's trace
// facility can fetch through rqbld00. Nothing in the library's own paths calls them.
#ifndef ZWX_RQ_STUBS_H
#define ZWX_RQ_STUBS_H

#include <stdint.h>

enum EVTLOG_STATUS { EVTLOG_SUCCESS = 0 };
enum EVTLOG_TYPE { EVTLOG_INFORMATION = 0, EVTLOG_WARNING = 1, EVTLOG_ERROR = 2 };
enum ODBCINST_STATUS { ODBCINST_SUCCESS = 0, ODBCINST_NOT_FOUND = 4 };

class RQEventLog {
 public:
  explicit RQEventLog(const char* name);
  ~RQEventLog();
  EVTLOG_STATUS setupEnvironment(const char* a, const char* b, const char* c);
  EVTLOG_STATUS reportEvent(long id, EVTLOG_TYPE type, int count, ...);
  EVTLOG_STATUS formatReportEvent(long id, EVTLOG_TYPE type, const char* format, ...);
};

// Never set on this platform; the error path may test it.
extern RQEventLog* TheEventLog;
extern int initEventLogOnceGate;
extern EVTLOG_STATUS initEventLogStatus;

EVTLOG_STATUS initEventLog();
void initEventLogOnce(void*);
EVTLOG_STATUS termEventLog();

class Registry {
 public:
  Registry(void* key, const char* name, unsigned long access, RQEventLog* log);
  virtual ~Registry();
  ODBCINST_STATUS createKey(void* key, const char* name, RQEventLog* log);
  // Nothing is found: 4, the outputs untouched.
  ODBCINST_STATUS queryValue(const char* name, char* value, long* length);
  ODBCINST_STATUS queryValue(const char* name, char* value, long* length, RQEventLog* log);
  ODBCINST_STATUS setValue(const char* name, const char* value, long length);
  ODBCINST_STATUS setLongValue(const char* name, long value);
};

// The build identification record: 18 information strings (build date, build time, source
// of the build module, "", platform code twice, "", operating-system release, version and
// name, build host, machine type, two platform family codes, a digit, product code, build
// number, build level) and 7 comment strings (name and options of the C and the C++
// compiler, build macros, two notice lines). Each array ends with a NULL entry.
struct values_list {
  int32_t infoCount;
  int32_t commentCount;
  const char* const* info;
  const char* const* comments;
};

extern "C" void rqbld00(values_list** out);

#endif
