/*
 * Runs the binary as a child process in its own process group and follows it through pid_. Start
 * prepares the environment and the port, and startOnce forks, executes and polls until the server
 * is ready. Running, WaitExit and Stop share one rule: whoever reaps the child stores its exit
 * status and sets pid_ to -1, so that no later call signals or waits for a pid that may belong to
 * another process.
 */
#include "testing/kelvra_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "testing/http_client.h"

extern char** environ;

namespace kelvra::testing {

KelvraServer::~KelvraServer() {
  // The process has to be gone before its directories are removed, as it may still write there.
  Stop();
  if (own_home_) RemoveTree(home_);
  RemoveTree(dir_);
}

bool KelvraServer::Start(const std::map<std::string, std::string>& env, KelvraOptions opts) {
  if (opts.binary.empty() || access(opts.binary.c_str(), X_OK) != 0) {
    error_ = "kelvra binary not found: " + opts.binary;
    return false;
  }
  dir_ = MakeTempDir("kelvra-srv");
  if (opts.home.empty()) {
    home_ = MakeTempDir("kelvra-home");
    own_home_ = true;
  } else {
    home_ = opts.home;
  }

  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq);
    if (k.rfind("KELVRA_", 0) == 0) continue;
    vars[k] = kv.substr(eq + 1);
  }
  vars["HOME"] = home_;
  // Applied last, so the caller's values win, even over the HOME set just above.
  for (const auto& [k, v] : env) vars[k] = v;
  const bool own_addr = opts.set_addr && env.count("KELVRA_ADDR") == 0;
  const bool pick_port = own_addr && opts.port <= 0;
  // A port picked here may be taken by another test's server before this one
  // binds it; that start fails on the bind and is tried again on another port.
  for (int attempt = 0;; ++attempt) {
    if (own_addr) {
      port_ = opts.port > 0 ? opts.port : FreePort();
      vars["KELVRA_ADDR"] = "127.0.0.1:" + std::to_string(port_);
    }
    // Another round needs a port picked here and "bind:" in error_, which includes the server's
    // stderr. Attempts 0 to 4 make five tries at most.
    if (startOnce(vars, opts, own_addr) || !pick_port || attempt == 4 || error_.find("bind:") == std::string::npos) {
      return error_.empty();
    }
  }
}

bool KelvraServer::startOnce(const std::map<std::string, std::string>& vars, const KelvraOptions& opts,
                             bool own_addr) {
  error_.clear();

  std::vector<std::string> envs;
  for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers refer into envs, so envs must be complete first; growing it later could move
  // the strings.
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
  std::string binary = opts.binary;  // execve takes a char*
  std::vector<char*> argv{binary.data(), nullptr};

  pid_t pid = fork();
  if (pid < 0) {
    error_ = "fork failed";
    return false;
  }
  if (pid == 0) {
    setpgid(0, 0);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (o >= 0) dup2(o, 1);
    if (e >= 0) dup2(e, 2);
    if (in >= 0) dup2(in, 0);
    if (opts.open_files > 0) {
      rlimit rl{static_cast<rlim_t>(opts.open_files), static_cast<rlim_t>(opts.open_files)};
      // Status 126 marks a limit that could not be set, 127 a failed execve. _exit skips the exit
      // handlers and stdio buffers inherited from the test.
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(126);
    }
    if (opts.file_size > 0) {
      rlimit rl{static_cast<rlim_t>(opts.file_size), static_cast<rlim_t>(opts.file_size)};
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // Done in parent and child alike, so the group exists whichever runs first; Stop signals the
  // whole group.
  setpgid(pid, pid);
  pid_ = pid;
  exit_status_ = -2;

  if (!opts.wait_ready || !own_addr) return true;
  // Ready once it answers and the listening socket is its own, not that of
  // another test's server on the same port.
  bool ready = WaitUntil(
      [&] {
        // A dead process ends the wait early; the Running() check after it turns that into an
        // error.
        if (!Running()) return true;
        auto r = Fetch(port_, "GET", "/health");
        return r.status == 200 && ListensOn(pid_, port_);
      },
      opts.ready_timeout);
  if (!Running()) {
    error_ = "kelvra exited early with status " + std::to_string(exit_status_) + ": " + Stderr();
    return false;
  }
  if (!ready) {
    error_ = "kelvra did not answer /health: " + Stderr();
    return false;
  }
  return true;
}

bool KelvraServer::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // Death by signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
  }
  return r == 0;
}

int KelvraServer::WaitExit(std::chrono::milliseconds timeout) {
  if (!WaitUntil([&] { return !Running(); }, timeout)) return -1;
  return exit_status_;
}

int KelvraServer::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // -1 means the grace period ran out. SIGKILL then goes to the group, reaching children that
    // stayed in it, and to the process itself, after which a blocking wait is short.
    if (WaitExit(std::chrono::seconds(5)) == -1 && pid_ > 0) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
    }
  }
  return exit_status_;
}

std::string KelvraServer::Stdout() const { return dir_.empty() ? "" : ReadTextFile(dir_ + "/stdout"); }
std::string KelvraServer::Stderr() const { return dir_.empty() ? "" : ReadTextFile(dir_ + "/stderr"); }

}  // namespace kelvra::testing
