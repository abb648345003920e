/*
 * Follows a connection request on its way to a TLS client configuration, from the choice of mode
 * and server name to handshakes against a live server. The first tests are pure string rules. The
 * fixture's tests need generated certificates: they compare refusal messages in full, then pass
 * accepted configurations to runHandshake, which joins a client and a server thread over a socket
 * pair. What a mode verifies is judged by whether that handshake succeeds, not by reading the
 * configuration's settings.
 */
#include "db/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "testing/assert_ok.h"
#include "testing/certs.h"
#include "testing/process.h"

// Requests are written as designated initializers naming only the fields in play.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kelvra::db {
namespace {

using kelvra::testing::GetTestCerts;
using kelvra::testing::TestCerts;

// The mode is trimmed, including U+3000, and lower-cased before it is compared. A word outside the
// known set counts like an empty one, so the SSL flag decides: "verify-full" gives "disable" with
// the flag off and "require" with it on. An explicit "disable" beats a set flag.
TEST(EffectiveSSLMode, ExplicitModesWinUnknownWordsFallBackToTheSSLFlag) {
  const struct {
    const char* mode;
    bool ssl;
    const char* want;
  } kCases[] = {
      {"", false, "disable"},
      {"", true, "require"},
      {" Require ", false, "require"},
      {"VERIFY-CA", false, "verify-ca"},
      {"\u3000skip-verify\t", false, "skip-verify"},
      {"disable", true, "disable"},
      {"verify-full", false, "disable"},  // another tool's mode name is not ours
      {"verify-full", true, "require"},
      {"prefer", true, "require"},
  };
  for (const auto& c : kCases) {
    ConnReq req;
    req.SSLMode = c.mode;
    req.SSL = c.ssl;
    EXPECT_EQ(EffectiveSSLMode(req), c.want) << "mode " << c.mode << " ssl " << c.ssl;
  }
}

TEST(TlsServerNameFor, PrefersTheTrimmedServerNameOverTheHost) {
  ConnReq req;
  req.Host = " db.example.com ";
  EXPECT_EQ(tlsServerNameFor(req), "db.example.com");
  // A name of white space only counts as not set, so the host still decides.
  req.TLSServerName = "  ";
  EXPECT_EQ(tlsServerNameFor(req), "db.example.com");
  // A tunnel rewrites Host to loopback and keeps the real name here.
  req.Host = "127.0.0.1";
  req.TLSServerName = " real.example.com\n";
  EXPECT_EQ(tlsServerNameFor(req), "real.example.com");
}

// The certificates are borrowed, not freed here. Most tests read certs_ without a check, so a null
// pointer has to end in SetUp: gtest does not run the body after a skip or a fatal failure there.
class TlsConfigFrom : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvra::testing::Unavailable why;
    certs_ = GetTestCerts(&why);
    if (certs_ == nullptr) KELVRA_SKIP_OR_FAIL(why);
  }
  const TestCerts* certs_ = nullptr;
};

// Mode and flag are both left at their defaults, which means "disable". The result is an ok status
// holding a null pointer, so a caller has to tell "no TLS" from an error by the status, not by the
// pointer.
TEST_F(TlsConfigFrom, DisableGivesNoConfiguration) {
  ConnReq req;
  req.SSLCA = "/nonexistent/ca.pem";  // not even looked at
  auto cfg = tlsConfigFrom(req);
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  EXPECT_EQ(cfg.value(), nullptr);
}

// Messages are compared whole, because they are the text shown to the user, path and system error
// included.
TEST_F(TlsConfigFrom, RefusesBadMaterialWithTheUsersMessage) {
  const std::string dir = certs_->dir;
  ASSERT_TRUE(kelvra::testing::WriteTextFile(dir + "/notpem.txt", "hello\n"));
  const std::string ca_pem = TestCerts::Pem(certs_->ca_crt);
  const std::string cert_pem = TestCerts::Pem(certs_->client_crt);
  // Inline text and paths are not mixed within a pair: certificate text without key text is
  // refused even though both paths name good files. In the same way, bad inline CA text is an
  // error and does not fall back to a good CA path.
  const struct {
    const char* name;
    ConnReq req;
    std::string want;
  } kCases[] = {
      {"verify-ca without CA", {.SSLMode = "verify-ca"}, "verify-ca 模式需要填写 CA 证书路径"},
      {"missing CA file",
       {.SSLMode = "require", .SSLCA = dir + "/missing.crt"},
       "读取 CA 证书失败 (" + dir + "/missing.crt): open " + dir + "/missing.crt: No such file or directory"},
      {"CA file not PEM", {.SSLMode = "require", .SSLCA = dir + "/notpem.txt"}, "CA 证书不是有效 PEM: " + dir + "/notpem.txt"},
      {"inline CA not PEM", {.SSLMode = "skip-verify", .SSLCAContent = "garbage"}, "CA 证书内容不是有效 PEM"},
      {"inline CA wins over a good path",
       {.SSLMode = "verify-ca", .SSLCA = certs_->ca_crt, .SSLCAContent = "not a cert"},
       "CA 证书内容不是有效 PEM"},
      {"certificate text without key text, paths filled",
       {.SSLMode = "require", .SSLCert = certs_->client_crt, .SSLKey = certs_->client_key, .SSLCertContent = cert_pem},
       "客户端证书与密钥需同时填写"},
      {"key path without certificate path", {.SSLMode = "require", .SSLKey = certs_->client_key}, "客户端证书与密钥需同时填写"},
      {"inline pair not PEM",
       {.SSLMode = "require", .SSLCertContent = "x", .SSLKeyContent = "y"},
       "加载客户端证书内容失败: tls: failed to find any PEM data in certificate input"},
      {"key of another certificate",
       {.SSLMode = "require", .SSLCert = certs_->client_crt, .SSLKey = certs_->server_key},
       "加载客户端证书失败: tls: private key does not match public key"},
      {"missing key file",
       {.SSLMode = "require", .SSLCert = certs_->client_crt, .SSLKey = dir + "/nokey.pem"},
       "加载客户端证书失败: open " + dir + "/nokey.pem: No such file or directory"},
  };
  for (const auto& c : kCases) {
    auto cfg = tlsConfigFrom(c.req);
    ASSERT_FALSE(cfg.ok()) << c.name;
    EXPECT_EQ(cfg.status().message(), c.want) << c.name;
  }
  // A valid inline CA wins over a path that would fail.
  ConnReq ok{.SSLMode = "verify-ca", .SSLCA = dir + "/notpem.txt", .SSLCAContent = "\n" + ca_pem + "\n"};
  // The path names the file that the table above shows being refused, so success means the inline
  // text was used. The line breaks around the PEM must do no harm.
  auto cfg = tlsConfigFrom(ok);
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  EXPECT_EQ(cfg.value()->mode(), "verify-ca");
}

// One TLS handshake over a socket pair: a server with the given certificate
// (optionally demanding a client certificate issued by the test CA) against a
// client made from the configuration.
struct Handshake {
  bool client_ok = false;
  bool server_ok = false;
  // Set once the server's accept has succeeded; otherwise it stays false.
  bool server_saw_client_cert = false;
  long verify_result = X509_V_OK;
};

// The server runs on its own thread because both ends block while they wait for each other. The
// two threads share `h` without a lock: the server writes only the server fields, the client side
// only the others, and the join comes before the result is returned.
Handshake runHandshake(const TlsConfig& cfg, const std::string& crt, const std::string& key,
                       const std::string& client_ca = "") {
  Handshake h;
  // This holds for the whole process and is not put back afterwards. Without it, a write to a
  // closed peer would kill the test binary instead of returning an error.
  signal(SIGPIPE, SIG_IGN);  // a refused peer may close mid-write
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return h;
  // Everything is captured by reference, so the thread must be joined before this function
  // returns.
  std::thread server([&] {
    SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(sctx, crt.c_str());
    SSL_CTX_use_PrivateKey_file(sctx, key.c_str(), SSL_FILETYPE_PEM);
    if (!client_ca.empty()) {
      SSL_CTX_load_verify_locations(sctx, client_ca.c_str(), nullptr);
      // The second flag is what makes the certificate mandatory. With SSL_VERIFY_PEER alone, a
      // server asks for one but lets a client without it through.
      SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    SSL* s = SSL_new(sctx);
    SSL_set_fd(s, fds[1]);
    h.server_ok = SSL_accept(s) == 1;
    if (h.server_ok) {
      // TLS 1.3 finishes the client's side first; read until it speaks.
      char c;
      h.server_ok = SSL_read(s, &c, 1) == 1;
      // The get1 call hands over a reference of its own, hence the X509_free, which accepts null.
      X509* peer = SSL_get1_peer_certificate(s);
      h.server_saw_client_cert = peer != nullptr;
      X509_free(peer);
    }
    // Freeing the SSL leaves the descriptor open, as SSL_set_fd does not hand over its ownership.
    // The shutdown that follows wakes a client still blocked on a read.
    SSL_free(s);
    SSL_CTX_free(sctx);
    ::shutdown(fds[1], SHUT_RDWR);
  });
  SSL* c = SSL_new(cfg.ctx());
  EXPECT_OK(cfg.Configure(c));
  SSL_set_fd(c, fds[0]);
  h.client_ok = SSL_connect(c) == 1;
  // Has to be read before SSL_free. It only explains a failure in the test output; the verdict is
  // client_ok.
  h.verify_result = SSL_get_verify_result(c);
  // This is the byte the server's SSL_read waits for. After a failed connect nothing is sent, and
  // the shutdown below ends the server's wait instead.
  if (h.client_ok) SSL_write(c, "x", 1);
  SSL_free(c);
  ::shutdown(fds[0], SHUT_RDWR);
  // The descriptors are closed only after the join, since the server thread may still be using its
  // end.
  server.join();
  close(fds[0]);
  close(fds[1]);
  // OpenSSL keeps its error queue per thread. A refused handshake leaves entries in this thread's
  // queue that could confuse a later call.
  ERR_clear_error();
  return h;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A failure is therefore
// reported here and handed on as null.
std::shared_ptr<TlsConfig> mustConfig(const ConnReq& req) {
  auto cfg = tlsConfigFrom(req);
  EXPECT_TRUE(cfg.ok()) << cfg.status().message();
  return cfg.ok() ? cfg.value() : nullptr;
}

TEST_F(TlsConfigFrom, ModesVerifyWhatTheySayAgainstARealHandshake) {
  const std::string ca = certs_->ca_crt;
  const struct {
    const char* name;
    ConnReq req;
    std::string crt, key;
    bool want_ok;
  } kCases[] = {
      {"require, right host by IP", {.Host = "127.0.0.1", .SSLMode = "require", .SSLCA = ca}, certs_->server_crt, certs_->server_key, true},
      {"require, right host by name", {.Host = "localhost", .SSLMode = "require", .SSLCA = ca}, certs_->server_crt, certs_->server_key, true},
      {"require refuses a certificate for another host", {.Host = "127.0.0.1", .SSLMode = "require", .SSLCA = ca}, certs_->wrong_crt, certs_->wrong_key, false},
      {"require checks the server name, not the dialled host",
       {.Host = "127.0.0.1", .SSLMode = "require", .SSLCA = ca, .TLSServerName = "wrong.invalid"},
       certs_->wrong_crt, certs_->wrong_key, true},
      {"verify-ca accepts a certificate for another host", {.Host = "127.0.0.1", .SSLMode = "verify-ca", .SSLCA = ca}, certs_->wrong_crt, certs_->wrong_key, true},
      {"verify-ca refuses another CA's certificate", {.Host = "127.0.0.1", .SSLMode = "verify-ca", .SSLCA = ca}, certs_->other_server_crt, certs_->other_server_key, false},
      {"require refuses another CA's certificate", {.Host = "127.0.0.1", .SSLMode = "require", .SSLCA = ca}, certs_->other_server_crt, certs_->other_server_key, false},
      {"require without CA uses the system roots", {.Host = "localhost", .SSLMode = "require"}, certs_->server_crt, certs_->server_key, false},
      {"skip-verify accepts anything", {.Host = "127.0.0.1", .SSLMode = "skip-verify", .SSLCA = ca}, certs_->other_server_crt, certs_->other_server_key, true},
      {"inline CA works as the path does",
       {.Host = "127.0.0.1", .SSLMode = "verify-ca", .SSLCAContent = TestCerts::Pem(ca)},
       certs_->wrong_crt, certs_->wrong_key, true},
  };
  for (const auto& c : kCases) {
    auto cfg = mustConfig(c.req);
    ASSERT_NE(cfg, nullptr) << c.name;
    Handshake h = runHandshake(*cfg, c.crt, c.key);
    EXPECT_EQ(h.client_ok, c.want_ok) << c.name << " (verify result " << h.verify_result << ")";
  }
}

// The server is given the test CA as its fourth argument and so insists on a client certificate.
// One request supplies the pair by path, the other as text.
TEST_F(TlsConfigFrom, PresentsTheClientCertificateFromFilesOrText) {
  const ConnReq kReqs[] = {
      {.Host = "127.0.0.1", .SSLMode = "skip-verify", .SSLCert = certs_->client_crt, .SSLKey = certs_->client_key},
      {.Host = "127.0.0.1",
       .SSLMode = "require",
       .SSLCAContent = TestCerts::Pem(certs_->ca_crt),
       .SSLCertContent = TestCerts::Pem(certs_->client_crt),
       .SSLKeyContent = TestCerts::Pem(certs_->client_key)},
  };
  for (const auto& req : kReqs) {
    auto cfg = mustConfig(req);
    ASSERT_NE(cfg, nullptr);
    Handshake h = runHandshake(*cfg, certs_->server_crt, certs_->server_key, certs_->ca_crt);
    EXPECT_TRUE(h.client_ok) << req.SSLMode;
    EXPECT_TRUE(h.server_ok) << req.SSLMode;
    EXPECT_TRUE(h.server_saw_client_cert) << req.SSLMode;
  }
  // Without one, the server that demands it refuses the connection.
  auto cfg = mustConfig({.Host = "127.0.0.1", .SSLMode = "skip-verify"});
  // Only the server's view is checked: under TLS 1.3 the client can finish its side of the
  // handshake before the refusal reaches it, so client_ok may be true here.
  Handshake h = runHandshake(*cfg, certs_->server_crt, certs_->server_key, certs_->ca_crt);
  EXPECT_FALSE(h.server_ok);
}

}  // namespace
}  // namespace kelvra::db
