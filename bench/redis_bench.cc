// Key-browser and key-view pages on a database of 1,000,000 keys, against
// redis-cli doing the same work in the same run:
//   - first key-browser page (500 keys with types and TTLs) vs redis-cli
//     sending the same SCAN calls of the same pattern (MATCH, COUNT 200) over
//     one connection, plus one pipelined TYPE/TTL batch (`redis-cli --pipe`)
//     for the same keys;
//   - a substring-search page (same baseline, its own pattern);
//   - the first 500-field page of a 100,000-field hash vs `redis-cli HSCAN`.
// Prints the median of each over several runs and the ratio to the baseline.
// The baseline includes redis-cli's process start-up, printed on its own.
//
// Usage: bench_redis [keys]   (default 1000000)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "db/ops.h"
#include "db/service.h"
#include "redis/client.h"
#include "redis/key_detail.h"
#include "redis/keys.h"
#include "redis/store.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 15;

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);
  ::close(fd);
  return port;
}

std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

double medianMs(const std::function<void()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void report(const char* what, double ours, double base) {
  std::printf("%-44s kelvra %8.2f ms   baseline %8.2f ms   ratio %.2f  %s\n", what, ours, base, ours / base,
              ours <= 2 * base && ours < 50 ? "(within 2x and 50 ms)" : "(OUT OF TARGET)");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvra;
  long keys = argc > 1 ? std::atol(argv[1]) : 1000000;
  char tmpl[] = "/tmp/kelvra-redis-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  int port = freePort();
  {
    std::ofstream conf(dir + "/redis.conf");
    conf << "bind 127.0.0.1\nport " << port << "\ndir " << dir
         << "\nsave \"\"\nappendonly no\nenable-debug-command yes\nlogfile " << dir << "/log\n";
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execlp("redis-server", "redis-server", (dir + "/redis.conf").c_str(), nullptr);
    _exit(127);
  }
  const std::string cli = "redis-cli -h 127.0.0.1 -p " + std::to_string(port);
  for (int i = 0; i < 200 && shell(cli + " ping 2>/dev/null") != "PONG"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("populating %ld keys and a 100000-field hash...\n", keys);
  shell(cli + " debug populate " + std::to_string(keys) + " key 8 >/dev/null");
  shell(cli + " eval \"for i=1,100000 do redis.call('HSET','bighash','field:'..i,i) end\" 0 >/dev/null");
  std::printf("dbsize %s\n", shell(cli + " dbsize").c_str());

  db::Service svc;
  auto ctx = Context::Background();
  db::ConnReq req;
  req.Driver = "redis";
  req.Host = "127.0.0.1";
  req.Port = port;
  // A session client, as the front end uses: connections stay open between pages.
  svc.stores.Add(std::make_unique<redis::RedisStore>(&svc));
  auto sid = db::OpenSession(*ctx, svc, req);
  if (!sid.ok()) {
    std::printf("session: %s\n", sid.status().message().c_str());
    return 1;
  }
  db::ConnReq s;
  s.Driver = "redis";
  s.SessionID = sid.value();
  s.Database = "0";

  // The SCAN calls a page makes (at most 20 of COUNT 200 until 500 keys),
  // replayed by redis-cli from a file over one connection.
  redis::ClientOptions co;
  co.addrs = {"127.0.0.1:" + std::to_string(port)};
  auto raw = redis::NewClient(co);
  auto scanScript = [&](const std::string& pattern, const std::string& path) {
    std::ofstream f(path);
    std::string cursor = "0";
    size_t held = 0;
    for (int calls = 0; calls < 20 && held < 500; ++calls) {
      f << "SCAN " << cursor << " MATCH " << pattern << " COUNT 200\n";
      auto r = raw->Do(*ctx, redis::Command{"SCAN", cursor, "MATCH", pattern, "COUNT", "200"});
      if (!r.ok() || r.value().elems.size() != 2) break;
      cursor = r.value().elems[0].str;
      held += r.value().elems[1].elems.size();
      if (cursor == "0") break;
    }
  };

  auto browse = [&](const std::string& search, const std::string& pattern, const char* label) {
    s.Pattern = search;
    redis::RedisKeysResult page;
    double ours = medianMs([&] { page = redis::ListRedisKeys(*ctx, svc, s); });
    if (!page.Error.empty()) std::printf("error: %s\n", page.Error.c_str());
    size_t n = page.Keys.size();
    std::string batch = dir + "/batch.txt";
    std::string scans = dir + "/scans.txt";
    scanScript(pattern, scans);
    {
      std::ofstream f(batch);
      for (const auto& k : page.Keys) f << "TYPE " << k.Name << "\r\nTTL " << k.Name << "\r\n";
    }
    double base = medianMs([&] {
      shell(cli + " < " + scans + " >/dev/null");
      shell(cli + " --pipe < " + batch + " >/dev/null 2>&1");
    });
    std::printf("%s: %zu keys on the page\n", label, n);
    report(label, ours, base);
  };
  std::printf("redis-cli start-up alone (PING): %.2f ms\n", medianMs([&] { shell(cli + " ping >/dev/null"); }));
  browse("", "*", "first page, all keys");
  browse("key:12", "*key:12*", "substring search page (key:12)");

  db::ConnReq h = s;
  h.Key = "bighash";
  h.Limit = 500;
  redis::RedisKeyValue v;
  double ours = medianMs([&] { v = redis::GetRedisKey(*ctx, svc, h); });
  double base = medianMs([&] { shell(cli + " HSCAN bighash 0 MATCH '*' COUNT 500 >/dev/null"); });
  std::printf("hash page: %lld fields\n", static_cast<long long>(v.RowCount));
  report("first 500-field page of a 100000-field hash", ours, base);

  svc.sessions.CloseSession(sid.value());
  ::kill(-pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  shell("rm -rf " + dir);
  return 0;
}
