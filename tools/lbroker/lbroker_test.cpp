// zwx_lbroker as a child process: entries from the command line, registration over the wire,
// stop by signal and by its time limit.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ncs_rpc.h"

namespace {

const char* const kIf = "865fc14a0000.02.0a.09.fe.31.00.00.00";

struct Child {
  // Stays -1 when the pipe or the fork failed, which the tests catch with ASSERT_GT(c.pid, 0).
  pid_t pid = -1;
  std::string bound;  // "ip:...;ip.pipe:...;"
};

// Starts the broker and waits (bounded) for its READY line.
Child start(std::vector<std::string> args) {
  Child c;
  int fds[2];
  if (pipe(fds) != 0) return c;
  pid_t pid = fork();
  if (pid == 0) {
    // The broker's standard output becomes the pipe. Both original descriptors are closed
    // afterwards, as descriptor 1 now holds the write end.
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(LBROKER_BINARY));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(LBROKER_BINARY, argv.data());
    // Reached only if execv fails. _exit avoids running the test process's exit handlers in the
    // forked copy.
    _exit(127);
  }
  // The parent must drop its write end, or read would not see end of file when the broker exits
  // without a READY line.
  close(fds[1]);
  c.pid = pid;
  std::string line;
  // At most 100 polls of 100 ms, so about 10 seconds of silence. The line may arrive in pieces and
  // is collected until a newline shows up.
  for (int i = 0; i < 100 && line.find('\n') == std::string::npos; ++i) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, size_t(n));
  }
  close(fds[0]);
  const std::string kReady = "LBROKER READY ";
  if (line.rfind(kReady, 0) == 0) c.bound = line.substr(kReady.size(), line.find('\n') - kReady.size());
  return c;
}

// Polls for up to about 5 seconds (500 times 10 ms). Returns the exit code, -1 if a signal ended
// the child, or -2 if it had to be killed, in which case it is still reaped.
int waitExit(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -2;
}

socket_addr_t addrOf(const std::string& text, uint32_t* len) {
  socket_addr_t a;
  *len = sizeof a;
  // Starts as a failure value, so a call that left it unset would not pass the check.
  uint32_t st = 1;
  socket__from_name(0, text.c_str(), uint32_t(text.size()), 0, &a, len, &st);
  EXPECT_EQ(st, 0u) << text;
  return a;
}

// Returns how many entries match kIf and the annotation, at most 10 because of the array size, and
// 0 if the lookup fails. *first is written only when something was found.
uint32_t count(const socket_addr_t& loc, uint32_t locLen, const char* annotation,
               std::string* first = nullptr) {
  ncs_uuid_t ifid;
  uint32_t st;
  uuid__decode(kIf, &ifid, &st);
  lb_entry_t out[10];
  lb_entry_handle_t eh = 0;
  uint32_t n = 0;
  lb__lookup_range(nullptr, nullptr, &ifid, annotation, &loc, locLen, &eh, 10, &n, out, &st);
  EXPECT_EQ(st, 0u);
  if (st == 0 && n > 0 && first != nullptr) {
    char name[100];
    uint32_t nl = sizeof name, port = 0;
    socket__to_numeric_name(&out[0].saddr, out[0].saddr_len, name, &nl, &port, &st);
    *first = std::string(name) + "[" + std::to_string(port) + "]";
  }
  return st == 0 ? n : 0;
}

TEST(LbrokerTest, ServesCommandLineAndRegisteredEntriesUntilTerminated) {
  Child c = start({"--entry", std::string(kIf) + ",Varnel_Warehouse_Proxy,ip:127.0.0.1[34543]",
                   "--seconds", "60"});
  ASSERT_GT(c.pid, 0);
  ASSERT_FALSE(c.bound.empty());
  // Takes the text before the first semicolon, which is the plain ip address in the list.
  std::string ip = c.bound.substr(0, c.bound.find(';'));
  uint32_t locLen = 0;
  socket_addr_t loc = addrOf(ip, &locLen);

  std::string first;
  EXPECT_EQ(count(loc, locLen, "Varnel_Warehouse_Proxy", &first), 1u);
  EXPECT_EQ(first, "ip:127.0.0.1[34543]");

  lb_entry_t e;
  // Clears the fields that are not set below.
  memset(&e, 0, sizeof e);
  uint32_t st = 1;
  uuid__decode(kIf, &e.obj_interface, &st);
  strcpy(e.annotation, "Second");
  e.saddr = addrOf("ip.pipe:127.0.0.1[4097]", &e.saddr_len);
  lb__register(&e, &loc, locLen, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(count(loc, locLen, "Second"), 1u);
  // The command-line entry and the one just registered.
  EXPECT_EQ(count(loc, locLen, ""), 2u);
  lb__unregister(&e, &loc, locLen, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(count(loc, locLen, "Second"), 0u);

  // Code 0 shows that the broker handled the signal itself; dying from it would make waitExit
  // return -1.
  kill(c.pid, SIGTERM);
  EXPECT_EQ(waitExit(c.pid), 0);
}

TEST(LbrokerTest, StopsAfterItsSecondsAndRefusesBadEntries) {
  Child c = start({"--seconds", "1"});
  ASSERT_GT(c.pid, 0);
  EXPECT_FALSE(c.bound.empty());
  EXPECT_EQ(waitExit(c.pid), 0);

  // In turn: no commas at all, an unknown address prefix, and an interface id that does not parse.
  // Exit code 2 also tells a refusal apart from a failed exec, which gives 127.
  for (const char* bad : {"nonsense", "865fc14a0000.02.0a.09.fe.31.00.00.00,A,bogus:x[1]",
                          "zz,A,ip:127.0.0.1[1]"}) {
    Child b = start({"--entry", bad, "--seconds", "5"});
    ASSERT_GT(b.pid, 0);
    EXPECT_TRUE(b.bound.empty()) << bad;
    EXPECT_EQ(waitExit(b.pid), 2) << bad;
  }
}

}  // namespace
