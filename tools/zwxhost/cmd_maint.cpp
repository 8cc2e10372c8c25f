// History maintenance commands of the host driver: synchronise a table with the attributes
// the host collects, trim or repair a data file, validate it before rows are appended.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tools/zwxhost/commands.h"
#include "tools/zwxhost/options.h"
#include "zwx_maintenance.h"

namespace {

// Signatures for the looked-up entry points. The lookup casts an untyped address to these, so the
// compiler cannot check them: parameter order and types must match the library's own, or the call
// passes garbage.
typedef int (*SyncFn)(unsigned, const char*, const char*, const char*, const char*, const char*,
                      const char*, const char*, const char*, const char*, const char*,
                      const char*, const char*, ZWX_SyncInfo*);
typedef int (*TrimFn)(unsigned, const char*, const char*, const char*, const char*);
typedef int (*ValidateFn)(unsigned, const char*, int, const char*);

// The options word and whether argv[1..argc) parsed.
struct Parsed {
  // Stays 0 when the command line has no --options.
  unsigned options = 0;
  bool ok = true;
};

// Starts at index 1 because argv[0] is the command name. The tables hold addresses of the caller's
// locals, so an option that was not given leaves its local at the initial value, NULL or false.
Parsed parse(int argc, char** argv, const std::vector<TextOpt>& texts,
             const std::vector<FlagOpt>& flags = {}) {
  Parsed p;
  p.ok = parseHostOptions(argc, argv, 1, texts, flags, &p.options);
  return p;
}

// For printing only: passing NULL to %s is undefined, while the library call itself still gets the
// NULL.
const char* shown(const char* s) { return s != nullptr ? s : "NULL"; }

int runSync(HostContext& host, int argc, char** argv) {
  const char *hist = nullptr, *meta = nullptr, *rename = nullptr, *appl = nullptr,
             *table = nullptr, *ds = nullptr, *object = nullptr, *node = nullptr,
             *parms = nullptr, *user = nullptr, *route = nullptr, *notify = nullptr,
             *lbhost = nullptr, *msvr = nullptr, *names = nullptr;
  bool noNotify = false, noNames = false;
  Parsed p = parse(argc, argv,
                   {{"--hist", &hist},     {"--meta", &meta},   {"--rename", &rename},
                    {"--appl", &appl},     {"--table", &table}, {"--ds", &ds},
                    {"--object", &object}, {"--node", &node},   {"--parms", &parms},
                    {"--user", &user},     {"--route", &route}, {"--notify", &notify},
                    {"--lbhost", &lbhost}, {"--msvr", &msvr},   {"--names", &names}},
                   {{"--no-notify", &noNotify}, {"--no-names", &noNames}});
  // A failed parse has already printed its own message, so the text here is only for a command
  // line that parsed but says nothing about names.
  if (!p.ok || (names == nullptr && !noNames)) {
    if (p.ok) fprintf(stderr, "zwxhost: sync needs --names or --no-names\n");
    return 2;
  }
  // Must follow the parse, which fills both notify and noNotify.
  notify = hostNotify(host, notify, noNotify);
  auto fn = host.entry<SyncFn>("ZWX_SyncHistoryData");
  if (fn == nullptr) return 2;

  // The collected attributes, comma-separated, in the order the host now writes them.
  std::vector<std::string> list;
  // An empty --names value gives a count of 0; without this test the loop would produce one empty
  // name.
  if (names != nullptr && *names != '\0') {
    std::string all = names;
    // Empty fields are kept, because position matters. For "CPU,,Disk" the value of at runs 0, 4,
    // 5 and the list becomes "CPU", "", "Disk". A trailing comma likewise adds a last empty name.
    for (size_t at = 0;;) {
      size_t comma = all.find(',', at);
      list.push_back(all.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  // Parallel arrays over list: entry i of each describes the same name. The pointers aim into the
  // strings' own buffers, so list must be complete before this point and stay untouched until the
  // call returns; growing it could move the strings and leave the pointers dangling. The loop
  // takes references for the same reason, since a copy would die with each pass.
  std::vector<char*> ptrs;
  std::vector<int32_t> lengths;
  for (std::string& s : list) {
    ptrs.push_back(&s[0]);
    lengths.push_back(static_cast<int32_t>(s.size()));
  }
  // The braces zero every member that is not assigned below.
  ZWX_SyncInfo info{};
  info.count = static_cast<int32_t>(list.size());
  info.names = noNames ? nullptr : ptrs.data();
  info.nameLengths = noNames ? nullptr : lengths.data();
  info.localLBHost = const_cast<char*>(lbhost);
  info.localMSVRName = const_cast<char*>(msvr);
  printf("synchronising %s (history file %s, %d collected attributes)\n", shown(table),
         shown(hist), static_cast<int>(info.count));
  // Pushes the line out before the call, so it is visible even if the library blocks or crashes.
  fflush(stdout);
  return host.report("ZWX_SyncHistoryData",
                     fn(p.options, hist, meta, rename, appl, table, ds, object, node, parms,
                        user, route, notify, &info));
}
ZWXHOST_COMMAND(syncCmd, "sync",
                "sync (--names A,B,...|--no-names) ARGS  (ZWX_SyncHistoryData; ARGS as for "
                "export, --lbhost and --msvr go into the sync record)",
                runSync);

int runTrim(HostContext& host, int argc, char** argv) {
  const char *hist = nullptr, *appl = nullptr, *table = nullptr, *retention = nullptr;
  Parsed p = parse(argc, argv,
                   {{"--hist", &hist}, {"--appl", &appl}, {"--table", &table},
                    {"--retention", &retention}});
  if (!p.ok) return 2;
  auto fn = host.entry<TrimFn>("ZWX_TrimHistoryData");
  if (fn == nullptr) return 2;
  // Chooses the wording only; the call below gets the options word as it was parsed. Repairing is
  // printed when the word equals the repair option exactly.
  printf("%s %s\n", p.options == ZWX_OPT_REPAIR ? "repairing" : "trimming", shown(hist));
  fflush(stdout);
  return host.report("ZWX_TrimHistoryData", fn(p.options, hist, appl, table, retention));
}
ZWXHOST_COMMAND(trimCmd, "trim",
                "trim [--options HEX] --hist FILE [--appl A] [--table T] [--retention "
                "\"RETAIN(n)\"]  (ZWX_TrimHistoryData; options 4000000 repairs)",
                runTrim);

int runValidate(HostContext& host, int argc, char** argv) {
  const char *hist = nullptr, *statPath = nullptr, *rowLength = nullptr;
  Parsed p =
      parse(argc, argv, {{"--hist", &hist}, {"--stat", &statPath}, {"--rowlen", &rowLength}});
  if (!p.ok) return 2;
  auto fn = host.entry<ValidateFn>("ZWX_ValidateHistoryFile");
  if (fn == nullptr) return 2;
  // An omitted --rowlen is passed as 0. The entry point takes the stat path and row length ahead
  // of the history file.
  int len = rowLength != nullptr ? atoi(rowLength) : 0;
  return host.report("ZWX_ValidateHistoryFile", fn(p.options, statPath, len, hist));
}
ZWXHOST_COMMAND(validateCmd, "validate",
                "validate [--options HEX] --hist FILE [--stat PATH --rowlen N]  "
                "(ZWX_ValidateHistoryFile; 2000000 checks the row size, 1000000 the total size)",
                runValidate);

}  // namespace
