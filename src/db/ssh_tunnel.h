#pragma once

// Local-forward tunnels through an SSH jump host: a loopback listener whose
// every accepted connection is forwarded, through one SSH connection, to the
// database's host and port as the jump host resolves them.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/types.h"

namespace kelvra {
class Context;
}  // namespace kelvra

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

// The request with its port set to `default_port` when it enables SSH and
// names none: the port the tunnel reaches (the store's default).
ConnReq withTunnelPort(const ConnReq& req, int64_t default_port);

// Without SSHEnabled: no tunnel, the request unchanged. Otherwise starts the
// tunnel and returns the request rewritten to reach the database through it;
// failures read "SSH: %w". Connecting and logging in to the jump host take at
// most 12 seconds and end early when ctx ends.
Result<TunnelAndReq> ApplySSHTunnel(Context& ctx, const ConnReq& req, const SSHSettings& settings);

// Logs in to the jump host (host key checked against settings.known_hosts),
// listens on 127.0.0.1 on a port the system chooses and forwards every
// accepted connection to the request's Host:Port through the jump host. The
// tunnel runs on one thread of its own until Close. Errors are the bare
// causes ("请填写 SSH 主机", "无法连接跳板机 %s: %w", ...), without "SSH: ".
Result<std::unique_ptr<SSHTunnel>> StartLocalForward(Context& ctx, const ConnReq& req,
                                                     const SSHSettings& settings);

// Host 127.0.0.1, the local port, TLSServerName set to the database host when
// it was empty, SSHEnabled false.
ConnReq rewriteHostForTunnel(int local_port, const ConnReq& req);

// A parsed private key, owned by the SSH library's wrapper in ssh_tunnel.cc.
struct SSHKey;

// One way of logging in to the jump host.
struct SSHAuthMethod {
  enum class Kind : uint8_t { kPassword, kPublicKey };
  Kind kind = Kind::kPassword;
  std::string password;          // kPassword: used exactly as given
  std::shared_ptr<SSHKey> key;   // kPublicKey
  std::string key_type;          // kPublicKey: "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
};

// The single method the request's SSHAuth selects ("" and "password"; "key",
// "privatekey", "private_key"), with its secret checked or its key parsed. No
// network work. Errors: "请填写 SSH 密码", "解析私钥失败: %w",
// "不支持的 SSH 认证方式: %s" and those of loadSSHPrivateKey.
Result<std::vector<SSHAuthMethod>> sshAuthMethods(const ConnReq& req, const SSHSettings& settings);

// The key text itself when it holds "BEGIN" and "PRIVATE KEY", otherwise the
// contents of the file it names ("~/" meaning settings.home, else $HOME).
Result<std::string> loadSSHPrivateKey(std::string_view text, const SSHSettings& settings);

}  // namespace kelvra::db
