// Test support for the mail tests: the aiosmtpd server of smtp_store.py as a child process on
// port 25 of a loopback address of the test process's own (testAddress), the stored messages
// parsed by Python's email package (smtp_parse.py), and a raw peer for the faults a real server
// cannot show.
//
// ctest runs every case as a process of its own, side by side: each process takes addresses
// that no other live process can have (they are made from its process id). Where port 25
// cannot be bound all the same (not root), the server and the raw peer listen on a free port
// and HOSTFW_NET1_PORT sends the mail code's connection there.
#ifndef ZWX_TESTS_SUPPORT_SMTP_SERVER_H
#define ZWX_TESTS_SUPPORT_SMTP_SERVER_H

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace smtptest {

// Loopback address number role (0 to 7) of this process: 127.(100 + role + 8 * (pid >> 16 & 15))
// .(pid >> 8 & 255).(pid & 255), so no two live processes share one. Lives as long as the process.
inline const char* testAddress(int role) {
  static std::string addresses[8];
  static std::once_flag once;
  std::call_once(once, [] {
    unsigned pid = unsigned(getpid());
    for (int r = 0; r < 8; r++)
      addresses[r] = "127." + std::to_string(100 + r + 8 * ((pid >> 16) & 15)) + "." +
                     std::to_string((pid >> 8) & 255) + "." + std::to_string(pid & 255);
  });
  return addresses[role & 7].c_str();
}

inline std::string unhex(const std::string& h) {
  if (h == "=" || h == "-") return "";
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::string makeTempDir(const char* tag) {
  std::string t = std::string("/tmp/zwx-") + tag + "-XXXXXX";
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return "";
  return buf.data();
}

inline void removeTree(const std::string& dir) {
  if (dir.empty()) return;
  DIR* d = opendir(dir.c_str());
  if (d != nullptr) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

// What the email package sees in one stored message.
struct Mail {
  std::string from, to, subject, boundary, text;
  std::string charset, transferEncoding;  // of the text part
  long long date = -1;                    // the Date header, seconds since 1970 (-1: none)
  std::vector<std::pair<std::string, std::string>> parts;  // filename, decoded bytes
  int defects = -1;
  std::string envelopeFrom;
  std::vector<std::string> envelopeTo;
  std::string raw;
};

inline bool runParser(const std::string& file, Mail* m) {
  std::string cmd = std::string("/usr/bin/python3 ") + ZWX_SOURCE_DIR +
                    "/tests/support/smtp_parse.py '" + file + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) return false;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream w(line);
    std::string key, a, b;
    w >> key >> a >> b;
    if (key == "from") m->from = unhex(a);
    else if (key == "to") m->to = unhex(a);
    else if (key == "subject") m->subject = unhex(a);
    else if (key == "boundary") m->boundary = unhex(a);
    else if (key == "text") m->text = unhex(a);
    else if (key == "textcoding") m->charset = unhex(a), m->transferEncoding = unhex(b);
    else if (key == "date") m->date = a == "-" ? -1 : std::stoll(a);
    else if (key == "part") m->parts.emplace_back(unhex(a), unhex(b));
    else if (key == "defects") m->defects = std::stoi(a);
  }
  return true;
}

// Listens on port 25 of addr, or on a free port.
inline int listenOn(const std::string& addr, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  a.sin_port = htons(25);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    a.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
  }
  listen(fd, 16);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

inline long long monoMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// N bytes of every value, the same for one seed.
inline std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(g());
  return s;
}

class SmtpServer {
 public:
  // host: a loopback address of the test process's own (testAddress).
  explicit SmtpServer(const std::string& host) : host_(host) {
    dir_ = makeTempDir("smtp");
    if (!canBind25() || !spawn(25)) spawn(freePort());
  }
  ~SmtpServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      for (int i = 0; i < 100 && waitpid(pid_, &st, WNOHANG) == 0; i++) usleep(50000);
      if (waitpid(pid_, &st, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
      }
    }
    if (port_ != 25) unsetenv("HOSTFW_NET1_PORT");
    removeTree(dir_);
  }
  bool ok() const { return port_ > 0; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".eml") == 0) out.push_back(dir_ + "/" + n);
    }
    closedir(d);
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return out;
  }
  bool waitMessages(size_t n, int ms) const {
    for (int i = 0; i < ms / 20; i++) {
      if (messages().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return messages().size() >= n;
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(dir_ + "/events.log"));
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
  }
  // How many of the logged events are exactly EVENT.
  size_t countEvent(const std::string& event) const {
    size_t n = 0;
    for (const std::string& e : events()) n += e == event;
    return n;
  }
  bool sawEvent(const std::string& prefix) const {
    for (const std::string& e : events())
      if (e.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }
  Mail parse(const std::string& path) const {
    Mail m;
    m.raw = readFile(path);
    EXPECT_TRUE(runParser(path, &m)) << path;
    std::istringstream env(readFile(path.substr(0, path.size() - 4) + ".env"));
    std::getline(env, m.envelopeFrom);
    std::string r;
    while (std::getline(env, r)) m.envelopeTo.push_back(r);
    return m;
  }

 private:
  // Whether port 25 of the address can be bound here (root): a failed try of the server
  // would cost its start-up time-out.
  bool canBind25() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    a.sin_port = htons(25);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }
  int freePort() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      socklen_t len = sizeof a;
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
  }
  bool spawn(int port) {
    if (port <= 0) return false;
    std::string script = std::string(ZWX_SOURCE_DIR) + "/tests/support/smtp_store.py";
    std::string p = std::to_string(port);
    const char* argv[] = {"/usr/bin/python3", script.c_str(), dir_.c_str(), host_.c_str(),
                          p.c_str(), nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
      return false;
    }
    for (int i = 0; i < 300; i++) {
      std::string ready = readFile(dir_ + "/ready");
      if (!ready.empty()) {
        port_ = std::stoi(ready);
        if (port_ != 25) setenv("HOSTFW_NET1_PORT", std::to_string(port_).c_str(), 1);
        return true;
      }
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string host_;
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A raw peer for faults: accepts connections on its address and runs the script for each
// (on its own thread), then closes it. Counts the connections it saw.
class RawPeer {
 public:
  RawPeer(const std::string& host, std::function<void(int fd)> script)
      : script_(std::move(script)) {
    fd_ = listenOn(host, &port_);
    // The mail code connects to this peer's port for the peer's life (an SMTP server of the
    // same process may have set another).
    const char* old = getenv("HOSTFW_NET1_PORT");
    hadPort_ = old != nullptr;
    if (hadPort_) oldPort_ = old;
    setenv("HOSTFW_NET1_PORT", std::to_string(port_).c_str(), 1);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawPeer() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
    if (hadPort_)
      setenv("HOSTFW_NET1_PORT", oldPort_.c_str(), 1);
    else
      unsetenv("HOSTFW_NET1_PORT");
  }
  int connections() const { return connections_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      connections_++;
      script_(c);
      close(c);
    }
  }
  std::function<void(int)> script_;
  bool hadPort_ = false;
  std::string oldPort_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Reads from fd until the text has arrived or ms have passed; everything read.
inline std::string readUntil(int fd, const std::string& text, int ms) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) != 1) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

inline void sendText(int fd, const std::string& s) {
  ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
  (void)n;
}

// Standard output of the calls made while it lives, read back through a file.
class StdoutCapture {
 public:
  StdoutCapture() {
    fflush(stdout);
    path_ = makeTempDir("stdout") + "/out";
    int fd = open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    saved_ = dup(1);
    dup2(fd, 1);
    close(fd);
  }
  std::string finish() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    std::string out = readFile(path_);
    unlink(path_.c_str());
    rmdir(path_.substr(0, path_.size() - 4).c_str());
    return out;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace smtptest

#endif
