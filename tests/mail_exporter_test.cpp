// The mail exporter against a real SMTP server (aiosmtpd) on a loopback address of the process
// and raw peers for the faults a server cannot show: the stored messages are parsed by Python's
// email package.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <map>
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

// Lengths of the Base64 lines of the attachment named name in a raw message.
std::vector<size_t> base64Lines(const std::string& raw, const std::string& name) {
  std::vector<size_t> out;
  size_t at = raw.find("name=\"" + name + "\"");
  if (at == std::string::npos) return out;
  at = raw.find("\r\n\r\n", at);
  if (at == std::string::npos) return out;
  at += 4;
  for (;;) {
    size_t end = raw.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    out.push_back(end - at);
    at = end + 2;
  }
  return out;
}

// The exporter is given the address of parms, so parms must outlive it: the destructor's body
// deletes m before the members go. The option flags are set before the exporter is made. The
// checks are EXPECT because gtest's ASSERT cannot be used in a constructor.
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
  // The array r ends with this call while sendMail runs later, so the tests rely on the exporter
  // not keeping the array itself. Attachment data goes by pointer; the tests declare it before the
  // job so that it lives longer. A null data gives a null pointer and length 0, an empty string a
  // real pointer and length 0.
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
  // One server serves the whole suite, so its messages and events pile up from test to test. Each
  // test that counts takes the count first and compares against that, never against a fixed total.
  static void SetUpTestSuite() { server = new smtptest::SmtpServer(kHost); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // A server that did not start fails each test here, before any mail is tried.
  void SetUp() override { ASSERT_TRUE(server->ok()); }
  size_t stored() const { return server->messages().size(); }
  static smtptest::SmtpServer* server;
};
smtptest::SmtpServer* MailExporterTest::server = nullptr;

TEST_F(MailExporterTest, AttachmentsArriveWhole) {
  // 175,104 bytes take several Base64 pieces.
  for (size_t size : {size_t(0), size_t(1), size_t(57), size_t(58), size_t(76), size_t(7001),
                      size_t(175104)}) {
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
      // The encoding's lines are 76 characters, the last one up to 76.
      std::vector<size_t> lines = base64Lines(mail.raw, name);
      ASSERT_EQ(lines.size(), ((size + 2) / 3 * 4 + 75) / 76) << size;
      for (size_t i = 0; i + 1 < lines.size(); i++) ASSERT_EQ(lines[i], 76u) << i;
      EXPECT_GT(lines.back(), 0u);
      EXPECT_LE(lines.back(), 76u);
    }
    EXPECT_GT(mail.date, 0);  // the message has a Date header
    EXPECT_LT(std::llabs(mail.date - (long long)time(nullptr)), 120);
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
      {"a\r", "a\r\n\r\n\r\n"},  // the bare CR keeps the line ends after it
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
  // Taken once for both jobs: the first mail is refused and stores nothing, so the wait for before
  // + 1 below is for the second.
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
  // The raw text is searched because it shows the header itself present with an empty value. The
  // null name likewise becomes an empty quoted one, and the three bytes still travel as an
  // attachment.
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
    // The list is folded: a line that starts with blanks continues the header above it, so both
    // addresses belong to one To field.
    EXPECT_NE(mail.raw.find("To: bob@example.test,\r\n        carol@example.test\r\n"),
              std::string::npos);
    EXPECT_NE(mail.to.find("carol@example.test"), std::string::npos);
    EXPECT_EQ(mail.defects, 0);
  }
  // Counted after the first mail, which sent a DATA of its own, so that only the refused job is
  // measured.
  size_t datas = server->countEvent("DATA");
  MailJob job;
  ASSERT_EQ(job.target(kHost, {"bob@example.test", "refused@example.test"}, "alice@example.test",
                       "Refused", "hi"),
            RQX_Success);
  EXPECT_EQ(job.m->sendMail(), RQX_SocketIOError);
  size_t datasAfter = server->countEvent("DATA");
  EXPECT_EQ(datasAfter, datas);  // DATA never sent
  EXPECT_TRUE(server->sawEvent("RCPT refused@example.test"));
  // One refused recipient fails the whole mail: bob, named first and accepted in the mail above,
  // gets nothing this time either.
  EXPECT_EQ(stored(), before + 1);
}

TEST_F(MailExporterTest, LineBreaksInHeaderFieldsAreRefusedBeforeConnecting) {
  size_t connects = server->countEvent("CONNECT");
  const std::string longValue(999, 'v');  // over the 998 octets of a line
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
      {"bob@example.test", "a@example.test", longValue.c_str(), "n"},
      {"bob@example.test", "a@example.test", "s", longValue.c_str()},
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

TEST_F(MailExporterTest, LongestAcceptedSubjectAndNameArrive) {
  // 998 octets is the longest subject and attachment name taken: the mail with them must go
  // (no header line over a line's 998 octets) and arrive with both as sent, the subject's
  // 3-byte characters and the name's quote and backslash included.
  std::string subject = "S";
  while (subject.size() < 997) subject += "\xE2\x82\xAC";
  subject += "T";
  const std::string name = "N\"" + std::string(993, 'n') + "\\\"M";
  std::string data = randomBytes(100, 11);
  size_t before = stored();
  MailJob job;
  ASSERT_EQ(job.target(kHost, {"bob@example.test"}, "alice@example.test", subject.c_str(), "t",
                       name.c_str(), &data),
            RQX_Success);
  ASSERT_EQ(job.m->sendMail(), RQX_Success);
  ASSERT_TRUE(server->waitMessages(before + 1, 5000));
  smtptest::Mail mail = server->parse(server->messages().back());
  ASSERT_EQ(subject.size(), 998u);
  ASSERT_EQ(name.size(), 998u);
  EXPECT_EQ(mail.subject, subject);
  ASSERT_EQ(mail.parts.size(), 1u);
  EXPECT_EQ(mail.parts[0].first, name);
  EXPECT_EQ(mail.parts[0].second, data);
  EXPECT_EQ(mail.defects, 0);
  for (size_t at = 0, end; (end = mail.raw.find("\r\n", at)) != std::string::npos; at = end + 2)
    ASSERT_LE(end - at, 998u) << mail.raw.substr(at, 60);
}

TEST_F(MailExporterTest, RemoteSupportModeNamesOnlyTheSupportAddress) {
  size_t before = stored();
  MailJob job(ZWX_PARM_P2);
  ASSERT_EQ(job.target(kHost, {"bob@example.test"}, "alice@example.test", "PXN", "t"),
            RQX_Success);
  ASSERT_EQ(job.m->sendMail(), RQX_Success);
  ASSERT_TRUE(server->waitMessages(before + 1, 5000));
  smtptest::Mail mail = server->parse(server->messages().back());
  // The envelope decides where a mail goes. It names only the address from ZWX_PXNEMAILADDRESS,
  // while the To header still shows the recipient the caller gave.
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
  // Set only after specifyTarget has returned, so that the failure falls on sendMail and not on
  // the setup.
  rqTestFailMalloc(0, 1);  // the first allocation of sendMail is the encoding's
  EXPECT_EQ(job.m->sendMail(), RQX_NoMemory);
  rqTestFailMalloc(0, 0);
  size_t datasAfter = server->countEvent("DATA");
  EXPECT_EQ(datasAfter, datas + 1);  // the message was begun
  // A mail that must not arrive gives no event to wait for, so a fixed pause leaves the server
  // time to store one if it had been completed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(stored(), before);  // and never completed
}

TEST_F(MailExporterTest, HeloNamesTheConfiguredDomain) {
  struct Case {
    const char* setting;
    bool used;
  } cases[] = {{"mail.example.test", true}, {"bad domain\r\nQUIT", false}};
  for (const Case& c : cases) {
    // Set before the exporter is made and removed after sendMail, so the setting holds for this
    // case's session.
    setenv("ZWX_SMTPDOMAIN", c.setting, 1);
    MailJob job;
    ASSERT_EQ(job.target(kHost, {"bob@example.test"}, "alice@example.test", "s", "t"),
              RQX_Success);
    EXPECT_EQ(job.m->sendMail(), RQX_Success);
    unsetenv("ZWX_SMTPDOMAIN");
    // The events hold the HELO lines of earlier tests as well, so only the last one belongs to
    // this mail.
    std::vector<std::string> helos;
    for (const std::string& e : server->events())
      if (e.compare(0, 5, "HELO ") == 0) helos.push_back(e);
    ASSERT_FALSE(helos.empty());
    if (c.used) {
      EXPECT_EQ(helos.back(), std::string("HELO ") + c.setting);
    } else {
      // "HELO " alone is 5 characters, so a longer line has a domain after it. The bad setting
      // does not stop the mail; it is only left out, or its line break would have sent QUIT as a
      // command.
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
  // DNS allows 63 characters in a label and about 253 in a name, so 300 can never resolve.
  // specifyTarget accepts both targets; the failure shows in sendMail.
  std::string longName(300, 'h');  // refused as a name without asking a name server
  ASSERT_EQ(job2.target(longName.c_str(), {"bob@example.test"}, "a@example.test", "s", "t"),
            RQX_Success);
  EXPECT_EQ(job2.m->sendMail(), RQX_SocketIOError);
  EXPECT_EQ(job.m->compressAttachment(nullptr, 0, nullptr), RQX_CompressionUnsupported);
}

TEST_F(MailExporterTest, TextHoldingTheBoundaryCannotForgeParts) {
  const std::string b = kRQMailBoundary;
  const std::string forged = "Hello\r\n--" + b +
                             "\r\nContent-Type: application/octet-stream; name=\"evil.exe\"\r\n"
                             "Content-Transfer-Encoding: base64\r\n\r\nTVqQAAMAAAAEAAAA\r\n\r\n--" +
                             b + "\r\nContent-Type: text/plain\r\n\r\nmore";
  const std::string cut = "before\r\n--" + b + "--\r\nafter the closing delimiter";
  struct Case {
    std::string text, subject, name;
  } cases[] = {
      {forged, "Forged", "a.bin"},
      {cut, "Cut", "a.bin"},
      {"plain", "Subject " + b, "a.bin"},
      {"plain", "Name", "a-" + b + ".bin"},
      {"plain", "Fixed", "a.bin"},
  };
  std::string data = randomBytes(300, 5);
  for (const Case& c : cases) {
    size_t before = stored();
    MailJob job;
    ASSERT_EQ(job.target(kHost, {"bob@example.test"}, "alice@example.test", c.subject.c_str(),
                         c.text.c_str(), c.name.c_str(), &data),
              RQX_Success);
    ASSERT_EQ(job.m->sendMail(), RQX_Success) << c.subject;
    ASSERT_TRUE(server->waitMessages(before + 1, 5000));
    smtptest::Mail mail = server->parse(server->messages().back());
    EXPECT_EQ(mail.subject, c.subject);
    EXPECT_EQ(mail.text, c.text + "\r\n\r\n") << c.subject;
    ASSERT_EQ(mail.parts.size(), 1u) << c.subject;
    EXPECT_EQ(mail.parts[0].first, c.name);
    EXPECT_EQ(mail.parts[0].second, data);
    EXPECT_EQ(mail.defects, 0) << c.subject;
    bool clash = (c.text + c.subject + c.name).find(b) != std::string::npos;
    if (clash) {
      EXPECT_EQ((c.text + c.subject + c.name).find(mail.boundary), std::string::npos);
    } else {
      EXPECT_EQ(mail.boundary, b);  // the fixed one when nothing holds it
    }
  }
}

TEST_F(MailExporterTest, TextSevenBitCannotCarryArrivesAsSent) {
  struct Case {
    std::string text;
    bool sevenBit;
  } cases[] = {
      {"Gr\xC3\xBC\xC3\x9F" "e, \xE2\x82\xAC and \xE2\x9C\x93\r\nzweite Zeile", false},
      {"start\r\n" + std::string(1500, 'x') + "\r\nend", false},
      {"a\n.b\r\n\xFF\r", false},  // line ends and dots as the caller wrote them
      {std::string(999, 'y'), false},
      {std::string(998, 'y') + "\r\n" + std::string(998, 'z'), true},
  };
  for (const Case& c : cases) {
    size_t before = stored();
    MailJob job;
    ASSERT_EQ(job.target(kHost, {"bob@example.test"}, "alice@example.test", "Text", c.text.c_str()),
              RQX_Success);
    ASSERT_EQ(job.m->sendMail(), RQX_Success) << c.text.size();
    ASSERT_TRUE(server->waitMessages(before + 1, 5000));
    smtptest::Mail mail = server->parse(server->messages().back());
    EXPECT_EQ(mail.defects, 0);
    if (c.sevenBit) {
      EXPECT_EQ(mail.charset, "us-ascii");
      EXPECT_EQ(mail.transferEncoding, "7bit");
      EXPECT_EQ(mail.text, c.text + "\r\n\r\n");
    } else {
      EXPECT_EQ(mail.charset, "utf-8") << c.text.size();
      EXPECT_EQ(mail.text, c.text) << c.text.size();
    }
  }
}

TEST_F(MailExporterTest, FailureInsideTheMessageEndsTheCallWithoutQuit) {
  // The attachment cannot be built after the message has begun: the call ends at once, the
  // connection dropped; a QUIT would be message text and wait for a reply that never comes.
  setenv("HOSTFW_NET1_RECV_TIMEOUT_MS", "5000", 1);
  size_t before = stored();
  size_t quits = server->countEvent("QUIT");
  std::string data = randomBytes(100, 9);
  MailJob job;
  ASSERT_EQ(job.target(kHost, {"bob@example.test"}, "alice@example.test", "s", "t", "a.bin", &data),
            RQX_Success);
  rqTestFailMalloc(0, 1);
  long long t0 = monoMs();
  EXPECT_EQ(job.m->sendMail(), RQX_NoMemory);
  EXPECT_EQ(job.m->disconnectSMTPServer(), RQX_SocketIOError);
  long long took = monoMs() - t0;
  rqTestFailMalloc(0, 0);
  unsetenv("HOSTFW_NET1_RECV_TIMEOUT_MS");
  EXPECT_LT(took, 3000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(server->countEvent("QUIT"), quits);
}

// ---- raw peers ----

RQX_Status sendOneTo(const char* host) {
  MailJob job;
  EXPECT_EQ(job.target(host, {"bob@example.test"}, "alice@example.test", "s", "t"), RQX_Success);
  return job.m->sendMail();
}

// A scripted SMTP server: replies with the line end nl, answering each command after
// delayMs[command] milliseconds ("HELO", "MAIL", "RCPT", "DATA", "."); everything the client
// sent is appended to *heard.
std::function<void(int)> scriptedServer(std::string* heard, std::string nl,
                                        std::map<std::string, int> delayMs = {}) {
  return [heard, nl, delayMs](int fd) {
    auto reply = [&](const std::string& cmd, const std::string& text) {
      auto d = delayMs.find(cmd);
      if (d != delayMs.end()) std::this_thread::sleep_for(std::chrono::milliseconds(d->second));
      smtptest::sendText(fd, text + nl);
    };
    smtptest::sendText(fd, "220 raw.test ready" + nl);
    std::string got;
    bool inData = false;
    for (;;) {
      std::string more = smtptest::readUntil(fd, inData ? "\r\n.\r\n" : "\n", 5000);
      if (more.empty()) return;
      got += more;
      *heard += more;
      if (inData) {
        if (got.find("\r\n.\r\n") == std::string::npos) continue;
        inData = false;
        got.clear();
        reply(".", "250 stored");
        continue;
      }
      size_t eol;
      while ((eol = got.find('\n')) != std::string::npos) {
        std::string line = got.substr(0, eol + 1);
        got.erase(0, eol + 1);
        std::string cmd = line.substr(0, 4);
        if (cmd == "HELO") reply(cmd, "250 raw.test");
        else if (cmd == "MAIL" || cmd == "RCPT") reply(cmd, "250 ok");
        else if (cmd == "DATA") {
          reply(cmd, "354 go ahead");
          inData = true;
          break;
        } else if (cmd == "QUIT") {
          reply(cmd, "221 bye");
          return;
        } else reply(cmd, "500 what");
      }
    }
  };
}

TEST(MailExporterFaultTest, EnvelopeHasAngleBracketsAndCommandsEndInCrLf) {
  std::string heard;
  {
    // The greeting and every reply end in a bare line feed.
    smtptest::RawPeer peer(kPeerHost, scriptedServer(&heard, "\n"));
    MailJob job;
    ASSERT_EQ(job.target(kPeerHost, {"bob@example.test", "<carol@example.test>"},
                         "alice@example.test", "s", "t"),
              RQX_Success);
    EXPECT_EQ(job.m->sendMail(), RQX_Success);
  }
  EXPECT_NE(heard.find("\r\nMAIL FROM:<alice@example.test>\r\nRCPT TO:<bob@example.test>\r\n"
                       "RCPT TO:<carol@example.test>\r\nDATA\r\n"),
            std::string::npos)
      << heard;
  EXPECT_EQ(heard.compare(0, 5, "HELO "), 0);
  for (size_t i = 0; i < heard.size(); i++)
    if (heard[i] == '\n') {
      ASSERT_TRUE(i > 0 && heard[i - 1] == '\r') << i << heard;
    }
  EXPECT_NE(heard.find("\r\nDate: "), std::string::npos);
}

TEST(MailExporterFaultTest, TricklingReplyEndsAtItsDeadline) {
  // One byte of the HELO reply every 300 ms: each byte comes well within the 1 s receive
  // time-out, the reply as a whole does not.
  setenv("HOSTFW_NET1_RECV_TIMEOUT_MS", "1000", 1);
  std::atomic<bool> sawMail{false};
  long long took;
  {
    smtptest::RawPeer peer(kPeerHost, [&sawMail](int fd) {
      smtptest::sendText(fd, "220 ready\r\n");
      smtptest::readUntil(fd, "\r\n", 3000);
      for (char ch : std::string("250 a very slow greeting indeed\r\n")) {
        if (send(fd, &ch, 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      sawMail = smtptest::readUntil(fd, "MAIL", 1500).find("MAIL") != std::string::npos;
    });
    long long t0 = monoMs();
    EXPECT_EQ(sendOneTo(kPeerHost), RQX_SocketIOError);
    took = monoMs() - t0;
  }
  unsetenv("HOSTFW_NET1_RECV_TIMEOUT_MS");
  EXPECT_GE(took, 900);
  EXPECT_LT(took, 2500);
  EXPECT_FALSE(sawMail.load());
}

TEST(MailExporterFaultTest, OnlyTheEndOfDataReplyGetsTheLongerWait) {
  // Receive time-out 1 s; replies 1.5 s late: allowed after the final ".", not after MAIL.
  setenv("HOSTFW_NET1_RECV_TIMEOUT_MS", "1000", 1);
  std::string heard;
  {
    smtptest::RawPeer peer(kPeerHost, scriptedServer(&heard, "\r\n", {{".", 1500}}));
    EXPECT_EQ(sendOneTo(kPeerHost), RQX_Success);
  }
  EXPECT_NE(heard.find("\r\n.\r\n"), std::string::npos);
  {
    smtptest::RawPeer peer(kPeerHost, scriptedServer(&heard, "\r\n", {{"MAIL", 1500}}));
    EXPECT_EQ(sendOneTo(kPeerHost), RQX_SocketIOError);
  }
  unsetenv("HOSTFW_NET1_RECV_TIMEOUT_MS");
}

TEST(MailExporterFaultTest, SlowReaderCannotStretchTheSendTimeOut) {
  // The peer takes 64 bytes every 10 ms, for ever; the message is far more than the socket
  // buffers hold. The send ends at the 500 ms send time-out after the buffers are full.
  setenv("HOSTFW_NET1_SEND_TIMEOUT_MS", "500", 1);
  std::atomic<bool> stop{false};
  long long took;
  {
    smtptest::RawPeer peer(kPeerHost, [&stop](int fd) {
      int small = 4096;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      std::string heard;
      smtptest::sendText(fd, "220 ready\r\n");
      const char* replies[] = {"250 hi\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"};
      for (const char* r : replies) {
        smtptest::readUntil(fd, "\r\n", 3000);
        smtptest::sendText(fd, r);
      }
      char buf[64];
      while (!stop && recv(fd, buf, sizeof buf, 0) > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    std::string data = randomBytes(48u << 20, 3);
    MailJob job;
    ASSERT_EQ(job.target(kPeerHost, {"bob@example.test"}, "alice@example.test", "s", "t", "big",
                         &data),
              RQX_Success);
    long long t0 = monoMs();
    EXPECT_EQ(job.m->sendMail(), RQX_SocketIOError);
    took = monoMs() - t0;
    stop = true;
  }
  unsetenv("HOSTFW_NET1_SEND_TIMEOUT_MS");
  EXPECT_LT(took, 8000);
}

TEST(MailExporterFaultTest, UnansweredConnectEndsAtTheConnectTimeOut) {
  // A listener that never accepts, its queue full: the next connection is never answered.
  int port = 0;
  int fd = smtptest::listenOn(kPeerHost, &port);
  ASSERT_GE(fd, 0);
  listen(fd, 0);
  std::vector<int> queued;
  for (int i = 0; i < 4; i++) {
    int q = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, kPeerHost, &a.sin_addr);
    connect(q, reinterpret_cast<sockaddr*>(&a), sizeof a);
    queued.push_back(q);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  setenv("HOSTFW_NET1_PORT", std::to_string(port).c_str(), 1);
  setenv("HOSTFW_NET1_CONNECT_TIMEOUT_MS", "800", 1);
  long long t0 = monoMs();
  EXPECT_EQ(sendOneTo(kPeerHost), RQX_SocketIOError);
  long long took = monoMs() - t0;
  unsetenv("HOSTFW_NET1_CONNECT_TIMEOUT_MS");
  unsetenv("HOSTFW_NET1_PORT");
  for (int q : queued) close(q);
  close(fd);
  EXPECT_GE(took, 750);
  EXPECT_LT(took, 3000);
}

TEST(MailExporterFaultTest, PeerThatClosesAfterItsGreeting) {
  smtptest::RawPeer peer(kPeerHost, [](int fd) { smtptest::sendText(fd, "220 bye\r\n"); });
  long long t0 = monoMs();
  EXPECT_EQ(sendOneTo(kPeerHost), RQX_SocketIOError);
  // The closed connection must be noticed as such, well before 3 seconds pass, and the count below
  // shows that the exporter does not try again.
  EXPECT_LT(monoMs() - t0, 3000);
  EXPECT_EQ(peer.connections(), 1);
}

TEST(MailExporterFaultTest, PeerThatNeverAnswersEndsAtTheTimeOut) {
  setenv("HOSTFW_NET1_RECV_TIMEOUT_MS", "500", 1);
  smtptest::RawPeer peer(kPeerHost, [](int fd) {
    smtptest::sendText(fd, "220 ready\r\n");
    // The HELO does not contain "never", so this holds the connection open for up to 3000 ms. The
    // exporter's own 500 ms limit must end the session, not a close by the peer.
    smtptest::readUntil(fd, "never", 3000);  // takes the HELO, answers nothing
  });
  long long t0 = monoMs();
  EXPECT_EQ(sendOneTo(kPeerHost), RQX_SocketIOError);
  long long took = monoMs() - t0;
  unsetenv("HOSTFW_NET1_RECV_TIMEOUT_MS");
  // The lower bound, with 50 ms of slack, shows that the exporter did wait. The upper one is the
  // time the peer holds on, so a later end could be the peer's doing.
  EXPECT_GE(took, 450);
  EXPECT_LT(took, 3000);
}

TEST(MailExporterFaultTest, GreetingLongerThanTheIORecord) {
  smtptest::RawPeer peer(kPeerHost, [](int fd) {
    // The line is 4 + 5000 + 2 = 5006 bytes. It must give the overflow status, distinct from the
    // I/O error of a lost connection.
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
  EXPECT_NE(heard.find("\r\nMAIL FROM:<alice@example.test>\r\n"), std::string::npos) << heard;
}

}  // namespace
