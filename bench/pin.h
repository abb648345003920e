// CPU pinning for benchmarks that compare the service with a baseline run in
// the benchmark's own process. On a shared virtual machine the cores do not
// run at the same speed (a core whose sibling is busy runs at half speed, and
// a sleeping core takes tens of microseconds to wake), so the two sides are
// kept on the same cores: the benchmark pins itself before it starts the
// service, which inherits the mask. Database servers that both sides talk to
// go on a core of their own (see PinApart), so that they work alongside the
// client as they would on a user's machine.
//
// BENCH_CPUS=all leaves the mask alone; BENCH_CPUS=N[,M] names the core of
// the benchmark and the service (N) and that of the database servers (M); by
// default the benchmark stays on the core it runs on and the servers take
// the next one it may use.
#pragma once

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

inline bool PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// The cores for the benchmark with the service and for the database servers;
// empty when nothing is to be pinned.
inline std::vector<int> PlannedCpus() {
  const char* env = std::getenv("BENCH_CPUS");
  if (env != nullptr && std::strcmp(env, "all") == 0) return {};
  std::vector<int> out;
  if (env != nullptr && *env != '\0') {
    const char* p = env;
    while (*p != '\0') {
      char* end = nullptr;
      long cpu = std::strtol(p, &end, 10);
      if (end == p || cpu < 0 || cpu >= CPU_SETSIZE) {
        std::fprintf(stderr, "BENCH_CPUS: expected all or one or two core numbers, got %s\n", env);
        std::exit(2);
      }
      out.push_back(static_cast<int>(cpu));
      p = *end == ',' ? end + 1 : end;
    }
  } else {
    cpu_set_t allowed;
    int self = sched_getcpu();
    if (self < 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
    out.push_back(self);
    for (int i = 1; i < CPU_SETSIZE; ++i) {
      int cpu = (self + i) % CPU_SETSIZE;
      if (CPU_ISSET(cpu, &allowed)) {
        out.push_back(cpu);
        break;
      }
    }
  }
  if (out.size() == 1) out.push_back(out[0]);
  return out;
}

// Pins the benchmark (and what it starts later) to its core; returns a
// description of the mask for the report.
inline std::string PinCpus() {
  std::vector<int> cpus = PlannedCpus();
  if (cpus.empty()) return "not pinned";
  if (!PinTo(cpus[0])) return "not pinned (sched_setaffinity failed)";
  return "pinned to core " + std::to_string(cpus[0]) + " with the service";
}

// Database servers are started between the two calls: Begin pins to their
// core, End to the benchmark's own.
class PinApart {
 public:
  PinApart() : cpus_(PlannedCpus()) {
    if (!cpus_.empty()) PinTo(cpus_[1]);
  }
  std::string End() {
    if (cpus_.empty()) return "not pinned";
    if (!PinTo(cpus_[0])) return "not pinned (sched_setaffinity failed)";
    return "benchmark and service on core " + std::to_string(cpus_[0]) + ", database servers on core " +
           std::to_string(cpus_[1]);
  }

 private:
  std::vector<int> cpus_;
};

}  // namespace bench
