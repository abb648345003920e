// SSH tunnels against a real OpenSSH server started by the suite: logins,
// host-key checks, forwarding (echo and streaming servers, PostgreSQL and
// MariaDB, TLS through the tunnel), closing, and a jump host that goes away.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mariadb/mysql.h>
#include <postgresql/libpq-fe.h>

#include "core/context.h"
#include "db/mysql.h"
#include "db/pool.h"
#include "db/ssh_tunnel.h"
#include "testing/mariadb_server.h"
#include "testing/postgres_server.h"
#include "testing/process.h"
#include "testing/sshd_server.h"
#include "testing/tcp_server.h"

namespace kelvra::db {
namespace {

using testing::ConnectLoopback;
using testing::MariaDBServer;
using testing::PostgresServer;
using testing::SendAll;
using testing::SshdServer;
using testing::TcpServer;

// Reads until n bytes arrived or the peer ended; a guard of 60 s turns a hang
// into a failure instead of a stuck test run.
std::string recvN(int fd, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Whether the connection ends (EOF or error) before the 60 s guard.
bool endsWithin60s(int fd) {
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return false;
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return true;
  }
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

void echo(int c) {
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(c, buf, sizeof buf, 0);
    if (r <= 0) break;
    if (!SendAll(c, buf, static_cast<size_t>(r))) break;
  }
  ::shutdown(c, SHUT_WR);
}

// Sends an endless stream until the peer goes away.
void flood(int c) {
  std::string chunk(65536, 'x');
  while (SendAll(c, chunk.data(), chunk.size())) {
  }
}

class SSHTunnelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sshd_ = SshdServer::Start(&why_).release();
    echo_ = new TcpServer(echo);
  }
  static void TearDownTestSuite() {
    delete echo_;
    echo_ = nullptr;
    delete sshd_;
    sshd_ = nullptr;
  }
  void SetUp() override {
    if (sshd_ == nullptr) KELVRA_SKIP_OR_FAIL(why_);
  }

  static ConnReq baseReq(int target_port) {
    ConnReq r;
    r.Driver = "mysql";
    r.Host = "127.0.0.1";
    r.Port = target_port;
    r.SSHEnabled = true;
    r.SSHHost = "127.0.0.1";
    r.SSHPort = sshd_->port();
    r.SSHUser = SshdServer::kUser;
    r.SSHPassword = sshd_->password();
    return r;
  }
  static SSHSettings settings() { return SSHSettings{sshd_->dir(), sshd_->known_hosts()}; }

  static std::unique_ptr<SSHTunnel> start(const ConnReq& r, const SSHSettings& s) {
    auto ctx = Context::Background();
    auto t = StartLocalForward(*ctx, r, s);
    EXPECT_TRUE(t.ok()) << t.status().message();
    if (!t.ok()) return nullptr;
    return std::move(t).value();
  }

  static void expectEcho(int local_port, size_t n, unsigned seed) {
    int fd = ConnectLoopback(local_port);
    ASSERT_GE(fd, 0);
    std::string data = pattern(n, seed);
    std::thread writer([&] {
      SendAll(fd, data.data(), data.size());
      ::shutdown(fd, SHUT_WR);
    });
    std::string got = recvN(fd, n);
    writer.join();
    EXPECT_EQ(got.size(), n);
    EXPECT_TRUE(got == data) << "echoed bytes differ";
    EXPECT_TRUE(endsWithin60s(fd)) << "half-close did not end the forwarded connection";
    ::close(fd);
  }

  static inline SshdServer* sshd_ = nullptr;
  static inline TcpServer* echo_ = nullptr;
  static inline testing::Unavailable why_;
};

TEST_F(SSHTunnelTest, ApplyRewritesRequestAndForwardsThroughPasswordLogin) {
  ConnReq r = baseReq(echo_->port());
  r.Host = "localhost";
  auto ctx = Context::Background();
  auto t = ApplySSHTunnel(*ctx, r, settings());
  ASSERT_TRUE(t.ok()) << t.status().message();
  ASSERT_NE(t->tunnel, nullptr);
  EXPECT_EQ(t->req.Host, "127.0.0.1");
  EXPECT_EQ(t->req.Port, t->tunnel->LocalPort());
  EXPECT_EQ(t->req.TLSServerName, "localhost");
  EXPECT_FALSE(t->req.SSHEnabled);
  // 4 MB each way exercises the channel windows and the queues of the loop.
  expectEcho(t->tunnel->LocalPort(), 4 << 20, 1);
  expectEcho(t->tunnel->LocalPort(), 1, 2);
  t->tunnel->Close();
}

TEST_F(SSHTunnelTest, KeyLogins) {
  struct Case {
    const char* name;
    std::string auth;
    std::string key;  // text or path
    std::string passphrase;
  };
  const std::vector<Case> cases = {
      {"ed25519 inline", "key", sshd_->KeyText("ed25519"), ""},
      {"ed25519 encrypted", "privatekey", sshd_->KeyText("ed25519_pass"), SshdServer::kPassphrase},
      {"rsa pem path", "private_key", sshd_->KeyPath("rsa_pem"), ""},
      {"rsa pem encrypted, ~/ path", " Key ", "~/keys/rsa_pem_pass", SshdServer::kPassphrase},
      {"ecdsa path", "key", sshd_->KeyPath("ecdsa"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnReq r = baseReq(echo_->port());
    r.SSHPassword.clear();
    r.SSHAuth = c.auth;
    r.SSHPrivateKey = c.key;
    r.SSHPassphrase = c.passphrase;
    auto t = start(r, settings());
    if (!t) continue;
    expectEcho(t->LocalPort(), 1000, 3);
  }
}

TEST_F(SSHTunnelTest, RefusedLogins) {
  const std::string addr = "127.0.0.1:" + std::to_string(sshd_->port());
  struct Case {
    const char* name;
    std::function<void(ConnReq&, SSHSettings&)> change;
    std::string want;
    Code code;
  };
  const std::vector<Case> cases = {
      {"changed host key", [](ConnReq&, SSHSettings& s) { s.known_hosts = sshd_->wrong_known_hosts(); },
       "SSH: 无法连接跳板机 " + addr + ": ssh: handshake failed: knownhosts: key mismatch (the host key differs from " +
           sshd_->wrong_known_hosts() + ")",
       Code::kPermissionDenied},
      {"unknown host key", [](ConnReq&, SSHSettings& s) { s.known_hosts = sshd_->empty_known_hosts(); },
       "SSH: 无法连接跳板机 " + addr + ": ssh: handshake failed: knownhosts: key is unknown (not listed in " +
           sshd_->empty_known_hosts() + ")",
       Code::kPermissionDenied},
      {"missing known_hosts file", [](ConnReq&, SSHSettings& s) { s.known_hosts = sshd_->dir() + "/nope"; },
       "SSH: 无法连接跳板机 " + addr + ": ssh: handshake failed: knownhosts: key is unknown (not listed in " +
           sshd_->dir() + "/nope)",
       Code::kPermissionDenied},
      {"wrong password", [](ConnReq& r, SSHSettings&) { r.SSHPassword = "not-the-password"; },
       "SSH: 无法连接跳板机 " + addr +
           ": ssh: handshake failed: ssh: unable to authenticate, attempted methods [password], no supported methods "
           "remain",
       Code::kUnauthenticated},
      {"key the server does not know",
       [](ConnReq& r, SSHSettings&) {
         r.SSHAuth = "key";
         r.SSHPrivateKey = sshd_->KeyPath("unauthorised");
       },
       "SSH: 无法连接跳板机 " + addr +
           ": ssh: handshake failed: ssh: unable to authenticate, attempted methods [publickey], no supported methods "
           "remain",
       Code::kUnauthenticated},
      {"wrong passphrase",
       [](ConnReq& r, SSHSettings&) {
         r.SSHAuth = "key";
         r.SSHPrivateKey = sshd_->KeyPath("ed25519_pass");
         r.SSHPassphrase = "wrong";
       },
       "SSH: 解析私钥失败: x509: decryption password incorrect", Code::kInvalidArgument},
      {"wrong user", [](ConnReq& r, SSHSettings&) { r.SSHUser = "nobody-here"; },
       "SSH: 无法连接跳板机 " + addr +
           ": ssh: handshake failed: ssh: unable to authenticate, attempted methods [password], no supported methods "
           "remain",
       Code::kUnauthenticated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnReq r = baseReq(echo_->port());
    SSHSettings s = settings();
    c.change(r, s);
    auto ctx = Context::Background();
    auto t = ApplySSHTunnel(*ctx, r, s);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.status().message(), c.want);
    EXPECT_EQ(t.status().code(), c.code);
    EXPECT_EQ(t.status().message().find(sshd_->password()), std::string::npos);
    EXPECT_TRUE(testing::WaitUntil([] { return sshd_->Connections() == 0; }))
        << "a refused login left its SSH connection open";
  }
}

TEST_F(SSHTunnelTest, ParallelConnectionsShareOneSSHConnection) {
  auto t = start(baseReq(echo_->port()), settings());
  ASSERT_NE(t, nullptr);
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] { expectEcho(t->LocalPort(), 1 << 20, 10 + i); });
  }
  for (auto& c : clients) c.join();
}

TEST_F(SSHTunnelTest, UnreachableTargetClosesOnlyThatConnection) {
  testing::RefusingPort refusing;
  int closed_port = refusing.port();
  ConnReq r = baseReq(closed_port);
  auto t = start(r, settings());
  ASSERT_NE(t, nullptr);
  int fd = ConnectLoopback(t->LocalPort());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(endsWithin60s(fd));
  ::close(fd);
  fd = ConnectLoopback(t->LocalPort());
  ASSERT_GE(fd, 0) << "the tunnel stopped accepting after one failed channel";
  EXPECT_TRUE(endsWithin60s(fd));
  ::close(fd);
}

TEST_F(SSHTunnelTest, CloseIsIdempotentEndsStreamsAndRefusesNewConnections) {
  TcpServer flooder(flood);
  auto t = start(baseReq(flooder.port()), settings());
  ASSERT_NE(t, nullptr);
  const int port = t->LocalPort();
  int fd = ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(recvN(fd, 100000).size(), 100000u);  // the stream is running
  std::thread other([&] { t->Close(); });
  t->Close();
  other.join();
  t->Close();
  EXPECT_TRUE(endsWithin60s(fd)) << "a stream through a closed tunnel kept going";
  ::close(fd);
  EXPECT_EQ(ConnectLoopback(port), -1);
  EXPECT_TRUE(testing::WaitUntil([] { return sshd_->Connections() == 0; }))
      << "a closed tunnel left its SSH connection open";
}

TEST_F(SSHTunnelTest, JumpHostGoingAwayEndsConnectionsAndTunnelStillCloses) {
  testing::Unavailable why;
  auto jump = SshdServer::Start(&why);
  ASSERT_NE(jump, nullptr) << why.why;
  TcpServer flooder(flood);
  ConnReq r = baseReq(flooder.port());
  r.SSHPort = jump->port();
  auto t = start(r, SSHSettings{jump->dir(), jump->known_hosts()});
  ASSERT_NE(t, nullptr);
  int fd = ConnectLoopback(t->LocalPort());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(recvN(fd, 100000).size(), 100000u);
  jump->Kill();
  EXPECT_TRUE(endsWithin60s(fd)) << "a forwarded stream outlived its jump host";
  ::close(fd);
  // New connections are still taken, and end at once.
  int again = ConnectLoopback(t->LocalPort());
  if (again >= 0) {
    EXPECT_TRUE(endsWithin60s(again));
    ::close(again);
  }
  // The SSH socket went with the jump host; its number is among the lowest
  // free ones and is taken again here, as a client's connection would take
  // it. Closing the tunnel leaves every one of them open.
  std::vector<int> taken;
  for (int i = 0; i < 64; ++i) taken.push_back(::eventfd(0, EFD_CLOEXEC));
  t->Close();
  for (int f : taken) {
    EXPECT_NE(::fcntl(f, F_GETFD), -1) << "closing the tunnel closed descriptor " << f << ", which it did not own";
    ::close(f);
  }
}

// A server that accepts and then says nothing: the SSH handshake waits.
TEST_F(SSHTunnelTest, ConnectStopsWhenTheContextEnds) {
  std::mutex mu;
  std::condition_variable cv;
  bool accepted = false;
  TcpServer silent([&](int c) {
    {
      std::lock_guard<std::mutex> l(mu);
      accepted = true;
    }
    cv.notify_all();
    char b[256];
    while (::recv(c, b, sizeof b, 0) > 0) {
    }
  });
  ConnReq r = baseReq(echo_->port());
  r.SSHPort = silent.port();
  auto ctx = Context::Background();
  std::thread canceller([&] {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return accepted; });
    ctx->Cancel();
  });
  auto t = ApplySSHTunnel(*ctx, r, settings());
  canceller.join();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.status().message(), "SSH: 无法连接跳板机 127.0.0.1:" + std::to_string(silent.port()) + ": context canceled");
  EXPECT_EQ(t.status().code(), Code::kCancelled);

  // A deadline ends the handshake the same way.
  auto timed = Context::Child(Context::Background(), std::chrono::milliseconds(300));
  auto t2 = ApplySSHTunnel(*timed, r, settings());
  ASSERT_FALSE(t2.ok());
  EXPECT_EQ(t2.status().code(), Code::kDeadlineExceeded);
  EXPECT_EQ(t2.status().message().rfind("SSH: 无法连接跳板机 127.0.0.1:", 0), 0u) << t2.status().message();
}

// Without a deadline of the caller's, a jump host that never answers is given
// up on after the 12-second limit instead of holding the request forever.
TEST_F(SSHTunnelTest, SilentJumpHostIsGivenUpOnByTheConnectLimit) {
  TcpServer silent([](int c) {
    char b[256];
    while (::recv(c, b, sizeof b, 0) > 0) {
    }
  });
  ConnReq r = baseReq(echo_->port());
  r.SSHPort = silent.port();
  auto ctx = Context::Background();
  auto t = ApplySSHTunnel(*ctx, r, settings());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.status().message(),
            "SSH: 无法连接跳板机 127.0.0.1:" + std::to_string(silent.port()) + ": ssh: handshake failed: i/o timeout");
  EXPECT_EQ(t.status().code(), Code::kDeadlineExceeded);
}

TEST_F(SSHTunnelTest, RefusedTCPConnect) {
  testing::RefusingPort refusing;
  int port = refusing.port();
  ConnReq r = baseReq(echo_->port());
  r.SSHPort = port;
  auto ctx = Context::Background();
  auto t = ApplySSHTunnel(*ctx, r, settings());
  ASSERT_FALSE(t.ok());
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(t.status().message(),
            "SSH: 无法连接跳板机 " + addr + ": dial tcp " + addr + ": connect: connection refused");

  // An IPv6 jump host is written in brackets.
  r.SSHHost = " ::1 ";
  auto t6 = ApplySSHTunnel(*ctx, r, settings());
  ASSERT_FALSE(t6.ok());
  const std::string addr6 = "[::1]:" + std::to_string(port);
  EXPECT_EQ(t6.status().message().rfind("SSH: 无法连接跳板机 " + addr6 + ": dial tcp " + addr6 + ": ", 0), 0u)
      << t6.status().message();
}

// Keeps the first cell of every row as text.
class FirstCells : public RowSink {
 public:
  Status Columns(std::span<const std::string>) override { return Status(); }
  Next NextRow() override { return Next::kTake; }
  Status Row(std::span<const Cell> cells) override {
    if (!cells.empty()) values.emplace_back(cells[0].s);
    return Status();
  }
  std::vector<std::string> values;
};

// A server certificate naming only "localhost" (no IP address), issued by the
// test CA: through a tunnel it verifies only when the database host the user
// typed is checked, never the loopback address the driver dials.
std::string localhostOnlyCert(const testing::TestCerts& c, std::string* key) {
  static std::string dir;
  if (dir.empty()) {
    dir = testing::MakeTempDir("ksshcert");
    std::string out;
    int rc = testing::RunShell(
        "set -e; cd " + dir +
            "; openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout lo.key -out lo.csr 2>/dev/null;"
            " printf 'subjectAltName=DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > lo.ext;"
            " openssl x509 -req -in lo.csr -CA " +
            c.ca_crt + " -CAkey " + c.ca_key + " -CAcreateserial -days 30 -extfile lo.ext -out lo.crt 2>/dev/null",
        &out);
    if (rc != 0) ADD_FAILURE() << out;
  }
  *key = dir + "/lo.key";
  return dir + "/lo.crt";
}

class SSHTunnelDBTest : public SSHTunnelTest {};

TEST_F(SSHTunnelDBTest, MariaDBPoolRunsInParallelOverOneTunnelWithTLSCheckingTheRealHost) {
  testing::Unavailable down;
  MariaDBServer* db = MariaDBServer::Shared(&down);
  if (db == nullptr) KELVRA_SKIP_OR_FAIL(down);
  std::string lo_key;
  const std::string lo_crt = localhostOnlyCert(db->certs(), &lo_key);
  ASSERT_TRUE(db->UseCert(lo_crt, lo_key));
  struct Restore {
    MariaDBServer* db;
    ~Restore() { db->UseCert(db->certs().server_crt, db->certs().server_key); }
  } restore{db};

  ConnReq r = baseReq(db->port());
  r.Driver = "mariadb";
  r.Host = "localhost";  // resolved by the jump host
  r.User = "ksecure";    // REQUIRE SSL
  r.Password = "spass";
  r.Database = "kdb";
  r.SSLMode = "require";
  r.SSLCA = db->certs().ca_crt;
  auto ctx = Context::Background();
  auto t = ApplySSHTunnel(*ctx, r, settings());
  ASSERT_TRUE(t.ok()) << t.status().message();
  EXPECT_EQ(t->req.TLSServerName, "localhost");
  auto opener = MySQLDriver().Opener(t->req);
  ASSERT_TRUE(opener.ok()) << opener.status().message();
  auto pool = Pool::Make(Family::kMySQL, std::move(opener).value());

  // Five connections held at once, then each streams 2 MB and names itself.
  constexpr int kConns = 5;
  std::vector<Result<Lease>> leases;
  for (int i = 0; i < kConns; ++i) leases.push_back(pool->Acquire(*ctx));
  std::vector<std::string> ids(kConns);
  std::vector<std::string> errors(kConns);
  std::vector<std::thread> workers;
  for (int i = 0; i < kConns; ++i) {
    ASSERT_TRUE(leases[i].ok()) << leases[i].status().message();
    workers.emplace_back([&, i] {
      FirstCells sink;
      auto out = (*leases[i].value()).Run(
          *ctx, "SELECT CONCAT(CONNECTION_ID(), ':', LENGTH(REPEAT('x', 2000000)), ':', @@ssl_cipher IS NOT NULL)", {},
          &sink);
      if (!out.ok()) {
        errors[i] = out.status().message();
      } else if (sink.values.size() == 1) {
        ids[i] = sink.values[0];
      }
    });
  }
  for (auto& w : workers) w.join();
  std::set<std::string> distinct;
  for (int i = 0; i < kConns; ++i) {
    EXPECT_EQ(errors[i], "");
    EXPECT_NE(ids[i].find(":2000000:"), std::string::npos) << ids[i];
    distinct.insert(ids[i].substr(0, ids[i].find(':')));
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kConns));
  FirstCells tls;
  auto st = (*leases[0].value()).Run(*ctx, "SHOW SESSION STATUS LIKE 'Ssl_version'", {}, &tls);
  ASSERT_TRUE(st.ok()) << st.status().message();
  leases.clear();
  pool->Close();

  // Checking the loopback address instead of the real host would refuse this certificate.
  ConnReq loop = t->req;
  loop.TLSServerName = "127.0.0.1";
  auto lopener = MySQLDriver().Opener(loop);
  ASSERT_TRUE(lopener.ok()) << lopener.status().message();
  auto lpool = Pool::Make(Family::kMySQL, std::move(lopener).value());
  EXPECT_FALSE(lpool->Ping(*ctx).ok());
  lpool->Close();
  t->tunnel->Close();
}

TEST_F(SSHTunnelDBTest, PostgresThroughTheTunnelWithVerifiedTLS) {
  testing::Unavailable down;
  PostgresServer* db = PostgresServer::Shared(&down);
  if (db == nullptr) KELVRA_SKIP_OR_FAIL(down);
  ConnReq r = baseReq(db->port());
  r.Driver = "postgres";
  r.Host = "localhost";
  auto ctx = Context::Background();
  auto t = ApplySSHTunnel(*ctx, r, settings());
  ASSERT_TRUE(t.ok()) << t.status().message();
  // libpq checks the certificate against host= and connects to hostaddr=.
  const std::string conninfo = "host=" + t->req.TLSServerName + " hostaddr=" + t->req.Host +
                               " port=" + std::to_string(t->req.Port) +
                               " user=kscram password=scrampw dbname=kdb sslmode=verify-full sslrootcert=" +
                               db->certs().ca_crt + " connect_timeout=20";
  constexpr int kConns = 4;
  std::vector<PGconn*> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(PQconnectdb(conninfo.c_str()));
    ASSERT_EQ(PQstatus(conns.back()), CONNECTION_OK) << PQerrorMessage(conns.back());
    EXPECT_NE(PQgetssl(conns.back()), nullptr);
  }
  // One connection waits on a lock that another holds: both run at once over the one SSH connection.
  PQclear(PQexec(conns[0], "SELECT pg_advisory_lock(4242)"));
  std::string waited;
  std::thread waiter([&] {
    PGresult* res = PQexec(conns[1], "SELECT pg_advisory_lock(4242), 'got it'");
    if (PQresultStatus(res) == PGRES_TUPLES_OK) waited = PQgetvalue(res, 0, 1);
    PQclear(res);
  });
  ASSERT_TRUE(testing::WaitUntil([&] {
    return db->SqlValue("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted") == "1";
  }));
  std::vector<std::string> lengths(kConns);
  std::vector<std::thread> streams;
  for (int i : {2, 3}) {
    streams.emplace_back([&, i] {
      PGresult* res = PQexec(conns[i], "SELECT length(repeat('y', 3000000))");
      if (PQresultStatus(res) == PGRES_TUPLES_OK) lengths[i] = PQgetvalue(res, 0, 0);
      PQclear(res);
    });
  }
  for (auto& s : streams) s.join();
  EXPECT_EQ(lengths[2], "3000000");
  EXPECT_EQ(lengths[3], "3000000");
  PQclear(PQexec(conns[0], "SELECT pg_advisory_unlock(4242)"));
  waiter.join();
  EXPECT_EQ(waited, "got it");
  for (PGconn* c : conns) PQfinish(c);
  t->tunnel->Close();
}

TEST_F(SSHTunnelDBTest, JumpHostGoingAwayMidQueryFailsTheQuery) {
  testing::Unavailable down;
  MariaDBServer* db = MariaDBServer::Shared(&down);
  if (db == nullptr) KELVRA_SKIP_OR_FAIL(down);
  testing::Unavailable why;
  auto jump = SshdServer::Start(&why);
  ASSERT_NE(jump, nullptr) << why.why;
  ConnReq r = baseReq(db->port());
  r.SSHPort = jump->port();
  r.Driver = "mariadb";
  r.User = "kuser";
  r.Password = "kpass";
  r.Database = "kdb";
  auto ctx = Context::Background();
  auto t = ApplySSHTunnel(*ctx, r, SSHSettings{jump->dir(), jump->known_hosts()});
  ASSERT_TRUE(t.ok()) << t.status().message();
  auto opener = MySQLDriver().Opener(t->req);
  ASSERT_TRUE(opener.ok()) << opener.status().message();
  auto pool = Pool::Make(Family::kMySQL, std::move(opener).value());
  Status result;
  std::thread query([&] { result = pool->Query(*ctx, "SELECT SLEEP(120) AS tunnel_sleep").status(); });
  ASSERT_TRUE(testing::WaitUntil([&] {
    return db->SqlValue("SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE 'SELECT SLEEP(120)%'") ==
           "1";
  }));
  jump->Kill();
  query.join();  // a hang here is the fault this test guards against
  EXPECT_FALSE(result.ok());
  EXPECT_NE(result.message(), "");
  std::printf("query after the jump host went away: %s\n", result.message().c_str());
  pool->Close();
  t->tunnel->Close();
  const std::string id =
      db->SqlValue("SELECT id FROM information_schema.processlist WHERE info LIKE 'SELECT SLEEP(120)%' LIMIT 1");
  if (!id.empty()) db->Sql("KILL " + id);
}

}  // namespace
}  // namespace kelvra::db
