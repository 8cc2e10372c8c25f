// RQGlobalParameters: the process's settings, read from the environment once when
// TheGlobalParms is created, then read without locking everywhere.
//
// Text settings point at the environment service's copy of the value (kept for the life of
// the process) or at a built-in literal; nothing is copied, owned or freed. The two flag words
// are atomic because start-up adds bits after construction while other threads read them.
//
// Tests may construct an RQGlobalParameters directly (on the stack or by RQCNEW) to read the
// current environment without touching TheGlobalParms.
#ifndef ZWX_RQ_GLOBAL_PARMS_H
#define ZWX_RQ_GLOBAL_PARMS_H

#include <stdint.h>
#include <time.h>

#include <atomic>

#include "foundation/evq_event.h"
#include "foundation/rq_once.h"
#include "foundation/rq_storage.h"
#include "hostfw/lcl2.h"
#include "zwx_options.h"
#include "zwx_status.h"

class RQGlobalParameters {
 public:
  RQ_OWNED_OBJECT
  explicit RQGlobalParameters(const char* name = nullptr);
  virtual ~RQGlobalParameters();

  // "Y" or "YES" in any case (the variable's value, or defaultValue when unset) gives
  // RQX_Success; anything else, NULL included, RQX_FlagNotSet.
  static RQX_Status getEnvFlag(const char* variable, const char* defaultValue);
  // The leading number of the value (as atoi reads it, clamped to the int range) when the
  // variable is set and that number is not 0; defaultValue otherwise.
  static int getEnvInteger(const char* variable, int defaultValue);
  // The environment service's pointer to the value, or defaultValue when unset.
  static const char* getEnvString(const char* variable, const char* defaultValue);

  // 1 when rows of objectName are to be dumped (ZWX_EXPORT_DEBUG), 0 otherwise.
  int needDumpData(const char* objectName) const;

  RQX_Status postTerminationNotice(long value);
  RQX_Status waitForTermination();

  const char* localNodeName = nullptr;  // no setting fills it
  time_t createTime = 0;
  std::atomic<uint32_t> environmentFlags{0};
  std::atomic<uint32_t> processFlags{0};

  int clientTimeout = 0;
  int dravosErrorValidTime = 0;
  int dravosMaxError = 0;
  int dravosMaxNode = 0;
  int queueLength = 0;
  int exportThreads = 0;
  int cnxPoolSize = 0;
  int cnxWait = 0;
  int regchkInitWait = 0;
  int regchkWait = 0;
  int statusCheck = 0;

  LCL2_LOCALE* localeInfo = nullptr;  // NULL after a locale error

  int wellKnownPort = 0;

  const char* wellKnownHostName = nullptr;
  const char* dataSourceName = nullptr;
  const char* jdbcUser = nullptr;
  const char* dbmsName = nullptr;
  const char* dbqCodePage = nullptr;
  const char* nlsLang = nullptr;
  const char* warehouseMsvrList = nullptr;
  const char* zbbSig1 = nullptr;
  const char* javaArgs = nullptr;
  const char* classPath = nullptr;
  const char* jniVerbose = nullptr;
  const char* jniCheck = nullptr;
  const char* jdbcDriver = nullptr;
  const char* jdbcUrlPrefix = nullptr;
  const char* jdbcUrl = nullptr;
  const char* dbServer = nullptr;
  const char* dbPort = nullptr;

  int serverTimeout = 0;
  int cleanupWait = 0;
  int rateWait = 0;
  int exportLimit = 0;  // at least 1
  int pxnInterval = 0;
  int pop3Interval = 0;
  int pxnHour = 0;

  const char* pxnEmailAddress = nullptr;
  const char* smtpServer = nullptr;
  const char* pxnCustomerId = nullptr;
  const char* pop3UserId = nullptr;
  const char* pop3Password = nullptr;  // never traced or written anywhere

  EVQ_Event terminationEvent;

  int histRetention = 0;        // hours, at least 1
  int totalHistMaxSizeKB = 0;   // 0: no limit
  int histSizeEvalInterval = 0; // seconds
  int syncLockWait = 0;         // seconds a synchronisation's export waits for a file lock

  char dumpObject[64];  // empty: every object (when ZWX_ENV_DUMPDATA is set)

  const char* histDir = nullptr;

  RQGlobalParameters(const RQGlobalParameters&) = delete;
  RQGlobalParameters& operator=(const RQGlobalParameters&) = delete;

 private:
  void readSettings(const char* name);
  void readExportDebug();
  void readLocale();
  void readDataSource();
  bool readJdbcSettings();

  bool eventReady_ = false;  // terminationEvent initialised
};

extern RQSingletonPtr<RQGlobalParameters> TheGlobalParms;
extern int initEnvOnceGate;
extern RQX_Status initEnvStatus;

RQX_Status initGlobalParms(const char* name);
void initializeGlobalParmsOnce(void* argument);
RQX_Status termGlobalParms();

#endif
