// HTTP-backed stores benchmark, each figure beside a baseline measured in the
// same run:
//  1. 10,000 rows x 10 mixed columns from a loopback Elasticsearch (its SQL
//     endpoint's JSON answer) through the store's Exec, and the result
//     encoded as the exec endpoint writes it, against `curl` fetching the
//     same answer from the same server (the same request body).
//  2. The same from a loopback InfluxDB (an annotated CSV answer).
//  3. The annotated CSV reader alone: MB/s of CSV text read into a result.
// The runs alternate (curl, store, curl, ...) and each ratio is the median of
// the per-pair ratios, so that a machine that speeds up or slows down during
// the run does not favour one side. Benchmark, servers and curl share one
// core by default (see pin.h).
// Usage: bench_httpstores   (BENCH_RUNS: repetitions; BENCH_CPUS: see pin.h)

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/pin.h"
#include "core/json.h"
#include "httpstores/es.h"
#include "httpstores/influx.h"
#include "httpstores/internal.h"
#include "testing/fake_elasticsearch.h"
#include "testing/fake_influxdb.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace kelvra;  // NOLINT

constexpr int kRows = 10000;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "httpstores_bench: %s\n", msg.c_str());
  std::exit(1);
}

// Runs curl once, its answer to /dev/null; the wall time.
double curlOnce(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  auto t0 = Clock::now();
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) die("cannot start curl");
  int status = 0;
  waitpid(pid, &status, 0);
  double t = ms(Clock::now() - t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("curl failed");
  return t;
}

// The row values: 4 numbers, a nullable one, 5 texts (CJK, markup to escape).
std::string cell(int row, int col) {
  switch (col) {
    case 0: return std::to_string(row);
    case 1: return std::to_string(int64_t{row} * 1000003);
    case 2: return std::to_string(row % 97) + ".25";
    case 3: return std::to_string(row % 2);
    case 4: return row % 3 == 0 ? "" : std::to_string(row * 7);
    case 5: return "user" + std::to_string(row) + "@example.com";
    case 6: return "雪" + std::to_string(row) + "号";
    case 7: return "<b>" + std::to_string(row) + "</b>&amp;";
    case 8: return "2024-05-01T08:" + std::to_string(10 + row % 50) + ":00Z";
    default: return "status-" + std::to_string(row % 5);
  }
}

struct Figures {
  double base, ours, ratio;
  size_t bytes;
};

Figures measure(int runs, const std::vector<std::string>& curl_args, const std::function<size_t()>& ours) {
  curlOnce(curl_args);  // warm-up
  ours();
  std::vector<double> base, mine, ratios;
  size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    double b = curlOnce(curl_args);
    auto t0 = Clock::now();
    bytes = ours();
    double o = ms(Clock::now() - t0);
    base.push_back(b);
    mine.push_back(o);
    ratios.push_back(o / b);
  }
  return {median(base), median(mine), median(ratios), bytes};
}

void report(const char* what, const Figures& f) {
  std::printf("  curl fetching the answer (baseline)  %8.2f ms\n", f.base);
  std::printf("  %-36s %8.2f ms   ratio %.2f   %s\n", what, f.ours, f.ratio,
              f.ratio <= 2.0 ? "(target <= 2.0)" : "(OUT OF TARGET: <= 2.0)");
  std::printf("  answer to the front end              %8zu bytes of JSON\n", f.bytes);
}

}  // namespace

int main() {
  const int runs = std::getenv("BENCH_RUNS") ? std::atoi(std::getenv("BENCH_RUNS")) : 15;
  const std::string pinning = bench::PinCpus();
  httpstores::InitHttpClients();
  auto http = httpstores::NewCurlHttpClient();
  auto ctx = Context::Background();

  // ---- Elasticsearch -------------------------------------------------------
  testing::FakeElasticsearch es;
  testing::FakeElasticsearch::Index idx;
  const char* kTypes[] = {"long", "long", "double", "integer", "long", "keyword", "text", "text", "datetime", "keyword"};
  for (int c = 0; c < 10; ++c) idx.columns.emplace_back("c" + std::to_string(c), kTypes[c]);
  size_t es_answer = 0;
  for (int r = 0; r < kRows; ++r) {
    std::string row = "[";
    for (int c = 0; c < 10; ++c) {
      if (c > 0) row += ',';
      std::string v = cell(r, c);
      if (c == 4 && v.empty()) {
        row += "null";
      } else if (c < 5) {
        row += v;
      } else {
        json::AppendString(&row, v);
      }
    }
    row += "]";
    es_answer += row.size() + 1;
    idx.rows.push_back(std::move(row));
  }
  es.AddIndex("bench", std::move(idx));
  const std::string es_url = "http://127.0.0.1:" + std::to_string(es.port()) + "/_sql";
  const std::string es_body = R"({"fetch_size":10000,"query":"SELECT * FROM bench"})";
  httpstores::Elasticsearch store(http.get());
  db::ConnReq esreq;
  esreq.Driver = "elasticsearch";
  esreq.Host = "127.0.0.1";
  esreq.Port = es.port();
  esreq.SQL = "SELECT * FROM bench";
  esreq.Limit = 10000;
  Figures esf = measure(
      runs, {"curl", "-s", "-o", "/dev/null", "-X", "POST", "-H", "Content-Type: application/json", "--data", es_body, es_url},
      [&] {
        db::ExecResult r = store.Exec(*ctx, Clock::now(), esreq);
        if (!r.Error.empty() || r.RowCount != kRows) die("es exec: " + r.Error);
        return json::Encode(r).size();
      });

  // ---- InfluxDB ------------------------------------------------------------
  testing::FakeInfluxDB ifx;
  std::vector<std::string> cols, types;
  for (int c = 0; c < 10; ++c) {
    cols.push_back("c" + std::to_string(c));
    types.push_back(c < 5 ? "long" : "string");
  }
  std::vector<std::vector<std::string>> rows;
  for (int r = 0; r < kRows; ++r) {
    std::vector<std::string> row;
    for (int c = 0; c < 10; ++c) row.push_back(cell(r, c));
    rows.push_back(std::move(row));
  }
  const std::string csv = testing::AnnotatedTable(cols, types, rows);
  const std::string flux = "from(bucket: \"bench\") |> range(start: -1h)";
  ifx.AddQuery(flux, csv);
  std::string flux_body;
  {
    Value b;
    b.set("query", Value(flux));
    b.set("type", Value("flux"));
    flux_body = json::Encode(b);
  }
  const std::string ifx_url = "http://127.0.0.1:" + std::to_string(ifx.port()) + "/api/v2/query?org=kelv";
  httpstores::InfluxDB istore(http.get());
  db::ConnReq ireq;
  ireq.Driver = "influxdb";
  ireq.Host = "127.0.0.1";
  ireq.Port = ifx.port();
  ireq.User = "kelv";
  ireq.SQL = flux;
  ireq.Limit = 10000;
  Figures ifxf = measure(runs,
                         {"curl", "-s", "-o", "/dev/null", "-X", "POST", "-H", "Content-Type: application/json", "-H",
                          "Accept: application/csv", "--data", flux_body, ifx_url},
                         [&] {
                           db::ExecResult r = istore.Exec(*ctx, Clock::now(), ireq);
                           if (!r.Error.empty() || r.RowCount != kRows) die("influx exec: " + r.Error);
                           return json::Encode(r).size();
                         });

  // ---- annotated CSV reading -----------------------------------------------
  std::string big;
  for (int i = 0; i < 10; ++i) big += csv;  // 100,000 rows; later tables' annotations read as rows
  std::vector<double> parse_ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    db::ExecResult r = httpstores::parseAnnotatedCSV(big, 0);
    parse_ms.push_back(ms(Clock::now() - t0));
    if (r.RowCount < 10 * kRows) die("csv: too few rows");
  }
  const double parse = median(parse_ms);
  const double mbps = static_cast<double>(big.size()) / 1e6 / (parse / 1e3);

  std::printf("httpstores: 10,000 rows x 10 columns per answer, median of %d runs (%s)\n", runs, pinning.c_str());
  std::printf("elasticsearch: SQL endpoint answer of %zu bytes\n", es_answer);
  report("Exec + JSON of the result", esf);
  std::printf("influxdb: annotated CSV answer of %zu bytes\n", csv.size());
  report("Exec + JSON of the result", ifxf);
  std::printf("annotated CSV reading: %zu bytes in %.2f ms: %.0f MB/s   %s\n", big.size(), parse, mbps,
              mbps >= 100 ? "(target >= 100)" : "(OUT OF TARGET: >= 100)");
  return 0;
}
