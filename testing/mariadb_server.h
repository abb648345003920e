#pragma once

// A MariaDB server for tests: its own data directory under /tmp, a random
// loopback port, utf8mb4 by default, TLS with the test certificates, and a few
// accounts:
//   kuser/kpass     plain password login, all rights on database kdb
//   ksecure/spass   REQUIRE SSL
//   kx509/xpass     REQUIRE SUBJECT '/CN=kelvra' (the test client certificate)
//   kadmin/adminpw  every privilege (KILL, PROCESSLIST, other databases)
// Tests skip when mariadbd is not installed and fail when it is but the server
// cannot be set up.

#include <memory>
#include <string>
#include <vector>

#include "testing/certs.h"
#include "testing/process.h"

namespace kelvra::testing {

class MariaDBServer {
 public:
  ~MariaDBServer();
  MariaDBServer(const MariaDBServer&) = delete;
  MariaDBServer& operator=(const MariaDBServer&) = delete;

  // Starts a new server (about 1.5 s); nullptr with *why when it cannot.
  static std::unique_ptr<MariaDBServer> Start(Unavailable* why);
  // One server shared by the whole test binary, started on first use and
  // stopped at exit. Tests that change server state put it back.
  static MariaDBServer* Shared(Unavailable* why);

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  const TestCerts& certs() const { return *certs_; }

  // Runs SQL as root over the server's socket (mariadb CLI, utf8mb4, batch
  // mode, tab-separated output without column names). Returns the exit status.
  int Sql(const std::string& sql, std::string* out = nullptr) const;
  // Runs a script as root through the mariadb client reading it from its
  // standard input, as a user loads a dump file (`mariadb db < file`), against
  // database `db`. Returns the exit status.
  int Load(const std::string& script, const std::string& db, std::string* out = nullptr) const;
  // The first output line of Sql, trimmed; "" on failure.
  std::string SqlValue(const std::string& sql) const;
  // Stops every process of the server until the guard goes.
  Frozen Freeze() const { return Frozen::Tree(proc_.pid()); }
  // Switches the server certificate (files of certs(), e.g. wrong_crt) without
  // a restart; UseCert(certs().server_crt, certs().server_key) switches back.
  bool UseCert(const std::string& crt, const std::string& key);
  // Kills the server (SIGKILL, as a crash or an out-of-memory kill ends it:
  // its clients' connections drop at once) and starts it again on the same
  // port and data; false when it does not come back.
  bool KillAndRestart();

 private:
  bool launch();
  MariaDBServer() = default;
  std::string dir_;
  std::string sock_;
  std::vector<std::string> argv_;
  int port_ = 0;
  const TestCerts* certs_ = nullptr;
  Subprocess proc_;
};

}  // namespace kelvra::testing
