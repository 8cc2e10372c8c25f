/*
 * Pins down the numeric values and names of the status codes, the severity names, and the life of
 * the client error sink. The translation tests compare against lists written out here by hand, so
 * a renumbered or renamed enumerator shows up as a failure. The sink tests use process-wide state:
 * one creates and destroys the sink from several threads, and the other provokes a failed creation
 * in a child process.
 */
#include "foundation/dravos.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace {

struct NameCase {
  int value;
  const char* text;
};

// Numbers and texts are literals rather than enumerators, so the list does not follow a change in
// the status header. The numbering has gaps, for example between 58 and 60.
const NameCase kNamed[] = {
    {0, "RQX_Success"}, {1, "RQX_InvalidParameter"}, {2, "RQX_InvalidOutputFormat"},
    {3, "RQX_NoMemory"}, {4, "RQX_InternalError"}, {5, "RQX_LogonFailed"},
    {6, "RQX_InvalidUserid"}, {7, "RQX_InvalidPassword"}, {8, "RQX_ConnectionFailed"},
    {9, "RQX_TargetTypeUndetectable"}, {10, "RQX_EmailSendFailed"},
    {11, "RQX_InvalidRecipType"}, {12, "RQX_SMTPError"}, {13, "RQX_OLEInitializationFailed"},
    {14, "RQX_InvalidInitCall"}, {15, "RQX_SessionStartupFailed"},
    {16, "RQX_HQSConnectFailed"}, {17, "RQX_DSError"}, {18, "RQX_EndOfData"},
    {19, "RQX_InvalidDataType"}, {20, "RQX_ODBCError"}, {21, "RQX_TableNotFound"},
    {22, "RQX_ParmDataLengthError"}, {23, "RQX_InvalidParameterFormat"},
    {24, "RQX_InvalidExportType"}, {25, "RQX_MetafileFormatError"},
    {26, "RQX_MetafileNotfound"}, {27, "RQX_MetafileIOError"}, {28, "RQX_MetafileCloseError"},
    {29, "RQX_HistoryIOError"}, {30, "RQX_HistoryFileNotfound"}, {31, "RQX_HistoryCloseError"},
    {32, "RQX_SocketIOError"}, {33, "RQX_GetHostnameError"}, {34, "RQX_SMTPConnectError"},
    {35, "RQX_GetHostByNameError"}, {36, "RQX_GetServByNameError"}, {37, "RQX_SocketError"},
    {38, "RQX_SocketServerResponseError"}, {39, "RQX_ColumnsNotBound"},
    {40, "RQX_ColumnsAlreadyBound"}, {41, "RQX_NotExporterMessage"},
    {42, "RQX_InvalidSocketBufferLength"}, {43, "RQX_SocketBufferOverflow"},
    {44, "RQX_MessageParseError"}, {45, "RQX_SchemaFormatError"}, {46, "RQX_OLEError"},
    {47, "RQX_RequestRouted"}, {48, "RQX_NoListenTask"}, {49, "RQX_RPCError"},
    {50, "RQX_SpreadsheetNotFound"}, {51, "RQX_IncompatibleSpreadsheet"},
    {52, "RQX_NoObjectResolution"}, {53, "RQX_ServerDied"}, {54, "RQX_PDSLoadError"},
    {55, "RQX_PDSNotAvailable"}, {56, "RQX_RPCRequestHandleError"},
    {57, "RQX_PropertyNotFound"}, {58, "RQX_NoProperties"}, {60, "RQX_InitJVMError"},
    {61, "RQX_JavaError"}, {62, "RQX_JDBCError"}, {73, "RQX_WarehouseProxyNotRegistered"},
    {75, "RQX_InitializationFailed"}, {81, "RQX_CreateJavaVMFailed"},
    {216, "RQX_ServerTimeout"}, {217, "RQX_ServerTimeout_BeforeCommit"}, {219, "RQX_DBError"},
    {220, "RQX_SampleCommitError"}, {221, "RQX_SampleLogStatusError"},
};

TEST(Dravos, EveryNamedStatusHasItsName) {
  // The same count as the static_assert beside the translation table; with the loop below it shows
  // that both lists hold the same entries.
  EXPECT_EQ(sizeof kNamed / sizeof kNamed[0], 70u);
  for (const NameCase& c : kNamed)
    EXPECT_STREQ(Dravos::translateErrorCode(static_cast<RQX_Status>(c.value)), c.text)
        << c.value;
}

TEST(Dravos, EveryOtherValueIsUnknown) {
  // Collected so that the sweep below can tell which values must have a name.
  std::set<int> named;
  for (const NameCase& c : kNamed) named.insert(c.value);
  // The unnamed enumerators, the edges and a sweep of the whole range in use.
  for (int v : {-1, -2147483647 - 1, 59, 66, 67, 68, 70, 72, 74, 79, 84, 87, 88, 89, 90, 91, 92,
                93, 94, 95, 96, 100, 101, 102, 200, 222, 226, 227, 2147483647})
    EXPECT_STREQ(Dravos::translateErrorCode(static_cast<RQX_Status>(v)), "UNKNOWN") << v;
  // Runs over 305 values, from -5 to 299, and skips the 70 named ones, which leaves 235 that must
  // be unknown.
  for (int v = -5; v < 300; ++v) {
    if (named.count(v) != 0) continue;
    EXPECT_STREQ(Dravos::translateErrorCode(static_cast<RQX_Status>(v)), "UNKNOWN") << v;
  }
}

// These enumerators exist but have no entry in the translation table. Giving one a name means
// moving it from here to kNamed.
TEST(Dravos, UnnamedEnumeratorValues) {
  const std::pair<RQX_Status, int> cases[] = {
      {RQX_FlagNotSet, 59},           {RQX_ConfigIOError, 66},
      {RQX_ConfigRecordNotFound, 67}, {RQX_RowSkipped, 68},
      {RQX_ConfigOpenError, 70},      {RQX_ExportLimitReached, 72},
      {RQX_LookupError, 74},          {RQX_NotConnected, 79},
      {RQX_CompressionUnsupported, 84}, {RQX_CallbackRegistrationFailed, 87},
      {RQX_NotifyProtocolMismatch, 88}, {RQX_NoDataFound, 89},
      {RQX_NotFound, 90},             {RQX_NoTableName, 91},
      {RQX_ObjectNameReplaced, 92},   {RQX_SaveHistoryFailed, 93},
      {RQX_DeleteHistoryFailed, 94},  {RQX_SaveMetafileFailed, 95},
      {RQX_DeleteMetafileFailed, 96}, {RQX_ExportInProgress, 100},
      {RQX_NoRowsExported, 101},      {RQX_ClientShutdown, 102},
      {RQX_TranslationError, 200},    {RQX_RenameDisabled, 226},
      {RQX_HistSizeExceeded, 227},
  };
  for (const auto& c : cases) {
    // Checks the number separately, because the translation gives the same answer for each of them
    // and would not reveal a changed value.
    EXPECT_EQ(static_cast<int>(c.first), c.second);
    EXPECT_STREQ(Dravos::translateErrorCode(c.first), "UNKNOWN") << c.second;
  }
}

TEST(Dravos, SeverityNames) {
  // Indexed by severity: 0 and 6 lie just outside the valid range of 1 to 5 and test both of its
  // edges.
  const char* want[] = {"UNKNOWN",      "RQX_Informational", "RQX_Warning", "RQX_Error",
                        "RQX_Critical", "RQX_Fatal",         "UNKNOWN"};
  for (int s = 0; s <= 6; ++s)
    EXPECT_STREQ(Dravos::translateSeverityCode(static_cast<RQX_Severity>(s)), want[s]) << s;
  EXPECT_STREQ(Dravos::translateSeverityCode(static_cast<RQX_Severity>(-1)), "UNKNOWN");
}

TEST(Dravos, ClientSinkCreatedOnceForConcurrentCallers) {
  std::vector<std::thread> ts;
  // Sized before the threads start, so each thread writes its own element and no vector is
  // reallocated meanwhile; no lock is needed.
  std::vector<Dravos*> seen(8, nullptr);
  // Starts with a value other than success, so a thread that stored nothing would be noticed.
  std::vector<RQX_Status> st(8, RQX_InternalError);
  // The index is captured by value because the loop changes it while earlier threads may still be
  // running.
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      st[i] = initDravosCl();
      seen[i] = TheDravos.get();
    });
  // The joins must come before the checks: they make the threads' writes visible here.
  for (auto& t : ts) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(st[i], RQX_Success);
    // Equal pointers show that all eight callers got the same object.
    EXPECT_EQ(seen[i], seen[0]);
  }
  ASSERT_NE(seen[0], nullptr);
  // Passes null for several texts, which the client sink accepts because it reads none of its
  // arguments.
  EXPECT_EQ(TheDravos->addLastError(RQX_RPCError, RQX_Critical, 0, "n", "a", "t", "o", 0,
                                    nullptr, 0, "f", "g", 1, nullptr, nullptr),
            RQX_Success);
  EXPECT_EQ(termDravosCl(), RQX_Success);
  EXPECT_EQ(TheDravos, nullptr);
  // With the pointer already null, a second termination has nothing to delete and still reports
  // success.
  EXPECT_EQ(termDravosCl(), RQX_Success);
}

// In a child of its own so that the once-gate starts open.
TEST(DravosDeathTest, CreationFailureGivesNoMemory) {
  // This style starts the test program anew for the child, so a sink created by another test in
  // the parent has no effect on it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 7 stands for success because 0 or 1 could also come from an ordinary end of the
  // process.
  EXPECT_EXIT(
      {
        rqTestFailMalloc(0, 1);
        bool ok = initDravosCl() == RQX_NoMemory && TheDravos == nullptr;
        ok = ok && initDravosCl() == RQX_NoMemory;  // the gate stays closed
        exit(ok ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
