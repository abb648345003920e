#pragma once

// A PostgreSQL 15 server for tests: its own cluster under /tmp, a random
// loopback port, TLS with the test certificates (ssl_ca_file = the test CA),
// and these logins over TCP:
//   postgres/superpw  superuser, over TLS
//   kscram/scrampw    over TLS only (scram-sha-256), owner of database kdb
//   knossl/nosslpw    also without TLS
//   kelvra            TLS with the test client certificate (CN=kelvra), no password
// Plain-text connections of the other users are refused. As root the server
// runs as the "postgres" system user (setpriv). Tests skip when the binaries
// are missing and fail when they are there but the server cannot be set up.

#include <memory>
#include <string>
#include <vector>

#include "testing/certs.h"
#include "testing/process.h"

namespace kelvra::testing {

class PostgresServer {
 public:
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Starts a new server (about 1 s); nullptr with *why when it cannot.
  static std::unique_ptr<PostgresServer> Start(Unavailable* why);
  // One server shared by the whole test binary, started on first use and
  // stopped at exit. Tests that change server state put it back.
  static PostgresServer* Shared(Unavailable* why);

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  const TestCerts& certs() const { return *certs_; }

  // Runs SQL as the superuser over the server's socket (psql, unaligned,
  // tuples only, stop on error; each statement in its own transaction) against `db`. Returns the exit status.
  int Sql(const std::string& sql, std::string* out = nullptr, const std::string& db = "postgres") const;
  // The first output line of Sql; "" on failure.
  std::string SqlValue(const std::string& sql, const std::string& db = "postgres") const;
  // Stops every process of the server until the guard goes.
  Frozen Freeze() const { return Frozen::Tree(proc_.pid()); }
  // Switches the server certificate (files of certs(), e.g. wrong_crt) with a
  // configuration reload; UseCert(certs().server_crt, certs().server_key)
  // switches back. New connections see the new certificate.
  bool UseCert(const std::string& crt, const std::string& key);
  // Kills the server and every backend (SIGKILL, as a crash ends them: the
  // clients' connections drop at once) and starts it again on the same port
  // and data, after its crash recovery; false when it does not come back.
  bool KillAndRestart();

 private:
  bool launch();
  PostgresServer() = default;
  std::string dir_;
  int port_ = 0;
  std::vector<std::string> argv_;
  bool as_postgres_ = false;
  const TestCerts* certs_ = nullptr;
  Subprocess proc_;
};

}  // namespace kelvra::testing
