#pragma once

// A loopback endpoint that carries one local TCP connection to a server over
// TLS made with our own configuration (db/tls.h), for a client library that
// speaks TLS only with material of its own kind: the library connects to the
// relay in plain TCP, and the CA pool, client certificate, server name and
// verify-ca check of the request apply to the hop that leaves the machine.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/result.h"

namespace kelvra::db {

class TlsConfig;

class TlsRelay {
 public:
  // Dials host:port and completes the TLS handshake (its failures, such as a
  // certificate that does not verify, are returned here), then listens on
  // 127.0.0.1 for the one connection it will carry. `timeout` bounds the
  // dial and the handshake; a cancelled ctx ends the wait.
  static Result<std::unique_ptr<TlsRelay>> Start(Context& ctx, const std::string& host, int64_t port,
                                                 std::shared_ptr<const TlsConfig> tls,
                                                 std::chrono::milliseconds timeout);
  // Ends the carried connection (both sides closed) and joins the relay's thread.
  ~TlsRelay();
  TlsRelay(const TlsRelay&) = delete;
  TlsRelay& operator=(const TlsRelay&) = delete;

  // The loopback port to connect to.
  int port() const { return port_; }

 private:
  struct State;
  TlsRelay() = default;
  std::unique_ptr<State> s_;
  int port_ = 0;
  std::thread pump_;
};

}  // namespace kelvra::db
