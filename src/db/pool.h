#pragma once

// A lazily connecting set of connections of one SQL driver, shared by the
// requests of a session: 5 open at most, 2 kept idle, each connection retired
// after 120 s of life or 300 s idle. At most 32 requests wait for a
// connection; more are refused at once, so that a database that stopped
// answering cannot hold every request thread of the service. Close lets
// running statements finish and fails new ones.
//
// A connection returned with the tail of a cut-short statement
// (SqlConnection::HasTail) is not handed out again until that tail has been
// run on a background thread; it still counts as open meanwhile, so the
// next request takes another connection (or opens one within the limit).
// The tail starts once the context the connection was acquired with has
// ended (a request's context ends when its answer is ready), at the latest
// after kTailHold, at once when the pool closes: stopping the statement then
// does not compete with the answer for the machine.

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "db/sql_driver.h"
#include "db/types.h"

namespace kelvra::db {

// The longest a cut-short statement's tail waits for its request to end.
inline constexpr std::chrono::milliseconds kTailHold{50};

struct PoolLimits {
  int max_open = 5;
  int max_idle = 2;
  std::chrono::seconds max_lifetime{120};
  std::chrono::seconds max_idle_time{300};
  int max_waiting = 32;  // requests waiting for a connection
  // Replaces the steady clock for the age checks (tests).
  std::function<std::chrono::steady_clock::time_point()> now;
};

// A snapshot of a pool's connections, for tests and diagnostics.
struct PoolStats {
  int open = 0;  // in use, idle or being opened
  int idle = 0;
  int waiting = 0;  // requests waiting for a connection
  int settling = 0;  // connections whose cut-short statement is being read off
  bool closed = false;
};

class Pool;

// One dedicated connection; goes back to its pool when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();
  SqlConnection* operator->() const { return conn_.get(); }
  SqlConnection& operator*() const { return *conn_; }
  // Closes the connection instead of returning it to the pool (its session
  // state is not known to be clean). The lease is empty afterwards.
  void Retire();

 private:
  friend class Pool;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<SqlConnection> conn, std::chrono::steady_clock::time_point born,
        std::weak_ptr<Context> owner);
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<SqlConnection> conn_;
  std::chrono::steady_clock::time_point born_{};
  std::weak_ptr<Context> owner_;  // the context it was acquired with
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> Make(Family family, std::unique_ptr<SqlConnector> connector,
                                    PoolLimits limits = {});
  virtual ~Pool();

  Family family() const;
  // Waits for a free connection (or opens one) until ctx ends.
  Result<Lease> Acquire(Context& ctx);
  Status Ping(Context& ctx);
  // Runs one statement on a connection of the pool.
  Result<StatementOutcome> Run(Context& ctx, std::string_view sql,
                               std::span<const std::string> params, RowSink* sink);
  // Every row of a (catalog) query, cells normalised.
  Result<RowSet> Query(Context& ctx, std::string_view sql, std::span<const std::string> params = {});
  // Run and Query through SqlConnection::RunReadOnly: one statement that
  // cannot write.
  Result<StatementOutcome> RunReadOnly(Context& ctx, std::string_view sql, RowSink* sink);
  Result<RowSet> QueryReadOnly(Context& ctx, std::string_view sql);
  // Running statements finish; Acquire fails from now on, and Close
  // returns once the tails of cut-short statements have been read off, at
  // the latest after the stop grace (kStopGrace; a tail still running then
  // closes its connection when done). Idempotent.
  void Close();
  // Closes the idle connections past their lifetime or idle time (Acquire
  // and returns also retire them; this serves pools that sit unused).
  void RetireExpired();
  PoolStats Stats() const;

 protected:
  Pool() = default;

 private:
  friend class Lease;
  struct State;
  void release(std::unique_ptr<SqlConnection> conn, std::chrono::steady_clock::time_point born, bool keep = true,
               std::weak_ptr<Context> owner = {});
  // On a background thread: waits for the owner's end (see kTailHold), runs
  // the connection's tail, then releases it.
  void settle(std::unique_ptr<SqlConnection> conn, std::chrono::steady_clock::time_point born, bool keep,
              const std::weak_ptr<Context>& owner);
  std::unique_ptr<State> state_;
};

}  // namespace kelvra::db
