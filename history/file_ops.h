// File calls of the history store: every open, read, write, fsync, rename, unlink and stat of
// a history file, metafile or the export-progress file goes through these, so that test
// builds can make a chosen call fail.
//
// All functions are thin POSIX wrappers: they return what the POSIX call returns (-1 with
// errno set on failure), retry on EINTR, and never raise. rqFileRead and rqFileWrite loop
// until the whole count is moved: rqFileRead returns fewer bytes only at the end of the
// file, rqFileWrite returns the count or -1.
#ifndef ZWX_HISTORY_FILE_OPS_H
#define ZWX_HISTORY_FILE_OPS_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

enum class RQFileOp { Open, Read, Write, Fsync, Rename, Unlink, Stat, Close, Count };

int rqFileOpen(const char* path, int flags, mode_t mode = 0);
ssize_t rqFileRead(int fd, void* buf, size_t count);

// A read-ahead block over a descriptor that is read only sequentially and only through it:
// `block` (not owned, `capacity` bytes) holds [begin, end) of the bytes read from the
// descriptor and not yet handed out. Capacity 0 means plain reads.
// `next` is the descriptor's file position when known (-1 when not), kept by the reads; `pos`
// the file position of block[0] while the block holds bytes read at a known position.
struct RQReadAhead {
  char* block = nullptr;
  size_t capacity = 0;
  size_t begin = 0;
  size_t end = 0;
  int64_t pos = -1;
  int64_t next = -1;
};
// rqFileRead served from the block: the same results (count, fewer only at the end of the
// file, or -1 with errno), and each call is one read for the fault seam, whether or not it
// reaches the descriptor. The end of the file is not remembered, so data appended later is
// still seen. Whoever repositions the descriptor must drop the block first.
ssize_t rqFileReadAhead(int fd, RQReadAhead* ra, void* buf, size_t count);
// Forgets what the block holds and where the descriptor is.
inline void rqReadAheadDrop(RQReadAhead* ra) {
  ra->begin = ra->end = 0;
  ra->pos = ra->next = -1;
}
// A read served by the caller straight from the block counts as one read for the fault seam:
// false (errno set) when that read is to fail. Always true in the shipped build.
#ifdef ZWX_TEST_SEAMS
bool rqFileReadSeam();
#else
inline bool rqFileReadSeam() { return true; }
#endif
ssize_t rqFileWrite(int fd, const void* buf, size_t count);
int rqFileFsync(int fd);
int rqFileClose(int fd);
int rqFileRename(const char* from, const char* to);
// Renames only when `to` does not exist (EEXIST otherwise), atomically where the file system
// can; elsewhere by a hard link and the removal of `from`.
int rqFileRenameNoReplace(const char* from, const char* to);
// Reads up to `count` bytes at `offset` without moving the descriptor's position; fewer only
// at the end of the file (a Read for the fault seam).
ssize_t rqFilePread(int fd, void* buf, size_t count, off_t offset);
int rqFileUnlink(const char* path);
int rqFileStat(const char* path, struct stat* st);

// Flushes the directory entry of `path` (the directory that holds it) to disk; 0 or -1.
int rqFileSyncParentDir(const char* path);

// Replaces `path` durably: writes the bytes to a new temporary file beside it (mode 0600),
// fsyncs it, renames it over `path` and fsyncs the directory. On failure the temporary
// file is removed, `path` is left as it was, -1 is returned and *err (when given) holds
// the errno of the failing call.
int rqFileReplace(const char* path, const void* data, size_t len, int* err);

// Temporary files of replaces without a given name are "<target>.tmp<pid>_<serial>".
// True while a replace of this process uses the one with `serial` (or when that cannot be
// told): only a name that no replace of this process uses may be removed as stale.
bool rqReplaceTempInUse(unsigned long serial);

// The one durable replace: bytes go to a new file beside the target (created exclusively,
// never a file that is already there), which on commit is flushed, fsynced, renamed over
// the target and followed by a flush of the directory. A replace that is not committed
// removes its new file.
class RQDurableReplace {
 public:
  RQDurableReplace() = default;
  ~RQDurableReplace() { abandon(); }
  // Creates the new file: `tmpPath` when given (EEXIST when it exists), else a fresh name
  // beside `target`. `gather`: small writes are gathered in a buffer (for many rows); without
  // it each write goes to the file as it is (for one whole image). 0, or -1 with errno.
  int begin(const char* target, const char* tmpPath, mode_t mode, bool gather = true);
  // Appends bytes. 0 or -1 with errno.
  int write(const void* data, size_t len);
  // Flush, fsync and close the new file; then, when `beforeRename` is given, it runs (a
  // failure, -1 with errno, stops the replace); rename over the target; directory flush.
  // 0, or -1 with errno (the target then unchanged and the new file removed).
  int commit(int (*beforeRename)(void*) = nullptr, void* ctx = nullptr);
  // Removes the new file unless committed.
  void abandon();
  const char* tmpPath() const { return tmp_; }
  int fd() const { return fd_; }

  RQDurableReplace(const RQDurableReplace&) = delete;
  RQDurableReplace& operator=(const RQDurableReplace&) = delete;

 private:
  int flush();
  void release();
  int fd_ = -1;
  int claim_ = 0;  // 1: serial_ is registered as in use, 2: counted as not told apart
  unsigned long serial_ = 0;
  char* buf_ = nullptr;
  size_t len_ = 0;
  char target_[1040] = {0};
  char tmp_[1040] = {0};
};

#ifdef ZWX_TEST_SEAMS
// After `skip` further calls of kind `op` (whose path contains `pathPart`, when given; calls
// on descriptors match any path part), the next `count` calls fail with `err` without
// touching the file. Faults of all kinds are cleared by rqTestClearFileFaults.
void rqTestFailFileOp(RQFileOp op, int skip, int count, int err, const char* pathPart = nullptr);
void rqTestClearFileFaults();
// After `skip` further calls of kind `op` (path part as above), the next one kills the
// process with SIGKILL instead of running: a crash at exactly that call.
void rqTestKillAtFileOp(RQFileOp op, int skip, const char* pathPart = nullptr);
// Calls of kind `op` made so far (counted whether they failed or not).
int rqTestFileOpCount(RQFileOp op);

// Record of file calls, in the order made, while recording is on: the kind, the descriptor
// (the one returned by an open; -1 for calls by name) and the path (by name; for an open,
// the path opened; for a rename, "from" and the target in `to`).
struct RQFileCall {
  RQFileOp op;
  int fd;
  long long bytes;  // bytes written by a Write
  char path[600];
  char to[600];
};
void rqTestRecordFileCalls(bool on);
// The calls recorded since recording was last switched on.
int rqTestFileCallCount();
RQFileCall rqTestFileCallAt(int i);
#endif

#endif
