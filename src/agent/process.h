#pragma once

// A child process with pipes on its standard input, output and error, owned
// by one object: the pipes close and the process is killed and reaped on
// every path.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/fd.h"
#include "core/mutex.h"
#include "core/result.h"

namespace kelvra::agent {

class ChildProcess {
 public:
  // Starts argv[0] (a path) with argv, in a process group of its own, with
  // the back end's environment and working directory. Fails with the
  // operating system's reason (e.g. "fork/exec /x: no such file or directory").
  static Result<std::unique_ptr<ChildProcess>> Start(const std::vector<std::string>& argv);

  ~ChildProcess();  // kills and reaps a process still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  int input() const { return in_.get(); }    // the child's standard input (write end)
  int output() const { return out_.get(); }  // its standard output (read end)
  int errors() const { return err_.get(); }  // its standard error (read end)

  void CloseInput() { in_.reset(); }
  // SIGKILL to the child's process group, unless it has been reaped.
  void Kill() LOCKS_EXCLUDED(mu_);
  // Blocks until the child has exited and reaps it; returns its wait status.
  int Wait() LOCKS_EXCLUDED(mu_);

 private:
  ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
      : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}

  const pid_t pid_;
  UniqueFd in_;
  UniqueFd out_;
  UniqueFd err_;
  Mutex mu_;  // orders Kill against reaping, so a reused pid is never signalled
  bool reaped_ GUARDED_BY(mu_) = false;
  int status_ GUARDED_BY(mu_) = 0;
};

// The operating system's text for an errno value, starting in lower case as
// the messages quote it ("no such file or directory").
std::string errnoText(int err);

// The path of an executable: `name` itself when it holds a "/", otherwise the
// first match in the directories of `path_list` (":"-separated, as $PATH).
// Empty when none is found.
std::string lookPath(const std::string& name, const std::string& path_list);

}  // namespace kelvra::agent
