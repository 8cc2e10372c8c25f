// RQExporterConfiguration / TheConfigMgr: the export-progress store. The whole file
// "zwxexp.cfg" is kept in memory as a ring of 128-byte records and rewritten after a change,
// or, for a change put with saveFile 0, at the next rewrite: syncConfiguration, any other
// save of the file, or the destructor.
//
// The file's bytes: rq_progress_codec.h.
//
// The file is replaced through a temporary file, fsync and rename (rqFileReplace), so a
// crash leaves either the old or the new file. It is created only when it does not exist;
// any other open failure is an error and the file is left alone. Records are fixed-length:
// a damaged record (length word, key, data length or time) is dropped with an error trace
// and the rest are kept; the damaged file is first kept aside byte for byte under a unique
// name ("ATTENTION" trace), then rewritten without it. When it cannot be kept aside, the
// file is never rewritten from the partial cache. A rewrite that failed is tried again at
// the next update of any record. Each (re)load first removes the temporaries a crash left
// ("zwxexp.cfg.tmp<pid>_<n>" of a process that no longer runs, or of this one when no
// rewrite uses it).
#ifndef ZWX_HISTORY_RQ_EXPORTER_CONFIGURATION_H
#define ZWX_HISTORY_RQ_EXPORTER_CONFIGURATION_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "foundation/rq_exporter_base.h"
#include "foundation/rq_once.h"
#include "history/rq_progress_codec.h"
#include "zwx_status.h"

class RQExporterConfiguration : public virtual RQExporterBase {
 public:
  // Reads RQAGF_HIST_DIR (empty counts as unset) unless `directory` is given, then loads
  // (or, when absent, creates) the file.
  explicit RQExporterConfiguration(const char* directory = nullptr);
  ~RQExporterConfiguration() override;

  // Copies the data of the first record of `type` and `key` into `copy` (28 bytes) under the
  // lock and returns `copy`; NULL with *status 0 when there is none, NULL with the status
  // of the cache initialisation when that keeps failing (it is retried first).
  unsigned char* locateConfigRecord(int type, const char* key, RQX_Status* status,
                                    unsigned char copy[kCfgDataSize]);
  // saveFile 0 changes the cache only: the change is pending until the file is next rewritten
  // (at once when an earlier rewrite failed).
  RQX_Status replaceConfigRecord(int type, const char* key, const void* data, int subreclen,
                                 char create, char saveFile, unsigned char alreadyLocked);
  // Rewrites the file when the cache holds changes that it lacks; RQX_Success when none.
  RQX_Status syncConfiguration(unsigned char alreadyLocked = 0);
  // The cache holds changes that the file lacks.
  bool pendingRecords();
  RQX_Status saveConfigRecord(int type, const char* key, const void* data, int subreclen,
                              unsigned char alreadyLocked);
  RQX_Status insertConfigRecord(int type, const char* key, const void* data, int subreclen,
                                unsigned char alreadyLocked);
  RQX_Status addConfigRecord(int type, const char* key, const void* data, int subreclen);
  RQX_Status deleteConfigRecord(int type, const char* key);
  RQX_Status deleteCurrentConfigRecord();
  void resetConfigBrowse() { browseRecord = nullptr; }
  RQX_Status removeConfigRecord() { return RQX_Success; }
  // Rewrites the whole file from the cache (caller holds the lock or runs single-threaded).
  RQX_Status saveConfiguration();

  static int compare_config_recs(const void* a, const void* b);
  static void printConfigRecord(const CFGRECORD* rec);

  const char* fileName() const { return configFileName; }
  RQX_Status cacheStatus() const { return initStatus.load(); }
  int32_t recordCount() const { return configRecordCount; }

  // Internal steps (public for tests).
  RQX_Status initConfigCache();
  RQX_Status loadConfiguration();
  RQX_Status reconcileConfiguration();
  RQX_Status saveConfigFile();
  RQX_Status deleteConfigFile() { return RQX_Success; }

 private:
  CFGRECORD* findRecord(int type, const char* key);
  void unlinkRecord(CFGRECORD* rec);
  void appendRecord(CFGRECORD* rec);
  // Reads the whole file into configBuffer; *size its length.
  RQX_Status readConfigFile(int fd, size_t* size);
  // Copies the file as read to a unique name beside it.
  bool keepDamagedFile(const unsigned char* bytes, size_t size);

  CFGRECORD ring_;  // end of the ring: ring_.next first, ring_.prev last
  unsigned char configHeader[kCfgHeaderSize];
  unsigned char* configBuffer = nullptr;
  uint32_t configBufferSize = 0;
  int32_t configRecordCount = 0;  // records in the cache (the header's count when written)
  CFGRECORD* browseRecord = nullptr;
  uint32_t openMode = 0;
  int16_t configChanged = 0;
  bool fileComplete_ = false;  // the cache holds everything the file holds
  bool fileBehind_ = false;    // a rewrite failed: the file lacks updates of the cache
  bool pending_ = false;       // the cache holds replaced records that the file lacks
  bool damageKept_ = false;    // a damaged file was kept aside by this store
  // Written by lookups that retry the initialisation, read by any thread.
  std::atomic<RQX_Status> initStatus{RQX_Success};
  char configFileName[kCfgFileNameMax + 1];
};

#ifdef ZWX_TEST_SEAMS
// The next `count` cache record allocations fail (tests only).
void rqTestFailConfigRecordAlloc(int count);
#endif

extern RQSingletonPtr<RQExporterConfiguration> TheConfigMgr;
extern RQX_Status initConfigurationStatus;
extern int initConfigurationMgrOnceGate;

RQX_Status initConfigurationMgr();
RQX_Status termConfigurationMgr();

#endif
