// Agent benchmark, each figure beside a baseline measured in the same run,
// with the service's own server, router and handlers in this process, a
// loopback provider speaking the chat-completions API and the stand-in tool
// runtime (in memory, no database):
//  1. First delta: from the moment the provider writes its final answer to
//     the moment the client holds the first "delta" event of the stream;
//     beside it, the same answer fetched from the provider directly (the
//     time from its write to the client holding the whole answer). Target:
//     within 5 ms.
//  2. Own time per round: a 20-round run (16 rounds, the most one request
//     may make, then 4 more continuing the same session), each round one
//     tool call, against the same 20 provider exchanges replayed with the
//     same HTTP client. (run time - replay time) / 20 is what the back end
//     adds per round: conversation upkeep, encoding, the tool call, events,
//     the session file. Target: at most 2 ms.
// Usage: bench_ai   (BENCH_RUNS: repetitions, default 30)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ai/config.h"
#include "ai/keystore.h"
#include "aitools/connections.h"
#include "core/files.h"
#include "httpstores/http_client.h"
#include "server/http_server.h"
#include "server/router.h"
#include "server/services.h"
#include "testing/fake_llm.h"
#include "testing/fake_tool_runtime.h"
#include "testing/http_client.h"
#include "testing/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kelvra;  // NOLINT

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

}  // namespace

int main() {
  int runs = std::getenv("BENCH_RUNS") ? std::atoi(std::getenv("BENCH_RUNS")) : 30;
  if (runs < 3) runs = 3;
  httpstores::InitHttpClients();
  std::string home = testing::MakeTempDir("kelvra-aibench");
  testing::FakeLLM llm(testing::FakeLLM::Protocol::kChat);
  auto http = httpstores::NewCurlHttpClient();
  auto keys = ai::NewFileKeyStore(home);
  ai::Environment env;
  env.home = home;
  env.keys = keys.get();
  env.http = http.get();
  (void)EnsurePrivateDir(home + "/.kelvra");
  (void)WritePrivateFile(home + "/.kelvra/ai.json", R"({"provider":"openai","baseURL":")" + llm.base_url() +
                                                        R"(","model":"m","allowInsecureHttp":true})");
  (void)keys->Store("sk-bench-key-000");
  aitools::SavedConnection conn;
  conn.ID = "c1";
  conn.Driver = "sqlite";
  (void)aitools::SaveConnections(home, {conn});
  testing::FakeToolBackend tools;
  tools.AddTable("users", {{"id", "INTEGER"}, {"name", "TEXT"}}, {R"({"id":1,"name":"ann"})", R"({"id":2,"name":"bo"})"});

  server::Services services;
  services.ai = &env;
  services.new_tool_runtime = tools.Factory();
  server::Router router;
  server::RegisterRoutes(router, services);
  server::ServerOptions o;
  o.addr = "127.0.0.1:0";
  auto srv = server::HttpServer::Listen(o, [&](server::Request& r, server::ResponseWriter& w) { router.Serve(r, w); });
  if (!srv.ok()) {
    std::fprintf(stderr, "listen: %s\n", srv.status().message().c_str());
    return 1;
  }
  std::thread serving([&] { (void)srv.value()->Serve(); });
  const int port = srv.value()->port();

  std::atomic<int64_t> sentAt{0};
  llm.OnReply([&](size_t) { sentAt.store(Clock::now().time_since_epoch().count()); });
  const std::string answer =
      "用户表里有两位用户：ann 和 bo。下面是统计语句，可以直接执行。\n```sql\nSELECT count(*) FROM users;\n```";

  // 1. First delta against the provider fetched directly.
  std::vector<double> firstDelta, direct;
  for (int i = 0; i < runs; ++i) {
    llm.Script({testing::FakeTurn::Text(answer)});
    testing::HttpClient c(port);
    auto head = c.Start("POST", "/api/ai/agent", R"({"prompt":"how many users?","connectionId":"c1","stream":true})");
    if (head.status != 200) {
      std::fprintf(stderr, "agent answered %d: %s\n", head.status, head.body.c_str());
      return 1;
    }
    std::string ev;
    while (c.NextEvent(&ev)) {
      if (ev.rfind("event: delta\n", 0) == 0) {
        firstDelta.push_back(ms(Clock::now().time_since_epoch() - Clock::duration(sentAt.load())));
        break;
      }
    }
    while (c.NextEvent(&ev)) {
    }
    llm.Script({testing::FakeTurn::Text(answer)});
    testing::HttpClient d(llm.port());
    auto r = d.Post("/v1/chat/completions", R"({"model":"m","messages":[]})");
    direct.push_back(ms(Clock::now().time_since_epoch() - Clock::duration(sentAt.load())));
    if (r.status != 200) return 1;
  }
  std::printf("ai bench: first delta after the provider's answer: median %.3f ms, p90 %.3f ms "
              "(provider fetched directly: median %.3f ms); target <= 5 ms: %s\n",
              median(firstDelta), percentile(firstDelta, 0.9), median(direct), median(firstDelta) <= 5 ? "met" : "MISSED");

  // 2. Own time per round of a 20-round run.
  auto turns = [](int n, int from) {
    std::vector<testing::FakeTurn> t;
    for (int i = 0; i < n; ++i) {
      t.push_back(testing::FakeTurn::Calls(
          {{"kelvra_execute_query", R"({"connection_id":"c1","sql":"SELECT id, name FROM users WHERE id > )" +
                                        std::to_string(from + i) + R"("})"}}));
    }
    return t;
  };
  std::vector<double> perRound, runMs, replayMs;
  auto ctx = Context::Background();
  for (int i = 0; i < runs; ++i) {
    size_t before = llm.request_count();
    std::string sid = "sess_bench" + std::to_string(i);
    auto t0 = Clock::now();
    llm.Script(turns(16, 0));
    auto a = testing::Fetch(port, "POST", "/api/ai/agent",
                            R"({"prompt":"walk","connectionId":"c1","maxRounds":16,"sessionId":")" + sid + R"("})");
    llm.Script(turns(4, 16));
    auto b = testing::Fetch(port, "POST", "/api/ai/sessions/" + sid + "/continue",
                            R"({"prompt":"more","connectionId":"c1","maxRounds":4})");
    auto t1 = Clock::now();
    if (a.status != 200 || b.status != 200 || llm.request_count() - before != 20) {
      std::fprintf(stderr, "run failed: %d %s / %d %s\n", a.status, a.body.c_str(), b.status, b.body.c_str());
      return 1;
    }
    // The same 20 exchanges, replayed.
    auto reqs = llm.requests();
    llm.Script(turns(16, 0));
    auto more = turns(4, 16);
    std::vector<testing::FakeTurn> all = turns(16, 0);
    all.insert(all.end(), more.begin(), more.end());
    llm.Script(all);
    auto r0 = Clock::now();
    for (size_t k = before; k < before + 20; ++k) {
      httpstores::HttpRequest req;
      req.method = "POST";
      req.url = llm.base_url() + "/chat/completions";
      req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-bench-key-000"}};
      req.body = reqs[k].body;
      auto res = http->Do(*ctx, req);
      if (!res.ok() || res.value().status != 200) return 1;
    }
    auto r1 = Clock::now();
    runMs.push_back(ms(t1 - t0));
    replayMs.push_back(ms(r1 - r0));
    perRound.push_back((ms(t1 - t0) - ms(r1 - r0)) / 20);
  }
  std::printf("ai bench: 20-round run %.2f ms, its 20 provider exchanges replayed %.2f ms (medians); "
              "own time per round: median %.3f ms, p90 %.3f ms; target <= 2 ms: %s\n",
              median(runMs), median(replayMs), median(perRound), percentile(perRound, 0.9),
              median(perRound) <= 2 ? "met" : "MISSED");

  srv.value()->Stop();
  serving.join();
  testing::RemoveTree(home);
  return 0;
}
