/*
 * Tests the command-line parser in process and runs the built simulator once for --help. Tables
 * cover fault texts and bad command lines, and one full parse feeds FaultFor so that parsing and
 * lookup are checked together. WHSIM_BINARY must be a string literal, since it is joined to the
 * arguments at compile time.
 */
#include "sim_config.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "export_records.h"

namespace whsim {
namespace {

TEST(SimConfig, FaultRules) {
  struct Case {
    const char* text;
    bool ok;
    int op;
    FaultKind kind;
    uint32_t value;
    uint32_t nth;
  };
  // Where ok is false the last four columns are fillers, because the loop moves on before
  // comparing them. A plain create expects op -1.
  const Case cases[] = {
      {"send:status=219", true, kOpSendData, FaultKind::kStatus, 219, 0},
      {"create:fault=0x1C000007@2", true, -1, FaultKind::kFault, 0x1C000007, 2},
      {"create610:result=5", true, kOpCreateV610, FaultKind::kResult, 5, 0},
      {"destroy:noreply@1", true, kOpDestroy, FaultKind::kNoReply, 0, 1},
      {"query:text=WPROXY", true, kOpQueryServerInfo, FaultKind::kText, 0, 0},
      {"send:text=X", false, 0, FaultKind::kStatus, 0, 0},
      {"send:status=0", false, 0, FaultKind::kStatus, 0, 0},
      {"send:status=-1", false, 0, FaultKind::kStatus, 0, 0},
      {"send:status=12abc", false, 0, FaultKind::kStatus, 0, 0},
      {"send:status=0x100000000", false, 0, FaultKind::kStatus, 0, 0},
      {"send:explode", false, 0, FaultKind::kStatus, 0, 0},
      {"bogus:status=1", false, 0, FaultKind::kStatus, 0, 0},
      {"send:status=1@0", false, 0, FaultKind::kStatus, 0, 0},
      {"status=1", false, 0, FaultKind::kStatus, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FaultRule r;
    std::string why;
    ASSERT_EQ(ParseFaultRule(c.text, &r, &why), c.ok) << why;
    if (!c.ok) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(r.op, c.op);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.nth, c.nth);
  }
}

TEST(SimConfig, FaultForMatchesOperationAndCall) {
  const char* argv[] = {"zwx_whsim", "--db", "x.db", "--fault", "send:status=22@2",
                        "--fault", "create:status=219", "--level", "101"};
  SimConfig cfg;
  std::string why;
  ASSERT_TRUE(ParseSimConfig(9, argv, &cfg, &why)) << why;
  EXPECT_EQ(cfg.level, 101);
  // The @2 rule hits call 2 alone; the create rule has no @N, so it matches calls 1 and 7 of the
  // two create operations below.
  EXPECT_EQ(cfg.FaultFor(kOpSendData, 1), nullptr);
  ASSERT_NE(cfg.FaultFor(kOpSendData, 2), nullptr);
  EXPECT_EQ(cfg.FaultFor(kOpSendData, 2)->value, 22u);
  EXPECT_EQ(cfg.FaultFor(kOpSendData, 3), nullptr);
  EXPECT_NE(cfg.FaultFor(kOpCreateV101, 1), nullptr);
  EXPECT_NE(cfg.FaultFor(kOpCreateV610, 7), nullptr);
  EXPECT_EQ(cfg.FaultFor(kOpDestroy, 1), nullptr);
}

TEST(SimConfig, BadCommandLines) {
  // One character over the limit of 63. The string must outlive lines, which holds only its c_str
  // pointer.
  std::string longAnnotation(64, 'a');
  std::vector<std::vector<const char*>> lines = {
      {"zwx_whsim"},
      {"zwx_whsim", "--db"},
      {"zwx_whsim", "--db", "x", "--level", "ten"},
      {"zwx_whsim", "--db", "x", "--level", "70000"},
      {"zwx_whsim", "--db", "x", "--unknown"},
      {"zwx_whsim", "--db", "x", "--drep", "0x22"},
      {"zwx_whsim", "--db", "x", "--annotation", longAnnotation.c_str()},
      {"zwx_whsim", "--db", "x", "--callback-from", "localhost"},
      {"zwx_whsim", "--db", "x", "--callback-from", "ip:127.0.0.2"},
  };
  for (const auto& l : lines) {
    // A new config for each line, so that a --db from one line cannot hide its absence in another.
    SimConfig cfg;
    std::string why;
    EXPECT_FALSE(ParseSimConfig(static_cast<int>(l.size()), l.data(), &cfg, &why));
    EXPECT_FALSE(why.empty());
  }
}

TEST(SimConfig, HelpPrintsTheUsageAndStartsNothing) {
  // --unknown would fail the parse if it were reached, so success shows that --help ends it, and
  // without needing --db.
  const char* argv[] = {"zwx_whsim", "--help", "--unknown"};
  SimConfig cfg;
  std::string why;
  ASSERT_TRUE(ParseSimConfig(3, argv, &cfg, &why)) << why;
  EXPECT_TRUE(cfg.help);

  // Standard output only, exit 0, no database named and none made.
  FILE* p = popen(WHSIM_BINARY " --help 2>/dev/null", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose returns a wait status, so the exit code is meaningful only once WIFEXITED holds.
  int rc = pclose(p);
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 0);
  // Searching back from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(out.rfind("usage: zwx_whsim --db FILE", 0), 0u) << out;
  for (const char* opt : {"--callback-timeout-ms N", "--noreply-ms N", "--annotation TEXT",
                          "--callback-from ADDR", "--fault OP:KIND"})
    EXPECT_NE(out.find(opt), std::string::npos) << opt;
  // The usage text itself contains WHSIM READY before a placeholder, hence the search for the form
  // with an ip: address.
  EXPECT_EQ(out.find("WHSIM READY ip:"), std::string::npos);
}

}  // namespace
}  // namespace whsim
