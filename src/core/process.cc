#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace kelvra {
namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace

Result<ProgramOutput> RunProgram(Context& ctx, std::chrono::milliseconds limit, const std::vector<std::string>& argv,
                                 Capture capture, size_t max_output) {
  if (argv.empty() || argv[0].empty()) return Status::InvalidArgument("no program to run");
  if (ctx.Done()) return ctx.Err();
  std::shared_ptr<Context> run = Context::Child(ctx.shared_from_this(), limit);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Status::Unavailable(std::string("pipe: ") + std::strerror(errno));
  Fd read_end(fds[0]), write_end(fds[1]);
  // Written by the cancel callback so that the reader wakes even when a
  // descendant that left the group still holds the pipe open.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return Status::Unavailable(std::string("eventfd: ") + std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  if (capture == Capture::kStdoutAndStderr) {
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  // This process ignores SIGPIPE; the child gets the default back.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Status::Unavailable("exec " + argv[0] + ": " + std::strerror(rc));
  write_end.reset();

  ProgramOutput out;
  bool cancelled = false;
  {
    // The group leader is reaped only after this handle is released, so its
    // id cannot have been reused when the callback kills the group.
    const int wake_fd = wake.get();
    CancelHandle stop = run->OnCancel([pid, wake_fd] {
      ::kill(-pid, SIGKILL);
      uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
    });
    // Readable once the program has exited: a descendant that keeps the pipe
    // open does not hold the caller until the time limit.
    Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    char buf[8192];
    auto take = [&](ssize_t n) {
      size_t room = max_output - std::min(max_output, out.output.size());
      out.output.append(buf, std::min(room, static_cast<size_t>(n)));
    };
    for (;;) {
      pollfd p[3] = {{read_end.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}, {exited.get(), POLLIN, 0}};
      if (::poll(p, exited.get() >= 0 ? 3 : 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents != 0) {
        cancelled = true;
        break;
      }
      if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0 && p[2].revents != 0) {
        // Exited with nothing left to read in the pipe.
        break;
      }
      ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      take(n);
    }
    stop.Release();
  }
  // Nothing the program started outlives it. The leader is not reaped yet, so
  // the group id is still its own.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (cancelled) return run->Err();
  // The kill may be seen as the program's exit before the wake-up: a program
  // killed once the context ended is reported as that ending.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && run->Done()) return run->Err();
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

}  // namespace kelvra
