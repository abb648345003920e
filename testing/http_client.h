#pragma once

// A tiny HTTP/1.1 client for tests: plain POSIX sockets to 127.0.0.1, one
// connection per client object (kept alive between requests), chunked and
// Content-Length bodies, and a streaming read for downloads and server-sent
// events. Every read gives up after `timeout` so a test never hangs.
//
//   kelvra::testing::HttpClient c(port);
//   auto r = c.Post("/api/db/exec", R"({"sessionId":"x"})", {{"Authorization", "Bearer t"}});
//   EXPECT_EQ(r.status, 400);
//   EXPECT_EQ(r.body, R"({"error":"会话已失效，请重新连接"})");
//
// Streaming:
//   auto head = c.Start("POST", "/api/ai/agent", body);  // status and headers only
//   std::string event;
//   while (c.NextEvent(&event)) { ... }                  // one "data: ..." block each
//
// Not thread-safe: one client per thread.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvra::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;         // 0 when the exchange failed (see error)
  std::string reason;     // "OK", "Not Found", ...
  Headers headers;        // in the order received
  std::string body;       // decoded (chunks joined)
  bool chunked = false;   // Transfer-Encoding: chunked was used
  std::string error;      // why the exchange failed, empty when it did not

  // First header of that name (case-insensitive); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class HttpClient {
 public:
  explicit HttpClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One full exchange. Adds Host (127.0.0.1:port) unless given, and
  // Content-Length when there is a body or the method is POST/PUT. Reconnects
  // when the previous answer closed the connection.
  HttpResponse Do(std::string_view method, std::string_view target, std::string_view body = "",
                  const Headers& headers = {});
  HttpResponse Get(std::string_view target, const Headers& headers = {}) { return Do("GET", target, "", headers); }
  HttpResponse Post(std::string_view target, std::string_view body, const Headers& headers = {}) {
    return Do("POST", target, body, headers);
  }

  // Sends raw bytes on the connection (opening it if needed); for malformed or
  // pipelined requests. Read the answers with ReadResponse.
  bool SendRaw(std::string_view bytes);
  // Reads one complete answer from the connection.
  HttpResponse ReadResponse();

  // Streaming: sends the request and reads only the status line and headers.
  HttpResponse Start(std::string_view method, std::string_view target, std::string_view body = "",
                     const Headers& headers = {});
  // The next piece of the body after Start: one chunk's data for chunked
  // answers, else whatever arrived. False at the end of the body or on error.
  bool ReadChunk(std::string* data);
  // The next server-sent event after Start: the text of one event block up
  // to (not including) its blank line, e.g. "event: step\ndata: {...}".
  // False at the end of the stream or on error.
  bool NextEvent(std::string* event);

  // Closes the connection (the server sees the client go away).
  void Close();
  bool connected() const { return fd_ >= 0; }

 private:
  bool connect();
  bool fill();  // reads more bytes into buf_; false on EOF, error or timeout
  bool readLine(std::string* line);
  bool readHead(HttpResponse* r);
  bool readBody(HttpResponse* r);
  std::string request(std::string_view method, std::string_view target, std::string_view body,
                      const Headers& headers) const;

  const int port_;
  const std::chrono::milliseconds timeout_;
  int fd_ = -1;
  std::string buf_;
  static constexpr size_t kReadSize = 256 << 10;
  std::unique_ptr<char[]> tmp_;
  // Streaming state after Start.
  bool stream_chunked_ = false;
  bool stream_done_ = false;
  long long stream_left_ = -1;  // bytes left with Content-Length, -1 until EOF
  std::string events_;          // SSE bytes not yet split into events
  bool close_after_ = false;
};

// One exchange on a fresh connection.
HttpResponse Fetch(int port, std::string_view method, std::string_view target, std::string_view body = "",
                   const Headers& headers = {});

// The value of a top-level string key of a small JSON answer, as it stands
// (no unescaping); "" when the key is absent.
std::string JsonString(const std::string& body, const std::string& key);
// `s` as a JSON string literal for request bodies: escapes quotes,
// backslashes and control characters.
std::string Quoted(const std::string& s);

}  // namespace kelvra::testing
