/*
 * Pins down what callers can rely on from the do-nothing platform services: success codes, a null
 * TheEventLog, registry outputs left alone, and a build record whose counts match its
 * null-terminated arrays.
 */
#include "foundation/rq_stubs.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

TEST(PlatformStubs, EventLogDoesNothing) {
  EXPECT_EQ(initEventLog(), EVTLOG_SUCCESS);
  // The second call comes after the once routine has already run and must return the same status.
  EXPECT_EQ(initEventLog(), EVTLOG_SUCCESS);
  EXPECT_EQ(TheEventLog, nullptr);
  RQEventLog log("zwx");
  EXPECT_EQ(log.setupEnvironment("a", "b", "c"), EVTLOG_SUCCESS);
  EXPECT_EQ(log.reportEvent(1, EVTLOG_ERROR, 2, "x", "y"), EVTLOG_SUCCESS);
  EXPECT_EQ(log.formatReportEvent(1, EVTLOG_WARNING, "%s", "x"), EVTLOG_SUCCESS);
  EXPECT_EQ(termEventLog(), EVTLOG_SUCCESS);
  EXPECT_EQ(TheEventLog, nullptr);
}

TEST(PlatformStubs, RegistryFindsNothing) {
  Registry r(nullptr, "key", 0, nullptr);
  // Both outputs start with recognisable values, so a write by queryValue would show.
  char value[8] = "keep";
  long length = 5;
  EXPECT_EQ(r.queryValue("name", value, &length), ODBCINST_NOT_FOUND);
  EXPECT_EQ(r.queryValue("name", value, &length, nullptr), ODBCINST_NOT_FOUND);
  EXPECT_STREQ(value, "keep");
  EXPECT_EQ(length, 5);
  EXPECT_EQ(r.createKey(nullptr, "k", nullptr), ODBCINST_SUCCESS);
  EXPECT_EQ(r.setValue("n", "v", 1), ODBCINST_SUCCESS);
  EXPECT_EQ(r.setLongValue("n", 7), ODBCINST_SUCCESS);
}

TEST(PlatformStubs, BuildRecordHasItsCountsAndTerminators) {
  values_list* v = nullptr;
  rqbld00(&v);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->infoCount, 18);
  EXPECT_EQ(v->commentCount, 7);
  for (int i = 0; i < v->infoCount; ++i) EXPECT_NE(v->info[i], nullptr) << i;
  for (int i = 0; i < v->commentCount; ++i) EXPECT_NE(v->comments[i], nullptr) << i;
  // The entry just past each count is the closing null.
  EXPECT_EQ(v->info[18], nullptr);
  EXPECT_EQ(v->comments[7], nullptr);
  EXPECT_STREQ(v->info[0], __DATE__);
  EXPECT_STREQ(v->info[3], "");
  EXPECT_STREQ(v->info[4], v->info[5]);
  rqbld00(nullptr);  // harmless
}

}  // namespace
