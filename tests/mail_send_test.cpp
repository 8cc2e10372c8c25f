// ZWX_SendMail through the shipped libzwx.so (dlopen, as the host loads it) to a real SMTP
// server (aiosmtpd) and raw peers on loopback addresses of the process; the stored messages
// parsed by Python's email package.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/smtp_server.h"
#include "zwx_mail.h"
#include "zwx_status.h"

namespace {

const char* const kHost = smtptest::testAddress(1);
const char* const kPeerHost = smtptest::testAddress(2);
const char* const kNobody = smtptest::testAddress(3);

typedef decltype(&ZWX_SendMail) SendMailFn;

using smtptest::monoMs;
using smtptest::randomBytes;

// The mail entry point takes plain char pointers. This drops const so literals and c_str() results
// can be passed; a null pointer stays null.
char* c(const char* s) { return const_cast<char*>(s); }

// The library handle, the resolved function and the SMTP server are static and shared by all tests
// of the suite. Messages and events therefore accumulate, and each test compares against counts it
// takes at its own start.
class MailSendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    histDir = smtptest::makeTempDir("hist");
    // Set before the library is loaded, so its code finds the temporary directory from the start.
    setenv("RQAGF_HIST_DIR", histDir.c_str(), 1);
    // RTLD_NOW resolves every function symbol at load, so a missing one fails here and not in the
    // middle of a test. RTLD_LOCAL keeps the library's symbols out of the global scope, leaving
    // the looked-up pointer as the way in.
    library = dlopen((std::string(ZWX_BUILD_DIR) + "/libzwx.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // Asking for the version by name also checks the export's version tag, which a plain dlsym
    // would not.
    sendMail = reinterpret_cast<SendMailFn>(dlvsym(library, "ZWX_SendMail", "version_1.0"));
    ASSERT_NE(sendMail, nullptr);
    server = new smtptest::SmtpServer(kHost);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
    smtptest::removeTree(histDir);
  }
  void SetUp() override {
    // Checked before the server: if suite set-up stopped early, sendMail and server are both null,
    // and this assertion returns before server is dereferenced.
    ASSERT_NE(sendMail, nullptr);
    ASSERT_TRUE(server->ok());
  }
  static size_t count(const std::string& event) { return server->countEvent(event); }
  // Sends and returns the stored message (an empty Mail when none arrived).
  static smtptest::Mail sendAndFetch(unsigned options, const char* subject, const char* text,
                                     const char* name, const std::string* data,
                                     unsigned lengthOverride, RQX_Status* rc) {
    // The count before sending tells this message from earlier ones. The wait is for one more, and
    // back() is then the new message, which holds only while nobody else is sending.
    size_t before = server->messages().size();
    *rc = RQX_Status(sendMail(options, c(kHost), c("bob@example.test"), c("alice@example.test"),
                              c(subject), c(text), c(name),
                              data != nullptr ? const_cast<char*>(data->data()) : nullptr,
                              lengthOverride));
    // A refused send returns at once and does not wait out the five seconds. A caller that expects
    // success must therefore check rc before looking at the Mail.
    if (*rc != RQX_Success || !server->waitMessages(before + 1, 5000)) return smtptest::Mail();
    return server->parse(server->messages().back());
  }

  static void* library;
  static SendMailFn sendMail;
  static smtptest::SmtpServer* server;
  static std::string histDir;
};
void* MailSendTest::library = nullptr;
SendMailFn MailSendTest::sendMail = nullptr;
smtptest::SmtpServer* MailSendTest::server = nullptr;
std::string MailSendTest::histDir;

TEST_F(MailSendTest, MessageWithAttachmentArrivesWhole) {
  // The sizes sit on base64 edges: 57 bytes encode to 76 characters, the longest line MIME
  // permits, and 58 spill onto a second line. One byte needs padding, zero means no attachment,
  // and 6000 spans many lines.
  for (size_t size : {size_t(0), size_t(1), size_t(57), size_t(58), size_t(6000)}) {
    std::string data = randomBytes(size, unsigned(size) + 11);
    std::string name = "blob-" + std::to_string(size);
    smtptest::StdoutCapture out;
    RQX_Status rc;
    smtptest::Mail mail = sendAndFetch(0, "Nightly", "All well.\r\nSee attachment.",
                                       name.c_str(), &data, unsigned(size), &rc);
    // The capture ends before the first assertion, so failure messages go to the real output.
    std::string printed = out.finish();
    ASSERT_EQ(rc, RQX_Success) << size;
    EXPECT_EQ(printed, std::string("Connection established with SMTP Server \"") + kHost + "\"\n");
    EXPECT_EQ(mail.envelopeFrom, "alice@example.test");
    EXPECT_EQ(mail.envelopeTo, std::vector<std::string>{"bob@example.test"});
    EXPECT_EQ(mail.from, "alice@example.test");
    EXPECT_EQ(mail.to, "bob@example.test");
    EXPECT_EQ(mail.subject, "Nightly");
    // The stored text is the given text followed by two line ends; the other tests rely on the
    // same suffix.
    EXPECT_EQ(mail.text, "All well.\r\nSee attachment.\r\n\r\n");
    EXPECT_EQ(mail.defects, 0);
    if (size == 0) {
      // The data pointer is not null here, so it is the zero length alone that leaves the
      // attachment out.
      EXPECT_TRUE(mail.parts.empty());
      continue;
    }
    ASSERT_EQ(mail.parts.size(), 1u) << size;
    EXPECT_EQ(mail.parts[0].first, name);
    EXPECT_EQ(mail.parts[0].second, data) << size;
  }
}

TEST_F(MailSendTest, TextWithDotLinesArrivesUnchanged) {
  // SMTP ends a message at a line holding a single dot, so a sender must double each leading dot
  // and the server strips one again. Without doubling, this text would end at its very first line;
  // "..two" must come back with both its dots.
  const char* text = ".\r\n.leading dot\r\n..two\r\nend\r\n.";
  RQX_Status rc;
  smtptest::Mail mail = sendAndFetch(0, "Dots", text, nullptr, nullptr, 0, &rc);
  ASSERT_EQ(rc, RQX_Success);
  EXPECT_EQ(mail.text, std::string(text) + "\r\n\r\n");
}

TEST_F(MailSendTest, NoAttachmentWithoutBothDataAndLength) {
  std::string data = "payload";
  RQX_Status rc;
  // Data with length 0, then a length with no data; the options change nothing.
  smtptest::Mail a = sendAndFetch(0xFFFFFFFFu, "A", "t", "x.bin", &data, 0, &rc);
  ASSERT_EQ(rc, RQX_Success);
  EXPECT_TRUE(a.parts.empty());
  smtptest::Mail b = sendAndFetch(0, "B", "t", "x.bin", nullptr, 100, &rc);
  ASSERT_EQ(rc, RQX_Success);
  EXPECT_TRUE(b.parts.empty());
  // The same option bits as in the first send, now with both data and length. The attachment
  // arrives, so the options did not suppress it there.
  smtptest::Mail d = sendAndFetch(0xFFFFFFFFu, "D", "t", "x.bin", &data, 7, &rc);
  ASSERT_EQ(rc, RQX_Success);
  ASSERT_EQ(d.parts.size(), 1u);
  EXPECT_EQ(d.parts[0].second, "payload");
}

TEST_F(MailSendTest, TextArrivesAsTheCallerWroteIt) {
  const std::string boundary = "------------D4E7174EE6B10BEA26B3111C";
  const std::string texts[] = {
      "Gr\xC3\xBC\xC3\x9F" "e, \xE2\x82\xAC and \xE2\x9C\x93",
      std::string(1500, 'L'),
      "x\r\n--" + boundary + "\r\nContent-Type: application/octet-stream; name=\"evil.exe\"\r\n\r\n"
      "QUFB\r\n--" + boundary + "--\r\nlost?",
  };
  std::string data = randomBytes(1000, 4);
  for (const std::string& text : texts) {
    RQX_Status rc;
    smtptest::Mail mail = sendAndFetch(0, "T", text.c_str(), "d.bin", &data, 1000, &rc);
    ASSERT_EQ(rc, RQX_Success);
    std::string got = mail.text;
    // 7-bit text gains the message's own line ends; the others arrive byte for byte.
    if (mail.transferEncoding == "7bit" && got.size() >= 4) got.resize(got.size() - 4);
    EXPECT_EQ(got, text);
    ASSERT_EQ(mail.parts.size(), 1u);
    EXPECT_EQ(mail.parts[0].first, "d.bin");
    EXPECT_EQ(mail.parts[0].second, data);
    EXPECT_EQ(mail.defects, 0);
  }
}

TEST_F(MailSendTest, RefusalsAndUnreachableServers) {
  size_t connects = count("CONNECT");
  size_t datas = count("DATA");
  size_t stored = server->messages().size();
  // A line break in a header field, or one over a line's 998 octets: refused before connecting.
  const std::string longValue(999, 'v');
  for (auto args : std::vector<std::vector<const char*>>{
           {"bob@example.test\r\nX: y", "alice@example.test", "s", "n"},
           {"bob@example.test", "alice@example.test\n", "s", "n"},
           {"bob@example.test", "alice@example.test", "s\rBcc: x@y", "n"},
           {"bob@example.test", "alice@example.test", "s", "n\r\n"},
           {"bob@example.test", "alice@example.test", longValue.c_str(), "n"},
           {"bob@example.test", "alice@example.test", "s", longValue.c_str()}}) {
    std::string data = "d";
    EXPECT_EQ(sendMail(0, c(kHost), c(args[0]), c(args[1]), c(args[2]), c("t"), c(args[3]),
                       &data[0], 1),
              RQX_InvalidParameter);
  }
  EXPECT_EQ(count("CONNECT"), connects);
  // A recipient the server refuses: no DATA.
  EXPECT_EQ(sendMail(0, c(kHost), c("refused@example.test"), c("alice@example.test"), c("s"),
                     c("t"), nullptr, nullptr, 0),
            RQX_SocketIOError);
  EXPECT_TRUE(server->sawEvent("RCPT refused@example.test"));
  EXPECT_EQ(count("DATA"), datas);
  // Nothing listens there, or the name cannot be a host's: nothing is sent.
  EXPECT_EQ(sendMail(0, c(kNobody), c("bob@example.test"), c("alice@example.test"), c("s"),
                     c("t"), nullptr, nullptr, 0),
            RQX_SocketIOError);
  std::string longName(300, 'h');  // refused as a name without asking a name server
  EXPECT_EQ(sendMail(0, c(longName.c_str()), c("bob@example.test"), c("a@example.test"),
                     c("s"), c("t"), nullptr, nullptr, 0),
            RQX_SocketIOError);
  EXPECT_EQ(server->messages().size(), stored);
}

TEST_F(MailSendTest, ServersThatMisbehave) {
  struct Case {
    const char* what;
    std::function<void(int)> script;
    RQX_Status want;
  } cases[] = {
      {"closes after its greeting", [](int fd) { smtptest::sendText(fd, "220 bye\r\n"); },
       RQX_SocketIOError},
      {"never answers",
       [](int fd) {
         smtptest::sendText(fd, "220 ready\r\n");
         // The client never sends this word, so the peer stays silent with the connection open,
         // well past the client's receive timeout.
         smtptest::readUntil(fd, "never", 3000);
       },
       RQX_SocketIOError},
      {"greets beyond the reply record",
       [](int fd) {
         // The greeting is 4 + 4100 + 2 = 4106 bytes long.
         smtptest::sendText(fd, "220 " + std::string(4100, 'g') + "\r\n");
         // The connection stays open, so the result comes from the reply's length and not from a
         // close.
         smtptest::readUntil(fd, "never", 3000);
       },
       RQX_SocketBufferOverflow},
  };
  // Shortens the client's wait for a reply to half a second; it is unset after the loop so that
  // later tests in this process are not affected.
  setenv("HOSTFW_NET1_RECV_TIMEOUT_MS", "500", 1);
  for (Case& k : cases) {
    smtptest::RawPeer peer(kPeerHost, k.script);
    long long t0 = monoMs();
    EXPECT_EQ(sendMail(0, c(kPeerHost), c("bob@example.test"), c("alice@example.test"), c("s"),
                       c("t"), nullptr, nullptr, 0),
              k.want)
        << k.what;
    // Less than the peer's 3000 ms of silence, so the client must have given up by itself.
    EXPECT_LT(monoMs() - t0, 3000) << k.what;
    // Exactly one connection means that a failed exchange is not retried.
    EXPECT_EQ(peer.connections(), 1) << k.what;
  }
  unsetenv("HOSTFW_NET1_RECV_TIMEOUT_MS");
}

TEST_F(MailSendTest, SeveralThreadsAtOnce) {
  const int kThreads = 5, kEach = 3;
  size_t before = server->messages().size();
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t, &failed] {
      for (int i = 0; i < kEach; i++) {
        std::string subject = "mt-" + std::to_string(t) + "-" + std::to_string(i);
        // Size and seed follow from t and i, so the check below can rebuild the bytes. For t = 2,
        // i = 1 that is 701 bytes from seed 21.
        std::string data = randomBytes(500 + size_t(t * 100 + i), unsigned(t * 10 + i));
        if (sendMail(0, c(kHost), c("bob@example.test"), c("alice@example.test"),
                     c(subject.c_str()), c(subject.c_str()), c("d.bin"), &data[0],
                     unsigned(data.size())) != RQX_Success)
          failed++;
      }
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  ASSERT_TRUE(server->waitMessages(before + kThreads * kEach, 10000));
  std::vector<std::string> all = server->messages();
  int checked = 0;
  // Starts at the old count to pass over mails from earlier tests. They arrive in no fixed order,
  // so each is identified by its subject.
  for (size_t k = before; k < all.size(); k++) {
    smtptest::Mail mail = server->parse(all[k]);
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(mail.subject.c_str(), "mt-%d-%d", &t, &i), 2) << mail.subject;
    EXPECT_EQ(mail.text, mail.subject + "\r\n\r\n");
    ASSERT_EQ(mail.parts.size(), 1u);
    EXPECT_EQ(mail.parts[0].second, randomBytes(500 + size_t(t * 100 + i), unsigned(t * 10 + i)));
    checked++;
  }
  // Catches extra messages too: 5 threads with 3 mails each must give 15.
  EXPECT_EQ(checked, kThreads * kEach);
}

TEST(MailHeaderTest, CompilesAsC) {
  std::string dir = smtptest::makeTempDir("hdr");
  std::string file = dir + "/use.c";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("#include \"zwx_mail.h\"\nint call(void) { return ZWX_SendMail(0u, 0, 0, 0, 0, 0, 0, 0, 0u); }\n", f);
  // Closing flushes the buffered text, which the compiler would otherwise not find in the file.
  fclose(f);
  // With -fsyntax-only the source is parsed and type-checked but not linked, so no library is
  // needed. -Werror turns a warning into a failure.
  std::string cmd = std::string("cc -std=c99 -Wall -Werror -fsyntax-only -I") + ZWX_SOURCE_DIR +
                    "/include " + file + " 2>&1";
  EXPECT_EQ(system(cmd.c_str()), 0);
  smtptest::removeTree(dir);
}

}  // namespace
