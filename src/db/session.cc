/*
 * Keeps opened connections alive between requests. An open request passes through the tunnel and
 * the dial test before the table stores it as a session under a random id; later requests find
 * that session by id, have their own fields merged over its stored settings, and draw resources
 * from its keyed map. Table and session each guard their map with their own mutex, and sessions
 * and resources are mostly taken out under the lock and closed after it is released. A sweeper
 * thread periodically drops idle sessions and lets the remaining ones tidy their resources.
 */
#include "db/session.h"

#include "core/format.h"
#include "core/random.h"
#include "db/drivers.h"
#include "db/open.h"

namespace kelvra::db {

// ---- Session --------------------------------------------------------------

namespace {

// A session's pool for one database name.
class PoolResource : public SessionResource {
 public:
  explicit PoolResource(std::shared_ptr<Pool> p) : pool(std::move(p)) {}
  // Closing only marks the pool and drops its idle connections; statements
  // still running on it finish.
  void Close() override { pool->Close(); }
  void Sweep() override { pool->RetireExpired(); }
  const std::shared_ptr<Pool> pool;
};

constexpr std::string_view kPoolKind = "sql";

}  // namespace

Session::Session(SessionTable* table, std::string id, ConnReq conn, std::unique_ptr<SSHTunnel> tunnel,
                 bool keeps_database, Clock::time_point now)
    : ID(std::move(id)),
      Conn(std::move(conn)),
      table_(table),
      keeps_database_(keeps_database),
      tunnel_(std::move(tunnel)),
      lastUsed_(now) {}

Session::~Session() = default;

// Starts from the stored settings, so the request's host, user or driver has no say. With stored
// database "shop", a request naming "logs" gets "logs", and one with an empty name gets "shop".
ConnReq Session::ConnFor(const ConnReq& req) const {
  ConnReq out = Conn;
  if (!req.Database.empty() && !keeps_database_) out.Database = req.Database;
  takeRequestFields(&out, req);
  out.SessionID = ID;
  return out;
}

void Session::touch() {
  auto now = table_->now();
  MutexLock lock(&mu_);
  lastUsed_ = now;
}

Session::Clock::time_point Session::LastUsed() const {
  MutexLock lock(&mu_);
  return lastUsed_;
}

// Each pass counts the kind's entries and finds the oldest, then removes it only if the count has
// reached max. With max 8 and 8 entries, the first pass removes one and the second counts 7 and
// returns, leaving room for the entry the caller is about to add. Entries of other kinds are
// neither counted nor removed.
void Session::evictLocked(const std::string& kind, size_t max, std::vector<std::shared_ptr<SessionResource>>* out) {
  for (;;) {
    auto oldest = resources_.end();
    size_t n = 0;
    for (auto it = resources_.begin(); it != resources_.end(); ++it) {
      if (it->first.kind != kind) continue;
      ++n;
      if (oldest == resources_.end() || it->second.used < oldest->second.used) oldest = it;
    }
    if (n < max || oldest == resources_.end()) return;
    out->push_back(std::move(oldest->second.resource));
    resources_.erase(oldest);
  }
}

Result<std::shared_ptr<SessionResource>> Session::Resource(const ResourceKey& key, const ResourceRules& rules,
                                                           const ResourceOpener& open) {
  std::vector<std::shared_ptr<SessionResource>> to_close;
  std::shared_ptr<SessionResource> kept;
  std::shared_ptr<SessionResource> loser;
  if (rules.open_under_lock) {
    MutexLock lock(&mu_);
    auto it = resources_.find(key);
    if (it != resources_.end()) {
      it->second.used = table_->now();
      return it->second.resource;
    }
    // A failed open returns here, before the eviction, so it costs the session none of its
    // existing resources.
    KELVRA_ASSIGN_OR_RETURN(kept, open(Conn));
    if (rules.max_of_kind > 0) evictLocked(key.kind, rules.max_of_kind, &to_close);
    resources_[key] = Entry{kept, table_->now()};
  } else {
    {
      MutexLock lock(&mu_);
      auto it = resources_.find(key);
      if (it != resources_.end()) {
        it->second.used = table_->now();
        return it->second.resource;
      }
    }
    // The lock is free while this runs, so other requests can use the session during a slow open,
    // and another one may store the same key in the meantime.
    KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<SessionResource> fresh, open(Conn));
    MutexLock lock(&mu_);
    // The second lookup settles that race: whoever stored first wins, and this call hands out the
    // winner's resource and discards its own, so both callers end up sharing one.
    auto it = resources_.find(key);
    if (it != resources_.end()) {
      it->second.used = table_->now();
      kept = it->second.resource;
      loser = std::move(fresh);
    } else {
      if (rules.max_of_kind > 0) evictLocked(key.kind, rules.max_of_kind, &to_close);
      resources_[key] = Entry{fresh, table_->now()};
      kept = std::move(fresh);
    }
  }
  // Both branches have released the lock by now, so closing or discarding an old resource does not
  // hold up other users of the session.
  for (auto& r : to_close) r->Close();
  if (loser) loser->Discard();
  return kept;
}

std::vector<std::string> Session::ResourceNames(std::string_view kind) const {
  MutexLock lock(&mu_);
  std::vector<std::string> out;
  for (const auto& [key, entry] : resources_) {
    if (key.kind == kind) out.push_back(key.name);
  }
  return out;
}

Result<std::shared_ptr<Pool>> Session::sqlDB(const std::string& database) {
  // A session that keeps its database maps every name to the empty key, which is what limits it to
  // one pool.
  ResourceKey key{std::string(kPoolKind), keeps_database_ ? std::string() : database};
  ResourceRules rules;
  rules.max_of_kind = kMaxPools;
  // Capturing key by reference is fine because the opener is only called during the ResourceAs
  // call below. An empty name leaves the stored database in place.
  auto open = [this, &key](const ConnReq& stored) -> Result<std::shared_ptr<SessionResource>> {
    ConnReq c = stored;
    if (!key.name.empty()) c.Database = key.name;
    KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<Pool> pool, Open(table_->drivers(), c));
    return std::shared_ptr<SessionResource>(std::make_shared<PoolResource>(std::move(pool)));
  };
  KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<PoolResource> r, ResourceAs<PoolResource>(key, rules, open));
  return r->pool;
}

void Session::closeAll() {
  MutexLock lock(&mu_);
  for (auto& [key, entry] : resources_) entry.resource->Close();
  resources_.clear();
  // The tunnel goes last, after the resources that may be connected through it.
  if (tunnel_) {
    tunnel_->Close();
    tunnel_.reset();
  }
}

void Session::retireIdle() {
  std::vector<std::shared_ptr<SessionResource>> live;
  {
    // Copying the shared pointers keeps each resource alive through its Sweep even if it is
    // evicted or closed meanwhile, and lets the sweep run without the lock.
    MutexLock lock(&mu_);
    for (auto& [key, entry] : resources_) live.push_back(entry.resource);
  }
  for (auto& r : live) r->Sweep();
}

// ---- SessionTable ---------------------------------------------------------

SessionTable::SessionTable(const Drivers* drivers, const SSHSettings* ssh, ClockFn now)
    : drivers_(drivers), ssh_(ssh), now_(std::move(now)) {}

SessionTable::~SessionTable() { StopSweeper(); }

// Tunnel first, then the dial test, then the table lock: the slow steps are over before the lock
// is taken. On every failure after the tunnel is up, it is closed here, because ownership moves to
// the session only on success.
Result<std::string> SessionTable::OpenSession(Context& ctx, const ConnReq& req, const Opening& how) {
  ConnReq c = connectionOf(req);
  KELVRA_ASSIGN_OR_RETURN(TunnelAndReq t, ApplySSHTunnel(ctx, c, *ssh_));
  auto closeTunnel = [&t] {
    if (t.tunnel) t.tunnel->Close();
  };
  Status st = how.dial ? how.dial(ctx, t.req) : Status::Internal("无法测试连接");
  if (!st.ok()) {
    closeTunnel();
    return Wrapf(st, "数据库: %w", {st});
  }
  std::shared_ptr<Session> s;
  Status fail;
  {
    MutexLock lock(&mu_);
    // The limit is checked under the same lock as the insert, so two requests cannot both take the
    // last of the 64 places.
    if (sessions_.size() >= kMaxSessions) {
      fail = Status::Unavailable("连接会话已满，请关闭不用的连接后重试");
    } else if (auto id = RandomHex(16); !id.ok()) {
      fail = Wrapf(id.status(), "生成会话 ID 失败: %w", {id.status()});
    } else {
      // The stored request is the one the tunnel step returned, and the session holds that tunnel,
      // so later opens from these settings must not ask for another.
      t.req.SSHEnabled = false;
      s = std::make_shared<Session>(this, id.value(), t.req, std::move(t.tunnel), how.keeps_database, now());
      sessions_[s->ID] = s;
    }
  }
  if (!fail.ok()) {
    closeTunnel();
    return fail;
  }
  return s->ID;
}

Result<std::shared_ptr<Session>> SessionTable::GetSession(const std::string& id) {
  if (id.empty()) return Status::InvalidArgument("缺少 sessionId");
  std::shared_ptr<Session> s;
  {
    MutexLock lock(&mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) s = it->second;
  }
  if (!s) return Status::NotFound("会话已失效，请重新连接");
  // Touched after the table lock is released; the shared pointer keeps the session alive even if
  // it is removed in between.
  s->touch();
  return s;
}

void SessionTable::CloseSession(const std::string& id) {
  std::shared_ptr<Session> s;
  {
    MutexLock lock(&mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    s = std::move(it->second);
    sessions_.erase(it);
  }
  s->closeAll();
}

Result<ConnReq> SessionTable::ResolveConn(const ConnReq& req) {
  if (req.SessionID.empty()) return req;
  KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<Session> s, GetSession(req.SessionID));
  return s->ConnFor(req);
}

void SessionTable::expireSessions() {
  // The comparison is strict: a session last used exactly 45 minutes ago stays, one a moment older
  // goes.
  const auto cutoff = now() - kIdleTimeout;
  std::vector<std::shared_ptr<Session>> expired;
  std::vector<std::shared_ptr<Session>> live;
  {
    MutexLock lock(&mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->LastUsed() < cutoff) {
        expired.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        live.push_back(it->second);
        ++it;
      }
    }
  }
  for (auto& s : expired) s->closeAll();
  for (auto& s : live) s->retireIdle();
}

void SessionTable::closeAll() {
  std::map<std::string, std::shared_ptr<Session>> all;
  {
    MutexLock lock(&mu_);
    all.swap(sessions_);
  }
  for (auto& [id, s] : all) s->closeAll();
}

size_t SessionTable::size() const {
  MutexLock lock(&mu_);
  return sessions_.size();
}

void SessionTable::StartSweeper(std::chrono::milliseconds every) {
  // Stopping first joins any earlier sweeper, so the table never runs two.
  StopSweeper();
  sweeper_ = std::jthread([this, every](std::stop_token stop) {
    for (;;) {
      {
        MutexLock lock(&sweep_mu_);
        // The deadline is fixed before the loop, so a wakeup without a stop request resumes the
        // same wait instead of starting a new interval.
        const auto until = std::chrono::steady_clock::now() + every;
        while (!stop.stop_requested() && sweep_cv_.WaitUntil(&sweep_mu_, until)) {
        }
        if (stop.stop_requested()) return;
      }
      expireSessions();
    }
  });
}

void SessionTable::StopSweeper() {
  // Makes stopping harmless when no sweeper was started or it has already been joined.
  if (!sweeper_.joinable()) return;
  sweeper_.request_stop();
  {
    // Under the lock: the sweeper either waits already or sees the request
    // before it waits.
    MutexLock lock(&sweep_mu_);
    sweep_cv_.SignalAll();
  }
  sweeper_.join();
}

}  // namespace kelvra::db
