/*
 * Builds an SSL_CTX from a request's mode, CA and client key pair, then arms each SSL made from
 * it. tlsConfigFrom settles the mode first, because it decides the verify flag, whether a CA is
 * required and whether verifyChainOnly takes over the check; the roots and the client pair follow,
 * inline or read from files. TlsConfig then owns the finished context. The context alone compares
 * no host name: for "require" that is added per connection by Configure, which therefore has to
 * run before the handshake.
 */
#include "db/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/strings.h"

namespace kelvra::db {

namespace {

// These deleters tie OpenSSL objects to unique_ptr, so the many early returns below release
// whatever was built so far.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// The oldest queued OpenSSL error as text; clears the queue.
std::string opensslError(std::string_view fallback) {
  // The queue belongs to the thread and outlives the failing call. An entry left in it could be
  // reported for a later, unrelated operation, and SSL_get_error also looks at it, hence the
  // clearing at the end.
  unsigned long e = ERR_get_error();
  std::string out;
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    // A code without a registered reason text is shown as its number.
    out = reason != nullptr ? reason : "error:" + std::to_string(e);
  } else {
    out = std::string(fallback);
  }
  ERR_clear_error();
  return out;
}

// Reads a whole file; the error reads like "open <path>: <reason>".
Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::InvalidArgument(Fmt("open %s: %s", {path, std::strerror(errno)}));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno before the message is made.
      int err = errno;
      ::close(fd);
      return Status::InvalidArgument(Fmt("read %s: %s", {path, std::strerror(err)}));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Every PEM "CERTIFICATE" block of the text that decodes; other blocks and
// blocks that do not decode are skipped.
std::vector<X509Ptr> parseCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Each round allocates three buffers that are freed at the bottom of the loop. The call also
    // fails at the normal end of the text, so leaving the loop is not an error.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    // A non-empty header means the block carries extra PEM header lines, such as those of an
    // encrypted block; its bytes are then not plain DER.
    if (std::strcmp(name, "CERTIFICATE") == 0 && header != nullptr && header[0] == '\0') {
      // d2i_X509 moves the pointer it is given, so it works on a copy and data stays valid for
      // OPENSSL_free.
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      // The decoder must have consumed the block exactly: a certificate followed by stray bytes is
      // dropped.
      if (cert != nullptr && p == data + len) {
        out.emplace_back(cert);
      } else {
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Reaching the end of the text leaves a "no start line" error queued, which a later opensslError
  // call would otherwise report.
  ERR_clear_error();
  return out;
}

// Loads a client certificate (with any further certificates of the text as
// its chain) and its private key into ctx.
Status useClientPair(SSL_CTX* ctx, std::string_view cert_pem, std::string_view key_pem) {
  std::vector<X509Ptr> certs = parseCertificates(cert_pem);
  if (certs.empty()) return Status::InvalidArgument("tls: failed to find any PEM data in certificate input");
  BioPtr kbio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  // The empty passphrase callback keeps OpenSSL from prompting on a terminal
  // for an encrypted key.
  KeyPtr key(PEM_read_bio_PrivateKey(
      kbio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  if (!key) {
    ERR_clear_error();
    return Status::InvalidArgument("tls: failed to find any PEM data in key input");
  }
  // The first certificate is taken as the client's own, so the order in the text matters. The
  // context takes its own reference here and for the chain below, which lets certs free its copies
  // on return.
  if (SSL_CTX_use_certificate(ctx, certs[0].get()) != 1) {
    return Status::InvalidArgument(Fmt("tls: %s", {opensslError("invalid certificate")}));
  }
  for (size_t i = 1; i < certs.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, certs[i].get()) != 1) {
      return Status::InvalidArgument(Fmt("tls: %s", {opensslError("invalid chain certificate")}));
    }
  }
  // The certificate is already loaded at this point, so the key can be compared with it and a
  // mismatched pair is refused now, not during a handshake.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Status::InvalidArgument("tls: private key does not match public key");
  }
  return Status();
}

bool isIPLiteral(const std::string& name) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// The chain-only check of "verify-ca": the presented leaf must chain to the
// trusted roots for server authentication at the current time; no host name
// is compared, whatever the connection's parameters say.
int verifyChainOnly(X509_STORE_CTX* sctx, void* /*arg*/) {
  // Without a leaf there is nothing to verify. The error is set so that the connection's verify
  // result shows a failure too.
  if (X509_STORE_CTX_get0_cert(sctx) == nullptr) {
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(sctx);
  X509_VERIFY_PARAM_set1_host(param, nullptr, 0);
  X509_VERIFY_PARAM_set1_email(param, nullptr, 0);
  X509_VERIFY_PARAM_set1_ip(param, nullptr, 0);
  X509_STORE_CTX_set_purpose(sctx, X509_PURPOSE_SSL_SERVER);
  // X509_verify_cert can also return a negative value on an internal error; that is folded into 0,
  // a refusal.
  return X509_verify_cert(sctx) == 1 ? 1 : 0;
}

}  // namespace

// A recognised mode wins over the SSL flag, so "disable" with SSL set stays "disable". Anything
// else falls back to the flag: " Verify-CA " becomes "verify-ca", while "prefer" gives "require"
// with SSL set and "disable" without it.
std::string EffectiveSSLMode(const ConnReq& req) {
  std::string m = ToLowerASCII(TrimSpace(req.SSLMode));
  if (m == "disable" || m == "require" || m == "verify-ca" || m == "skip-verify") return m;
  return req.SSL ? "require" : "disable";
}

std::string tlsServerNameFor(const ConnReq& req) {
  std::string_view name = TrimSpace(req.TLSServerName);
  if (!name.empty()) return std::string(name);
  return std::string(TrimSpace(req.Host));
}

ConnReq withDefaultHost(const ConnReq& req, std::string_view host) {
  ConnReq r = req;
  // Only the copy is changed, and a host that is not blank is kept as written, surrounding spaces
  // included.
  if (TrimSpace(r.Host).empty()) r.Host = std::string(host);
  return r;
}

// Drops this object's reference. An SSL made from the context holds one of its own, so it can
// outlive the TlsConfig.
TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

// Takes over the caller's reference to ctx; the caller must not free it afterwards.
Result<std::shared_ptr<TlsConfig>> TlsConfig::Make(std::string mode, std::string server_name, SSL_CTX* ctx) {
  if (ctx == nullptr) return Status::Internal("tls: no context");
  std::shared_ptr<TlsConfig> cfg(new TlsConfig());
  cfg->mode_ = std::move(mode);
  cfg->server_name_ = std::move(server_name);
  cfg->ctx_ = ctx;
  return cfg;
}

Status TlsConfig::Configure(SSL* ssl) const {
  if (ssl == nullptr) return Status::Internal("tls: no connection");
  // The literal test matters twice: SNI carries DNS names only, and an address is matched against
  // a certificate's IP entries instead of its DNS names.
  const bool ip = isIPLiteral(server_name_);
  if (!server_name_.empty() && !ip) {
    if (SSL_set_tlsext_host_name(ssl, server_name_.c_str()) != 1) {
      return Status::InvalidArgument(Fmt("tls: %s", {opensslError("invalid server name")}));
    }
  }
  // "verify-ca" and "skip-verify" compare no name, so they are done once SNI is set.
  if (mode_ != "require") return Status();
  // OpenSSL reads an empty host as "no name check", so going on here would quietly turn "require"
  // into a chain-only check.
  if (server_name_.empty()) {
    return Status::InvalidArgument("tls: no server name to verify the certificate against (fill in host or tlsServerName)");
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, server_name_.c_str())
              : X509_VERIFY_PARAM_set1_host(param, server_name_.c_str(), server_name_.size());
  if (ok != 1) return Status::InvalidArgument(Fmt("tls: %s", {opensslError("invalid server name")}));
  // A wildcard has to fill a whole label: "*.db.test" may match, "w*.db.test" may not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return Status();
}

Result<std::shared_ptr<TlsConfig>> tlsConfigFrom(const ConnReq& req) {
  const std::string mode = EffectiveSSLMode(req);
  if (mode == "disable") return std::shared_ptr<TlsConfig>();

  // Owned by ctx until the release on the last line, so every error return in between frees the
  // context.
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Status::Internal(Fmt("tls: %s", {opensslError("cannot create context")}));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (mode == "skip-verify") {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }

  // Trusted roots.
  std::string_view ca_text = TrimSpace(req.SSLCAContent);
  std::string ca_path(TrimSpace(req.SSLCA));
  // Inline CA text wins over a path, which is then not read. The flag also picks the error wording
  // further down.
  const bool inline_ca = !ca_text.empty();
  // Declared outside the block because ca_text becomes a view into it and is used after the block
  // ends.
  std::string ca_file_text;
  if (!inline_ca && !ca_path.empty()) {
    Result<std::string> read = readWholeFile(ca_path);
    if (!read.ok()) return Wrapf(read.status(), "读取 CA 证书失败 (%s): %w", {ca_path, read.status()});
    ca_file_text = std::move(read).value();
    ca_text = ca_file_text;
  }
  if (ca_text.empty()) {
    if (mode == "verify-ca") return Status::InvalidArgument("verify-ca 模式需要填写 CA 证书路径");
    // Failing to load the system's roots is not reported here; with no roots, "require" rejects
    // the server's certificate during the handshake.
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) ERR_clear_error();
  } else {
    std::vector<X509Ptr> roots = parseCertificates(ca_text);
    if (roots.empty()) {
      if (inline_ca) return Status::InvalidArgument("CA 证书内容不是有效 PEM");
      return Status::InvalidArgument(Fmt("CA 证书不是有效 PEM: %s", {ca_path}));
    }
    // A fresh store: the given CA replaces the system's roots.
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return Status::Internal("tls: cannot create certificate store");
    for (const auto& c : roots) {
      if (X509_STORE_add_cert(store, c.get()) != 1) ERR_clear_error();  // duplicates are harmless
    }
    // The context takes ownership of the store and drops the one it had, so store must not be
    // freed here.
    SSL_CTX_set_cert_store(ctx.get(), store);
    // Replaces OpenSSL's built-in verification for every connection of this context. The roots
    // just installed are still the ones it checks against.
    if (mode == "verify-ca") SSL_CTX_set_cert_verify_callback(ctx.get(), verifyChainOnly, nullptr);
  }

  // Client certificate.
  std::string_view cert_text = TrimSpace(req.SSLCertContent);
  std::string_view key_text = TrimSpace(req.SSLKeyContent);
  std::string cert_path(TrimSpace(req.SSLCert));
  std::string key_path(TrimSpace(req.SSLKey));
  // Any inline part selects the inline form and the paths are ignored: certificate text with only
  // a key path is refused as half a pair, not completed from the file.
  if (!cert_text.empty() || !key_text.empty()) {
    if (cert_text.empty() || key_text.empty()) return Status::InvalidArgument("客户端证书与密钥需同时填写");
    Status st = useClientPair(ctx.get(), cert_text, key_text);
    if (!st.ok()) return Wrapf(st, "加载客户端证书内容失败: %w", {st});
  } else if (!cert_path.empty() || !key_path.empty()) {
    if (cert_path.empty() || key_path.empty()) return Status::InvalidArgument("客户端证书与密钥需同时填写");
    Result<std::string> cert = readWholeFile(cert_path);
    if (!cert.ok()) return Wrapf(cert.status(), "加载客户端证书失败: %w", {cert.status()});
    Result<std::string> key = readWholeFile(key_path);
    if (!key.ok()) return Wrapf(key.status(), "加载客户端证书失败: %w", {key.status()});
    Status st = useClientPair(ctx.get(), cert.value(), key.value());
    if (!st.ok()) return Wrapf(st, "加载客户端证书失败: %w", {st});
  }

  return TlsConfig::Make(mode, tlsServerNameFor(req), ctx.release());
}

}  // namespace kelvra::db
