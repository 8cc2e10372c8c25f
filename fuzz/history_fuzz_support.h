// Shared set-up of the history fuzz targets: every trace level on (so that detail traces run
// too) with the lines dropped, and a private scratch directory for the files a reader needs,
// emptied between inputs by targets whose code leaves files behind.
#ifndef ZWX_FUZZ_HISTORY_FUZZ_SUPPORT_H
#define ZWX_FUZZ_HISTORY_FUZZ_SUPPORT_H

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "hostfw/trc1.h"

namespace hfuzz {

inline void dropLine(const char*, const char*, void*) {}

// The scratch directory (made once; under /dev/shm when there is one).
inline const std::string& scratch() {
  static std::string dir = [] {
    hostfw_trace_configure("*=0xFF");
    hostfw_trace_set_sink(dropLine, nullptr);
    char tmpl[] = "/dev/shm/zwxfuzz.XXXXXX";
    char tmpl2[] = "/tmp/zwxfuzz.XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (d == nullptr) d = mkdtemp(tmpl2);
    return std::string(d != nullptr ? d : "/tmp");
  }();
  return dir;
}

// Removes every file the previous input left in the scratch directory.
inline void clearScratch() {
  const std::string& dir = scratch();
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      unlink((dir + "/" + e->d_name).c_str());
  closedir(d);
}

inline bool writeFile(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == size;
}

}  // namespace hfuzz

#endif
