// The kelvra binary started for real on a loopback port: start-up lines,
// token resolution and enforcement, the token file, fatal exits, CORS, the
// origin and host checks, redirects and 404s.

#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/http_client.h"
#include "testing/kelvra_server.h"
#include "testing/process.h"

namespace kelvra::testing {
namespace {

std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// "YYYY/MM/DD HH:MM:SS " then the message.
const std::regex kLogLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");

std::string message(const std::string& line) {
  std::smatch m;
  if (!std::regex_match(line, m, kLogLine)) return "<bad prefix> " + line;
  return m[1];
}

TEST(ServerStartup, LoopbackWithoutTokenIsOpen) {
  KelvraServer srv;
  ASSERT_TRUE(srv.Start()) << srv.error();
  EXPECT_EQ(message(lastLine(srv.Stderr())), "Kelvra server listening on 127.0.0.1:" + std::to_string(srv.port()));

  HttpClient c(srv.port());
  HttpResponse h = c.Get("/api/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(h.body, R"({"ok":true,"service":"kelvra","version":"0.1.0"})");
  HttpResponse missing = c.Post("/api/nothing", "{}");
  EXPECT_EQ(missing.status, 404) << "no token is asked for";
  EXPECT_EQ(missing.body, "404 page not found");
  EXPECT_EQ(missing.Header("Content-Type"), "text/plain");

  struct stat st;
  EXPECT_NE(stat((srv.home() + "/.kelvra/token").c_str(), &st), 0) << "no token file without a token";
  // One access-log line per request on standard output.
  std::string out = srv.Stdout();
  EXPECT_NE(out.find("| 404 |"), std::string::npos) << out;
  EXPECT_NE(out.find("\"/api/nothing\""), std::string::npos) << out;
}

TEST(ServerStartup, BindPublicGeneratesAndStoresToken) {
  std::string home = MakeTempDir("kelvra-home");
  std::string token;
  {
    KelvraServer srv;
    KelvraOptions o;
    o.home = home;
    ASSERT_TRUE(srv.Start({{"KELVRA_BIND_PUBLIC", "TRUE"}}, o)) << srv.error();
    std::string path = home + "/.kelvra/token";
    std::string file = ReadTextFile(path);
    ASSERT_EQ(file.size(), 65u) << file;
    EXPECT_EQ(file.back(), '\n');
    token = file.substr(0, 64);
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((home + "/.kelvra").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::string err = srv.Stderr();
    EXPECT_EQ(err.find(token), std::string::npos) << "the token must never be logged";
    EXPECT_NE(err.find(".kelvra/token"), std::string::npos) << err;
    EXPECT_EQ(message(lastLine(err)),
              "Kelvra server listening on 127.0.0.1:" + std::to_string(srv.port()) + "(已启用访问令牌)");

    HttpClient c(srv.port());
    HttpResponse denied = c.Post("/api/nothing", "{}");
    EXPECT_EQ(denied.status, 401);
    EXPECT_EQ(denied.body, R"({"error":"未授权"})");
    EXPECT_EQ(c.Post("/api/nothing", "{}", {{"Authorization", "Bearer " + token}}).status, 404);
    EXPECT_EQ(c.Get("/api/health").status, 200);
  }
  {
    // The next start on loopback reads the file and still requires the token.
    KelvraServer srv;
    KelvraOptions o;
    o.home = home;
    ASSERT_TRUE(srv.Start({}, o)) << srv.error();
    EXPECT_EQ(ReadTextFile(home + "/.kelvra/token"), token + "\n") << "the file is not rewritten";
    HttpClient c(srv.port());
    EXPECT_EQ(c.Post("/api/nothing", "{}").status, 401);
    EXPECT_EQ(c.Post("/api/nothing", "{}", {{"Authorization", "Bearer " + token}}).status, 404);
  }
  RemoveTree(home);
}

TEST(ServerStartup, EnvironmentTokenOnLoopback) {
  KelvraServer srv;
  ASSERT_TRUE(srv.Start({{"KELVRA_TOKEN", " t0k "}})) << srv.error();
  HttpClient c(srv.port());
  const struct {
    const char* auth;
    int want;
  } kCases[] = {{nullptr, 401}, {"Bearer t0k", 404}, {"bearer t0k", 401}, {"Bearer  t0k", 401}, {"Bearer t0k1", 401}};
  // (A trailing blank after the token never reaches the check: HTTP drops
  // white space around header values. The middleware's own test covers it.)
  for (const auto& k : kCases) {
    Headers h;
    if (k.auth) h.emplace_back("Authorization", k.auth);
    EXPECT_EQ(c.Post("/api/nothing", "{}", h).status, k.want) << (k.auth ? k.auth : "-");
  }
  // Site and documentation paths need no token.
  EXPECT_NE(c.Get("/docs").status, 401);
  EXPECT_NE(c.Get("/").status, 401);

  // Preflight needs no token and echoes an allowed origin.
  HttpResponse pre = c.Do("OPTIONS", "/api/db/exec", "", {{"Origin", "http://localhost:5174/"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), "http://localhost:5174/");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, OPTIONS");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  EXPECT_EQ(pre.Header("Vary"), "Origin");
  HttpResponse other = c.Do("OPTIONS", "/api/db/exec", "", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(other.status, 204);
  EXPECT_FALSE(other.HasHeader("Access-Control-Allow-Origin"));
}

// The two flags a user tries first answer and exit: nothing listens and no
// token is made, even where a start would make one.
TEST(ServerStartup, VersionAndHelpAnswerAndExit) {
  const std::string home = MakeTempDir("kelvra-home");
  const struct {
    const char* args;
    const char* first_line;
  } kCases[] = {
      {"--version", "kelvra 0.1.0"},
      {"--help", "Usage: kelvra [--help | --version]"},
      {"extra --version --help", "kelvra 0.1.0"},
  };
  for (const auto& c : kCases) {
    std::string out;
    int rc = RunShell("env -i HOME=" + ShellQuote(home) + " KELVRA_BIND_PUBLIC=1 timeout 10 " +
                          ShellQuote(KelvraBinary()) + " " + c.args + " 2>/dev/null",
                      &out);
    EXPECT_EQ(rc, 0) << c.args << ": " << out;
    EXPECT_EQ(FirstLine(out), c.first_line) << c.args;
    if (std::string(c.args) == "--help") {
      for (const char* named : {"KELVRA_ADDR", "KELVRA_BIND_PUBLIC", "KELVRA_TOKEN", "~/.kelvra/token", "0600",
                                "0700", "127.0.0.1:8788"}) {
        EXPECT_NE(out.find(named), std::string::npos) << named << " missing from:\n" << out;
      }
    }
  }
  struct stat st;
  EXPECT_NE(stat((home + "/.kelvra").c_str(), &st), 0) << "a flag must not start the service";
  RemoveTree(home);
}

TEST(ServerStartup, MissingPortIsFatal) {
  KelvraServer srv;
  ASSERT_TRUE(srv.Start({{"KELVRA_ADDR", "127.0.0.1"}})) << srv.error();
  EXPECT_EQ(srv.WaitExit(), 1);
  std::string err = srv.Stderr();
  EXPECT_EQ(message(lastLine(err)), "listen tcp: address 127.0.0.1: missing port in address") << err;
  EXPECT_NE(err.find("Kelvra server listening on 127.0.0.1"), std::string::npos) << err;
}

TEST(ServerStartup, PortInUseIsFatal) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  KelvraServer srv;
  ASSERT_TRUE(srv.Start({{"KELVRA_ADDR", addr}})) << srv.error();
  EXPECT_EQ(srv.WaitExit(), 1);
  EXPECT_EQ(message(lastLine(srv.Stderr())), "listen tcp " + addr + ": bind: address already in use");
  close(fd);
}

// A token file that others could read or have planted is refused: the
// service does not start with it (nor replace it); a directory made with a
// wider mode is narrowed to the owner.
TEST(ServerStartup, TokenFileMustBePrivate) {
  std::string home = MakeTempDir("kelvra-home");
  const std::string dir = home + "/.kelvra";
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  const std::string shared = home + "/readable-by-all";
  ASSERT_TRUE(WriteTextFile(shared, "planted-token\n", 0644));
  ASSERT_EQ(symlink(shared.c_str(), (dir + "/token").c_str()), 0);
  KelvraOptions o;
  o.home = home;
  o.wait_ready = false;
  {
    KelvraServer srv;
    ASSERT_TRUE(srv.Start({}, o)) << srv.error();
    EXPECT_EQ(srv.WaitExit(), 1);
    EXPECT_EQ(message(lastLine(srv.Stderr())), "拒绝使用 token 文件 " + dir +
                                                   "/token: 是符号链接(须为当前用户所有、权限为 0600 的普通文件)");
    EXPECT_EQ(ReadTextFile(shared), "planted-token\n");
  }
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the directory kept its wide mode";

  // The user's own private file is used.
  ASSERT_EQ(unlink((dir + "/token").c_str()), 0);
  ASSERT_TRUE(WriteTextFile(dir + "/token", "mine\n", 0600));
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  {
    KelvraServer srv;
    o.wait_ready = true;
    ASSERT_TRUE(srv.Start({}, o)) << srv.error();
    HttpClient c(srv.port());
    EXPECT_EQ(c.Post("/api/nothing", "{}").status, 401);
    EXPECT_EQ(c.Post("/api/nothing", "{}", {{"Authorization", "Bearer mine"}}).status, 404);
  }
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  RemoveTree(home);
}

// No request can end the process, and bytes that two HTTP readers could
// frame differently never reach a handler.
TEST(ServerRequests, MalformedRequestsAreAnsweredAndServingGoesOn) {
  KelvraServer srv;
  ASSERT_TRUE(srv.Start()) << srv.error();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(srv.port()) + "\r\n";
  const struct {
    const char* name;
    std::string request;
    int want;
  } kCases[] = {
      // One field of 64 KiB used to make the parser throw and the process abort.
      {"64 KiB header field", "GET /health HTTP/1.1\r\n" + host + "X-Big: " + std::string(64 << 10, 'a') + "\r\n\r\n",
       431},
      {"64 KiB header name", "GET /health HTTP/1.1\r\n" + host + std::string(64 << 10, 'n') + ": v\r\n\r\n", 431},
      // The body would otherwise be read as the next request.
      {"unsupported coding",
       "POST /api/db/close HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\nGET /nothing HTTP/1.1\r\n\r\n", 501},
      {"chunked twice",
       "POST /api/db/close HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      // Only the first Host was checked against loopback names.
      {"second Host", "GET /api/health HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", 400},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    HttpClient c(srv.port());
    ASSERT_TRUE(c.SendRaw(k.request));
    HttpResponse r = c.ReadResponse();
    EXPECT_EQ(r.status, k.want);
    EXPECT_LE(r.body.size(), 64u) << "the answer echoes the request";
    EXPECT_FALSE(c.connected()) << "a second answer may follow";
    EXPECT_EQ(HttpClient(srv.port()).Get("/health").status, 200) << "the service stopped answering";
  }
  EXPECT_TRUE(srv.Running());
  EXPECT_EQ(srv.Stdout().find("/nothing"), std::string::npos) << "the body ran as a request";
}

// Clients that hold connections without finishing a request (more of them
// than the process may open files) must not keep others out: the health
// check and new clients get through.
TEST(ServerRequests, SlowAndIdleClientsDoNotLockOthersOut) {
  KelvraServer srv;
  KelvraOptions o;
  o.open_files = 128;
  ASSERT_TRUE(srv.Start({}, o)) << srv.error();
  std::vector<int> held;
  const std::string partial = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  for (int i = 0; i < 200; ++i) {
    int fd = ConnectLoopback(srv.port());
    ASSERT_GE(fd, 0);
    // Every fourth one dribbles the start of a head; the others send nothing.
    if (i % 4 == 0) {
      ASSERT_EQ(send(fd, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
    }
    held.push_back(fd);
  }
  for (int i = 0; i < 5; ++i) {
    HttpResponse h = HttpClient(srv.port()).Get("/health");
    EXPECT_EQ(h.status, 200) << i << " " << h.error;
  }
  HttpResponse api = HttpClient(srv.port()).Post("/api/db/cancel", R"({"requestId":"x"})");
  EXPECT_EQ(api.body, R"({"cancelled":false,"ok":true})");
  for (int fd : held) close(fd);
  EXPECT_TRUE(srv.Running());
}

TEST(ServerRequests, OriginHostRedirectAnd404) {
  KelvraServer srv;
  ASSERT_TRUE(srv.Start()) << srv.error();
  HttpClient c(srv.port());

  // A page on another site posting text/plain JSON through the browser.
  HttpResponse csrf = c.Post("/api/db/exec", R"({"sql":"drop table t"})",
                             {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}});
  EXPECT_EQ(csrf.status, 403);
  EXPECT_EQ(csrf.body, R"({"error":"不允许的来源"})");

  // DNS rebinding: a foreign name resolving to 127.0.0.1.
  HttpResponse rebound = c.Get("/api/health", {{"Host", "evil.example:" + std::to_string(srv.port())}});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.body, R"({"error":"不允许的 Host"})");
  EXPECT_EQ(c.Get("/api/health", {{"Host", "localhost:" + std::to_string(srv.port())}}).status, 200);

  HttpResponse slash = c.Get("/health/?a=1");
  EXPECT_EQ(slash.status, 301);
  EXPECT_EQ(slash.Header("Location"), "/health?a=1");
  EXPECT_EQ(c.Do("PUT", "/health").status, 404);
  EXPECT_EQ(c.Do("PUT", "/health").body, "404 page not found");
}

}  // namespace
}  // namespace kelvra::testing
