// Command-line options of the host driver's commands: --name value pairs, flags and numbers.
// Every check that fails prints one line naming the command and the argument.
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

// Reads argv[first..argc) of the command: a text option stores its value, a flag sets its
// bool, --options takes hexadecimal into *options. False (with a message) on an unknown
// option, one without its value, or a bad --options.
bool parseHostOptions(const char* command, int argc, char** argv, int first,
                      const std::vector<TextOpt>& texts, const std::vector<FlagOpt>& flags,
                      unsigned* options);

// Numbers: the whole text must be one, within range. False (with a message) otherwise.
bool hostUnsigned(const char* command, const char* what, const char* text, unsigned long max,
                  unsigned long* out);
bool hostInt(const char* command, const char* what, const char* text, int* out);
bool hostHex(const char* command, const char* what, const char* text, unsigned* out);
bool hostSeconds(const char* command, const char* what, const char* text, double* out);

// The notify addresses a call is given: none with --no-notify, else those named, else the
// listener's (NULL when it does not listen).
const char* hostNotify(const HostContext& host, const char* named, bool noNotify);

#endif
