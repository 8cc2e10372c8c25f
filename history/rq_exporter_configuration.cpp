/*
 * Keeps export progress records in a memory cache, a ring of fixed-length records found by type
 * and key, and mirrors them to one configuration file. Construction loads the file, drops records
 * that do not decode, and then reconciles the two record types so that both hold the same time for
 * a key. Updates change the ring first; the file is rewritten as a whole image from the ring, at
 * once or at a later sync, and pending_ and fileBehind_ track what it still lacks. One lock guards
 * the ring and these flags, and since it is not re-entrant, methods that may be called under it
 * take an alreadyLocked argument. A process-wide instance is created through a run-once gate and
 * ended by the matching term function.
 */
#include "history/rq_exporter_configuration.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>

#include "foundation/rq_trace.h"
#include "history/file_ops.h"
#include "history/history_rotation.h"
#include "hostfw/sys1.h"

RQ_TRACE_UNIT("zwxcfg");

RQSingletonPtr<RQExporterConfiguration> TheConfigMgr;
RQX_Status initConfigurationStatus = RQX_Success;
int initConfigurationMgrOnceGate = 0;

namespace {

const char kCfgFile[] = "zwxexp.cfg";
// The read buffer starts here and doubles when it is full: 4096 bytes reach the 64 MiB bound after
// fourteen doublings.
constexpr uint32_t kInitialBufferSize = 4096;
// Largest progress file read (bytes): far above the records of every table a host has.
constexpr uint32_t kMaxFileSize = 64u * 1024u * 1024u;
constexpr uint32_t kOpenedForRead = 0x80000000u;
constexpr uint32_t kOpenedForWrite = 0x40000000u;

// Takes the store's lock for a scope unless the caller already holds it (the store's lock is
// not re-entrant).
class StoreLock {
 public:
  // A null lock_ records that the caller owns the lock, so the destructor releases only what this
  // guard took.
  StoreLock(ZWX_Lock& lock, unsigned char alreadyLocked) : lock_(alreadyLocked ? nullptr : &lock) {
    if (lock_ != nullptr) lock_->lock();
  }
  ~StoreLock() {
    if (lock_ != nullptr) lock_->unlock();
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  ZWX_Lock* lock_;
};

#ifdef ZWX_TEST_SEAMS
std::atomic<int> failRecordAllocs{0};
bool recordAllocFails() {
  // Each call uses up one planned failure. When the exchange fails, n is reloaded with the current
  // value, so threads that race here never take the counter below zero.
  int n = failRecordAllocs.load();
  while (n > 0)
    if (failRecordAllocs.compare_exchange_weak(n, n - 1)) return true;
  return false;
}
#else
constexpr bool recordAllocFails() { return false; }
#endif

// "<pid>_<serial>" and nothing else: the tail of a temporary name of rqFileReplace.
bool tempTail(const char* p, long* pid, unsigned long* serial) {
  // The digit test comes first because strtol would also accept leading blanks and a sign, which a
  // temporary name does not have.
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  char* end = nullptr;
  // The conversions report overflow through errno only, so it is cleared first; one reset serves
  // both, since the first check lets only a zero errno pass on.
  errno = 0;
  long v = strtol(p, &end, 10);
  if (errno != 0 || *end != '_' || !isdigit(static_cast<unsigned char>(end[1]))) return false;
  const char* s = end + 1;
  unsigned long n = strtoul(s, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *pid = v;
  *serial = n;
  return true;
}

// Temporaries of rewrites of `cfgPath` that a crash left beside it: those of this process
// that no rewrite uses now, and those of processes that no longer run. Any other file,
// also one named like them but of a running process, is left alone.
void removeStaleTemps(const char* cfgPath) {
  const char* slash = strrchr(cfgPath, '/');
  std::string dir = slash != nullptr ? std::string(cfgPath, static_cast<size_t>(slash - cfgPath))
                                     : std::string(".");
  // A name such as "/zwxexp.cfg" has nothing before its slash; the directory is then the root and
  // not an empty string, which opendir could not open.
  if (dir.empty()) dir = "/";
  std::string prefix = std::string(slash != nullptr ? slash + 1 : cfgPath) + ".tmp";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  long self = static_cast<long>(getpid());
  while (struct dirent* e = readdir(d)) {
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    long pid = 0;
    unsigned long serial = 0;
    // With the prefix "zwxexp.cfg.tmp", the name "zwxexp.cfg.tmp123_4" gives pid 123 and serial 4.
    // A pid of 0 is refused because kill would take it as the caller's own process group and not
    // as one process.
    if (!tempTail(e->d_name + prefix.size(), &pid, &serial) || pid <= 0) continue;
    // Signal 0 delivers nothing and only tests whether the process exists. Only ESRCH proves that
    // it is gone; another error, such as a missing permission, means that it may be running, so
    // its file stays. For the own pid the serial decides, which also catches files of an ended
    // process whose pid was given out again.
    if (pid == self ? rqReplaceTempInUse(serial)
                    : (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH))
      continue;
    std::string path = dir + "/" + e->d_name;
    if (rqFileUnlink(path.c_str()) == 0)
      RQ_TRACE(RQ_TRC_ERR, "Removed %s, left by a rewrite of config file '%s' that did not end",
               path.c_str(), cfgPath);
  }
  closedir(d);
}

// The file and line recorded are those of this helper, so the function name and the message passed
// in must tell where the problem arose.
void cfgError(RQX_Status status, const char* function, const char* message) {
  RQExporterBase::setError(status, RQX_Error, 0, nullptr, nullptr, "N/A", nullptr, 0, nullptr,
                           0, __FILE__, function, __LINE__, message, nullptr);
}

}  // namespace

#ifdef ZWX_TEST_SEAMS
void rqTestFailConfigRecordAlloc(int count) { failRecordAllocs.store(count); }
#endif

// ---- the store --------------------------------------------------------------------------

RQExporterConfiguration::RQExporterConfiguration(const char* directory) {
  memset(&ring_, 0, sizeof ring_);
  // The ring_ member is a sentinel and not a record: an empty ring points to itself, so linking
  // and unlinking need no null checks and each walk ends on reaching &ring_.
  ring_.next = ring_.prev = &ring_;
  memset(configHeader, 0, sizeof configHeader);
  configFileName[0] = '\0';

  const char* dir = directory;
  if (dir == nullptr) dir = SYS1_GetEnv("RQAGF_HIST_DIR");
  if (dir != nullptr && dir[0] == '\0') dir = nullptr;  // empty would mean the root directory
  // Without a directory the bare file name is used, which is relative to the working directory of
  // the process.
  int n = dir != nullptr ? snprintf(configFileName, sizeof configFileName, "%s/%s", dir, kCfgFile)
                         : snprintf(configFileName, sizeof configFileName, "%s", kCfgFile);
  // snprintf returns the length it needed, so a value at or above the buffer size means the name
  // was cut. The name is then emptied, which makes initConfigCache and saveConfigFile return
  // RQX_ConfigOpenError instead of using a wrong path.
  if (n < 0 || n >= static_cast<int>(sizeof configFileName)) {
    configFileName[0] = '\0';
    RQ_TRACE_ALWAYS("Configuration file name in directory %s is longer than %d characters.",
                    dir, kCfgFileNameMax);
    initStatus = RQX_ConfigOpenError;
    return;
  }
  RQ_TRACE(RQ_TRC_STATE, "Using configuration file:\"%s\".", configFileName);

  // Failing here does not end the construction: readConfigFile tries the allocation again when the
  // buffer is still null.
  configBuffer = new (std::nothrow) unsigned char[kInitialBufferSize];
  if (configBuffer == nullptr)
    RQ_TRACE_ALWAYS("Unable to allocate read buffer!");
  else
    configBufferSize = kInitialBufferSize;
  initStatus = initConfigCache();
}

// Pending updates are written before the records are freed, since the file image is built from the
// ring. The records are freed without the lock, so no other thread may still be using the store.
RQExporterConfiguration::~RQExporterConfiguration() {
  // A normal shutdown loses no progress that was kept in memory only.
  if (syncConfiguration() != RQX_Success)
    RQ_TRACE_ALWAYS("Config file '%s' lacks records that were not written.", configFileName);
  CFGRECORD* rec = ring_.next;
  while (rec != &ring_) {
    CFGRECORD* next = rec->next;
    delete rec;
    rec = next;
  }
  ring_.next = ring_.prev = &ring_;
  delete[] configBuffer;
}

// The caller must hold the lock, and the result is valid only while it is held. Type and key must
// both match, so one key can have one record of each type.
CFGRECORD* RQExporterConfiguration::findRecord(int type, const char* key) {
  for (CFGRECORD* rec = ring_.next; rec != &ring_; rec = rec->next)
    if (rec->type == type && strcmp(rec->key, key) == 0) return rec;
  return nullptr;
}

// Takes the record out of the ring without freeing it; the caller deletes it or links it back. The
// browse cursor is cleared when it stands on this record, as it would otherwise point to memory
// that may soon be freed.
void RQExporterConfiguration::unlinkRecord(CFGRECORD* rec) {
  if (browseRecord == rec) browseRecord = nullptr;
  rec->prev->next = rec->next;
  rec->next->prev = rec->prev;
  rec->next = rec->prev = nullptr;
  configRecordCount--;
}

// Links the record in just before the sentinel, so the ring keeps the order of insertion, and
// saveConfigFile writes the records in that order.
void RQExporterConfiguration::appendRecord(CFGRECORD* rec) {
  rec->next = &ring_;
  rec->prev = ring_.prev;
  ring_.prev->next = rec;
  ring_.prev = rec;
  configRecordCount++;
}

// Runs from the constructor, and again from locateConfigRecord as long as the last attempt failed.
// It must be entered without the lock, because it takes the lock itself.
RQX_Status RQExporterConfiguration::initConfigCache() {
  if (configFileName[0] == '\0') return RQX_ConfigOpenError;
  RQX_Status status;
  {
    StoreLock guard(objectLock, 0);
    removeStaleTemps(configFileName);
    // This open only tests whether the file is there and readable; loadConfiguration opens it
    // again to read it.
    int fd = rqFileOpen(configFileName, O_RDONLY);
    if (fd >= 0) {
      openMode |= kOpenedForRead;
      rqFileClose(fd);
    } else {
      int err = errno;
      RQ_TRACE_ALWAYS("Error %d opening config file '%s'", err, configFileName);
      if (err != ENOENT) {
        // Only a missing file is created; anything else (no permission, no descriptors)
        // must not replace the progress that the file holds.
        return RQX_ConfigOpenError;
      }
      // saveConfigFile is called directly because saveConfiguration would refuse while
      // fileComplete_ is false, and a file that does not exist has no progress to lose. Its status
      // is ignored: if no file came into being, the load below fails to open it and reports that.
      RQ_TRACE(RQ_TRC_ERR, "Config file not present, creating one now.");
      (void)saveConfigFile();
    }
    status = loadConfiguration();
  }
  // The reconcile takes the lock itself, so it must stay outside the block above, whose guard
  // would otherwise make it wait for its own thread.
  if (status == RQX_Success) status = reconcileConfiguration();
  return status;
}

// Reads the whole file into configBuffer, which stays allocated for later loads, and returns the
// number of bytes through size. Size is 0 on failure.
RQX_Status RQExporterConfiguration::readConfigFile(int fd, size_t* size) {
  *size = 0;
  if (configBuffer == nullptr) {
    configBuffer = new (std::nothrow) unsigned char[kInitialBufferSize];
    if (configBuffer == nullptr) {
      RQ_TRACE_ALWAYS("Unable to allocate read buffer!");
      return RQX_NoMemory;
    }
    configBufferSize = kInitialBufferSize;
  }
  size_t len = 0;
  for (;;) {
    // A full buffer does not show whether the file has ended. A file of exactly 4096 bytes fills
    // the first buffer, which grows to 8192, and the next read returns 0 and ends the loop.
    if (len == configBufferSize) {
      if (configBufferSize >= kMaxFileSize) {
        RQ_TRACE_ALWAYS("Config file '%s' is longer than %u bytes", configFileName,
                        static_cast<unsigned>(kMaxFileSize));
        return RQX_ConfigIOError;
      }
      uint32_t bigger = configBufferSize * 2;
      unsigned char* nb = new (std::nothrow) unsigned char[bigger];
      // The old buffer and its size are still a valid pair here; both change only after the larger
      // block has been obtained and filled.
      if (nb == nullptr) return RQX_NoMemory;
      memcpy(nb, configBuffer, len);
      delete[] configBuffer;
      configBuffer = nb;
      configBufferSize = bigger;
    }
    ssize_t n = rqFileRead(fd, configBuffer + len, configBufferSize - len);
    if (n < 0) {
      RQ_TRACE_ALWAYS("Error %d reading config record, file '%s'!", errno, configFileName);
      return RQX_ConfigIOError;
    }
    len += static_cast<size_t>(n);
    if (len < configBufferSize) break;  // a short read is the end of the file
  }
  *size = len;
  return RQX_Success;
}

// Writes the bytes as they were read to a free name beside the configuration file. The caller may
// rewrite the file without its damaged records only when this returns true.
bool RQExporterConfiguration::keepDamagedFile(const unsigned char* bytes, size_t size) {
  if (damageKept_) return true;  // once: this store kept it already
  char aside[kCfgFileNameMax + 64];
  if (rqHistoryAsideName(configFileName, aside, sizeof aside) != RQX_Success) {
    RQ_TRACE_ALWAYS("ATTENTION: no free name to keep the damaged config file '%s'",
                    configFileName);
    return false;
  }
  RQDurableReplace copy;
  if (copy.begin(aside, aside, 0600, false) != 0 || copy.write(bytes, size) != 0 ||
      copy.commit() != 0) {
    RQ_TRACE_ALWAYS("ATTENTION: unable to keep the damaged config file '%s' as '%s' - %d",
                    configFileName, aside, errno);
    return false;
  }
  RQ_TRACE_ALWAYS("ATTENTION: the damaged config file '%s' was kept as '%s'", configFileName,
                  aside);
  damageKept_ = true;
  return true;
}

// Adds the file's records to the cache; the caller must hold the lock. Records already cached win,
// because saveConfigRecord ignores duplicates, so a repeated load does not undo newer progress.
// Damaged records do not make the status an error.
RQX_Status RQExporterConfiguration::loadConfiguration() {
  // Stays false on every early return below, which keeps saveConfiguration from replacing a file
  // whose contents are not all in the cache.
  fileComplete_ = false;
  int fd = rqFileOpen(configFileName, O_RDONLY);
  if (fd < 0) {
    RQ_TRACE_ALWAYS("Error %d opening config file '%s'", errno, configFileName);
    return RQX_ConfigOpenError;
  }
  openMode |= kOpenedForRead;
  size_t size = 0;
  RQX_Status status = readConfigFile(fd, &size);
  rqFileClose(fd);
  if (status != RQX_Success) return status;

  char msg[700];
  int damaged = 0;
  size_t off = kCfgHeaderSize;
  if (size < kCfgHeaderSize) {
    snprintf(msg, sizeof msg, "Config file <%s> header is %ld bytes, expected %d",
             configFileName, static_cast<long>(size), static_cast<int>(kCfgHeaderSize));
    cfgError(RQX_ConfigIOError, "readConfigHeader", msg);
    damaged++;
    // Without a full header there is no known start for the records, so the loop below is skipped
    // and the whole file counts as one damage.
    off = size;
  } else {
    memcpy(configHeader, configBuffer, kCfgHeaderSize);
  }
  // Fixed-length records: one that is damaged is dropped, and the next begins 128 bytes on.
  for (; off < size; off += kCfgRecordSize) {
    // The last step may be shorter than a record. After two whole records, a tail of 3 bytes ends
    // the loop quietly, while a tail of 4 to 127 bytes is counted as damaged.
    size_t n = size - off < kCfgRecordSize ? size - off : kCfgRecordSize;
    // Up to three stray bytes behind the last record end the file like its end.
    if (n < 4) break;
    // This text stands for a short tail, for which the decoder is not called; for a whole record
    // the decoder gets the pointer to give its own reason.
    const char* why = "record shorter than 128 bytes";
    CFGRECORD rec;
    if (n == kCfgRecordSize && rqDecodeCfgRecord(configBuffer + off, n, &rec, &why)) {
      RQ_TRACE(RQ_TRC_DETAIL, "Found record length of %d for read.", rec.length - 4);
      (void)saveConfigRecord(rec.type, rec.key, rec.data, rec.subreclen, 1);
      continue;
    }
    snprintf(msg, sizeof msg, "Config file <%s> holds a damaged record at offset %ld: %s; it is "
             "dropped", configFileName, static_cast<long>(off), why);
    cfgError(RQX_ConfigIOError, "readConfigRecord", msg);
    damaged++;
  }
  if (damaged == 0) {
    fileComplete_ = true;
    return RQX_Success;
  }
  // The dropped records go from the file only once its damaged form is kept.
  if (!keepDamagedFile(configBuffer, size)) return RQX_Success;
  // The cache now counts as complete although records were dropped, because their bytes survive in
  // the copy set aside. If that copy failed, the flag stays false and the file is left as it is.
  fileComplete_ = true;
  if (saveConfigFile() != RQX_Success)
    RQ_TRACE_ALWAYS("Config file '%s' still holds its damaged records.", configFileName);
  return RQX_Success;
}

// Adds a record and never overwrites one; replaceConfigRecord must unlink the old version first.
// An invalid key, invalid data or a duplicate is traced and skipped with RQX_Success, and only a
// failed allocation gives RQX_NoMemory, so success does not prove that a record was added.
RQX_Status RQExporterConfiguration::saveConfigRecord(int type, const char* key, const void* data,
                                                     int subreclen, unsigned char alreadyLocked) {
  StoreLock guard(objectLock, alreadyLocked);
  RQX_Status status = RQX_Success;
  // The terminator must lie within kCfgKeySize bytes, so the longest key has kCfgKeySize - 1
  // characters. The bounded strnlen never reads past that size when the terminator is missing.
  if (key == nullptr || key[0] == '\0' || strnlen(key, kCfgKeySize) >= kCfgKeySize) {
    RQ_TRACE_ALWAYS("Input key is invalid, ignoring save request, type %d", type);
  } else if (data == nullptr || subreclen <= 0 || subreclen > static_cast<int>(kCfgDataSize)) {
    RQ_TRACE_ALWAYS("Input data is invalid, ignoring save request, key %s, type %d", key, type);
  } else if (findRecord(type, key) != nullptr) {
    RQ_TRACE(RQ_TRC_STATE, "Duplicate key %s, type %d found, ignoring save request", key, type);
  } else {
    CFGRECORD* rec = recordAllocFails() ? nullptr : new (std::nothrow) CFGRECORD();
    if (rec == nullptr) {
      status = RQX_NoMemory;
    } else {
      memcpy(rec->key, key, strnlen(key, kCfgKeySize - 1));  // checked above; rest is zero
      memcpy(rec->data, data, static_cast<size_t>(subreclen));
      rec->type = type;
      rec->length = static_cast<int32_t>(kCfgRecordSize);
      rec->subreclen = subreclen;
      appendRecord(rec);
      if (RQ_TRACE_ON(RQ_TRC_DETAIL)) printConfigRecord(rec);
    }
  }
  return status;
}

RQX_Status RQExporterConfiguration::insertConfigRecord(int type, const char* key, const void* data,
                                                       int subreclen, unsigned char alreadyLocked) {
  return saveConfigRecord(type, key, data, subreclen, alreadyLocked);
}

RQX_Status RQExporterConfiguration::addConfigRecord(int type, const char* key, const void* data,
                                                    int subreclen) {
  StoreLock guard(objectLock, 0);
  return insertConfigRecord(type, key, data, subreclen, 1);
}

// Removes the record from the cache only; the file keeps it until the next rewrite.
RQX_Status RQExporterConfiguration::deleteConfigRecord(int type, const char* key) {
  if (key == nullptr) return RQX_ConfigRecordNotFound;
  StoreLock guard(objectLock, 0);
  CFGRECORD* rec = findRecord(type, key);
  if (rec == nullptr) return RQX_ConfigRecordNotFound;
  unlinkRecord(rec);
  delete rec;
  return RQX_Success;
}

// Deletes the record under the browse cursor. Having no current record is not an error.
RQX_Status RQExporterConfiguration::deleteCurrentConfigRecord() {
  StoreLock guard(objectLock, 0);
  if (browseRecord != nullptr) {
    CFGRECORD* rec = browseRecord;
    unlinkRecord(rec);
    delete rec;
  }
  browseRecord = nullptr;
  return RQX_Success;
}

// Returns the caller's buffer filled with the record's data, or null. The status tells the null
// results apart: RQX_Success means that there is no such record or that key or copy was null, and
// anything else is the failure to initialise the cache.
unsigned char* RQExporterConfiguration::locateConfigRecord(int type, const char* key,
                                                           RQX_Status* status,
                                                           unsigned char copy[kCfgDataSize]) {
  RQX_Status dummy;
  if (status == nullptr) status = &dummy;
  *status = RQX_Success;
  // A failed initialisation is tried again on each lookup, so the store recovers once the file can
  // be opened. This must come before the guard below, since initConfigCache takes the lock.
  if (initStatus.load() != RQX_Success) {
    RQX_Status rc = initConfigCache();
    initStatus = rc;
    // Only the process-wide instance updates the global status, so that initConfigurationMgr
    // reports the result of the retry; other instances leave it alone.
    if (this == TheConfigMgr.get())
      __atomic_store_n(&initConfigurationStatus, rc, __ATOMIC_RELAXED);
    if (rc != RQX_Success) {
      *status = rc;
      RQ_TRACE_ALWAYS("Configuration cache initialization error, status %d!", rc);
      return nullptr;
    }
  }
  if (key == nullptr || copy == nullptr) return nullptr;
  StoreLock guard(objectLock, 0);
  CFGRECORD* rec = findRecord(type, key);
  if (rec == nullptr) return nullptr;
  // A copy: another thread may replace (and free) the record as soon as the lock is gone.
  memcpy(copy, rec->data, kCfgDataSize);
  return copy;
}

// Stores a new version of a record, which moves to the end of the ring. With create set to 0 a
// missing record gives RQX_ConfigRecordNotFound. With saveFile set to 0 the change stays in memory
// until the next rewrite or sync.
RQX_Status RQExporterConfiguration::replaceConfigRecord(int type, const char* key,
                                                        const void* data, int subreclen,
                                                        char create, char saveFile,
                                                        unsigned char alreadyLocked) {
  StoreLock guard(objectLock, alreadyLocked);
  CFGRECORD* old = key != nullptr ? findRecord(type, key) : nullptr;
  if (old == nullptr && !create) return RQX_ConfigRecordNotFound;
  CFGRECORD* before = nullptr;
  if (old != nullptr) {
    // The neighbour must be noted before the unlink, which clears the record's own links. The
    // unlink has to precede the insert, or the insert would find the old version and ignore the
    // new one as a duplicate.
    before = old->prev;
    unlinkRecord(old);
  }
  RQX_Status status = insertConfigRecord(type, key, data, subreclen, 1);
  if (old != nullptr) {
    if (status != RQX_Success) {
      // The new version could not be stored: the old one goes back in its place, so that
      // the object keeps its progress instead of starting again from the start of history.
      old->prev = before;
      // With a ring of A, old, C, before is A and its next is now C, so old goes back between the
      // two. The count is raised again because unlinkRecord lowered it.
      old->next = before->next;
      before->next->prev = old;
      before->next = old;
      configRecordCount++;
    } else {
      delete old;
    }
  }
  // Set before the write, because a successful saveConfigFile clears it. When the write fails, the
  // new version stays in the cache and remains pending for a later sync.
  if (status == RQX_Success) pending_ = true;
  if (status == RQX_Success && saveFile) {
    status = saveConfiguration();
  } else if (status == RQX_Success && fileBehind_) {
    // The file lacks an earlier update that failed to be written: it is written now.
    (void)saveConfiguration();
  }
  return status;
}

RQX_Status RQExporterConfiguration::syncConfiguration(unsigned char alreadyLocked) {
  StoreLock guard(objectLock, alreadyLocked);
  if (!pending_) return RQX_Success;
  return saveConfiguration();
}

// Takes the lock itself, so a caller that already holds it must not call this.
bool RQExporterConfiguration::pendingRecords() {
  StoreLock guard(objectLock, 0);
  return pending_;
}

// The guarded way to rewrite the file; the caller must hold the lock.
RQX_Status RQExporterConfiguration::saveConfiguration() {
  RQX_Status status = deleteConfigFile();
  if (status != RQX_Success) return status;
  if (!fileComplete_) {
    // The cache does not hold everything the file holds (damaged or unreadable file):
    // writing it would throw away the progress of every record not loaded.
    RQ_TRACE_ALWAYS("Config file '%s' was not loaded completely, not rewriting it.",
                    configFileName);
    // The initialisation can have succeeded with an incomplete cache, namely when damaged records
    // were dropped but the copy could not be made. RQX_ConfigIOError is returned then, so that the
    // refused write is not taken for success.
    RQX_Status why = initStatus.load();
    return why != RQX_Success ? why : RQX_ConfigIOError;
  }
  return saveConfigFile();
}

// Writes the ring without looking at fileComplete_, so a direct caller must know that nothing in
// the file is lost by it. The lock must be held, because the image size comes from the record
// count and the ring must not change while it is copied.
RQX_Status RQExporterConfiguration::saveConfigFile() {
  if (configFileName[0] == '\0') return RQX_ConfigOpenError;
  // The whole image, then one durable replace: a crash or a write error never leaves a
  // short file behind.
  size_t size = kCfgHeaderSize + static_cast<size_t>(configRecordCount) * kCfgRecordSize;
  unsigned char* image = new (std::nothrow) unsigned char[size];
  if (image == nullptr) {
    fileBehind_ = true;
    return RQX_NoMemory;
  }
  rqEncodeCfgHeader(configRecordCount, configHeader);
  memcpy(image, configHeader, kCfgHeaderSize);
  size_t at = kCfgHeaderSize;
  // The test of at against size keeps the copy inside the image even if the ring were longer than
  // configRecordCount says. Three records take three times 128, or 384 bytes, behind the header.
  for (CFGRECORD* rec = ring_.next; rec != &ring_ && at < size; rec = rec->next) {
    RQ_TRACE(RQ_TRC_DETAIL, "Using record length of %d for %s", rec->length, rec->key);
    rqEncodeCfgRecord(*rec, image + at);
    at += kCfgRecordSize;
  }
  RQDurableReplace replace;
  RQX_Status status = RQX_Success;
  if (replace.begin(configFileName, nullptr, 0600, false) != 0) {
    RQ_TRACE_ALWAYS("Error %d opening config file '%s'", errno, configFileName);
    RQ_TRACE_ALWAYS("Unable to open Configuration File %s", configFileName);
    status = RQX_ConfigOpenError;
  } else {
    openMode |= kOpenedForWrite;
    if (replace.write(image, at) != 0 || replace.commit() != 0) {
      RQ_TRACE_ALWAYS("Error %d writing config record, file '%s'!", errno, configFileName);
      status = RQX_ConfigIOError;
    }
  }
  delete[] image;
  // Makes the next successful replaceConfigRecord write the file even when its caller did not ask
  // for it.
  fileBehind_ = status != RQX_Success;
  // The file now holds every record of the cache, those put without a rewrite too.
  if (status == RQX_Success) pending_ = false;
  return status;
}

int RQExporterConfiguration::compare_config_recs(const void* a, const void* b) {
  return strcmp(static_cast<const CFGRECORD*>(a)->key, static_cast<const CFGRECORD*>(b)->key);
}

// Decodes the data only for the two known types; for another type just the common fields are
// traced.
void RQExporterConfiguration::printConfigRecord(const CFGRECORD* rec) {
  if (rec == nullptr) {
    RQ_TRACE(RQ_TRC_DETAIL, "Input ConfigRec is NULL");
    return;
  }
  RQ_TRACE(RQ_TRC_DETAIL, "Config Record: type=%d, length=%d, key=\"%s\", subreclen=%d",
           rec->type, rec->length, rec->key, rec->subreclen);
  char time[17];
  if (rec->type == HISTORYCONFIG1) {
    rqDecodeHistConfig1(rec->data, time);
    RQ_TRACE(RQ_TRC_DETAIL, "Config1 Record: startTime=\"%s\"", time);
  } else if (rec->type == HISTORYCONFIG2) {
    uint32_t num;
    rqDecodeHistConfig2(rec->data, &num, time);
    RQ_TRACE(RQ_TRC_DETAIL, "Config2 Record: startTime=\"%s\", startNum=%u", time, num);
  }
}

namespace {

// One entry of the reconcile's work arrays: the record's key and its time (and counter).
struct ReconcileEntry {
  int32_t type;
  char key[kCfgKeySize];
  int32_t subreclen;
  char time[17];
  uint32_t num;
};

}  // namespace

// Gives each key a record of both types with the same time. It copies keys and times into one
// array per type, sorts both by key and walks them side by side. Copies are needed because the
// merge inserts and frees records in the ring while it runs.
RQX_Status RQExporterConfiguration::reconcileConfiguration() {
  if (configRecordCount == 0) {
    RQ_TRACE(RQ_TRC_STATE, "No config records to process");
    return RQX_Success;
  }
  StoreLock guard(objectLock, 0);
  int n1 = 0, n2 = 0;
  for (CFGRECORD* rec = ring_.next; rec != &ring_; rec = rec->next) {
    if (rec->type == HISTORYCONFIG1)
      n1++;
    else if (rec->type == HISTORYCONFIG2)
      n2++;
    else
      RQ_TRACE(RQ_TRC_STATE, "Unknown config record type %d", rec->type);
  }
  RQ_TRACE(RQ_TRC_STATE, "configRecordCount %d, num type1 %d, num type2 %d", configRecordCount,
           n1, n2);
  ReconcileEntry* t1 = nullptr;
  ReconcileEntry* t2 = nullptr;
  if (n1 > 0) {
    t1 = new (std::nothrow) ReconcileEntry[n1]();
    if (t1 == nullptr) {
      RQ_TRACE_ALWAYS("Unable to allocate memory for HISTORYCONFIG1 array.");
      return RQX_NoMemory;
    }
  }
  if (n2 > 0) {
    t2 = new (std::nothrow) ReconcileEntry[n2]();
    if (t2 == nullptr) {
      RQ_TRACE_ALWAYS("Unable to allocate memory for HISTORYCONFIG2 array.");
      delete[] t1;
      return RQX_NoMemory;
    }
  }
  int i1 = 0, i2 = 0;
  // The lock has been held since the counting pass, so this walk meets the same records and the
  // indexes stay within n1 and n2.
  for (CFGRECORD* rec = ring_.next; rec != &ring_; rec = rec->next) {
    ReconcileEntry* e = nullptr;
    if (rec->type == HISTORYCONFIG1) {
      e = &t1[i1++];
      rqDecodeHistConfig1(rec->data, e->time);
      e->num = 0;
    } else if (rec->type == HISTORYCONFIG2) {
      e = &t2[i2++];
      rqDecodeHistConfig2(rec->data, &e->num, e->time);
    } else {
      RQ_TRACE(RQ_TRC_DETAIL, "Unexpected record type %d, key=%s", rec->type, rec->key);
      continue;
    }
    e->type = rec->type;
    memcpy(e->key, rec->key, kCfgKeySize);
    e->subreclen = rec->subreclen;
  }
  RQ_TRACE(RQ_TRC_STATE,
           "Total entries: HISTORYCONFIG1=%d, HISTORYCONFIG2=%d, \ttype1_recs @%p, type2_recs @%p",
           n1, n2, static_cast<void*>(t1), static_cast<void*>(t2));
  // The merge works only on sorted arrays. Within one array the keys are unique, since
  // saveConfigRecord refuses a second record of the same type and key.
  auto byKey = [](const ReconcileEntry& a, const ReconcileEntry& b) {
    return strcmp(a.key, b.key) < 0;
  };
  if (t1 != nullptr) std::stable_sort(t1, t1 + n1, byKey);
  if (t2 != nullptr) std::stable_sort(t2, t2 + n2, byKey);

  RQX_Status mergeStatus = RQX_Success;
  int a = 0, b = 0;
  for (;;) {
    const ReconcileEntry* r1 = a < n1 ? &t1[a] : nullptr;
    const ReconcileEntry* r2 = b < n2 ? &t2[b] : nullptr;
    if (r1 != nullptr)
      RQ_TRACE(RQ_TRC_STATE, "Config Record1: type=%d, key=\"%s\", Config1 startTime=\"%s\"",
               r1->type, r1->key, r1->time);
    if (r2 != nullptr)
      RQ_TRACE(RQ_TRC_STATE,
               "Config Record2: type=%d, key=\"%s\", Config2 startTime=\"%s\", startNum=%u",
               r2->type, r2->key, r2->time, r2->num);
    if (r1 == nullptr && r2 == nullptr) {
      RQ_TRACE(RQ_TRC_STATE, "Both input parms are NULL, returning EOD");
      break;
    }
    RQX_Status rc = RQX_Success;
    // An exhausted side counts as the greater one, so the rest of the other side is still handled.
    // With type 1 keys A, C and type 2 keys B, C, the steps are: A gets a type 2 record, B gets a
    // type 1 record, and for C the two times are compared.
    int order = r1 == nullptr ? 1 : r2 == nullptr ? -1 : strcmp(r1->key, r2->key);
    if (order > 0) {
      RQ_TRACE(RQ_TRC_STATE, "Creating new HISTORYCONFIG1 record for %s, timestamp %s", r2->key,
               r2->time);
      unsigned char d1[kHistConfig1Len];
      rqEncodeHistConfig1(r2->time, d1);
      configChanged = 1;
      rc = insertConfigRecord(HISTORYCONFIG1, r2->key, d1, kHistConfig1Len, 1);
      b++;
    } else if (order < 0) {
      RQ_TRACE(RQ_TRC_STATE, "Creating new HISTORYCONFIG2 record for %s, timestamp %s", r1->key,
               r1->time);
      unsigned char d2[kHistConfig2Len];
      // A type 1 record has no counter, so the type 2 record made from it starts at 0.
      rqEncodeHistConfig2(0, r1->time, d2);
      configChanged = 1;
      rc = insertConfigRecord(HISTORYCONFIG2, r1->key, d2, kHistConfig2Len, 1);
      a++;
    } else {
      // Comparing as text gives the order in time only because the times have a fixed width:
      // "1240105093000000" is greater than "1240104235959000". Equal times change nothing, so the
      // type 2 record keeps its counter.
      int t = strcmp(r1->time, r2->time);
      if (t > 0) {
        RQ_TRACE(RQ_TRC_STATE,
                 "Replacing older HISTORYCONFIG2 record with newer HISTORYCONFIG1 for %s, "
                 "timestamp %s",
                 r1->key, r1->time);
        unsigned char d2[kHistConfig2Len];
        rqEncodeHistConfig2(0, r1->time, d2);
        configChanged = 1;
        // The last three arguments mean create if missing, do not ask for a write, and lock
        // already held. The file is then written after the merge instead of once for each key.
        rc = replaceConfigRecord(HISTORYCONFIG2, r1->key, d2, kHistConfig2Len, 1, 0, 1);
      } else if (t < 0) {
        RQ_TRACE(RQ_TRC_STATE,
                 "Replacing older HISTORYCONFIG1 record with newer HISTORYCONFIG2 for %s, "
                 "timestamp %s",
                 r2->key, r2->time);
        unsigned char d1[kHistConfig1Len];
        rqEncodeHistConfig1(r2->time, d1);
        configChanged = 1;
        rc = replaceConfigRecord(HISTORYCONFIG1, r2->key, d1, kHistConfig1Len, 1, 0, 1);
      }
      a++;
      b++;
    }
    if (rc != RQX_Success) {
      mergeStatus = RQX_InternalError;
      break;
    }
  }

  RQX_Status status = mergeStatus;
  if (configChanged) {
    RQX_Status saved = saveConfiguration();
    if (saved != RQX_Success)
      RQ_TRACE_ALWAYS("saveConfiguration returned error %d, config file may not be correct.",
                      saved);
    status = saved;
  }
  configChanged = 0;
  delete[] t1;
  delete[] t2;
  return status;
}

namespace {

void initConfigurationMgrOnce(void*) {
  RQExporterConfiguration* mgr = RQCNEW(RQExporterConfiguration, "RQExporterConfiguration");
  if (mgr == nullptr) {
    initConfigurationStatus = RQX_NoMemory;
    return;
  }
  // The instance is published even when its cache failed to load, since locateConfigRecord can
  // repeat the initialisation later.
  initConfigurationStatus = mgr->cacheStatus();
  TheConfigMgr = mgr;
}

}  // namespace

// Only the first call creates the store. Later calls return the current status, which a retry in
// locateConfigRecord may have changed since; the atomic load pairs with the atomic store there.
RQX_Status initConfigurationMgr() {
  rqRunOnce(&initConfigurationMgrOnceGate, initConfigurationMgrOnce);
  return __atomic_load_n(&initConfigurationStatus, __ATOMIC_RELAXED);
}

// The global pointer is cleared before the delete, so that it does not lead to a store that is
// being destroyed. The destructor then writes updates that are still pending.
RQX_Status termConfigurationMgr() {
  RQExporterConfiguration* mgr = TheConfigMgr.get();
  TheConfigMgr = nullptr;
  delete mgr;
  return RQX_Success;
}
