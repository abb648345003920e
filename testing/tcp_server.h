#pragma once

// Plain loopback TCP for tests and benchmarks: a server that hands each
// connection to a function on its own thread, and blocking send helpers.

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvra::testing {

// A TCP server on 127.0.0.1 and a free port; each accepted connection is
// served on its own thread by `serve`, which must not close the socket (the
// server owns it). The destructor shuts every connection, joins the threads
// and closes the sockets. Counts accepted connections.
class TcpServer {
 public:
  explicit TcpServer(std::function<void(int)> serve);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// Sends all n bytes (no SIGPIPE); false when the peer went away first.
bool SendAll(int fd, const char* p, size_t n);

}  // namespace kelvra::testing
