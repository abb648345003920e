#include "server/http_server.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "server/router.h"
#include "testing/http_client.h"

namespace kelvra::server {
namespace {

using kelvra::testing::HttpClient;
using kelvra::testing::HttpResponse;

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
        ASSERT_TRUE(w.Write("data: " + std::to_string(i) + "\n\n").ok());
        ASSERT_TRUE(w.Flush().ok());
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
    r_.GET("/throw", [](Request&, ResponseWriter&) { throw std::runtime_error("handler fault"); });
    r_.GET("/throw-late", [](Request&, ResponseWriter& w) {
      (void)w.Write("partial");
      (void)w.Flush();
      throw std::runtime_error("late fault");
    });
  }

  void start(size_t body_limit = 64u << 20) {
    ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.body_limit = body_limit;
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

TEST_F(ServerTest, ClientGoneEndsTheRequestContext) {
  start();
  HttpClient c(port_);
  ASSERT_TRUE(c.SendRaw("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto entered = entered_.get_future();
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  c.Close();
  auto why = cancelled_.get_future();
  ASSERT_EQ(why.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(why.get(), "context canceled");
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
  HttpClient c(port_);
  HttpResponse r = c.Get("/download");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.body.size(), 5000u * 1000u);
  EXPECT_EQ(c.Get("/fast").status, 200) << "the connection is reusable after a stream";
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
        HttpResponse r = i % 2 ? c.Post("/echo", tag) : c.Get("/fast?" + tag);
        if (r.body != (i % 2 ? tag : "fast path=/fast query=" + tag) || !c.connected()) ++wrong;
      }
      // Gone right after an answer: the connection is dropped, nothing hangs.
      c.Close();
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(HttpClient(port_).Get("/fast").status, 200);
}

TEST_F(ServerTest, FaultsAnswer500AndServingGoesOn) {
  start();
  HttpClient c(port_);
  HttpResponse r = c.Get("/throw");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(c.Get("/fast").status, 200);

  // After the head went out, the connection is dropped: no final chunk, so
  // the client cannot take the partial answer for a whole one.
  HttpClient late(port_);
  HttpResponse partial = late.Get("/throw-late");
  EXPECT_EQ(partial.status, 0);
  EXPECT_EQ(partial.error, "truncated chunk size");
  EXPECT_EQ(HttpClient(port_).Get("/fast").status, 200);
}

TEST_F(ServerTest, LimitsAndMalformedRequests) {
  start(1024);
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

TEST(Listen, Errors) {
  ServerOptions o;
  o.addr = "127.0.0.1";
  auto r = HttpServer::Listen(o, [](Request&, ResponseWriter&) {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "listen tcp: address 127.0.0.1: missing port in address");

  o.addr = "127.0.0.1:0";
  auto first = HttpServer::Listen(o, [](Request&, ResponseWriter&) {});
  ASSERT_TRUE(first.ok());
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
