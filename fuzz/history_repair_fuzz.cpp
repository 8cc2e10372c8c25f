// A repair over arbitrary data file bytes: every byte of the file ends up exactly once in the
// repaired data file or in the side file (nothing lost, nothing made up), no unfinished copy
// is left behind, and a repair of the repaired file changes nothing (no byte moves, no side
// file is added). Before that, what a sync keeps before a delete: the side file holds exactly
// the bytes that are no delivered row, or there is none when reading stops early.
#include <dirent.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "foundation/rq_exporter_parms.h"
#include "foundation/rq_storage.h"
#include "history/history_rotation.h"
#include "history/rq_history_row_reader.h"
#include "history/rq_history_source.h"
#include "fuzz/history_fuzz_support.h"

namespace {

const std::string& scratchDir();

std::string slurp(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// The row layout of the metafile below: 76 bytes, ORIGINNODE at 20 for 32.
const char kMeta[] =
    "FZR.TMZDIFF(int,0,4)\tFZR.WRITETIME(char,4,16)\tFZR.ORIGINNODE(char,20,32)\t"
    "FZR.NAME(char,52,16)\tFZR.SAMPLES(int,68,4)\tFZR.INTERVAL(int,72,4)";

const std::string& scratchDir() {
  static const std::string dir = [] {
    const std::string& d = hfuzz::scratch();
    setenv("RQAGF_HIST_DIR", d.c_str(), 1);
    hfuzz::writeFile(d + "/FZR.hdr", reinterpret_cast<const uint8_t*>(kMeta), strlen(kMeta));
    return d;
  }();
  return dir;
}

constexpr int kRowLength = 76, kOriginOffset = 20, kOriginLength = 32;

// Side files of the data file now in the directory, each name once.
std::string sideBytes(const std::string& dir, size_t* count) {
  std::string side;
  *count = 0;
  if (DIR* dd = opendir(dir.c_str())) {
    while (dirent* e = readdir(dd))
      if (strncmp(e->d_name, "FZR.skipped.", 12) == 0) {
        side += slurp(dir + "/" + e->d_name);
        ++*count;
      }
    closedir(dd);
  }
  return side;
}

void removeSideFiles(const std::string& dir) {
  if (DIR* dd = opendir(dir.c_str())) {
    while (dirent* e = readdir(dd))
      if (strncmp(e->d_name, "FZR.skipped.", 12) == 0) unlink((dir + "/" + e->d_name).c_str());
    closedir(dd);
  }
}

void repair() {
  RQExporterParameters* parms = RQCNEW(RQExporterParameters, "RQExporterParameters");
  parms->optionFlags = ZWX_PARM_REPAIR;
  RQHistorySource* s = RQCNEW(RQHistorySource, "RQHistorySource", parms);
  if (s->specifyConnectionParameters("FZR", nullptr, nullptr, "KFZ", "FZR", "Fuzz_Repair") ==
      RQX_Success)
    (void)s->trimHistoryFile();
  delete s;
  delete parms;
}

// The sync's keeping of skipped bytes, checked against the rows a reader delivers.
void keepSkipped(const std::string& path, const std::string& original) {
  char buffer[2 * kRowLength];
  std::string notRows;
  bool stopped = false;
  {
    RQHistoryRowReader rd;
    rd.setLayout(buffer, kRowLength, kOriginOffset, kOriginLength);
    int err = 0;
    if (rd.openFile(path.c_str(), &err) != RQX_Success) return;
    size_t pos = 0;
    while (rd.readHistoryFile() == RQX_Success) {
      size_t at = static_cast<size_t>(rd.rowFilePos);
      notRows += original.substr(pos, at - pos);
      pos = at + kRowLength;
    }
    notRows += original.substr(pos < original.size() ? pos : original.size());
    stopped = rd.stoppedEarly;
  }
  bool whole = false;
  RQX_Status rc = rqHistoryKeepSkipped(path.c_str(), buffer, kRowLength, kOriginOffset,
                                       kOriginLength, &whole);
  size_t count = 0;
  std::string side = sideBytes(scratchDir(), &count);
  if (rc != RQX_Success || whole == stopped) __builtin_trap();
  if (stopped || notRows.empty() ? count != 0 : (count != 1 || side != notRows)) __builtin_trap();
  if (slurp(path) != original) __builtin_trap();
  removeSideFiles(scratchDir());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = scratchDir();
  removeSideFiles(dir);  // leftovers of the last input
  const std::string path = dir + "/FZR";
  if (!hfuzz::writeFile(path, data, size)) return 0;
  std::string original(reinterpret_cast<const char*>(data), size);
  keepSkipped(path, original);

  repair();
  size_t count = 0;
  std::string now = slurp(path), side = sideBytes(dir, &count);
  if (now.size() + side.size() != size) __builtin_trap();
  if (access((path + ".old").c_str(), F_OK) == 0) __builtin_trap();

  // A repair of the repaired file changes nothing.
  repair();
  size_t again = 0;
  if (slurp(path) != now || sideBytes(dir, &again) != side || again != count) __builtin_trap();
  return 0;
}
