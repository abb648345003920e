#pragma once

// The route table: method + path patterns to handlers.
//
// Patterns are "/"-separated. A segment ":name" captures one non-empty path
// segment; a last segment "*name" captures the rest of the path including its
// leading "/" (so "/docs/*path" matches "/docs/" with path "/"). Literal
// routes win over parameter routes; otherwise routes are tried in
// registration order.
//
// A request whose path matches no route of its method answers 404 with the
// plain-text body "404 page not found" (also when the path exists for another
// method). A path that differs from a route of its method only by a trailing
// "/" is redirected to that route: 301 for GET, 307 for other methods.
//
// Build the router once at start-up, then share it read-only between threads.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"

namespace kelvra::server {

struct Services;

class Router {
 public:
  struct Route {
    std::string method;
    std::string pattern;
  };

  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers a route. Registering the same method and pattern twice keeps
  // the first handler.
  void Handle(std::string_view method, std::string_view pattern, Handler h);
  void GET(std::string_view pattern, Handler h) { Handle("GET", pattern, std::move(h)); }
  void POST(std::string_view pattern, Handler h) { Handle("POST", pattern, std::move(h)); }
  void PUT(std::string_view pattern, Handler h) { Handle("PUT", pattern, std::move(h)); }
  void DELETE(std::string_view pattern, Handler h) { Handle("DELETE", pattern, std::move(h)); }

  // Finds the route for req.method and req.path, fills req.params and runs
  // its handler; otherwise answers the redirect or the 404.
  void Serve(Request& req, ResponseWriter& w) const;

  // The handler that would serve this method and path (params filled), or
  // nullptr.
  const Handler* Match(std::string_view method, std::string_view path,
                       std::vector<std::pair<std::string, std::string>>* params) const;

  // Every route in registration order.
  const std::vector<Route>& routes() const { return routes_; }

 private:
  struct Table;
  std::vector<Route> routes_;
  std::unique_ptr<Table> table_;
};

// The route table of the service: the health routes, then each subsystem's
// routes in the documented order.
void RegisterRoutes(Router& r, const Services& s);

// GET /health and GET /api/health.
void RegisterHealthRoutes(Router& r, const Services& s);

}  // namespace kelvra::server
