#pragma once

// Redis connections of a request: the deployment mode, the address list, the
// database index, one-off clients and the session's clients per index, the
// connection test, and the time limits of the workbench's operations.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "db/types.h"
#include "redis/client.h"

namespace kelvra::db {
struct Service;
class SSHTunnel;
}

namespace kelvra::redis {

// The port of a standalone Redis that names none.
inline constexpr int64_t kDefaultPort = 6379;

// Time limits of the workbench's operations.
inline constexpr std::chrono::milliseconds kTestLimit{5000};
inline constexpr std::chrono::milliseconds kListDatabasesLimit{5000};
inline constexpr std::chrono::milliseconds kListTablesLimit{8000};
inline constexpr std::chrono::milliseconds kListColumnsLimit{5000};
inline constexpr std::chrono::milliseconds kCommandLimit{10000};
inline constexpr std::chrono::milliseconds kKeyPageLimit{12000};
inline constexpr std::chrono::milliseconds kKeyViewLimit{10000};
inline constexpr std::chrono::milliseconds kDeleteKeyLimit{5000};
inline constexpr std::chrono::milliseconds kDeletePatternLimit{60000};

// `redisMode` trimmed and lower-cased; when empty "cluster" for two or more
// distinct addresses in `redisNodes`, else "standalone".
std::string normalizeRedisMode(const db::ConnReq& req);
// Addresses separated by commas, semicolons, line breaks or white space,
// trimmed, duplicates dropped (first occurrence kept).
std::vector<std::string> parseRedisAddrs(std::string_view text);
// The decimal value of `database`; 0 for an empty or non-numeric text.
int redisDBIndex(const db::ConnReq& req);
// A key's TTL in seconds: -2 when the query failed or the key is missing,
// -1 without expiry, else the server's number.
int64_t ttlSeconds(const Result<Reply>& ttl_reply);

// The options of a standalone client, or the TLS settings' error.
Result<ClientOptions> redisStandaloneOpts(const db::ConnReq& req);
// A new client of the request's mode (no network traffic), or the mode
// check's or the TLS settings' error.
Result<std::shared_ptr<Client>> openRedis(const db::ConnReq& req);

// A client plus its release: a session's client stays open (the session owns
// it), a one-off client is closed when the handle goes.
class ClientHandle {
 public:
  ClientHandle(std::shared_ptr<Client> client, bool owned, std::shared_ptr<db::SSHTunnel> tunnel = nullptr)
      : client_(std::move(client)), tunnel_(std::move(tunnel)), owned_(owned) {}
  ClientHandle(ClientHandle&& o) noexcept
      : client_(std::move(o.client_)), tunnel_(std::move(o.tunnel_)), owned_(o.owned_) {
    o.owned_ = false;
  }
  ClientHandle(const ClientHandle&) = delete;
  ClientHandle& operator=(const ClientHandle&) = delete;
  ClientHandle& operator=(ClientHandle&&) = delete;
  ~ClientHandle();
  Client& operator*() const { return *client_; }
  Client* operator->() const { return client_.get(); }
  const std::shared_ptr<Client>& get() const { return client_; }

 private:
  std::shared_ptr<Client> client_;
  std::shared_ptr<db::SSHTunnel> tunnel_;  // a one-off client's own tunnel
  bool owned_;
};

// With a sessionId the session's client for the request's database index
// (opened on first use from the session's stored settings), else a one-off
// client, through a tunnel of its own when the request enables SSH.
Result<ClientHandle> redisClientFor(Context& ctx, db::Service& svc, const db::ConnReq& req);

// SSH tunnels reach one address: the standalone server. Sentinel and cluster
// clients dial the nodes they are given and learn of others, which a tunnel
// cannot follow, so SSH with those modes is refused rather than bypassed.
Status admitRedisTunnel(const db::ConnReq& req);

// A child of the caller's context that also ends after `limit`.
std::shared_ptr<Context> reqCtxRedis(Context& parent, std::chrono::milliseconds limit);

// PING with a 5-second limit on a fresh context.
Status testRedis(const db::ConnReq& req);
// Rewords a refused connection in cluster mode with the hint about announced
// addresses; every other error passes unchanged.
Status redisConnectionError(const Status& err, const db::ConnReq& req);

// The user text of a failure: "已取消" for a cancellation, the error's own
// text otherwise (a deadline keeps its text).
std::string redisErrMsg(const Status& err);

}  // namespace kelvra::redis
