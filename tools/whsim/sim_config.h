// Command line of the simulator.
//
//   zwx_whsim --db FILE [--listen ADDRS] [--level N] [--seconds N]
//             [--fault OP:KIND[=VALUE][@N]]... [--final-status N]
//             [--callback-delay-ms N] [--callback-duplicate] [--callback-none]
//             [--callback-timeout-ms N] [--callback-info TEXT] [--noreply-ms N]
//             [--lb ADDR] [--annotation TEXT] [--drep N] [--callback-from ADDR]
//
// --listen   address list, default "ip:127.0.0.1[0];ip.pipe:127.0.0.1[0]" (port 0: any)
// --level    server level answered to the server-information query (610 by default)
// --fault    per operation: OP is query, create (both levels), create101, create610, send
//            or destroy; KIND is status=N (the status word), result=N (the function
//            result), fault=N (a fault PDU carrying N), noreply (the call is held without an
//            answer for --noreply-ms, default 120000, or until the simulator stops; a held
//            call keeps one listener thread busy) or, for query, text=STRING (a reply text
//            longer than the one character offered). @N applies the fault to the Nth call of
//            that operation only (counted from 1); without it, to every call. A faulted call
//            is not carried out.
// --final-status  status posted after the last buffer (0 by default; non-zero: the rows
//            are not stored)
// --callback-delay-ms / --callback-duplicate / --callback-none: a late, a second, or no
//            status callback
// --callback-info  a server-information callback (infoFlags 0x80000000, the text) before
//            the route status of each request
// --callback-from  local IPv4 address (for example 127.0.0.2) the status callbacks are
//            posted from, instead of any; for tests of a receiver that refuses callbacks
//            from an address other than the proxy's
// --lb       location broker to register with (every bound endpoint, under --annotation,
//            default "Varnel_Warehouse_Proxy"); the entries are removed at exit
// --drep     representation word of replies and callbacks (default the local one): 0 for
//            a big-endian proxy, 0x10 / 0x11 for an EBCDIC one
// --callback-timeout-ms  time-out of each status callback call (default 10000)
// --annotation  broker annotation of the entries (at most 63 characters)
// --help     prints the usage on stdout (the simulator does not start)
// Numbers are decimal or 0x-prefixed hexadecimal.
#ifndef WHSIM_SIM_CONFIG_H
#define WHSIM_SIM_CONFIG_H

#include <cstdint>
#include <string>
#include <vector>

#include "record_reader.h"

namespace whsim {

enum class FaultKind { kStatus, kResult, kFault, kNoReply, kText };

struct FaultRule {
  int op = -1;        // operation number; -1 matches both create operations
  FaultKind kind = FaultKind::kStatus;
  uint32_t value = 0;
  std::string text;
  uint32_t nth = 0;   // 0: every call
};

struct SimConfig {
  std::string db;
  std::string listen = "ip:127.0.0.1[0];ip.pipe:127.0.0.1[0]";
  int level = 610;
  uint32_t seconds = 0;  // 0: until SIGTERM or SIGINT
  std::vector<FaultRule> faults;
  uint32_t finalStatus = 0;
  uint32_t callbackDelayMs = 0;
  bool callbackDuplicate = false;
  bool callbackNone = false;
  bool callbackInfo = false;
  std::string callbackInfoText;
  std::string callbackFrom;  // "": any local address
  uint32_t callbackTimeoutMs = 10000;
  uint32_t noReplyMs = 120000;
  std::string lb;
  std::string annotation = "Varnel_Warehouse_Proxy";
  uint32_t drep = kLocalDrep;
  bool help = false;  // --help: print kSimUsage and stop

  // The first rule that applies to the nth call (from 1) of op, or NULL.
  const FaultRule* FaultFor(uint16_t op, uint32_t nth) const;
};

// The usage text --help prints.
extern const char kSimUsage[];

// false with a reason for a bad command line; --help stops the parse (help set).
bool ParseSimConfig(int argc, const char* const* argv, SimConfig* cfg, std::string* why);
bool ParseFaultRule(const std::string& text, FaultRule* rule, std::string* why);

}  // namespace whsim

#endif
