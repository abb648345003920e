#pragma once

// Redis clients of the three deployment modes behind one interface: a pool of
// connections to one server (standalone), a pool to the master that the
// sentinels name (sentinel), and per-master pools with slot routing and MOVED
// and ASK redirects (cluster). Building a client contacts nothing; the first
// command dials. Clients are safe for concurrent use.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "redis/conn.h"
#include "redis/resp.h"

namespace kelvra::redis {

enum class Mode : uint8_t { kStandalone, kSentinel, kCluster };

struct ClientOptions {
  Mode mode = Mode::kStandalone;
  // standalone: the one address; cluster: the seed nodes; sentinel: the sentinels.
  std::vector<std::string> addrs;
  std::string master_name;        // sentinel
  std::string sentinel_password;  // sentinel
  std::string user;
  std::string password;
  int db = 0;  // not used by cluster clients
  std::shared_ptr<const db::TlsConfig> tls;
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
};

// A Lua script sent by digest first (EVALSHA) and by text when the server
// answers NOSCRIPT.
struct Script {
  explicit Script(std::string src);
  std::string src;
  std::string sha;  // lower-case hex SHA-1 of src
};

class Client {
 public:
  virtual ~Client() = default;
  virtual Mode mode() const = 0;

  // One command. A server error is a Reply of kind kError (MOVED/ASK are
  // followed by cluster clients, returned as errors by the others); a non-OK
  // status is a failure to reach the server (dial, I/O, time-out, context).
  virtual Result<Reply> Do(Context& ctx, const Command& cmd) = 0;
  // Several commands with one round trip per node; one result per command, in
  // order.
  virtual std::vector<Result<Reply>> Pipeline(Context& ctx, const std::vector<Command>& cmds) = 0;
  // The masters of the current topology as (address, client of that master);
  // a cluster client reads the topology afresh. Others: nothing (they are
  // their own single node).
  virtual Result<std::vector<std::pair<std::string, std::shared_ptr<Client>>>> Masters(Context& ctx);
  // Closes every connection; later commands fail. Idempotent.
  virtual void Close() = 0;

  // EVALSHA, then EVAL on NOSCRIPT.
  Result<Reply> Eval(Context& ctx, const Script& script, const std::vector<std::string>& keys,
                     const std::vector<std::string>& args);
  // Runs `fn` on every master at once (one thread per master; cluster only,
  // otherwise once on this client); returns the first error.
  Status ForEachMaster(Context& ctx, const std::function<Status(Context&, const std::string& addr, Client&)>& fn);
};

// REQUIRES: opts.addrs is not empty; sentinel: master_name is not empty.
std::shared_ptr<Client> NewClient(ClientOptions opts);

// The cluster slot of a key (CRC16 of the key, or of its {hash tag}).
int KeySlot(std::string_view key);
// The key a command is routed by: its position in `cmd`, or -1 for commands
// that name no key.
int CommandKeyIndex(const Command& cmd);

}  // namespace kelvra::redis
