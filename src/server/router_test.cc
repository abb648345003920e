/*
 * Runs requests through a Router in memory and compares status, body and Location. The handlers
 * answer with their own name and the captures they received, so a body shows both which route was
 * chosen and what it captured. The fixture's small table mixes literal, parameter and catch-all
 * routes; the last test registers the real service routes and asks for the health answer.
 */
#include "server/router.h"

#include <string>

#include "gtest/gtest.h"
#include "server/services.h"
#include "testing/fake_writer.h"

namespace kelvra::server {
namespace {

using kelvra::testing::FakeWriter;

Handler named(std::string name) {
  return [name](Request& req, ResponseWriter& w) {
    std::string out = name;
    // Appends the captures in path order, so a match on ":id" with abc reads "get id=abc".
    for (const auto& [k, v] : req.params) out += " " + k + "=" + v;
    w.body() = out;
  };
}

struct Served {
  int status;
  std::string body;
  std::string location;
};

// A status of 200 in these tests comes from the writer's default, since the named handlers set
// none.
Served serve(const Router& r, std::string method, std::string path, std::string query = "") {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.query = std::move(query);
  FakeWriter w;
  r.Serve(req, w);
  return {w.status(), w.body(), std::string(w.GetHeader("Location"))};
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r_.GET("/health", named("health"));
    r_.GET("/docs", named("docs"));
    r_.GET("/docs/*path", named("docs-page"));
    r_.GET("/", named("home"));
    r_.POST("/api/db/exec", named("exec"));
    r_.GET("/api/ai/sessions", named("list"));
    r_.GET("/api/ai/sessions/:id", named("get"));
    r_.DELETE("/api/ai/sessions/:id", named("delete"));
    r_.POST("/api/ai/sessions/:id/continue", named("continue"));
    r_.GET("/site/assets/*file", named("asset"));
  }
  Router r_;
};

TEST_F(RouterTest, Matches) {
  const struct {
    const char* method;
    const char* path;
    const char* body;
  } kCases[] = {
      {"GET", "/health", "health"},
      {"GET", "/", "home"},
      {"GET", "/docs", "docs"},
      {"GET", "/docs/", "docs-page path=/"},
      {"GET", "/docs/guide/intro", "docs-page path=/guide/intro"},
      {"GET", "/api/ai/sessions", "list"},
      {"GET", "/api/ai/sessions/abc", "get id=abc"},
      {"DELETE", "/api/ai/sessions/abc", "delete id=abc"},
      {"POST", "/api/ai/sessions/a b/continue", "continue id=a b"},
      {"GET", "/site/assets/css/site.css", "asset file=/css/site.css"},
  };
  for (const auto& c : kCases) {
    Served s = serve(r_, c.method, c.path);
    EXPECT_EQ(s.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(s.body, c.body) << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, UnknownPathsAndWrongMethodsAre404) {
  // Covers an unknown path, known paths under another method, and a path with one segment too
  // many. HEAD /health is among them: a GET route does not answer HEAD.
  for (auto [m, p] : {std::pair{"GET", "/nope"}, {"GET", "/api/db/exec"}, {"PUT", "/health"},
                      {"POST", "/api/ai/sessions/x"}, {"GET", "/api/ai/sessions/a/b"}, {"HEAD", "/health"},
                      {"GET", "/api/ai/sessions/x/continue"}}) {
    Served s = serve(r_, m, p);
    EXPECT_EQ(s.status, 404) << m << " " << p;
    EXPECT_EQ(s.body, "404 page not found") << m << " " << p;
  }
}

TEST_F(RouterTest, TrailingSlashRedirects) {
  Served get = serve(r_, "GET", "/health/", "a=1");
  EXPECT_EQ(get.status, 301);
  // The query has to survive the redirect, or the client would repeat the request without it.
  EXPECT_EQ(get.location, "/health?a=1");
  Served post = serve(r_, "POST", "/api/db/exec/");
  EXPECT_EQ(post.status, 307);
  EXPECT_EQ(post.location, "/api/db/exec");
  // The short HTML body is written for GET alone.
  EXPECT_EQ(post.body, "");
  // The other way round: a catch-all route asked without its slash.
  Served assets = serve(r_, "GET", "/site/assets");
  EXPECT_EQ(assets.status, 301);
  EXPECT_EQ(assets.location, "/site/assets/");
  // The slash rule holds for captures too: ":id" does not match the empty piece after "x/", but
  // the path without the slash fits.
  Served param = serve(r_, "GET", "/api/ai/sessions/x/");
  EXPECT_EQ(param.status, 301);
  EXPECT_EQ(param.location, "/api/ai/sessions/x");
  // Only a route of the same method counts.
  EXPECT_EQ(serve(r_, "PUT", "/api/db/exec/").status, 404);
}

TEST_F(RouterTest, LiteralBeatsParameterAndOrderIsKept) {
  // Registered after "/api/ai/sessions/:id", which also fits this path. It still wins, because
  // literal routes are looked up before the patterns.
  r_.GET("/api/ai/sessions/new", named("new"));
  EXPECT_EQ(serve(r_, "GET", "/api/ai/sessions/new").body, "new");
  ASSERT_GE(r_.routes().size(), 3u);
  EXPECT_EQ(r_.routes()[0].pattern, "/health");
  EXPECT_EQ(r_.routes()[2].pattern, "/docs/*path");
  EXPECT_EQ(r_.routes().back().pattern, "/api/ai/sessions/new");
}

TEST(HealthRoutes, ReportVersion) {
  // Declared before the router, so it is destroyed after it; the health handler keeps a reference
  // to it.
  Services s;
  s.version = "0.1.0";
  Router r;
  // Goes through the full registration and not just the health routes, so the test also shows that
  // no other route takes these two paths.
  RegisterRoutes(r, s);
  for (const char* p : {"/health", "/api/health"}) {
    Request req;
    req.method = "GET";
    req.path = p;
    FakeWriter w;
    r.Serve(req, w);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.GetHeader("Content-Type"), "application/json; charset=utf-8");
    // The whole text is compared, which fixes the order of the keys as well as their values.
    EXPECT_EQ(w.body(), R"({"ok":true,"service":"kelvra","version":"0.1.0"})");
  }
}

}  // namespace
}  // namespace kelvra::server
