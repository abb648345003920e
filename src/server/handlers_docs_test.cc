/*
 * Sends GET requests for docs and site pages through the full route table into a FakeWriter, with
 * no server involved. The two handlers are built once for the suite and shared, while the services
 * and the router are new for each test. The checks cover the registration order, the answers to a
 * table of paths, and the absence of the routes when no handler is set.
 */
#include "server/handlers_docs.h"

#include <string>

#include "docs/docs.h"
#include "gtest/gtest.h"
#include "server/router.h"
#include "server/services.h"
#include "site/site.h"
#include "testing/fake_writer.h"

namespace kelvra::server {
namespace {

using kelvra::testing::FakeWriter;

class DocsRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = docs::Handler::New(docs::Files());
    ASSERT_TRUE(d.ok()) << d.status().message();
    // Ownership passes from the result to a plain static pointer, which TearDownTestSuite deletes;
    // the fixture's services only borrow it.
    docs_ = std::move(d.value()).release();
    auto s = site::Handler::New(site::Files());
    ASSERT_TRUE(s.ok()) << s.status().message();
    site_ = std::move(s.value()).release();
  }
  static void TearDownTestSuite() {
    delete docs_;
    delete site_;
  }
  void SetUp() override {
    services_.docs = docs_;
    services_.site = site_;
    // Routes are registered only for handlers already set, so both pointers must be assigned
    // first.
    RegisterRoutes(router_, services_);
  }
  FakeWriter get(std::string path) {
    Request req;
    req.method = "GET";
    req.path = std::move(path);
    FakeWriter w;
    router_.Serve(req, w);
    return w;
  }

  static docs::Handler* docs_;
  static site::Handler* site_;
  Services services_;
  Router router_;
};
docs::Handler* DocsRoutes::docs_ = nullptr;
site::Handler* DocsRoutes::site_ = nullptr;

TEST_F(DocsRoutes, RegisteredAfterHealthBeforeTheAPI) {
  std::vector<std::string> got;
  for (const auto& r : router_.routes()) got.push_back(r.method + " " + r.pattern);
  const std::vector<std::string> want = {"GET /health", "GET /api/health", "GET /docs",       "GET /docs/*path",
                                         "GET /",       "GET /home",       "GET /index.html", "GET /site/assets/*file"};
  // Has to be fatal: with fewer than eight routes, the range below would run past the end. Routes
  // after the eighth are not compared.
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + want.size()), want);
}

TEST_F(DocsRoutes, Answers) {
  // The handlers treat ".." differently: /docs/assets/../template.html is a 404 and
  // /site/assets/../template.html a 400, while /docs/assets/a..b.css is a 400 although it names no
  // parent directory.
  const struct {
    const char* path;
    int status;
    // An empty location or type expects the header lookup to return empty text.
    const char* location;
    const char* type;
  } kCases[] = {
      {"/docs", 302, "/docs/intro", ""},
      {"/docs/", 302, "/docs/intro", ""},
      {"/docs//", 302, "/docs/intro", ""},
      {"/docs/security", 200, "", "text/html; charset=utf-8"},
      {"/docs/mcp/anything", 200, "", "text/html; charset=utf-8"},
      {"/docs/nope", 404, "", "text/html; charset=utf-8"},
      {"/docs/search-data.json", 200, "", "application/json; charset=utf-8"},
      {"/docs/assets/docs.css", 200, "", "text/css; charset=utf-8"},
      {"/docs/assets/a..b.css", 400, "", ""},
      {"/docs/assets/../template.html", 404, "", ""},
      {"/", 200, "", "text/html; charset=utf-8"},
      {"/home", 200, "", "text/html; charset=utf-8"},
      {"/index.html", 200, "", "text/html; charset=utf-8"},
      {"/home/", 301, "/home", "text/html; charset=utf-8"},
      {"/site/assets/site.css", 200, "", "text/css; charset=utf-8"},
      {"/site/assets/../template.html", 400, "", ""},
      {"/site/assets/x.png", 404, "", ""},
  };
  for (const auto& c : kCases) {
    FakeWriter w = get(c.path);
    EXPECT_EQ(w.status(), c.status) << c.path;
    EXPECT_EQ(w.GetHeader("Location"), c.location) << c.path;
    EXPECT_EQ(w.GetHeader("Content-Type"), c.type) << c.path;
  }
  FakeWriter root = get("/");
  EXPECT_EQ(root.GetHeader("Cache-Control"), "no-cache");
  EXPECT_EQ(get("/home").body(), root.body());
  EXPECT_EQ(get("/index.html").body(), root.body());
  EXPECT_EQ(get("/site/assets/site.css").GetHeader("Cache-Control"), "public, max-age=3600");
  EXPECT_NE(get("/docs/nope").body().find("返回文档首页"), std::string::npos);
}

TEST(DocsRoutesUnset, NotRegisteredWithoutHandlers) {
  Router r;
  Services s;
  RegisterRoutes(r, s);
  for (const auto& route : r.routes()) {
    // With position 0, rfind can match only at the start, so a result of 0 means that the pattern
    // begins with /docs.
    EXPECT_NE(route.pattern.rfind("/docs", 0), 0u) << route.pattern;
    EXPECT_NE(route.pattern, "/");
  }
}

}  // namespace
}  // namespace kelvra::server
