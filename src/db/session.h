#pragma once

// Connection sessions: the tested settings of one connection and the live
// resources opened for it (SQL pools per database name, Redis clients per
// database index, agent handles per database name: one keyed map of session
// resources, and the SSH tunnel), kept under an id
// from the open request until the close request or 45 minutes without use.
//
// Lock order: the table lock may be held while a session's lock is taken,
// never the reverse. No network work runs under the table lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

// A live resource a session owns for one store: a database's SQL pool, a
// Redis client per database index, an agent connection handle per database.
// Kept under a key of the store's choosing until the session closes.
class SessionResource {
 public:
  virtual ~SessionResource() = default;
  // Releases what the resource holds (the session closes, or evicts it).
  virtual void Close() = 0;
  // Called instead of Close on a resource that lost the race to open its key
  // (the session kept the other one). Close by default.
  virtual void Discard() { Close(); }
  // The idle sweeper's periodic look at the resources of a live session.
  virtual void Sweep() {}
};

// Where a session keeps a resource: the kind of resource ("sql", "redis",
// "agent"; one per store) and its name within the kind (a database name or
// index).
struct ResourceKey {
  std::string kind;
  std::string name;
  auto operator<=>(const ResourceKey&) const = default;
};

// How a kind of resource is opened and kept.
struct ResourceRules {
  // Open while the session's lock is held, so that a key is never opened
  // twice (requests of the session wait meanwhile). Otherwise the opener runs
  // outside the lock, and of two requests that opened the same key at once
  // the later one's resource is discarded.
  bool open_under_lock = false;
  // At most this many resources of the kind (0: no limit); opening one more
  // closes the least recently used.
  size_t max_of_kind = 0;
};

class Session {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxPools = 8;

  // `keeps_database`: the stored database is the connection itself (an
  // SQLite file), never replaced by a request's, and the session has one pool.
  Session(SessionTable* table, std::string id, ConnReq conn, std::unique_ptr<SSHTunnel> tunnel, bool keeps_database,
          Clock::time_point now);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string ID;
  const ConnReq Conn;  // the connection part; never changed after open

  // The session's settings with the request's per-request fields (always,
  // even empty ones) and its database (unless empty or the session keeps
  // its own); sessionId set to ID.
  ConnReq ConnFor(const ConnReq& req) const;

  void touch() LOCKS_EXCLUDED(mu_);
  Clock::time_point LastUsed() const LOCKS_EXCLUDED(mu_);

  // The resource under `key`, opened on first use by `open` (which receives
  // the stored settings) as `rules` say; every lookup counts as a use.
  // Errors of `open` are returned and leave the session as it was.
  using ResourceOpener = std::function<Result<std::shared_ptr<SessionResource>>(const ConnReq& stored)>;
  Result<std::shared_ptr<SessionResource>> Resource(const ResourceKey& key, const ResourceRules& rules,
                                                    const ResourceOpener& open) LOCKS_EXCLUDED(mu_);
  // The same, typed: T is the type the kind's opener makes.
  template <typename T>
  Result<std::shared_ptr<T>> ResourceAs(const ResourceKey& key, const ResourceRules& rules,
                                        const ResourceOpener& open) {
    KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<SessionResource> r, Resource(key, rules, open));
    auto typed = std::dynamic_pointer_cast<T>(r);
    if (!typed) return Status::Internal("session resource " + key.kind + " of another type");
    return typed;
  }
  // The names of the kind's resources, in name order.
  std::vector<std::string> ResourceNames(std::string_view kind) const LOCKS_EXCLUDED(mu_);

  // The session's pool for a database name (a session that keeps its
  // database: always the one pool), opened on first use outside the lock;
  // beyond 8 pools the least recently used one is closed.
  Result<std::shared_ptr<Pool>> sqlDB(const std::string& database) LOCKS_EXCLUDED(mu_);

  // Closes every resource (pools let running statements finish first) and
  // the tunnel. The caller has removed the session from the table.
  void closeAll() LOCKS_EXCLUDED(mu_);

  // Runs the resources' Sweep (pools retire their expired idle connections).
  void retireIdle() LOCKS_EXCLUDED(mu_);

 private:
  struct Entry {
    std::shared_ptr<SessionResource> resource;
    Clock::time_point used;
  };
  // Removes the least recently used resources of the kind until fewer than
  // `max` remain; they are moved to *out for closing outside the lock.
  void evictLocked(const std::string& kind, size_t max, std::vector<std::shared_ptr<SessionResource>>* out)
      EXCLUSIVE_LOCKS_REQUIRED(mu_);

  SessionTable* const table_;
  const bool keeps_database_;
  mutable Mutex mu_;
  std::map<ResourceKey, Entry> resources_ GUARDED_BY(mu_);
  std::unique_ptr<SSHTunnel> tunnel_ GUARDED_BY(mu_);
  Clock::time_point lastUsed_ GUARDED_BY(mu_);
};

class SessionTable {
 public:
  using Clock = std::chrono::steady_clock;
  using ClockFn = std::function<Clock::time_point()>;
  // The dial test an open request must pass (the store's).
  using DialFn = std::function<Status(Context&, const ConnReq&)>;
  // How the request's store opens a session.
  struct Opening {
    DialFn dial;
    // The stored database is the connection itself (FamilySettings).
    bool keeps_database = false;
  };

  static constexpr size_t kMaxSessions = 64;
  static constexpr std::chrono::minutes kIdleTimeout{45};
  static constexpr std::chrono::seconds kSweepEvery{120};

  // `now` replaces the steady clock (tests).
  SessionTable(const Drivers* drivers, const SSHSettings* ssh, ClockFn now = nullptr);
  ~SessionTable();  // stops the sweeper; sessions are not closed
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // Stores the request's connection part under a new id once the dial test
  // passed (through the request's SSH tunnel, which the session then owns):
  // "数据库: %w" when it fails, "连接会话已满，请关闭不用的连接后重试" beyond 64
  // sessions. A request whose store refuses a tunnel is refused before.
  Result<std::string> OpenSession(Context& ctx, const ConnReq& req, const Opening& how) LOCKS_EXCLUDED(mu_);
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

 private:
  const Drivers* const drivers_;
  const SSHSettings* const ssh_;
  const ClockFn now_;
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_ GUARDED_BY(mu_);

  Mutex sweep_mu_;  // the sweeper's wait
  CondVar sweep_cv_;
  std::jthread sweeper_;
};

}  // namespace kelvra::db
