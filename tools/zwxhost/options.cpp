/*
 * Turns a command's arguments into values by writing straight through the caller's pointers, so
 * fields set before a bad argument stay set when parsing fails. Text values are pointers into
 * argv, not copies. Commands parse first, then let the notify choice fall back to the listener.
 */
#include "tools/zwxhost/options.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

bool parseHostOptions(int argc, char** argv, int first, const std::vector<TextOpt>& texts,
                      const std::vector<FlagOpt>& flags, unsigned* options) {
  for (int i = first; i < argc; ++i) {
    bool known = false;
    // Flags are tried first because they take no value and may therefore stand last.
    for (const FlagOpt& f : flags)
      if (strcmp(argv[i], f.name) == 0) {
        *f.field = true;
        known = true;
        break;
      }
    if (known) continue;
    if (i + 1 >= argc) {
      fprintf(stderr, "zwxhost: %s needs a value\n", argv[i]);
      return false;
    }
    if (strcmp(argv[i], "--options") == 0) {
      *options = static_cast<unsigned>(strtoul(argv[++i], nullptr, 16));
      continue;
    }
    for (const TextOpt& t : texts)
      if (strcmp(argv[i], t.name) == 0) {
        *t.field = argv[++i];
        known = true;
        break;
      }
    if (!known) {
      fprintf(stderr, "zwxhost: unknown option %s\n", argv[i]);
      return false;
    }
  }
  return true;
}

const char* hostNotify(const HostContext& host, const char* named, bool noNotify) {
  if (noNotify) return nullptr;
  if (named == nullptr && !host.notify.empty()) return host.notify.c_str();
  return named;
}
