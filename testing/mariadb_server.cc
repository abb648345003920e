/*
 * Sets up a throwaway MariaDB instance with its data, socket, tmpdir and certificate copies under
 * one temp directory. Start goes through program checks, certificates, installation, launch and
 * setup SQL in that order, each step building on the one before. Sql and Load run the command-line
 * client as root over the unix socket, so they need neither the test accounts nor the TCP port.
 * The arguments of the launch are kept in argv_, which lets KillAndRestart bring up the same data
 * on the same port.
 */
#include "testing/mariadb_server.h"

#include <signal.h>
#include <unistd.h>


namespace kelvra::testing {

namespace {

// The accounts cover different logins: plain password, password over TLS only, and password plus a
// client certificate with that exact subject. The literals join into one string, so every
// statement needs its own semicolon.
const char kSetupSQL[] =
    "CREATE USER 'kuser'@'%' IDENTIFIED BY 'kpass';"
    "CREATE USER 'ksecure'@'%' IDENTIFIED BY 'spass' REQUIRE SSL;"
    "CREATE USER 'kx509'@'%' IDENTIFIED BY 'xpass' REQUIRE SUBJECT '/CN=kelvra';"
    "CREATE USER 'kadmin'@'%' IDENTIFIED BY 'adminpw';"
    "GRANT ALL ON *.* TO 'kadmin'@'%' WITH GRANT OPTION;"
    "CREATE DATABASE kdb;"
    "GRANT ALL ON kdb.* TO 'kuser'@'%', 'ksecure'@'%', 'kx509'@'%';";

}  // namespace

MariaDBServer::~MariaDBServer() {
  // The server must have stopped before its data directory is deleted under it.
  proc_.Stop();
  RemoveTree(dir_);
}

std::unique_ptr<MariaDBServer> MariaDBServer::Start(Unavailable* why) {
  // The missing flag tells a program that is not installed from a setup that broke. Once s exists,
  // a failing return also destroys it, which stops the server and removes the directory.
  auto fail = [why](const std::string& w, bool missing = false) {
    if (why != nullptr) *why = {w, missing};
    return nullptr;
  };
  if (!HaveProgram("mariadbd") && !HaveProgram("/usr/sbin/mariadbd")) return fail("mariadbd not installed", true);
  if (!HaveProgram("mariadb-install-db") || !HaveProgram("mariadb")) {
    return fail("mariadb client tools not installed", true);
  }
  // why is passed on here, so the plain nullptr return below adds no reason of its own.
  const TestCerts* certs = GetTestCerts(why);
  if (certs == nullptr) return nullptr;

  std::unique_ptr<MariaDBServer> s(new MariaDBServer());
  s->certs_ = certs;
  s->dir_ = MakeTempDir("kmy");
  if (s->dir_.empty()) return fail("cannot create a temp dir");
  s->sock_ = s->dir_ + "/sock";
  // The server reads its certificate from these copies, which UseCert replaces.
  std::string out;
  if (RunShell("cp " + ShellQuote(certs->server_crt) + " " + ShellQuote(s->dir_ + "/server.crt") + " && cp " +
                   ShellQuote(certs->server_key) + " " + ShellQuote(s->dir_ + "/server.key"),
               &out) != 0) {
    return fail("copy certificates: " + out);
  }
  // mariadbd refuses to run as root unless --user=root says so; the installer gets the same flag.
  const bool root = geteuid() == 0;
  // A private tmpdir: a starting server clears the temporary-table files of
  // its tmpdir, which would break other instances sharing /tmp.
  const std::string tmpdir = s->dir_ + "/tmp";
  if (RunShell("mkdir -p " + ShellQuote(tmpdir), &out) != 0) return fail("mkdir tmpdir: " + out);
  // The "normal" method gives root an empty password instead of tying it to the system user, so
  // the client calls work under whichever account runs the tests.
  std::string install = "mariadb-install-db --no-defaults " + std::string(root ? "--user=root " : "") +
                        "--tmpdir=" + ShellQuote(tmpdir) + " --datadir=" + ShellQuote(s->dir_ + "/data") +
                        " --auth-root-authentication-method=normal --skip-test-db";
  if (RunShell(install, &out) != 0) return fail("mariadb-install-db failed: " + out);

  const std::string bin = HaveProgram("mariadbd") ? "mariadbd" : "/usr/sbin/mariadbd";
  // Another process can take the port between FreePort and the server's bind, so up to three ports
  // are tried on the same data directory. The arguments are rebuilt each time because they contain
  // the port.
  for (int attempt = 0; attempt < 3; ++attempt) {
    s->port_ = FreePort();
    s->argv_ = {bin, "--no-defaults"};
    if (root) s->argv_.push_back("--user=root");
    for (const std::string& a : {"--datadir=" + s->dir_ + "/data", "--tmpdir=" + tmpdir,
                                 "--port=" + std::to_string(s->port_),
                                 std::string("--bind-address=127.0.0.1"), "--socket=" + s->sock_,
                                 "--pid-file=" + s->dir_ + "/pid", "--log-error=" + s->dir_ + "/err.log",
                                 std::string("--skip-name-resolve"), "--ssl-ca=" + certs->ca_crt,
                                 "--ssl-cert=" + s->dir_ + "/server.crt", "--ssl-key=" + s->dir_ + "/server.key",
                                 std::string("--max-connections=500"), std::string("--innodb-buffer-pool-size=32M"),
                                 std::string("--skip-log-bin"), std::string("--character-set-server=utf8mb4"),
                                 std::string("--collation-server=utf8mb4_general_ci")}) {
      s->argv_.push_back(a);
    }
    if (s->launch()) break;
    s->proc_.Stop();
    // The log is read before the return destroys s and its directory.
    if (attempt == 2) return fail("mariadbd did not start: " + ReadTextFile(s->dir_ + "/err.log"));
  }
  if (s->Sql(kSetupSQL, &out) != 0) return fail("setup SQL failed: " + out);
  return s;
}

bool MariaDBServer::launch() {
  if (!proc_.Start(argv_)) return false;
  const std::string ping = "mariadb-admin --no-defaults -S " + ShellQuote(sock_) + " -uroot ping >/dev/null";
  // The wait ends when the process dies or answers, and the last Running() tells which. The ping
  // uses this instance's own socket, so a server elsewhere cannot answer it.
  return WaitUntil([&] { return !proc_.Running() || RunShell(ping) == 0; }) && proc_.Running();
}

// SIGKILL leaves no time for a clean shutdown, so the restart has to recover from the data files
// as after a crash. ListensOn then confirms the TCP port, which the socket ping in launch does not
// cover.
bool MariaDBServer::KillAndRestart() {
  ::kill(proc_.pid(), SIGKILL);
  proc_.Stop();  // reaps it
  return launch() && ListensOn(proc_.pid(), port_);
}

MariaDBServer* MariaDBServer::Shared(Unavailable* why) { return SharedInstance<MariaDBServer>(why); }

int MariaDBServer::Sql(const std::string& sql, std::string* out) const {
  // -N and -B drop column names and table borders, leaving bare tab-separated rows, which SqlValue
  // relies on.
  return RunShell("mariadb --no-defaults -S " + ShellQuote(sock_) + " -uroot --default-character-set=utf8mb4 -N -B -e " +
                      ShellQuote(sql),
                  out);
}

int MariaDBServer::Load(const std::string& script, const std::string& db, std::string* out) const {
  // The script goes in through a file, so its size is not bound by the limit on command-line
  // arguments. The name is fixed, so two loads on one instance must not overlap.
  const std::string file = dir_ + "/load.sql";
  if (!WriteTextFile(file, script, 0600)) return -1;
  return RunShell("mariadb --no-defaults -S " + ShellQuote(sock_) + " -uroot --default-character-set=utf8mb4 " +
                      ShellQuote(db) + " < " + ShellQuote(file),
                  out);
}

std::string MariaDBServer::SqlValue(const std::string& sql) const {
  std::string out;
  // A failed statement and an empty result both give "".
  if (Sql(sql, &out) != 0) return "";
  return FirstLine(out);
}

bool MariaDBServer::UseCert(const std::string& crt, const std::string& key) {
  if (RunShell("cp " + ShellQuote(crt) + " " + ShellQuote(dir_ + "/server.crt") + " && cp " + ShellQuote(key) + " " +
               ShellQuote(dir_ + "/server.key")) != 0) {
    return false;
  }
  // Makes the running server read its certificate files again from the paths given at launch,
  // which is why the copies are overwritten in place. Connections opened afterwards see the new
  // certificate.
  return Sql("FLUSH SSL") == 0;
}

}  // namespace kelvra::testing
