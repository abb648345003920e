#pragma once

// A TLS server on 127.0.0.1 that echoes what each client sends, presenting a
// given certificate: the far end for tests of TLS client settings.

#include <memory>
#include <string>

namespace kelvra::testing {

class TcpServer;

class TlsEchoServer {
 public:
  // `cert` and `key`: PEM files. Handshakes that fail end that connection.
  TlsEchoServer(const std::string& cert, const std::string& key);
  ~TlsEchoServer();
  TlsEchoServer(const TlsEchoServer&) = delete;
  TlsEchoServer& operator=(const TlsEchoServer&) = delete;

  int port() const;
  bool ok() const { return ctx_ != nullptr; }

 private:
  void* ctx_ = nullptr;  // SSL_CTX
  std::unique_ptr<TcpServer> tcp_;
};

}  // namespace kelvra::testing
