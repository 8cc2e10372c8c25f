// The host driver as a user meets it: its command line is checked whole before anything
// runs, and every status it prints carries the name the status header gives it.
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/zwxhost/commands.h"

namespace {

// exitCode is -1 when the pipes could not be made or a signal ended the program, including the
// SIGKILL at the deadline; 127 is what the child returns when execv fails.
struct HostRun {
  int exitCode = -1;
  std::string out, err;
};

// Runs a program with extra environment entries ("NAME=value"); bounded.
HostRun runProgram(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}, int timeoutSeconds = 60) {
  HostRun r;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    // Descriptors 1 and 2 become copies of the write ends first, so closing all four originals
    // afterwards leaves the output connected.
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    // putenv keeps the pointer it is given and takes a writable string, hence the copy; execv
    // discards it with the rest of the process image.
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> argv = {const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  // A pipe reaches end of file only when no process holds its write end, so the parent has to drop
  // its own copies or the loop below would run to the deadline.
  close(out[1]);
  close(err[1]);
  time_t deadline = time(nullptr) + timeoutSeconds;
  struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0 && time(nullptr) <= deadline) {
    // Both pipes are watched together because a program blocked on a full stderr pipe would never
    // get to finish stdout. The 200 ms limit returns to the deadline check when nothing arrives.
    if (poll(p, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts too: once the writer is gone, read hands over what is still buffered and
      // then returns 0, which closes the pipe below.
      if (p[i].fd < 0 || (p[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[4096];
      ssize_t got = read(p[i].fd, buf, sizeof buf);
      if (got > 0) {
        into[i]->append(buf, static_cast<size_t>(got));
      } else {
        close(p[i].fd);
        // poll ignores a negative descriptor, so a finished pipe neither wakes the loop again nor
        // gets closed a second time after it.
        p[i].fd = -1;
        --open;
      }
    }
  }
  // A pipe still open here means time ran out. The kill has to precede waitpid, which would
  // otherwise wait for a program that is still running.
  if (open > 0) kill(pid, SIGKILL);
  for (auto& q : p)
    if (q.fd >= 0) close(q.fd);
  int st = 0;
  waitpid(pid, &st, 0);
  r.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Owns a new directory under /tmp and deletes it with its contents on destruction, so results must
// be read while the object lives. mkdtemp writes the final name into its argument, hence the local
// array.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zwxhost_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { (void)!system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Names come in readdir's order, which is unspecified. A directory that cannot be opened gives the
// same empty list as an empty one.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// A file that cannot be opened reads as an empty string.
std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Splits at white space with no quoting, so no argument in a case line can hold a space; the empty
// line gives no arguments at all.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// A driver run in a sandbox: an empty history directory, a trace file that would be created
// by the first trace line, and the dynamic linker's record of every library it loads.
struct Sandbox {
  TempDir dir;
  Sandbox() {
    mkdir(dir.file("hist").c_str(), 0700);
    mkdir(dir.file("ld").c_str(), 0700);
  }
  HostRun host(const std::vector<std::string>& args) {
    // LD_DEBUG_OUTPUT keeps the linker's record out of stderr, where the tests expect only the
    // driver's own lines. The linker adds the process id to the file name, which is why
    // loadedLibrary() reads every file in ld.
    return runProgram(ZWXHOST_BINARY, args,
                      {"RQAGF_HIST_DIR=" + dir.file("hist"), "ATTRLIB=" + dir.file("hist"),
                       "HOSTFW_TRACE_FILE=" + dir.file("trace"), "HOSTFW_TRACE=*=0xFF",
                       "LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + dir.file("ld/log")});
  }
  // Whether the run loaded libzwx.so (the linker logs "file=<path> ... dynamically loaded").
  bool loadedLibrary() {
    for (const std::string& log : entries(dir.file("ld")))
      if (readAll(dir.file("ld/" + log)).find("libzwx.so") != std::string::npos) return true;
    return false;
  }
};

// Bad command lines, each refused with exit 2 and one line naming what is wrong, before the
// library is loaded or anything is created. The last command lines go wrong only after a
// first command that is fine.
TEST(HostDriverArgs, EveryBadCommandLineIsRefusedBeforeAnythingRuns) {
  // Enough options for the parse step to pass, so that a case fails only for the mistake it shows.
  const std::string good = "--hist ZA --table ZA --route ip:127.0.0.1[1]";
  struct Case {
    std::string line;
    const char* says;
  } cases[] = {
      {"", "no command given"},
      {"bogus", "unknown command bogus"},
      {"--bogus sleep 0", "unknown option --bogus"},
      {"--lib", "--lib needs a value"},
      {"sleep", "sleep needs SECONDS"},
      {"sleep abc", "SECONDS must be a number of seconds"},
      {"sleep -1", "SECONDS must be a number of seconds"},
      {"sleep 1 2", "unexpected argument \"2\""},
      {"rolloff", "rolloff needs TRIGGER"},
      {"rolloff abc " + good, "TRIGGER must be a whole number"},
      {"rolloff -3 " + good, "TRIGGER must be a whole number"},
      {"event", "event needs ROWS"},
      {"event 4x " + good, "ROWS must be a whole number"},
      {"export-parallel", "export-parallel needs N"},
      {"export-parallel two " + good, "N must be a whole number"},
      {"export-parallel 0 " + good, "N must be at least 1"},
      {"wait-worker", "wait-worker needs N"},
      {"wait-worker x", "N must be a whole number"},
      {"wait-worker 1 soon", "SECONDS must be a whole number"},
      {"validate --hist ZA --rowlen abc", "--rowlen must be a whole number"},
      {"trim --options zz --hist ZA", "--options must be hexadecimal"},
      {"trim --hist ZA --options", "--options needs a value"},
      {"export --hist ZA --tabel ZA", "export: unknown option --tabel"},
      {"export " + good + " stray", "export: unexpected argument \"stray\""},
      {"export --hist", "--hist needs a value"},
      {"sync --hist ZA --table ZA", "sync needs --names or --no-names"},
      {"mail --server 127.0.0.1 --to a@b", "mail needs --server, --to and --from"},
      {"shutdown now", "shutdown: unexpected argument \"now\""},
      {"export " + good + " +", "a command is missing after \"+\""},
      {"+ export " + good, "a command is missing before \"+\""},
      {"--listen export " + good + " + sleep abc", "SECONDS must be a number of seconds"},
      {"export " + good + " + rolloff 1 " + good + " --tabel ZA", "rolloff: unknown option --tabel"},
      {"sleep 0 + trim --hist ZA --options 4000000x", "--options must be hexadecimal"},
  };
  // Each case gets a new sandbox; otherwise a linker log or trace file left by one run would be
  // blamed on the next.
  for (const Case& c : cases) {
    Sandbox box;
    HostRun r = box.host(split(c.line));
    SCOPED_TRACE("zwxhost " + c.line);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind("zwxhost: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // On empty text the next check would pass by accident: find gives npos, and size() - 1 wraps
    // round to the same value.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
    EXPECT_FALSE(box.loadedLibrary());
    EXPECT_EQ(entries(box.dir.file("hist")), std::vector<std::string>{});
    EXPECT_NE(access(box.dir.file("trace").c_str(), F_OK), 0);
  }

  // The same sandbox sees a good command line load the library.
  Sandbox box;
  // This is the control for the cases above: if loadedLibrary() could never return true, their
  // EXPECT_FALSE would prove nothing. Exit 1, not 2, shows that the call was made and the library
  // reported the failure.
  HostRun r = box.host({"sleep", "0", "+", "trim", "--hist", "ZA", "--options", "0x0"});
  EXPECT_EQ(r.exitCode, 1) << r.err;  // the library looked for ZA and did not find it
  EXPECT_NE(r.out.find("ZWX_TrimHistoryData: status "), std::string::npos) << r.out;
  EXPECT_TRUE(box.loadedLibrary());
}

TEST(HostDriverArgs, HelpPrintsTheUsageOnStandardOutput) {
  // The two options are caught in main's option loop, the bare word just after it; all three
  // return before any command is parsed.
  for (const char* help : {"--help", "-h", "help"}) {
    Sandbox box;
    HostRun r = box.host({help});
    SCOPED_TRACE(help);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("usage: zwxhost [--lib PATH] [--listen [ADDRS]] COMMAND", 0), 0u)
        << r.out;
    // The leading newline and two spaces tie each match to the start of a line in the command
    // list, so a mention elsewhere in the usage does not count.
    for (const char* command : {"\n  export ARGS", "\n  rolloff TRIGGER ARGS",
                                "\n  wait-worker N [SECONDS]", "\n  validate "})
      EXPECT_NE(r.out.find(command), std::string::npos) << command;
    EXPECT_NE(r.out.find("exports (export, export-parallel, rolloff, event) need it"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(box.loadedLibrary());
  }
}

// An export without the callback listener has no notify addresses: the library fails it
// with RQX_ConnectionFailed, and the driver says the listener is what it lacked. The table's
// last export status is printed with its name.
TEST(HostDriverArgs, AnExportWithoutTheListenerSaysItNeedsOne) {
  Sandbox box;
  // The start time is taken from the clock, two hours back, so the age of the data does not depend
  // on when the test runs.
  HostRun w = runProgram(HISTWRITER_BINARY,
                     {"--dir", box.dir.file(""), "--tables", "1", "--rows", "10", "--start",
                      std::to_string(time(nullptr) - 7200), "--step", "600", "--no-rows"});
  ASSERT_EQ(w.exitCode, 0) << w.err;
  std::vector<std::string> a = {"--hist",   "ZDEMOTAB1", "--table", "ZDEMOTAB1",
                                "--appl",   "ZDEMO",     "--object", "Demo_Object_1",
                                "--ds",     "DSN1",      "--user",  "U1",
                                "--node",   "NODE1",     "--route", "ip:127.0.0.1[1]"};
  std::vector<std::string> args = {"export"};
  args.insert(args.end(), a.begin(), a.end());
  // The line becomes "export ARGS + rolloff 2 ARGS", with the same options for both commands in
  // one process.
  for (const char* lead : {"+", "rolloff", "2"}) args.push_back(lead);
  args.insert(args.end(), a.begin(), a.end());
  // Neither --listen nor a notify option is given, so host.notify stays empty. The run bypasses
  // Sandbox::host() because ATTRLIB has to differ from the history directory here.
  HostRun r = runProgram(ZWXHOST_BINARY, args,
                     {"RQAGF_HIST_DIR=" + box.dir.file("hist"),
                      "ATTRLIB=" + box.dir.file("ATTRLIB"),
                      "HOSTFW_TRACE_FILE=" + box.dir.file("trace")});
  // main stops at a result of 2 but carries on after a 1, so exit 1 means that both commands ran.
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("ZWX_ExportHistory: status 8 (RQX_ConnectionFailed)\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("zwxhost: the export had no notify addresses: exports need the callback "
                       "listener (zwxhost --listen ...)\n"),
            std::string::npos)
      << r.err;
  const std::string head = "last export status of ZDEMOTAB1: ";
  size_t at = r.out.find(head);
  // The pointer arithmetic below needs a real position, so a missing line has to end the test
  // here.
  ASSERT_NE(at, std::string::npos) << r.out;
  const char* number = r.out.c_str() + at + head.size();
  char* rest = nullptr;
  // For "8 (RQX_ConnectionFailed)", last becomes 8 and rest points at the space before the
  // bracket; with no number, rest would equal number.
  long last = strtol(number, &rest, 10);
  ASSERT_NE(rest, number) << r.out;
  EXPECT_EQ(std::string(rest, strcspn(rest, "\n")),
            std::string(" (") + hostStatusName(static_cast<int>(last)) + ")");
  // Without this, a status missing from the table would pass, since the driver and this test would
  // both say UNKNOWN.
  EXPECT_STRNE(hostStatusName(static_cast<int>(last)), "UNKNOWN");
}

// Every enumerator of the status header, read here from the header's text, has its name;
// values the header lacks have none.
TEST(HostDriverStatus, EveryValueInTheHeaderHasItsName) {
  std::string header = readAll(ZWX_STATUS_HEADER);
  size_t from = header.find("typedef enum RQX_Status");
  size_t to = header.find("} RQX_Status;", from);
  // These also catch a header that could not be read, because its empty text holds neither marker.
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  std::string body = header.substr(from, to - from);
  // Each "RQX_<name> = <digits>" of the enumeration.
  size_t count = 0;
  std::vector<int> values;
  // The first hit is the RQX_Status of the typedef line itself; no "=" follows it, so the loop
  // passes over it.
  for (size_t at = body.find("RQX_", 1); at != std::string::npos; at = body.find("RQX_", at)) {
    size_t end = at;
    while (end < body.size() && (isalnum(static_cast<unsigned char>(body[end])) || body[end] == '_'))
      ++end;
    std::string name = body.substr(at, end - at);
    size_t eq = body.find_first_not_of(" \t", end);
    // Moving on before the checks lets each continue resume the search after this name instead of
    // finding it again.
    at = end;
    if (eq == std::string::npos || body[eq] != '=') continue;
    size_t digits = body.find_first_not_of(" \t", eq + 1);
    if (digits == std::string::npos || !isdigit(static_cast<unsigned char>(body[digits]))) continue;
    int value = atoi(body.c_str() + digits);
    // The lookup returns the first entry with a value, so two enumerators sharing one would fail
    // here for the later name.
    EXPECT_STREQ(hostStatusName(value), name.c_str()) << value;
    values.push_back(value);
    ++count;
  }
  // A floor, so that a scan that recognises nothing cannot pass, while the header is free to grow.
  EXPECT_GE(count, 95u);  // the header as it stands holds 95
  for (int v : {-1, 63, 222, 228, 0xFFFF}) {
    // Checked first, so that a header that gains one of these values is reported as such and not
    // as a wrong name.
    ASSERT_EQ(std::find(values.begin(), values.end(), v), values.end()) << v;
    EXPECT_STREQ(hostStatusName(v), "UNKNOWN") << v;
  }
}

}  // namespace
