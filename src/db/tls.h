#pragma once

// The TLS fields of a request turned into an effective mode, a server name and,
// for the clients that take a ready-made configuration (MySQL family, Oracle,
// Redis), an OpenSSL client context.

#include <memory>
#include <string>

#include "core/result.h"
#include "db/types.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace kelvra::db {

// One of "disable", "require", "verify-ca", "skip-verify".
std::string EffectiveSSLMode(const ConnReq& req);
// The trimmed TLSServerName, else the trimmed Host.
std::string tlsServerNameFor(const ConnReq& req);
// The request with a blank Host replaced by `host`: for the drivers whose
// empty host means a default one, that default is also the name to verify.
ConnReq withDefaultHost(const ConnReq& req, std::string_view host);

// A client configuration: TLS 1.2 at least, the trusted roots (the CA given, or
// the system's), the verification rule of the mode and an optional client
// certificate. Immutable once built; safe to share between connections.
class TlsConfig {
 public:
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  const std::string& mode() const { return mode_; }
  const std::string& server_name() const { return server_name_; }
  SSL_CTX* ctx() const { return ctx_; }
  // Prepares a new connection's SSL object: SNI for DNS names, and the host
  // check for "require". REQUIRES: ssl was made from ctx().
  Status Configure(SSL* ssl) const;

  static Result<std::shared_ptr<TlsConfig>> Make(std::string mode, std::string server_name, SSL_CTX* ctx);

 private:
  TlsConfig() = default;
  std::string mode_;
  std::string server_name_;
  SSL_CTX* ctx_ = nullptr;
};

// nullptr for "disable"; otherwise the configuration, or the user-facing error
// (unreadable CA, invalid PEM, half a client key pair, verify-ca without CA).
Result<std::shared_ptr<TlsConfig>> tlsConfigFrom(const ConnReq& req);

}  // namespace kelvra::db
