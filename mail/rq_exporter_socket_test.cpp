// The line-oriented socket client over a real socket pair: greeting and learnt line end,
// the three kinds of receive, reply checks, end of data and time-outs.
#include "mail/rq_exporter_socket.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/trace_capture.h"

namespace {

long long monoMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// The server side of a socket pair; the client side goes to the socket under test.
struct Peer {
  int fd[2] = {-1, -1};
  Peer() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~Peer() {
    for (int f : fd)
      if (f >= 0) close(f);  // the client side too, when it was never handed over
  }
  void say(const std::string& s) { ASSERT_EQ(write(fd[1], s.data(), s.size()), ssize_t(s.size())); }
  void hangUp() {
    close(fd[1]);
    fd[1] = -1;
  }
  // Everything the client has sent so far.
  std::string heard() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, size_t(n));
    return out;
  }
  RQX_Status attach(RQExporterSocket& s) {
    NET1_Endpoint ep = nullptr;
    EXPECT_EQ(hostfw_net1_adopt(fd[0], &ep), NET1_OK);
    fd[0] = -1;
    return s.attachEndpoint(ep);
  }
  // Greets, then starts s and hands it the client side.
  void connect(RQExporterSocket& s, const std::string& greeting = "220 x\r\n") {
    say(greeting);
    ASSERT_EQ(s.initInstance(), RQX_Success);
    ASSERT_EQ(attach(s), RQX_Success);
  }
};

TEST(RQExporterSocketTest, GreetingTeachesTheLineEnd) {
  struct Case {
    std::string greeting;
    bool hangUp;
    RQX_Status want;
    const char* newline;
  } cases[] = {
      {"220 x\r\n", false, RQX_Success, "\r\n"},
      {"220 x\n", false, RQX_Success, "\n"},
      {"220 x\r\r\n", false, RQX_Success, "\r\n"},
      {"220 caf\xC3\xA9\r\n", false, RQX_Success, "\r\n"},  // 8-bit text stays text
      {"220 x\x01\x02\r\n", false, RQX_Success, "\r\n"},
      {"220 x", true, RQX_SocketIOError, ""},            // closed before any line end
      {"220 x\r", true, RQX_SocketIOError, ""},
      {"", true, RQX_SocketIOError, ""},
      {std::string(4095, 'a'), false, RQX_SocketBufferOverflow, ""},  // fills the record
  };
  for (const Case& c : cases) {
    Peer p;
    p.say(c.greeting);
    if (c.hangUp) p.hangUp();
    RQExporterSocket s;
    ASSERT_EQ(s.initInstance(), RQX_Success);
    EXPECT_EQ(p.attach(s), c.want) << c.greeting.substr(0, 20);
    EXPECT_STREQ(s.newlineChars, c.newline);
    EXPECT_EQ(s.newlineLen, short(strlen(c.newline)));
    if (c.want == RQX_SocketBufferOverflow) {
      EXPECT_EQ(strlen(s.socketIORec), 4095u);  // the text read so far stays
    }
  }
}

TEST(RQExporterSocketTest, EveryLineEndsInTheLearntLineEndAndRepliesAreChecked) {
  Peer p;
  RQExporterSocket s;
  ASSERT_NO_FATAL_FAILURE(p.connect(s, "220 ready\r\n"));
  TraceCapture trace;

  struct Case {
    const char* reply;
    const char* expected;
    RQX_Status want;
  } cases[] = {
      {"250 ok\r\n", "250", RQX_Success},
      {"250-more text\r\n", "250", RQX_Success},
      {"anything\r\n", "", RQX_Success},
      {"550 no such user\r\n", "250", RQX_SocketIOError},
      {"25\r\n", "250", RQX_SocketIOError},
  };
  for (const Case& c : cases) {
    p.say(c.reply);
    EXPECT_EQ(s.sendMessagePartWithNewline("CMD arg", -1, c.expected, nullptr), c.want)
        << c.reply;
    EXPECT_EQ(p.heard(), "CMD arg\r\n");
  }
  // The refused reply travels as the error's message.
  EXPECT_TRUE(trace.contains("550 no such user"));
  EXPECT_TRUE(trace.contains("executing: recv"));

  // Nothing is sent for a NULL part or a zero length; "" with -1 is an empty send.
  EXPECT_EQ(s.sendMessagePart(nullptr, 5), RQX_Success);
  EXPECT_EQ(s.sendMessagePart("abc", 0), RQX_Success);
  EXPECT_EQ(s.sendMessagePart("", -1), RQX_Success);
  EXPECT_EQ(p.heard(), "");
}

TEST(RQExporterSocketTest, ReplyInChunksIsGatheredUpToTheLineFeed) {
  Peer p;
  RQExporterSocket s;
  ASSERT_NO_FATAL_FAILURE(p.connect(s));
  std::thread server([&] {
    for (const char* part : {"2", "50 o", "k\r", "\n"}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      p.say(part);
    }
  });
  char reply[64];
  EXPECT_EQ(s.sendServer("X\r\n", -1, reply, sizeof reply, 0, "250", nullptr), RQX_Success);
  server.join();
  EXPECT_STREQ(reply, "250 ok\r\n");
}

TEST(RQExporterSocketTest, WantedLengthAndTerminatorModes) {
  Peer p;
  RQExporterSocket s;
  ASSERT_NO_FATAL_FAILURE(p.connect(s));

  char buf[8];
  p.say("abcdefgh");
  // Wanted bytes and their NUL must fit: refused before anything is read.
  EXPECT_EQ(s.receiveData(buf, sizeof buf, sizeof buf, nullptr), RQX_InvalidSocketBufferLength);
  EXPECT_EQ(s.receiveData(buf, sizeof buf, 7, nullptr), RQX_Success);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(s.receiveData(buf, sizeof buf, 1, nullptr), RQX_Success);
  EXPECT_STREQ(buf, "h");

  std::thread server([&] {
    for (const char* part : {"line\r\n.", "\r", "\n"}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      p.say(part);
    }
  });
  char big[64];
  // The line feed of the first chunk does not end a terminator read.
  EXPECT_EQ(s.receiveData(big, sizeof big, 0, "\r\n.\r\n"), RQX_Success);
  server.join();
  EXPECT_STREQ(big, "line\r\n.\r\n");

  // A line-mode reply that fills the buffer without a line feed.
  p.say("1234567");
  EXPECT_EQ(s.receiveData(buf, sizeof buf, 0, nullptr), RQX_SocketBufferOverflow);
  EXPECT_STREQ(buf, "1234567");
}

TEST(RQExporterSocketTest, ClosedPeerEndsEveryKindOfReceive) {
  for (int mode = 0; mode < 3; mode++) {
    Peer p;
    RQExporterSocket s;
    ASSERT_NO_FATAL_FAILURE(p.connect(s));
    p.say("25");
    p.hangUp();
    char buf[64];
    long long t0 = monoMs();
    RQX_Status rc = mode == 0   ? s.receiveData(buf, sizeof buf, 0, nullptr)
                    : mode == 1 ? s.receiveData(buf, sizeof buf, 10, nullptr)
                                : s.receiveData(buf, sizeof buf, 0, "\r\n");
    EXPECT_EQ(rc, RQX_SocketIOError) << mode;
    EXPECT_STREQ(buf, "25");  // what arrived stays
    EXPECT_LT(monoMs() - t0, 2000);
  }
}

TEST(RQExporterSocketTest, SilentPeerEndsTheReadAtTheReceiveTimeOut) {
  setenv("HOSTFW_NET1_RECV_TIMEOUT_MS", "300", 1);
  Peer p;
  p.say("220 x\r\n");
  RQExporterSocket s;
  ASSERT_EQ(s.initInstance(), RQX_Success);
  RQX_Status rc = p.attach(s);
  unsetenv("HOSTFW_NET1_RECV_TIMEOUT_MS");
  ASSERT_EQ(rc, RQX_Success);
  long long t0 = monoMs();
  EXPECT_EQ(s.sendMessagePartWithNewline("NOOP", -1, "250", nullptr), RQX_SocketIOError);
  long long took = monoMs() - t0;
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 5000);
}

TEST(RQExporterSocketTest, TricklingPeerEndsEveryKindOfReadAtOneDeadline) {
  // A byte every 100 ms, each well within the 400 ms receive time-out; the reply as a whole
  // is not: every kind of read ends at about 400 ms with what had come.
  setenv("HOSTFW_NET1_RECV_TIMEOUT_MS", "400", 1);
  for (int mode = 0; mode < 3; mode++) {
    Peer p;
    RQExporterSocket s;
    ASSERT_NO_FATAL_FAILURE(p.connect(s));
    std::atomic<bool> done{false};
    std::thread trickle([&p, &done] {
      for (char ch : std::string("250 a reply that comes slowly\r\n")) {
        if (done || send(p.fd[1], &ch, 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    char buf[64];
    long long t0 = monoMs();
    RQX_Status rc = mode == 0   ? s.receiveData(buf, sizeof buf, 0, nullptr)
                    : mode == 1 ? s.receiveData(buf, sizeof buf, 20, nullptr)
                                : s.receiveData(buf, sizeof buf, 0, "\r\n");
    long long took = monoMs() - t0;
    done = true;
    EXPECT_EQ(rc, RQX_SocketIOError) << mode;
    EXPECT_EQ(strncmp(buf, "250 ", 3), 0) << mode;
    EXPECT_GE(took, 350) << mode;
    EXPECT_LT(took, 1500) << mode;
    trickle.join();
  }
  unsetenv("HOSTFW_NET1_RECV_TIMEOUT_MS");
}

TEST(RQExporterSocketTest, PartThatStartsLateStillEndsAtTheSendTimeOut) {
  // The client's side is full; the peer takes it all once, after 600 ms, then nothing more.
  // The part starts only then and cannot finish: it fails 1 s after it was handed over, not
  // 1 s after its first byte went.
  setenv("HOSTFW_NET1_SEND_TIMEOUT_MS", "1000", 1);
  Peer p;
  int small = 4096;
  ASSERT_EQ(setsockopt(p.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::string fill(4096, 'f');
  while (send(p.fd[0], fill.data(), fill.size(), MSG_DONTWAIT) > 0) {
  }
  RQExporterSocket s;
  ASSERT_NO_FATAL_FAILURE(p.connect(s));
  unsetenv("HOSTFW_NET1_SEND_TIMEOUT_MS");
  std::thread drain([&p] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    p.heard();
  });
  std::string part(1 << 18, 'p');
  long long t0 = monoMs();
  RQX_Status rc = s.sendMessagePart(part.data(), int(part.size()));
  long long took = monoMs() - t0;
  drain.join();
  EXPECT_EQ(rc, RQX_SocketIOError);
  EXPECT_GE(took, 900);
  EXPECT_LT(took, 1350);
}

TEST(RQExporterSocketTest, DestructionDropsTheConnection) {
  Peer p;
  {
    RQExporterSocket s;
    ASSERT_NO_FATAL_FAILURE(p.connect(s));
  }
  char c;
  EXPECT_EQ(recv(p.fd[1], &c, 1, 0), 0);  // end of stream
}

TEST(RQExporterSocketTest, ConnectFailuresAreSocketErrors) {
  RQExporterSocket s;
  ASSERT_EQ(s.initInstance(), RQX_Success);
  EXPECT_EQ(s.connectServer(std::string(256, 'h').c_str(), 25), RQX_SocketIOError);  // no name server asked
  EXPECT_EQ(s.connectServer("", 25), RQX_SocketIOError);
  EXPECT_EQ(s.endpoint, nullptr);
}

}  // namespace
