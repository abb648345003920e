/*
 * Echoes bytes back over TLS: the constructor loads a certificate chain and key into one OpenSSL
 * context, and a TcpServer passes descriptors to a handler that makes a separate SSL object from
 * that context for each.
 */
#include "testing/tls_echo_server.h"

#include <openssl/ssl.h>

#include "testing/tcp_server.h"

namespace kelvra::testing {

TlsEchoServer::TlsEchoServer(const std::string& cert, const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ctx != nullptr) SSL_CTX_free(ctx);
    // ctx_ and tcp_ stay null, so ok() is false and port() is 0.
    return;
  }
  ctx_ = ctx;
  tcp_ = std::make_unique<TcpServer>([ctx](int fd) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      char buf[4096];
      for (;;) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0 || SSL_write(ssl, buf, n) != n) break;
      }
    }
    SSL_free(ssl);
  });
}

TlsEchoServer::~TlsEchoServer() {
  // The handler captured the raw context pointer, so the TcpServer goes before the context's
  // reference is dropped.
  tcp_.reset();
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

int TlsEchoServer::port() const { return tcp_ ? tcp_->port() : 0; }

}  // namespace kelvra::testing
