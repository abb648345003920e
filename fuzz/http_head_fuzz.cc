// The HTTP server reading what a client sends: request heads, bodies and
// pipelined requests. The server listens on a loopback port for the whole run;
// each input is sent on a fresh connection whose sending side is then closed.
// Checks: the server always ends the exchange (no hang) and gives back the
// connection's descriptor; what it sends is nothing or HTTP/1.1 answers; a
// handler only ever sees a method, a target whose path and query make it up,
// and a path that is rooted.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "check.h"
#include "core/strings.h"
#include "server/http_server.h"

namespace {

using namespace kelvra;

void handle(server::Request& req, server::ResponseWriter& w) {
  FUZZ_CHECK(!req.method.empty(), "a request without a method");
  FUZZ_CHECK(req.path == "*" || StartsWith(req.path, "/"), "path [%s] from target [%s]", req.path.c_str(),
             req.target.c_str());
  FUZZ_CHECK(req.query.empty() || EndsWith(req.target, "?" + req.query), "query [%s] from target [%s]",
             req.query.c_str(), req.target.c_str());
  if (req.path == "/stream") {
    w.SetHeader("Content-Type", "text/event-stream");
    (void)w.Write("data: 1\n\n");
    (void)w.Flush();
    (void)w.Write(req.body);
    return;
  }
  w.SetHeader("Content-Type", "text/plain");
  w.body() = req.method + " " + req.path + " " + std::to_string(req.headers.size()) + " " +
             std::to_string(req.body.size());
}

// The server and its thread live as long as the process.
server::HttpServer* g_server = nullptr;
std::thread* g_serving = nullptr;

int port() {
  static const int p = [] {
    server::ServerOptions opts;
    opts.addr = "127.0.0.1:0";
    opts.body_limit = 64 << 10;
    opts.header_limit = 8 << 10;
    opts.idle_timeout = std::chrono::seconds(5);
    opts.header_timeout = std::chrono::seconds(5);
    opts.body_timeout = std::chrono::seconds(5);
    opts.send_timeout = std::chrono::seconds(5);
    auto s = server::HttpServer::Listen(opts, handle);
    FUZZ_CHECK(s.ok(), "listen: %s", s.status().message().c_str());
    g_server = s.value().release();
    g_serving = new std::thread([] { (void)g_server->Serve(); });
    return g_server->port();
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int p = port();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(p));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The fuzzer's timer signal may interrupt any of these calls.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    FUZZ_CHECK(errno == EINTR, "connect: %s", std::strerror(errno));
    pollfd pfd{fd, POLLOUT, 0};
    while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    FUZZ_CHECK(err == 0, "connect: %s", std::strerror(err));
  }
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server has closed: it answered or refused already
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    FUZZ_CHECK(left.count() > 0, "the server did not end the exchange; it sent:\n%s", got.c_str());
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The server runs in this process: every connection it closed gave its
  // descriptor back.
  static int exchanges = 0;
  if (++exchanges % 256 == 0) {
    size_t open = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
         ++it) {
      ++open;
    }
    FUZZ_CHECK(open < 64, "%zu descriptors open after %d exchanges", open, exchanges);
  }
  FUZZ_CHECK(got.empty() || (StartsWith(got, "HTTP/1.1 ") && got.size() >= 12), "not an HTTP answer:\n%s",
             got.c_str());
  return 0;
}
