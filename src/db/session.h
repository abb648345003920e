#pragma once

// Connection sessions: the tested settings of one connection and the live
// resources opened for it (SQL pools per database name, per-index resources
// such as Redis clients, agent handles, the SSH tunnel), kept under an id
// from the open request until the close request or 45 minutes without use.
//
// Lock order: the table lock may be held while a session's lock is taken,
// never the reverse. No network work runs under the table lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/mutex.h"
#include "core/result.h"
#include "db/pool.h"
#include "db/ssh_tunnel.h"
#include "db/types.h"

namespace kelvra::db {

class Drivers;
class SessionTable;

// A live resource a session owns per database index (a Redis client).
class SessionResource {
 public:
  virtual ~SessionResource() = default;
  virtual void Close() = 0;
};

class Session {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxPools = 8;

  Session(SessionTable* table, std::string id, ConnReq conn, std::unique_ptr<SSHTunnel> tunnel,
          Clock::time_point now);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string ID;
  const ConnReq Conn;  // never changed after open

  // The session's settings with the request's per-request fields: database
  // (unless empty or the driver is sqlite), and always sql, table, key,
  // pattern, keyCursor, keyword, format, limit, offset, confirmDanger,
  // timeoutMs, cursor, requestId; sessionId set to ID.
  ConnReq ConnFor(const ConnReq& req) const;

  void touch() LOCKS_EXCLUDED(mu_);
  Clock::time_point LastUsed() const LOCKS_EXCLUDED(mu_);

  // The session's pool for a database name (SQLite: always the one pool),
  // opened on first use outside the lock; beyond 8 pools the least recently
  // used one is closed.
  Result<std::shared_ptr<Pool>> sqlDB(const std::string& database) LOCKS_EXCLUDED(mu_);
  size_t poolCount() const LOCKS_EXCLUDED(mu_);
  std::vector<std::string> poolNames() const LOCKS_EXCLUDED(mu_);

  // The resource for a database index, opened under the session lock (so
  // never twice for one index) by `open`, which receives the stored settings.
  using ResourceOpener = std::function<Result<std::shared_ptr<SessionResource>>(const ConnReq& stored)>;
  Result<std::shared_ptr<SessionResource>> resourceFor(int64_t index, const ResourceOpener& open)
      LOCKS_EXCLUDED(mu_);

  // Agent connection handles by database name.
  std::optional<std::string> agentHandle(const std::string& database) const LOCKS_EXCLUDED(mu_);
  // Stores `handle` unless one is stored already; returns the handle kept
  // and sets *stored to whether it was the given one.
  std::string storeAgentHandle(const std::string& database, const std::string& handle, bool* stored)
      LOCKS_EXCLUDED(mu_);

  // Closes every pool (running statements finish first), resource, agent
  // handle and the tunnel. The caller has removed the session from the table.
  void closeAll() LOCKS_EXCLUDED(mu_);

  // Retires the expired idle connections of the session's pools.
  void retireIdle() LOCKS_EXCLUDED(mu_);

 private:
  SessionTable* const table_;
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<Pool>> sqlPool_ GUARDED_BY(mu_);
  std::map<std::string, Clock::time_point> poolUsed_ GUARDED_BY(mu_);
  std::map<int64_t, std::shared_ptr<SessionResource>> resources_ GUARDED_BY(mu_);
  std::map<std::string, std::string> agentHandles_ GUARDED_BY(mu_);
  std::unique_ptr<SSHTunnel> tunnel_ GUARDED_BY(mu_);
  Clock::time_point lastUsed_ GUARDED_BY(mu_);
};

class SessionTable {
 public:
  using Clock = std::chrono::steady_clock;
  using ClockFn = std::function<Clock::time_point()>;
  // The dial test an open request must pass (testDial of the operations layer).
  using DialFn = std::function<Status(Context&, const ConnReq&)>;

  static constexpr size_t kMaxSessions = 64;
  static constexpr std::chrono::minutes kIdleTimeout{45};
  static constexpr std::chrono::seconds kSweepEvery{120};

  // `now` replaces the steady clock (tests).
  SessionTable(const Drivers* drivers, const SSHSettings* ssh, ClockFn now = nullptr);
  ~SessionTable();  // stops the sweeper; sessions are not closed
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  Result<std::string> OpenSession(Context& ctx, const ConnReq& req, const DialFn& dial) LOCKS_EXCLUDED(mu_);
  // "缺少 sessionId" for an empty id, "会话已失效，请重新连接" for an unknown
  // one; a found session is touched.
  Result<std::shared_ptr<Session>> GetSession(const std::string& id) LOCKS_EXCLUDED(mu_);
  void CloseSession(const std::string& id) LOCKS_EXCLUDED(mu_);
  // The request unchanged without sessionId, else the session's ConnFor.
  Result<ConnReq> ResolveConn(const ConnReq& req) LOCKS_EXCLUDED(mu_);
  // Removes and closes the sessions unused for 45 minutes.
  void expireSessions() LOCKS_EXCLUDED(mu_);
  // Every session removed and closed (what a shutdown would do).
  void closeAll() LOCKS_EXCLUDED(mu_);
  size_t size() const LOCKS_EXCLUDED(mu_);

  // Runs expireSessions every `every` (first run one interval after start)
  // on a thread of the table until the table is destroyed.
  void StartSweeper(std::chrono::milliseconds every = kSweepEvery);
  void StopSweeper();

  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  const Drivers& drivers() const { return *drivers_; }

  // Closes a session's agent handles (set by the agent subsystem); called by
  // closeAll with the stored settings and the handles.
  std::function<void(const ConnReq& conn, const std::vector<std::string>& handles)> close_agent_handles;

 private:
  const Drivers* const drivers_;
  const SSHSettings* const ssh_;
  const ClockFn now_;
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_ GUARDED_BY(mu_);

  std::mutex sweep_mu_;
  std::condition_variable_any sweep_cv_;
  std::jthread sweeper_;
};

// "%s 走 JDBC agent，暂不支持 SSH 隧道"
std::string agentSSHMessage(const std::string& driver_as_sent);

}  // namespace kelvra::db
