// A repair over arbitrary data file bytes: every byte of the file ends up exactly once in the
// repaired data file or in the side file (nothing lost, nothing made up), and no unfinished
// copy is left behind.
#include <dirent.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "foundation/rq_exporter_parms.h"
#include "history/rq_history_source.h"
#include "fuzz/history_fuzz_support.h"

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    const std::string& d = hfuzz::scratch();
    setenv("RQAGF_HIST_DIR", d.c_str(), 1);
    hfuzz::writeFile(d + "/FZR.hdr", reinterpret_cast<const uint8_t*>(kMeta), strlen(kMeta));
    return d;
  }();
  // Leftovers of the last input: side files and the data file.
  if (DIR* dd = opendir(dir.c_str())) {
    while (dirent* e = readdir(dd))
      if (strncmp(e->d_name, "FZR.skipped.", 12) == 0) unlink((dir + "/" + e->d_name).c_str());
    closedir(dd);
  }
  const std::string path = dir + "/FZR";
  if (!hfuzz::writeFile(path, data, size)) return 0;
  RQExporterParameters* parms = RQCNEW(RQExporterParameters, "RQExporterParameters");
  parms->optionFlags = ZWX_PARM_REPAIR;
  RQHistorySource* s = RQCNEW(RQHistorySource, "RQHistorySource", parms);
  if (s->specifyConnectionParameters("FZR", nullptr, nullptr, "KFZ", "FZR", "Fuzz_Repair") ==
      RQX_Success)
    (void)s->trimHistoryFile();
  delete s;
  delete parms;

  std::string now = slurp(path), side;
  if (DIR* dd = opendir(dir.c_str())) {
    while (dirent* e = readdir(dd))
      if (strncmp(e->d_name, "FZR.skipped.", 12) == 0) side += slurp(dir + "/" + e->d_name);
    closedir(dd);
  }
  if (now.size() + side.size() != size) __builtin_trap();
  if (access((path + ".old").c_str(), F_OK) == 0) __builtin_trap();
  return 0;
}
