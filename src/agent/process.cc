/*
 * Runs a child process over three pipes, one for each standard stream, and finds executables on a
 * path list. Start makes the child leader of its own process group, which lets Kill signal the
 * whole group through the child's pid. Kill and Wait share the reaped flag under one mutex.
 */
#include "agent/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/strings.h"

extern char** environ;

namespace kelvra::agent {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  // Close-on-exec, so children started by other threads meanwhile do not
  // inherit them; the child gets its ends through dup2.
  if (pipe2(fds, O_CLOEXEC) != 0) return Status::Unavailable("pipe: " + errnoText(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool isExecutableFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string lookPath(const std::string& name, const std::string& path_list) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : "";
  // An empty element of the list means the current directory, so it yields "./name".
  for (const std::string& dir : Split(path_list, ":")) {
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isExecutableFile(cand)) return cand;
  }
  return "";
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::vector<std::string>& argv) {
  if (argv.empty()) return Status::InvalidArgument("exec: no command");
  auto in = makePipe();
  if (!in.ok()) return in.status();
  auto out = makePipe();
  if (!out.ok()) return out.status();
  auto err = makePipe();
  if (!err.ok()) return err.status();

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 leaves close-on-exec off on the copies, so 0, 1 and 2 survive the exec while the original
  // pipe ends close.
  posix_spawn_file_actions_adddup2(&fa, in->read.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err->write.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child's own pid the group id; Kill relies on this when it signals -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  // The child starts with default signal handling (the back end ignores SIGPIPE).
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  // An empty mask, because the child would otherwise inherit the signals blocked in the calling
  // thread.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return Status::Unavailable("fork/exec " + argv[0] + ": " + errnoText(rc));
  // The child's ends now belong to the child alone.
  return std::unique_ptr<ChildProcess>(
      new ChildProcess(pid, std::move(in->write), std::move(out->read), std::move(err->read)));
}

ChildProcess::~ChildProcess() {
  in_.reset();
  // Kill has to precede Wait, which would otherwise block for as long as the child ignores its
  // closed input.
  Kill();
  Wait();
}

void ChildProcess::Kill() {
  MutexLock lock(&mu_);
  if (!reaped_) ::kill(-pid_, SIGKILL);
}

// The mutex is not held during the blocking wait, so another thread can still call Kill to end it.
int ChildProcess::Wait() {
  {
    MutexLock lock(&mu_);
    if (reaped_) return status_;
  }
  // Wait without reaping first, so Kill can still tell that the pid is ours.
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  MutexLock lock(&mu_);
  // Checked again because two callers can wait at once: the first to get here reaps, the other
  // returns the stored status.
  if (!reaped_) {
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    // Kept in the raw waitpid form: on Linux an exit code of 3 is stored as 768, a death by
    // SIGKILL as 9.
    status_ = st;
    reaped_ = true;
  }
  return status_;
}

}  // namespace kelvra::agent
