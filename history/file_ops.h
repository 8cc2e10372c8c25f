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
struct RQReadAhead {
  char* block = nullptr;
  size_t capacity = 0;
  size_t begin = 0;
  size_t end = 0;
};
// rqFileRead served from the block: the same results (count, fewer only at the end of the
// file, or -1 with errno), and each call is one read for the fault seam, whether or not it
// reaches the descriptor. The end of the file is not remembered, so data appended later is
// still seen. Whoever repositions the descriptor must drop the block first.
ssize_t rqFileReadAhead(int fd, RQReadAhead* ra, void* buf, size_t count);
// Forgets what the block holds.
inline void rqReadAheadDrop(RQReadAhead* ra) { ra->begin = ra->end = 0; }
ssize_t rqFileWrite(int fd, const void* buf, size_t count);
int rqFileFsync(int fd);
int rqFileClose(int fd);
int rqFileRename(const char* from, const char* to);
int rqFileUnlink(const char* path);
int rqFileStat(const char* path, struct stat* st);

// Flushes the directory entry of `path` (the directory that holds it) to disk; 0 or -1.
int rqFileSyncParentDir(const char* path);

// Replaces `path` durably: writes the bytes to a new temporary file beside it (mode 0600),
// fsyncs it, renames it over `path` and fsyncs the directory. On failure the temporary
// file is removed, `path` is left as it was, -1 is returned and *err (when given) holds
// the errno of the failing call.
int rqFileReplace(const char* path, const void* data, size_t len, int* err);

#ifdef ZWX_TEST_SEAMS
// After `skip` further calls of kind `op` (whose path contains `pathPart`, when given; calls
// on descriptors match any path part), the next `count` calls fail with `err` without
// touching the file. Faults of all kinds are cleared by rqTestClearFileFaults.
void rqTestFailFileOp(RQFileOp op, int skip, int count, int err, const char* pathPart = nullptr);
void rqTestClearFileFaults();
// Calls of kind `op` made so far (counted whether they failed or not).
int rqTestFileOpCount(RQFileOp op);
#endif

#endif
