// The kelvra back end: settles the listen address and the access token, builds
// the router and serves HTTP until the process is killed or serving fails.

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ai/config.h"
#include "ai/keystore.h"
#include "aitools/install.h"
#include "aitools/runtime.h"
#include "agent/agents.h"
#include "agent/ops.h"
#include "agent/provision.h"
#include "core/random.h"
#include "db/service.h"
#include "docs/docs.h"
#include "httpstores/es.h"
#include "httpstores/http_client.h"
#include "httpstores/influx.h"
#include "redis/store.h"
#include "server/http_server.h"
#include "server/middleware.h"
#include "server/router.h"
#include "server/services.h"
#include "server/startup.h"
#include "server/usage.h"
#include "site/site.h"

namespace {

using namespace kelvra;          // NOLINT
using namespace kelvra::server;  // NOLINT

// This program's executable as an absolute path; empty when unknown.
std::string executablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int run() {
  // A client that goes away mid-answer must not end the process.
  signal(SIGPIPE, SIG_IGN);
  // Nor a write past the user's file-size limit: it fails with EFBIG, as a
  // full disk fails with ENOSPC, and the request reports it.
  signal(SIGXFSZ, SIG_IGN);
  // A malloc arena per core at most: handler threads come and go, and
  // per-thread arenas would keep the memory of every past burst of large
  // requests, while fewer arenas than cores make concurrent requests queue
  // on the arenas' locks.
  mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 16u)));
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
  db::SetUpService(dbsvc, cfg);
  // One HTTP client for every outside call over HTTP (thread-safe).
  std::unique_ptr<httpstores::HttpClient> http = httpstores::NewCurlHttpClient();
  // The driver agents: provisioning of the Java runtime and jars, and the
  // running agents (one process per agent driver, started on first use).
  const std::vector<agent::AgentSpec> agent_registry = agent::DefaultRegistry();
  agent::Provisioner provisioner(agent::DefaultProvisionSettings(cfg.env, cfg.home), &agent_registry, http.get());
  agent::Agents agents(
      agent_registry,
      [&provisioner](Context& ctx, const agent::AgentSpec& spec) { return provisioner.AgentCommand(ctx, spec); },
      &dbsvc.sessions);
  // The stores asked before the SQL families, in this order.
  dbsvc.stores.Add(std::make_unique<redis::RedisStore>(&dbsvc));
  dbsvc.stores.Add(std::make_unique<httpstores::Elasticsearch>(http.get()));
  dbsvc.stores.Add(std::make_unique<httpstores::InfluxDB>(http.get()));
  dbsvc.stores.Add(std::make_unique<agent::AgentStore>(&agents));
  services.drivers = &provisioner;

  dbsvc.sessions.StartSweeper();
  services.db = &dbsvc;
  services.resolve_conn = [&dbsvc](const db::ConnReq& r) { return dbsvc.sessions.ResolveConn(r); };

  // The MCP install probe: the search path, the native executable's
  // locations and the npm registry (KELVRA_NPM_REGISTRY overrides the
  // built-in address).
  aitools::InstallEnv mcp_install;
  mcp_install.home = cfg.home;
  mcp_install.path = cfg.Raw("PATH");
  mcp_install.mcp_bin = cfg.Raw("KELVRA_MCP_BIN");
  mcp_install.exe_path = executablePath();
  mcp_install.npm_registry = cfg.Get("KELVRA_NPM_REGISTRY");
  if (mcp_install.npm_registry.empty()) mcp_install.npm_registry = std::string(aitools::DefaultNpmRegistry());
  mcp_install.http = http.get();
  services.mcp_install = &mcp_install;

  if (token.value().empty()) {
    LogLine("Kelvra server listening on " + addr);
  } else {
    LogLine("Kelvra server listening on " + addr + "(已启用访问令牌)");
  }

  // The AI assistant: the KELVRA_AI_* defaults as read now, the API key in the
  // credential store, one HTTP client for every provider call.
  auto aiHTTP = httpstores::NewCurlHttpClient();
  auto aiKeys = ai::NewSystemKeyStore(cfg.home, [](std::string_view line) { LogLine(line); });
  ai::Environment aienv;
  aienv.home = cfg.home;
  aienv.provider = cfg.Get("KELVRA_AI_PROVIDER");
  aienv.base_url = cfg.Get("KELVRA_AI_BASE_URL");
  aienv.api_key = cfg.Get("KELVRA_AI_API_KEY");
  aienv.model = cfg.Get("KELVRA_AI_MODEL");
  aienv.keys = aiKeys.get();
  aienv.http = aiHTTP.get();
  services.ai = &aienv;
  // The tool runtime of each agent run and confirmation, over the saved
  // connections and the policy as they are on disk at that moment.
  services.new_tool_runtime = aitools::RuntimeFactory(cfg.home, &dbsvc);

  // The documentation is rendered once, here; a broken embedded file stops
  // the start.
  auto docsite = docs::Handler::New(docs::Files());
  if (!docsite.ok()) Fatal(docsite.status().message());
  services.docs = docsite.value().get();
  auto productsite = site::Handler::New(site::Files());
  if (!productsite.ok()) Fatal(productsite.status().message());
  services.site = productsite.value().get();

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

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string answer;
  if (kelvra::server::CommandLineAnswer(args, &answer)) {
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  return run();
}
