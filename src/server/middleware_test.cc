/*
 * Sends requests through the service's middleware chain in memory and looks at what a fake
 * response writer and two captured log sinks receive. The fixture's run() builds a chain around a
 * small final handler, passes one request through it and returns the answer together with whether
 * that handler ran. The tests on it cover the token, CORS, origin, host, recovery and access log
 * layers. One test builds a shorter chain by hand to look at an answer that has already started,
 * and the last two call the token comparison directly.
 */
#include "server/middleware.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/fake_writer.h"

namespace kelvra::server {
namespace {

using kelvra::testing::FakeWriter;

// What one request produced. The writer is kept beside the copied status and body so that tests
// can still ask it for headers.
struct Outcome {
  int status;
  std::string body;
  bool reached;  // the final handler ran
  FakeWriter w;
};

class ChainTest : public ::testing::Test {
 protected:
  // Builds a new chain for each call, so token and loopback can change from one request to the
  // next. The fixture's log vectors are not reset here: a test that counts lines over several
  // calls has to clear them in between.
  Outcome run(const std::string& token, std::string method, std::string path,
              std::vector<std::pair<std::string, std::string>> headers = {}, bool loopback = true) {
    ChainOptions o;
    o.token = token;
    o.loopback_listen = loopback;
    // The line arrives as a view that does not own its text, so the sinks store a copy for the
    // checks made after the call.
    o.sinks.access = [this](std::string_view l) { access_.emplace_back(l); };
    o.sinks.error = [this](std::string_view l) { errors_.emplace_back(l); };
    bool reached = false;
    // The handler refers to the local `reached` and to the fixture; this holds because the chain
    // is called before run() returns.
    Handler h = BuildServiceChain(o, [&](Request&, ResponseWriter& w) {
      reached = true;
      // Throws before a header or body is set, so the answer has not started and the recovery
      // layer can still replace it.
      if (throw_) throw std::runtime_error("boom");
      w.SetHeader("Content-Type", "text/plain");
      w.body() = "ok";
    });
    Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.headers = std::move(headers);
    // Carries a port on purpose: AccessLogLine expects the address to be logged without it.
    req.remote = "127.0.0.1:5555";
    Outcome out{0, "", false, {}};
    h(req, out.w);
    out.status = out.w.status();
    out.body = out.w.body();
    out.reached = reached;
    return out;
  }

  bool throw_ = false;
  std::vector<std::string> access_;
  std::vector<std::string> errors_;
};

// With a token set, paths outside /api/ and /api/health pass without a header, while other API
// paths need the exact value. The refused values each depart from it in one respect: a lower-case
// scheme, a trailing blank, a doubled blank or a missing last byte.
TEST_F(ChainTest, TokenCheck) {
  const std::string t = "s3cret";
  const struct {
    const char* method;
    const char* path;
    const char* auth;  // nullptr: no header
    int want;
  } kCases[] = {
      {"GET", "/api/health", nullptr, 200},
      {"GET", "/health", nullptr, 200},
      {"GET", "/docs", nullptr, 200},
      {"GET", "/", nullptr, 200},
      {"POST", "/api/db/exec", nullptr, 401},
      {"POST", "/api/db/exec", "Bearer s3cret", 200},
      {"POST", "/api/db/exec", "bearer s3cret", 401},
      {"POST", "/api/db/exec", "Bearer s3cret ", 401},
      {"POST", "/api/db/exec", "Bearer  s3cret", 401},
      {"POST", "/api/db/exec", "Bearer s3cre", 401},
      {"POST", "/api/nothing", nullptr, 401},  // unknown API routes are guarded too
  };
  for (const auto& c : kCases) {
    std::vector<std::pair<std::string, std::string>> h;
    // A null entry leaves the header out altogether, which is a different case from sending it
    // empty.
    if (c.auth) h.emplace_back("Authorization", c.auth);
    Outcome o = run(t, c.method, c.path, h);
    EXPECT_EQ(o.status, c.want) << c.path << " " << (c.auth ? c.auth : "-");
    if (c.want == 401) {
      EXPECT_EQ(o.body, R"({"error":"未授权"})");
      // The status alone would not show this: a refusal must also keep the request from the
      // handler, or the operation would run despite the 401.
      EXPECT_FALSE(o.reached);
    }
  }
  // No token: everything passes.
  EXPECT_EQ(run("", "POST", "/api/db/exec").status, 200);
}

// A token is configured but the request has no Authorization header, as browsers send none with a
// preflight. The 204 therefore shows that OPTIONS is answered ahead of the token check.
TEST_F(ChainTest, CorsPreflight) {
  Outcome ok = run("tok", "OPTIONS", "/api/db/exec", {{"Origin", "http://localhost:5174/"}});
  EXPECT_EQ(ok.status, 204);
  EXPECT_FALSE(ok.reached);
  EXPECT_EQ(ok.body, "");
  // The origin is echoed as it was sent, slash included, although it is matched without that
  // slash.
  EXPECT_EQ(ok.w.GetHeader("Access-Control-Allow-Origin"), "http://localhost:5174/");
  EXPECT_EQ(ok.w.GetHeader("Vary"), "Origin");
  EXPECT_EQ(ok.w.GetHeader("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  EXPECT_EQ(ok.w.GetHeader("Access-Control-Allow-Methods"), "GET, POST, PUT, OPTIONS");

  // One foreign origin and two near misses: the comparison is case-sensitive, and just one
  // trailing slash is tolerated, so two are too many. The preflight still gets 204; the browser
  // refuses because the allow header is absent.
  for (const char* origin : {"http://evil.example", "HTTP://LOCALHOST:5174", "http://localhost:5174//"}) {
    Outcome other = run("tok", "OPTIONS", "/api/db/exec", {{"Origin", origin}});
    EXPECT_EQ(other.status, 204) << origin;
    EXPECT_FALSE(other.w.HasHeader("Access-Control-Allow-Origin")) << origin;
  }
}

TEST_F(ChainTest, AllowedOriginsGetHeadersOnRequests) {
  for (const char* origin : {"http://localhost:5174", "http://127.0.0.1:5174", "tauri://localhost",
                             "http://tauri.localhost"}) {
    Outcome o = run("", "POST", "/api/db/exec", {{"Origin", origin}});
    EXPECT_EQ(o.status, 200) << origin;
    EXPECT_EQ(o.w.GetHeader("Access-Control-Allow-Origin"), origin);
  }
}

// A browser sends a cross-origin POST of type text/plain without a preflight, so the CORS answer
// alone would not stop it from reaching the handler. No token is set here, which leaves the origin
// check as the source of the 403.
TEST_F(ChainTest, ForeignOriginCannotDriveTheApi) {
  Outcome o = run("", "POST", "/api/db/exec", {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}});
  EXPECT_EQ(o.status, 403);
  EXPECT_EQ(o.body, R"({"error":"不允许的来源"})");
  EXPECT_FALSE(o.reached);
  // Pages outside /api and requests without Origin are unaffected.
  EXPECT_EQ(run("", "GET", "/docs", {{"Origin", "http://evil.example"}}).status, 200);
  EXPECT_EQ(run("", "POST", "/api/db/exec").status, 200);
}

TEST_F(ChainTest, HostCheckWhileOnLoopback) {
  for (const char* host : {"127.0.0.1:8788", "127.9.9.9", "localhost", "LocalHost:1", "[::1]:8788", "::1"}) {
    EXPECT_EQ(run("", "GET", "/health", {{"Host", host}}).status, 200) << host;
  }
  // Two of these names merely begin with loopback text, so a prefix comparison would accept them;
  // the others are foreign names or addresses that are not loopback.
  for (const char* host : {"evil.example", "evil.example:8788", "localhost.evil.example", "127.0.0.1.nip.io",
                           "[::2]:80", "10.0.0.1:8788"}) {
    Outcome o = run("", "GET", "/api/health", {{"Host", host}});
    EXPECT_EQ(o.status, 403) << host;
    EXPECT_EQ(o.body, R"({"error":"不允许的 Host"})") << host;
  }
  // Listening publicly, any host name is fine.
  EXPECT_EQ(run("", "GET", "/health", {{"Host", "myhost:8788"}}, /*loopback=*/false).status, 200);
}

TEST_F(ChainTest, RecoveryAnswers500AndLogs) {
  throw_ = true;
  Outcome o = run("", "GET", "/docs");
  EXPECT_EQ(o.status, 500);
  EXPECT_EQ(o.body, "");
  // The handler threw before setting its type, and the recovery layer is expected to add none to
  // the empty answer.
  EXPECT_EQ(o.w.GetHeader("Content-Type"), "");
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("boom"), std::string::npos);
  ASSERT_EQ(access_.size(), 1u);
  // The access log wraps the recovery layer, so it records the 500 that the client gets and not
  // the exception.
  EXPECT_NE(access_[0].find("| 500 |"), std::string::npos) << access_[0];
}

TEST_F(ChainTest, RecoveryLeavesAStartedAnswerToTheServer) {
  // Once bytes have gone out, a 500 can no longer be sent: the exception goes
  // on to the server, which drops the connection.
  LogSinks sinks{[this](std::string_view l) { access_.emplace_back(l); },
                 [this](std::string_view l) { errors_.emplace_back(l); }};
  // Access log outermost, recovery inside it, as in the full chain. The handler writes and flushes
  // before throwing, so the answer counts as started.
  Handler h = Chain({AccessLog(sinks), Recovery(sinks)}, [](Request&, ResponseWriter& w) {
    (void)w.Write("partial");
    (void)w.Flush();
    throw std::runtime_error("late");
  });
  Request req;
  req.method = "GET";
  req.path = "/api/db/export";
  FakeWriter w;
  // The exception has to come out through both layers; if recovery swallowed it, the cut-off
  // export would look like a finished one.
  EXPECT_THROW(h(req, w), std::runtime_error);
  EXPECT_EQ(errors_.size(), 1u);
  EXPECT_EQ(access_.size(), 1u) << "the request is still logged";
}

TEST_F(ChainTest, AccessLogLine) {
  run("", "GET", "/docs");
  ASSERT_EQ(access_.size(), 1u);
  const std::string& l = access_[0];
  EXPECT_NE(l.find("| 200 |"), std::string::npos) << l;
  EXPECT_NE(l.find("127.0.0.1 |"), std::string::npos) << l;
  // GET is followed by five blanks, so the quoted path starts eight columns after the method does.
  EXPECT_NE(l.find("GET     \"/docs\""), std::string::npos) << l;
  // The lines add up over calls to run(), so the first one is dropped before counting again.
  access_.clear();
  run("", "GET", "/a\nb");
  ASSERT_EQ(access_.size(), 1u);
  EXPECT_EQ(access_[0].find('\n'), std::string::npos) << "a path must not split the log line";
}

TEST(ConstantTimeEquals, Basics) {
  EXPECT_TRUE(ConstantTimeEquals("Bearer x", "Bearer x"));
  EXPECT_FALSE(ConstantTimeEquals("Bearer x", "Bearer y"));
  EXPECT_FALSE(ConstantTimeEquals("Bearer x", "Bearer xx"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
}

// Every byte counts, wherever it differs, whatever its value: a compare that
// stopped at a NUL, looked at a prefix or folded case would let a guessed
// token through.
TEST(ConstantTimeEquals, EveryByteCounts) {
  using namespace std::string_view_literals;
  // The sv suffix takes the length from the literal, so a NUL inside or at the end counts as a
  // byte; a plain C string would end there. In the table, the literal after \x80 is split because
  // a hex escape would otherwise swallow the digits that follow.
  const std::string_view want = "Bearer 0123456789abcdef"sv;
  const struct {
    std::string_view got;
    bool equal;
  } kCases[] = {
      {"Bearer 0123456789abcdef"sv, true},
      {"bearer 0123456789abcdef"sv, false},   // first byte
      {"Bearer 0123456789abcdeF"sv, false},   // last byte, case only
      {"Bearer 0123456789abcde\0"sv, false},  // a NUL in place of the last byte
      {"Bearer 0123456789abcdef\0"sv, false}, // one NUL more
      {"Bearer 0123456789abcde"sv, false},    // a prefix
      {"Bearer \x80" "123456789abcdef"sv, false},  // a high bit
      {""sv, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ConstantTimeEquals(c.got, want), c.equal) << c.got.size() << " bytes: " << c.got;
    // Compared both ways round, since a loop bounded by one argument's length could miss an extra
    // byte in the other.
    EXPECT_EQ(ConstantTimeEquals(want, c.got), c.equal) << "swapped: " << c.got;
  }
}

}  // namespace
}  // namespace kelvra::server
