// Export requests against the in-process fake proxy: the create operation by server level,
// what each create carries, the level-101 names, the alias of each request and its end.
#include "proxy/rq_data_exporter_client.h"

#include <gtest/gtest.h>

#include "hostfw/als1.h"
#include "tests/support/fake_proxy.h"
#include "tests/support/trace_capture.h"

namespace {

using ftest::FakeProxy;
using ftest::FakeSource;

// Runs whole exports through routeExportRequest and checks what the fake proxy recorded. The tests
// set proxy().level where it matters before exporting, because the exporter chooses its create
// operation from the level it learns on connecting. Tests that go through several cases call
// TearDown and SetUp by hand, so that each case starts with empty recordings and a fresh
// connection. The refusals are checked from both sides: the status returned and the absence of a
// recorded create.
class RequestTest : public ftest::FakeProxyTest {};

// Keeps the order in which the strings were sent, so a whole request can be compared with one
// list. The trailing string is held apart in c.last and is not included.
std::vector<std::string> texts(const whsim::CreateRequest& c) {
  std::vector<std::string> out;
  for (const whsim::VarChar& v : c.strings) out.push_back(v.text);
  return out;
}

TEST_F(RequestTest, TheServerLevelChoosesTheCreateOperation) {
  struct Case {
    int level;
    int op;  // 0: refused before any create
  };
  // Operation 5 is the V610 create and 4 the V101 one. The refused levels sit right beside the
  // accepted ones: 609 below 610, and 100 and 102 around 101.
  for (Case c : std::vector<Case>{{610, 5}, {700, 5}, {101, 4}, {100, 0}, {102, 0}, {609, 0}}) {
    SCOPED_TRACE(c.level);
    // The fixture is already set up when the body starts, so each case tears down first; the last
    // SetUp is matched by the fixture's own TearDown.
    TearDown();
    SetUp();
    proxy().level = c.level;
    TraceCapture trace;
    RQDBExporterClient* e = ftest::newExporter(parms);
    FakeSource* s = RQCNEW(FakeSource, "FakeSource", 64, 2);
    int rows = -1;
    RQX_Status st = e->routeExportRequest(s, RQX_NativeFormat, &rows);
    if (c.op == 0) {
      EXPECT_EQ(st, RQX_InternalError);
      EXPECT_TRUE(trace.contains("Unknown warehouse server level <" + std::to_string(c.level) +
                                 "> found. Aborting request."));
      EXPECT_TRUE(proxy().createOps.empty());
      // A refused level never sets requestLive, so ending the export has nothing to destroy at the
      // proxy.
      EXPECT_TRUE(proxy().destroys.empty());
    } else {
      EXPECT_EQ(st, RQX_Success);
      ASSERT_EQ(proxy().createOps.size(), 1u);
      EXPECT_EQ(proxy().createOps[0], c.op);
    }
    delete s;
    delete e;
  }
}

TEST_F(RequestTest, ACreateCarriesTheNamesTheColumnsAndTheVisibleProperties) {
  for (int level : {610, 101}) {
    SCOPED_TRACE(level);
    TearDown();
    SetUp();
    proxy().level = level;
    // Only the top bit is set, which shows how the flags are written as text: read as a signed
    // 32-bit number they give the "-2147483648" expected below.
    parms->optionFlags = 0x80000000u;
    RQDBExporterClient* e = ftest::newExporter(parms);
    FakeSource* s = RQCNEW(FakeSource, "FakeSource", 64, 1);
    // Five columns, one unknown to the catalogue and so hidden.
    s->setColumns({{"COLA", "Prop_A", 8},
                   {"COLB", "Prop_B", 4},
                   {"SECRET", nullptr, 6},
                   {"COLD", "Prop_D", 10},
                   {"COLE", "Prop_E", 2}});
    ASSERT_EQ(s->colDef->expColCnt, 5);
    int rows = -1;
    ASSERT_EQ(e->routeExportRequest(s, RQX_NativeFormat, &rows), RQX_Success);
    ASSERT_EQ(proxy().creates.size(), 1u);
    const whsim::CreateRequest& c = proxy().creates[0];
    EXPECT_EQ(c.clientRequestHandle, e->clientRequestHandle);
    EXPECT_EQ(c.exportType, 2);
    EXPECT_EQ(c.exportFormat, 2);
    // Joined with OR, the four fields give 0 only if each of them is 0.
    EXPECT_EQ(c.word1 | c.word2 | c.short1 | c.short2, 0u);
    EXPECT_EQ(c.numColumns, 5);
    // The sum of the visible lengths, 8 + 4 + 10 + 2; the 6 of the hidden column is left out,
    // although the column count above includes it.
    EXPECT_EQ(c.rowLength, 24);
    EXPECT_EQ(c.listLastIndex, 3u);
    ASSERT_EQ(c.properties.size(), 4u);
    const char* props[] = {"Prop_A", "Prop_B", "Prop_D", "Prop_E"};
    const char* cols[] = {"COLA", "COLB", "COLD", "COLE"};
    const int lens[] = {8, 4, 10, 2};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(c.properties[i].PropName(), props[i]);
      // The V101 element carries no column name, so it reads back as empty.
      EXPECT_EQ(c.properties[i].ColName(), level == 610 ? cols[i] : "");
      EXPECT_EQ(c.properties[i].dsDataType, 452);
      EXPECT_EQ(c.properties[i].dataLen, lens[i]);
    }
    // The first three strings are the same at both levels. Level 610 then adds application, object
    // and table, level 101 an empty string and the object; with the eight route parameters that
    // makes 14 strings or 13.
    std::vector<std::string> want = {"NODE01", "ip:127.0.0.1[9]", ""};
    if (level == 610)
      want.insert(want.end(), {"KTS", "Fake_Object", "FAKETBL"});
    else
      want.insert(want.end(), {"", "Fake_Object"});
    want.insert(want.end(),
                {"DSN1", "USER1", "", "FAKETBL", "Fake_Object", "-2147483648", "", ""});
    EXPECT_EQ(texts(c), want);
    EXPECT_EQ(c.last.text, "");
    EXPECT_EQ(c.last.len, 0u);
    delete s;
    delete e;
  }
}

TEST_F(RequestTest, Level101SendsTheTableForDiskAndTheSourceNameFollows) {
  proxy().level = 101;
  RQDBExporterClient* e = ftest::newExporter(parms);
  FakeSource* s = RQCNEW(FakeSource, "FakeSource", 16, 1, "DISK", "FAKETBL");
  int rows = -1;
  ASSERT_EQ(e->routeExportRequest(s, RQX_NativeFormat, &rows), RQX_Success);
  ASSERT_EQ(proxy().creates.size(), 1u);
  std::vector<std::string> t = texts(proxy().creates[0]);
  ASSERT_GE(t.size(), 5u);
  // Index 4 is the object name. The source was made with object DISK and table FAKETBL, so the
  // table name here shows the replacement, which must also have reached the source and the
  // exporter.
  EXPECT_EQ(t[4], "FAKETBL");
  EXPECT_STREQ(s->objectName, "FAKETBL");
  EXPECT_STREQ(e->_objectName, "FAKETBL");
  delete s;
  delete e;

  // Without a table name the object cannot be converted: nothing is created.
  TearDown();
  SetUp();
  proxy().level = 101;
  e = ftest::newExporter(parms);
  s = RQCNEW(FakeSource, "FakeSource", 16, 1, "DISK", "");
  // checkNameCompat hands this status back and createRequest returns before the proxy call.
  EXPECT_EQ(e->routeExportRequest(s, RQX_NativeFormat, &rows), RQX_NoTableName);
  EXPECT_TRUE(proxy().creates.empty());
  delete s;
  delete e;
}

TEST_F(RequestTest, NamesLongerThanTheirFieldsAreRefusedBeforeTheCall) {
  RQDBExporterClient* e = ftest::newExporter(parms);
  FakeSource* s = RQCNEW(FakeSource, "FakeSource", 16, 1);
  // The column name has 12 characters. fillProperties compares lengths before copying, so the
  // oversized name never reaches the element.
  s->setColumns({{"COLUMN_OF_12", "Prop_Long", 16}});
  int rows = -1;
  EXPECT_EQ(e->routeExportRequest(s, RQX_NativeFormat, &rows), RQX_InvalidParameter);
  EXPECT_TRUE(proxy().creates.empty());
  // The source is closed exactly once even though no request was created.
  ASSERT_EQ(s->closedWith.size(), 1u);
  delete s;
  delete e;
}

TEST_F(RequestTest, AnAliasThatCannotBeReservedFailsTheRequest) {
  RQDBExporterClient* e = ftest::newExporter(parms);
  FakeSource* s = RQCNEW(FakeSource, "FakeSource", 16, 1);
  TraceCapture trace;
  // Makes one reservation fail; the second export below then succeeds with the same exporter and
  // source.
  hostfw_fail_alias(1);
  int rows = -1;
  EXPECT_EQ(e->routeExportRequest(s, RQX_NativeFormat, &rows), RQX_InternalError);
  EXPECT_TRUE(trace.contains("ALS1_ReserveAlias failed"));
  // The handle is assigned only after a non-zero alias is returned, so a failed reservation leaves
  // it at 0.
  EXPECT_EQ(e->clientRequestHandle, 0u);
  EXPECT_TRUE(proxy().creates.empty());
  // The next export reserves one again.
  EXPECT_EQ(e->routeExportRequest(s, RQX_NativeFormat, &rows), RQX_Success);
  EXPECT_NE(e->clientRequestHandle, 0u);
  delete s;
  delete e;
}

TEST_F(RequestTest, NoConnectionNoCall) {
  RQDBExporterClient* e = ftest::newExporter(parms);
  EXPECT_EQ(e->connectionId, 0);
  e->requestLive = true;  // even a request thought live cannot be ended without a connection
  // With requestLive forced on, the early return is passed and the missing connection itself has
  // to stop the call before any operation is recorded.
  EXPECT_NE(e->destroyRouteRequest(), RQX_Success);
  EXPECT_TRUE(proxy().ops.empty());
  delete e;
}

TEST_F(RequestTest, AnExporterOnARetiredConnectionCannotCreate) {
  RQDBExporterClient* e = ftest::newExporter(parms);
  FakeSource* s = RQCNEW(FakeSource, "FakeSource", 16, 1);
  int rows = -1;
  ASSERT_EQ(e->routeExportRequest(s, RQX_NativeFormat, &rows), RQX_Success);
  int id = e->connectionId;
  ASSERT_NE(id, 0);
  // Another export's transport failure retires the connection.
  ASSERT_EQ(ClientRouteConnection::UseConnection(id), RQX_Success);
  ClientRouteConnection::InvalidatePrefRouteAddr(id);
  ClientRouteConnection::DropConnection(id);
  // The first export already recorded a create, so the later check compares with this count and
  // not with zero.
  size_t creates = proxy().creates.size();
  // The exporter still holds its old binding, so createRouteRequest does not fetch a new
  // connection and the retired id is refused.
  EXPECT_EQ(e->routeExportRequest(s, RQX_NativeFormat, &rows), RQX_NotConnected);
  EXPECT_EQ(proxy().creates.size(), creates);
  // A new connection for someone else: the old id is refused as unmatched.
  RQDBExporterClient* other = ftest::newExporter(parms);
  ASSERT_EQ(other->routeExportRequest(s, RQX_NativeFormat, &rows), RQX_Success);
  EXPECT_NE(other->connectionId, id);
  // The status differs from the one above because a connection is current again, only with another
  // id.
  EXPECT_EQ(e->routeExportRequest(s, RQX_NativeFormat, &rows), RQX_InvalidParameter);
  delete other;
  delete s;
  delete e;
}

}  // namespace
