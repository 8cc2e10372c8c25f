// The mail exporter against a real SMTP server (aiosmtpd) on a loopback address of the process and raw peers for the
// faults a server cannot show: the stored messages are parsed by Python's email package.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "foundation/rq_exporter_parms.h"
#include "foundation/rq_storage.h"
#include "mail/rq_email_exporter.h"
#include "tests/support/smtp_server.h"
#include "zwx_options.h"

namespace {

const char* const kHost = smtptest::testAddress(1);
const char* const kPeerHost = smtptest::testAddress(2);
const char* const kNobody = smtptest::testAddress(3);  // nothing listens there

// Read once, when the process's settings are made.
[[maybe_unused]] const int kSettings = (setenv("ZWX_PXNEMAILADDRESS", "support@pxn.test", 1), 0);

using smtptest::monoMs;
using smtptest::randomBytes;

struct MailJob {
  RQExporterParameters parms;
  RQEMailExporter* m = nullptr;
  explicit MailJob(uint32_t options = 0) {
    parms.optionFlags = options;
    m = RQCNEW(RQEMailExporter, "RQEMailExporter", &parms);
    EXPECT_NE(m, nullptr);
    EXPECT_EQ(m->initInstance(), RQX_Success);
  }
  ~MailJob() { delete m; }
  RQX_Status target(const char* server, std::vector<const char*> rcpts, const char* from,
                    const char* subject, const char* text, const char* name = nullptr,
                    const std::string* data = nullptr) {
    std::vector<char*> r;
    for (const char* x : rcpts) r.push_back(const_cast<char*>(x));
    return m->specifyTarget(server, r.data(), int(r.size()), from, subject, text, 0, name,
                            data != nullptr ? data->data() : nullptr,
                            data != nullptr ? unsigned(data->size()) : 0);
  }
};

class MailExporterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new smtptest::SmtpServer(kHost); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server->ok()); }
  size_t stored() const { return server->messages().size(); }
  static smtptest::SmtpServer* server;
};
smtptest::SmtpServer* MailExporterTest::server = nullptr;

TEST_F(MailExporterTest, AttachmentsArriveWhole) {
  for (size_t size : {size_t(0), size_t(1), size_t(57), size_t(58), size_t(76), size_t(7001)}) {
    size_t before = stored();
    std::string data = randomBytes(size, unsigned(size));
    std::string name = "data-" + std::to_string(size) + ".bin";
    MailJob job;
    ASSERT_EQ(job.target(kHost, {"bob@example.test"}, "alice@example.test", "Report",
                         "Line one\r\nLine two", name.c_str(), &data),
              RQX_Success);
    ASSERT_EQ(job.m->sendMail(), RQX_Success) << size;
    ASSERT_TRUE(server->waitMessages(before + 1, 5000));
    smtptest::Mail mail = server->parse(server->messages().back());
    EXPECT_EQ(mail.envelopeFrom, "alice@example.test");
    EXPECT_EQ(mail.envelopeTo, std::vector<std::string>{"bob@example.test"});
    EXPECT_EQ(mail.from, "alice@example.test");
    EXPECT_EQ(mail.to, "bob@example.test");
    EXPECT_EQ(mail.subject, "Report");
    EXPECT_EQ(mail.boundary, kRQMailBoundary);
    EXPECT_EQ(mail.text, "Line one\r\nLine two\r\n\r\n");
    EXPECT_EQ(mail.defects, 0);
    if (size == 0) {
      EXPECT_TRUE(mail.parts.empty());
    } else {
      ASSERT_EQ(mail.parts.size(), 1u) << size;
      EXPECT_EQ(mail.parts[0].first, name);
      EXPECT_EQ(mail.parts[0].second, data) << size;
    }
    // Every line of the data ends in CR LF.
    for (size_t i = 0; i < mail.raw.size(); i++) {
      if (mail.raw[i] == '\n') {
        ASSERT_TRUE(i > 0 && mail.raw[i - 1] == '\r') << i;
      }
    }
  }
}

TEST_F(MailExporterTest, TextReachesTheRecipientUnchanged) {
  struct Case {
    const char* text;
    const char* arrives;
  } cases[] = {
      {".\r\n..\r\n.hidden\r\nend", ".\r\n..\r\n.hidden\r\nend\r\n\r\n"},
      {".", ".\r\n\r\n"},
      {"a\n.\nb", "a\r\n.\r\nb\r\n\r\n"},  // bare line feeds go as CR LF
      {"a\r.b", "a\r\n.b\r\n\r\n"},
      {"", "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    size_t before = stored();
    MailJob job;
    ASSERT_EQ(job.target(kHost, {"bob@example.test"}, "alice@example.test", "Dots", c.text),
              RQX_Success);
    ASSERT_EQ(job.m->sendMail(), RQX_Success) << c.text;
    ASSERT_TRUE(server->waitMessages(before + 1, 5000));
    EXPECT_EQ(server->parse(server->messages().back()).text, c.arrives) << c.text;
  }
}

TEST_F(MailExporterTest, NullFieldsCountAsEmpty) {
  size_t before = stored();
  std::string data = "abc";
  MailJob job;
  ASSERT_EQ(job.m->specifyTarget(kHost, nullptr, 0, "alice@example.test", nullptr, nullptr, 0,
                                 nullptr, data.data(), 3),
            RQX_Success);
  // No recipient: the server refuses DATA.
  EXPECT_EQ(job.m->sendMail(), RQX_SocketIOError);
  MailJob job2;
  char* r[] = {const_cast<char*>("bob@example.test")};
  ASSERT_EQ(job2.m->specifyTarget(kHost, r, 1, "alice@example.test", nullptr, nullptr, 0,
                                  nullptr, data.data(), 3),
            RQX_Success);
  ASSERT_EQ(job2.m->sendMail(), RQX_Success);
  ASSERT_TRUE(server->waitMessages(before + 1, 5000));
  smtptest::Mail mail = server->parse(server->messages().back());
  EXPECT_NE(mail.raw.find("Subject: \r\n"), std::string::npos);
  EXPECT_NE(mail.raw.find("name=\"\"\r\n"), std::string::npos);
  EXPECT_EQ(mail.text, "\r\n\r\n");
  ASSERT_EQ(mail.parts.size(), 1u);
  EXPECT_EQ(mail.parts[0].second, "abc");
}

TEST_F(MailExporterTest, TwoRecipientsAndTheSecondRefused) {
  size_t before = stored();
  {
    MailJob job;
    ASSERT_EQ(job.target(kHost, {"bob@example.test", "carol@example.test"}, "alice@example.test",
                         "Both", "hi"),
              RQX_Success);
    ASSERT_EQ(job.m->sendMail(), RQX_Success);
    ASSERT_TRUE(server->waitMessages(before + 1, 5000));
    smtptest::Mail mail = server->parse(server->messages().back());
    EXPECT_EQ(mail.envelopeTo,
              (std::vector<std::string>{"bob@example.test", "carol@example.test"}));
    EXPECT_NE(mail.raw.find("To: bob@example.test,\r\n        carol@example.test\r\n"),
              std::string::npos);
    EXPECT_NE(mail.to.find("carol@example.test"), std::string::npos);
    EXPECT_EQ(mail.defects, 0);
  }
  size_t datas = server->countEvent("DATA");
  MailJob job;
  ASSERT_EQ(job.target(kHost, {"bob@example.test", "refused@example.test"}, "alice@example.test",
                       "Refused", "hi"),
            RQX_Success);
  EXPECT_EQ(job.m->sendMail(), RQX_SocketIOError);
  size_t datasAfter = server->countEvent("DATA");
  EXPECT_EQ(datasAfter, datas);  // DATA never sent
  EXPECT_TRUE(server->sawEvent("RCPT refused@example.test"));
  EXPECT_EQ(stored(), before + 1);
}

TEST_F(MailExporterTest, LineBreaksInHeaderFieldsAreRefusedBeforeConnecting) {
  size_t connects = server->countEvent("CONNECT");
  struct Case {
    const char* rcpt;
    const char* from;
    const char* subject;
    const char* name;
  } cases[] = {
      {"bob@example.test\r\nRCPT TO:eve@example.test", "a@example.test", "s", "n"},
      {"bob@example.test", "a@example.test\n", "s", "n"},
      {"bob@example.test", "a@example.test", "s\r\nBcc: eve@example.test", "n"},
      {"bob@example.test", "a@example.test", "s", "n\"\r\nX-Evil: 1"},
  };
  for (const Case& c : cases) {
    std::string data = "x";
    MailJob job;
    EXPECT_EQ(job.target(kHost, {c.rcpt}, c.from, c.subject, "t", c.name, &data),
              RQX_InvalidParameter);
    EXPECT_EQ(job.m->sendMail(), RQX_InvalidParameter);
  }
  size_t after = server->countEvent("CONNECT");
  EXPECT_EQ(after, connects);
}

TEST_F(MailExporterTest, RemoteSupportModeNamesOnlyTheSupportAddress) {
  size_t before = stored();
  MailJob job(ZWX_PARM_P2);
  ASSERT_EQ(job.target(kHost, {"bob@example.test"}, "alice@example.test", "PXN", "t"),
            RQX_Success);
  ASSERT_EQ(job.m->sendMail(), RQX_Success);
  ASSERT_TRUE(server->waitMessages(before + 1, 5000));
  smtptest::Mail mail = server->parse(server->messages().back());
  EXPECT_EQ(mail.envelopeTo, std::vector<std::string>{"support@pxn.test"});
  EXPECT_EQ(mail.to, "bob@example.test");
}

TEST_F(MailExporterTest, AttachmentThatCannotBeEncodedIsNotDelivered) {
  size_t before = stored();
  size_t datas = server->countEvent("DATA");
  std::string data = randomBytes(100, 7);
  MailJob job;
  ASSERT_EQ(job.target(kHost, {"bob@example.test"}, "alice@example.test", "Lost", "t", "a.bin",
                       &data),
            RQX_Success);
  rqTestFailMalloc(0, 1);  // the first allocation of sendMail is the encoding's
  EXPECT_EQ(job.m->sendMail(), RQX_NoMemory);
  rqTestFailMalloc(0, 0);
  size_t datasAfter = server->countEvent("DATA");
  EXPECT_EQ(datasAfter, datas + 1);  // the message was begun
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(stored(), before);  // and never completed
}

TEST_F(MailExporterTest, HeloNamesTheConfiguredDomain) {
  struct Case {
    const char* setting;
    bool used;
  } cases[] = {{"mail.example.test", true}, {"bad domain\r\nQUIT", false}};
  for (const Case& c : cases) {
    setenv("ZWX_SMTPDOMAIN", c.setting, 1);
    MailJob job;
    ASSERT_EQ(job.target(kHost, {"bob@example.test"}, "alice@example.test", "s", "t"),
              RQX_Success);
    EXPECT_EQ(job.m->sendMail(), RQX_Success);
    unsetenv("ZWX_SMTPDOMAIN");
    std::vector<std::string> helos;
    for (const std::string& e : server->events())
      if (e.compare(0, 5, "HELO ") == 0) helos.push_back(e);
    ASSERT_FALSE(helos.empty());
    if (c.used) {
      EXPECT_EQ(helos.back(), std::string("HELO ") + c.setting);
    } else {
      EXPECT_GT(helos.back().size(), 5u);  // some domain, never the setting's text
      EXPECT_EQ(helos.back().find("bad"), std::string::npos);
    }
  }
}

TEST_F(MailExporterTest, UnreachableServerSendsNothing) {
  MailJob job;
  ASSERT_EQ(job.target(kNobody, {"bob@example.test"}, "alice@example.test", "s", "t"),
            RQX_Success);
  EXPECT_EQ(job.m->sendMail(), RQX_SocketIOError);
  MailJob job2;
  std::string longName(300, 'h');  // refused as a name without asking a name server
  ASSERT_EQ(job2.target(longName.c_str(), {"bob@example.test"}, "a@example.test", "s", "t"),
            RQX_Success);
  EXPECT_EQ(job2.m->sendMail(), RQX_SocketIOError);
  EXPECT_EQ(job.m->compressAttachment(nullptr, 0, nullptr), RQX_CompressionUnsupported);
}

// ---- raw peers ----

RQX_Status sendOneTo(const char* host) {
  MailJob job;
  EXPECT_EQ(job.target(host, {"bob@example.test"}, "alice@example.test", "s", "t"), RQX_Success);
  return job.m->sendMail();
}

TEST(MailExporterFaultTest, PeerThatClosesAfterItsGreeting) {
  smtptest::RawPeer peer(kPeerHost, [](int fd) { smtptest::sendText(fd, "220 bye\r\n"); });
  long long t0 = monoMs();
  EXPECT_EQ(sendOneTo(kPeerHost), RQX_SocketIOError);
  EXPECT_LT(monoMs() - t0, 3000);
  EXPECT_EQ(peer.connections(), 1);
}

TEST(MailExporterFaultTest, PeerThatNeverAnswersEndsAtTheTimeOut) {
  setenv("HOSTFW_NET1_RECV_TIMEOUT_MS", "500", 1);
  smtptest::RawPeer peer(kPeerHost, [](int fd) {
    smtptest::sendText(fd, "220 ready\r\n");
    smtptest::readUntil(fd, "never", 3000);  // takes the HELO, answers nothing
  });
  long long t0 = monoMs();
  EXPECT_EQ(sendOneTo(kPeerHost), RQX_SocketIOError);
  long long took = monoMs() - t0;
  unsetenv("HOSTFW_NET1_RECV_TIMEOUT_MS");
  EXPECT_GE(took, 450);
  EXPECT_LT(took, 3000);
}

TEST(MailExporterFaultTest, GreetingLongerThanTheIORecord) {
  smtptest::RawPeer peer(kPeerHost, [](int fd) {
    smtptest::sendText(fd, "220 " + std::string(5000, 'x') + "\r\n");
    smtptest::readUntil(fd, "never", 500);
  });
  EXPECT_EQ(sendOneTo(kPeerHost), RQX_SocketBufferOverflow);
}

TEST(MailExporterFaultTest, MultiLineRepliesInSeveralSegments) {
  std::string heard;
  {
  smtptest::RawPeer peer(kPeerHost, [&heard](int fd) {
    smtptest::sendText(fd, "220-first line\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    smtptest::sendText(fd, "220 second line\r\n");
    heard += smtptest::readUntil(fd, "\r\n", 3000);
    smtptest::sendText(fd, "250-smtp.test\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    smtptest::sendText(fd, "250 ok\r\n");
    heard += smtptest::readUntil(fd, "\r\n", 3000);
    smtptest::sendText(fd, "550 not you\r\n");
  });
  EXPECT_EQ(sendOneTo(kPeerHost), RQX_SocketIOError);  // the 550 to MAIL FROM
  }
  EXPECT_EQ(heard.compare(0, 5, "HELO "), 0);
  EXPECT_NE(heard.find("\r\nMAIL FROM:alice@example.test\r\n"), std::string::npos) << heard;
}

}  // namespace
