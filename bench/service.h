// The running binary as the benchmarks that drive it over HTTP start it,
// and what they read from its answers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/kelvra_server.h"

namespace bench {

// Starts `binary` on a free loopback port; false (with the reason printed)
// when it does not come up.
inline bool StartService(kelvra::testing::KelvraServer& srv, const char* binary) {
  kelvra::testing::KelvraOptions opts;
  opts.binary = binary;
  if (srv.Start({}, opts)) return true;
  std::fprintf(stderr, "kelvra did not start: %s\n", srv.error().c_str());
  return false;
}

// BENCH_SERVER_LOG=FILE keeps what the service wrote (its access log, with
// the time each request took inside it).
inline void SaveServerLog(const kelvra::testing::KelvraServer& srv) {
  const char* log = std::getenv("BENCH_SERVER_LOG");
  if (log == nullptr) return;
  if (FILE* f = std::fopen(log, "w")) {
    std::string text = srv.Stdout() + srv.Stderr();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

// The session id of an open answer; empty when there is none.
inline std::string SessionIdOf(const std::string& body) {
  const std::string needle = "\"sessionId\":\"";
  size_t p = body.find(needle);
  if (p == std::string::npos) return "";
  p += needle.size();
  return body.substr(p, body.find('"', p) - p);
}

}  // namespace bench
