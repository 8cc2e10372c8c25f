#include "foundation/rq_exporter_parms.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/trace_capture.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries entriesOf(const RQExporterParameters& p) {
  Entries e;
  for (int i = 0; i < p.count; ++i)
    e.emplace_back(p.keywordList[i] ? p.keywordList[i] : "<null>",
                   p.valueList[i] ? p.valueList[i] : "<null>");
  return e;
}

struct ParmCase {
  const char* text;
  RQX_Status status;
  Entries entries;
  uint32_t bits;
};

const std::string kLong63 = "TRIGGER(" + std::string(70, 'v') + ")";

class ParseWarehouseParms : public ::testing::TestWithParam<ParmCase> {};

TEST_P(ParseWarehouseParms, GivesEntriesAndOptionBits) {
  const ParmCase& c = GetParam();
  RQExporterParameters* p = RQCNEW(RQExporterParameters, "RQExporterParameters");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->parseWarehouseParms(c.text), c.status) << c.text;
  if (c.status == RQX_Success) {
    EXPECT_EQ(entriesOf(*p), c.entries) << c.text;
  }
  EXPECT_EQ(p->optionFlags, c.bits) << c.text;
  delete p;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseWarehouseParms,
    ::testing::Values(
        ParmCase{"TRIGGER(5),P1(Y),RETAIN(48)", RQX_Success,
                 {{"TRIGGER", "5"}, {"P1", "Y"}, {"RETAIN", "48"}}, ZWX_PARM_P1},
        // Without the exact-case marker the string is ignored.
        ParmCase{"P1(Y)", RQX_Success, {}, 0},
        ParmCase{"trigger(5),P1(Y)", RQX_Success, {}, 0},
        ParmCase{"", RQX_Success, {}, 0},
        ParmCase{"TRIGGER( 5 ), p1( yes )", RQX_Success, {{"TRIGGER", "5"}, {"P1", "yes"}},
                 ZWX_PARM_P1},
        ParmCase{"TRIGGER(1),P2(no)", RQX_Success, {{"TRIGGER", "1"}, {"P2", "no"}}, 0},
        ParmCase{"TRIGGER(1),X(a,b),P1(Y)", RQX_Success,
                 {{"TRIGGER", "1"}, {"X", "a,b"}, {"B),P1", "Y"}}, 0},
        ParmCase{"TRIGGER(1),X(a(b)),P1(Y)", RQX_Success,
                 {{"TRIGGER", "1"}, {"X", "a(b"}, {"P1", "Y"}, {"P1", "Y"}}, ZWX_PARM_P1},
        ParmCase{"TRIGGER(),P1(Y)", RQX_Success, {{"TRIGGER", ",P1(Y"}, {"P1", "Y"}},
                 ZWX_PARM_P1},
        ParmCase{"TRIGGER()", RQX_InvalidParameterFormat, {}, 0},
        ParmCase{"TRIGGER(1),P8(y)", RQX_Success, {{"TRIGGER", "1"}, {"P8", "y"}},
                 ZWX_PARM_P8},
        ParmCase{"TRIGGER(1),P2(Y),P3(yes),P4(Y),P5(Y),P6(y),P7(Y)", RQX_Success,
                 {{"TRIGGER", "1"},
                  {"P2", "Y"},
                  {"P3", "yes"},
                  {"P4", "Y"},
                  {"P5", "Y"},
                  {"P6", "y"},
                  {"P7", "Y"}},
                 ZWX_PARM_P2 | ZWX_PARM_P3 | ZWX_PARM_P4 | ZWX_PARM_P5 | ZWX_PARM_P6 |
                     ZWX_PARM_P7},
        // A failing later item stops the parse: no bit is set even though P1 came first.
        ParmCase{"TRIGGER(1),P1(Y),BAD()", RQX_InvalidParameterFormat, {}, 0},
        // The item is seen through 63 characters: the value is cut and has no ')'.
        ParmCase{kLong63.c_str(), RQX_Success, {{"TRIGGER", std::string(55, 'v')}}, 0}));

TEST(RQExporterParameters, NullStringIsNoFailure) {
  RQExporterParameters p;
  EXPECT_EQ(p.parseWarehouseParms(nullptr), RQX_Success);
  EXPECT_EQ(p.count, 0);
  EXPECT_EQ(p.locateParameter("P1"), nullptr);
}

TEST(RQExporterParameters, MalformedItemTracesTwiceAndKeepsLaterEntriesEmpty) {
  TraceCapture cap("*=0x80");
  RQExporterParameters p;
  EXPECT_EQ(p.parseWarehouseParms("TRIGGER(1),P1(Y),BAD()"), RQX_InvalidParameterFormat);
  EXPECT_TRUE(cap.contains("parseParm  failed to tokenize:BAD()"));
  EXPECT_TRUE(cap.contains("Historical warehousing will not operate properly!"));
  ASSERT_EQ(p.count, 3);
  EXPECT_STREQ(p.keywordList[1], "P1");
  EXPECT_EQ(p.keywordList[2], nullptr);
  EXPECT_EQ(p.optionFlags, 0u);
}

TEST(RQExporterParameters, StateTraceShowsTheString) {
  TraceCapture cap("*=0x10");
  RQExporterParameters p;
  EXPECT_EQ(p.parseWarehouseParms("TRIGGER(5)"), RQX_Success);
  EXPECT_TRUE(cap.contains("Warehouse Parms\n\"TRIGGER(5)\""));
}

TEST(RQExporterParameters, LocateIsCaseSensitiveAndMarksTheEntry) {
  RQExporterParameters p;
  ASSERT_EQ(p.parseWarehouseParms("TRIGGER(5),RETAIN(48),RETAIN(12)"), RQX_Success);
  EXPECT_EQ(p.locateParameter("retain"), nullptr);
  EXPECT_EQ(p.keywordFlags[1] & ZWX_KEYWORD_LOCATED, 0u);
  char* v = p.locateParameter("RETAIN");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "48");
  EXPECT_EQ(p.keywordFlags[1] & ZWX_KEYWORD_LOCATED, ZWX_KEYWORD_LOCATED);
  EXPECT_EQ(p.keywordFlags[2] & ZWX_KEYWORD_LOCATED, 0u);
  EXPECT_EQ(p.countParameters("RETAIN"), 2);
  EXPECT_EQ(p.countParameters("P1"), 0);
}

TEST(RQExporterParameters, RepeatedLastItemCountsTwice) {
  RQExporterParameters p;
  ASSERT_EQ(p.parseWarehouseParms("TRIGGER(1),X(a(b)),P1(Y)"), RQX_Success);
  EXPECT_EQ(p.countParameters("P1"), 2);
}

TEST(RQExporterParameters, StackParametersCollectsValuesInOrder) {
  RQExporterParameters p;
  ASSERT_EQ(p.parseWarehouseParms("TRIGGER(1),A(x),B(y),A(z)"), RQX_Success);
  int n = 0;
  char** stack = p.stackParameters("A", &n);
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(n, 2);
  EXPECT_STREQ(stack[0], "x");
  EXPECT_STREQ(stack[1], "z");
  RQFree(stack);

  n = 1;  // a given count caps the array
  stack = p.stackParameters("A", &n);
  ASSERT_NE(stack, nullptr);
  EXPECT_STREQ(stack[0], "x");
  RQFree(stack);

  n = 0;
  EXPECT_EQ(p.stackParameters("C", &n), nullptr);
  EXPECT_EQ(n, 0);
}

TEST(RQExporterParameters, ParseTokenTable) {
  struct {
    const char* token;
    RQX_Status status;
    const char* keyword;
    const char* value;
  } cases[] = {
      {"retain=24", RQX_Success, "RETAIN", "24"},
      {"a=b=c", RQX_Success, "A", "b=c"},
      {"==p1=Y", RQX_Success, "P1", "Y"},
      {"abc", RQX_InvalidParameterFormat, nullptr, nullptr},
      {"a=", RQX_InvalidParameterFormat, nullptr, nullptr},
      {"", RQX_InvalidParameterFormat, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    RQExporterParameters p;
    std::string buf = c.token;
    char* kw = nullptr;
    char* val = nullptr;
    EXPECT_EQ(p.parseToken(&buf[0], &kw, &val), c.status) << c.token;
    if (c.status == RQX_Success) {
      EXPECT_STREQ(kw, c.keyword);
      EXPECT_STREQ(val, c.value);
    }
    RQFree(kw);
    RQFree(val);
  }
}

TEST(RQExporterParameters, CommandLineTypesAndSources) {
  struct {
    const char* kind;
    RQX_Status status;
    int type;
    int source;
  } cases[] = {
      {"dbc", RQX_Success, RQX_DBExporterClient, RQX_DefaultSource},
      {"Excel", RQX_Success, RQX_SpreadsheetExporter, RQX_DefaultSource},
      {"MAIL", RQX_Success, RQX_EmailExporter, RQX_DefaultSource},
      {"email", RQX_Success, RQX_EmailExporter, RQX_DefaultSource},
      {"server", RQX_Success, RQX_ServerExporter, RQX_ServerSource},
      {"POP3", RQX_Success, RQX_DBExporterClient, RQX_POP3Source},
      {"fax", RQX_InvalidExportType, 0, RQX_DefaultSource},
  };
  for (const auto& c : cases) {
    RQExporterParameters p;
    std::string prog = "zwxprog", kind = c.kind, t1 = "retain=24", t2 = "x=y";
    char* argv[] = {&prog[0], &kind[0], &t1[0], &t2[0], nullptr};
    RQX_ExportType type = RQX_EmailExporter;
    RQX_ExportSource source = RQX_ServerSource;
    EXPECT_EQ(p.parseCommandLineParms(4, argv, &type, &source), c.status) << c.kind;
    EXPECT_EQ(static_cast<int>(type), c.type) << c.kind;
    EXPECT_EQ(static_cast<int>(source), c.source) << c.kind;
    EXPECT_STREQ(p.programName, "zwxprog");
    if (c.status == RQX_Success) {
      EXPECT_EQ(entriesOf(p), (Entries{{"RETAIN", "24"}, {"X", "y"}}));
    }
  }
}

TEST(RQExporterParameters, CommandLineStopsAtFirstBadToken) {
  RQExporterParameters p;
  std::string prog = "p", kind = "DBC", t1 = "a=1", t2 = "oops", t3 = "b=2";
  char* argv[] = {&prog[0], &kind[0], &t1[0], &t2[0], &t3[0], nullptr};
  RQX_ExportType type;
  RQX_ExportSource source;
  EXPECT_EQ(p.parseCommandLineParms(5, argv, &type, &source), RQX_InvalidParameterFormat);
  ASSERT_EQ(p.count, 3);
  EXPECT_STREQ(p.keywordList[0], "A");
  EXPECT_EQ(p.keywordList[1], nullptr);
  EXPECT_EQ(p.keywordList[2], nullptr);
}

TEST(RQExporterParameters, CommandLineWithOneArgumentOnlyNamesTheProgram) {
  RQExporterParameters p;
  std::string prog = "only";
  char* argv[] = {&prog[0], nullptr};
  RQX_ExportType type = RQX_DBExporterClient;
  RQX_ExportSource source = RQX_POP3Source;
  EXPECT_EQ(p.parseCommandLineParms(1, argv, &type, &source), RQX_Success);
  EXPECT_EQ(static_cast<int>(type), 0);
  EXPECT_EQ(source, RQX_DefaultSource);
  EXPECT_STREQ(p.programName, "only");
  EXPECT_EQ(p.count, 0);
}

// Every allocation of a parse is failed in turn: the result is RQX_NoMemory, never a crash,
// and the object can still be destroyed.
TEST(RQExporterParameters, ExhaustedStorageGivesNoMemory) {
  const char* text = "TRIGGER(5),P1(Y),RETAIN(48)";
  // 3 arrays + 2 copies per item.
  const int allocations = 3 + 2 * 3;
  for (int skip = 0; skip < allocations; ++skip) {
    RQExporterParameters* p = RQCNEW(RQExporterParameters, "RQExporterParameters");
    ASSERT_NE(p, nullptr);
    rqTestFailMalloc(skip, 1);
    EXPECT_EQ(p->parseWarehouseParms(text), RQX_NoMemory) << "skip " << skip;
    rqTestFailMalloc(0, 0);
    EXPECT_EQ(p->optionFlags, 0u);
    if (skip < 3) {
      EXPECT_EQ(p->count, 0) << "skip " << skip;
    }
    delete p;
  }
  rqTestFailMalloc(0, 1);
  EXPECT_EQ(RQCNEW(RQExporterParameters, "RQExporterParameters"), nullptr);
  rqTestFailMalloc(0, 0);
}

}  // namespace
