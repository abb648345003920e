// The loopback TLS relay: the request's TLS rules decide the handshake with
// the server, and the local connection's bytes reach the server and back.

#include "db/tls_relay.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "db/tls.h"
#include "gtest/gtest.h"
#include "testing/assert_ok.h"
#include "testing/certs.h"
#include "testing/process.h"
#include "testing/tls_echo_server.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kelvra::db {
namespace {

using kelvra::testing::TestCerts;

// Reads until as many bytes came back as were sent, since TCP may deliver the echo in pieces. If
// the relay closes early the shorter text is returned, so the caller's comparison shows what did
// arrive.
std::string echoThrough(int port, const std::string& text) {
  int fd = kelvra::testing::ConnectLoopback(port);
  if (fd < 0) return "connect failed";
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[256];
  while (got.size() < text.size()) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

TEST(TlsRelay, HandshakeFollowsTheRequestsTlsRules) {
  signal(SIGPIPE, SIG_IGN);  // as the service does: a peer that ends a handshake may close mid-write
  kelvra::testing::Unavailable why;
  const TestCerts* certs = kelvra::testing::GetTestCerts(&why);
  if (certs == nullptr) KELVRA_SKIP_OR_FAIL(why);
  kelvra::testing::TlsEchoServer right(certs->server_crt, certs->server_key);
  kelvra::testing::TlsEchoServer wrong(certs->wrong_crt, certs->wrong_key);
  ASSERT_TRUE(right.ok() && wrong.ok());
  const struct {
    const char* name;
    ConnReq req;
    int port;
    bool ok;
  } kCases[] = {
      {"require with the CA", {.Host = "127.0.0.1", .SSLMode = "require", .SSLCA = certs->ca_crt}, right.port(), true},
      {"require refuses a certificate for another name",
       {.Host = "127.0.0.1", .SSLMode = "require", .SSLCA = certs->ca_crt}, wrong.port(), false},
      {"require checks the server name given instead of the host",
       {.Host = "127.0.0.1", .SSLMode = "require", .SSLCA = certs->ca_crt, .TLSServerName = "wrong.invalid"},
       wrong.port(), true},
      {"verify-ca checks the chain only",
       {.Host = "127.0.0.1", .SSLMode = "verify-ca", .SSLCA = certs->ca_crt}, wrong.port(), true},
      {"require refuses another CA's certificate",
       {.Host = "127.0.0.1", .SSLMode = "require", .SSLCA = certs->other_ca_crt}, right.port(), false},
      {"skip-verify accepts anything", {.Host = "127.0.0.1", .SSLMode = "skip-verify", .SSLCA = certs->other_ca_crt},
       wrong.port(), true},
  };
  for (const auto& c : kCases) {
    auto cfg = tlsConfigFrom(c.req);
    // The configuration must build even in the cases that are meant to fail, so that the refusal
    // comes from the handshake.
    ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.status().message();
    auto ctx = Context::Background();
    // The address dialled is the same in each case; the name that gets verified comes from the
    // configuration, which is how the TLSServerName case can pass.
    auto relay = TlsRelay::Start(*ctx, "127.0.0.1", c.port, cfg.value(), std::chrono::seconds(5));
    ASSERT_EQ(relay.ok(), c.ok) << c.name << ": " << relay.status().message();
    if (!c.ok) {
      // rfind with position 0 matches only at the start of the message. It shows that the
      // certificate was refused, and not that the dial or another handshake step failed.
      EXPECT_EQ(relay.status().message().rfind("tls: failed to verify certificate: ", 0), 0u)
          << c.name << ": " << relay.status().message();
      continue;
    }
    // The text travels in plain TCP to the relay, over TLS to the echo server and back, so one
    // comparison covers both directions.
    EXPECT_EQ(echoThrough(relay.value()->port(), "TNS packet"), "TNS packet") << c.name;
  }
}

TEST(TlsRelay, CarriesOneConnectionAndEndsItWhenDropped) {
  signal(SIGPIPE, SIG_IGN);  // as the service does: a peer that ends a handshake may close mid-write
  kelvra::testing::Unavailable why;
  const TestCerts* certs = kelvra::testing::GetTestCerts(&why);
  if (certs == nullptr) KELVRA_SKIP_OR_FAIL(why);
  kelvra::testing::TlsEchoServer server(certs->server_crt, certs->server_key);
  // A DNS name this time, so Configure takes the SNI and host-name path instead of the address
  // path used in the cases above.
  auto cfg = tlsConfigFrom({.Host = "localhost", .SSLMode = "require", .SSLCA = certs->ca_crt});
  ASSERT_OK(cfg);
  auto ctx = Context::Background();
  auto relay = TlsRelay::Start(*ctx, "localhost", server.port(), cfg.value(), std::chrono::seconds(5));
  ASSERT_TRUE(relay.ok()) << relay.status().message();
  int port = relay.value()->port();
  int fd = kelvra::testing::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  // Larger than the relay's 16384-byte buffer: six full reads carry 98304 bytes, so at least a
  // seventh is needed and the copy loop has to repeat.
  std::string big(100000, 'x');
  ASSERT_TRUE(::send(fd, big.data(), big.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(big.size()));
  std::string got;
  char buf[8192];
  while (got.size() < big.size()) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, big);
  // Has to come after the echo: the returned bytes prove that the relay accepted the first client,
  // and it closes its listener right after that, before copying anything.
  EXPECT_FALSE(kelvra::testing::PortOpen(port)) << "a second local connection was accepted";
  // Destroying the relay joins its thread, and the thread shuts the local socket down before it
  // ends. With the whole echo already read, the next recv sees the end of the stream.
  relay.value().reset();
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0) << "the local side stays open after the relay ended";
  ::close(fd);
}

TEST(TlsRelay, RefusedServerFailsTheStart) {
  kelvra::testing::Unavailable why;
  const TestCerts* certs = kelvra::testing::GetTestCerts(&why);
  if (certs == nullptr) KELVRA_SKIP_OR_FAIL(why);
  kelvra::testing::RefusingPort refusing;
  // With "skip-verify" and no CA, no certificate rule can be what fails; only the connection is
  // left.
  auto cfg = tlsConfigFrom({.Host = "127.0.0.1", .SSLMode = "skip-verify"});
  ASSERT_OK(cfg);
  auto ctx = Context::Background();
  auto relay = TlsRelay::Start(*ctx, "127.0.0.1", refusing.port(), cfg.value(), std::chrono::seconds(5));
  ASSERT_FALSE(relay.ok());
  // The words are the system's text for the connect error, which dial puts into its message, so
  // this also checks that the cause reaches the caller.
  EXPECT_NE(relay.status().message().find("Connection refused"), std::string::npos) << relay.status().message();
}

}  // namespace
}  // namespace kelvra::db
