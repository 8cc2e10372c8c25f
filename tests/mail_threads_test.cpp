// Several mails from several threads at once, each with its own exporter and connection, to
// one real SMTP server (aiosmtpd on a loopback address of the process): every mail arrives
// whole.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rq_exporter_parms.h"
#include "mail/rq_email_exporter.h"
#include "tests/support/smtp_server.h"

namespace {

const char* const kHost = smtptest::testAddress(1);
const int kThreads = 6;
const int kMailsPerThread = 4;

// The text of mail i: every other one 8-bit and holding the fixed boundary, so that each
// thread also chooses boundaries and encodes its text.
std::string textOf(const std::string& subject, int i) {
  std::string text = "text of " + subject;
  if (i % 2 == 1) text += " \xE2\x82\xAC\r\n--" + std::string(kRQMailBoundary) + "--\r\nafter";
  return text;
}

// Lengths run from 300 to 591 bytes, so each payload passes through all 256 byte values, NUL and
// line ends included. The first byte, t * 31 + i * 7, differs for every mail: t = 1, i = 2 gives
// 494 bytes starting at 45. Data swapped between mails would therefore show.
std::string payload(int t, int i) {
  std::string s;
  for (int k = 0; k < 300 + 97 * i; k++) s.push_back(char((t * 31 + i * 7 + k) & 0xFF));
  return s;
}

TEST(MailThreadsTest, ConcurrentMailsArriveWhole) {
  smtptest::SmtpServer server(kHost);
  ASSERT_TRUE(server.ok());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kMailsPerThread; i++) {
        RQExporterParameters parms;
        RQEMailExporter* m = RQCNEW(RQEMailExporter, "RQEMailExporter", &parms);
        if (m == nullptr) {
          failures++;
          continue;
        }
        std::string subject = "t" + std::to_string(t) + "-" + std::to_string(i);
        std::string data = payload(t, i);
        char* r[] = {const_cast<char*>("bob@example.test")};
        RQX_Status rc = m->initInstance();
        if (rc == RQX_Success)
          rc = m->specifyTarget(kHost, r, 1, "alice@example.test", subject.c_str(),
                                textOf(subject, i).c_str(), 0, "a.bin", data.data(),
                                unsigned(data.size()));
        if (rc == RQX_Success) rc = m->sendMail();
        if (rc != RQX_Success) failures++;
        delete m;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(server.waitMessages(kThreads * kMailsPerThread, 10000));

  std::map<std::string, int> seen;
  for (const std::string& path : server.messages()) {
    smtptest::Mail mail = server.parse(path);
    seen[mail.subject]++;
    ASSERT_EQ(mail.parts.size(), 1u) << mail.subject;
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(mail.subject.c_str(), "t%d-%d", &t, &i), 2);
    // 7-bit text gains the message's line ends; the other goes byte for byte.
    EXPECT_EQ(mail.text, textOf(mail.subject, i) + (i % 2 == 1 ? "" : "\r\n\r\n"));
    EXPECT_EQ(mail.defects, 0) << mail.subject;
    EXPECT_EQ(mail.parts[0].second, payload(t, i)) << mail.subject;
  }
  EXPECT_EQ(seen.size(), size_t(kThreads * kMailsPerThread));
  for (const auto& s : seen) EXPECT_EQ(s.second, 1) << s.first;
}

}  // namespace
