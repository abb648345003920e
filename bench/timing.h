// Timing helpers the benchmarks share.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds one call of fn takes.
inline double timeMs(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Medians of each side, of the per-pair ratios and of the per-pair
// differences of alternating runs, in milliseconds.
struct Paired {
  double ours = 0, base = 0, ratio = 0, diff = 0;
};

// `ours` runs once, then each of `bases` once, `runs` times over, after
// `warmup` such rounds left untimed; a nonzero `pause` is slept before each
// timed run. One result per baseline.
inline std::vector<Paired> pairedEach(int runs, const std::function<void()>& ours,
                                      const std::vector<std::function<void()>>& bases, int warmup = 1,
                                      std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  for (int i = 0; i < warmup; ++i) {
    ours();
    for (const auto& b : bases) b();
  }
  auto timed = [&](const std::function<void()>& fn) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    return timeMs(fn);
  };
  std::vector<double> o;
  std::vector<std::vector<double>> b(bases.size()), r(bases.size()), d(bases.size());
  for (int i = 0; i < runs; ++i) {
    const double t = timed(ours);
    o.push_back(t);
    for (size_t j = 0; j < bases.size(); ++j) {
      const double tb = timed(bases[j]);
      b[j].push_back(tb);
      r[j].push_back(t / tb);
      d[j].push_back(t - tb);
    }
  }
  std::vector<Paired> out;
  for (size_t j = 0; j < bases.size(); ++j) out.push_back({median(o), median(b[j]), median(r[j]), median(d[j])});
  return out;
}

// The same against one baseline.
inline Paired paired(int runs, const std::function<void()>& ours, const std::function<void()>& base, int warmup = 1,
                     std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  return pairedEach(runs, ours, {base}, warmup, pause)[0];
}

// One line: "<what> kelvra T ms   <base_name> T ms   ratio R", and with a
// target above 0 whether the ratio is within it.
inline void report(const std::string& what, const char* base_name, const Paired& p, double target) {
  std::printf("%-52s kelvra %8.3f ms   %s %8.3f ms   ratio %5.2f", what.c_str(), p.ours, base_name, p.base, p.ratio);
  if (target > 0) std::printf("  %s", p.ratio <= target ? "(within target)" : "(OUT OF TARGET)");
  std::printf("\n");
}

}  // namespace bench
