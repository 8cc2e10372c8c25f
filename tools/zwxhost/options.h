// Command-line options of the host driver's commands: --name value pairs and flags.
#ifndef ZWXHOST_OPTIONS_H
#define ZWXHOST_OPTIONS_H

#include <vector>

#include "tools/zwxhost/commands.h"

struct TextOpt {
  const char* name;
  const char** field;
};
struct FlagOpt {
  const char* name;
  bool* field;
};

// Reads argv[first..argc): a text option stores its value, a flag sets its bool, --options
// takes hexadecimal into *options. False (with a message) on an unknown option or one
// without its value.
bool parseHostOptions(int argc, char** argv, int first, const std::vector<TextOpt>& texts,
                      const std::vector<FlagOpt>& flags, unsigned* options);

// The notify addresses a call is given: none with --no-notify, else those named, else the
// listener's (NULL when it does not listen).
const char* hostNotify(const HostContext& host, const char* named, bool noNotify);

#endif
