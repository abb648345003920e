#include "db/ssh_tunnel.h"

#include "core/format.h"
#include "core/strings.h"

namespace kelvra::db {

ConnReq rewriteHostForTunnel(int local_port, const ConnReq& req) {
  ConnReq out = req;
  if (TrimSpace(out.TLSServerName).empty()) out.TLSServerName = req.Host;
  out.Host = "127.0.0.1";
  out.Port = local_port;
  out.SSHEnabled = false;
  return out;
}

Result<TunnelAndReq> ApplySSHTunnel(const ConnReq& req, const SSHSettings& settings) {
  if (!req.SSHEnabled) return TunnelAndReq{nullptr, req};
  return Status::Unavailable("SSH: SSH 隧道尚不可用");
}

}  // namespace kelvra::db
