/*
 * Holds the route table, picks a handler for a method and path, and registers the service's
 * routes. Patterns without captures go into a hash map per method; the others are split into
 * segments once, at registration, and tried in order. Serve looks for a match first, then for the
 * same path with its trailing slash added or removed, and otherwise answers 404. Registration
 * changes the table without locking, so it has to be finished before threads share the router.
 */
#include "server/router.h"

#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/strings.h"
#include "core/value.h"
#include "server/handlers_ai.h"
#include "server/handlers_aitools.h"
#include "server/handlers_data.h"
#include "server/handlers_db.h"
#include "server/handlers_docs.h"
#include "server/handlers_drivers.h"
#include "server/handlers_redis.h"
#include "server/services.h"

namespace kelvra::server {

namespace {

struct Segment {
  enum class Kind { kLiteral, kParam, kCatchAll } kind;
  std::string text;  // literal text or capture name
};

std::vector<Segment> parsePattern(std::string_view pattern) {
  std::vector<Segment> segs;
  size_t pos = 0;
  while (pos < pattern.size()) {
    // pattern[pos] is '/'
    size_t end = pattern.find('/', pos + 1);
    if (end == std::string_view::npos) end = pattern.size();
    std::string_view piece = pattern.substr(pos + 1, end - pos - 1);
    if (!piece.empty() && piece[0] == ':') {
      segs.push_back({Segment::Kind::kParam, std::string(piece.substr(1))});
    } else if (!piece.empty() && piece[0] == '*') {
      segs.push_back({Segment::Kind::kCatchAll, std::string(piece.substr(1))});
      // A catch-all takes the rest of the path, so whatever the pattern has after it is not looked
      // at.
      break;
    } else {
      segs.push_back({Segment::Kind::kLiteral, std::string(piece)});
    }
    pos = end;
  }
  return segs;
}

// Walks pattern and path together, pos standing on the "/" before the next piece. Captures are
// appended to params as they are found, and each failing exit cuts params back to its starting
// size, so a half-matched route leaves nothing behind for the next one. params may be null when
// the answer alone matters.
bool matchSegments(const std::vector<Segment>& segs, std::string_view path,
                   std::vector<std::pair<std::string, std::string>>* params) {
  size_t pos = 0;
  size_t first_param = params ? params->size() : 0;
  for (const Segment& seg : segs) {
    if (pos >= path.size() || path[pos] != '/') {
      if (params) params->resize(first_param);
      return false;
    }
    if (seg.kind == Segment::Kind::kCatchAll) {
      // Starts at the slash, not after it: "/docs/guide" gives "/guide". "/docs" itself does not
      // get here, as no slash is left for this segment.
      if (params) params->emplace_back(seg.text, std::string(path.substr(pos)));
      return true;
    }
    size_t end = path.find('/', pos + 1);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(pos + 1, end - pos - 1);
    if (seg.kind == Segment::Kind::kLiteral) {
      if (piece != seg.text) {
        if (params) params->resize(first_param);
        return false;
      }
    } else {
      if (piece.empty()) {
        if (params) params->resize(first_param);
        return false;
      }
      if (params) params->emplace_back(seg.text, std::string(piece));
    }
    pos = end;
  }
  // Path left over means no match: "/x/:id" takes "a" from "/x/a/b" and stops before "/b".
  if (pos != path.size()) {
    if (params) params->resize(first_param);
    return false;
  }
  return true;
}

bool isDynamic(std::string_view pattern) {
  return pattern.find(':') != std::string_view::npos || pattern.find('*') != std::string_view::npos;
}

// Percent-encodes what may not stand in a URL path as it is.
std::string escapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  // Unsigned, so that bytes from 0x80 up give an index of 8 to 15 in the shift below and not a
  // negative one. A blank, 0x20, becomes %20.
  for (unsigned char c : p) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-._~/:@!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

struct Router::Table {
  struct Dynamic {
    std::vector<Segment> segs;
    const Handler* handler;
  };
  struct PerMethod {
    std::unordered_map<std::string, const Handler*> literal;
    std::vector<Dynamic> dynamic;
    std::vector<std::string> patterns;  // dynamic patterns already registered
  };
  // The transparent comparator lets find() take a string_view without building a string.
  std::map<std::string, PerMethod, std::less<>> methods;
  std::deque<Handler> handlers;  // stable addresses
};

Router::Router() : table_(std::make_unique<Table>()) {}
// Defined here because destroying the unique_ptr needs the complete Table, which the header only
// declares.
Router::~Router() = default;

void Router::Handle(std::string_view method, std::string_view pattern, Handler h) {
  auto it = table_->methods.find(method);
  if (it == table_->methods.end()) it = table_->methods.emplace(std::string(method), Table::PerMethod{}).first;
  Table::PerMethod& pm = it->second;
  std::string pat(pattern);
  if (isDynamic(pattern)) {
    for (const auto& p : pm.patterns) {
      // Returns before anything is stored, so a repeated pattern changes neither the handler nor
      // routes().
      if (p == pat) return;
    }
    table_->handlers.push_back(std::move(h));
    pm.patterns.push_back(pat);
    // The handler is pushed first, since the entry keeps its address; a deque does not move its
    // elements when it grows at the end.
    pm.dynamic.push_back({parsePattern(pattern), &table_->handlers.back()});
  } else {
    if (pm.literal.count(pat)) return;
    table_->handlers.push_back(std::move(h));
    pm.literal.emplace(pat, &table_->handlers.back());
  }
  routes_.push_back({std::string(method), std::move(pat)});
}

const Handler* Router::Match(std::string_view method, std::string_view path,
                             std::vector<std::pair<std::string, std::string>>* params) const {
  auto it = table_->methods.find(method);
  if (it == table_->methods.end()) return nullptr;
  const Table::PerMethod& pm = it->second;
  if (!pm.literal.empty()) {
    auto lit = pm.literal.find(std::string(path));
    if (lit != pm.literal.end()) return lit->second;
  }
  // The first pattern that fits wins, so a broad one registered early hides a narrower one after
  // it.
  for (const auto& d : pm.dynamic) {
    if (matchSegments(d.segs, path, params)) return d.handler;
  }
  return nullptr;
}

void Router::Serve(Request& req, ResponseWriter& w) const {
  if (const Handler* h = Match(req.method, req.path, &req.params)) {
    (*h)(req, w);
    return;
  }
  // "/" is left out, because without its slash there would be no path to look up.
  if (req.path.size() > 1 && req.method != "CONNECT") {
    std::string alt = req.path.back() == '/' ? req.path.substr(0, req.path.size() - 1) : req.path + "/";
    // Asks only whether the route exists, so no captures are collected.
    if (Match(req.method, alt, nullptr)) {
      // alt may hold blanks or other bytes that cannot stand in a header's URL, so it is encoded
      // again; the query is appended as it came.
      std::string location = escapePath(alt);
      if (!req.query.empty()) location += "?" + req.query;
      // Clients may repeat a POST as a GET after a 301; 307 makes them keep the method and body.
      int code = req.method == "GET" ? 301 : 307;
      w.SetStatus(code);
      w.SetHeader("Location", location);
      if (req.method == "GET" || req.method == "HEAD") {
        w.SetHeader("Content-Type", "text/html; charset=utf-8");
      }
      if (req.method == "GET") {
        // The location holds the client's own path and query, so it is escaped before going into
        // the markup.
        w.body() = "<a href=\"" + EscapeHTML(location) + "\">Moved Permanently</a>.\n\n";
      }
      return;
    }
  }
  w.SetStatus(404);
  w.SetHeader("Content-Type", "text/plain");
  w.body() = "404 page not found";
}

void RegisterHealthRoutes(Router& r, const Services& s) {
  // Captures the services by reference: they must outlive the router, and the version is read at
  // each request.
  auto health = [&s](Request&, ResponseWriter& w) {
    Value v(Value::Object{});
    v.set("ok", true);
    v.set("service", "kelvra");
    v.set("version", s.version);
    WriteValue(w, 200, v);
  };
  r.GET("/health", health);
  r.GET("/api/health", health);
}

// The order counts where patterns with captures overlap or a pattern is repeated, as the earlier
// registration wins.
void RegisterRoutes(Router& r, const Services& s) {
  RegisterHealthRoutes(r, s);
  RegisterDocsRoutes(r, s);
  RegisterSiteRoutes(r, s);
  RegisterDBRoutes(r, s);
  RegisterDataRoutes(r, s);
  RegisterRedisRoutes(r, s);
  RegisterDriverRoutes(r, s);
  RegisterDumpRoute(r, s);
  RegisterConnectionStoreRoutes(r, s);
  RegisterMCPRoutes(r, s);
  RegisterAIRoutes(r, s);
}

}  // namespace kelvra::server
