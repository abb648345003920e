#include "db/pool.h"

#include <deque>

#include "core/format.h"
#include "core/mutex.h"
#include "db/driver_internal.h"
#include "db/normalize.h"

namespace kelvra::db {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPoolClosed = "连接池已关闭";

std::string poolBusyMessage(int waiting) {
  return Fmt("数据库连接繁忙: 已有 %d 个请求在等待连接，请稍后重试", {static_cast<int64_t>(waiting)});
}

// Collects every row of a result, normalised.
class CollectSink : public RowSink {
 public:
  explicit CollectSink(RowSet* out) : out_(out) {}
  Status Columns(std::span<const std::string> names) override {
    out_->names.assign(names.begin(), names.end());
    return Status();
  }
  Next NextRow() override { return Next::kTake; }
  Status Row(std::span<const Cell> cells) override {
    std::vector<Value> row;
    row.reserve(cells.size());
    for (const Cell& c : cells) row.push_back(normalize(c));
    out_->rows.push_back(std::move(row));
    return Status();
  }

 private:
  RowSet* out_;
};

}  // namespace

struct Pool::State {
  Family family = Family::kUnknown;
  std::unique_ptr<SqlConnector> connector;
  PoolLimits limits;

  struct Idle {
    std::unique_ptr<SqlConnection> conn;
    Clock::time_point born;
    Clock::time_point since;
  };

  mutable Mutex mu;
  CondVar cv;
  std::deque<Idle> idle GUARDED_BY(mu);  // most recently returned at the back
  int open GUARDED_BY(mu) = 0;           // connections in use, idle or being opened
  int waiting GUARDED_BY(mu) = 0;        // requests waiting in Acquire
  int settling GUARDED_BY(mu) = 0;       // connections whose tail runs in the background
  bool closed GUARDED_BY(mu) = false;

  Clock::time_point now() const { return limits.now ? limits.now() : Clock::now(); }

  bool expired(const Idle& c, Clock::time_point now) const {
    if (limits.max_lifetime.count() > 0 && now - c.born >= limits.max_lifetime) return true;
    if (limits.max_idle_time.count() > 0 && now - c.since >= limits.max_idle_time) return true;
    return false;
  }

  // Moves the idle connections past their lifetime or idle time to *out.
  void takeExpired(Clock::time_point now, std::vector<std::unique_ptr<SqlConnection>>* out)
      EXCLUSIVE_LOCKS_REQUIRED(mu) {
    for (auto it = idle.begin(); it != idle.end();) {
      if (expired(*it, now)) {
        out->push_back(std::move(it->conn));
        it = idle.erase(it);
        --open;
      } else {
        ++it;
      }
    }
  }
};

// ---- Lease ----------------------------------------------------------------

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<SqlConnection> conn, Clock::time_point born,
             std::weak_ptr<Context> owner)
    : pool_(std::move(pool)), conn_(std::move(conn)), born_(born), owner_(std::move(owner)) {}

Lease::Lease(Lease&& o) noexcept
    : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)), born_(o.born_), owner_(std::move(o.owner_)) {}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    if (pool_ && conn_) pool_->release(std::move(conn_), born_, true, owner_);
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    born_ = o.born_;
    owner_ = std::move(o.owner_);
  }
  return *this;
}

Lease::~Lease() {
  if (pool_ && conn_) pool_->release(std::move(conn_), born_, true, owner_);
}

void Lease::Retire() {
  if (pool_ && conn_) pool_->release(std::move(conn_), born_, /*keep=*/false, owner_);
  pool_.reset();
}

// ---- Pool -----------------------------------------------------------------

std::shared_ptr<Pool> Pool::Make(Family family, std::unique_ptr<SqlConnector> connector, PoolLimits limits) {
  std::shared_ptr<Pool> p(new Pool());
  p->state_ = std::make_unique<State>();
  p->state_->family = family;
  p->state_->connector = std::move(connector);
  if (limits.max_open < 1) limits.max_open = 1;
  if (limits.max_idle < 0) limits.max_idle = 0;
  p->state_->limits = limits;
  return p;
}

Pool::~Pool() = default;

Family Pool::family() const { return state_->family; }

Result<Lease> Pool::Acquire(Context& ctx) {
  State& s = *state_;
  // Registered before the lock is taken: when ctx has already ended the
  // callback runs at once, on this thread.
  CancelHandle wake = ctx.OnCancel([&s] {
    MutexLock lock(&s.mu);
    s.cv.SignalAll();
  });
  std::vector<std::unique_ptr<SqlConnection>> retired;
  bool waited = false;
  s.mu.Lock();
  for (;;) {
    if (s.closed) {
      s.mu.Unlock();
      retired.clear();
      return Status::Unavailable(std::string(kPoolClosed));
    }
    if (ctx.Done()) {
      s.mu.Unlock();
      retired.clear();
      return ctx.Err();
    }
    auto now = s.now();
    s.takeExpired(now, &retired);
    if (!s.idle.empty()) {
      State::Idle c = std::move(s.idle.back());
      s.idle.pop_back();
      s.cv.SignalAll();  // the expired ones freed slots
      s.mu.Unlock();
      retired.clear();
      return Lease(shared_from_this(), std::move(c.conn), c.born, ctx.weak_from_this());
    }
    if (s.open < s.limits.max_open) {
      ++s.open;
      s.mu.Unlock();
      retired.clear();
      auto conn = s.connector->Connect(ctx);
      if (!conn.ok()) {
        {
          MutexLock relock(&s.mu);
          --s.open;
        }
        s.cv.Signal();
        return conn.status();
      }
      return Lease(shared_from_this(), std::move(conn).value(), s.now(), ctx.weak_from_this());
    }
    if (!retired.empty()) {
      // Close outside the lock, then look again.
      s.mu.Unlock();
      retired.clear();
      s.mu.Lock();
      continue;
    }
    // Only a request that has not waited yet is refused: one woken for
    // nothing keeps its turn.
    if (!waited && s.waiting >= s.limits.max_waiting) {
      const int waiting = s.waiting;
      s.mu.Unlock();
      return Status::Unavailable(poolBusyMessage(waiting));
    }
    waited = true;
    ++s.waiting;
    s.cv.Wait(&s.mu);
    --s.waiting;
  }
}

void Pool::release(std::unique_ptr<SqlConnection> conn, Clock::time_point born, bool keep_wanted,
                   std::weak_ptr<Context> owner) {
  State& s = *state_;
  if (conn->HasTail()) {
    // The rest of a statement cut short is read off on a background thread;
    // only then does the connection come back (or close).
    {
      MutexLock lock(&s.mu);
      ++s.settling;
    }
    RunInBackground([self = shared_from_this(), raw = conn.release(), born, keep_wanted, owner = std::move(owner)] {
      self->settle(std::unique_ptr<SqlConnection>(raw), born, keep_wanted, owner);
    });
    return;
  }
  std::vector<std::unique_ptr<SqlConnection>> retired;
  {
    MutexLock lock(&s.mu);
    auto now = s.now();
    State::Idle c{std::move(conn), born, now};
    bool keep = keep_wanted && !s.closed && c.conn->Healthy() && !s.expired(c, now);
    s.takeExpired(now, &retired);
    if (keep && static_cast<int>(s.idle.size()) < s.limits.max_idle) {
      s.idle.push_back(std::move(c));
    } else {
      retired.push_back(std::move(c.conn));
      --s.open;
    }
    s.cv.SignalAll();
  }
  retired.clear();  // closes outside the lock
}

void Pool::settle(std::unique_ptr<SqlConnection> conn, Clock::time_point born, bool keep,
                  const std::weak_ptr<Context>& owner) {
  State& s = *state_;
  if (std::shared_ptr<Context> ctx = owner.lock()) {
    // Registered before the lock is taken: an ended context runs it at once.
    CancelHandle wake = ctx->OnCancel([&s] {
      MutexLock lock(&s.mu);
      s.cv.SignalAll();
    });
    const auto until = Clock::now() + kTailHold;
    MutexLock lock(&s.mu);
    while (!ctx->Done() && !s.closed && s.cv.WaitUntil(&s.mu, until)) {
    }
  }
  conn->FinishTail();
  release(std::move(conn), born, keep);
  MutexLock lock(&s.mu);
  --s.settling;
  s.cv.SignalAll();
}

Status Pool::Ping(Context& ctx) {
  KELVRA_ASSIGN_OR_RETURN(Lease lease, Acquire(ctx));
  return lease->Ping(ctx);
}

Result<StatementOutcome> Pool::Run(Context& ctx, std::string_view sql, std::span<const std::string> params,
                                   RowSink* sink) {
  KELVRA_ASSIGN_OR_RETURN(Lease lease, Acquire(ctx));
  return lease->Run(ctx, sql, params, sink);
}

Result<RowSet> Pool::Query(Context& ctx, std::string_view sql, std::span<const std::string> params) {
  RowSet rows;
  CollectSink sink(&rows);
  auto out = Run(ctx, sql, params, &sink);
  if (!out.ok()) return out.status();
  return rows;
}

Result<StatementOutcome> Pool::RunReadOnly(Context& ctx, std::string_view sql, RowSink* sink) {
  KELVRA_ASSIGN_OR_RETURN(Lease lease, Acquire(ctx));
  return lease->RunReadOnly(ctx, sql, sink);
}

Result<RowSet> Pool::QueryReadOnly(Context& ctx, std::string_view sql) {
  RowSet rows;
  CollectSink sink(&rows);
  auto out = RunReadOnly(ctx, sql, &sink);
  if (!out.ok()) return out.status();
  return rows;
}

void Pool::Close() {
  State& s = *state_;
  std::deque<State::Idle> idle;
  {
    MutexLock lock(&s.mu);
    if (s.closed) return;
    s.closed = true;
    idle.swap(s.idle);
    s.open -= static_cast<int>(idle.size());
    s.cv.SignalAll();
  }
  idle.clear();
  // Each tail ends within the stop grace (the stop is asked for at once now
  // that the pool is closed, and the connection is cut when it goes
  // unanswered), so this waits no longer than that; a tail still running then
  // finishes on its own and closes its connection.
  const auto until = Clock::now() + kStopGrace;
  MutexLock lock(&s.mu);
  while (s.settling > 0 && s.cv.WaitUntil(&s.mu, until)) {
  }
}

void Pool::RetireExpired() {
  State& s = *state_;
  std::vector<std::unique_ptr<SqlConnection>> retired;
  {
    MutexLock lock(&s.mu);
    s.takeExpired(s.now(), &retired);
    if (!retired.empty()) s.cv.SignalAll();
  }
}

PoolStats Pool::Stats() const {
  State& s = *state_;
  MutexLock lock(&s.mu);
  return PoolStats{s.open, static_cast<int>(s.idle.size()), s.waiting, s.settling, s.closed};
}

}  // namespace kelvra::db
