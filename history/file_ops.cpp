/*
 * Wraps the POSIX file calls so that reads and writes finish partial or interrupted transfers
 * before they return, and builds a durable file replace on top of them. With ZWX_TEST_SEAMS
 * defined, RQ_FAULT can make a wrapper fail or kill the process, and RQ_RECORD notes the call in a
 * list; otherwise both expand to nothing. RQDurableReplace runs begin, write and commit in that
 * order, with abandon as the cleanup for both success and failure, and rqFileReplace does the
 * whole sequence for one block of bytes. The serials of generated temporary names sit in a
 * process-wide table under claimMutex, which rqReplaceTempInUse consults.
 */
#include "history/file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/rq_storage.h"

#ifdef ZWX_TEST_SEAMS
namespace {

// One armed fault per kind of call. Calls that match pathPart first use up skip, then count: with
// skip 2 and count 1, two calls pass, the third fails and the fourth passes again.
struct Fault {
  int skip = 0;
  int count = 0;
  int err = 0;
  bool kill = false;
  std::string pathPart;
};

std::mutex faultMutex;
Fault faults[static_cast<int>(RQFileOp::Count)];
std::atomic<int> calls[static_cast<int>(RQFileOp::Count)];
// Set while faults of the kind are armed; calls of a kind with none (the row reads of a
// pass) take no lock.
std::atomic<bool> armed[static_cast<int>(RQFileOp::Count)];

// True (errno set) when this call is to fail.
bool injected(RQFileOp op, const char* path) {
  int i = static_cast<int>(op);
  // Counted before the armed check, so rqTestFileOpCount also covers calls of kinds that have no
  // fault.
  calls[i].fetch_add(1, std::memory_order_relaxed);
  if (!armed[i].load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> g(faultMutex);
  Fault& f = faults[i];
  if (f.count <= 0) return false;
  // A call with another path returns before skip and count are touched, so it does not use them
  // up. Calls without a path (those on descriptors) match whatever pathPart says.
  if (!f.pathPart.empty() && path != nullptr && strstr(path, f.pathPart.c_str()) == nullptr)
    return false;
  if (f.skip > 0) {
    f.skip--;
    return false;
  }
  f.count--;
  if (f.kill) raise(SIGKILL);  // a crash at exactly this call
  errno = f.err;
  return true;
}

}  // namespace

void rqTestFailFileOp(RQFileOp op, int skip, int count, int err, const char* pathPart) {
  std::lock_guard<std::mutex> g(faultMutex);
  Fault& f = faults[static_cast<int>(op)];
  f.skip = skip;
  f.count = count;
  f.err = err;
  f.kill = false;
  f.pathPart = pathPart != nullptr ? pathPart : "";
  // A count of 0 disarms the kind again.
  armed[static_cast<int>(op)].store(count > 0, std::memory_order_release);
}

void rqTestKillAtFileOp(RQFileOp op, int skip, const char* pathPart) {
  // Arming comes first because rqTestFailFileOp resets kill to false. It also takes faultMutex
  // itself, and that mutex is not recursive, so the lock here can only be taken after it returns.
  rqTestFailFileOp(op, skip, 1, 0, pathPart);
  std::lock_guard<std::mutex> g(faultMutex);
  faults[static_cast<int>(op)].kill = true;
}

void rqTestClearFileFaults() {
  std::lock_guard<std::mutex> g(faultMutex);
  for (auto& f : faults) f = Fault();
  for (auto& a : armed) a.store(false, std::memory_order_release);
}

int rqTestFileOpCount(RQFileOp op) {
  return calls[static_cast<int>(op)].load(std::memory_order_relaxed);
}

namespace {
std::atomic<bool> recording{false};
std::mutex recordMutex;
std::vector<RQFileCall>* record = nullptr;

void recordCall(RQFileOp op, int fd, const char* path, const char* to, long long bytes) {
  // While recording is off, the flag lets calls leave without formatting the paths or taking the
  // lock.
  if (!recording.load(std::memory_order_acquire)) return;
  RQFileCall c;
  c.op = op;
  c.fd = fd;
  c.bytes = bytes;
  // Paths longer than the fixed field are cut, not rejected.
  snprintf(c.path, sizeof c.path, "%s", path != nullptr ? path : "");
  snprintf(c.to, sizeof c.to, "%s", to != nullptr ? to : "");
  std::lock_guard<std::mutex> g(recordMutex);
  if (record != nullptr) record->push_back(c);
}
}  // namespace

// Switching on starts an empty list. Switching off keeps the list, so the calls can still be read
// afterwards.
void rqTestRecordFileCalls(bool on) {
  std::lock_guard<std::mutex> g(recordMutex);
  if (on) {
    delete record;
    record = new std::vector<RQFileCall>();
  }
  recording.store(on, std::memory_order_release);
}

int rqTestFileCallCount() {
  std::lock_guard<std::mutex> g(recordMutex);
  return record != nullptr ? static_cast<int>(record->size()) : 0;
}

RQFileCall rqTestFileCallAt(int i) {
  std::lock_guard<std::mutex> g(recordMutex);
  return record->at(static_cast<size_t>(i));
}
#define RQ_RECORD(op, fd, path, to, bytes) recordCall((op), (fd), (path), (to), (bytes))

// Returns from the enclosing wrapper, so it has to stand before the real call. failValue is
// evaluated only when the fault fires, which lets rqFileClose put a real close in it.
#define RQ_FAULT(op, path, failValue) \
  do {                                \
    if (injected((op), (path))) return (failValue); \
  } while (0)
#else
#define RQ_FAULT(op, path, failValue) \
  do {                                \
  } while (0)
#define RQ_RECORD(op, fd, path, to, bytes) \
  do {                                     \
  } while (0)
#endif

int rqFileOpen(const char* path, int flags, mode_t mode) {
  RQ_FAULT(RQFileOp::Open, path, -1);
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  // Recorded after the open because the entry carries the resulting descriptor, -1 for a failed
  // open. The other wrappers record before they make their call.
  RQ_RECORD(RQFileOp::Open, fd, path, nullptr, 0);
  return fd;
}

namespace {

// Reads until `count` bytes or the end of the file.
ssize_t readFully(int fd, char* buf, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = read(fd, buf + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

#ifdef ZWX_TEST_SEAMS
bool rqFileReadSeam() {
  RQ_FAULT(RQFileOp::Read, nullptr, false);
  return true;
}
#endif

ssize_t rqFileRead(int fd, void* buf, size_t count) {
  RQ_FAULT(RQFileOp::Read, nullptr, -1);
  return readFully(fd, static_cast<char*>(buf), count);
}

ssize_t rqFileReadAhead(int fd, RQReadAhead* ra, void* buf, size_t count) {
  RQ_FAULT(RQFileOp::Read, nullptr, -1);
  char* out = static_cast<char*>(buf);
  // Without a usable block, or with bounds that do not satisfy begin <= end <= capacity, the read
  // bypasses the block and leaves its state alone.
  if (ra == nullptr || ra->block == nullptr || ra->capacity == 0 || ra->begin > ra->end ||
      ra->end > ra->capacity)
    return readFully(fd, out, count);
  size_t done = 0;
  while (done < count) {
    // Bytes left in the block go out first. With 100 left, a capacity of 4096 and a count of 300,
    // 100 are copied, the block is refilled by one read, and the next turn copies the other 200.
    if (ra->begin < ra->end) {
      size_t take = ra->end - ra->begin;
      if (take > count - done) take = count - done;
      memcpy(out + done, ra->block + ra->begin, take);
      ra->begin += take;
      done += take;
      continue;
    }
    size_t rest = count - done;
    if (rest >= ra->capacity) {
      // Too much for the block: straight into the caller's buffer.
      ssize_t n = readFully(fd, out + done, rest);
      if (n < 0) {
        // A failed read may already have moved the descriptor part of the way, so its position is
        // no longer known.
        ra->next = -1;
        return -1;
      }
      if (ra->next >= 0) ra->next += n;
      done += static_cast<size_t>(n);
      break;
    }
    ssize_t n;
    do {
      n = read(fd, ra->block, ra->capacity);
    } while (n < 0 && errno == EINTR);
    // The block is marked empty before the result is looked at, so neither an error nor the end of
    // the file leaves old bytes to be handed out.
    ra->begin = ra->end = 0;
    ra->pos = -1;
    if (n < 0) {
      ra->next = -1;
      return -1;
    }
    if (n == 0) break;
    ra->end = static_cast<size_t>(n);
    // With next at 100 and 4096 bytes read, pos becomes 100 and next 4196. An unknown position
    // stays unknown.
    if (ra->next >= 0) {
      ra->pos = ra->next;
      ra->next += n;
    }
  }
  return static_cast<ssize_t>(done);
}

ssize_t rqFileWrite(int fd, const void* buf, size_t count) {
  RQ_FAULT(RQFileOp::Write, nullptr, -1);
  RQ_RECORD(RQFileOp::Write, fd, nullptr, nullptr, static_cast<long long>(count));
  size_t done = 0;
  while (done < count) {
    ssize_t n = write(fd, static_cast<const char*>(buf) + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A write that moves nothing without an error would keep this loop running forever, so it is
    // turned into EIO.
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int rqFileFsync(int fd) {
  RQ_FAULT(RQFileOp::Fsync, nullptr, -1);
  RQ_RECORD(RQFileOp::Fsync, fd, nullptr, nullptr, 0);
  int rc;
  do {
    rc = fsync(fd);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

int rqFileClose(int fd) {
  // The descriptor is really closed even when the failure is injected, so callers can treat it as
  // gone whatever the result.
  RQ_FAULT(RQFileOp::Close, nullptr, (close(fd), -1));
  RQ_RECORD(RQFileOp::Close, fd, nullptr, nullptr, 0);
  // Not repeated on EINTR: Linux has released the descriptor by then, and a second close could hit
  // the same number newly opened by another thread.
  return close(fd);
}

int rqFileRename(const char* from, const char* to) {
  RQ_FAULT(RQFileOp::Rename, from, -1);
  RQ_RECORD(RQFileOp::Rename, -1, from, to, 0);
  return rename(from, to);
}

int rqFileRenameNoReplace(const char* from, const char* to) {
  RQ_FAULT(RQFileOp::Rename, from, -1);
  RQ_RECORD(RQFileOp::Rename, -1, from, to, 0);
#ifdef SYS_renameat2
  long rc = syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1u /* RENAME_NOREPLACE */);
  if (rc == 0) return 0;
  // Only errors that mean the call or its flag is not supported lead to the fallback. Others, such
  // as EEXIST, are the answer.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
#endif
  // No atomic form here: a link fails when `to` exists, and only then is `from` removed.
  if (link(from, to) != 0) return -1;
  // When `from` cannot be removed, the new link is taken back so that the file does not stay under
  // both names, and the errno of the first failure is kept.
  if (unlink(from) != 0) {
    int saved = errno;
    (void)unlink(to);
    errno = saved;
    return -1;
  }
  return 0;
}

ssize_t rqFilePread(int fd, void* buf, size_t count, off_t offset) {
  RQ_FAULT(RQFileOp::Read, nullptr, -1);
  size_t done = 0;
  char* out = static_cast<char*>(buf);
  while (done < count) {
    ssize_t n = pread(fd, out + done, count - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int rqFileUnlink(const char* path) {
  RQ_FAULT(RQFileOp::Unlink, path, -1);
  RQ_RECORD(RQFileOp::Unlink, -1, path, nullptr, 0);
  return unlink(path);
}

int rqFileStat(const char* path, struct stat* st) {
  RQ_FAULT(RQFileOp::Stat, path, -1);
  return stat(path, st);
}

// "a/b/c" gives "a/b", "/c" gives "/" and a bare "c" gives ".".
int rqFileSyncParentDir(const char* path) {
  std::string dir(path);
  size_t slash = dir.rfind('/');
  if (slash == std::string::npos)
    dir = ".";
  else if (slash == 0)
    dir = "/";
  else
    dir.resize(slash);
  int fd = rqFileOpen(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -1;
  int rc = rqFileFsync(fd);
  // The close may change errno, while the caller needs the one from the fsync.
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

int rqFileReplace(const char* path, const void* data, size_t len, int* err) {
  RQDurableReplace r;
  int rc = r.begin(path, nullptr, 0600, false);
  if (rc == 0) rc = r.write(data, len);
  if (rc == 0) rc = r.commit();
  // Captured before abandon, whose close and unlink may overwrite errno. EIO stands in when errno
  // is 0, so a failure is not reported as success.
  int failed = rc == 0 ? 0 : (errno != 0 ? errno : EIO);
  r.abandon();
  if (err != nullptr) *err = failed;
  if (failed != 0) {
    errno = failed;
    return -1;
  }
  return 0;
}

namespace {
constexpr size_t kReplaceBuffer = 64 * 1024;

// Serials of the generated temporary names that replaces of this process use now. Claimed
// before the file is created, released after it is renamed away or removed, so a name that
// exists while its serial is not claimed belongs to no live replace.
enum { kClaimSlots = 64 };
std::mutex claimMutex;
unsigned long claimed[kClaimSlots];
bool claimUsed[kClaimSlots];
int unclaimedReplaces = 0;  // replaces running while every slot was taken

// 1 when registered, 2 when only counted (no free slot).
int claimSerial(unsigned long serial) {
  std::lock_guard<std::mutex> guard(claimMutex);
  for (int i = 0; i < kClaimSlots; ++i) {
    if (!claimUsed[i]) {
      claimUsed[i] = true;
      claimed[i] = serial;
      return 1;
    }
  }
  // The serial itself is not stored here, so while this count is above zero rqReplaceTempInUse has
  // to answer true for every serial.
  unclaimedReplaces++;
  return 2;
}

// `claim` must be the value claimSerial returned for this serial, since it decides whether a slot
// or the count is given back.
void releaseSerial(int claim, unsigned long serial) {
  std::lock_guard<std::mutex> guard(claimMutex);
  if (claim == 2) {
    unclaimedReplaces--;
    return;
  }
  for (int i = 0; i < kClaimSlots; ++i)
    if (claimUsed[i] && claimed[i] == serial) {
      claimUsed[i] = false;
      return;
    }
}

}  // namespace

bool rqReplaceTempInUse(unsigned long serial) {
  std::lock_guard<std::mutex> guard(claimMutex);
  if (unclaimedReplaces > 0) return true;
  for (int i = 0; i < kClaimSlots; ++i)
    if (claimUsed[i] && claimed[i] == serial) return true;
  return false;
}

void RQDurableReplace::release() {
  if (claim_ != 0) releaseSerial(claim_, serial_);
  claim_ = 0;
}

int RQDurableReplace::begin(const char* target, const char* tmpPath, mode_t mode, bool gather) {
  // Drops whatever an earlier begin left behind, so one object can be used for several replaces in
  // turn.
  abandon();
  if (snprintf(target_, sizeof target_, "%s", target) >= static_cast<int>(sizeof target_)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (tmpPath != nullptr) {
    if (snprintf(tmp_, sizeof tmp_, "%s", tmpPath) >= static_cast<int>(sizeof tmp_)) {
      errno = ENAMETOOLONG;
      tmp_[0] = '\0';
      return -1;
    }
    fd_ = rqFileOpen(tmp_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  } else {
    static std::atomic<unsigned long> serial{0};
    // O_EXCL on a fresh name: never follows or reuses a file that is already there.
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      // Gives back the claim of the previous attempt, whose name turned out to exist, before the
      // next serial is taken.
      release();
      serial_ = serial.fetch_add(1);
      int n = snprintf(tmp_, sizeof tmp_, "%.1000s.tmp%d_%lu", target_,
                       static_cast<int>(getpid()), serial_);
      if (n < 0 || n >= static_cast<int>(sizeof tmp_)) {
        errno = ENAMETOOLONG;
        break;
      }
      claim_ = claimSerial(serial_);
      fd_ = rqFileOpen(tmp_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
      if (fd_ < 0 && errno != EEXIST) break;
    }
  }
  if (fd_ < 0) {
    int err = errno;
    release();
    // The name is cleared because this object did not create that file. If it stayed set, abandon
    // would unlink a file belonging to someone else, for example after EEXIST on a given tmpPath.
    tmp_[0] = '\0';
    errno = err;
    return -1;
  }
  if (gather)
    buf_ = static_cast<char*>(RQMalloc(kReplaceBuffer, nullptr, __FILE__, __LINE__, "replaceBuf"));
  return 0;
}

int RQDurableReplace::flush() {
  if (len_ == 0) return 0;
  size_t n = len_;
  // Cleared before the write, so a later flush does not write the same bytes twice. After a
  // failure the gathered bytes are gone, and the caller has to abandon the replace instead of
  // committing it.
  len_ = 0;
  return rqFileWrite(fd_, buf_, n) == static_cast<ssize_t>(n) ? 0 : -1;
}

int RQDurableReplace::write(const void* data, size_t len) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  // Without a buffer, or with a piece larger than it, the bytes go straight to the file. What was
  // gathered earlier is flushed first to keep the order.
  if (buf_ == nullptr || len > kReplaceBuffer) {
    if (flush() != 0) return -1;
    return rqFileWrite(fd_, data, len) == static_cast<ssize_t>(len) ? 0 : -1;
  }
  // With 65000 bytes gathered and 1000 more coming, 66000 exceeds 65536, so the 65000 are written
  // out and the new piece starts at the front of the buffer.
  if (len_ + len > kReplaceBuffer && flush() != 0) return -1;
  memcpy(buf_ + len_, data, len);
  len_ += len;
  return 0;
}

int RQDurableReplace::commit(int (*beforeRename)(void*), void* ctx) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  int failed = 0;
  // The fsync comes before the rename so that the target name does not come to refer to data that
  // has not reached the disk. The first error is kept through the steps that follow.
  if (flush() != 0 || rqFileFsync(fd_) != 0) failed = errno != 0 ? errno : EIO;
  if (rqFileClose(fd_) != 0 && failed == 0) failed = errno != 0 ? errno : EIO;
  // The close is done once, even after a failed flush, and abandon must not close the same number
  // again.
  fd_ = -1;
  if (failed == 0 && beforeRename != nullptr && beforeRename(ctx) != 0)
    failed = errno != 0 ? errno : EIO;
  if (failed == 0 && rqFileRename(tmp_, target_) != 0) failed = errno != 0 ? errno : EIO;
  if (failed != 0) {
    // tmp_ is still set here, so abandon removes the new file. errno is restored after it.
    abandon();
    errno = failed;
    return -1;
  }
  // The temporary name no longer exists after the rename. Clearing it keeps the abandon below from
  // unlinking, so that it only frees the buffer and the claim.
  tmp_[0] = '\0';
  // The rename is done by now; a failed directory flush only weakens durability.
  (void)rqFileSyncParentDir(target_);
  abandon();
  return 0;
}

// Can be called repeatedly and in any state, since each step resets what it tested. It may change
// errno, so callers that report an error save it first.
void RQDurableReplace::abandon() {
  if (fd_ >= 0) {
    (void)rqFileClose(fd_);
    fd_ = -1;
  }
  if (tmp_[0] != '\0') {
    (void)rqFileUnlink(tmp_);
    tmp_[0] = '\0';
  }
  // Comes after the unlink, so the serial still counts as in use while the file exists.
  release();
  if (buf_ != nullptr) RQFree(buf_);
  buf_ = nullptr;
  len_ = 0;
}
