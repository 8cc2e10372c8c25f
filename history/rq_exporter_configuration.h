// RQExporterConfiguration / TheConfigMgr: the export-progress store. The whole file
// "zwxexp.cfg" is kept in memory as a ring of 128-byte records and rewritten after a change.
//
// File layout (integers in the machine's byte order):
//   header, 156 bytes: [0,4) 0, [4,8) int32 version 101, [8,12) int32 record count,
//                      [12,156) zeros
//   CFGRECORD, 128 bytes each, up to the end of the file:
//     [0,4) int32 length (128), [4,8) 0, [8,16) and [16,24) link words (written as 0),
//     [24,28) int32 type, [28,96) key NUL-terminated, [96,100) int32 subreclen,
//     [100,128) data, zero-filled behind the used bytes
//   HISTORYCONFIG1 data (subreclen 17): startTime[17]
//   HISTORYCONFIG2 data (subreclen 24): uint32 startNum, startTime[17], 3 zero bytes
//
// The file is replaced through a temporary file, fsync and rename, so a crash leaves either
// the old or the new file. It is created only when it does not exist; any other open
// failure is an error and the file is left alone. A damaged file (short header, cut record,
// bad lengths) fails the cache initialisation (RQX_ConfigIOError) and is never rewritten
// from the partial cache.
#ifndef ZWX_HISTORY_RQ_EXPORTER_CONFIGURATION_H
#define ZWX_HISTORY_RQ_EXPORTER_CONFIGURATION_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "foundation/rq_exporter_base.h"
#include "foundation/rq_once.h"
#include "zwx_status.h"

constexpr size_t kCfgHeaderSize = 156;
constexpr size_t kCfgRecordSize = 128;
constexpr size_t kCfgKeySize = 68;
constexpr size_t kCfgDataSize = 28;
constexpr size_t kCfgDataOffset = 100;
constexpr int32_t kCfgVersion = 101;
constexpr int kCfgFileNameMax = 517;
// Largest length word a record may carry (anything larger is damage).
constexpr int32_t kCfgMaxRecordLength = 65536;

enum : int32_t { HISTORYCONFIG1 = 1, HISTORYCONFIG2 = 2 };
constexpr int kHistConfig1Len = 17;
constexpr int kHistConfig2Len = 24;

// One record of the cache, in fields; rqEncodeCfgRecord/rqDecodeCfgRecord are its codec.
struct CFGRECORD {
  int32_t length;
  int32_t reserved;
  CFGRECORD* next;
  CFGRECORD* prev;
  int32_t type;
  char key[kCfgKeySize];
  int32_t subreclen;
  unsigned char data[kCfgDataSize];
};

// ---- codec (the only code that reads or writes the file's bytes) -------------------------
void rqEncodeCfgHeader(int32_t recordCount, unsigned char out[kCfgHeaderSize]);
// Link words are written as 0.
void rqEncodeCfgRecord(const CFGRECORD& rec, unsigned char out[kCfgRecordSize]);
// `p` holds the whole record as its length word says (n bytes, n >= 128). Fails (false)
// when the length word differs from n, subreclen is outside 0..28 or the key is not
// terminated within its field; *why then names the fault.
bool rqDecodeCfgRecord(const unsigned char* p, size_t n, CFGRECORD* out, const char** why);
int32_t rqCfgLoadInt32(const unsigned char* p);
void rqCfgStoreInt32(unsigned char* p, int32_t v);

// HISTORYCONFIG1/2 data images.
void rqEncodeHistConfig1(const char* time16, unsigned char out[kHistConfig1Len]);
void rqEncodeHistConfig2(uint32_t startNum, const char* time16,
                         unsigned char out[kHistConfig2Len]);
// Reads back a data image; `time` receives 16 characters and a NUL.
void rqDecodeHistConfig1(const unsigned char* data, char time[17]);
void rqDecodeHistConfig2(const unsigned char* data, uint32_t* startNum, char time[17]);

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
  RQX_Status replaceConfigRecord(int type, const char* key, const void* data, int subreclen,
                                 char create, char saveFile, unsigned char alreadyLocked);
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
  RQX_Status readConfigHeader(int fd);
  RQX_Status readConfigRecord(int fd, CFGRECORD* out);

  CFGRECORD ring_;  // end of the ring: ring_.next first, ring_.prev last
  unsigned char configHeader[kCfgHeaderSize];
  unsigned char* configBuffer = nullptr;
  uint32_t configBufferSize = 0;
  int32_t configRecordCount = 0;  // records in the cache (the header's count when written)
  CFGRECORD* browseRecord = nullptr;
  uint32_t openMode = 0;
  int16_t configChanged = 0;
  bool fileComplete_ = false;  // the last load read the whole file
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
