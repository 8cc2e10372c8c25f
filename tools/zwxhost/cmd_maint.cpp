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

// Has to match the library's declaration, since the lookup is by name. The strings are const here,
// so no casts are needed, and the sync record comes last.
typedef int (*SyncFn)(unsigned, const char*, const char*, const char*, const char*, const char*,
                      const char*, const char*, const char*, const char*, const char*,
                      const char*, const char*, ZWX_SyncInfo*);
typedef int (*TrimFn)(unsigned, const char*, const char*, const char*, const char*);
typedef int (*ValidateFn)(unsigned, const char*, int, const char*);

// Makes a null string printable, as printf may not be given null for %s.
const char* shown(const char* s) { return s != nullptr ? s : "NULL"; }

// Like the export arguments, this holds pointers only, so the strings must outlive the step that
// copies it.
struct SyncArgs {
  unsigned options = 0;
  const char *hist = nullptr, *meta = nullptr, *rename = nullptr, *appl = nullptr,
             *table = nullptr, *ds = nullptr, *object = nullptr, *node = nullptr,
             *parms = nullptr, *user = nullptr, *route = nullptr, *notify = nullptr,
             *lbhost = nullptr, *msvr = nullptr, *names = nullptr;
  bool noNotify = false, noNames = false;
};

HostStep parseSync(int argc, char** argv) {
  SyncArgs s;
  if (!parseHostOptions("sync", argc, argv, 1,
                        {{"--hist", &s.hist},     {"--meta", &s.meta},   {"--rename", &s.rename},
                         {"--appl", &s.appl},     {"--table", &s.table}, {"--ds", &s.ds},
                         {"--object", &s.object}, {"--node", &s.node},   {"--parms", &s.parms},
                         {"--user", &s.user},     {"--route", &s.route}, {"--notify", &s.notify},
                         {"--lbhost", &s.lbhost}, {"--msvr", &s.msvr},   {"--names", &s.names}},
                        {{"--no-notify", &s.noNotify}, {"--no-names", &s.noNames}}, &s.options))
    return {};
  // The attribute list must be given or expressly declined, so a forgotten --names is not mistaken
  // for a table with no attributes.
  if (s.names == nullptr && !s.noNames) return hostArgError("sync needs --names or --no-names");
  return [s](HostContext& host) {
    auto fn = host.entry<SyncFn>("ZWX_SyncHistoryData");
    if (fn == nullptr) return 2;
    // Resolved when the step runs, because it needs the host; s itself stays unchanged.
    const char* notify = hostNotify(host, s.notify, s.noNotify);

    // The collected attributes, comma-separated, in the order the host now writes them.
    std::vector<std::string> list;
    // An empty --names "" is accepted and leaves the list empty, so the count is 0.
    if (s.names != nullptr && *s.names != '\0') {
      std::string all = s.names;
      // Splits at each comma and keeps empty parts: "A,B,,C" gives "A", "B", "" and "C". The text
      // after the last comma is added before the loop ends, so a single name without commas works
      // too.
      for (size_t at = 0;;) {
        size_t comma = all.find(',', at);
        list.push_back(
            all.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    }
    // Filled only once list is complete: growing list may move its strings, and pointers taken
    // earlier would then dangle.
    std::vector<char*> ptrs;
    std::vector<int32_t> lengths;
    // The loop must go by reference; a copy would leave ptrs pointing at a string that ends with
    // each round.
    for (std::string& n : list) {
      ptrs.push_back(&n[0]);
      // The length excludes the terminating null, so "ABC" gives 3. Both vectors follow the order
      // of list, so index i means the same attribute in each.
      lengths.push_back(static_cast<int32_t>(n.size()));
    }
    // The braces zero the record, so members not set below are zero or null. It points into the
    // local vectors, which live only until this step returns.
    ZWX_SyncInfo info{};
    info.count = static_cast<int32_t>(list.size());
    // With --no-names both arrays are passed as null pointers.
    info.names = s.noNames ? nullptr : ptrs.data();
    info.nameLengths = s.noNames ? nullptr : lengths.data();
    // These two travel in the record; SyncFn has no parameters for them, unlike the export calls.
    info.localLBHost = const_cast<char*>(s.lbhost);
    info.localMSVRName = const_cast<char*>(s.msvr);
    printf("synchronising %s (history file %s, %d collected attributes)\n", shown(s.table),
           shown(s.hist), static_cast<int>(info.count));
    fflush(stdout);
    return host.report("ZWX_SyncHistoryData",
                       fn(s.options, s.hist, s.meta, s.rename, s.appl, s.table, s.ds, s.object,
                          s.node, s.parms, s.user, s.route, notify, &info));
  };
}
ZWXHOST_COMMAND(syncCmd, "sync",
                "sync (--names A,B,...|--no-names) ARGS  (ZWX_SyncHistoryData; ARGS as for\n"
                "      export, --lbhost and --msvr go into the sync record)",
                parseSync);

HostStep parseTrim(int argc, char** argv) {
  unsigned options = 0;
  const char *hist = nullptr, *appl = nullptr, *table = nullptr, *retention = nullptr;
  if (!parseHostOptions("trim", argc, argv, 1,
                        {{"--hist", &hist}, {"--appl", &appl}, {"--table", &table},
                         {"--retention", &retention}},
                        {}, &options))
    return {};
  // Captures by value, as the parse function's locals are gone by the time the step runs.
  return [=](HostContext& host) {
    auto fn = host.entry<TrimFn>("ZWX_TrimHistoryData");
    if (fn == nullptr) return 2;
    // Only the printed word is chosen here; the options reach the call unchanged.
    printf("%s %s\n", options == ZWX_OPT_REPAIR ? "repairing" : "trimming", shown(hist));
    fflush(stdout);
    return host.report("ZWX_TrimHistoryData", fn(options, hist, appl, table, retention));
  };
}
ZWXHOST_COMMAND(trimCmd, "trim",
                "trim [--options HEX] --hist FILE [--appl A] [--table T] [--retention "
                "\"RETAIN(n)\"]\n      (ZWX_TrimHistoryData; options 4000000 repairs)",
                parseTrim);

HostStep parseValidate(int argc, char** argv) {
  unsigned options = 0;
  const char *hist = nullptr, *statPath = nullptr, *rowLength = nullptr;
  if (!parseHostOptions("validate", argc, argv, 1,
                        {{"--hist", &hist}, {"--stat", &statPath}, {"--rowlen", &rowLength}},
                        {}, &options))
    return {};
  // Stays 0 when --rowlen is not given. A bad number is caught here, before the step exists.
  int len = 0;
  if (rowLength != nullptr && !hostInt("validate", "--rowlen", rowLength, &len)) return {};
  return [=](HostContext& host) {
    auto fn = host.entry<ValidateFn>("ZWX_ValidateHistoryFile");
    if (fn == nullptr) return 2;
    // The order differs from the trim call: the stat path comes second and the history file last.
    // Both are const char*, so the compiler would not notice a swap.
    return host.report("ZWX_ValidateHistoryFile", fn(options, statPath, len, hist));
  };
}
ZWXHOST_COMMAND(validateCmd, "validate",
                "validate [--options HEX] --hist FILE [--stat PATH --rowlen N]\n"
                "      (ZWX_ValidateHistoryFile; 2000000 checks the row size, 1000000 the total size)",
                parseValidate);

}  // namespace
