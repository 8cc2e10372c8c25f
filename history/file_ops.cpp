#include "history/file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#ifdef ZWX_TEST_SEAMS
namespace {

struct Fault {
  int skip = 0;
  int count = 0;
  int err = 0;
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
  calls[i].fetch_add(1, std::memory_order_relaxed);
  if (!armed[i].load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> g(faultMutex);
  Fault& f = faults[i];
  if (f.count <= 0) return false;
  if (!f.pathPart.empty() && path != nullptr && strstr(path, f.pathPart.c_str()) == nullptr)
    return false;
  if (f.skip > 0) {
    f.skip--;
    return false;
  }
  f.count--;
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
  f.pathPart = pathPart != nullptr ? pathPart : "";
  armed[static_cast<int>(op)].store(count > 0, std::memory_order_release);
}

void rqTestClearFileFaults() {
  std::lock_guard<std::mutex> g(faultMutex);
  for (auto& f : faults) f = Fault();
  for (auto& a : armed) a.store(false, std::memory_order_release);
}

int rqTestFileOpCount(RQFileOp op) {
  return calls[static_cast<int>(op)].load(std::memory_order_relaxed);
}

#define RQ_FAULT(op, path, failValue) \
  do {                                \
    if (injected((op), (path))) return (failValue); \
  } while (0)
#else
#define RQ_FAULT(op, path, failValue) \
  do {                                \
  } while (0)
#endif

int rqFileOpen(const char* path, int flags, mode_t mode) {
  RQ_FAULT(RQFileOp::Open, path, -1);
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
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

ssize_t rqFileRead(int fd, void* buf, size_t count) {
  RQ_FAULT(RQFileOp::Read, nullptr, -1);
  return readFully(fd, static_cast<char*>(buf), count);
}

ssize_t rqFileReadAhead(int fd, RQReadAhead* ra, void* buf, size_t count) {
  RQ_FAULT(RQFileOp::Read, nullptr, -1);
  char* out = static_cast<char*>(buf);
  if (ra == nullptr || ra->block == nullptr || ra->capacity == 0 || ra->begin > ra->end ||
      ra->end > ra->capacity)
    return readFully(fd, out, count);
  size_t done = 0;
  while (done < count) {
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
      if (n < 0) return -1;
      done += static_cast<size_t>(n);
      break;
    }
    ssize_t n;
    do {
      n = read(fd, ra->block, ra->capacity);
    } while (n < 0 && errno == EINTR);
    ra->begin = ra->end = 0;
    if (n < 0) return -1;
    if (n == 0) break;
    ra->end = static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t rqFileWrite(int fd, const void* buf, size_t count) {
  RQ_FAULT(RQFileOp::Write, nullptr, -1);
  size_t done = 0;
  while (done < count) {
    ssize_t n = write(fd, static_cast<const char*>(buf) + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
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
  int rc;
  do {
    rc = fsync(fd);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

int rqFileClose(int fd) {
  RQ_FAULT(RQFileOp::Close, nullptr, (close(fd), -1));
  return close(fd);
}

int rqFileRename(const char* from, const char* to) {
  RQ_FAULT(RQFileOp::Rename, from, -1);
  return rename(from, to);
}

int rqFileUnlink(const char* path) {
  RQ_FAULT(RQFileOp::Unlink, path, -1);
  return unlink(path);
}

int rqFileStat(const char* path, struct stat* st) {
  RQ_FAULT(RQFileOp::Stat, path, -1);
  return stat(path, st);
}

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
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

int rqFileReplace(const char* path, const void* data, size_t len, int* err) {
  static std::atomic<unsigned> serial{0};
  std::string tmp;
  int fd = -1;
  // O_EXCL on a fresh name: never follows or reuses a file that is already there.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = std::string(path) + ".tmp" + std::to_string(getpid()) + "_" +
          std::to_string(serial.fetch_add(1));
    fd = rqFileOpen(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  int failed = 0;
  if (fd < 0) {
    failed = errno;
  } else {
    if (rqFileWrite(fd, data, len) != static_cast<ssize_t>(len) || rqFileFsync(fd) != 0)
      failed = errno != 0 ? errno : EIO;
    if (close(fd) != 0 && failed == 0) failed = errno;
    if (failed == 0 && rqFileRename(tmp.c_str(), path) != 0) failed = errno;
    if (failed != 0) unlink(tmp.c_str());
  }
  // The rename is done by now; a failed directory flush only weakens durability.
  if (failed == 0) (void)rqFileSyncParentDir(path);
  if (err != nullptr) *err = failed;
  if (failed != 0) {
    errno = failed;
    return -1;
  }
  return 0;
}
