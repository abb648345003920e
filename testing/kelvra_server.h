#pragma once

// Starts the real kelvra binary for a test: a fresh HOME in a temp dir,
// KELVRA_ADDR on a free loopback port, standard output and standard error
// captured to files, ready once GET /health answers. Stops and cleans up in
// the destructor.
//
//   kelvra::testing::KelvraServer srv;
//   ASSERT_TRUE(srv.Start({{"KELVRA_TOKEN", "t0k"}})) << srv.error();
//   kelvra::testing::HttpClient c(srv.port());
//   auto r = c.Get("/api/health");
//
// The binary's path: KelvraBinary() is the environment variable
// KELVRA_BINARY when it is set (the test script runs the HTTP-level tests
// again against the build with sanitizers that way), else the compile
// definition KELVRA_BINARY of the test target (tests/integration sets it;
// other test targets add
//   target_compile_definitions(<test> PRIVATE KELVRA_BINARY="$<TARGET_FILE:kelvra>")
//   add_dependencies(<test> kelvra)
// ).

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

#include "testing/process.h"

namespace kelvra::testing {

inline std::string KelvraBinary() {
  if (const char* p = std::getenv("KELVRA_BINARY"); p != nullptr && *p != '\0') return p;
#ifdef KELVRA_BINARY
  return KELVRA_BINARY;
#else
  return "";
#endif
}

struct KelvraOptions {
  std::string binary = KelvraBinary();  // evaluated in the test target, which has KELVRA_BINARY
  std::string home;           // HOME of the server; empty: a fresh temp dir (removed at the end)
  bool set_addr = true;       // set KELVRA_ADDR=127.0.0.1:<free port> unless env has one
  bool wait_ready = true;     // wait until GET /health answers 200 (ignored with an env KELVRA_ADDR)
  int port = 0;               // the port to use with set_addr; 0: a free one
  std::chrono::milliseconds ready_timeout = std::chrono::seconds(15);
  int open_files = 0;         // > 0: the open-file limit (soft and hard) of the server process
  long file_size = 0;         // > 0: the file-size limit in bytes (RLIMIT_FSIZE) of the server process
};

class KelvraServer {
 public:
  KelvraServer() = default;
  ~KelvraServer();
  KelvraServer(const KelvraServer&) = delete;
  KelvraServer& operator=(const KelvraServer&) = delete;

  // Starts the binary with these variables added to the environment (all
  // KELVRA_* variables of the test's own environment are removed first).
  // False with error() on failure (binary missing, exited early, not ready).
  bool Start(const std::map<std::string, std::string>& env = {}, KelvraOptions opts = {});
  // Waits until the process exits by itself; its exit status, or -1 after
  // `timeout`.
  int WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // SIGTERM (SIGKILL after a grace period); the exit status.
  int Stop();
  bool Running();

  int port() const { return port_; }
  const std::string& home() const { return home_; }
  const std::string& error() const { return error_; }
  // What the process has written so far.
  std::string Stdout() const;
  std::string Stderr() const;
  pid_t pid() const { return pid_; }

 private:
  // `own_addr`: the address was picked here (port_), not given in the
  // environment, so readiness can be awaited on it.
  bool startOnce(const std::map<std::string, std::string>& vars, const KelvraOptions& opts, bool own_addr);

  pid_t pid_ = -1;
  int port_ = 0;
  std::string home_;
  bool own_home_ = false;
  std::string dir_;  // temp dir holding the captured output
  std::string error_;
  int exit_status_ = -2;
};

}  // namespace kelvra::testing
