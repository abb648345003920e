#pragma once

// One small HTTP client for every outside call over HTTP: the search and
// time-series stores, driver downloads, the AI providers.
//
//   std::unique_ptr<HttpClient> http = NewCurlHttpClient();
//   HttpRequest req;
//   req.method = "POST";
//   req.url = "http://127.0.0.1:9200/_sql";
//   req.headers = {{"Content-Type", "application/json"}};
//   req.body = R"({"query":"SHOW TABLES"})";
//   req.basic_auth = true;  req.user = "elastic";  req.password = pw;
//   Result<HttpResponse> r = http->Do(ctx, req);
//
// Streaming (downloads, event streams): pass a BodySink, which receives the
// answer's status and headers once and then the body as it arrives.
//
// Every exchange runs under the caller's Context: cancelling it (or its
// deadline passing) aborts the exchange promptly, also while the connection
// is idle, and the call returns the context's reason. Error texts name the
// method and the URL (without any user information) and never carry the
// credentials or headers.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/status.h"

namespace kelvra::httpstores {

// Header lines in the order sent or received; names as written.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of a header (names compared without regard to ASCII case);
// empty when absent.
std::string_view HeaderValue(const HttpHeaders& headers, std::string_view name);

inline constexpr size_t kNoLimit = static_cast<size_t>(-1);

struct HttpRequest {
  std::string method = "GET";
  std::string url;        // http:// or https:// only
  HttpHeaders headers;    // sent as given (no Content-Type is added)
  std::string body;       // sent when not empty, and always with POST, PUT and PATCH

  // HTTP Basic authentication with user and password when set.
  bool basic_auth = false;
  std::string user;
  std::string password;

  // Time limit of the whole exchange, redirects included; zero: none (the
  // context's deadline still applies).
  std::chrono::milliseconds timeout{30000};
  // Time limit of establishing each connection (within `timeout`).
  std::chrono::milliseconds connect_timeout{10000};

  // Body bytes read at most. Beyond max_body the exchange fails with
  // "... response body exceeds N bytes", unless truncate_body is set: then the
  // first max_body bytes are kept, the rest is not read, and the response is
  // marked truncated.
  size_t max_body = size_t{64} << 20;
  bool truncate_body = false;
  // For answers with status 400 or above: the first max_error_body bytes are
  // kept and the rest is not read (never an error).
  size_t max_error_body = kNoLimit;

  // Redirects are followed up to this many times, and only to the same
  // scheme, host and port; a redirect elsewhere fails the exchange. 301, 302
  // and 303 turn a request with a body into a GET without one; 307 and 308
  // repeat it.
  int max_redirects = 10;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;     // of the final answer
  std::string body;        // empty when the body went to a BodySink
  bool truncated = false;  // a cap stopped the read early (see HttpRequest)
};

// Receives an answer as it arrives. Called on the thread of the exchange.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once, with the final answer's status and headers, before any body byte
  // (also when the body is empty). A non-OK status ends the exchange and is
  // returned by Send as it is.
  virtual Status Begin(int status, const HttpHeaders& headers) = 0;
  // Body bytes in order, within the caps of the request. A non-OK status
  // ends the exchange and is returned by Send as it is.
  virtual Status Write(std::string_view data) = 0;
};

// Performs HTTP exchanges. Implementations are thread-safe: one client may
// serve several exchanges at once (each has its own connection).
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // One exchange. With a sink the body goes to the sink and the response's
  // body stays empty; without one it is collected into the response. Fails
  // with the transport's reason (connection refused, time limit, truncated
  // body, cap exceeded, refused redirect), or with the context's reason
  // (Code::kCancelled / kDeadlineExceeded kept) when it ended first; the
  // message reads `Post "http://host:port/path": <reason>`. An answer of any
  // status is a success.
  virtual Result<HttpResponse> Send(Context& ctx, const HttpRequest& req, BodySink* sink) = 0;

  Result<HttpResponse> Do(Context& ctx, const HttpRequest& req) { return Send(ctx, req, nullptr); }
};

// Sets up the HTTP library for the process. Call once from main before other
// threads start; later calls do nothing.
void InitHttpClients();

// The client over libcurl: a fresh connection per exchange, no cookies,
// http and https only, proxies from the environment as libcurl reads them,
// compressed answers accepted (caps count the decoded bytes).
std::unique_ptr<HttpClient> NewCurlHttpClient();

}  // namespace kelvra::httpstores
