// The row path: a data source's samples exported as mail through the row export driver to a
// real SMTP server (aiosmtpd on a loopback address of the process); each stored mail parsed by
// the email package.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "foundation/rq_exporter_parms.h"
#include "foundation/rq_storage.h"
#include "history/column_schema.h"
#include "history/rq_data_source.h"
#include "mail/rq_email_exporter.h"
#include "proxy/zwx_export_server.h"
#include "tests/support/attr_test_fixture.h"
#include "tests/support/smtp_server.h"

namespace {

const char* const kHost = smtptest::testAddress(1);

// Orders rows: Count (int, 4 bytes) then Status (char, 10 bytes, NUL padded).
std::string orderRow(int32_t count, const char* status) {
  // The row starts as 14 NULs, so a short status is padded already. A status of ten characters
  // fills its field and has no NUL at its end.
  std::string r(14, '\0');
  memcpy(&r[0], &count, 4);
  memcpy(&r[4], status, strnlen(status, 10));
  return r;
}

// The row as the mail carries it (raw prefix before each field): the integer's bytes
// reversed, the integer; the status as read, the status with its padding as blanks.
std::string mailedRow(const std::string& in) {
  // On a little-endian host, orderRow(1, "open") gives 00 00 00 01, then 01 00 00 00, then "open"
  // with six NULs, then "open" with six blanks: 4 + 4 + 10 + 10 = 28 bytes.
  std::string out;
  for (int i = 3; i >= 0; i--) out.push_back(in[size_t(i)]);
  out += in.substr(0, 4);
  std::string status = in.substr(4, 10);
  out += status;
  size_t nul = status.find('\0');
  // Everything from the first NUL to the end of the field turns into blanks. A full status has no
  // NUL and is repeated as it is.
  if (nul != std::string::npos) status.replace(nul, 10 - nul, 10 - nul, ' ');
  out += status;
  return out;
}

// A data source of given rows over a schema of Orders columns.
class RowSource : public RQDataSource {
 public:
  struct Column {
    const char* name;
    short type;
    short len;
    short offset;
  };
  RowSource(std::vector<Column> columns, std::vector<std::string> rows,
            std::string object = "Orders")
      : RQDataSource(nullptr),
        columns_(std::move(columns)),
        rows_(std::move(rows)),
        object_(std::move(object)) {}

  RQX_Status initInstance() override { return RQX_Success; }
  RQX_Status startSession(RQDataExporterCommon*, RQX_ExportFormat f) override {
    sessions++;
    format = f;
    return describeColumns();
  }
  RQX_Status describeColumns() override {
    delete colDef;
    colDef = RQCNEW(ColumnSchema, "ColumnSchema", format, "ORD", 3, "ORDTBL", 6, object_.c_str(),
                    int(object_.size()));
    if (colDef == nullptr) return RQX_NoMemory;
    for (const Column& c : columns_) {
      RQX_Status rc = colDef->describeProperty(0, c.type, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                               "ORDTBL", 6, c.name, short(strlen(c.name)), c.len,
                                               0, 0, c.offset, nullptr);
      if (rc != RQX_Success) return rc;
    }
    return RQX_Success;
  }
  RQX_Status open(ColumnSchema** out) override {
    in_.assign(size_t(colDef->inRowLen) + 1, '\0');
    RQX_Status rc = colDef->bindInputColumns(&in_[0]);
    if (out != nullptr) *out = colDef;
    return rc;
  }
  RQX_Status fetch() override {
    if (failAt >= 0 && next_ == size_t(failAt)) return RQX_HistoryIOError;
    if (next_ >= rows_.size()) {
      if (failStorageAtEnd) rqTestFailMalloc(0, 1);  // the first allocation of the sample's end
      return RQX_EndOfData;
    }
    memcpy(&in_[0], rows_[next_].data(), rows_[next_].size());
    next_++;
    return RQX_Success;
  }
  RQX_Status close(RQX_Status status) override {
    closedWith = status;
    return RQX_Success;
  }
  RQX_Status endSession() override { return RQX_Success; }

  int sessions = 0;
  int failAt = -1;
  bool failStorageAtEnd = false;
  int closedWith = -1;  // -1: never closed

 private:
  std::vector<Column> columns_;
  std::vector<std::string> rows_;
  std::string object_;
  std::string in_;
  size_t next_ = 0;
};

// The offsets match orderRow: four bytes of count at 0, ten of status at 4. In the mail's schema
// part these columns appear as Count and Status.
const std::vector<RowSource::Column> kOrders = {{"CNT", 496, 4, 0}, {"STATUS", 452, 10, 4}};

// As long as the exporter lives it may use parms, so the destructor deletes it while parms still
// exists. No attachment name or data is given: the parts of the mail come from the rows.
struct RowJob {
  RQExporterParameters parms;
  RQEMailExporter* m = nullptr;
  RowJob() {
    m = RQCNEW(RQEMailExporter, "RQEMailExporter", &parms);
    EXPECT_EQ(m->initInstance(), RQX_Success);
    char* r[] = {const_cast<char*>("ops@example.test")};
    EXPECT_EQ(m->specifyTarget(kHost, r, 1, "agent@example.test", "Orders sample",
                               "Rows attached.", 1, nullptr, nullptr, 0),
              RQX_Success);
  }
  ~RowJob() { delete m; }
};

class MailRowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(installProcessCatalog(), nullptr);
    server = new smtptest::SmtpServer(kHost);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server->ok()); }
  static size_t count(const std::string& event) { return server->countEvent(event); }
  // Exports the source's sample in format f, which must give wantRows rows, and parses the
  // one mail it sent into *mail.
  static void exportOne(RowSource& source, RQX_ExportFormat f, int wantRows,
                        smtptest::Mail* mail) {
    size_t before = server->messages().size();
    RowJob job;
    int rows = -1;
    ASSERT_EQ(job.m->driveExport(&source, f, &rows), RQX_Success);
    EXPECT_EQ(rows, wantRows);
    EXPECT_EQ(job.m->ioRec, nullptr);  // released at the session's end
    ASSERT_TRUE(server->waitMessages(before + 1, 5000));
    *mail = server->parse(server->messages().back());
  }
  static smtptest::SmtpServer* server;
};
smtptest::SmtpServer* MailRowsTest::server = nullptr;

TEST_F(MailRowsTest, EverySampleArrivesAsOneMailWithItsRows) {
  const std::vector<std::vector<std::string>> samples = {
      {orderRow(1, "open"), orderRow(2, "shipped"), orderRow(-3, "held")},
      {orderRow(0x01020304, "ABCDEFGHIJ")},
      {orderRow(7, ""), orderRow(8, "x"), orderRow(9, "yy"), orderRow(10, ".dot")},
  };
  size_t quits = count("QUIT");
  for (size_t i = 0; i < samples.size(); i++) {
    SCOPED_TRACE(i);
    RowSource source(kOrders, samples[i]);
    smtptest::Mail mail;
    ASSERT_NO_FATAL_FAILURE(exportOne(source, RQX_NativeFormat, int(samples[i].size()), &mail));
    EXPECT_EQ(source.closedWith, int(RQX_Success));
    EXPECT_EQ(mail.envelopeTo, std::vector<std::string>{"ops@example.test"});
    EXPECT_EQ(mail.subject, "Orders sample");
    EXPECT_EQ(mail.text, "Rows attached.\r\n\r\n");
    EXPECT_EQ(mail.defects, 0);
    ASSERT_EQ(mail.parts.size(), 2u);
    // The schema part: the header line, then one line per exported column.
    EXPECT_EQ(mail.parts[0].first, "Schema");
    std::string rowLen = std::to_string(28);
    EXPECT_EQ(mail.parts[0].second, "Orders N/A 2 " + rowLen + " " +
                                        std::to_string(samples[i].size()) +
                                        "\nCount 4 496 0 0 0\nStatus 10 452 0 0 8\n");
    std::string want;
    for (const std::string& r : samples[i]) want += mailedRow(r);
    EXPECT_EQ(mail.parts[1].first, "Orders");
    EXPECT_EQ(mail.parts[1].second, want);
    EXPECT_NE(mail.raw.find("name=\"Orders\"; size=" + std::to_string(want.size()) + "\r\n"),
              std::string::npos);
  }
  EXPECT_EQ(count("QUIT"), quits + samples.size());
}

TEST_F(MailRowsTest, TextRowsEachEndInALineFeed) {
  RowSource source(kOrders, {orderRow(12345, "open"), orderRow(678, "closed")});
  smtptest::Mail mail;
  ASSERT_NO_FATAL_FAILURE(exportOne(source, RQX_TextFormat, 2, &mail));
  ASSERT_EQ(mail.parts.size(), 2u);
  const std::string& text = mail.parts[1].second;
  // Two rows of the bound text width, each followed by its line feed.
  size_t width = text.find('\n');
  ASSERT_NE(width, std::string::npos);
  ASSERT_EQ(text.size(), 2 * (width + 1));
  EXPECT_EQ(text[2 * width + 1], '\n');
  EXPECT_NE(text.substr(0, width).find("12345"), std::string::npos);
  EXPECT_NE(text.substr(0, width).find("open"), std::string::npos);
  EXPECT_NE(text.substr(width + 1, width).find("678"), std::string::npos);
  EXPECT_NE(text.substr(width + 1, width).find("closed"), std::string::npos);
}

TEST_F(MailRowsTest, SampleWithoutRowsIsNotCompleted) {
  size_t before = server->messages().size();
  size_t datas = count("DATA");
  size_t quits = count("QUIT");
  RowSource source(kOrders, {});
  RowJob job;
  int rows = -1;
  // No rows is a success for the driver, though DATA has already gone out by then. The message is
  // abandoned instead of being ended, so no empty mail reaches the recipient.
  EXPECT_EQ(job.m->driveExport(&source, RQX_NativeFormat, &rows), RQX_Success);
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(count("DATA"), datas + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server->messages().size(), before);  // dropped before the end of data
  EXPECT_EQ(count("QUIT"), quits);
}

TEST_F(MailRowsTest, FailuresBeforeAndDuringTheSample) {
  // One count covers the three blocks that follow: none of their failures may get as far as a
  // connection.
  size_t connects = count("CONNECT");
  {
    // No exported property: nothing is opened or sent.
    RowSource source({{"NOSUCH", 452, 10, 0}}, {orderRow(1, "a")});
    RowJob job;
    int rows = -1;
    smtptest::StdoutCapture out;
    EXPECT_EQ(job.m->driveExport(&source, RQX_NativeFormat, &rows), RQX_NoProperties);
    EXPECT_EQ(out.finish(), "No Valid Property Names Found.  Attribute File Missing?\n");
    // The source is closed with the failure's own status, even though no row was read.
    EXPECT_EQ(source.closedWith, int(RQX_NoProperties));
    EXPECT_EQ(rows, 0);
  }
  {
    // A format that is neither text nor native.
    RowSource source(kOrders, {orderRow(1, "a")});
    RowJob job;
    EXPECT_EQ(job.m->driveExport(&source, RQX_ExportFormat(3), nullptr), RQX_InvalidOutputFormat);
    // The session had already started when the format was refused. The row count may be null, as
    // here.
    EXPECT_EQ(source.sessions, 1);
    EXPECT_EQ(source.closedWith, -1);  // never opened or closed
  }
  {
    // A row that cannot fit the 4096-byte row buffer is refused before connecting.
    RowSource source({{"STATUS", 452, 3000, 0}}, {std::string(3000, 'a')});
    RowJob job;
    // The field of 3000 bytes would fit once, but it travels twice, and 6000 bytes are more than
    // the buffer holds.
    EXPECT_EQ(job.m->driveExport(&source, RQX_NativeFormat, nullptr), RQX_SchemaFormatError);
    EXPECT_EQ(source.closedWith, int(RQX_SchemaFormatError));
  }
  EXPECT_EQ(count("CONNECT"), connects);

  size_t before = server->messages().size();
  // Counted afresh, since the next sample does connect and fails only after two rows.
  size_t quits = count("QUIT");
  {
    // A fetch that fails mid-way ends the sample with its status; nothing is delivered.
    RowSource source(kOrders, {orderRow(1, "a"), orderRow(2, "b"), orderRow(3, "c")});
    source.failAt = 2;
    RowJob job;
    int rows = -1;
    EXPECT_EQ(job.m->driveExport(&source, RQX_NativeFormat, &rows), RQX_HistoryIOError);
    EXPECT_EQ(source.closedWith, int(RQX_HistoryIOError));
    // Two rows were fetched before the failure, but the count given back is 0 because the sample
    // was not delivered.
    EXPECT_EQ(rows, 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server->messages().size(), before);
  EXPECT_EQ(count("QUIT"), quits);  // no QUIT inside the message
}

TEST_F(MailRowsTest, RowExactlyFillingTheRowBufferIsDelivered) {
  // A character column of 2048 bytes: 4096 bytes of output row with the raw prefix.
  std::string in(2048, 'r');
  for (size_t i = 0; i < in.size(); i++) in[i] = char('A' + i % 26);
  RowSource source({{"STATUS", 452, 2048, 0}}, {in, in});
  smtptest::Mail mail;
  ASSERT_NO_FATAL_FAILURE(exportOne(source, RQX_NativeFormat, 2, &mail));
  ASSERT_EQ(mail.parts.size(), 2u);
  EXPECT_EQ(mail.parts[1].second, in + in + in + in);
}

TEST_F(MailRowsTest, ObjectNameThatWouldAddAHeaderIsRefused) {
  size_t connects = count("CONNECT");
  for (std::string name : {std::string("Orders\r\nX-Evil: 1"), std::string("Orders\n"),
                           std::string("Orders\rBcc: eve@example.test")}) {
    RowSource source(kOrders, {orderRow(1, "a")}, name);
    RowJob job;
    int rows = -1;
    EXPECT_EQ(job.m->driveExport(&source, RQX_NativeFormat, &rows), RQX_InvalidParameter);
    EXPECT_EQ(source.closedWith, int(RQX_InvalidParameter));
    EXPECT_EQ(rows, 0);
  }
  EXPECT_EQ(count("CONNECT"), connects);
}

TEST_F(MailRowsTest, FailureAtTheEndOfTheSampleEndsAtOnceWithoutQuit) {
  // The rows cannot be combined once the message is open: the connection is dropped at once,
  // no QUIT goes inside the message (it would wait for a reply that never comes).
  setenv("HOSTFW_NET1_RECV_TIMEOUT_MS", "5000", 1);
  size_t before = server->messages().size();
  size_t quits = count("QUIT");
  size_t datas = count("DATA");
  RowSource source(kOrders, {orderRow(1, "a"), orderRow(2, "b")});
  source.failStorageAtEnd = true;
  RowJob job;
  int rows = -1;
  long long t0 = smtptest::monoMs();
  EXPECT_EQ(job.m->driveExport(&source, RQX_NativeFormat, &rows), RQX_NoMemory);
  long long took = smtptest::monoMs() - t0;
  rqTestFailMalloc(0, 0);
  unsetenv("HOSTFW_NET1_RECV_TIMEOUT_MS");
  EXPECT_LT(took, 3000);
  EXPECT_EQ(source.closedWith, int(RQX_NoMemory));
  EXPECT_EQ(count("DATA"), datas + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server->messages().size(), before);
  EXPECT_EQ(count("QUIT"), quits);
}

TEST_F(MailRowsTest, RouteParametersGiveTheTarget) {
  auto var = [](const char* s) {
    std::vector<char> v(sizeof(RPCVarChar) + strlen(s) + 1, '\0');
    RPCVarChar* r = reinterpret_cast<RPCVarChar*>(v.data());
    r->len = uint32_t(strlen(s));
    memcpy(r->text, s, strlen(s) + 1);
    return v;
  };
  std::vector<char> server_ = var(kHost), from = var("agent@example.test"), none = var(""),
                    subj = var("Routed"), body = var("b"), opts = var("1073741824");  // P2
  RQExporterParameters parms;
  RQEMailExporter* m = RQCNEW(RQEMailExporter, "RQEMailExporter", &parms);
  ASSERT_EQ(m->initInstance(), RQX_Success);
  auto p = [](std::vector<char>& v) { return reinterpret_cast<RPCVarChar*>(v.data()); };
  ASSERT_EQ(m->extractRouteParameters(p(server_), p(from), p(none), p(subj), p(body), p(none),
                                      p(none), p(opts)),
            RQX_Success);
  EXPECT_EQ(parms.optionFlags, 0x40000000u);
  EXPECT_STREQ(m->smtpServer, kHost);
  EXPECT_STREQ(m->subject, "Routed");
  EXPECT_EQ(m->recipientCount, 0);
  EXPECT_TRUE(m->mailOptions & ZWX_MAIL_SCHEMA);
  // The leading number counts, as atoi reads it; one outside 32 bits is refused.
  struct Word {
    const char* text;
    RQX_Status rc;
    uint32_t flags;
  } words[] = {{"12abc", RQX_Success, 12u},
               {" -1", RQX_Success, 0xFFFFFFFFu},
               {"4294967295", RQX_Success, 0xFFFFFFFFu},
               {"x7", RQX_Success, 0u},
               {"4294967296", RQX_InvalidParameter, 0u},
               {"-2147483649", RQX_InvalidParameter, 0u}};
  for (const Word& w : words) {
    std::vector<char> word = var(w.text);
    parms.optionFlags = 0x5A5A5A5Au;
    EXPECT_EQ(m->extractRouteParameters(p(server_), p(from), p(none), p(subj), p(body), p(none),
                                        p(none), p(word)),
              w.rc)
        << w.text;
    if (w.rc == RQX_Success) {
      EXPECT_EQ(parms.optionFlags, w.flags) << w.text;
    }
  }
  delete m;
}

}  // namespace
