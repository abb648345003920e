#pragma once

// The HTTP/1.1 server: keep-alive, a request body limit, handlers on worker
// threads (one task per request; a handler may block for minutes without
// holding up other requests), a request context that ends when the client
// goes away, and chunked streaming where every Flush is sent at once.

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
  size_t header_limit = 1u << 20;            // larger heads answer 431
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
