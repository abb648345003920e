/*
 * Tests a connection or opens a session through the store that serves the request's driver. Both
 * ask AdmitTunnel first, so a refused tunnel starts nothing, and both pass the store's default
 * port to withTunnelPort.
 */
#include "db/ops.h"

#include "core/format.h"
#include "db/family.h"
#include "db/service.h"
#include "db/ssh_tunnel.h"

namespace kelvra::db {

Status TestConnection(Context& ctx, Service& svc, const ConnReq& req) {
  Store& store = svc.StoreFor(req.Driver);
  KELVRA_RETURN_IF_ERROR(store.AdmitTunnel(req));
  KELVRA_ASSIGN_OR_RETURN(TunnelAndReq t,
                          ApplySSHTunnel(ctx, withTunnelPort(req, store.Settings(req).default_port), svc.ssh));
  Status st = store.TestConnection(ctx, t.req);
  // Closed before the status is examined, so success and failure both release it.
  if (t.tunnel) t.tunnel->Close();
  if (!st.ok()) return Wrapf(st, "数据库: %w", {st});
  return Status();
}

Result<std::string> OpenSession(Context& ctx, Service& svc, const ConnReq& req) {
  Store& store = svc.StoreFor(req.Driver);
  KELVRA_RETURN_IF_ERROR(store.AdmitTunnel(req));
  const FamilySettings& fs = store.Settings(req);
  SessionTable::Opening how;
  how.dial = [&store](Context& c, const ConnReq& r) { return store.TestConnection(c, r); };
  how.keeps_database = fs.session_keeps_database;
  return svc.sessions.OpenSession(ctx, withTunnelPort(req, fs.default_port), how);
}

}  // namespace kelvra::db
