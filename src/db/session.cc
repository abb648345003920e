#include "db/session.h"

#include "core/format.h"
#include "core/random.h"
#include "db/drivers.h"
#include "db/open.h"

namespace kelvra::db {

std::string agentSSHMessage(const std::string& driver_as_sent) {
  return Fmt("%s 走 JDBC agent，暂不支持 SSH 隧道", {driver_as_sent});
}

// ---- Session --------------------------------------------------------------

Session::Session(SessionTable* table, std::string id, ConnReq conn, std::unique_ptr<SSHTunnel> tunnel,
                 Clock::time_point now)
    : ID(std::move(id)), Conn(std::move(conn)), table_(table), tunnel_(std::move(tunnel)), lastUsed_(now) {}

Session::~Session() = default;

ConnReq Session::ConnFor(const ConnReq& req) const {
  ConnReq out = Conn;
  if (!req.Database.empty() && driverKey(Conn.Driver) != "sqlite") out.Database = req.Database;
  out.SQL = req.SQL;
  out.Table = req.Table;
  out.Key = req.Key;
  out.Pattern = req.Pattern;
  out.KeyCursor = req.KeyCursor;
  out.Keyword = req.Keyword;
  out.Format = req.Format;
  out.Limit = req.Limit;
  out.Offset = req.Offset;
  out.ConfirmDanger = req.ConfirmDanger;
  out.TimeoutMs = req.TimeoutMs;
  out.Cursor = req.Cursor;
  out.RequestID = req.RequestID;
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

Result<std::shared_ptr<Pool>> Session::sqlDB(const std::string& database) {
  const std::string key = driverKey(Conn.Driver) == "sqlite" ? std::string() : database;
  {
    MutexLock lock(&mu_);
    auto it = sqlPool_.find(key);
    if (it != sqlPool_.end()) {
      poolUsed_[key] = table_->now();
      return it->second;
    }
  }
  ConnReq c = Conn;
  if (!key.empty()) c.Database = key;
  KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<Pool> fresh, Open(table_->drivers(), c));

  std::vector<std::shared_ptr<Pool>> to_close;
  std::shared_ptr<Pool> kept;
  {
    MutexLock lock(&mu_);
    auto it = sqlPool_.find(key);
    if (it != sqlPool_.end()) {
      poolUsed_[key] = table_->now();
      kept = it->second;
      to_close.push_back(fresh);
    } else {
      while (sqlPool_.size() >= kMaxPools) {
        auto oldest = poolUsed_.end();
        for (auto u = poolUsed_.begin(); u != poolUsed_.end(); ++u) {
          if (oldest == poolUsed_.end() || u->second < oldest->second) oldest = u;
        }
        std::string victim;
        if (oldest != poolUsed_.end()) {
          victim = oldest->first;
          poolUsed_.erase(oldest);
        } else {
          victim = sqlPool_.begin()->first;
        }
        auto p = sqlPool_.find(victim);
        if (p != sqlPool_.end()) {
          to_close.push_back(p->second);
          sqlPool_.erase(p);
        }
      }
      sqlPool_[key] = fresh;
      poolUsed_[key] = table_->now();
      kept = fresh;
    }
  }
  // Closing a pool only marks it and drops its idle connections; statements
  // still running on it finish.
  for (auto& p : to_close) p->Close();
  return kept;
}

size_t Session::poolCount() const {
  MutexLock lock(&mu_);
  return sqlPool_.size();
}

std::vector<std::string> Session::poolNames() const {
  MutexLock lock(&mu_);
  std::vector<std::string> out;
  for (const auto& [name, pool] : sqlPool_) out.push_back(name);
  return out;
}

Result<std::shared_ptr<SessionResource>> Session::resourceFor(int64_t index, const ResourceOpener& open) {
  MutexLock lock(&mu_);
  auto it = resources_.find(index);
  if (it != resources_.end()) return it->second;
  KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<SessionResource> r, open(Conn));
  resources_[index] = r;
  return r;
}

std::optional<std::string> Session::agentHandle(const std::string& database) const {
  MutexLock lock(&mu_);
  auto it = agentHandles_.find(database);
  if (it == agentHandles_.end()) return std::nullopt;
  return it->second;
}

std::string Session::storeAgentHandle(const std::string& database, const std::string& handle, bool* stored) {
  MutexLock lock(&mu_);
  auto [it, inserted] = agentHandles_.emplace(database, handle);
  if (stored) *stored = inserted;
  return it->second;
}

void Session::closeAll() {
  MutexLock lock(&mu_);
  for (auto& [name, pool] : sqlPool_) pool->Close();
  sqlPool_.clear();
  poolUsed_.clear();
  for (auto& [index, r] : resources_) {
    if (r) r->Close();
  }
  resources_.clear();
  if (!agentHandles_.empty()) {
    std::vector<std::string> handles;
    for (const auto& [name, h] : agentHandles_) handles.push_back(h);
    if (table_->close_agent_handles) table_->close_agent_handles(Conn, handles);
    agentHandles_.clear();
  }
  if (tunnel_) {
    tunnel_->Close();
    tunnel_.reset();
  }
}

void Session::retireIdle() {
  std::vector<std::shared_ptr<Pool>> pools;
  {
    MutexLock lock(&mu_);
    for (auto& [name, pool] : sqlPool_) pools.push_back(pool);
  }
  for (auto& p : pools) p->RetireExpired();
}

// ---- SessionTable ---------------------------------------------------------

SessionTable::SessionTable(const Drivers* drivers, const SSHSettings* ssh, ClockFn now)
    : drivers_(drivers), ssh_(ssh), now_(std::move(now)) {}

SessionTable::~SessionTable() { StopSweeper(); }

Result<std::string> SessionTable::OpenSession(Context& ctx, const ConnReq& req, const DialFn& dial) {
  ConnReq c = req;
  c.SQL.clear();
  c.Table.clear();
  c.Key.clear();
  c.Pattern.clear();
  c.SessionID.clear();
  if (FamilyOf(driverKey(c.Driver)) == Family::kAgent && c.SSHEnabled) {
    return Status::InvalidArgument(agentSSHMessage(c.Driver));
  }
  KELVRA_ASSIGN_OR_RETURN(TunnelAndReq t, ApplySSHTunnel(ctx, c, *ssh_));
  auto closeTunnel = [&t] {
    if (t.tunnel) t.tunnel->Close();
  };
  Status st = dial ? dial(ctx, t.req) : Status::Internal("数据库: 无法测试连接");
  if (!st.ok()) {
    closeTunnel();
    return Wrapf(st, "数据库: %w", {st});
  }
  std::shared_ptr<Session> s;
  Status fail;
  {
    MutexLock lock(&mu_);
    if (sessions_.size() >= kMaxSessions) {
      fail = Status::Unavailable("连接会话已满，请关闭不用的连接后重试");
    } else if (auto id = RandomHex(16); !id.ok()) {
      fail = Wrapf(id.status(), "生成会话 ID 失败: %w", {id.status()});
    } else {
      t.req.SSHEnabled = false;
      s = std::make_shared<Session>(this, id.value(), t.req, std::move(t.tunnel), now());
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
  StopSweeper();
  sweeper_ = std::jthread([this, every](std::stop_token stop) {
    std::unique_lock<std::mutex> lock(sweep_mu_);
    for (;;) {
      auto until = std::chrono::steady_clock::now() + every;
      sweep_cv_.wait_until(lock, stop, until, [] { return false; });
      if (stop.stop_requested()) return;
      lock.unlock();
      expireSessions();
      lock.lock();
    }
  });
}

void SessionTable::StopSweeper() {
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
}

}  // namespace kelvra::db
