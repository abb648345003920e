#pragma once

// Test-only helpers for starting real servers and commands on loopback.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kelvra::testing {

// A child process started in its own process group, stopped (SIGTERM, then
// SIGKILL after a grace period) and reaped by the destructor.
class Subprocess {
 public:
  Subprocess() = default;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  Subprocess(Subprocess&& o) noexcept;
  Subprocess& operator=(Subprocess&& o) noexcept;
  ~Subprocess();

  // argv[0] is looked up on PATH. stdout and stderr go to `log` (appended) when
  // non-empty, else to /dev/null. `env` entries are added to this environment.
  bool Start(const std::vector<std::string>& argv, const std::string& log = "",
             const std::map<std::string, std::string>& env = {}, int stop_signal = 15);
  // Sends the stop signal and waits (SIGKILL after `grace`). Returns the exit status.
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
  bool Running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stop_signal_ = 15;
};

// Stops processes (SIGSTOP) for as long as it lives, as a server on a machine
// that went to sleep, or behind a network that stopped delivering, looks to
// its clients: connections stay open and nothing answers. Resumed (SIGCONT)
// when destroyed, also when the test fails. A negative pid names a process
// group.
class Frozen {
 public:
  explicit Frozen(std::vector<pid_t> pids);
  // A process and every process below it (servers whose children leave its
  // process group, as PostgreSQL backends and sshd sessions do).
  static Frozen Tree(pid_t root);
  Frozen(Frozen&& o) noexcept : pids_(std::move(o.pids_)) { o.pids_.clear(); }
  Frozen& operator=(Frozen&&) = delete;
  Frozen(const Frozen&) = delete;
  ~Frozen();

 private:
  std::vector<pid_t> pids_;
};

// Every process and its parent, from /proc.
std::map<pid_t, pid_t> ProcessParents();
// The processes below `root` (their parent chain reaches it).
std::vector<pid_t> Descendants(pid_t root);

// What a process holds now, from /proc: its open file descriptors and its
// resident memory in KiB; -1 when it cannot be read.
int OpenFdCount(pid_t pid);
long ResidentKiB(pid_t pid);

// The bytes that arrived on the established TCP connections accepted on
// `port` (IPv4 and IPv6) and that the server has not read yet: above 0 once a
// client's request reached a server that does not read (a frozen one).
long UnreadOnPort(int port);

// A free TCP port on 127.0.0.1 (another process may still take it first).
int FreePort();

// Whether process `pid` holds a socket listening on TCP `port` (IPv4 or IPv6).
// A server that answers on a port is not necessarily the one a test started:
// two tests may have picked the same free port.
bool ListensOn(pid_t pid, int port);

// A port on 127.0.0.1 that refuses connections for as long as this lives:
// it is bound without listening, so no other process can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};
// A fresh directory under /tmp, removed by RemoveTree.
std::string MakeTempDir(const std::string& prefix = "kelvra");
void RemoveTree(const std::string& dir);

// A fresh directory under /tmp, removed with all it holds when this goes:
// the home or work directory of one test.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) : path_(MakeTempDir(prefix)) {}
  ~TempDir() { RemoveTree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
// Polls `ready` every 50 ms until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& ready,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
// Runs a shell command; returns its exit status and fills *out with stdout+stderr.
int RunShell(const std::string& cmd, std::string* out = nullptr);
// Whether an executable exists on PATH (or at that absolute path).
bool HaveProgram(const std::string& name);
// Whether a TCP connect to 127.0.0.1:port succeeds.
bool PortOpen(int port);
// A blocking TCP connection to 127.0.0.1:port; -1 when refused.
int ConnectLoopback(int port);
bool WriteTextFile(const std::string& path, const std::string& text, int mode = 0644);
std::string ReadTextFile(const std::string& path);
// `s` in single quotes for a POSIX shell.
std::string ShellQuote(const std::string& s);
// The text up to its first line break.
std::string FirstLine(std::string s);

// Why a test server could not be had. `missing` is set when a program it needs
// is not installed: the tests that need it are skipped. Otherwise the program
// is there but the server could not be set up or started, and those tests fail
// with `why`.
struct Unavailable {
  std::string why;
  bool missing = false;
};

// The one S (a server fixture) shared by a whole test binary: started with
// S::Start on first use, stopped at exit; nullptr with *why when it cannot be.
template <typename S>
S* SharedInstance(Unavailable* why) {
  static std::once_flag once;
  static S* shared = nullptr;
  static Unavailable shared_why;
  std::call_once(once, [] {
    shared = S::Start(&shared_why).release();
    if (shared != nullptr) std::atexit([] { delete shared; });
  });
  if (shared == nullptr && why != nullptr) *why = shared_why;
  return shared;
}

}  // namespace kelvra::testing

// Ends the running test (in SetUp or a test body) for the kelvra::testing::Unavailable
// `u`: skipped when a program is missing, failed otherwise.
#define KELVRA_SKIP_OR_FAIL(u)                                             \
  do {                                                                     \
    const ::kelvra::testing::Unavailable& kelvra_unavailable_ = (u);       \
    if (kelvra_unavailable_.missing) GTEST_SKIP() << kelvra_unavailable_.why; \
    FAIL() << kelvra_unavailable_.why;                                     \
  } while (0)
