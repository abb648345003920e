/*
 * Wraps the router's handler in layers that each get the request, the response writer and the next
 * handler, and either pass the call on or answer it themselves. BuildServiceChain fixes the order:
 * access log, exception recovery, CORS, origin check, Host check on loopback listeners, token
 * check, router. An inner layer's refusal returns through the outer ones, so it is logged with its
 * status. Layers keep only what their closures captured when built; the one cache, the log's time
 * text, is per thread.
 */
#include "server/middleware.h"

#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "core/strings.h"

namespace kelvra::server {

namespace {

// Line and newline share one buffer so they normally leave in a single write; after a short write
// the loop sends the rest.
void writeLine(int fd, std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out += '\n';
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;  // a closed or full log stream never fails a request
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The time of day changes once a second; each thread keeps its last text.
std::string nowText() {
  thread_local time_t last = 0;
  thread_local char text[32] = "";
  time_t t = time(nullptr);
  // Tested with != rather than <, so a clock set backwards refreshes the text too.
  if (t != last) {
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(text, sizeof text, "%Y/%m/%d - %H:%M:%S", &tm);
    last = t;
  }
  return text;
}

// The unit follows the size: 1500 ns prints as "1.500µs", 2500000 ns as "2.500ms".
std::string latencyText(std::chrono::nanoseconds d) {
  char buf[32];
  double ns = static_cast<double>(d.count());
  if (ns < 1e3) {
    snprintf(buf, sizeof buf, "%.0fns", ns);
  } else if (ns < 1e6) {
    snprintf(buf, sizeof buf, "%.3fµs", ns / 1e3);
  } else if (ns < 1e9) {
    snprintf(buf, sizeof buf, "%.3fms", ns / 1e6);
  } else {
    snprintf(buf, sizeof buf, "%.3fs", ns / 1e9);
  }
  return buf;
}

// The peer's IP without the port ("[::1]:5000" gives "::1").
std::string_view clientIP(std::string_view remote) {
  if (!remote.empty() && remote[0] == '[') {
    size_t end = remote.find(']');
    if (end != std::string_view::npos) return remote.substr(1, end - 1);
  }
  size_t colon = remote.rfind(':');
  if (colon != std::string_view::npos && remote.find(':') == colon) return remote.substr(0, colon);
  return remote;
}

std::string_view dropOneTrailingSlash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool isLoopbackIPv4(std::string_view host) {
  std::string h(host);
  in_addr a{};
  if (inet_pton(AF_INET, h.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

bool isLoopbackIPv6(std::string_view host) {
  std::string h(host);
  in6_addr a{};
  if (inet_pton(AF_INET6, h.c_str(), &a) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  // An IPv4-mapped loopback (::ffff:127.0.0.1) is loopback too.
  if (IN6_IS_ADDR_V4MAPPED(&a)) return a.s6_addr[12] == 127;
  return false;
}

}  // namespace

// Wraps from the last layer to the first, so layers[0] ends up outermost: with {A, B}, a request
// runs A, then B, then last. No layers gives last itself.
Handler Chain(std::vector<Middleware> layers, Handler last) {
  Handler next = std::move(last);
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    // The capture empties next before the new closure is assigned to it, so each handler owns
    // everything inside it.
    next = [layer = std::move(*it), inner = std::move(next)](Request& req, ResponseWriter& w) {
      layer(req, w, inner);
    };
  }
  return next;
}

LogSinks DefaultLogSinks() {
  return {[](std::string_view line) { writeLine(1, line); }, [](std::string_view line) { writeLine(2, line); }};
}

Middleware AccessLog(LogSinks sinks) {
  return [sinks = std::move(sinks)](Request& req, ResponseWriter& w, const Handler& next) {
    auto start = std::chrono::steady_clock::now();
    // The line is written by the destructor, after next has returned or thrown, when status and
    // duration are known.
    struct Logger {
      const LogSinks& sinks;
      Request& req;
      ResponseWriter& w;
      std::chrono::steady_clock::time_point start;
      // Runs also when a later layer throws past recovery, so every request
      // gets its line.
      ~Logger() {
        if (!sinks.access) return;
        auto d = std::chrono::steady_clock::now() - start;
        char line[512];
        std::string path = req.path;
        if (!req.query.empty()) path += "?" + req.query;
        snprintf(line, sizeof line, "[KELVRA] %s | %3d | %13s | %15.*s | %-7s \"", nowText().c_str(), w.status(),
                 latencyText(std::chrono::duration_cast<std::chrono::nanoseconds>(d)).c_str(),
                 static_cast<int>(clientIP(req.remote).size()), clientIP(req.remote).data(), req.method.c_str());
        // The path is appended here instead of printed into line, so the 512-byte buffer does not
        // limit its length.
        std::string out = line;
        // Control characters in the path must not forge log lines.
        for (unsigned char c : path) {
          // The bytes are unsigned, so UTF-8 bytes from 0x80 up pass unchanged; a newline becomes
          // \x0a.
          if (c < 0x20 || c == 0x7f) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
          } else {
            out += static_cast<char>(c);
          }
        }
        out += '"';
        sinks.access(out);
      }
    } logger{sinks, req, w, start};
    next(req, w);
  };
}

Middleware Recovery(LogSinks sinks) {
  return [sinks = std::move(sinks)](Request& req, ResponseWriter& w, const Handler& next) {
    std::string what;
    std::exception_ptr caught;
    try {
      next(req, w);
      return;
    } catch (const std::exception& e) {
      what = e.what();
      caught = std::current_exception();
    } catch (...) {
      what = "unknown exception";
      caught = std::current_exception();
    }
    if (sinks.error) {
      sinks.error("[Recovery] " + nowText() + " panic recovered: " + req.method + " " + req.path + ": " + what);
    }
    if (w.Started()) {
      // The head is gone already: the server drops the connection instead of
      // ending the stream normally.
      std::rethrow_exception(caught);
    }
    // Drops the failed answer's body and the headers describing it. CORS headers set further in
    // stay, so an allowed page can still read the 500.
    w.body().clear();
    w.DelHeader("Content-Type");
    w.DelHeader("Content-Disposition");
    w.SetStatus(500);
  };
}

// Compares the whole text, so scheme, host and port must all match.
bool IsAllowedOrigin(std::string_view o) {
  return o == "http://localhost:5174" || o == "http://127.0.0.1:5174" || o == "tauri://localhost" ||
         o == "http://tauri.localhost";
}

Middleware LocalhostCORS() {
  return [](Request& req, ResponseWriter& w, const Handler& next) {
    std::string_view origin = req.Header("Origin");
    if (IsAllowedOrigin(dropOneTrailingSlash(origin))) {
      // Echoes the origin as sent, since the browser compares it with its own; Vary keeps caches
      // from reusing the answer for another origin.
      w.SetHeader("Access-Control-Allow-Origin", origin);
      w.SetHeader("Vary", "Origin");
      w.SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
      w.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS");
    }
    // Preflights carry no Authorization header, so they must end here, before the token check. A
    // foreign origin also gets 204, but without the allow headers.
    if (req.method == "OPTIONS") {
      w.SetStatus(204);
      return;
    }
    next(req, w);
  };
}

// CORS only governs what a browser lets a page read; this refuses the request before its handler
// runs. Requests without an Origin pass, while "Origin: null" gets 403.
Middleware OriginCheck() {
  return [](Request& req, ResponseWriter& w, const Handler& next) {
    if (req.method != "OPTIONS" && StartsWith(req.path, "/api/") && req.HasHeader("Origin") &&
        !IsAllowedOrigin(dropOneTrailingSlash(req.Header("Origin")))) {
      WriteError(w, 403, "不允许的来源");
      return;
    }
    next(req, w);
  };
}

bool IsLoopbackListenHost(std::string_view host) {
  return host == "localhost" || isLoopbackIPv4(host) || isLoopbackIPv6(host);
}

// Takes the header with or without a port: "localhost:8080", "[::1]:8080" and "::1" all pass.
// After a closing bracket only a port may follow.
bool IsLoopbackHostHeader(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name[0] == '[') {
    size_t end = name.find(']');
    if (end == std::string_view::npos) return false;
    std::string_view rest = name.substr(end + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    return isLoopbackIPv6(name.substr(1, end - 1));
  }
  size_t colon = name.find(':');
  if (colon != std::string_view::npos && name.find(':', colon + 1) != std::string_view::npos) {
    return isLoopbackIPv6(name);  // bare IPv6 literal
  }
  if (colon != std::string_view::npos) name = name.substr(0, colon);
  return EqualFoldASCII(name, "localhost") || isLoopbackIPv4(name);
}

Middleware HostCheck() {
  return [](Request& req, ResponseWriter& w, const Handler& next) {
    if (req.HasHeader("Host") && !IsLoopbackHostHeader(req.Header("Host"))) {
      WriteError(w, 403, "不允许的 Host");
      return;
    }
    next(req, w);
  };
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The length is not secret; the content is compared without an early exit.
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from turning the loop into one that stops at the first difference.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

Middleware AuthMiddleware(std::string token) {
  // An empty token leaves want empty, which turns the check off; otherwise the whole header must
  // match, so "abc" needs exactly "Bearer abc".
  return [want = token.empty() ? std::string() : "Bearer " + token](Request& req, ResponseWriter& w,
                                                                    const Handler& next) {
    if (want.empty() || req.path == "/health" || req.path == "/api/health" || !StartsWith(req.path, "/api/")) {
      next(req, w);
      return;
    }
    if (!ConstantTimeEquals(req.Header("Authorization"), want)) {
      WriteError(w, 401, "未授权");
      return;
    }
    next(req, w);
  };
}

// Recovery sits inside the log so that its 500 is what gets logged, and CORS precedes the checks
// so that allowed pages can read a 401.
Handler BuildServiceChain(ChainOptions opts, Handler router_handler) {
  std::vector<Middleware> layers;
  layers.push_back(AccessLog(opts.sinks));
  layers.push_back(Recovery(opts.sinks));
  layers.push_back(LocalhostCORS());
  layers.push_back(OriginCheck());
  if (opts.loopback_listen) layers.push_back(HostCheck());
  layers.push_back(AuthMiddleware(std::move(opts.token)));
  return Chain(std::move(layers), std::move(router_handler));
}

}  // namespace kelvra::server
