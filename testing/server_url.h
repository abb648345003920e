#pragma once

// A real server named by a connection URL in an environment variable, for
// integration tests against servers that the tests cannot start themselves:
// scheme://user:password@host:port/path?key=value&... (user, password, path
// and values percent-decoded). Header only, for tests that link the db
// libraries (kelvra_testing does not).

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "core/strings.h"
#include "db/types.h"

namespace kelvra::testing {

struct ServerURL {
  std::string scheme, user, password, host, path;
  int64_t port = 0;
  std::map<std::string, std::string> query;
};

inline std::string PercentDecode(const std::string& s, bool plus_as_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The URL in the variable `env`, or nullopt when it is unset, empty or not a URL.
inline std::optional<ServerURL> ServerURLFromEnv(const char* env) {
  const char* v = std::getenv(env);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::string s(v);
  ServerURL u;
  size_t p = s.find("://");
  if (p == std::string::npos) return std::nullopt;
  u.scheme = s.substr(0, p);
  s = s.substr(p + 3);
  if (size_t q = s.find('?'); q != std::string::npos) {
    for (const auto& kv : Split(s.substr(q + 1), "&")) {
      size_t eq = kv.find('=');
      if (eq == std::string::npos) continue;
      u.query[PercentDecode(kv.substr(0, eq), true)] = PercentDecode(kv.substr(eq + 1), true);
    }
    s = s.substr(0, q);
  }
  if (size_t slash = s.find('/'); slash != std::string::npos) {
    u.path = PercentDecode(s.substr(slash + 1), false);
    s = s.substr(0, slash);
  }
  if (size_t at = s.rfind('@'); at != std::string::npos) {
    std::string info = s.substr(0, at);
    s = s.substr(at + 1);
    size_t colon = info.find(':');
    u.user = PercentDecode(info.substr(0, colon), false);
    if (colon != std::string::npos) u.password = PercentDecode(info.substr(colon + 1), false);
  }
  if (size_t colon = s.rfind(':'); colon != std::string::npos && s.find(']') == std::string::npos) {
    u.port = std::atoll(s.substr(colon + 1).c_str());
    s = s.substr(0, colon);
  }
  u.host = s;
  return u;
}

}  // namespace kelvra::testing
