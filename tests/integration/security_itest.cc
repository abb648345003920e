// What a page on another site, a rebound host name, a client without the
// token or a crafted path can reach through the running binary: origins and
// Host names near the allowed ones, spellings of a protected path that might
// route past the token check, encoded traversal on the documentation and
// site assets and on AI session ids, and bodies too large to take.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/http_client.h"
#include "testing/kelvra_server.h"
#include "testing/process.h"

namespace kelvra::testing {
namespace {

class Security : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new KelvraServer();
    if (!srv_->Start({{"KELVRA_TOKEN", "s3cret-token"}})) down_ = "kelvra did not start: " + srv_->error();
  }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
  }
  void SetUp() override {
    if (!down_.empty()) FAIL() << down_;
  }
  static HttpResponse Raw(const std::string& request) {
    HttpClient c(srv_->port());
    if (!c.SendRaw(request)) return {};
    return c.ReadResponse();
  }
  static std::string port() { return std::to_string(srv_->port()); }
  static inline KelvraServer* srv_ = nullptr;
  static inline std::string down_;
};

const Headers kAuth = {{"Authorization", "Bearer s3cret-token"}};

// The saved connections (a GET a foreign page could read) and a statement
// (a POST it could send) are refused to every origin but the four exact ones,
// also with the token, which a page can get from nowhere but a refused call.
TEST_F(Security, OnlyTheExactAllowedOriginsReachTheAPI) {
  const struct {
    const char* origin;
    int want;
  } kCases[] = {
      {"http://localhost:5174", 200},
      {"http://localhost:5174/", 200},  // one trailing slash is dropped
      {"tauri://localhost", 200},
      {"null", 403},                          // sandboxed frames, file pages
      {"http://localhost:5174.evil.example", 403},
      {"http://evil.example#http://localhost:5174", 403},
      {"HTTP://LOCALHOST:5174", 403},         // exact, case and all
      {"http://localhost:5174//", 403},
      {"http://localhost:51740", 403},
      {"https://localhost:5174", 403},
      {"http://tauri.localhost.evil.example", 403},
  };
  for (const auto& k : kCases) {
    Headers h = kAuth;
    h.push_back({"Origin", k.origin});
    HttpClient c(srv_->port());
    auto get = c.Get("/api/db/connections-store", h);
    EXPECT_EQ(get.status, k.want) << k.origin << " " << get.body;
    h.push_back({"Content-Type", "text/plain"});
    auto post = c.Post("/api/db/cancel", R"({"requestId":"x"})", h);
    EXPECT_EQ(post.status, k.want) << k.origin << " " << post.body;
    if (k.want == 403) {
      EXPECT_EQ(post.body, R"({"error":"不允许的来源"})") << k.origin;
      EXPECT_FALSE(post.HasHeader("Access-Control-Allow-Origin")) << k.origin;
    }
  }
}

// A name that resolves to 127.0.0.1 only through a rebinding DNS answer is
// refused; the loopback names and addresses themselves are served.
TEST_F(Security, HostNamesOtherThanLoopbackAreRefused) {
  const struct {
    std::string host;
    int want;
  } kCases[] = {
      {"127.0.0.1:" + port(), 200},
      {"localhost:" + port(), 200},
      {"LOCALHOST:" + port(), 200},
      {"[::1]:" + port(), 200},
      {"127.0.0.1", 200},
      {"127.0.0.1.evil.example:" + port(), 403},
      {"localhost.evil.example:" + port(), 403},
      {"evil.example:" + port(), 403},
      {"evil@127.0.0.1:" + port(), 403},
      {"127.0.0.1 evil.example", 403},
      {"0.0.0.0:" + port(), 403},
      {"2130706433:" + port(), 403},  // 127.0.0.1 as one number
      {"", 403},
  };
  for (const auto& k : kCases) {
    auto r = Raw("GET /api/db/connections-store HTTP/1.1\r\nHost: " + k.host +
                 "\r\nAuthorization: Bearer s3cret-token\r\n\r\n");
    EXPECT_EQ(r.status, k.want) << "Host: " << k.host << " " << r.body;
    if (k.want == 403) {
      EXPECT_EQ(r.body, R"({"error":"不允许的 Host"})") << k.host;
    }
  }
}

// Every spelling of a protected path that reaches its handler needs the
// token; the others reach nothing.
TEST_F(Security, NoSpellingOfAnAPIPathSkipsTheToken) {
  const char* kTargets[] = {
      "/api/db/connections-store",          "/%61pi/db/connections-store",
      "/api//db/connections-store",         "/api/db/./connections-store",
      "/api/health/../db/connections-store", "/api/health/..%2fdb/connections-store",
      "/health/../api/db/connections-store", "/docs/../api/db/connections-store",
      "/docs/..%2f..%2fapi/db/connections-store", "//api/db/connections-store",
      "/API/db/connections-store",          "/api/db/connections-store?x=/health",
      "http://127.0.0.1/api/db/connections-store",
  };
  for (const char* t : kTargets) {
    auto r = Raw(std::string("GET ") + t + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_NE(r.status, 200) << t;
    EXPECT_EQ(r.body.find("connections"), std::string::npos) << t << " " << r.body;
  }
  EXPECT_EQ(HttpClient(srv_->port()).Get("/api/db/connections-store", kAuth).status, 200);
}

// Encoded dots, slashes and backslashes in asset paths and AI session ids
// stay inside what they name: no embedded template, no file of the system,
// and a session delete cannot remove a file beside the sessions.
TEST_F(Security, EncodedTraversalStaysInside) {
  const char* kAssets[] = {
      "/docs/assets/..%2ftemplate.html",       "/docs/assets/%2e%2e/template.html",
      "/docs/assets/%2e%2e%2f%2e%2e%2fcontent/manifest.json", "/docs/assets/%252e%252e/template.html",
      "/docs/%2e%2e/%2e%2e/etc/passwd",        "/docs/..%2f..%2f..%2fetc%2fpasswd",
      "/docs/assets/x%00.css",                 "/site/assets/..%2ftemplate.html",
      "/site/assets/%2e%2e%2ftemplate.html",   "/site/assets/..%5ctemplate.html",
      "/site/assets//etc/passwd",              "/site/assets/..%2f..%2f..%2f..%2fetc%2fpasswd",
  };
  for (const char* t : kAssets) {
    auto r = HttpClient(srv_->port()).Get(t);
    EXPECT_TRUE(r.status == 404 || r.status == 400) << t << " " << r.status;
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << t;
    EXPECT_EQ(r.body.find("{{"), std::string::npos) << t << ": a template's source";
  }

  // The sessions directory exists, so that a path leaving it would resolve.
  std::filesystem::create_directories(srv_->home() + "/.kelvra/ai-sessions");
  ASSERT_TRUE(WriteTextFile(srv_->home() + "/.kelvra/connections.json", R"({"connections":[]})", 0600));
  ASSERT_TRUE(WriteTextFile(srv_->home() + "/.kelvra/victim.json", "keep", 0600));
  const char* kIds[] = {"..%2fconnections", "..%2f..%2f.kelvra%2fconnections", "..%5cconnections",
                        "%2e%2e%2fvictim", "..%5cvictim", "%2e%2e"};
  for (const char* id : kIds) {
    HttpClient c(srv_->port());
    const std::string path = std::string("/api/ai/sessions/") + id;
    auto del = c.Do("DELETE", path, "", kAuth);
    EXPECT_NE(del.status, 0) << path;
    auto get = c.Get(path, kAuth);
    EXPECT_NE(get.status, 200) << path << " " << get.body;
    EXPECT_EQ(get.body.find("connections\":"), std::string::npos) << path << " " << get.body;
  }
  EXPECT_EQ(ReadTextFile(srv_->home() + "/.kelvra/connections.json"), R"({"connections":[]})");
  EXPECT_EQ(ReadTextFile(srv_->home() + "/.kelvra/victim.json"), "keep");
}

// A body announced or streamed past the limit is refused without being
// taken in; the service goes on serving.
TEST_F(Security, OversizedBodiesAreRefusedEarly) {
  auto announced = Raw("POST /api/db/exec HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer s3cret-token\r\n"
                       "Content-Length: 10737418240\r\n\r\n{");
  EXPECT_EQ(announced.status, 413);
  // Chunks of 1 MiB until the service stops taking them.
  const int fd = ConnectLoopback(srv_->port());
  ASSERT_GE(fd, 0);
  const std::string head = "POST /api/db/exec HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer s3cret-token\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const std::string chunk = "100000\r\n" + std::string(1 << 20, 'a') + "\r\n";
  int sent = 0;
  for (; sent < 256; ++sent) {
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) break;
  }
  EXPECT_LT(sent, 256) << "the service took 256 MiB of body";
  char buf[256] = {};
  const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  EXPECT_GT(n, 0);
  EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 413", 0), 0u) << buf;
  EXPECT_EQ(HttpClient(srv_->port()).Get("/health").status, 200);
}

}  // namespace
}  // namespace kelvra::testing
