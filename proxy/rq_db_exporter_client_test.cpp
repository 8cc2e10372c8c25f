// The database exporter client: targets, route parameters, the first server information.
#include "proxy/rq_db_exporter_client.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include "foundation/rq_exporter_parms.h"
#include "hostfw/als1.h"
#include "tests/support/trace_capture.h"

namespace {

// Performs both construction phases, initInstance directly after the constructor. The caller
// deletes the result.
RQDBExporterClient* make(RQExporterParameters* p = nullptr) {
  RQDBExporterClient* x = RQCNEW(RQDBExporterClient, "RQDBExporterClient", p);
  if (x != nullptr) x->initInstance();
  return x;
}

// Uses len alone, so the terminating NUL has to be checked separately.
std::string text(const RPCVarChar* v) { return std::string(v->text, v->len); }

TEST(DBExporterClient, TargetsAreSetOnceFromNonEmptyArguments) {
  RQDBExporterClient* x = make();
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->exportType, RQX_DBExporterClient);
  EXPECT_STREQ(x->serverInfo, "");
  char dsn[] = "DSN1", user[] = "USER1", other[] = "OTHER", empty[] = "", appl[] = "APPL",
       table[] = "TABLE1";
  // Sets the first target, the application and the table; the empty and NULL arguments leave their
  // fields unset for the next call.
  EXPECT_EQ(x->specifyTarget(dsn, empty, nullptr, nullptr, appl, table), RQX_Success);
  EXPECT_STREQ(x->target1, "DSN1");
  EXPECT_EQ(x->target2, nullptr);
  EXPECT_EQ(x->target3, nullptr);
  EXPECT_EQ(x->_objectName, nullptr);
  // Only the gaps are filled: target2 and the object name take the new values, target3 stays NULL
  // because its argument is empty, and the rest keep what the first call gave them.
  EXPECT_EQ(x->specifyTarget(other, user, empty, other, other, other), RQX_Success);
  EXPECT_STREQ(x->target1, "DSN1");
  EXPECT_STREQ(x->target2, "USER1");
  EXPECT_EQ(x->target3, nullptr);
  EXPECT_STREQ(x->_objectName, "OTHER");
  EXPECT_STREQ(x->_applName, "APPL");
  EXPECT_STREQ(x->_tableName, "TABLE1");
  delete x;
}

TEST(DBExporterClient, RouteParametersInOrder) {
  struct Case {
    uint32_t options;
    const char* r6;
  };
  // The option word is sent as a signed decimal, so values with the top bit set come out negative:
  // 0xFFFFFFFF gives "-1", while 0x10200000 stays positive.
  const Case cases[] = {{0, "0"},
                        {0x80000000u, "-2147483648"},
                        {0x10200000u, "270532608"},
                        {0xFFFFFFFFu, "-1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.r6);
    // Declared before the exporter and alive until after its deletion, since the exporter only
    // points to it.
    RQExporterParameters parms;
    parms.optionFlags = c.options;
    RQDBExporterClient* x = make(&parms);
    char dsn[] = "DSN1", user[] = "USER1", appl[] = "APPL", table[] = "TABLE1", obj[] = "OBJ";
    x->specifyTarget(dsn, user, nullptr, obj, appl, table);
    RPCVarChar* r[8] = {};
    ASSERT_EQ(x->buildRouteParameters(&r[0], &r[1], &r[2], &r[3], &r[4], &r[5], &r[6], &r[7]),
              RQX_Success);
    // The unset third target arrives as an empty string, not as a missing parameter, and "APPL"
    // appears nowhere.
    const char* want[8] = {"DSN1", "USER1", "", "TABLE1", "OBJ", c.r6, "", ""};
    for (int i = 0; i < 8; ++i) {
      ASSERT_NE(r[i], nullptr);
      EXPECT_EQ(text(r[i]), want[i]) << "r" << i + 1;
      EXPECT_EQ(r[i]->text[r[i]->len], '\0');
      RQFree(r[i]);
    }
    delete x;
  }
}

TEST(DBExporterClient, RouteParametersStopAtTheFirstFailure) {
  RQDBExporterClient* x = make();
  // A value that is neither NULL nor real storage separates three outcomes: built, set to NULL by
  // the failure, and never touched.
  RPCVarChar* sentinel = reinterpret_cast<RPCVarChar*>(0x10);
  RPCVarChar* r[8];
  for (auto& p : r) p = sentinel;
  rqTestFailMalloc(3, 1);  // r1 to r3 built, r4 fails
  EXPECT_EQ(x->buildRouteParameters(&r[0], &r[1], &r[2], &r[3], &r[4], &r[5], &r[6], &r[7]),
            RQX_NoMemory);
  // Allocation is restored before the checks, so that only the call under test meets the failure.
  rqTestFailMalloc(0, 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(r[i], sentinel);
    // No targets were set, so these are empty strings, yet each has storage of its own that the
    // caller must free even though the call failed.
    EXPECT_EQ(r[i]->len, 0u);
    RQFree(r[i]);
  }
  // The parameter that failed is set to NULL; the ones after it keep the sentinel because the loop
  // stopped.
  EXPECT_EQ(r[3], nullptr);
  for (int i = 4; i < 8; ++i) EXPECT_EQ(r[i], sentinel);
  delete x;
}

TEST(DBExporterClient, OnlyTheFirstServerInformationIsKept) {
  TraceCapture trace;
  RQDBExporterClient* x = make();
  char first[] = "FIRST", second[] = "SECOND";
  // Without the text bit the first callback keeps no text but still counts.
  EXPECT_EQ(x->postServerInfo(0x1, 0, 0, 0, 0, 0, 0, first), RQX_Success);
  EXPECT_STREQ(x->serverInfo, "");
  EXPECT_NE(x->flags.load() & ZWX_EXPFLAG_SERVERINFO, 0u);
  // This one does carry the text bit, but the first callback has used up the single chance, so its
  // text is dropped and one message is traced.
  EXPECT_EQ(x->postServerInfo(ZWX_INFO_SERVERTEXT, 0, 0, 0, 0, 0, 0, second), RQX_Success);
  EXPECT_STREQ(x->serverInfo, "");
  EXPECT_EQ(trace.count("Server Info already posted for 0x"), 1u);
  delete x;

  // A fresh exporter is needed because the flag bit is never cleared on the old one.
  x = make();
  // 19 letters, of which the last three are cut.
  char longText[] = "ABCDEFGHIJKLMNOPQRS";
  x->postServerInfo(ZWX_INFO_SERVERTEXT, 0, 0, 0, 0, 0, 0, longText);
  EXPECT_STREQ(x->serverInfo, "ABCDEFGHIJKLMNOP");  // 16 characters
  delete x;
}

TEST(DBExporterClient, TwoThreadsPostingAtOnceKeepExactlyOne) {
  TraceCapture trace;
  const int rounds = 200;
  for (int i = 0; i < rounds; ++i) {
    RQDBExporterClient* x = make();
    // Each thread raises the count and spins until it reaches 2, so that both calls start as close
    // together as possible.
    std::atomic<int> ready{0};
    // Each text repeats a single letter, so a buffer written by both threads would match neither.
    char a[] = "AAAAAAAAAAAAAAAA", b[] = "BBBBBBBBBBBBBBBB";
    auto post = [&](char* t) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      x->postServerInfo(ZWX_INFO_SERVERTEXT, 0, 0, 0, 0, 0, 0, t);
    };
    std::thread t1(post, a), t2(post, b);
    t1.join();
    t2.join();
    std::string kept = x->serverInfo;
    EXPECT_TRUE(kept == a || kept == b) << kept;
    delete x;
  }
  // Every round has one winner and one loser, and only the loser traces: 200 rounds give 200
  // messages.
  EXPECT_EQ(trace.count("Server Info already posted"), size_t(rounds));
}

TEST(DBExporterClient, DestructionReleasesTheCallbackAliasFirst) {
  RQDBExporterClient* x = make();
  char t[] = "T";
  // Fills all the owned strings, so the destructor has storage to free after it releases the
  // alias.
  x->specifyTarget(t, t, t, t, t, t);
  int rc = 0;
  uint32_t alias = ALS1_ReserveAlias(x, &rc);
  x->clientRequestHandle = alias;
  delete x;
  // The alias must no longer lead to the deleted exporter.
  EXPECT_EQ(ALS1_ConvertAlias(alias, &rc), nullptr);
}

}  // namespace
