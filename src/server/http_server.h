#pragma once

// The HTTP/1.1 server: keep-alive, a request body limit, handlers on worker
// threads (a handler may block for minutes without holding up other
// requests; the worker that answered a kept connection reads its next
// request itself while it follows closely), a request context that ends when
// the client goes away, and chunked streaming where every Flush is sent at
// once.
//
// Every client is bounded: a connection waits at most idle_timeout for a
// request, gets header_timeout from the first byte of a request to the end of
// its head, body_timeout between pieces of its body, and send_timeout for the
// client to take more of an answer (a stalled reader of a stream is dropped,
// which ends the handler's writes). Beyond max_connections, a new client
// takes the place of the connection that has waited longest for a request.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/result.h"
#include "core/status.h"
#include "server/http.h"

namespace kelvra::server {

struct ServerOptions {
  std::string addr;                          // "host:port" as the listener takes it
  size_t body_limit = 64u << 20;             // larger bodies answer 413
  // Larger heads answer 431. Kept well below 64 KiB, the most one header
  // field may hold (larger values are cut to that).
  size_t header_limit = 32u << 10;
  std::chrono::milliseconds idle_timeout{60000};    // for a request to begin
  std::chrono::milliseconds header_timeout{10000};  // from its first byte to the end of its head
  std::chrono::milliseconds body_timeout{10000};    // without a byte more of the body
  std::chrono::milliseconds send_timeout{30000};    // without the client taking more of an answer
  // Open connections at most; also no more than half the open-file limit, so
  // that database connections and files keep their share.
  size_t max_connections = 512;
  int io_threads = 0;                        // 0: min(hardware, 2)
};

class HttpServer {
 public:
  // Opens the listener. Fails with the listener's message ("listen tcp
  // 127.0.0.1:8788: bind: address already in use", "listen tcp: address
  // 127.0.0.1: missing port in address").
  static Result<std::unique_ptr<HttpServer>> Listen(const ServerOptions& opts, Handler handler);

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port actually bound (useful with port 0).
  int port() const;
  // Serves until Stop; returns the error that ended serving, if any.
  Status Serve();
  // Thread-safe; makes Serve return.
  void Stop();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvra::server
