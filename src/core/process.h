#pragma once

// Short-lived child processes: a program run with fixed arguments (never
// through a shell), its output captured, under a time limit.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace kelvra {

struct ProgramOutput {
  int exit_code = 0;   // the exit status; -1 when a signal ended the program
  std::string output;  // what it wrote (see Capture), at most max_output bytes
};

enum class Capture : uint8_t {
  kStdout,           // standard error is discarded
  kStdoutAndStderr,  // both, interleaved as written
};

// Runs argv[0] (a path; no search, no shell) with the arguments argv[1..],
// standard input from /dev/null and this process's environment, in a process
// group of its own. Returns when the program has exited (whatever it started
// in its group is killed then), or when `ctx` ends or `limit` passes (when positive): then the whole
// group is killed and the context's reason is returned (kCancelled or
// kDeadlineExceeded). Fails with kUnavailable when the program cannot be
// started. A non-zero exit is not a failure: see exit_code.
Result<ProgramOutput> RunProgram(Context& ctx, std::chrono::milliseconds limit, const std::vector<std::string>& argv,
                                 Capture capture, size_t max_output = 1 << 20);

}  // namespace kelvra
