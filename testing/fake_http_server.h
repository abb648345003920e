#pragma once

// A scripted HTTP/1.1 server on 127.0.0.1 for tests and benchmarks of HTTP
// clients: every request is recorded and answered by a handler, which may
// also pick a faulty way of answering (truncated body, endless body, no
// answer at all). Kept-alive connections serve several requests.
//
//   FakeHttpServer srv([](const FakeHttpRequest& r) {
//     FakeHttpResponse a;
//     a.body = R"({"ok":true})";
//     return a;
//   });
//   ... client calls srv.url("/path") ...
//   EXPECT_EQ(srv.requests()[0].Header("Content-Type"), "application/json");

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvra::testing {

class TcpServer;

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct FakeHttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // before '?', not decoded
  std::string query;   // after '?', not decoded
  FakeHeaders headers;
  std::string body;

  // First header of that name (case-insensitive); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // A query parameter, percent-decoded ('+' as a blank); empty when absent.
  std::string Param(std::string_view name) const;
};

struct FakeHttpResponse {
  enum class Mode : uint8_t {
    kNormal,     // Content-Length and the body
    kChunked,    // Transfer-Encoding: chunked, the body in chunks of up to 64 KiB
    kTruncated,  // announces the whole length, sends the first half, closes
    kEndless,    // chunked, the body sent again and again until the client goes away
    kSilent,     // no answer; waits until the client goes away
    kClose,      // closes the connection without answering
  };
  int status = 200;
  FakeHeaders headers;  // Content-Length / Transfer-Encoding are added by the mode
  std::string body;
  Mode mode = Mode::kNormal;
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeHttpResponse(const FakeHttpRequest&)>;
  // Answers a request before the handler does, when it returns an answer
  // (a test's scripted fault, say).
  using Override = std::function<std::optional<FakeHttpResponse>(const FakeHttpRequest&)>;

  // The handler runs on the connection's thread, possibly on several at once.
  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const;
  void SetOverride(Override fn);
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;

  std::vector<FakeHttpRequest> requests() const;
  size_t request_count() const;
  // Waits until `n` requests have arrived; false after `timeout`.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until `n` clients went away from an endless or silent answer.
  bool WaitForClientsGone(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void serve(int fd);
  bool answer(int fd, const FakeHttpResponse& a);  // false: close the connection

  Handler handler_;
  mutable std::mutex mu_;
  Override override_;
  mutable std::condition_variable cv_;
  std::vector<FakeHttpRequest> requests_;
  size_t gone_ = 0;
  std::unique_ptr<TcpServer> tcp_;  // last: its threads stop before the members above go
};

// The reason phrase of a status code ("OK", "Not Found", ...).
std::string_view ReasonPhrase(int status);

}  // namespace kelvra::testing
