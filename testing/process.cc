/*
 * Process, port and file helpers for the test servers, built on POSIX calls, the shell and Linux's
 * /proc. A Subprocess owns one child that leads its own process group, so stopping it can also
 * reach the helpers it forked. Freezing and killing a whole server build on the parent links read
 * from /proc, and the port checks on the kernel's TCP tables. Failures come back as -1, 0, false
 * or an empty string, not as exceptions.
 */
#include "testing/process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace kelvra::testing {

// The source gives up its pid, so its destructor does not stop the child that moved.
Subprocess::Subprocess(Subprocess&& o) noexcept : pid_(o.pid_), stop_signal_(o.stop_signal_) { o.pid_ = -1; }

Subprocess& Subprocess::operator=(Subprocess&& o) noexcept {
  if (this != &o) {
    // The child held so far is stopped first; nothing would reap it once its pid is overwritten.
    Stop();
    pid_ = o.pid_;
    stop_signal_ = o.stop_signal_;
    o.pid_ = -1;
  }
  return *this;
}

Subprocess::~Subprocess() { Stop(); }

// True means only that the fork worked. A program that cannot be executed shows up later as a
// child that exited with 127, so callers check Running. Call it only when no child is held,
// because pid_ is overwritten.
bool Subprocess::Start(const std::vector<std::string>& argv, const std::string& log,
                       const std::map<std::string, std::string>& env, int stop_signal) {
  if (argv.empty()) return false;
  stop_signal_ = stop_signal;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Both the child and the parent set the group, since either may run first: Stop must find the
    // group in place even right after Start.
    setpgid(0, 0);
    // Appends, so the output of a restarted server follows that of the run before.
    int fd = log.empty() ? open("/dev/null", O_WRONLY) : open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) {
      dup2(in, 0);
      close(in);
    }
    // Done after the fork, so the variables reach the child but not the test process.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stream buffers inherited from the test process, which
    // would otherwise run or be written twice.
    _exit(127);
  }
  setpgid(pid, pid);
  pid_ = pid;
  return true;
}

// Returns the raw wait status, or -1 when there is no child to stop. Sends the stop signal, polls
// every 10 ms, and kills the child once the grace period is over.
int Subprocess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  kill(pid_, stop_signal_);
  int status = 0;
  auto until = std::chrono::steady_clock::now() + grace;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    // A negative result means that there is no such child to wait for, so waiting longer would
    // never end.
    if (r == pid_ || r < 0) break;
    if (std::chrono::steady_clock::now() > until) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Helpers the child left in its group (forked servers) go too.
  kill(-pid_, SIGKILL);
  pid_ = -1;
  return status;
}

// Also reaps: a child found dead loses its pid here, and a later Stop returns -1 without its exit
// status.
bool Subprocess::Running() {
  if (pid_ <= 0) return false;
  int status;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// SIGSTOP cannot be caught or ignored. Connections stay open while the process is stopped, so its
// peers see silence and not a close.
Frozen::Frozen(std::vector<pid_t> pids) : pids_(std::move(pids)) {
  for (pid_t p : pids_) kill(p, SIGSTOP);
}

Frozen Frozen::Tree(pid_t root) {
  // The root first, so that it starts no process that would be missed.
  kill(root, SIGSTOP);
  std::vector<pid_t> all{root};
  for (pid_t p : Descendants(root)) all.push_back(p);
  // The constructor stops the root a second time, which has no effect on a stopped process.
  return Frozen(std::move(all));
}

Frozen::~Frozen() {
  for (pid_t p : pids_) kill(p, SIGCONT);
}

// A snapshot of child pid to parent pid. Processes that end during the walk are left out.
std::map<pid_t, pid_t> ProcessParents() {
  std::map<pid_t, pid_t> parent;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return parent;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips the entries of /proc that are not processes: the name must be a number to its last
    // character.
    if (end == e->d_name || *end != '\0') continue;
    // Plain reads: a process may end between the open and the read, which
    // fails with ESRCH (a stream would throw there).
    std::string stat;
    int fd = ::open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) stat.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // The program name stands in parentheses and may itself contain spaces or parentheses, so
    // parsing starts after the last one. From "42 (a b) S 7" the rest is "S 7", which gives
    // parent[42] = 7.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    long ppid;
    if (rest >> state >> ppid) parent[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
  }
  ::closedir(d);
  return parent;
}

std::vector<pid_t> Descendants(pid_t root) {
  std::map<pid_t, pid_t> parent = ProcessParents();
  std::set<pid_t> found{root};
  bool grew = true;
  // Repeats until a pass adds nothing, since a child can have a lower pid than its parent. For 10
  // -> 20 -> 15 the first pass meets 15 before 20 is known and adds only 20; the second adds 15.
  while (grew) {
    grew = false;
    for (auto [pid, pp] : parent) {
      if (found.count(pp) != 0 && found.insert(pid).second) grew = true;
    }
  }
  found.erase(root);
  return {found.begin(), found.end()};
}

// Binds a port chosen by the kernel but does not listen, so connecting to it is refused, and no
// other program gets the port while the object lives.
RefusingPort::RefusingPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) close(fd_);
}

// Counts the entries except "." and "..", or returns -1 when the directory cannot be opened. For
// the calling process the descriptor that reads the directory is counted too, which cancels out
// when two counts are compared.
int OpenFdCount(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the six characters of the label; strtol passes over the blanks and stops at the unit.
    // A process without this line, such as a zombie, gives -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

namespace {

// One socket of the kernel's TCP tables.
struct TcpRow {
  int local_port = -1;
  std::string state;   // hex: 01 is ESTABLISHED, 0A is LISTEN
  std::string queues;  // hex "tx_queue:rx_queue"
  std::string inode;
};

// Calls `visit` for each row of /proc/net/tcp and /proc/net/tcp6.
void ForEachTcpRow(const std::function<void(const TcpRow&)>& visit) {
  // Both tables are needed: a server listening on an IPv6 socket may take IPv4 connections as
  // well, and is then listed only in the second.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when
      // retrnsmt uid timeout inode ..."; addresses are hex "ADDR:PORT".
      std::istringstream f(line);
      std::string sl, local, remote, timer, retr, uid, timeout;
      TcpRow row;
      if (!(f >> sl >> local >> remote >> row.state >> row.queues)) continue;
      f >> timer >> retr >> uid >> timeout >> row.inode;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The port is hexadecimal: "0100007F:1538" is port 5432.
      row.local_port = static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
      visit(row);
    }
  }
}

}  // namespace

// Sums the bytes the kernel has received for this port and the program has not read yet. Only the
// local port is compared, so of a loopback connection just the server's end counts. A queue field
// "00000000:0000001A" adds 26.
long UnreadOnPort(int port) {
  long total = 0;
  ForEachTcpRow([&](const TcpRow& row) {
    if (row.state != "01" || row.local_port != port) return;
    const size_t q = row.queues.find(':');
    if (q != std::string::npos) total += std::strtol(row.queues.c_str() + q + 1, nullptr, 16);
  });
  return total;
}

// Asks the kernel for a port by binding to 0, then lets it go. It is free only at that moment, so
// a caller must be ready for a failed bind. Returns 0 on failure.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return 0;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// mkdtemp replaces the X characters in place, so it needs a writable buffer with its NUL. The
// result is empty on failure.
std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  char* dir = mkdtemp(buf.data());
  return dir ? std::string(dir) : std::string();
}

// Tells whether this very process listens, not just any. The TCP tables give the inodes of the
// listening sockets, and one of the process's descriptors must link to such an inode, as
// "socket:[12345]".
bool ListensOn(pid_t pid, int port) {
  std::set<std::string> inodes;
  ForEachTcpRow([&](const TcpRow& row) {
    if (row.state == "0A" && row.local_port == port) inodes.insert("socket:[" + row.inode + "]");
  });
  if (inodes.empty()) return false;
  std::string fddir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(fddir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    // readlink does not terminate its result, hence the byte kept free.
    char target[128];
    ssize_t n = readlink((fddir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (inodes.count(target) > 0) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

void RemoveTree(const std::string& dir) {
  // Guards the rm -rf: an empty name, as left by a failed MakeTempDir, "/tmp/" itself and paths
  // elsewhere are ignored.
  if (dir.size() < 6 || dir.rfind("/tmp/", 0) != 0) return;
  RunShell("rm -rf '" + dir + "'");
}

// Tests before it looks at the clock, so ready runs at least once even with a timeout of zero. A
// slow ready can exceed the timeout, as it is not interrupted.
bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Reads the output to its end before pclose, since a command with much output would otherwise
// block on a full pipe. *out is set for failed commands too, which is what callers put in their
// messages. A shell ended by a signal gives -1.
int RunShell(const std::string& cmd, std::string* out) {
  std::string full = cmd + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveProgram(const std::string& name) {
  // An absolute path is tested directly; other names are looked up by the shell along PATH.
  if (!name.empty() && name[0] == '/') return access(name.c_str(), X_OK) == 0;
  return RunShell("command -v '" + name + "' >/dev/null") == 0;
}

// The caller owns the returned descriptor and closes it; -1 when nothing accepts the connection.
int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool PortOpen(int port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool WriteTextFile(const std::string& path, const std::string& text, int mode) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f << text;
  f.close();
  // Sets the mode explicitly, so it does not depend on the umask or on the mode of a file that
  // existed before.
  return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

// A file that cannot be opened reads as empty, so callers treat a vanished /proc entry like an
// empty one.
std::string ReadTextFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoting is closed, a quote is added
      // and it is opened again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Without a newline the whole text is the first line.
std::string FirstLine(std::string s) {
  size_t nl = s.find('\n');
  if (nl != std::string::npos) s.resize(nl);
  return s;
}

}  // namespace kelvra::testing
