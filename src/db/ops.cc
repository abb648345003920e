#include "db/ops.h"

#include "core/format.h"
#include "db/open.h"
#include "db/service.h"
#include "redis/open.h"

namespace kelvra::db {

std::string agentUnavailableMessage(const std::string& driver_as_sent) {
  return Fmt("%s 驱动代理暂不可用", {driver_as_sent});
}

Status testDial(Context& ctx, Service& svc, const ConnReq& req) {
  const std::string key = driverKey(req.Driver);
  const Family family = FamilyOf(key);
  // Stores with their own dial test come first; each adds one branch here.
  if (family == Family::kRedis) return redis::testRedis(req);
  if (family == Family::kAgent) return Status::Unavailable(agentUnavailableMessage(req.Driver));
  KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<Pool> pool, Open(svc.drivers, req));
  Status st = pool->Ping(ctx);
  pool->Close();
  return st;
}

Status TestConnection(Context& ctx, Service& svc, const ConnReq& req) {
  if (FamilyOf(driverKey(req.Driver)) == Family::kAgent) {
    if (req.SSHEnabled) return Status::InvalidArgument(agentSSHMessage(req.Driver));
    Status st = testDial(ctx, svc, req);
    if (!st.ok()) return Wrapf(st, "数据库: %w", {st});
    return Status();
  }
  KELVRA_ASSIGN_OR_RETURN(TunnelAndReq t, ApplySSHTunnel(ctx, req, svc.ssh));
  Status st = testDial(ctx, svc, t.req);
  if (t.tunnel) t.tunnel->Close();
  if (!st.ok()) return Wrapf(st, "数据库: %w", {st});
  return Status();
}

Result<std::string> OpenSession(Context& ctx, Service& svc, const ConnReq& req) {
  return svc.sessions.OpenSession(ctx, req, [&svc](Context& c, const ConnReq& r) { return testDial(c, svc, r); });
}

}  // namespace kelvra::db
