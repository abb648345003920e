// SQL core benchmark on SQLite, each figure beside a baseline measured in the
// same run:
//  1. SELECT of 10,000 rows x 10 mixed columns through POST /api/db/exec on
//     a session (keep-alive) against stepping the same rows with sqlite3
//     directly (every column read): the end-to-end ratio.
//  2. The JSON encoding of that result in process: MB/s (the result as
//     ExecSQL returns it, rows already encoded, and the same rows as values).
//  3. SELECT 1 on a session over keep-alive: p50 latency minus the p50 of the
//     direct sqlite3 prepare/step/finalize.
// The runs of 1 alternate (direct, in process, over HTTP, direct, ...) and
// each ratio is the median of the ratios of one round, so that a machine that
// speeds up or slows down during the run does not favour one side.
// The benchmark and the service share one core by default (see pin.h).
// Usage: bench_sqlite KELVRA_BINARY
// BENCH_RUNS, BENCH_PINGS: repetitions; BENCH_CPUS: see pin.h;
// BENCH_SERVER_LOG=FILE keeps the service's access log (with its timings).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/pin.h"
#include "core/json.h"
#include "db/ops.h"
#include "db/service.h"
#include "db/sqlite.h"

namespace {

using Clock = std::chrono::steady_clock;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "sqlite_bench: %s\n", msg.c_str());
  std::exit(1);
}

// A keep-alive HTTP/1.1 client for Content-Length answers.
class Client {
 public:
  explicit Client(int port) : port_(port) {}
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connect() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
      return false;
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  // The body of the answer; empty on failure. The answer is read into a
  // buffer that keeps its size from one request to the next, as a browser's
  // reader would, so the client's own copying stays out of the figures.
  std::string Post(const std::string& path, const std::string& body) {
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    if (send(fd_, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return "";
    size_t head_end;
    while ((head_end = view().find("\r\n\r\n")) == std::string_view::npos) {
      if (!fill()) return "";
    }
    std::string head(view().substr(0, head_end));
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t p = head.find("content-length:");
    if (p == std::string::npos) die("answer without Content-Length");
    size_t len = std::strtoull(head.c_str() + p + 15, nullptr, 10);
    size_t total = head_end + 4 + len;
    while (len_ < total) {
      if (!fill()) return "";
    }
    std::string out(view().substr(head_end + 4, len));
    std::memmove(buf_.data(), buf_.data() + total, len_ - total);
    len_ -= total;
    return out;
  }

 private:
  std::string_view view() const { return std::string_view(buf_.data(), len_); }
  bool fill() {
    if (buf_.size() - len_ < kChunk) buf_.resize(std::max(buf_.size() * 2, len_ + kChunk));
    ssize_t n = recv(fd_, buf_.data() + len_, buf_.size() - len_, 0);
    if (n > 0) len_ += static_cast<size_t>(n);
    if (first_byte_ == Clock::time_point{}) first_byte_ = Clock::now();
    return n > 0;
  }
  static constexpr size_t kChunk = 64 << 10;
  int port_;
  int fd_ = -1;
  std::vector<char> buf_;
  size_t len_ = 0;

 public:
  Clock::time_point first_byte_{};
};

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

void makeDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("cannot create " + path);
  const char* sql =
      "CREATE TABLE r (id INTEGER PRIMARY KEY, qty INTEGER, price REAL, name TEXT, note TEXT, code TEXT,"
      " big INTEGER, ratio REAL, flag INTEGER, extra TEXT);"
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000)"
      " INSERT INTO r SELECT x, x % 97, x * 1.25, 'name-' || x, 'a note about row ' || x || ' <&>',"
      " printf('C%06d', x), x * 1000003, 1.0 / x, x % 2, CASE WHEN x % 3 = 0 THEN NULL ELSE '雪' || x END FROM c;";
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  sqlite3_close(db);
}

// Steps every row of `sql`, reading every column as the driver does.
size_t stepDirect(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  size_t bytes = 0;
  int cols = sqlite3_column_count(st);
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int i = 0; i < cols; ++i) {
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER: bytes += static_cast<size_t>(sqlite3_column_int64(st, i) & 1); break;
        case SQLITE_FLOAT: bytes += sqlite3_column_double(st, i) > 0 ? 1 : 0; break;
        case SQLITE_TEXT:
          sqlite3_column_text(st, i);
          bytes += static_cast<size_t>(sqlite3_column_bytes(st, i));
          break;
        default: break;
      }
    }
  }
  sqlite3_finalize(st);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: bench_sqlite KELVRA_BINARY");
  signal(SIGPIPE, SIG_IGN);
  const int runs = std::getenv("BENCH_RUNS") ? std::atoi(std::getenv("BENCH_RUNS")) : 30;
  const int pings = std::getenv("BENCH_PINGS") ? std::atoi(std::getenv("BENCH_PINGS")) : 2000;
  const std::string pinning = bench::PinCpus();

  char tmpl[] = "/tmp/kelvra-sqlite-bench-XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  const std::string dir = tmpl;
  const std::string path = dir + "/bench.db";
  makeDatabase(path);
  const char* kSelect = "SELECT * FROM r";

  // Baseline: direct stepping.
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  std::vector<double> direct_one;
  for (int i = 0; i < pings; ++i) {
    auto t0 = Clock::now();
    stepDirect(db, "SELECT 1");
    direct_one.push_back(us(Clock::now() - t0));
  }

  // In process: ExecSQL and the JSON encoding of its result.
  using namespace kelvra;
  db::Service svc;
  svc.drivers.Add(std::make_unique<db::SQLiteDriver>());
  auto ctx = Context::Background();
  db::ConnReq open_req;
  open_req.Driver = "sqlite";
  open_req.Database = path;
  auto sid = db::OpenSession(*ctx, svc, open_req);
  if (!sid.ok()) die(sid.status().message());
  db::ConnReq q;
  q.SessionID = sid.value();
  q.SQL = kSelect;
  q.Limit = 10000;
  auto merged = svc.sessions.ResolveConn(q).value();
  size_t encoded_value_bytes = 0;
  // The same rows as values through RowSet::WriteJson (the path of results
  // built from values; ExecSQL itself encodes each row as it reads it).
  std::vector<double> value_encode_us;
  {
    db::ExecResult r = db::ExecSQL(*ctx, svc, merged);
    db::RowSet values;
    values.names = r.Rows->names;
    values.rows = r.Rows->Values();
    for (int i = 0; i < runs; ++i) {
      std::string out;
      auto t0 = Clock::now();
      json::Writer w(&out);
      values.WriteJson(w);
      value_encode_us.push_back(us(Clock::now() - t0));
      encoded_value_bytes = out.size();
    }
  }

  db::ConnReq q1 = merged;
  q1.SQL = "SELECT 1";
  q1.Limit = 0;
  std::vector<double> exec_one;
  for (int i = 0; i < pings; ++i) {
    auto t0 = Clock::now();
    db::ExecResult r = db::ExecSQL(*ctx, svc, svc.sessions.ResolveConn(q1).value());
    std::string out = json::Encode(r);
    exec_one.push_back(us(Clock::now() - t0));
  }

  // End to end through the binary.
  const int port = freePort();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", dir.c_str(), 1);
    setenv("KELVRA_ADDR", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    unsetenv("KELVRA_TOKEN");
    unsetenv("KELVRA_BIND_PUBLIC");
    int devnull = open("/dev/null", O_WRONLY);
    if (const char* log = std::getenv("BENCH_SERVER_LOG")) devnull = open(log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execl(argv[1], argv[1], static_cast<char*>(nullptr));
    _exit(127);
  }
  Client c(port);
  bool up = false;
  for (int i = 0; i < 400 && !up; ++i) {
    up = c.Connect();
    if (!up) usleep(10000);
  }
  if (!up) die("kelvra did not start");
  std::string opened = c.Post("/api/db/open", R"({"driver":"sqlite","database":")" + path + R"("})");
  size_t p = opened.find("\"sessionId\":\"");
  if (p == std::string::npos) die("open: " + opened);
  std::string http_sid = opened.substr(p + 13, 32);
  const std::string body = R"({"sessionId":")" + http_sid + R"(","sql":"SELECT * FROM r","limit":10000})";
  // Rounds of: direct stepping, ExecSQL in process, the request over HTTP.
  std::vector<double> direct, exec_us, encode_us, whole_us, e2e, ttfb;
  std::vector<double> exec_ratio, whole_ratio, e2e_ratio;
  size_t encoded_bytes = 0;
  size_t answer_bytes = 0;
  auto inProcess = [&](bool keep) {
    auto t0 = Clock::now();
    Clock::time_point t1, t2;
    {
      db::ExecResult r = db::ExecSQL(*ctx, svc, merged);
      t1 = Clock::now();
      std::string out = json::Encode(r);
      t2 = Clock::now();
      if (!r.Error.empty() || r.RowCount != 10000) die("exec: " + r.Error);
      encoded_bytes = out.size();
    }
    auto t3 = Clock::now();
    if (!keep) return;
    exec_us.push_back(us(t1 - t0));
    encode_us.push_back(us(t2 - t1));
    whole_us.push_back(us(t3 - t0));
  };
  auto overHttp = [&](bool keep) {
    auto t0 = Clock::now();
    c.first_byte_ = {};
    std::string a = c.Post("/api/db/exec", body);
    double t = us(Clock::now() - t0);
    if (a.find("\"rowCount\":10000") == std::string::npos) die("exec over HTTP: " + a.substr(0, 200));
    answer_bytes = a.size();
    if (!keep) return;
    ttfb.push_back(us(c.first_byte_ - t0));
    e2e.push_back(t);
  };
  // The first runs warm the pools.
  for (int i = 0; i < 2; ++i) {
    stepDirect(db, kSelect);
    inProcess(false);
    overHttp(false);
  }
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    stepDirect(db, kSelect);
    const double d = us(Clock::now() - t0);
    direct.push_back(d);
    inProcess(true);
    overHttp(true);
    exec_ratio.push_back(exec_us.back() / d);
    whole_ratio.push_back(whole_us.back() / d);
    e2e_ratio.push_back(e2e.back() / d);
  }
  sqlite3_close(db);
  const std::string one = R"({"sessionId":")" + http_sid + R"(","sql":"SELECT 1"})";
  std::vector<double> http_one;
  for (int i = 0; i < pings + 100; ++i) {
    auto t0 = Clock::now();
    std::string a = c.Post("/api/db/exec", one);
    double t = us(Clock::now() - t0);
    if (a.empty()) die("SELECT 1 over HTTP failed");
    if (i >= 100) http_one.push_back(t);
  }
  // Cancel latency: from sending the cancel that found the running request
  // to the cancelled answer.
  std::vector<double> cancel_ms;
  for (int i = 0; i < 5; ++i) {
    const std::string endless = R"({"sessionId":")" + http_sid +
        R"(","sql":"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c","requestId":"bench-)" +
        std::to_string(i) + R"("})";
    Clock::time_point answered;
    std::string answer;
    std::thread runner([&] {
      Client r(port);
      if (!r.Connect()) die("connect");
      answer = r.Post("/api/db/exec", endless);
      answered = Clock::now();
    });
    // Let the statement run for a while before it is cancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Clock::time_point sent;
    for (;;) {
      sent = Clock::now();
      if (c.Post("/api/db/cancel", R"({"requestId":"bench-)" + std::to_string(i) + R"("})").find("\"cancelled\":true") != std::string::npos) break;
    }
    runner.join();
    if (answer.find("已取消") == std::string::npos) die("cancel: " + answer);
    cancel_ms.push_back(std::chrono::duration<double, std::milli>(answered - sent).count());
  }
  std::vector<double> http_health;
  for (int i = 0; i < pings; ++i) {
    auto t0 = Clock::now();
    std::string a = c.Post("/api/db/cancel", R"({"requestId":"none"})");
    http_health.push_back(us(Clock::now() - t0));
  }
  if (std::getenv("BENCH_DIAG")) {
    const std::pair<const char*, std::string> variants[] = {
        {"cancel", R"({"requestId":"none"})"},
        {"exec empty sql", R"({"sessionId":")" + http_sid + R"(","sql":""})"},
        {"exec SELECT 1", one},
        {"exec SELECT 1 (no guard hit)", R"({"sessionId":")" + http_sid + R"(","sql":"SELECT 1","confirmDanger":true})"},
        {"tables", R"({"sessionId":")" + http_sid + R"("})"},
    };
    for (const auto& [name, b] : variants) {
      std::string route = std::string(name) == "cancel" ? "/api/db/cancel" : std::string(name) == "tables" ? "/api/db/tables" : "/api/db/exec";
      std::vector<double> t;
      for (int i = 0; i < pings; ++i) {
        auto t0 = Clock::now();
        c.Post(route, b);
        t.push_back(us(Clock::now() - t0));
      }
      std::printf("  diag %-28s p50 %7.1f us\n", name, median(t));
    }
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());

  const double d = median(direct), e = median(e2e), x = median(exec_us), enc = median(encode_us);
  const double mbps = static_cast<double>(encoded_bytes) / enc;  // bytes per microsecond = MB/s
  const double d1 = median(direct_one), h1 = median(http_one);
  std::printf("sqlite: 10,000 rows x 10 columns (%zu bytes of JSON), median of %d runs\n", answer_bytes, runs);
  std::printf("  (direct, in process and HTTP runs alternate; ratio = median of per-round ratios; %s)\n", pinning.c_str());
  std::printf("  direct sqlite3 step (baseline)   %9.0f us\n", d);
  std::printf("  ExecSQL in process               %9.0f us   ratio %.2f\n", x, median(exec_ratio));
  std::printf("  exec + encode + release in process %6.0f us   ratio %.2f\n", median(whole_us), median(whole_ratio));
  std::printf("  POST /api/db/exec end to end     %9.0f us   ratio %.2f   (target <= 2.0)\n", e, median(e2e_ratio));
  std::printf("    of which until the first byte   %9.0f us\n", median(ttfb));
  std::printf("  JSON encoding of the result      %9.0f us   %.0f MB/s   (rows already encoded by ExecSQL)\n", enc, mbps);
  const double venc = median(value_encode_us);
  std::printf("  JSON encoding of value rows      %9.0f us   %.0f MB/s   (target >= 300)\n", venc,
              static_cast<double>(encoded_value_bytes) / venc);
  std::printf("sqlite: SELECT 1, p50 of %d\n", pings);
  std::printf("  direct sqlite3 (baseline)        %9.1f us\n", d1);
  std::printf("  ExecSQL in process               %9.1f us\n", median(exec_one));
  std::printf("  POST /api/db/cancel keep-alive   %9.1f us   (HTTP round trip, no database)\n", median(http_health));
  std::printf("  POST /api/db/exec keep-alive     %9.1f us   overhead %.1f us   (target < 100)\n", h1, h1 - d1);
  std::printf("sqlite: POST /api/db/cancel of a running endless query, median of %zu\n", cancel_ms.size());
  std::printf("  cancel sent -> cancelled answer  %9.1f ms   (target < 100)\n", median(cancel_ms));
  return 0;
}
