/*
 * Sets up a throwaway PostgreSQL cluster and drives it with command line tools. Start prepares a
 * temp directory, runs initdb, writes the configuration and hands the server process to a
 * Subprocess; launch then waits until it accepts connections. The directory holds the socket, the
 * log, the certificates and the data, so later calls need only its path and the port. SQL goes
 * through psql over the socket, where no password is asked, and both the setup and the certificate
 * switch rely on that.
 */
#include "testing/postgres_server.h"

#include <signal.h>
#include <unistd.h>


namespace kelvra::testing {

namespace {

const char kBinDir[] = "/usr/lib/postgresql/15/bin";

}  // namespace

// The server goes first: it would otherwise still write into the directory while it is being
// removed.
PostgresServer::~PostgresServer() {
  proc_.Stop();
  RemoveTree(dir_);
}

std::unique_ptr<PostgresServer> PostgresServer::Start(Unavailable* why) {
  // The second value tells an absent program from a setup that went wrong, which decides between
  // skipping and failing a test.
  auto fail = [why](const std::string& w, bool missing = false) {
    if (why != nullptr) *why = {w, missing};
    return nullptr;
  };
  const std::string bin = kBinDir;
  if (!HaveProgram(bin + "/postgres") || !HaveProgram(bin + "/initdb")) {
    return fail("PostgreSQL 15 server not installed", true);
  }
  if (!HaveProgram("psql")) return fail("psql not installed", true);
  // PostgreSQL refuses to run as root, so initdb and the server are then started through setpriv.
  const bool root = geteuid() == 0;
  if (root && !HaveProgram("setpriv")) return fail("running as root needs setpriv", true);
  if (root && RunShell("id postgres >/dev/null") != 0) {
    return fail("running as root needs the postgres system user");
  }
  const TestCerts* certs = GetTestCerts(why);
  if (certs == nullptr) return nullptr;

  // The constructor is private, which rules out make_unique. From here on each early return
  // destroys s, which stops the server and removes the directory.
  std::unique_ptr<PostgresServer> s(new PostgresServer());
  s->certs_ = certs;
  s->as_postgres_ = root;
  s->dir_ = MakeTempDir("kpg");
  if (s->dir_.empty()) return fail("cannot create a temp dir");
  const std::string d = s->dir_;
  const std::string as = root ? "setpriv --reuid=postgres --regid=postgres --init-groups -- " : "";
  std::string out;
  // mkdtemp makes the directory for its owner only, hence the chmod. The certificates are copied
  // because UseCert overwrites them in place, and the key gets mode 600 because the server rejects
  // one that others can read.
  std::string prep = "set -e; chmod 755 " + ShellQuote(d) + "; cd " + ShellQuote(d) + "; cp " +
                     ShellQuote(certs->ca_crt) + " ca.crt; cp " + ShellQuote(certs->server_crt) + " server.crt; cp " +
                     ShellQuote(certs->server_key) + " server.key; echo superpw > pw; chmod 600 server.key pw";
  if (root) prep += "; chown -R postgres: " + ShellQuote(d);
  if (RunShell(prep, &out) != 0) return fail("prepare dir: " + out);
  // Runs after the chown, since initdb creates the data directory as the postgres user.
  if (RunShell(as + bin + "/initdb -D " + ShellQuote(d + "/data") + " -U postgres --pwfile=" + ShellQuote(d + "/pw") +
                   " --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8",
               &out) != 0) {
    return fail("initdb failed: " + out);
  }
  // Appended to the generated file, where the last setting of a name wins. With synchronous_commit
  // off, a commit made just before KillAndRestart may be gone afterwards.
  const std::string conf = "listen_addresses = '127.0.0.1'\nunix_socket_directories = '" + d +
                           "'\nssl = on\nssl_ca_file = '" + d + "/ca.crt'\nssl_cert_file = '" + d +
                           "/server.crt'\nssl_key_file = '" + d +
                           "/server.key'\npassword_encryption = scram-sha-256\nfsync = off\n"
                           "synchronous_commit = off\nmax_connections = 200\nshared_buffers = 32MB\n";
  // The first matching line decides, so the order matters: kelvra needs its certificate line
  // before the general TLS line, and knossl needs its line before the final reject. For kscram
  // without TLS only the reject matches.
  const std::string hba =
      "local     all all    trust\n"
      "hostssl   all kelvra 127.0.0.1/32 cert\n"
      "hostssl   all all    127.0.0.1/32 scram-sha-256\n"
      "host      all knossl 127.0.0.1/32 scram-sha-256\n"
      "hostnossl all all    127.0.0.1/32 reject\n";
  if (!WriteTextFile(d + "/conf.add", conf) || !WriteTextFile(d + "/data/pg_hba.conf", hba, 0600) ||
      RunShell("cat " + ShellQuote(d + "/conf.add") + " >> " + ShellQuote(d + "/data/postgresql.conf") +
               (root ? "; chown postgres: " + ShellQuote(d + "/data/pg_hba.conf") : std::string())) != 0) {
    return fail("cannot write the server configuration");
  }

  // FreePort releases the port before the server binds it, so another process can take it in
  // between. A failed start is tried again with a new port, three times in all.
  for (int attempt = 0; attempt < 3; ++attempt) {
    s->port_ = FreePort();
    s->argv_.clear();
    if (root) s->argv_ = {"setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups", "--"};
    for (const std::string& a : {bin + "/postgres", std::string("-D"), d + "/data", std::string("-p"),
                                 std::to_string(s->port_)}) {
      s->argv_.push_back(a);
    }
    if (s->launch()) break;
    s->proc_.Stop();
    if (attempt == 2) return fail("postgres did not start: " + ReadTextFile(d + "/log"));
  }
  // CREATE DATABASE cannot run inside a transaction block. It works in this list because Sql feeds
  // psql through standard input, statement by statement.
  if (s->Sql("CREATE ROLE kscram LOGIN PASSWORD 'scrampw'; CREATE ROLE knossl LOGIN PASSWORD 'nosslpw'; "
             "CREATE ROLE kelvra LOGIN; CREATE DATABASE kdb OWNER kscram; GRANT CONNECT ON DATABASE kdb TO PUBLIC",
             &out) != 0) {
    return fail("setup SQL failed: " + out);
  }
  return s;
}

bool PostgresServer::launch() {
  // SIGINT is the fast shutdown: it does not wait for clients to leave.
  if (!proc_.Start(argv_, dir_ + "/log", {}, SIGINT)) return false;
  const std::string ready = "pg_isready -q -h " + ShellQuote(dir_) + " -p " + std::to_string(port_);
  // Waiting also ends when the process has died, so a bad start does not use up the whole timeout.
  // The last test tells the two endings apart.
  return WaitUntil([&] { return !proc_.Running() || RunShell(ready) == 0; }) && proc_.Running();
}

bool PostgresServer::KillAndRestart() {
  // The backends leave the postmaster's process group; the postmaster goes
  // first so that it starts no new one.
  const pid_t root = proc_.pid();
  ::kill(root, SIGSTOP);
  // Collected while the postmaster is stopped and alive: once it is dead its children get another
  // parent and can no longer be found from it.
  std::vector<pid_t> all = Descendants(root);
  ::kill(root, SIGKILL);
  for (pid_t p : all) ::kill(p, SIGKILL);
  proc_.Stop();  // reaps it
  // Gone, or a zombie that holds nothing any more.
  WaitUntil([&] {
    for (pid_t p : all) {
      const std::string stat = ReadTextFile("/proc/" + std::to_string(p) + "/stat");
      // The state letter stands two characters after the last parenthesis, as in "812 (postgres) S
      // 1". Searching from the end copes with names that contain spaces or parentheses.
      const size_t paren = stat.rfind(')');
      if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z') return false;
    }
    return true;
  });
  // argv_ still holds the port and the data directory, so the server comes back where clients
  // expect it.
  return launch();
}

PostgresServer* PostgresServer::Shared(Unavailable* why) { return SharedInstance<PostgresServer>(why); }

int PostgresServer::Sql(const std::string& sql, std::string* out, const std::string& db) const {
  // Read from standard input, so that each statement of the text runs on its own.
  return RunShell("printf '%s\\n' " + ShellQuote(sql) + " | psql -X -q -A -t -v ON_ERROR_STOP=1 -h " + ShellQuote(dir_) +
                      " -p " + std::to_string(port_) + " -U postgres -d " + ShellQuote(db),
                  out);
}

// An empty result and a failure look the same here; use Sql where the difference matters.
std::string PostgresServer::SqlValue(const std::string& sql, const std::string& db) const {
  std::string out;
  if (Sql(sql, &out, db) != 0) return "";
  return FirstLine(out);
}

bool PostgresServer::UseCert(const std::string& crt, const std::string& key) {
  // cp onto an existing file keeps that file's owner and mode; the chmod and chown state them
  // again for the key check of the server.
  std::string cmd = "cp " + ShellQuote(crt) + " " + ShellQuote(dir_ + "/server.crt") + " && cp " + ShellQuote(key) +
                    " " + ShellQuote(dir_ + "/server.key") + " && chmod 600 " + ShellQuote(dir_ + "/server.key");
  if (as_postgres_) cmd += " && chown postgres: " + ShellQuote(dir_ + "/server.crt") + " " + ShellQuote(dir_ + "/server.key");
  if (RunShell(cmd) != 0) return false;
  // The reload is asynchronous: wait until new sessions carry a newer load time.
  const std::string before = SqlValue("SELECT pg_conf_load_time()");
  if (SqlValue("SELECT pg_reload_conf()") != "t") return false;
  // The server compares the times itself, so the text form of the timestamp and the clock of the
  // test do not matter.
  return WaitUntil([&] { return SqlValue("SELECT pg_conf_load_time() > '" + before + "'::timestamptz") == "t"; });
}

}  // namespace kelvra::testing
