#include "foundation/rq_global_parms.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "foundation/rq_trace.h"
#include "hostfw/sys1.h"

RQ_TRACE_UNIT("zwxgparm");

RQSingletonPtr<RQGlobalParameters> TheGlobalParms;
int initEnvOnceGate = 0;
RQX_Status initEnvStatus = RQX_Success;

namespace {

// Built-in defaults: local placeholders only, so that nothing leaves the machine unless the
// host names a real proxy, mail server or recipient.
const char kDefaultProxyHost[] = "localhost";
const char kDefaultSmtpServer[] = "localhost";
const char kDefaultSupportAddress[] = "postmaster@localhost";
const char kDefaultDataSource[] = "QLM Warehouse";

const int kDefaultExportLimit = 1000;
const int kDefaultRetention = 24;

// Reads an integer setting and raises an explicit value below its minimum.
int envIntegerAtLeast(const char* variable, int defaultValue, int minimum) {
  int v = RQGlobalParameters::getEnvInteger(variable, defaultValue);
  if (v < minimum) {
    v = minimum;
    RQ_TRACE(RQ_TRC_ERR, "%s has been set below the minimum, variable has been reset to %d",
             variable, v);
  }
  return v;
}

bool isTrue(const char* variable, const char* defaultValue) {
  return RQGlobalParameters::getEnvFlag(variable, defaultValue) == RQX_Success;
}

bool containsUpper(const char* name, const char* what) {
  size_t n = strlen(name);
  char* upper = static_cast<char*>(RQMalloc(n + 1, nullptr, "zwxgparm", __LINE__, "name"));
  if (upper == nullptr) return false;
  memcpy(upper, name, n + 1);
  RQStrupr(upper);
  bool found = strstr(upper, what) != nullptr;
  RQFree(upper);
  return found;
}

bool equalsUpper(const char* name, const char* what) { return strcasecmp(name, what) == 0; }

}  // namespace

RQX_Status RQGlobalParameters::getEnvFlag(const char* variable, const char* defaultValue) {
  const char* v = SYS1_GetEnv(variable);
  if (v == nullptr) v = defaultValue;
  if (v == nullptr) return RQX_FlagNotSet;
  if (strcasecmp(v, "Y") == 0 || strcasecmp(v, "YES") == 0) return RQX_Success;
  return RQX_FlagNotSet;
}

int RQGlobalParameters::getEnvInteger(const char* variable, int defaultValue) {
  const char* v = SYS1_GetEnv(variable);
  if (v == nullptr) return defaultValue;
  // atoi's reading (leading blanks, sign, leading digits) without its overflow.
  errno = 0;
  long n = strtol(v, nullptr, 10);
  if (n > INT_MAX) n = INT_MAX;
  if (n < INT_MIN) n = INT_MIN;
  if (n == 0) return defaultValue;
  return static_cast<int>(n);
}

const char* RQGlobalParameters::getEnvString(const char* variable, const char* defaultValue) {
  const char* v = SYS1_GetEnv(variable);
  return v != nullptr ? v : defaultValue;
}

RQGlobalParameters::RQGlobalParameters(const char* name) {
  memset(dumpObject, 0, sizeof dumpObject);
  int rc = EVQ_InitEvent(&terminationEvent);
  eventReady_ = rc == 0;
  if (!eventReady_) RQ_TRACE(RQ_TRC_ERR, "termination event not initialised, error %d", rc);
  createTime = time(nullptr);
  readSettings(name);
}

RQGlobalParameters::~RQGlobalParameters() {
  if (eventReady_) EVQ_DestroyEvent(&terminationEvent);
}

void RQGlobalParameters::readSettings(const char* name) {
  if (isTrue("ZWX_WELLKNOWNPORT", nullptr)) environmentFlags |= ZWX_ENV_WELLKNOWNPORT;
  if (isTrue("ZWX_USETEMPFILE", nullptr)) environmentFlags |= ZWX_ENV_USETEMPFILE;
  if (isTrue("ZWX_PXNEMAIL", nullptr)) environmentFlags |= ZWX_ENV_PXNEMAIL;
  if (isTrue("ZWX_REGWITHGLB", nullptr)) processFlags |= ZWX_GP_REGWITHGLB;
  if (isTrue("ZWX_VALIDATEODBCDRIVER", "Y")) environmentFlags |= ZWX_ENV_VALIDATEODBCDRIVER;
  if (isTrue("ZWX_ALWAYS_DISCONNECT", nullptr)) environmentFlags |= ZWX_ENV_ALWAYS_DISCONNECT;

  readExportDebug();

  statusCheck = getEnvInteger("ZWX_STATUSCHECK", 5);
  exportLimit = getEnvInteger("ZWX_EXPORTLIMIT", kDefaultExportLimit);
  if (exportLimit < 1) {
    // A pass limited to no rows would never finish its export.
    RQ_TRACE(RQ_TRC_ERR, "ZWX_EXPORTLIMIT %d is below 1, the default %d is used", exportLimit,
             kDefaultExportLimit);
    exportLimit = kDefaultExportLimit;
  }
  pxnInterval = getEnvInteger("ZWX_PXNINTERVAL", 86400);
  pop3Interval = getEnvInteger("ZWX_POP3INTERVAL", 300);
  pxnHour = getEnvInteger("ZWX_PXNHOUR", 2);
  wellKnownPort = getEnvInteger("ZWX_WELLKNOWNPORT", 34543);
  wellKnownHostName = getEnvString("ZWX_WELLKNOWNHOSTNAME", kDefaultProxyHost);
  smtpServer = getEnvString("ZWX_SMTPSERVER", kDefaultSmtpServer);
  pxnEmailAddress = getEnvString("ZWX_PXNEMAILADDRESS", kDefaultSupportAddress);
  pxnCustomerId = getEnvString("ZWX_PXNCUSTOMERID", nullptr);
  pop3UserId = getEnvString("ZWX_POP3USERID", "QLMUser");
  pop3Password = getEnvString("ZWX_POP3PASSWORD", nullptr);
  histRetention = getEnvInteger("ZWX_HISTRETENTION", kDefaultRetention);
  if (histRetention < 1) {
    // A negative retention would put the trim cut in the future and remove every row.
    RQ_TRACE(RQ_TRC_ERR, "ZWX_HISTRETENTION %d is below 1, the default %d is used",
             histRetention, kDefaultRetention);
    histRetention = kDefaultRetention;
  }
  {
    // Megabytes to kilobytes without wrapping.
    long long kb = static_cast<long long>(getEnvInteger("ZWX_TOTAL_HIST_MAXSIZE", 0)) * 1024;
    if (kb > INT_MAX) {
      kb = INT_MAX;
      RQ_TRACE(RQ_TRC_ERR, "ZWX_TOTAL_HIST_MAXSIZE is too large, limit set to %d KB", INT_MAX);
    } else if (kb < INT_MIN) {
      kb = INT_MIN;
    }
    totalHistMaxSizeKB = static_cast<int>(kb);
  }
  histSizeEvalInterval = getEnvInteger("ZWX_HISTSIZE_EVAL_INTERVAL", 900);
  syncLockWait = envIntegerAtLeast("ZWX_SYNC_LOCK_WAIT", 60, 1);
  histDir = getEnvString("RQAGF_HIST_DIR", nullptr);
  dbqCodePage = getEnvString("DBQCODEPAGE", nullptr);
  nlsLang = getEnvString("NLS_LANG", nullptr);
  serverTimeout = envIntegerAtLeast("ZWX_SRV_STATUSTIMEOUT", 600, 600);
  clientTimeout = envIntegerAtLeast("ZWX_STATUSTIMEOUT", 900, 900);
  cleanupWait = envIntegerAtLeast("ZWX_CLEANUP_WAIT", 3600, 1800);
  if (isTrue("ZWX_BATCH_USE", nullptr)) environmentFlags |= ZWX_ENV_BATCH_USE;
  rateWait = envIntegerAtLeast("ZWX_RATE_WAIT", 30, 30);
  dravosErrorValidTime = envIntegerAtLeast("ZWX_DRAVOS_ERROR_VALID_TIME", 1440, 720);
  dravosMaxError = envIntegerAtLeast("ZWX_DRAVOS_MAX_ERROR", 10, 1);
  dravosMaxNode = envIntegerAtLeast("ZWX_DRAVOS_MAX_NODE", 10, 1);
  queueLength = envIntegerAtLeast("ZWX_QUEUE_LENGTH", 1000, 1);
  exportThreads = envIntegerAtLeast("ZWX_EXPORT_THREADS", 10, 1);
  cnxPoolSize = envIntegerAtLeast("ZWX_CNX_POOL_SIZE", 10, 1);
  if (isTrue("ZWX_CNX_WAIT_ENABLE", "Y")) environmentFlags |= ZWX_ENV_CNX_WAIT_ENABLE;
  cnxWait = envIntegerAtLeast("ZWX_CNX_WAIT", 10, 1);
  warehouseMsvrList = getEnvString("ZWX_WAREHOUSE_MSVR_LIST", nullptr);
  zbbSig1 = getEnvString("ZBB_SIG1", nullptr);
  classPath = getEnvString("ZWX_CLASSPATH", ".");
  javaArgs = getEnvString("ZWX_JAVA_ARGS", nullptr);
  regchkInitWait = envIntegerAtLeast("ZWX_REGCHK_INIT_WAIT", 5, 1);
  regchkWait = envIntegerAtLeast("ZWX_REGCHK_WAIT", 15, 1);
  if (isTrue("ZWX_WHLOG_ENABLE", "Y")) environmentFlags |= ZWX_ENV_WHLOG_ENABLE;

  readLocale();

  RQ_TRACE_ALWAYS("Client timeout set to %d seconds", clientTimeout);
  RQ_TRACE_ALWAYS("Server timeout set to %d seconds", serverTimeout);
  RQ_TRACE_ALWAYS("ZWX_BATCH_USE is set to %s",
                  (environmentFlags & ZWX_ENV_BATCH_USE) != 0 ? "Y" : "N");

  // The process-name branches; every caller in the library passes NULL.
  if (name != nullptr && containsUpper(name, "ZWXXPRTJ")) {
    if (!readJdbcSettings()) return;
    readDataSource();
    return;
  }
  if (name != nullptr && equalsUpper(name, "ZWXXPRTP")) {
    processFlags |= ZWX_GP_EXPORT_PROGRAM;
    dataSourceName = kDefaultDataSource;
    return;
  }
  if (name != nullptr && strstr(name, "zwxxprto") != nullptr) {
    dataSourceName = kDefaultDataSource;
    processFlags |= ZWX_GP_CLIENT_LISTEN | ZWX_GP_REGWITHGLB | ZWX_GP_NO_LISTEN;
    return;
  }
  dataSourceName = kDefaultDataSource;
  readDataSource();
}

void RQGlobalParameters::readExportDebug() {
  memset(dumpObject, 0, sizeof dumpObject);
  const char* v = getEnvString("ZWX_EXPORT_DEBUG", "N");
  // An empty value names no object: it would otherwise dump the rows of every object.
  if (*v == '\0' || strcasecmp(v, "N") == 0) {
  } else if (strcasecmp(v, "Y") == 0) {
    environmentFlags |= ZWX_ENV_EXPORT_DEBUG;
  } else if (strcasecmp(v, "D") == 0) {
    environmentFlags |= ZWX_ENV_DUMPDATA | ZWX_ENV_EXPORT_DEBUG;
  } else {
    // Bounded: the name keeps its first 63 characters.
    snprintf(dumpObject, sizeof dumpObject, "%s", v);
    environmentFlags |= ZWX_ENV_DUMPDATA | ZWX_ENV_EXPORT_DEBUG;
    RQ_TRACE_ALWAYS("Setting ZWX_EXPORT_DEBUG object name %s.", v);
  }
  RQ_TRACE(RQ_TRC_DETAIL, "environmentFlags is 0x%x", environmentFlags.load());
}

void RQGlobalParameters::readLocale() {
  int rc = 0;
  LCL2_LOCALE* loc = LCL2_GetLocale(nullptr, nullptr, nullptr, &rc);
  if (rc != 0 || loc == nullptr) {
    RQ_TRACE(RQ_TRC_ERR, "Error when getting the locale environment.  Error return code: %d",
             rc);
    localeInfo = nullptr;
    return;
  }
  localeInfo = loc;
  RQ_TRACE(RQ_TRC_STATE, "codepage=%d", static_cast<int>(loc->codePage));
}

void RQGlobalParameters::readDataSource() {
  dataSourceName = getEnvString("ZWX_ODBCDATASOURCE", dataSourceName);
  if (dataSourceName != nullptr)
    RQ_TRACE(RQ_TRC_STATE, "Using Datasource:     \"%s\"", dataSourceName);
}

// The JDBC export program's settings. False when ZWX_DBMS is unset: construction ends there.
bool RQGlobalParameters::readJdbcSettings() {
  processFlags |= ZWX_GP_JDBC | ZWX_GP_CLIENT_LISTEN | ZWX_GP_REGWITHGLB | ZWX_GP_NO_LISTEN;
  dbmsName = getEnvString("ZWX_DBMS", nullptr);
  if (dbmsName == nullptr) {
    RQ_TRACE(RQ_TRC_ERR, "ZWX_DBMS is not set.");
    return false;
  }
  jniVerbose = getEnvString("ZWX_JNI_VERBOSE", "N");
  jniCheck = getEnvString("ZWX_JNI_CHECK", "N");
  RQ_TRACE_ALWAYS("ZWX_JNI_VERBOSE is set to %s ", jniVerbose);
  RQ_TRACE_ALWAYS("ZWX_JNI_CHECK is set to %s ", jniCheck);
  // Placeholders only: no host, user or credential is built in.
  if (equalsUpper(dbmsName, "DBQ")) {
    jdbcDriver = getEnvString("ZWX_JDBCDRIVER", "dbq.jdbc.Driver");
    jdbcUrl = getEnvString("ZWX_JDBCURL", "jdbc:dbq:");
    processFlags |= ZWX_GP_JDBC;
  } else if (equalsUpper(dbmsName, "ORACLE")) {
    jdbcDriver = getEnvString("ZWX_JDBCDRIVER", "oracle.jdbc.Driver");
    jdbcUrl = getEnvString("ZWX_JDBCURL", "jdbc:oracle:thin:@");
    dbServer = getEnvString("ZWX_DB_SERVER", "");
    dbPort = getEnvString("ZWX_DB_PORT", "1521");
    processFlags |= ZWX_GP_JDBC;
  } else if (equalsUpper(dbmsName, "MSSQL")) {
    jdbcDriver = getEnvString("ZWX_JDBCDRIVER", "mssql.jdbc.Driver");
    jdbcUrl = getEnvString("ZWX_JDBCURL", "jdbc:mssql://");
    dbServer = getEnvString("ZWX_DB_SERVER", "");
    dbPort = getEnvString("ZWX_DB_PORT", "1433");
    processFlags |= ZWX_GP_JDBC;
  } else if (equalsUpper(dbmsName, "WEBLOGICSQLSERVER")) {
    jdbcUser = "zwxuser";
    jdbcDriver = "weblogic.jdbc.mssqlserver.Driver";
    jdbcUrlPrefix = "jdbc:weblogic:mssqlserver:";
    processFlags |= ZWX_GP_JDBC;
  }
  if (jdbcDriver != nullptr) RQ_TRACE(RQ_TRC_STATE, "Using JDBC Driver    :\"%s\"", jdbcDriver);
  if (jdbcUrl != nullptr) RQ_TRACE(RQ_TRC_STATE, "Using URL            :\"%s\"", jdbcUrl);
  return true;
}

int RQGlobalParameters::needDumpData(const char* objectName) const {
  if ((environmentFlags & ZWX_ENV_DUMPDATA) == 0) return 0;
  if (dumpObject[0] == '\0') return 1;
  if (objectName == nullptr) {
    RQ_TRACE_ALWAYS("Expected input object_name is NULL!");
    return 0;
  }
  return strcasecmp(objectName, dumpObject) == 0 ? 1 : 0;
}

RQX_Status RQGlobalParameters::postTerminationNotice(long value) {
  if (eventReady_) EVQ_PostEvent(&terminationEvent, static_cast<uint32_t>(value));
  return RQX_Success;
}

RQX_Status RQGlobalParameters::waitForTermination() {
  if (!eventReady_) return RQX_Success;
  int value = 0;
  errno = vtlvmwfe(&terminationEvent, &value);
  return RQX_Success;
}

void initializeGlobalParmsOnce(void* argument) {
  RQGlobalParameters* gp =
      RQCNEW(RQGlobalParameters, "RQGlobalParameters", static_cast<const char*>(argument));
  if (gp == nullptr) {
    RQ_TRACE_ALWAYS("RQCNEW failed on TheGlobalParms");
    initEnvStatus = RQX_NoMemory;
    return;
  }
  TheGlobalParms = gp;
}

RQX_Status initGlobalParms(const char* name) {
  rqRunOnce(&initEnvOnceGate, initializeGlobalParmsOnce, const_cast<char*>(name));
  return initEnvStatus;
}

// Nothing in the library waits on the termination event while the object goes away; a waiter
// would have to be gone before this returns.
RQX_Status termGlobalParms() {
  RQGlobalParameters* gp = TheGlobalParms.get();
  if (gp != nullptr) {
    gp->postTerminationNotice(0);
    TheGlobalParms = nullptr;
    delete gp;
  }
  return initEnvStatus;
}
