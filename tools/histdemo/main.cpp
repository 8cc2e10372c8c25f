// zwx_histdemo: exports, in-process, every table of a history directory the way the export
// conversation drives a history source (session, passes under the file lock, rows converted
// to the native format, progress recorded, history trimmed), and prints what each pass
// delivered. The rows go nowhere: this shows the history side of an export.
//
//   zwx_histdemo --dir DIR [--runs N]
//
// DIR is laid out as zwx_histwriter writes it: DIR/ATTRLIB (attribute files) and DIR/hist
// (history files, their ".hdr" metafiles and zwxexp.cfg).
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/rq_exporter_parms.h"
#include "foundation/rq_global_parms.h"
#include "history/rq_exporter_configuration.h"
#include "history/rq_history_source.h"
#include "tests/support/history_pass.h"
#include "zwx_attr.h"

namespace {

int exportTable(const std::string& file) {
  RQExporterParameters* parms = RQCNEW(RQExporterParameters, "RQExporterParameters");
  RQHistorySource* s = parms ? RQCNEW(RQHistorySource, "RQHistorySource", parms) : nullptr;
  if (s == nullptr) {
    fprintf(stderr, "out of storage\n");
    delete parms;
    return 1;
  }
  RQX_Status rc = s->initInstance();
  if (rc == RQX_Success)
    rc = s->specifyConnectionParameters(file.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (rc == RQX_Success) rc = s->startSession(nullptr, RQX_NativeFormat);
  int passes = 0;
  size_t total = 0;
  if (rc == RQX_Success) {
    do {
      size_t bytes = 0;
      HistoryPassResult p =
          runHistoryPass(s, RQX_Success, [&bytes](const char*, size_t len) { bytes += len; });
      rc = p.status;
      ++passes;
      total += p.rows;
      printf("  pass %d: %zu rows, %zu bytes in the native format, status %d\n", passes, p.rows,
             bytes, static_cast<int>(rc));
    } while (rc == RQX_Success && (s->flags & RQ_DS_LIMIT_REACHED) != 0 && passes < 100000);
    s->endSession();
  }
  printf("table %s (object %s): %zu rows in %d passes, %u corrupt rows passed over, status %d\n",
         file.c_str(), s->progressKey() ? s->progressKey() : "?", total, passes, s->corruptRows,
         static_cast<int>(rc));
  delete s;
  delete parms;
  return rc == RQX_Success ? 0 : 1;
}

std::vector<std::string> historyFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".hdr") == 0) names.push_back(n.substr(0, n.size() - 4));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int runs = 2;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--dir") == 0 && i + 1 < argc)
      dir = argv[++i];
    else if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      runs = atoi(argv[++i]);
    else {
      fprintf(stderr, "usage: zwx_histdemo --dir DIR [--runs N]\n");
      return 2;
    }
  }
  if (dir.empty()) {
    fprintf(stderr, "usage: zwx_histdemo --dir DIR [--runs N]\n");
    return 2;
  }
  std::string attr = dir + "/ATTRLIB/";
  std::string hist = dir + "/hist";
  setenv("ATTRLIB", attr.c_str(), 1);
  setenv("RQAGF_HIST_DIR", hist.c_str(), 1);

  ZWX_AttrInitialize();
  if (initGlobalParms(nullptr) != RQX_Success || initConfigurationMgr() != RQX_Success ||
      initRQHistorySource() != RQX_Success) {
    fprintf(stderr, "start-up failed\n");
    return 1;
  }
  std::vector<std::string> files = historyFiles(hist);
  if (files.empty()) {
    fprintf(stderr, "no metafiles in %s\n", hist.c_str());
    return 1;
  }
  int failures = 0;
  for (int run = 1; run <= runs; ++run) {
    printf("run %d\n", run);
    for (const std::string& f : files) {
      char object[65] = {0};
      if (ATTR1_GetAttributeTableName(f.c_str(), object, nullptr) == 1)
        printf("  %s is the table of object %s\n", f.c_str(), object);
      failures += exportTable(f);
    }
  }
  printf("progress file: %s/zwxexp.cfg\n", hist.c_str());
  return failures == 0 ? 0 : 1;
}
