#include "server/http_server.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gtest/gtest.h"
#include "server/router.h"
#include "testing/assert_ok.h"
#include "testing/http_client.h"
#include "testing/process.h"

namespace kelvra::server {
namespace {

using kelvra::testing::HttpClient;
using kelvra::testing::HttpResponse;
using kelvra::testing::ConnectLoopback;

// A gate a handler waits on until the test opens it (or the request's context
// ends); never a sleep.
struct Gate {
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  void Open() { p.set_value(); }
  bool Wait() { return f.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r_.GET("/fast", [](Request& req, ResponseWriter& w) {
      w.SetHeader("Content-Type", "text/plain");
      w.body() = "fast path=" + req.path + " query=" + req.query;
    });
    r_.POST("/echo", [](Request& req, ResponseWriter& w) { w.body() = req.body; });
    // A handler that waits for something, as one that asks a database does:
    // the worker then keeps the connection and reads the next request itself.
    r_.GET("/wait", [](Request& req, ResponseWriter& w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      w.body() = "waited " + req.query;
    });
    r_.GET("/block", [this](Request& req, ResponseWriter& w) {
      entered_.set_value();
      // Ends when the client goes away.
      bool done = req.ctx->WaitFor(std::chrono::seconds(20));
      cancelled_.set_value(done ? req.ctx->Err().message() : "still live");
    });
    r_.GET("/hold", [this](Request&, ResponseWriter& w) {
      held_.set_value();
      release_.Wait();
      w.body() = "held";
    });
    r_.GET("/park", [this](Request&, ResponseWriter& w) {
      {
        std::lock_guard<std::mutex> lock(park_mu_);
        ++parked_;
      }
      park_cv_.notify_all();
      release_.Wait();
      w.body() = "parked";
    });
    r_.GET("/events", [this](Request&, ResponseWriter& w) {
      w.SetHeader("Content-Type", "text/event-stream");
      for (int i = 0; i < 3; ++i) {
        ASSERT_OK(w.Write("data: " + std::to_string(i) + "\n\n"));
        ASSERT_OK(w.Flush());
        steps_[i].Wait();
      }
    });
    r_.GET("/download", [](Request&, ResponseWriter& w) {
      w.SetHeader("Content-Type", "text/csv");
      std::string piece(1000, 'x');
      for (int i = 0; i < 5000; ++i) {
        if (!w.Write(piece).ok()) return;
      }
    });
    r_.GET("/abort-late", [](Request&, ResponseWriter& w) {
      (void)w.Write("partial");
      (void)w.Flush();
      w.Abort();
    });
    r_.GET("/flood", [this](Request& req, ResponseWriter& w) {
      std::string piece(64 << 10, 'x');
      Status st;
      for (int i = 0; i < 4096 && st.ok(); ++i) {
        st = w.Write(piece);
        if (st.ok()) st = w.Flush();
      }
      flood_[req.query == "2" ? 1 : 0].set_value(st.message());
    });
    r_.GET("/throw", [](Request&, ResponseWriter&) { throw std::runtime_error("handler fault"); });
    r_.GET("/throw-late", [](Request&, ResponseWriter& w) {
      (void)w.Write("partial");
      (void)w.Flush();
      throw std::runtime_error("late fault");
    });
  }

  void start(const std::function<void(ServerOptions&)>& tune = nullptr) {
    ServerOptions o;
    o.addr = "127.0.0.1:0";
    if (tune) tune(o);
    auto s = HttpServer::Listen(o, [this](Request& req, ResponseWriter& w) { r_.Serve(req, w); });
    ASSERT_TRUE(s.ok()) << s.status().message();
    server_ = std::move(s).value();
    port_ = server_->port();
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }

  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  Router r_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::promise<void> entered_;
  std::promise<std::string> cancelled_;
  std::promise<void> held_;
  Gate release_;
  Gate steps_[3];
  std::mutex park_mu_;
  std::condition_variable park_cv_;
  int parked_ = 0;
  std::promise<std::string> flood_[2];
};

// Puts a kept connection in the hands of a worker: after a request whose
// handler waited (served by way of the loop), the next one is taken by a
// worker, which then reads the request after it itself.
void handToWorker(HttpClient& c) {
  for (int i = 0; i < 2; ++i) ASSERT_EQ(c.Get("/wait").status, 200);
}

// Whether the server closes the connection (EOF or reset) within `bound`;
// whatever it sends first is read and dropped.
bool closedByServer(int fd, std::chrono::seconds bound = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + bound;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

TEST_F(ServerTest, KeepAliveAndDecodedPath) {
  start();
  HttpClient c(port_);
  for (int i = 0; i < 3; ++i) {
    HttpResponse r = c.Get("/fast?x=%20y");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "fast path=/fast query=x=%20y");
    EXPECT_TRUE(c.connected()) << "the connection is kept alive";
  }
  EXPECT_EQ(c.Get("/fa%73t").body, "fast path=/fast query=");
  EXPECT_EQ(c.Post("/echo", "hello").body, "hello");
}

// Whether the loop or a worker holds the connection.
TEST_F(ServerTest, ClientGoneEndsTheRequestContext) {
  start();
  for (bool worker : {false, true}) {
    SCOPED_TRACE(worker ? "read by a worker" : "read by the loop");
    entered_ = {};
    cancelled_ = {};
    HttpClient c(port_);
    if (worker) handToWorker(c);
    ASSERT_TRUE(c.SendRaw("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto entered = entered_.get_future();
    ASSERT_EQ(entered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    c.Close();
    auto why = cancelled_.get_future();
    ASSERT_EQ(why.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(why.get(), "context canceled");
  }
}

TEST_F(ServerTest, BlockedHandlerDoesNotHoldUpOthers) {
  start();
  std::thread slow([&] {
    HttpClient c(port_);
    HttpResponse r = c.Get("/hold");
    EXPECT_EQ(r.body, "held");
  });
  ASSERT_EQ(held_.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  HttpClient c(port_);
  EXPECT_EQ(c.Get("/fast").status, 200);
  release_.Open();
  slow.join();
}

TEST_F(ServerTest, ManyBlockedHandlersEachGetAThread) {
  start();
  constexpr int kParked = 24;  // more than the threads started eagerly
  std::vector<std::thread> clients;
  for (int i = 0; i < kParked; ++i) {
    clients.emplace_back([&] { EXPECT_EQ(HttpClient(port_).Get("/park").body, "parked"); });
  }
  {
    std::unique_lock<std::mutex> lock(park_mu_);
    ASSERT_TRUE(park_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return parked_ == kParked; }))
        << "only " << parked_ << " handlers started";
  }
  EXPECT_EQ(HttpClient(port_).Get("/fast").status, 200);
  release_.Open();
  for (auto& t : clients) t.join();
}

TEST_F(ServerTest, EachFlushArrivesOnItsOwn) {
  start();
  HttpClient c(port_);
  HttpResponse head = c.Start("GET", "/events");
  ASSERT_EQ(head.status, 200) << head.error;
  EXPECT_TRUE(head.chunked);
  EXPECT_EQ(head.Header("Content-Type"), "text/event-stream");
  for (int i = 0; i < 3; ++i) {
    std::string ev;
    // The handler waits for us before sending the next event, so this read
    // only succeeds if the event was flushed by itself.
    ASSERT_TRUE(c.NextEvent(&ev)) << i;
    EXPECT_EQ(ev, "data: " + std::to_string(i));
    steps_[i].Open();
  }
  std::string rest;
  EXPECT_FALSE(c.NextEvent(&rest));
}

TEST_F(ServerTest, ChunkedDownloadArrivesWhole) {
  start();
  for (bool worker : {false, true}) {
    SCOPED_TRACE(worker ? "sent by a worker" : "sent by way of the loop");
    HttpClient c(port_);
    if (worker) handToWorker(c);
    HttpResponse r = c.Get("/download");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_TRUE(r.chunked);
    EXPECT_EQ(r.body.size(), 5000u * 1000u);
    EXPECT_EQ(c.Get("/fast").status, 200) << "the connection is reusable after a stream";
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  start();
  HttpClient c(port_);
  ASSERT_TRUE(c.SendRaw("GET /fast?1 HTTP/1.1\r\nHost: x\r\n\r\nGET /fast?2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.ReadResponse().body, "fast path=/fast query=1");
  EXPECT_EQ(c.ReadResponse().body, "fast path=/fast query=2");
}

// The next request often arrives before the worker that answered the last one
// has finished with the connection; each answer must still match its request.
TEST_F(ServerTest, BackToBackExchangesOnKeptConnections) {
  start();
  std::vector<std::thread> clients;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      HttpClient c(port_);
      for (int i = 0; i < 300; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        // Handlers that wait and handlers that do not, so the connection
        // passes between the loop and the workers.
        HttpResponse r = i % 3 == 0 ? c.Get("/fast?" + tag) : i % 3 == 1 ? c.Post("/echo", tag) : c.Get("/wait?" + tag);
        const std::string want = i % 3 == 0 ? "fast path=/fast query=" + tag : i % 3 == 1 ? tag : "waited " + tag;
        if (r.body != want || !c.connected()) ++wrong;
      }
      // Gone right after an answer: the connection is dropped, nothing hangs.
      c.Close();
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(HttpClient(port_).Get("/fast").status, 200);
}

// A request that a worker reads on a kept connection arriving in pieces,
// soon or late, or larger than one read, is read whole.
TEST_F(ServerTest, KeptConnectionsTakeRequestsInPieces) {
  start();
  const std::string big(300000, 'z');
  const struct {
    const char* what;
    std::string first, rest;
    std::string want;
  } kCases[] = {
      {"a head in two pieces", "GET /fast?a HTTP/1.1\r\nHo", "st: x\r\n\r\n", "fast path=/fast query=a"},
      {"a body in two pieces", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabc", "def", "abcdef"},
      {"a chunked body in two pieces",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "3\r\ndef\r\n0\r\n\r\n", "abcdef"},
      {"a large body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" + big.substr(0, 1000),
       big.substr(1000), big},
  };
  for (int pause_ms : {0, 50}) {
    HttpClient c(port_);
    for (const auto& k : kCases) {
      SCOPED_TRACE(std::string(k.what) + ", pause " + std::to_string(pause_ms));
      handToWorker(c);
      ASSERT_TRUE(c.SendRaw(k.first));
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      ASSERT_TRUE(c.SendRaw(k.rest));
      HttpResponse r = c.ReadResponse();
      EXPECT_EQ(r.status, 200) << r.error;
      EXPECT_TRUE(r.body == k.want) << r.body.substr(0, 80);
    }
  }
}

TEST_F(ServerTest, FaultsAnswer500AndServingGoesOn) {
  start();
  HttpClient c(port_);
  HttpResponse r = c.Get("/throw");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(c.Get("/fast").status, 200);

  // After the head went out, the connection is dropped, whether the handler
  // threw or gave up itself: no final chunk, so the client cannot take the
  // partial answer for a whole one.
  for (const char* path : {"/throw-late", "/abort-late"}) {
    HttpClient late(port_);
    HttpResponse partial = late.Get(path);
    EXPECT_EQ(partial.status, 0) << path;
    EXPECT_EQ(partial.error, "truncated chunk size") << path;
    EXPECT_EQ(partial.body, "partial") << path;
    EXPECT_EQ(HttpClient(port_).Get("/fast").status, 200);
  }
}

TEST_F(ServerTest, LimitsAndMalformedRequests) {
  start([](ServerOptions& o) { o.body_limit = 1024; });
  HttpClient c(port_);
  HttpResponse big = c.Post("/echo", std::string(2000, 'a'));
  EXPECT_EQ(big.status, 413);
  HttpClient chunked(port_);
  ASSERT_TRUE(chunked.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
                              std::string(2048, 'b') + "\r\n0\r\n\r\n"));
  EXPECT_EQ(chunked.ReadResponse().status, 413);
  HttpClient bad(port_);
  ASSERT_TRUE(bad.SendRaw("NOT HTTP AT ALL\r\n\r\n"));
  EXPECT_EQ(bad.ReadResponse().status, 400);
  HttpClient esc(port_);
  EXPECT_EQ(esc.Get("/fast%zz").status, 400);
  HttpClient cont(port_);
  ASSERT_TRUE(cont.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  ASSERT_TRUE(cont.SendRaw("abc"));
  HttpResponse r = cont.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "abc");
}

TEST_F(ServerTest, ConnectionReuseFollowsTheClient) {
  start();
  HttpClient old(port_);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(old.SendRaw("GET /fast HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    HttpResponse r = old.ReadResponse();
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.Header("Connection"), "keep-alive");
  }
  HttpClient closing(port_);
  HttpResponse r = closing.Get("/fast", {{"Connection", "close"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_FALSE(closing.connected());
}

// One header field of 64 KiB made the parser throw on the I/O loop, which
// ended the process. Heads stay below that whatever the options say.
TEST_F(ServerTest, HugeHeaderFieldAnswers431AndServingGoesOn) {
  start([](ServerOptions& o) { o.header_limit = 1u << 20; });
  const std::string big(70000, 'a');
  for (const std::string& field : {"X-Big: " + big, big + ": v"}) {
    HttpClient c(port_);
    ASSERT_TRUE(c.SendRaw("GET /fast HTTP/1.1\r\nHost: x\r\n" + field + "\r\n\r\n"));
    EXPECT_EQ(c.ReadResponse().status, 431) << field.substr(0, 10);
  }
  EXPECT_EQ(HttpClient(port_).Get("/fast").status, 200);
  HttpClient fits(port_);
  EXPECT_EQ(fits.Get("/fast", {{"X-Fits", std::string(20000, 'b')}}).status, 200);
}

// Bytes that two readers could split into requests differently are refused
// before the body is read: nothing after the head runs as a request.
TEST_F(ServerTest, AmbiguousFramingIsRefused) {
  start();
  const struct {
    const char* name;
    std::string head;
    int want;
  } kCases[] = {
      {"unsupported coding", "Transfer-Encoding: gzip\r\n", 501},
      {"coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", 400},
      {"two coding fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
      {"second host", "Host: y\r\n", 400},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpClient client(port_);
    ASSERT_TRUE(client.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\n" + c.head +
                               "\r\n0\r\n\r\nGET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
    HttpResponse r = client.ReadResponse();
    EXPECT_EQ(r.status, c.want);
    EXPECT_FALSE(client.connected()) << "the connection stays open after a refused head";
  }
  HttpClient old(port_);
  ASSERT_TRUE(old.SendRaw("POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"));
  EXPECT_EQ(old.ReadResponse().status, 400);
  HttpClient chunked(port_);
  ASSERT_TRUE(chunked.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"));
  HttpResponse ok = chunked.ReadResponse();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hi");
}

// Each phase of a connection has its own limit; a client that stalls in it
// is dropped.
TEST_F(ServerTest, StalledClientsAreDropped) {
  start([](ServerOptions& o) {
    o.idle_timeout = std::chrono::milliseconds(300);
    o.header_timeout = std::chrono::milliseconds(300);
    o.body_timeout = std::chrono::milliseconds(300);
    o.send_timeout = std::chrono::milliseconds(300);
  });
  {
    Fd silent(ConnectLoopback(port_));
    EXPECT_TRUE(closedByServer(silent.fd)) << "a connection that never sent a request stayed";
  }
  // Kept after an answer (which the worker sent by itself), a head that never
  // ends, a body that stops.
  const struct {
    const char* what;
    std::string bytes;
  } kStalls[] = {
      {"an idle kept connection", "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"an unfinished head", "GET /fast HTTP/1.1\r\nHo"},
      {"an unfinished body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const auto& c : kStalls) {
    Fd fd(ConnectLoopback(port_));
    ASSERT_EQ(::send(fd.fd, c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
    EXPECT_TRUE(closedByServer(fd.fd)) << c.what << " kept its connection";
  }
  {
    // A reader that stops reading a stream: the handler's writes fail and the
    // connection is dropped.
    // Whether the loop or a worker sends it.
    for (int k = 0; k < 2; ++k) {
      HttpClient c(port_);
      if (k == 1) handToWorker(c);
      ASSERT_TRUE(c.SendRaw("GET /flood?" + std::to_string(k + 1) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto why = flood_[k].get_future();
      ASSERT_EQ(why.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      EXPECT_EQ(why.get(), "client stopped reading") << k;
      // What was sent before ends without the final chunk: the server closed.
      EXPECT_FALSE(c.ReadResponse().error.empty()) << k;
    }
  }
  EXPECT_EQ(HttpClient(port_).Get("/fast").status, 200);
}

// At the connection cap a new client takes the place of the connection that
// has waited longest for a request; when every connection serves one, it is
// told so.
TEST_F(ServerTest, AtTheCapNewClientsTakeTheLongestWaitingPlace) {
  start([](ServerOptions& o) { o.max_connections = 4; });
  std::vector<std::thread> busy;
  for (int i = 0; i < 4; ++i) busy.emplace_back([&] { EXPECT_EQ(HttpClient(port_).Get("/park").body, "parked"); });
  {
    std::unique_lock<std::mutex> lock(park_mu_);
    ASSERT_TRUE(park_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return parked_ == 4; }));
  }
  HttpResponse full = HttpClient(port_).Get("/fast");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "503 Service Unavailable");
  release_.Open();
  for (auto& t : busy) t.join();

  // Connections that only wait make room, the oldest first.
  std::vector<std::unique_ptr<Fd>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<Fd>(ConnectLoopback(port_)));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(HttpClient(port_).Get("/fast").status, 200) << i;
  EXPECT_TRUE(closedByServer(idle[0]->fd)) << "the oldest idle connection was kept";
}

TEST(Listen, Errors) {
  ServerOptions o;
  o.addr = "127.0.0.1";
  auto r = HttpServer::Listen(o, [](Request&, ResponseWriter&) {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "listen tcp: address 127.0.0.1: missing port in address");

  o.addr = "127.0.0.1:0";
  auto first = HttpServer::Listen(o, [](Request&, ResponseWriter&) {});
  ASSERT_OK(first);
  o.addr = "127.0.0.1:" + std::to_string(first.value()->port());
  auto second = HttpServer::Listen(o, [](Request&, ResponseWriter&) {});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(), "listen tcp " + o.addr + ": bind: address already in use");

  o.addr = "127.0.0.1:99999";
  EXPECT_EQ(HttpServer::Listen(o, [](Request&, ResponseWriter&) {}).status().message(),
            "listen tcp: address 99999: invalid port");
}

}  // namespace
}  // namespace kelvra::server
