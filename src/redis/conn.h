#pragma once

// One connection to one Redis server over TCP or TLS: dial with a time-out,
// the handshake (HELLO 3 with AUTH, falling back to RESP2 and AUTH on servers
// without HELLO), SELECT, and pipelined round trips bounded by the read and
// write time-outs and by the request's context.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "redis/resp.h"

namespace kelvra::db {
class TlsConfig;
}

namespace kelvra::redis {

struct ConnOptions {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string user;      // empty: the default user
  std::string password;  // empty: no AUTH
  int db = 0;            // SELECTed after the handshake when not 0
  std::shared_ptr<const db::TlsConfig> tls;  // nullptr: plain TCP
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
};

using Command = std::vector<std::string>;

// Used by one thread at a time (the pool hands it out). A context that ends
// during a call shuts the socket down from the cancelling thread; the call
// then returns the context's error and the connection is unusable.
class Conn {
 public:
  // Connects and authenticates. Errors: "dial tcp HOST:PORT: ..." for the
  // socket, the TLS handshake's error, or the server's AUTH/SELECT error.
  static Result<std::unique_ptr<Conn>> Dial(Context& ctx, const ConnOptions& opts);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends every command in one write and reads one reply per command. Server
  // errors are Reply values of kind kError; a non-OK status means the
  // connection failed (I/O, time-out, protocol, context) and is now broken.
  Result<std::vector<Reply>> Pipeline(Context& ctx, const std::vector<Command>& cmds);
  Result<Reply> Do(Context& ctx, const Command& cmd);

  // False once a call failed or the server's state for this connection was
  // changed by a command that must not leak into later users of the pool.
  bool healthy() const { return healthy_; }
  void MarkUnhealthy() { healthy_ = false; }
  // For a connection between calls: whether the server has ended it (a
  // restart, an idle time-out, CLIENT KILL). Nothing is due on an idle
  // connection, so anything readable means its end.
  bool IdleEnded() const;
  bool resp3() const { return resp3_; }
  const std::string& addr() const { return addr_; }

 private:
  Conn() = default;
  Status handshake(Context& ctx, const ConnOptions& opts);
  Status writeAll(Context& ctx, const std::string& data);
  Status readMore(Context& ctx);
  // Waits until the socket is readable (events=POLLIN) or writable.
  Status waitFd(Context& ctx, short events, std::chrono::milliseconds limit, const char* op);
  Status ioError(const char* op, const std::string& why);

  int fd_ = -1;
  int efd_ = -1;         // eventfd signalled when the context of a call ends
  void* ssl_ = nullptr;  // SSL*
  std::string addr_;
  std::chrono::milliseconds read_timeout_{10000};
  std::chrono::milliseconds write_timeout_{10000};
  RespParser parser_;
  bool healthy_ = true;
  bool resp3_ = false;
};

}  // namespace kelvra::redis
