/*
 * Turns the simulator's command line into a SimConfig and later picks the configured fault for a
 * given call. ParseSimConfig walks the arguments once and hands a --fault value to ParseFaultRule;
 * both read numbers through ParseU32, so one syntax and range holds for options and faults. Rules
 * stay in command-line order, which FaultFor relies on. Parsing stops at the first error with a
 * reason in *why, and values stored before it remain in the output.
 */
#include "sim_config.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "export_records.h"

namespace whsim {

namespace {

// Writes *out only on success. A leading sign is refused because strtoull negates modulo 2^64, so
// "-18446744073709551615" would otherwise come back as 1.
bool ParseU32(const std::string& s, uint32_t* out) {
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  // strtoull does not clear errno on success, so a stale value would look like a failure here.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  // *end catches trailing text such as the abc of 12abc; the last test refuses 0x100000000, which
  // fits 64 bits but not 32.
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Leaves *op alone when the name is unknown. "create" gives -1, which FaultFor matches against
// both create operations.
bool OpFromName(const std::string& name, int* op) {
  struct Name {
    const char* text;
    int op;
  };
  static const Name kNames[] = {
      {"send", kOpSendData},        {"destroy", kOpDestroy},       {"query", kOpQueryServerInfo},
      {"create101", kOpCreateV101}, {"create610", kOpCreateV610}, {"create", -1},
  };
  for (const Name& n : kNames) {
    if (name == n.text) {
      *op = n.op;
      return true;
    }
  }
  return false;
}

}  // namespace

// The defaults quoted here are separate copies of the SimConfig initialisers, so change both
// together.
const char kSimUsage[] =
    "usage: zwx_whsim --db FILE [--listen ADDRS] [--level N] [--seconds N]\n"
    "                 [--fault OP:KIND[=VALUE][@N]]... [--final-status N]\n"
    "                 [--callback-delay-ms N] [--callback-duplicate] [--callback-none]\n"
    "                 [--callback-timeout-ms N] [--callback-info TEXT] [--noreply-ms N]\n"
    "                 [--lb ADDR] [--annotation TEXT] [--drep N] [--callback-from ADDR]\n"
    "\n"
    "The warehouse proxy simulator: serves the export interface, stores what it receives\n"
    "in the SQLite database FILE and posts each request's final status back.\n"
    "\n"
    "  --db FILE               the database (created when absent)\n"
    "  --listen ADDRS          address list (default \"ip:127.0.0.1[0];ip.pipe:127.0.0.1[0]\",\n"
    "                          port 0: any free port)\n"
    "  --level N               server level answered to the query (default 610)\n"
    "  --seconds N             stop after N seconds (default 0: at SIGTERM or SIGINT)\n"
    "  --fault OP:KIND[=VALUE][@N]  a fault of operation OP (query, create, create101,\n"
    "                          create610, send, destroy): status=N, result=N, fault=N,\n"
    "                          noreply or, for query, text=STRING; @N: the Nth call only\n"
    "  --final-status N        status posted after the last buffer (default 0)\n"
    "  --callback-delay-ms N   post each status callback N ms late\n"
    "  --callback-duplicate    post each status callback twice\n"
    "  --callback-none         post no status callback\n"
    "  --callback-timeout-ms N time-out of each status callback call (default 10000)\n"
    "  --callback-info TEXT    a server-information callback before each route status\n"
    "  --noreply-ms N          how long a noreply fault holds its call (default 120000)\n"
    "  --lb ADDR               register every bound endpoint with this location broker\n"
    "  --annotation TEXT       the broker entries' annotation, at most 63 characters\n"
    "                          (default \"Varnel_Warehouse_Proxy\")\n"
    "  --drep N                representation word of replies and callbacks (default the\n"
    "                          local one; 0: big-endian, 0x10 / 0x11: EBCDIC)\n"
    "  --callback-from ADDR    local IPv4 address the status callbacks are posted from\n"
    "  --help                  print this text\n"
    "\n"
    "Numbers are decimal or 0x-prefixed hexadecimal. Once it serves it prints\n"
    "\"WHSIM READY <bound addresses>\" on stdout.\n";

// The first match wins: with send:status=5 ahead of send:status=22@2, call 2 gets 5; in the
// reverse order it gets 22. The pointer refers into faults and holds only until that vector
// changes.
const FaultRule* SimConfig::FaultFor(uint16_t op, uint32_t nth) const {
  for (const FaultRule& r : faults) {
    bool opMatches = r.op == op || (r.op == -1 && (op == kOpCreateV101 || op == kOpCreateV610));
    if (opMatches && (r.nth == 0 || r.nth == nth)) return &r;
  }
  return nullptr;
}

// Cuts @N off the end, then OP at the first colon, then KIND and VALUE at the first equals sign:
// send:status=22@2 gives nth 2, op send, kind status, value 22. *rule may be half filled on
// failure.
bool ParseFaultRule(const std::string& text, FaultRule* rule, std::string* why) {
  *rule = FaultRule();
  std::string s = text;
  // The last @ counts, so query:text=a@b@1 keeps a@b as its text, while query:text=a@b fails
  // because b is no call number.
  size_t at = s.rfind('@');
  if (at != std::string::npos) {
    // Zero is refused because nth 0 already means every call.
    if (!ParseU32(s.substr(at + 1), &rule->nth) || rule->nth == 0) {
      *why = "bad call number in fault \"" + text + "\"";
      return false;
    }
    s.resize(at);
  }
  size_t colon = s.find(':');
  if (colon == std::string::npos || !OpFromName(s.substr(0, colon), &rule->op)) {
    *why = "fault \"" + text + "\" names no operation (query, create, create101, create610, "
           "send, destroy)";
    return false;
  }
  std::string kind = s.substr(colon + 1);
  std::string value;
  size_t eq = kind.find('=');
  if (eq != std::string::npos) {
    value = kind.substr(eq + 1);
    kind.resize(eq);
  }
  if (kind == "noreply" && eq == std::string::npos) {
    rule->kind = FaultKind::kNoReply;
    return true;
  }
  if (kind == "text" && eq != std::string::npos) {
    if (rule->op != kOpQueryServerInfo) {
      *why = "a reply text fault applies to query only";
      return false;
    }
    rule->kind = FaultKind::kText;
    rule->text = value;
    return true;
  }
  if (kind == "status") {
    rule->kind = FaultKind::kStatus;
  } else if (kind == "result") {
    rule->kind = FaultKind::kResult;
  } else if (kind == "fault") {
    rule->kind = FaultKind::kFault;
  } else {
    *why = "unknown fault kind in \"" + text + "\"";
    return false;
  }
  // A missing value is an empty string here, which ParseU32 refuses, so send:status and
  // send:status=0 give the same message.
  if (!ParseU32(value, &rule->value) || rule->value == 0) {
    *why = "fault \"" + text + "\" needs a non-zero number";
    return false;
  }
  return true;
}

bool ParseSimConfig(int argc, const char* const* argv, SimConfig* cfg, std::string* why) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves i past the value so that the loop does not read it as an option. The next argument is
    // taken even when it starts with dashes.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        *why = arg + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    auto number = [&](uint32_t* out) {
      std::string v;
      if (!value(&v)) return false;
      if (!ParseU32(v, out)) {
        *why = arg + " needs a number, not \"" + v + "\"";
        return false;
      }
      return true;
    };
    std::string v;
    uint32_t n = 0;
    // Returns before the --db check, so true does not promise a database name: test help first. A
    // bad argument ahead of --help still fails.
    if (arg == "--help" || arg == "-h") {
      cfg->help = true;
      return true;
    } else if (arg == "--db") {
      if (!value(&cfg->db)) return false;
    } else if (arg == "--listen") {
      if (!value(&cfg->listen)) return false;
    } else if (arg == "--level") {
      if (!number(&n)) return false;
      // The limit is that of a signed 16-bit number: 32767 passes, 32768 does not.
      if (n > 0x7FFF) {
        *why = "--level must fit 16 bits";
        return false;
      }
      cfg->level = static_cast<int>(n);
    } else if (arg == "--seconds") {
      if (!number(&cfg->seconds)) return false;
    } else if (arg == "--fault") {
      FaultRule rule;
      // Whichever call fails has filled *why. Repeated --fault options add up, whereas a repeated
      // scalar option overwrites.
      if (!value(&v) || !ParseFaultRule(v, &rule, why)) return false;
      cfg->faults.push_back(rule);
    } else if (arg == "--final-status") {
      if (!number(&cfg->finalStatus)) return false;
    } else if (arg == "--callback-delay-ms") {
      if (!number(&cfg->callbackDelayMs)) return false;
    } else if (arg == "--callback-duplicate") {
      cfg->callbackDuplicate = true;
    } else if (arg == "--callback-none") {
      cfg->callbackNone = true;
    } else if (arg == "--callback-info") {
      if (!value(&cfg->callbackInfoText)) return false;
      if (cfg->callbackInfoText.size() > 1024) {
        *why = "--callback-info is at most 1024 characters";
        return false;
      }
      // A separate flag, so that an empty text still asks for the callback.
      cfg->callbackInfo = true;
    } else if (arg == "--callback-from") {
      if (!value(&cfg->callbackFrom)) return false;
      in_addr ip{};
      // Only the numeric dotted form parses, so host names and an ip: prefix fail. The parsed
      // address is dropped and the text kept.
      if (inet_pton(AF_INET, cfg->callbackFrom.c_str(), &ip) != 1) {
        *why = "--callback-from needs a dotted IPv4 address, not \"" + cfg->callbackFrom + "\"";
        return false;
      }
    } else if (arg == "--callback-timeout-ms") {
      if (!number(&cfg->callbackTimeoutMs)) return false;
    } else if (arg == "--noreply-ms") {
      if (!number(&cfg->noReplyMs)) return false;
    } else if (arg == "--drep") {
      if (!number(&cfg->drep)) return false;
      // The two low nibbles are tested apart: 0x11 passes, 0x12 fails on the integer format, 0x21
      // on the character set. Bits 8-15 may hold any value.
      if ((cfg->drep & 0x0F) > 1 || ((cfg->drep >> 4) & 0x0F) > 1 || cfg->drep > 0xFFFF) {
        *why = "--drep: integer format and character set are 0 or 1";
        return false;
      }
    } else if (arg == "--lb") {
      if (!value(&cfg->lb)) return false;
    } else if (arg == "--annotation") {
      if (!value(&cfg->annotation)) return false;
      if (cfg->annotation.size() >= 64) {
        *why = "--annotation is at most 63 characters";
        return false;
      }
    } else {
      *why = "unknown argument \"" + arg + "\"";
      return false;
    }
  }
  // Tested after the loop so that --db may stand anywhere; an empty value counts as absent.
  if (cfg->db.empty()) {
    *why = "--db FILE is required";
    return false;
  }
  return true;
}

}  // namespace whsim
