// CPU pinning for benchmarks that compare the service with a baseline run in
// the benchmark's own process. On a shared virtual machine the cores do not
// run at the same speed (a core whose sibling is busy runs at half speed, and
// a sleeping core takes tens of microseconds to wake), so the two sides are
// kept on the same cores: the benchmark pins itself before it starts the
// service, which inherits the mask.
//
// BENCH_CPUS=all leaves the mask alone; BENCH_CPUS=N,M pins to those cores;
// by default the benchmark pins to the core it runs on.
#pragma once

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bench {

// Returns a description of the mask for the report.
inline std::string PinCpus() {
  const char* env = std::getenv("BENCH_CPUS");
  if (env != nullptr && std::strcmp(env, "all") == 0) return "not pinned";
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string list;
  if (env != nullptr && *env != '\0') {
    list = env;
    const char* p = env;
    while (*p != '\0') {
      char* end = nullptr;
      long cpu = std::strtol(p, &end, 10);
      if (end == p || cpu < 0 || cpu >= CPU_SETSIZE) {
        std::fprintf(stderr, "BENCH_CPUS: expected all or a list of core numbers, got %s\n", env);
        std::exit(2);
      }
      CPU_SET(static_cast<int>(cpu), &set);
      p = *end == ',' ? end + 1 : end;
    }
  } else {
    int cpu = sched_getcpu();
    if (cpu < 0) return "not pinned";
    CPU_SET(cpu, &set);
    list = std::to_string(cpu);
  }
  if (sched_setaffinity(0, sizeof set, &set) != 0) return "not pinned (sched_setaffinity failed)";
  return "pinned to core " + list + " with the service";
}

}  // namespace bench
