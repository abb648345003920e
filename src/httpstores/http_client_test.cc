// The libcurl client against a scripted loopback HTTP server.

#include "httpstores/http_client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/strings.h"
#include "testing/fake_http_server.h"

namespace kelvra::httpstores {
namespace {

using testing::FakeHttpRequest;
using testing::FakeHttpResponse;
using testing::FakeHttpServer;
using Mode = FakeHttpResponse::Mode;

FakeHttpResponse text(std::string body, int status = 200, Mode mode = Mode::kNormal) {
  FakeHttpResponse a;
  a.status = status;
  a.body = std::move(body);
  a.mode = mode;
  return a;
}

TEST(HttpClientExchange, SendsMethodHeadersBodyAndBasicAuth) {
  FakeHttpServer srv([](const FakeHttpRequest& r) {
    FakeHttpResponse a = text("answer to " + r.method, 201);
    a.headers = {{"X-Reply", "yes"}};
    return a;
  });
  auto http = NewCurlHttpClient();
  auto ctx = Context::Background();

  const struct {
    std::string method, body;
    bool auth;
    std::string want_method;
    bool want_length;  // a Content-Length header goes out
  } kCases[] = {
      {"GET", "", false, "GET", false},
      {"POST", R"({"q":1})", true, "POST", true},
      {"POST", "", false, "POST", true},  // an empty POST still says its length
      {"PUT", "x", false, "PUT", true},
      {"DELETE", "", false, "DELETE", false},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    HttpRequest req;
    req.method = c.method;
    req.url = srv.url("/p/q?org=a%20b");
    req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/csv"}};
    req.body = c.body;
    req.basic_auth = c.auth;
    req.user = "elastic";
    req.password = "p:w@d";
    auto r = http->Do(*ctx, req);
    ASSERT_TRUE(r.ok()) << c.method << ": " << r.status().message();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "answer to " + c.want_method);
    EXPECT_EQ(HeaderValue(r->headers, "x-reply"), "yes");
    ASSERT_TRUE(srv.WaitForRequests(i + 1));
    FakeHttpRequest got = srv.requests()[i];
    EXPECT_EQ(got.method, c.want_method);
    EXPECT_EQ(got.target, "/p/q?org=a%20b");
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.Header("Content-Type"), "application/json") << c.method;
    EXPECT_EQ(got.Header("Accept"), "application/csv");
    EXPECT_EQ(got.HasHeader("Content-Length"), c.want_length) << c.method;
    EXPECT_FALSE(got.HasHeader("Expect")) << c.method;
    // base64("elastic:p:w@d")
    EXPECT_EQ(got.Header("Authorization"), c.auth ? "Basic ZWxhc3RpYzpwOndAZA==" : "") << c.method;
  }
}

TEST(HttpClientExchange, AnswersOfAnyStatusAreResponses) {
  FakeHttpServer srv([](const FakeHttpRequest& r) { return text("<html>nope</html>", 503); });
  auto http = NewCurlHttpClient();
  HttpRequest req;
  req.url = srv.url("/");
  auto r = http->Do(*Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "<html>nope</html>");
}

TEST(HttpClientCaps, BodyCapsFailOrTruncate) {
  const std::string big(300000, 'b');
  const struct {
    const char* name;
    int status;
    Mode mode;
    size_t max_body;
    bool truncate;
    size_t max_error_body;
    bool want_ok;
    size_t want_len;
    bool want_truncated;
  } kCases[] = {
      {"within the cap", 200, Mode::kNormal, 300000, false, kNoLimit, true, 300000, false},
      {"chunked within the cap", 200, Mode::kChunked, 300000, false, kNoLimit, true, 300000, false},
      {"over the cap fails", 200, Mode::kNormal, 1000, false, kNoLimit, false, 0, false},
      // libcurl's own size limit does not see chunked bodies; the cap must.
      {"chunked over the cap fails", 200, Mode::kChunked, 1000, false, kNoLimit, false, 0, false},
      {"endless body fails", 200, Mode::kEndless, 100000, false, kNoLimit, false, 0, false},
      {"over the cap truncates", 200, Mode::kChunked, 1000, true, kNoLimit, true, 1000, true},
      {"endless body truncates", 200, Mode::kEndless, 100000, true, kNoLimit, true, 100000, true},
      {"error body keeps its first bytes", 401, Mode::kNormal, 1u << 20, false, 4096, true, 4096, true},
      {"endless error body keeps its first bytes", 500, Mode::kEndless, 1u << 20, false, 4096, true, 4096, true},
      {"error cap ignores success answers", 200, Mode::kNormal, 1u << 20, false, 4096, true, 300000, false},
  };
  for (const auto& c : kCases) {
    FakeHttpServer srv([&](const FakeHttpRequest&) { return text(big, c.status, c.mode); });
    auto http = NewCurlHttpClient();
    HttpRequest req;
    req.url = srv.url("/big");
    req.max_body = c.max_body;
    req.truncate_body = c.truncate;
    req.max_error_body = c.max_error_body;
    auto r = http->Do(*Context::Background(), req);
    ASSERT_EQ(r.ok(), c.want_ok) << c.name << ": " << r.status().message();
    if (!r.ok()) {
      EXPECT_EQ(r.status().message(),
                "Get \"" + srv.url("/big") + "\": response body exceeds " + std::to_string(c.max_body) + " bytes")
          << c.name;
      continue;
    }
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body.size(), c.want_len) << c.name;
    EXPECT_EQ(r->truncated, c.want_truncated) << c.name;
  }
}

TEST(HttpClientFaults, BrokenAnswersFailWithTheTransportReason) {
  const struct {
    const char* name;
    Mode mode;
    const char* want;  // part of the message
  } kCases[] = {
      {"body shorter than announced", Mode::kTruncated, "transfer closed with 5000 bytes remaining to read"},
      {"connection closed without an answer", Mode::kClose, "Empty reply from server"},
  };
  for (const auto& c : kCases) {
    FakeHttpServer srv([&](const FakeHttpRequest&) { return text(std::string(10000, 'x'), 200, c.mode); });
    HttpRequest req;
    req.method = "POST";
    req.url = srv.url("/_sql");
    auto r = NewCurlHttpClient()->Do(*Context::Background(), req);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(StartsWith(r.status().message(), "Post \"" + srv.url("/_sql") + "\": ")) << r.status().message();
    EXPECT_TRUE(Contains(r.status().message(), c.want)) << c.name << ": " << r.status().message();
  }
}

TEST(HttpClientFaults, RefusedConnectionAndForeignSchemes) {
  auto http = NewCurlHttpClient();
  auto ctx = Context::Background();
  int port;
  {
    FakeHttpServer gone([](const FakeHttpRequest&) { return text(""); });
    port = gone.port();
  }
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto r = http->Do(*ctx, req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(StartsWith(r.status().message(), "Get \"http://127.0.0.1:" + std::to_string(port) + "/\": "))
      << r.status().message();

  const struct {
    const char* url;
    const char* want;
  } kSchemes[] = {
      {"ftp://127.0.0.1/x", "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
  };
  for (const auto& c : kSchemes) {
    req.url = c.url;
    auto s = http->Do(*ctx, req);
    ASSERT_FALSE(s.ok()) << c.url;
    EXPECT_EQ(s.status().message(), c.want);
  }
}

TEST(HttpClientFaults, CredentialsNeverReachTheMessage) {
  FakeHttpServer srv([](const FakeHttpRequest&) { return text("", 200, Mode::kClose); });
  HttpRequest req;
  req.url = "http://admin:s3cr3tUrl@127.0.0.1:" + std::to_string(srv.port()) + "/x";
  req.basic_auth = true;
  req.user = "someone";
  req.password = "s3cr3tPw";
  req.headers = {{"Authorization", "Token s3cr3tTok"}};
  auto r = NewCurlHttpClient()->Do(*Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(Contains(r.status().message(), "s3cr3t")) << r.status().message();
  EXPECT_FALSE(Contains(r.status().message(), "admin")) << r.status().message();
  EXPECT_TRUE(Contains(r.status().message(), "127.0.0.1:" + std::to_string(srv.port()) + "/x"));
}

TEST(HttpClientRedirects, FollowedOnlyWithinTheSameOrigin) {
  // 127.0.0.1 and localhost reach the same server but are different hosts.
  FakeHttpServer srv([](const FakeHttpRequest& r) {
    FakeHttpResponse a;
    if (r.path == "/see-other") {
      a.status = 303;
      a.headers = {{"Location", "/landing"}};
    } else if (r.path == "/temporary") {
      a.status = 307;
      a.headers = {{"Location", "/landing"}};
    } else if (r.path == "/elsewhere") {
      a.status = 302;
      a.headers = {{"Location", "http://localhost:" + r.Param("port") + "/landing"}};
    } else if (r.path == "/endless-redirect") {
      a.status = 302;
      a.headers = {{"Location", "/landing"}};
      a.body = "moved ";
      a.mode = Mode::kEndless;  // the body of a redirect is not read
    } else if (r.path == "/loop") {
      a.status = 302;
      a.headers = {{"Location", "/loop"}};
    } else {
      a.body = r.method + " " + r.body;
    }
    return a;
  });
  auto http = NewCurlHttpClient();
  auto ctx = Context::Background();
  auto post = [&](const std::string& target) {
    HttpRequest req;
    req.method = "POST";
    req.url = srv.url(target);
    req.body = "payload";
    return http->Do(*ctx, req);
  };

  auto r = post("/see-other");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->body, "GET ");  // 303: a GET without the body
  r = post("/temporary");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->body, "POST payload");  // 307: the same request again
  r = post("/endless-redirect");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->body, "GET ");

  const size_t before = srv.request_count();
  r = post("/elsewhere?port=" + std::to_string(srv.port()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "Post \"" + srv.url("/elsewhere?port=" + std::to_string(srv.port())) +
                                      "\": refusing redirect to another host: http://localhost:" +
                                      std::to_string(srv.port()) + "/landing");
  EXPECT_EQ(srv.request_count(), before + 1);  // nothing went to the other host

  r = post("/loop");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(EndsWith(r.status().message(), "\": stopped after 10 redirects")) << r.status().message();
}

// The server reads the request and never answers: only the context, the time
// limit or a cancel ends the call, and the server sees the client go away.
TEST(HttpClientLimits, SilentServerEndsByTimeLimitDeadlineOrCancel) {
  FakeHttpServer srv([](const FakeHttpRequest&) { return text("", 200, Mode::kSilent); });
  auto http = NewCurlHttpClient();
  HttpRequest req;
  req.method = "POST";
  req.url = srv.url("/api/v2/query");
  req.body = "{}";

  // The request's own time limit.
  req.timeout = std::chrono::milliseconds(150);
  auto r = http->Do(*Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), Code::kDeadlineExceeded) << r.status().message();
  EXPECT_TRUE(Contains(r.status().message(), "timed out")) << r.status().message();
  ASSERT_TRUE(srv.WaitForClientsGone(1));

  // The context's deadline.
  req.timeout = std::chrono::minutes(10);
  auto dl = Context::WithDeadline(Context::Clock::now() + std::chrono::milliseconds(150));
  r = http->Do(*dl, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), Code::kDeadlineExceeded);
  EXPECT_EQ(r.status().message(), "Post \"" + srv.url("/api/v2/query") + "\": context deadline exceeded");
  ASSERT_TRUE(srv.WaitForClientsGone(2));

  // A cancel from another thread once the request is in, on an idle
  // connection: without a wake-up the call would sit out its ten minutes.
  auto ctx = Context::Background();
  std::thread canceller([&] {
    if (srv.WaitForRequests(3)) ctx->Cancel();
  });
  r = http->Do(*ctx, req);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), Code::kCancelled);
  EXPECT_EQ(r.status().message(), "Post \"" + srv.url("/api/v2/query") + "\": context canceled");
  EXPECT_TRUE(srv.WaitForClientsGone(3));

  // A context that has already ended sends nothing.
  r = http->Do(*ctx, req);
  EXPECT_EQ(r.status().code(), Code::kCancelled);
  EXPECT_EQ(srv.request_count(), 3u);
}

TEST(HttpClientLimits, CancelStopsAnEndlessDownload) {
  FakeHttpServer srv([](const FakeHttpRequest&) { return text(std::string(8192, 'z'), 200, Mode::kEndless); });
  auto ctx = Context::Background();
  class CancelAfter : public BodySink {
   public:
    explicit CancelAfter(Context* ctx) : ctx_(ctx) {}
    Status Begin(int, const HttpHeaders&) override { return Status(); }
    Status Write(std::string_view data) override {
      if ((seen_ += data.size()) > (1u << 20)) ctx_->Cancel();
      return Status();
    }

   private:
    Context* ctx_;
    size_t seen_ = 0;
  } sink(ctx.get());
  HttpRequest req;
  req.url = srv.url("/pack.zip");
  req.max_body = kNoLimit;
  auto r = NewCurlHttpClient()->Send(*ctx, req, &sink);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), Code::kCancelled);
  EXPECT_TRUE(srv.WaitForClientsGone(1));
}

// A download streamed to a file: the sink sees the head before any byte,
// its own errors come back unchanged, and the cap holds for sinks too.
class FileSink : public BodySink {
 public:
  explicit FileSink(std::string path) : path_(std::move(path)) {}
  Status Begin(int status, const HttpHeaders& headers) override {
    if (status != 200) return Status::Unavailable("download → HTTP " + std::to_string(status));
    type_ = std::string(HeaderValue(headers, "Content-Type"));
    out_.open(path_, std::ios::binary | std::ios::trunc);
    return Status();
  }
  Status Write(std::string_view data) override {
    if (!out_.is_open()) return Status::Internal("write before Begin");
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    return Status();
  }
  std::string contents() {
    out_.close();
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  const std::string& type() const { return type_; }

 private:
  std::string path_;
  std::ofstream out_;
  std::string type_;
};

TEST(HttpClientStreaming, DownloadsToAFileWithinTheCap) {
  std::string payload;
  for (int i = 0; i < 50000; ++i) payload += std::to_string(i) + ",";
  FakeHttpServer srv([&](const FakeHttpRequest& r) {
    if (r.path == "/missing") return text("not here", 404);
    FakeHttpResponse a = text(payload, 200, Mode::kChunked);
    a.headers = {{"Content-Type", "application/java-archive"}};
    return a;
  });
  auto http = NewCurlHttpClient();
  auto ctx = Context::Background();
  const std::string path = ::testing::TempDir() + "/kelvra-download-test.jar";

  FileSink ok(path);
  HttpRequest req;
  req.url = srv.url("/lib.jar");
  auto r = http->Send(*ctx, req, &ok);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(ok.type(), "application/java-archive");
  EXPECT_EQ(ok.contents(), payload);

  FileSink missing(path + ".404");
  req.url = srv.url("/missing");
  r = http->Send(*ctx, req, &missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "download → HTTP 404");  // the sink's own error, unwrapped
  EXPECT_FALSE(std::ifstream(path + ".404").good());

  FileSink capped(path);
  req.url = srv.url("/lib.jar");
  req.max_body = 1000;
  r = http->Send(*ctx, req, &capped);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(EndsWith(r.status().message(), "response body exceeds 1000 bytes")) << r.status().message();
  EXPECT_LE(capped.contents().size(), 1000u);
  std::remove(path.c_str());
}

TEST(HttpClientConcurrency, OneClientServesExchangesOnSeveralThreads) {
  FakeHttpServer srv([](const FakeHttpRequest& r) { return text(r.body); });
  auto http = NewCurlHttpClient();
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        HttpRequest req;
        req.method = "POST";
        req.url = srv.url("/echo");
        req.body = "thread " + std::to_string(t);
        auto r = http->Do(*Context::Background(), req);
        got[t] = r.ok() ? r->body : r.status().message();
        if (got[t] != req.body) return;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(got[t], "thread " + std::to_string(t));
}

}  // namespace
}  // namespace kelvra::httpstores
