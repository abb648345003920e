/*
 * Accepts loopback connections on one thread and runs serve_ for each on a thread of its own.
 * Sockets stay open until the destructor, which shuts them down to wake blocked threads, joins
 * those, and closes last so that no descriptor number is reused under a running worker. mu_ guards
 * stopping_ and conns_ between the two sides.
 */
#include "testing/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvra::testing {

TcpServer::TcpServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(fd_, 64);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      accepted_++;
      std::lock_guard<std::mutex> l(mu_);
      // This connection came too late for the destructor's shutdown loop, so a worker on it might
      // never wake.
      if (stopping_) {
        ::close(c);
        return;
      }
      conns_.push_back(c);
      workers_.emplace_back([this, c] { serve_(c); });
    }
  });
}

TcpServer::~TcpServer() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
  }
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  // The accept thread has ended, so workers_ can no longer grow and needs no lock.
  for (auto& w : workers_) w.join();
  for (int c : conns_) ::close(c);
  ::close(fd_);
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace kelvra::testing
