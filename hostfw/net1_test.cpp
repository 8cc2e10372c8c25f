// Network endpoints against real loopback sockets: resolution, connect, whole-part sends,
// receives with would-block and end of data, bounded waits, the port override.
#include "net1.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "loopback_test_util.h"

namespace {

long long monoMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// A listening loopback socket on a free port.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    uint16_t p = 0;
    fd = hostfw_test::loopbackSocket(SOCK_STREAM, &p);
    port = p;
    EXPECT_EQ(listen(fd, 8), 0);
  }
  int accept1() {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return -1;
    return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};

struct Conn {
  NET1_Endpoint ep = nullptr;
  int peer = -1;
  ~Conn() {
    if (ep != nullptr) NET1_Drop(ep);
    if (peer >= 0) close(peer);
  }
};

int resolve(const char* host, long port, unsigned char* addr, int* len) {
  *len = 128;
  return NET1_StringToAddress(NET1_FAMILY_STREAM, host, int(strlen(host)), port, addr, len);
}

void connectTo(Listener& l, Conn& c) {
  unsigned char addr[128];
  int len;
  ASSERT_EQ(resolve("127.0.0.1", l.port, addr, &len), NET1_OK);
  ASSERT_EQ(NET1_Call(&c.ep, addr, len, 0), NET1_OK);
  ASSERT_NE(c.ep, nullptr);
  c.peer = l.accept1();
  ASSERT_GE(c.peer, 0);
}

// Receives until n bytes, end of data or a failed wait.
int receiveAll(NET1_Endpoint ep, std::string* out, size_t n) {
  char buf[4096];
  while (out->size() < n) {
    long len = sizeof buf;
    int rc = NET1_ReceiveOn(ep, buf, &len);
    if (rc == NET1_WOULDBLOCK) {
      rc = NET1_Wait(ep, NET1_WAIT_RECEIVE, 0);
      if (rc != NET1_OK) return rc;
      continue;
    }
    if (rc != NET1_OK) return rc;
    out->append(buf, size_t(len));
  }
  return NET1_OK;
}

// Tests stay on loopback: no case asks a name server.
const std::string kLongNameText(256, 'h');
const char* const kLongName = kLongNameText.c_str();

TEST(Net1Test, StringToAddressTable) {
  struct Case {
    int family;
    const char* host;
    int hostLen;  // -1: strlen
    long port;
    int room;
    int want;
  } cases[] = {
      {18, "127.0.0.1", -1, 25, 128, NET1_OK},
      {18, "127.0.0.1garbage", 9, 25, 128, NET1_OK},  // only hostLen characters count
      {18, "::1", -1, 25, 128, NET1_OK},
      {18, "localhost", -1, 65535, 128, NET1_OK},
      {2, "127.0.0.1", -1, 25, 128, NET1_BADPARAM},
      {18, "127.0.0.1", -1, 0, 128, NET1_BADPARAM},
      {18, "127.0.0.1", -1, 65536, 128, NET1_BADPARAM},
      {18, "127.0.0.1", 0, 25, 128, NET1_BADPARAM},
      {18, "127.0.0.1", -1, 25, 8, NET1_BADPARAM},  // no room for the address
      {18, kLongName, -1, 25, 128, NET1_BADPARAM},  // longer than a host name may be
      {18, "127.0.0.1\0x", 11, 25, 128, NET1_NOADDRESS},
  };
  for (const Case& c : cases) {
    unsigned char addr[128];
    int len = c.room;
    int hl = c.hostLen < 0 ? int(strlen(c.host)) : c.hostLen;
    EXPECT_EQ(NET1_StringToAddress(c.family, c.host, hl, c.port, addr, &len), c.want)
        << c.host << " " << c.port;
    if (c.want != NET1_OK) continue;
    sockaddr* sa = reinterpret_cast<sockaddr*>(addr);
    if (sa->sa_family == AF_INET) {
      EXPECT_EQ(len, int(sizeof(sockaddr_in)));
      EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(addr)->sin_port), c.port);
    } else {
      ASSERT_EQ(sa->sa_family, AF_INET6);
      EXPECT_EQ(len, int(sizeof(sockaddr_in6)));
      EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6*>(addr)->sin6_port), c.port);
    }
  }
}

TEST(Net1Test, SendAndReceiveBothWays) {
  Listener l;
  Conn c;
  connectTo(l, c);
  ASSERT_EQ(NET1_Send(c.ep, "HELO x\r\n", 8), NET1_OK);
  ASSERT_EQ(NET1_Send(c.ep, "", 0), NET1_OK);  // empty send
  char got[16] = {};
  ASSERT_EQ(recv(c.peer, got, 8, MSG_WAITALL), 8);
  EXPECT_STREQ(got, "HELO x\r\n");
  // Nothing to read yet: would-block with no bytes.
  char buf[64];
  long len = sizeof buf;
  EXPECT_EQ(NET1_ReceiveOn(c.ep, buf, &len), NET1_WOULDBLOCK);
  EXPECT_EQ(len, 0);
  ASSERT_EQ(send(c.peer, "250 ok\r\n", 8, 0), 8);
  std::string in;
  ASSERT_EQ(receiveAll(c.ep, &in, 8), NET1_OK);
  EXPECT_EQ(in, "250 ok\r\n");
  // The peer closes: end of data, and it stays so.
  close(c.peer);
  c.peer = -1;
  ASSERT_EQ(NET1_Wait(c.ep, NET1_WAIT_RECEIVE, 0), NET1_OK);
  len = sizeof buf;
  EXPECT_EQ(NET1_ReceiveOn(c.ep, buf, &len), NET1_NOMOREDATA);
  EXPECT_EQ(len, 0);
}

TEST(Net1Test, BadArguments) {
  char buf[8];
  long len = 0;
  EXPECT_EQ(NET1_ReceiveOn(nullptr, buf, &len), NET1_BADPARAM);
  EXPECT_EQ(NET1_Send(nullptr, "x", 1), NET1_BADPARAM);
  EXPECT_EQ(NET1_Wait(nullptr, 1, 0), NET1_BADPARAM);
  EXPECT_EQ(NET1_Drop(nullptr), NET1_BADPARAM);
  NET1_Endpoint ep = reinterpret_cast<NET1_Endpoint>(1);
  unsigned char addr[128] = {};
  EXPECT_EQ(NET1_Call(&ep, addr, 16, 0), NET1_BADPARAM);  // family 0
  EXPECT_EQ(ep, nullptr);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(hostfw_net1_adopt(sv[0], &ep), NET1_OK);
  len = 0;
  EXPECT_EQ(NET1_ReceiveOn(ep, buf, &len), NET1_BADPARAM);
  EXPECT_EQ(NET1_Wait(ep, 3, 0), NET1_BADPARAM);
  EXPECT_EQ(NET1_Send(ep, "x", -1), NET1_BADPARAM);
  EXPECT_EQ(NET1_Drop(ep), NET1_OK);
  close(sv[1]);
}

TEST(Net1Test, RefusedConnectionLeavesNoEndpoint) {
  int port;
  {
    Listener l;  // closed again: nothing listens on its port
    port = l.port;
  }
  unsigned char addr[128];
  int len;
  ASSERT_EQ(resolve("127.0.0.1", port, addr, &len), NET1_OK);
  NET1_Endpoint ep = reinterpret_cast<NET1_Endpoint>(1);
  EXPECT_EQ(NET1_Call(&ep, addr, len, 0), NET1_CONNECTFAIL);
  EXPECT_EQ(ep, nullptr);
}

TEST(Net1Test, PortSettingReplacesTheCallersPort) {
  Listener l;
  setenv("HOSTFW_NET1_PORT", std::to_string(l.port).c_str(), 1);
  unsigned char addr[128];
  int len;
  ASSERT_EQ(resolve("127.0.0.1", 25, addr, &len), NET1_OK);
  NET1_Endpoint ep = nullptr;
  int rc = NET1_Call(&ep, addr, len, 0);
  unsetenv("HOSTFW_NET1_PORT");
  ASSERT_EQ(rc, NET1_OK);
  int peer = l.accept1();
  EXPECT_GE(peer, 0);
  EXPECT_EQ(NET1_Drop(ep), NET1_OK);
  if (peer >= 0) close(peer);
}

TEST(Net1Test, ReceiveWaitEndsAtItsTimeOut) {
  setenv("HOSTFW_NET1_RECV_TIMEOUT_MS", "300", 1);
  Listener l;
  Conn c;
  connectTo(l, c);
  unsetenv("HOSTFW_NET1_RECV_TIMEOUT_MS");
  long long t0 = monoMs();
  EXPECT_EQ(NET1_Wait(c.ep, NET1_WAIT_RECEIVE, 0), NET1_TIMEDOUT);
  long long took = monoMs() - t0;
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 5000);
}

TEST(Net1Test, WaitForEndsAtTheShorterOfItsBoundAndTheTimeOut) {
  setenv("HOSTFW_NET1_RECV_TIMEOUT_MS", "400", 1);
  setenv("HOSTFW_NET1_SEND_TIMEOUT_MS", "700", 1);
  Listener l;
  Conn c;
  connectTo(l, c);
  unsetenv("HOSTFW_NET1_RECV_TIMEOUT_MS");
  unsetenv("HOSTFW_NET1_SEND_TIMEOUT_MS");
  EXPECT_EQ(NET1_Timeout(c.ep, NET1_WAIT_RECEIVE), 400);
  EXPECT_EQ(NET1_Timeout(c.ep, NET1_WAIT_SEND), 700);
  EXPECT_EQ(NET1_Timeout(c.ep, 3), 0);
  EXPECT_EQ(NET1_Timeout(nullptr, NET1_WAIT_RECEIVE), 0);
  EXPECT_EQ(NET1_WaitFor(c.ep, NET1_WAIT_RECEIVE, -1), NET1_BADPARAM);
  struct Case {
    long bound;
    long atLeast, below;
  } cases[] = {{100, 80, 350}, {5000, 350, 3000}, {0, 0, 200}};
  for (const Case& k : cases) {
    long long t0 = monoMs();
    EXPECT_EQ(NET1_WaitFor(c.ep, NET1_WAIT_RECEIVE, k.bound), NET1_TIMEDOUT) << k.bound;
    long long took = monoMs() - t0;
    EXPECT_GE(took, k.atLeast) << k.bound;
    EXPECT_LT(took, k.below) << k.bound;
  }
  // Data waiting: ready at once.
  ASSERT_EQ(send(c.peer, "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(NET1_WaitFor(c.ep, NET1_WAIT_RECEIVE, 1000), NET1_OK);
}

TEST(Net1Test, PartHalfSentWaitsForRoomUntilTheSendTimeOut) {
  setenv("HOSTFW_NET1_SEND_TIMEOUT_MS", "300", 1);
  Listener l;
  Conn c;
  connectTo(l, c);
  unsetenv("HOSTFW_NET1_SEND_TIMEOUT_MS");
  int small = 4096;
  setsockopt(c.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // The peer never reads: the part goes out in part and then waits for room until the send
  // time-out (never would-block after its first byte).
  std::vector<char> big(8 << 20, 'x');
  long long t0 = monoMs();
  EXPECT_EQ(NET1_Send(c.ep, big.data(), int(big.size())), NET1_TIMEDOUT);
  EXPECT_LT(monoMs() - t0, 5000);
}

TEST(Net1Test, PartThatFindsNoRoomWouldBlockAndTheWaitTimesOut) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  setenv("HOSTFW_NET1_SEND_TIMEOUT_MS", "300", 1);
  NET1_Endpoint ep = nullptr;
  ASSERT_EQ(hostfw_net1_adopt(sv[0], &ep), NET1_OK);
  unsetenv("HOSTFW_NET1_SEND_TIMEOUT_MS");
  int rc = NET1_OK;
  for (int i = 0; i < 1000000 && rc == NET1_OK; i++) rc = NET1_Send(ep, "y", 1);
  EXPECT_EQ(rc, NET1_WOULDBLOCK);
  long long t0 = monoMs();
  EXPECT_EQ(NET1_Wait(ep, NET1_WAIT_SEND, 0), NET1_TIMEDOUT);
  EXPECT_LT(monoMs() - t0, 5000);
  // Once the peer reads, the wait says try again and the part goes.
  char drain[65536];
  while (recv(sv[1], drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  EXPECT_EQ(NET1_Wait(ep, NET1_WAIT_SEND, 0), NET1_OK);
  EXPECT_EQ(NET1_Send(ep, "y", 1), NET1_OK);
  NET1_Drop(ep);
  close(sv[1]);
}

TEST(Net1Test, SendToAClosedPeerFailsWithoutASignal) {
  Listener l;
  Conn c;
  connectTo(l, c);
  close(c.peer);
  c.peer = -1;
  // The first send may still be accepted locally; the reset then fails a later one. Without
  // MSG_NOSIGNAL the process would die of SIGPIPE here.
  int rc = NET1_OK;
  for (int i = 0; i < 50 && rc == NET1_OK; i++) {
    rc = NET1_Send(c.ep, "data\r\n", 6);
    if (rc == NET1_OK) usleep(10000);
  }
  EXPECT_EQ(rc, NET1_IOERROR);
}

TEST(Net1Test, AbandonStopsTheConnection) {
  Listener l;
  Conn c;
  connectTo(l, c);
  EXPECT_EQ(NET1_Abandon(c.ep), NET1_OK);
  char buf[8];
  long len = sizeof buf;
  EXPECT_EQ(NET1_ReceiveOn(c.ep, buf, &len), NET1_NOMOREDATA);
  EXPECT_EQ(NET1_Send(c.ep, "x", 1), NET1_IOERROR);
  // The peer sees the end of the stream.
  EXPECT_EQ(recv(c.peer, buf, sizeof buf, 0), 0);
}

}  // namespace
