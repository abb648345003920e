/*
 * Sends an HTTP request through libcurl and collects the answer in memory or hands it to the
 * caller's sink, within a deadline, size caps and the life of a context. Each hop of a redirect
 * chain gets a fresh easy handle and a Hop, while the multi handle, the deadline and the first
 * URL's origin hold for the whole chain. libcurl feeds the Hop headers first and body bytes after;
 * the Hop settles at the first body byte, or after the transfer if there was none, what to do with
 * them. Send then reads the Hop's flags to tell a deliberate stop from a failure.
 */
#include "httpstores/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "core/format.h"
#include "core/strings.h"

namespace kelvra::httpstores {
namespace {

using Clock = std::chrono::steady_clock;

// At most 64 MiB are reserved on the strength of an announced length; the body itself may still
// grow beyond that, up to its own cap.
constexpr size_t kMaxReserve = size_t{64} << 20;

// These deleters tie libcurl's objects to unique_ptr, so the many early returns in Send need not
// free anything by hand.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlFree>;

// How the method names an exchange in messages: "Get", "Post", ...
std::string opName(std::string_view method) {
  // "POST" becomes "post" and then "Post". A first character that is not a letter stays as it is.
  std::string op = ToLowerASCII(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

// An absent part and a failed call both give an empty string. libcurl allocates the text, so
// `owned` frees it once the copy is made.
std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, flags) != CURLUE_OK || p == nullptr) return std::string();
  CurlString owned(p);
  return std::string(p);
}

// The parts of a URL that decide where it goes.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin& o) const {
    return scheme == o.scheme && EqualFoldASCII(host, o.host) && port == o.port;
  }
};

// The URL as it may appear in a message: without user name or password.
std::string displayURL(const std::string& url) {
  UrlPtr u(curl_url());
  if (u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
    std::string s = urlPart(u.get(), CURLUPART_URL);
    if (!s.empty()) return s;
  }
  // Unparsable: drop whatever stands between the scheme and an '@'.
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at != std::string::npos && at >= start) return url.substr(0, start) + url.substr(at + 1);
  return url;
}

// Parsing accepts unknown schemes, so that the check below can refuse them with a message naming
// the scheme.
Result<Origin> originOf(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u) return Status::Internal("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Status::InvalidArgument(curl_url_strerror(rc));
  Origin o;
  o.scheme = ToLowerASCII(urlPart(u.get(), CURLUPART_SCHEME));
  o.host = urlPart(u.get(), CURLUPART_HOST);
  o.port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (o.scheme != "http" && o.scheme != "https") {
    return Status::InvalidArgument(Fmt("unsupported protocol scheme %q", {o.scheme}));
  }
  if (o.host.empty()) return Status::InvalidArgument("no Host in request URL");
  return o;
}

// `ref` (absolute or relative) resolved against `base`; empty when either
// cannot be read.
std::string resolveURL(const std::string& base, std::string_view ref) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::string();
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(ref).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::string();
  }
  return urlPart(u.get(), CURLUPART_URL);
}

// The status alone does not make a redirect; decide() also asks for a Location header, and without
// one the answer counts as final.
bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request and its answer on an easy handle: collects the headers, routes
// the body to the response or the sink within the caps.
class Hop {
 public:
  Hop(const HttpRequest& req, BodySink* sink, HttpResponse* out) : req_(req), sink_(sink), out_(out) {}

  // libcurl takes plain function pointers, so the callbacks are static and receive the Hop through
  // `self`.
  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    static_cast<Hop*>(self)->header(std::string_view(data, size * n));
    return size * n;
  }
  // Reporting 0 bytes taken for a chunk makes libcurl end the transfer with CURLE_WRITE_ERROR.
  // Send relies on this for deliberate stops.
  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    return static_cast<Hop*>(self)->body(std::string_view(data, size * n)) ? size * n : 0;
  }

  // After the transfer: delivers the head of a body-less final answer.
  Status finish(int status) {
    // body() never ran if the answer had no body, so the decision is still open. The sink must not
    // see a redirect, hence the return before begin().
    if (!decided_) decide(status);
    if (redirect_) return Status();
    return begin();
  }

  bool redirect() const { return redirect_; }
  bool overflow() const { return overflow_; }
  bool stopped_at_cap() const { return stopped_at_cap_; }
  const Status& sink_error() const { return sink_error_; }
  HttpHeaders& headers() { return headers_; }
  // Must be called before the transfer starts, because body() asks this handle for the status and
  // the announced length.
  void set_easy(CURL* easy) { easy_ = easy; }

 private:
  void header(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (StartsWith(line, "HTTP/")) {
      headers_.clear();  // a new answer (after 100 Continue or a redirect)
      return;
    }
    size_t colon = line.find(':');
    // Drops the blank line that ends the headers and lines without a colon.
    if (line.empty() || colon == std::string_view::npos) return;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Repeated headers stay separate entries in the order they came; HeaderValue returns the
    // first.
    headers_.emplace_back(std::string(name), std::string(value));
  }

  // Needs the complete headers because of Location, so it waits for the first body byte or for
  // finish(). With max_body 100 and max_error_body 10, a status of 500 sets the limit to 10 and
  // cuts the body instead of failing. If max_error_body is the larger one, the general cap and
  // truncate_body apply to errors as well.
  void decide(int status) {
    decided_ = true;
    status_ = status;
    redirect_ = isRedirectStatus(status) && !HeaderValue(headers_, "Location").empty();
    limit_ = req_.max_body;
    truncate_ = req_.truncate_body;
    if (status >= 400 && req_.max_error_body <= limit_) {
      limit_ = req_.max_error_body;
      truncate_ = true;
    }
  }

  // Both body() and finish() call this; begun_ ensures that the sink gets Begin once, before its
  // first Write, even when there is no body.
  Status begin() {
    if (begun_) return Status();
    begun_ = true;
    if (sink_ != nullptr) return sink_->Begin(status_, headers_);
    return Status();
  }

  bool body(std::string_view data) {
    if (!decided_) {
      long code = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
      decide(static_cast<int>(code));
      // Reserving pays only for an answer kept in memory, not for a redirect or a sink.
      if (!redirect_ && sink_ == nullptr) {
        curl_off_t len = -1;
        curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
        // The announced length is a hint, believed up to a point.
        if (len > 0) out_->body.reserve(std::min({static_cast<size_t>(len), limit_, kMaxReserve}));
      }
    }
    if (redirect_) return false;  // the body of a redirect is not the answer: not read
    if (Status st = begin(); !st.ok()) {
      sink_error_ = std::move(st);
      return false;
    }
    bool keep_going = true;
    // received_ never exceeds limit_, so the subtraction cannot wrap. With limit 10 and 8 bytes
    // received, a chunk of 5 is too long: it either fails the request or gives its first 2 bytes
    // and stops. A body of exactly 10 bytes passes without being marked as cut.
    if (data.size() > limit_ - received_) {
      if (!truncate_) {
        overflow_ = true;
        return false;
      }
      data = data.substr(0, limit_ - received_);
      stopped_at_cap_ = true;
      keep_going = false;
    }
    received_ += data.size();
    if (!data.empty()) {
      if (sink_ != nullptr) {
        if (Status st = sink_->Write(data); !st.ok()) {
          sink_error_ = std::move(st);
          return false;
        }
      } else {
        out_->body.append(data);
      }
    }
    return keep_going;
  }

  const HttpRequest& req_;
  BodySink* const sink_;
  HttpResponse* const out_;
  CURL* easy_ = nullptr;
  HttpHeaders headers_;
  bool decided_ = false;
  bool begun_ = false;
  bool redirect_ = false;
  int status_ = 0;
  size_t limit_ = kNoLimit;
  bool truncate_ = false;
  size_t received_ = 0;
  bool overflow_ = false;
  bool stopped_at_cap_ = false;
  Status sink_error_;
};

// Holds no state: each Send makes its own multi handle, so calls share nothing and no connection
// is kept from one to the next.
class CurlHttpClient : public HttpClient {
 public:
  Result<HttpResponse> Send(Context& ctx, const HttpRequest& req, BodySink* sink) override;
};

Result<HttpResponse> CurlHttpClient::Send(Context& ctx, const HttpRequest& req, BodySink* sink) {
  const std::string op = opName(req.method);
  std::string url = req.url;
  // Captures `url` by reference, so after a redirect the message names the hop that failed,
  // without credentials.
  auto fail = [&](const Status& why) {
    return Wrapf(why, "%s %q: %w", {op, displayURL(url), why});
  };
  if (ctx.Done()) return fail(ctx.Err());
  auto origin = originOf(url);
  if (!origin.ok()) return fail(origin.status());

  MultiPtr multi(curl_multi_init());
  if (!multi) return fail(Status::Internal("out of memory"));
  // Wakes the poll below when the context ends; dropped before the multi
  // handle, and its destruction waits for a wake-up in progress.
  CancelHandle wake = ctx.OnCancel([m = multi.get()] { curl_multi_wakeup(m); });

  // A timeout of zero or less means no limit. The deadline is fixed once, so redirects use up the
  // same time instead of starting it afresh.
  const bool has_limit = req.timeout.count() > 0;
  const Clock::time_point deadline = has_limit ? Clock::now() + req.timeout : Clock::time_point::max();
  // Copies, because a redirect may turn the request into a GET without a body.
  std::string method = req.method;
  std::string body = req.body;

  for (int redirects = 0;; ++redirects) {
    HttpResponse out;
    Hop hop(req, sink, &out);
    EasyPtr easy(curl_easy_init());
    if (!easy) return fail(Status::Internal("out of memory"));
    CURL* h = easy.get();
    hop.set_easy(h);
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would not work with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // libcurl must not follow redirects itself; the loop does so after comparing origins.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Hop::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Hop::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    if (has_limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // libcurl reads a timeout of 0 as none at all, so time that has run out becomes 1 ms.
      if (left.count() <= 0) left = std::chrono::milliseconds(1);
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
      // Connecting may not outlast what remains: with 2 s left and a connect_timeout of 5 s, it
      // gets 2 s.
      auto connect = std::min(left, req.connect_timeout.count() > 0 ? req.connect_timeout : left);
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    } else if (req.connect_timeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
    }
    if (req.basic_auth) {
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(h, CURLOPT_USERNAME, req.user.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, req.password.c_str());
    }

    const std::string upper = ToUpperASCII(method);
    const bool sends_body = !body.empty() || upper == "POST" || upper == "PUT" || upper == "PATCH";
    if (upper == "HEAD") {
      // Without this libcurl would wait for a body that the answer to a HEAD never carries.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (sends_body) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // The explicit size lets a body contain zero bytes. libcurl does not copy the data, so
      // `body` must stay unchanged until the transfer is over.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
      // Changes only the method's name; the request is otherwise sent like a POST.
      if (upper != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      if (upper != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    SlistPtr headers;
    auto addHeader = [&](const std::string& line) {
      // Appending keeps the list's head; only the first append makes one.
      curl_slist* head = curl_slist_append(headers.get(), line.c_str());
      if (head == nullptr) return false;
      if (!headers) headers.reset(head);
      return true;
    };
    for (const auto& [name, value] : req.headers) {
      // "Name;" is how libcurl sends a header with an empty value.
      if (!addHeader(value.empty() ? name + ";" : name + ": " + value)) return fail(Status::Internal("out of memory"));
    }
    // No "Expect: 100-continue" round trip before large bodies.
    if (!addHeader("Expect:")) return fail(Status::Internal("out of memory"));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return fail(Status::Internal("curl_multi_add_handle failed"));
    CURLcode result = CURLE_OK;
    bool done = false;
    // Each round lets libcurl work, looks for the result, checks the context and then waits. A
    // wake-up that arrives between the check and the wait is not lost, because it makes the next
    // poll return at once.
    while (!done) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi.get(), h);
        return fail(Status::Internal(curl_multi_strerror(mc)));
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      if (ctx.Done()) {
        curl_multi_remove_handle(multi.get(), h);
        return fail(ctx.Err());
      }
      // Waits for at most a second; traffic on the connection or a wake-up ends the wait sooner.
      mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi.get(), h);
        return fail(Status::Internal(curl_multi_strerror(mc)));
      }
    }
    curl_multi_remove_handle(multi.get(), h);

    // The order of these checks matters. A stop by the sink or the cap also reaches libcurl as a
    // write error, so the real cause has to be looked up before `result`. An ended context wins
    // even over a finished transfer.
    if (ctx.Done()) return fail(ctx.Err());
    // The sink's own error goes back as it is, without method and URL.
    if (!hop.sink_error().ok()) return hop.sink_error();
    if (hop.overflow()) {
      return fail(Status::Unavailable(Fmt("response body exceeds %d bytes", {static_cast<int64_t>(req.max_body)})));
    }
    // A write error is also how the body callback stops early on purpose.
    const bool stopped = result == CURLE_WRITE_ERROR && (hop.stopped_at_cap() || hop.redirect());
    if (result != CURLE_OK && !stopped) {
      // The buffer holds the more exact text, such as the number of bytes missing; the general
      // text for the code stands in when it is empty.
      std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
      while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
      if (result == CURLE_OPERATION_TIMEDOUT) return fail(Status::DeadlineExceeded(why));
      return fail(Status::Unavailable(why));
    }

    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (Status st = hop.finish(static_cast<int>(code)); !st.ok()) return st;
    if (!hop.redirect()) {
      out.status = static_cast<int>(code);
      out.headers = std::move(hop.headers());
      out.truncated = hop.stopped_at_cap();
      return out;
    }

    // A redirect: followed only to the same origin, at most max_redirects times.
    std::string next = resolveURL(url, HeaderValue(hop.headers(), "Location"));
    if (next.empty()) return fail(Status::Unavailable("redirect without a usable Location"));
    auto next_origin = originOf(next);
    if (!next_origin.ok() || !(next_origin.value() == origin.value())) {
      return fail(Status::PermissionDenied(Fmt("refusing redirect to another host: %s", {displayURL(next)})));
    }
    // `redirects` counts those already followed: with max_redirects 3, three are followed and the
    // fourth ends the call.
    if (redirects >= req.max_redirects) return fail(Status::Unavailable(Fmt("stopped after %d redirects", {req.max_redirects})));
    // 307 and 308 are left out, so they repeat the method and the body.
    if ((code == 301 || code == 302 || code == 303) && upper != "GET" && upper != "HEAD") {
      method = "GET";
      body.clear();
    }
    url = std::move(next);
  }
}

}  // namespace

// Returns a view into `headers`, valid only while they live unchanged. A missing header and one
// with an empty value look the same to the caller.
std::string_view HeaderValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (EqualFoldASCII(n, name)) return v;
  }
  return {};
}

// libcurl's global set-up has to come before its other functions; call_once makes repeated and
// concurrent calls harmless.
void InitHttpClients() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::unique_ptr<HttpClient> NewCurlHttpClient() {
  InitHttpClients();
  return std::make_unique<CurlHttpClient>();
}

}  // namespace kelvra::httpstores
