// Pages cut short and throughput over many sessions, through the running
// binary, each figure against a floor measured in the same run:
//   - a 100-row page (the request's limit) of a 1,000,000-row result vs the
//     same 100 rows asked for with SQL LIMIT 100, both through POST
//     /api/db/exec on one session, for PostgreSQL, MariaDB and SQLite;
//     pages are asked one after another as a user pages, with a short pause
//     before each request (so that neither side runs beside what the other
//     left running); the same back to back is printed as well;
//   - SELECT 1 over 64 sessions at once (wrk, 64 connections, requests spread
//     over the sessions) vs pgbench -c 64 with the same statement on the same
//     server, and vs the same load over 8 sessions.
// Page runs alternate (page, floor, page, ...) and the ratio is the median of
// the per-pair ratios. Nothing is pinned: the throughput figures need the
// cores, and the paired runs share whatever the machine gives.
//
// Usage: bench_paging KELVRA_BINARY (BENCH_DURATION=seconds of each load run,
// default 8; BENCH_PAUSE_MS=the pause before each paged request, default 20;
// BENCH_PAGES=0 leaves out the pages, BENCH_LOAD=0 the load runs)

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/timing.h"
#include "testing/http_client.h"
#include "testing/kelvra_server.h"
#include "testing/mariadb_server.h"
#include "testing/postgres_server.h"
#include "testing/process.h"

namespace {

using kelvra::testing::HttpClient;

std::string sessionId(const std::string& body) {
  std::string needle = "\"sessionId\":\"";
  size_t p = body.find(needle);
  if (p == std::string::npos) return "";
  p += needle.size();
  return body.substr(p, body.find('"', p) - p);
}

struct Paired {
  double ours = 0, base = 0, ratio = 0;
};

// `runs` pairs after a warm-up of five; `pause` before each run.
Paired paired(int runs, std::chrono::milliseconds pause, const std::function<void()>& ours,
              const std::function<void()>& base) {
  for (int i = 0; i < 5; ++i) {
    ours();
    base();
  }
  std::vector<double> o, b, r;
  for (int i = 0; i < runs; ++i) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    double to = bench::timeMs(ours);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    double tb = bench::timeMs(base);
    o.push_back(to);
    b.push_back(tb);
    r.push_back(to / tb);
  }
  return {bench::median(o), bench::median(b), bench::median(r)};
}

void report(const std::string& what, const Paired& p, double target) {
  std::printf("  %-44s kelvra %8.3f ms   floor %8.3f ms   ratio %5.2f", what.c_str(), p.ours, p.base, p.ratio);
  if (target > 0) std::printf("  %s", p.ratio <= target ? "(within target)" : "(OUT OF TARGET)");
  std::printf("\n");
}

std::string exec(const std::string& sid, const std::string& sql, int limit) {
  return "{\"sessionId\":\"" + sid + "\",\"sql\":\"" + sql + "\",\"limit\":" + std::to_string(limit) + "}";
}

// A page of 100 rows of `table` vs the same with LIMIT 100; the answers are
// checked once.
void pages(HttpClient& http, const std::string& family, const std::string& open, const std::string& table) {
  const std::string sid = sessionId(http.Post("/api/db/open", open).body);
  const std::string page = exec(sid, "SELECT * FROM " + table, 100);
  const std::string limited = exec(sid, "SELECT * FROM " + table + " LIMIT 100", 100);
  auto a = http.Post("/api/db/exec", page).body;
  auto b = http.Post("/api/db/exec", limited).body;
  if (a.find("\"rowCount\":100,") == std::string::npos || b.find("\"rowCount\":100,") == std::string::npos) {
    std::printf("  %s: unexpected answer: %.200s | %.200s\n", family.c_str(), a.c_str(), b.c_str());
    return;
  }
  auto one = [&] { http.Post("/api/db/exec", page); };
  auto floor = [&] { http.Post("/api/db/exec", limited); };
  const char* pause_env = std::getenv("BENCH_PAUSE_MS");
  const std::chrono::milliseconds pause(pause_env != nullptr ? std::atoi(pause_env) : 20);
  report(family + " page of 100 of 1,000,000 rows", paired(101, pause, one, floor), 1.5);
  report(family + "   the same, back to back", paired(101, std::chrono::milliseconds(0), one, floor), 0);
  http.Post("/api/db/close", "{\"sessionId\":\"" + sid + "\"}");
}

// Runs a command, returns its standard output.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

double numberAfter(const std::string& text, const std::string& key) {
  size_t p = text.find(key);
  if (p == std::string::npos) return 0;
  return std::atof(text.c_str() + p + key.size());
}

// SELECT 1 through the service over `sids` (one request at a time on each of
// `conns` connections, requests spread over the sessions): requests per second.
double serviceLoad(int port, const std::vector<std::string>& sids, int conns, int seconds, const std::string& dir) {
  std::string lua = dir + "/select1.lua";
  const int threads = conns < 4 ? conns : 4;
  {
    std::ofstream f(lua);
    // Each wrk thread takes its own share of the sessions, in turn.
    f << "local ids = {";
    for (const auto& s : sids) f << "\"" << s << "\",";
    f << "}\nlocal threads = " << threads << "\nlocal made = 0\n"
         "function setup(thread) thread:set(\"base\", made); made = made + 1 end\n"
         "local i = 0\nrequest = function()\n  local per = math.floor(#ids / threads)\n  i = i + 1\n"
         "  local id = ids[base * per + (i % per) + 1]\n"
         "  local body = '{\"sessionId\":\"' .. id .. '\",\"sql\":\"SELECT 1\"}'\n"
         "  return wrk.format(\"POST\", \"/api/db/exec\", {[\"Content-Type\"] = \"application/json\"}, body)\n"
         "end\n";
  }
  std::string out = run("wrk -t" + std::to_string(threads) + " -c" + std::to_string(conns) + " -d" +
                        std::to_string(seconds) + "s -s " + lua + " http://127.0.0.1:" + std::to_string(port) +
                        "/ 2>&1");
  if (out.find("Non-2xx") != std::string::npos) std::printf("  wrk: some answers were not 200\n");
  return numberAfter(out, "Requests/sec:");
}

// pgbench with the statement SELECT 1 (simple protocol, as the service sends
// it) on `clients` connections: transactions per second.
double pgbenchLoad(int port, int clients, int seconds, const std::string& dir) {
  std::string script = dir + "/select1.sql";
  {
    std::ofstream f(script);
    f << "SELECT 1;\n";
  }
  int threads = clients < 4 ? clients : 4;
  std::string out = run("PGPASSWORD=nosslpw pgbench -n -h 127.0.0.1 -p " + std::to_string(port) +
                        " -U knossl -M simple -c " + std::to_string(clients) + " -j " + std::to_string(threads) +
                        " -T " + std::to_string(seconds) + " -f " + script + " kdb 2>&1");
  double tps = numberAfter(out, "tps = ");
  if (tps == 0) std::printf("  pgbench: %.300s\n", out.c_str());
  return tps;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_paging KELVRA_BINARY\n");
    return 2;
  }
  const char* dur = std::getenv("BENCH_DURATION");
  const int seconds = dur != nullptr && std::atoi(dur) > 0 ? std::atoi(dur) : 8;
  kelvra::testing::Unavailable why;
  auto pg = kelvra::testing::PostgresServer::Start(&why);
  if (!pg) std::printf("paging bench: PostgreSQL skipped: %s\n", why.why.c_str());
  auto my = kelvra::testing::MariaDBServer::Start(&why);
  if (!my) std::printf("paging bench: MariaDB skipped: %s\n", why.why.c_str());
  const std::string dir = kelvra::testing::MakeTempDir("kbench-page");

  kelvra::testing::KelvraServer srv;
  kelvra::testing::KelvraOptions opts;
  opts.binary = argv[1];
  if (!srv.Start({}, opts)) {
    std::fprintf(stderr, "kelvra did not start: %s\n", srv.error().c_str());
    return 1;
  }
  HttpClient http(srv.port());
  std::fprintf(stderr, "paging bench: kelvra pid %d\n", static_cast<int>(srv.pid()));
  std::printf("== Pages cut short: 100 rows (limit) of a 1,000,000-row result vs SQL LIMIT 100, one session\n");
  std::printf("   medians of 101 alternating pairs, a 20 ms pause before each request (back to back: none)\n");

  const char* pages_env = std::getenv("BENCH_PAGES");
  const bool with_pages = pages_env == nullptr || std::string(pages_env) != "0";
  std::string pg_open;
  if (pg) {
    std::string out;
    if (pg->Sql("DROP TABLE IF EXISTS big; CREATE TABLE big (id int PRIMARY KEY, name text, amount numeric(12,2), "
                "created timestamp); INSERT INTO big SELECT g, 'name-' || g, g * 1.25, '2024-01-02'::timestamp + "
                "g * interval '1 second' FROM generate_series(1, 1000000) g; GRANT SELECT ON big TO knossl",
                &out, "kdb") != 0) {
      std::fprintf(stderr, "PostgreSQL setup failed: %s\n", out.c_str());
      return 1;
    }
    pg_open = "{\"driver\":\"postgresql\",\"host\":\"127.0.0.1\",\"port\":" + std::to_string(pg->port()) +
              ",\"user\":\"knossl\",\"password\":\"nosslpw\",\"database\":\"kdb\"}";
    if (with_pages) pages(http, "PostgreSQL", pg_open, "big");
  }
  if (my && with_pages) {
    std::string out;
    if (my->Sql("USE kdb; CREATE OR REPLACE TABLE kdb.big (id INT PRIMARY KEY, name VARCHAR(32), amount DECIMAL(12,2), "
                "created DATETIME); INSERT INTO kdb.big SELECT seq, CONCAT('name-', seq), seq * 1.25, "
                "'2024-01-02' + INTERVAL seq SECOND FROM seq_1_to_1000000",
                &out) != 0) {
      std::fprintf(stderr, "MariaDB setup failed: %s\n", out.c_str());
      return 1;
    }
    std::string open = "{\"driver\":\"mariadb\",\"host\":\"127.0.0.1\",\"port\":" + std::to_string(my->port()) +
                       ",\"user\":\"kuser\",\"password\":\"kpass\",\"database\":\"kdb\"}";
    pages(http, "MariaDB", open, "big");
  }
  if (with_pages) {
    const std::string file = dir + "/big.db";
    std::string out;
    if (kelvra::testing::RunShell("sqlite3 " + file +
                                      " \"CREATE TABLE big (id INTEGER PRIMARY KEY, name TEXT, amount REAL, created "
                                      "TEXT); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x "
                                      "< 1000000) INSERT INTO big SELECT x, 'name-' || x, x * 1.25, "
                                      "datetime('2024-01-02', '+' || x || ' seconds') FROM c\"",
                                  &out) != 0) {
      std::printf("  SQLite skipped: %s\n", out.c_str());
    } else {
      std::string open = "{\"driver\":\"sqlite\",\"database\":\"" + file + "\"}";
      pages(http, "SQLite", open, "big");
    }
  }

  const char* load_env = std::getenv("BENCH_LOAD");
  if (pg && (load_env == nullptr || std::string(load_env) != "0")) {
    std::printf("== SELECT 1 over many sessions (wrk, %d s each) vs pgbench -c N on the same server\n", seconds);
    std::vector<std::string> sids;
    for (int i = 0; i < 64; ++i) {
      std::string sid = sessionId(http.Post("/api/db/open", pg_open).body);
      if (sid.empty()) {
        std::printf("  could not open 64 sessions\n");
        return 1;
      }
      http.Post("/api/db/exec", exec(sid, "SELECT 1", 10));
      sids.push_back(sid);
    }
    const std::vector<std::string> eight(sids.begin(), sids.begin() + 8);
    double k8 = serviceLoad(srv.port(), eight, 8, seconds, dir);
    double k64 = serviceLoad(srv.port(), sids, 64, seconds, dir);
    // The sessions' connections would count against the server's limit.
    for (const auto& sid : sids) http.Post("/api/db/close", "{\"sessionId\":\"" + sid + "\"}");
    double p8 = pgbenchLoad(pg->port(), 8, seconds, dir);
    double p64 = pgbenchLoad(pg->port(), 64, seconds, dir);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("  8 sessions   kelvra %9.0f req/s   pgbench -c 8  %9.0f tps   ratio %5.2f\n", k8, p8, ratio(k8, p8));
    std::printf("  64 sessions  kelvra %9.0f req/s   pgbench -c 64 %9.0f tps   ratio %5.2f  %s\n", k64, p64,
                ratio(k64, p64), ratio(k64, p64) >= 0.5 ? "(within target)" : "(OUT OF TARGET)");
    std::printf("  64 vs 8 sessions: kelvra %5.2f (target > 1.5: %s), pgbench %5.2f\n", ratio(k64, k8),
                ratio(k64, k8) > 1.5 ? "within" : "OUT", ratio(p64, p8));
  }
  kelvra::testing::RemoveTree(dir);
  if (const char* log = std::getenv("BENCH_SERVER_LOG")) {
    if (FILE* f = std::fopen(log, "w")) {
      std::string text = srv.Stdout() + srv.Stderr();
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }
  return 0;
}
