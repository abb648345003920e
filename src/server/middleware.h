#pragma once

// The middleware chain every request passes, in this order: access log,
// recovery, the local cross-origin policy, the origin and host checks, the
// token check; then the router (which answers unknown routes itself).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"

namespace kelvra::server {

// A layer runs around the rest of the chain; it calls `next` to continue or
// answers itself to stop.
using Middleware = std::function<void(Request&, ResponseWriter&, const Handler& next)>;

// Wraps `last` in `layers`, the first layer outermost.
Handler Chain(std::vector<Middleware> layers, Handler last);

// Where the access log and the recovery layer write; the defaults write whole
// lines to standard output and standard error.
struct LogSinks {
  std::function<void(std::string_view line)> access;  // line without "\n"
  std::function<void(std::string_view line)> error;   // line without "\n"
};
LogSinks DefaultLogSinks();

// One line per request: time, status, latency, client address, method, path.
Middleware AccessLog(LogSinks sinks);
// An exception escaping a later layer is logged and answered with 500 and an
// empty body; when the answer has already started, the exchange is aborted
// (the connection is dropped, so a download cannot look complete).
Middleware Recovery(LogSinks sinks);
// The four origins the front end is served from (exact, case-sensitive).
bool IsAllowedOrigin(std::string_view origin_without_trailing_slash);
// Echoes an allowed Origin with the CORS headers; answers OPTIONS with 204.
Middleware LocalhostCORS();
// Refuses with 403 every non-OPTIONS request under /api/ whose Origin is
// present and not one of the allowed origins: a web page must not drive the
// API through the browser (the body binder ignores the Content-Type).
Middleware OriginCheck();
// Whether a listen host is a loopback literal or "localhost".
bool IsLoopbackListenHost(std::string_view host);
// Whether a Host header value (with or without port) names a loopback address
// or localhost.
bool IsLoopbackHostHeader(std::string_view host);
// Refuses with 403 a request whose Host header names neither a loopback
// address nor localhost (DNS rebinding). Install only while listening on a
// loopback address.
Middleware HostCheck();
// With a non-empty token, every path under /api/ except /api/health needs
// "Authorization: Bearer <token>" exactly; otherwise 401 {"error": "未授权"}.
// An empty token lets every request pass.
Middleware AuthMiddleware(std::string token);
// Byte-for-byte comparison whose time does not depend on where the texts differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// The whole chain for the service around `router_handler`.
struct ChainOptions {
  std::string token;           // empty: no token check
  bool loopback_listen = true; // install the Host check
  LogSinks sinks;
};
Handler BuildServiceChain(ChainOptions opts, Handler router_handler);

}  // namespace kelvra::server
