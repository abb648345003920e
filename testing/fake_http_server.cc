/*
 * Serves scripted HTTP/1.1 over plain sockets and records what clients send. TcpServer calls
 * serve() with a connection; serve() loops over readRequest(), picks an answer from the override
 * or else the handler, records the request and lets answer() write it, well-formed or faulty,
 * until one side ends the connection. Bytes read beyond one request stay in a per-connection
 * buffer for the next. The mutex guards the override, the recorded requests and the count of
 * departed clients, and the condition variable wakes waiting tests.
 */
#include "testing/fake_http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/strings.h"
#include "testing/tcp_server.h"

namespace kelvra::testing {
namespace {

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      // Two characters must follow, so %41 gives A while a cut-off %4 at the end stays as it is.
      char hex[3] = {s[i + 1], s[i + 2], 0};
      out.push_back(static_cast<char>(std::strtol(hex, nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Reads until the connection buffer holds `want` bytes; false on EOF.
bool fill(int fd, std::string* buf, size_t want) {
  char tmp[64 << 10];
  while (buf->size() < want) {
    // An error counts as the end too; one read may bring in more than want.
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf->append(tmp, static_cast<size_t>(n));
  }
  return true;
}

// Reads one request head and body from the connection; false at its end.
bool readRequest(int fd, std::string* buf, FakeHttpRequest* r) {
  size_t end;
  for (;;) {
    end = buf->find("\r\n\r\n");
    if (end != std::string::npos) break;
    // Asking for one byte more means waiting for whatever arrives next.
    if (!fill(fd, buf, buf->size() + 1)) return false;
  }
  // A view into buf, so everything needed is copied out before the erase below.
  std::string_view head(buf->data(), end);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  // With no first blank, sp1 + 1 wraps to 0; the check below then rejects the line.
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
  r->method = std::string(line.substr(0, sp1));
  r->target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t q = r->target.find('?');
  r->path = r->target.substr(0, q);
  r->query = q == std::string::npos ? "" : r->target.substr(q + 1);
  size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    std::string_view h = head.substr(pos, next - pos);
    size_t colon = h.find(':');
    if (colon != std::string_view::npos) {
      r->headers.emplace_back(std::string(TrimSpace(h.substr(0, colon))), std::string(TrimSpace(h.substr(colon + 1))));
    }
    pos = next + 2;
  }
  buf->erase(0, end + 4);
  std::string len = r->Header("Content-Length");
  // Without a length the body is empty, as for a usual GET.
  size_t n = len.empty() ? 0 : std::strtoul(len.c_str(), nullptr, 10);
  if (EqualFoldASCII(r->Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      size_t e;
      while ((e = buf->find("\r\n")) == std::string::npos) {
        if (!fill(fd, buf, buf->size() + 1)) return false;
      }
      size_t size = std::strtoul(buf->substr(0, e).c_str(), nullptr, 16);
      // Size line, data and both line ends: for 5, CRLF, hello, CRLF, e is 1 and 1 + 2 + 5 + 2 =
      // 10 bytes are needed.
      if (!fill(fd, buf, e + 2 + size + 2)) return false;
      r->body.append(*buf, e + 2, size);
      buf->erase(0, e + 2 + size + 2);
      if (size == 0) break;
    }
    return true;
  }
  if (!fill(fd, buf, n)) return false;
  r->body = buf->substr(0, n);
  buf->erase(0, n);
  return true;
}

std::string chunk(std::string_view data) {
  char size[32];
  // The size is hexadecimal: 26 bytes are announced as 1a.
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out = size;
  out.append(data);
  out.append("\r\n");
  return out;
}

// Blocks until the peer closes its side (or the server shuts the socket).
void waitForClose(int fd) {
  char tmp[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) return;
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return;
  }
}

}  // namespace

std::string FakeHttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

// Tells an empty header from a missing one, which Header() cannot.
bool FakeHttpRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFoldASCII(h.first, name)) return true;
  }
  return false;
}

std::string FakeHttpRequest::Param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    // Split before decoding, so an encoded %26 inside a value does not end the parameter.
    std::string_view kv = q.substr(0, amp);
    size_t eq = kv.find('=');
    if (percentDecode(kv.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? "" : percentDecode(kv.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return "";
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Codes not listed still get a complete status line, such as 405 Status.
    default: return "Status";
  }
}

FakeHttpServer::FakeHttpServer(Handler handler)
    : handler_(std::move(handler)), tcp_(std::make_unique<TcpServer>([this](int fd) { serve(fd); })) {}

FakeHttpServer::~FakeHttpServer() { tcp_.reset(); }

int FakeHttpServer::port() const { return tcp_->port(); }

void FakeHttpServer::SetOverride(Override fn) {
  std::lock_guard<std::mutex> l(mu_);
  override_ = std::move(fn);
}

std::string FakeHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<FakeHttpRequest> FakeHttpServer::requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

size_t FakeHttpServer::request_count() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_.size();
}

bool FakeHttpServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  // Counts requests since construction, so ones that came before the call count too.
  return cv_.wait_for(l, timeout, [&] { return requests_.size() >= n; });
}

bool FakeHttpServer::WaitForClientsGone(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  // gone_ is not reset: waiting for a second client takes n = 2.
  return cv_.wait_for(l, timeout, [&] { return gone_ >= n; });
}

void FakeHttpServer::serve(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string buf;
  for (;;) {
    FakeHttpRequest r;
    if (!readRequest(fd, &buf, &r)) return;
    Override first;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Copied so that it runs without the lock; it may then be slow, or be replaced meanwhile.
      first = override_;
    }
    std::optional<FakeHttpResponse> scripted = first ? first(r) : std::nullopt;
    FakeHttpResponse a = scripted ? std::move(*scripted) : handler_(r);
    // Read before r is moved into the list.
    const bool close = EqualFoldASCII(r.Header("Connection"), "close");
    {
      std::lock_guard<std::mutex> l(mu_);
      // Recorded before the answer is sent, so a client that has its answer finds its request in
      // requests(). The handler itself does not see it there yet.
      requests_.push_back(std::move(r));
    }
    cv_.notify_all();
    // Ending the write side lets the client see the end of the stream, which is how a truncated
    // body shows.
    if (!answer(fd, a) || close) {
      ::shutdown(fd, SHUT_WR);
      return;
    }
  }
}

bool FakeHttpServer::answer(int fd, const FakeHttpResponse& a) {
  using Mode = FakeHttpResponse::Mode;
  // Changes the count under the lock before notifying, so a waiter cannot miss it.
  auto gone = [this] {
    {
      std::lock_guard<std::mutex> l(mu_);
      ++gone_;
    }
    cv_.notify_all();
  };
  if (a.mode == Mode::kSilent) {
    waitForClose(fd);
    gone();
    return false;
  }
  if (a.mode == Mode::kClose) return false;

  std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + std::string(ReasonPhrase(a.status)) + "\r\n";
  for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
  const bool chunked = a.mode == Mode::kChunked || a.mode == Mode::kEndless;
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    // A truncated answer announces the full size as well: of 5 bytes, 2 are sent.
    head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  }
  head += "\r\n";
  if (a.mode == Mode::kNormal) {
    head += a.body;
    return SendAll(fd, head.data(), head.size());
  }
  if (!SendAll(fd, head.data(), head.size())) return false;

  switch (a.mode) {
    case Mode::kTruncated:
      SendAll(fd, a.body.data(), a.body.size() / 2);
      return false;
    case Mode::kChunked: {
      std::string out;
      for (size_t pos = 0; pos < a.body.size(); pos += 64 << 10) {
        // A body of 100000 bytes goes out as chunks of 65536 and 34464.
        out += chunk(std::string_view(a.body).substr(pos, 64 << 10));
      }
      out += "0\r\n\r\n";
      return SendAll(fd, out.data(), out.size());
    }
    case Mode::kEndless: {
      // An empty chunk would mark the end of the body, so an empty body is replaced by x.
      const std::string piece = chunk(a.body.empty() ? std::string_view("x") : std::string_view(a.body));
      while (SendAll(fd, piece.data(), piece.size())) {
      }
      gone();
      return false;
    }
    default:
      return false;
  }
}

}  // namespace kelvra::testing
