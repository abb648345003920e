// The kelvra back end: settles the listen address and the access token, builds
// the router and serves HTTP until the process is killed or serving fails.

#include <malloc.h>
#include <signal.h>

#include <memory>
#include <string>

#include "agent/agents.h"
#include "agent/provision.h"
#include "core/random.h"
#include "db/mysql.h"
#include "db/postgres.h"
#include "db/service.h"
#include "db/sqlite.h"
#include "httpstores/http_client.h"
#include "server/http_server.h"
#include "server/middleware.h"
#include "server/router.h"
#include "server/services.h"
#include "server/startup.h"

namespace {

using namespace kelvra;          // NOLINT
using namespace kelvra::server;  // NOLINT

int run() {
  // A client that goes away mid-answer must not end the process.
  signal(SIGPIPE, SIG_IGN);
  // Few malloc arenas: handler threads come and go, and per-thread arenas
  // would keep the memory of every past burst of large requests.
  mallopt(M_ARENA_MAX, 2);
  // The HTTP library's process-wide set-up, before any other thread exists.
  httpstores::InitHttpClients();

  const Config cfg = LoadConfig();

  std::string addr = ListenAddress(cfg);
  bool required = TokenRequired(cfg, addr);
  auto token = ResolveToken(
      cfg, required, [] { return RandomHex(32); }, [](std::string_view line) { LogLine(line); });
  if (!token.ok()) Fatal(token.status().message());

  Services services;
  services.config = &cfg;
  services.version = std::string(kServiceVersion);

  // The database core: its drivers, the session table with its idle sweeper,
  // the in-flight table.
  db::Service dbsvc;
  dbsvc.drivers.Add(std::make_unique<db::SQLiteDriver>());
  dbsvc.drivers.Add(std::make_unique<db::MySQLDriver>());
  dbsvc.drivers.Add(std::make_unique<db::PostgresDriver>());
  if (!cfg.home.empty()) {
    dbsvc.ssh.home = cfg.home;
    dbsvc.ssh.known_hosts = dbsvc.ssh.home + "/.ssh/known_hosts";
  }
  // The driver agents: provisioning of the Java runtime and jars, and the
  // running agents (one process per agent driver, started on first use).
  std::unique_ptr<httpstores::HttpClient> http = httpstores::NewCurlHttpClient();
  const std::vector<agent::AgentSpec> agent_registry = agent::DefaultRegistry();
  agent::Provisioner provisioner(agent::DefaultProvisionSettings(cfg.env, cfg.home), &agent_registry, http.get());
  agent::Agents agents(
      agent_registry,
      [&provisioner](Context& ctx, const agent::AgentSpec& spec) { return provisioner.AgentCommand(ctx, spec); },
      &dbsvc.sessions);
  dbsvc.sessions.close_agent_handles = [&agents](const db::ConnReq& conn, const std::vector<std::string>& handles) {
    agents.CloseSessionHandles(conn, handles);
  };
  services.drivers = &provisioner;

  dbsvc.sessions.StartSweeper();
  services.db = &dbsvc;
  services.resolve_conn = [&dbsvc](const db::ConnReq& r) { return dbsvc.sessions.ResolveConn(r); };

  if (token.value().empty()) {
    LogLine("Kelvra server listening on " + addr);
  } else {
    LogLine("Kelvra server listening on " + addr + "(已启用访问令牌)");
  }

  Router router;
  RegisterRoutes(router, services);

  std::string host, port;
  bool loopback = SplitHostPort(addr, &host, &port).ok() && IsLoopbackListenHost(host);
  ChainOptions chain;
  chain.token = token.value();
  chain.loopback_listen = loopback;
  chain.sinks = DefaultLogSinks();
  Handler handler = BuildServiceChain(std::move(chain), [&router](Request& req, ResponseWriter& w) {
    router.Serve(req, w);
  });

  ServerOptions opts;
  opts.addr = addr;
  auto server = HttpServer::Listen(opts, std::move(handler));
  if (!server.ok()) Fatal(server.status().message());
  Status st = server.value()->Serve();
  if (!st.ok()) Fatal(st.message());
  return 0;
}

}  // namespace

int main() { return run(); }
