#pragma once

// Local-forward tunnels through an SSH jump host: a loopback listener whose
// every accepted connection is forwarded, through one SSH connection, to the
// database's host and port as the jump host resolves them.

#include <memory>
#include <string>

#include "core/result.h"
#include "db/types.h"

namespace kelvra::db {

// Where the SSH client looks for the user's files; filled once at start-up.
struct SSHSettings {
  std::string home;         // the user's home directory ("" when unknown)
  std::string known_hosts;  // default: <home>/.ssh/known_hosts
};

class SSHTunnel {
 public:
  virtual ~SSHTunnel() = default;  // closes
  virtual int LocalPort() const = 0;
  // Stops accepting, ends every forwarded connection and waits for every
  // forwarding task. Idempotent; safe from any thread.
  virtual void Close() = 0;
};

struct TunnelAndReq {
  std::unique_ptr<SSHTunnel> tunnel;  // null when SSH is not enabled
  ConnReq req;                        // the request to use for the database
};

// Without SSHEnabled: no tunnel, the request unchanged. Otherwise starts the
// tunnel and returns the request rewritten to reach the database through it;
// failures read "SSH: %w".
Result<TunnelAndReq> ApplySSHTunnel(const ConnReq& req, const SSHSettings& settings);

// Host 127.0.0.1, the local port, TLSServerName set to the database host when
// it was empty, SSHEnabled false.
ConnReq rewriteHostForTunnel(int local_port, const ConnReq& req);

}  // namespace kelvra::db
