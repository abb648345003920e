#include "core/process.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kelvra {
namespace {

using std::chrono::milliseconds;

// Whether the process is gone (or only a zombie waiting for its reaper).
// SIGKILL takes effect asynchronously: wait a little for the state to show.
bool gone(pid_t pid) {
  for (int i = 0; i < 500; i++) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_s, comm, state;
    stat >> pid_s >> comm >> state;
    if (state == "Z" || state == "X") return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

TEST(RunProgram, CapturesOutputAndExitCode) {
  auto ctx = Context::Background();
  const std::vector<std::string> script = {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"};
  auto both = RunProgram(*ctx, milliseconds(0), script, Capture::kStdoutAndStderr);
  ASSERT_TRUE(both.ok()) << both.status().message();
  EXPECT_EQ(both->exit_code, 3);
  EXPECT_EQ(both->output, "out\nerr\n");
  auto out = RunProgram(*ctx, milliseconds(0), script, Capture::kStdout);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->output, "out\n");

  // The arguments reach the program as they are: nothing is read by a shell.
  auto echo = RunProgram(*ctx, milliseconds(0), {"/bin/echo", "$HOME;", "`id`", "a b"}, Capture::kStdout);
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ(echo->output, "$HOME; `id` a b\n");

  auto capped = RunProgram(*ctx, milliseconds(0), {"/bin/sh", "-c", "yes | head -c 100000"}, Capture::kStdout, 10);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->output, "y\ny\ny\ny\ny\n");
}

TEST(RunProgram, MissingProgramFails) {
  auto ctx = Context::Background();
  auto r = RunProgram(*ctx, milliseconds(0), {"/nonexistent/prog", "--version"}, Capture::kStdout);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), Code::kUnavailable);
}

// A program that outlives its limit is killed with everything it started,
// even a child that holds the output pipe open.
TEST(RunProgram, LimitKillsTheWholeGroup) {
  std::string pidfile = (std::filesystem::temp_directory_path() / ("kelvra-run-" + std::to_string(::getpid()))).string();
  auto ctx = Context::Background();
  // The limit leaves a loaded machine time to start the child; the pid file
  // appears whole (renamed into place) or not at all.
  auto r = RunProgram(*ctx, milliseconds(1500),
                      {"/bin/sh", "-c", "sleep 1000 & echo $! > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; echo started; wait",
                       pidfile},
                      Capture::kStdout);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), Code::kDeadlineExceeded);
  std::ifstream in(pidfile);
  pid_t child = 0;
  in >> child;
  std::filesystem::remove(pidfile);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(gone(child));
}

// The caller's context ending stops the program as well: cancelled once the
// program has shown that it runs.
TEST(RunProgram, CallerCancelStopsIt) {
  std::string marker = (std::filesystem::temp_directory_path() / ("kelvra-run-m-" + std::to_string(::getpid()))).string();
  auto ctx = Context::Background();
  std::thread canceller([&] {
    while (!std::filesystem::exists(marker)) std::this_thread::sleep_for(milliseconds(5));
    ctx->Cancel();
  });
  auto r = RunProgram(*ctx, milliseconds(0), {"/bin/sh", "-c", "echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 1000", marker},
                      Capture::kStdout);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), Code::kCancelled);
  std::ifstream in(marker);
  pid_t pid = 0;
  in >> pid;
  std::filesystem::remove(marker);
  EXPECT_TRUE(gone(pid));
  auto again = RunProgram(*ctx, milliseconds(0), {"/bin/true"}, Capture::kStdout);
  EXPECT_EQ(again.status().code(), Code::kCancelled) << "an ended context starts nothing";
}

// A program that exits while a child it left behind keeps the pipe open is
// done when it exits, with what it wrote, and the child does not survive it.
TEST(RunProgram, ExitWithADescendantHoldingThePipe) {
  auto ctx = Context::Background();
  auto r = RunProgram(*ctx, milliseconds(0), {"/bin/sh", "-c", "sleep 1000 & echo $!; echo v1.2.3"}, Capture::kStdout);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->exit_code, 0);
  size_t nl = r->output.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(r->output.substr(nl + 1), "v1.2.3\n");
  pid_t child = std::stoi(r->output.substr(0, nl));
  EXPECT_TRUE(gone(child));
}

}  // namespace
}  // namespace kelvra
