/*
 * Gets SQL code a pool for a request. Open looks up the driver, lets it build a connector and
 * wraps that in a pool; withDB either borrows the session's pool or opens a one-shot pool through
 * the tunnel, runs the callback and tidies up.
 */
#include "db/open.h"

#include "core/format.h"
#include "db/drivers.h"
#include "db/service.h"

namespace kelvra::db {

std::string unknownDriverMessage(const std::string& driver_as_sent) {
  return Fmt("驱动「%s」尚未实现（当前支持: mysql/mariadb/tidb、postgresql、sqlserver、oracle、sqlite、redis）",
             {driver_as_sent});
}

std::string unsupportedDriverMessage(std::string_view driver_as_sent) {
  return Fmt("不支持的驱动「%s」(当前支持: mysql/mariadb/tidb、postgresql、sqlserver、oracle、sqlite、redis；agent 桥: dameng)",
             {driver_as_sent});
}

Result<std::shared_ptr<Pool>> Open(const Drivers& drivers, const ConnReq& req) {
  const SqlDriver* d = drivers.For(req.Driver);
  if (!d) return Status::InvalidArgument(unknownDriverMessage(req.Driver));
  KELVRA_ASSIGN_OR_RETURN(std::unique_ptr<SqlConnector> connector, d->Opener(req));
  return Pool::Make(d->family(), std::move(connector), PoolLimits{});
}

Status withDB(Context& ctx, Service& svc, const ConnReq& req, const std::function<Status(Pool&)>& fn) {
  if (!req.SessionID.empty()) {
    KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<Session> s, svc.sessions.GetSession(req.SessionID));
    KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<Pool> pool, s->sqlDB(req.Database));
    // The session owns this pool, so it is left open.
    return fn(*pool);
  }
  KELVRA_ASSIGN_OR_RETURN(
      TunnelAndReq t, ApplySSHTunnel(ctx, withTunnelPort(req, svc.drivers.SettingsFor(req.Driver).default_port), svc.ssh));
  auto pool = Open(svc.drivers, t.req);
  if (!pool.ok()) {
    // The tunnel is already up at this point, so this early return has to close it.
    if (t.tunnel) t.tunnel->Close();
    return pool.status();
  }
  Status st = fn(*pool.value());
  // The pool goes before the tunnel, because its connections run through it.
  pool.value()->Close();
  pool.value().reset();
  if (t.tunnel) t.tunnel->Close();
  return st;
}

}  // namespace kelvra::db
