// The dangerous-statement guard's cost, the driver's server reading (every
// way its settings allow, on top of the neutral reading) against the neutral
// reading alone, measured in the same run:
//  1. a script of 10,000 statements, about 1 MB (queries with literals and
//     comments, updates, inserts, CTEs);
//  2. one statement of about 10 KB.
// Runs alternate (neutral, sound, neutral, ...) and each ratio is the median
// of the ratios of one round, so a machine that speeds up or slows down
// during the run favours neither side. Target: at most 2x.
// Usage: bench_guard; BENCH_RUNS: rounds (default 15); BENCH_CPUS: see pin.h.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/pin.h"
#include "db/danger.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string script() {
  // Each at most 98 bytes with the numbers filled in, padded to 100 with ";\n".
  static const char* kShapes[] = {
      "SELECT id, 'it''s %d' AS label FROM users WHERE id = %d AND note <> 'x;y' -- look up\n",
      "UPDATE orders SET status = 'shipped', note = \"n%d\" WHERE id = %d /* batch */\n",
      "INSERT INTO events (kind, payload) VALUES ('click', '{\"n\": %d}'), ('view', '%d')\n",
      "WITH r AS (SELECT * FROM logs WHERE ts > %d) SELECT count(*) FROM r WHERE lv = %d\n",
      "DELETE FROM sessions WHERE expires < %d AND uid IN (SELECT id FROM u WHERE x = %d)\n",
  };
  std::string out;
  out.reserve(1 << 20);
  char buf[256];
  for (int i = 0; i < 10000; i++) {
    std::snprintf(buf, sizeof buf, kShapes[i % 5], i, i * 7);
    out += buf;
    out.pop_back();
    while (out.size() % 100 != 98) out.push_back(' ');
    out += ";\n";
  }
  return out;
}

std::string oneStatement() {
  std::string out = "SELECT t.id";
  for (int i = 0; out.size() < 10000; i++) {
    out += ", CASE WHEN t.c" + std::to_string(i) + " > " + std::to_string(i) + " THEN 'big; \"" + std::to_string(i) +
           "\"' ELSE (SELECT max(v) FROM u WHERE u.k = t.c" + std::to_string(i) + ") END AS a" + std::to_string(i) +
           " /* col */\n";
  }
  out += " FROM t WHERE t.id > 0";
  return out;
}

template <typename F>
double timeMs(F&& f, int reps) {
  auto t0 = Clock::now();
  size_t sink = 0;
  for (int i = 0; i < reps; i++) sink += f().size();
  auto t1 = Clock::now();
  if (sink == SIZE_MAX) std::printf("-");
  return std::chrono::duration<double, std::milli>(t1 - t0).count() / reps;
}

void compare(const char* what, const std::string& sql, int reps, int rounds) {
  const char* drivers[] = {"mysql", "postgres", "sqlite", "sqlserver", "oracle", ""};
  std::printf("%s (%zu bytes):\n", what, sql.size());
  for (const char* d : drivers) {
    std::vector<double> neutral, sound, ratio;
    for (int r = 0; r < rounds; r++) {
      double n = timeMs([&] { return kelvra::db::checkDangerousNeutral(sql); }, reps);
      double s = timeMs([&] { return kelvra::db::CheckDangerousSQL(d, sql); }, reps);
      neutral.push_back(n);
      sound.push_back(s);
      ratio.push_back(s / n);
    }
    std::printf("  %-10s neutral %8.3f ms   sound %8.3f ms   ratio %.2fx%s\n", *d ? d : "(unknown)", median(neutral),
                median(sound), median(ratio), *d ? "" : "  (every family's reading)");
  }
}

}  // namespace

int main() {
  std::printf("guard benchmark, %s; target: sound <= 2.00x neutral for the five families\n", bench::PinCpus().c_str());
  const char* env = std::getenv("BENCH_RUNS");
  int rounds = env ? std::max(3, std::atoi(env)) : 15;
  compare("script of 10,000 statements", script(), 2, rounds);
  compare("one statement", oneStatement(), 200, rounds);
  return 0;
}
