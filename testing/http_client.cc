/*
 * Builds requests as text, sends them over a loopback socket and parses the answers out of buf_,
 * which fill() alone extends. The readers erase what they have parsed, so bytes left over belong
 * to the next answer and pipelined requests work. A full exchange runs request, SendRaw, readHead
 * and readBody; a streamed one stops after readHead, and ReadChunk or NextEvent then take the body
 * from the same buffer. Failures come back as status 0 with a text in error.
 */
#include "testing/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvra::testing {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.first, name)) return true;
  }
  return false;
}

HttpClient::HttpClient(int port, std::chrono::milliseconds timeout) : port_(port), timeout_(timeout) {}

HttpClient::~HttpClient() { Close(); }

void HttpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  // With fd_ at -1 a second Close does nothing and the next connect() opens a new socket. The
  // buffers go too, or leftovers of the old connection would be read as the start of the next
  // answer.
  fd_ = -1;
  buf_.clear();
  events_.clear();
}

bool HttpClient::connect() {
  // An open socket is reused without asking whether the peer is still there; a dead one shows up
  // only at the next send or read.
  if (fd_ >= 0) return true;
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Close();
    return false;
  }
  int one = 1;
  // Small requests go out at once instead of waiting for earlier data to be acknowledged. It
  // affects only latency, so the result is ignored.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

bool HttpClient::SendRaw(std::string_view bytes) {
  if (!connect()) return false;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return; otherwise SIGPIPE could end
    // the test process. A send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool HttpClient::fill() {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    // The timeout covers one wait for data, not a whole answer: with 30 s, pieces arriving 20 s
    // apart all get through.
    r = ::poll(&p, 1, static_cast<int>(timeout_.count()));
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  // Whatever has arrived, up to 256 KiB at a time, so that a large answer
  // takes few calls.
  if (!tmp_) tmp_ = std::make_unique<char[]>(kReadSize);
  ssize_t n;
  do {
    n = ::recv(fd_, tmp_.get(), kReadSize, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  buf_.append(tmp_.get(), static_cast<size_t>(n));
  return true;
}

bool HttpClient::readLine(std::string* line) {
  for (;;) {
    // The search covers the whole buffer again after each fill(), so a CRLF split across two reads
    // is still found. A partial line stays in buf_ when the read fails.
    size_t nl = buf_.find("\r\n");
    if (nl != std::string::npos) {
      *line = buf_.substr(0, nl);
      buf_.erase(0, nl + 2);
      return true;
    }
    if (!fill()) return false;
  }
}

bool HttpClient::readHead(HttpResponse* r) {
  std::string line;
  for (;;) {
    if (!readLine(&line)) {
      r->error = "no status line";
      return false;
    }
    // 1xx interim answers are skipped.
    if (line.rfind("HTTP/1.1 1", 0) == 0 || line.rfind("HTTP/1.0 1", 0) == 0) {
      while (readLine(&line) && !line.empty()) {
      }
      continue;
    }
    break;
  }
  // "HTTP/1.1 200" is exactly 12 characters: the code sits at 9 to 11 and a reason starts at 13.
  // So "HTTP/1.1 404 Not Found" gives 404 and "Not Found", and the length check keeps substr in
  // range.
  if (line.size() < 12 || line.rfind("HTTP/1.", 0) != 0) {
    r->error = "bad status line: " + line;
    return false;
  }
  r->status = std::atoi(line.substr(9, 3).c_str());
  r->reason = line.size() > 13 ? line.substr(13) : "";
  for (;;) {
    if (!readLine(&line)) {
      r->error = "truncated head";
      // The status was already parsed, but callers recognise a failed exchange by 0.
      r->status = 0;
      return false;
    }
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    r->headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  r->chunked = equalFold(r->Header("Transfer-Encoding"), "chunked");
  // Set afresh for each head. ReadResponse acts on it; Start leaves the socket open for the
  // stream.
  close_after_ = equalFold(r->Header("Connection"), "close");
  return true;
}

bool HttpClient::readBody(HttpResponse* r) {
  // These answers carry no body even if a header names a length, so waiting for one would run into
  // the timeout.
  bool no_body = r->status == 204 || r->status == 304;
  if (no_body) return true;
  if (r->chunked) {
    std::string line;
    for (;;) {
      if (!readLine(&line)) {
        r->error = "truncated chunk size";
        return false;
      }
      // Parsing stops at the first character that is not a hex digit, so a chunk extension is
      // ignored: "1a;x=y" gives 26.
      size_t size = std::strtoul(line.c_str(), nullptr, 16);
      if (size == 0) {
        // Trailer lines are dropped up to the blank line, so that buf_ begins with the next
        // answer.
        while (readLine(&line) && !line.empty()) {
        }
        return true;
      }
      // The 2 is for the CRLF after the data: a chunk of 5 waits for 7 bytes, appends 5 and erases
      // 7.
      while (buf_.size() < size + 2) {
        if (!fill()) {
          r->error = "truncated chunk";
          return false;
        }
      }
      r->body.append(buf_, 0, size);
      buf_.erase(0, size + 2);
    }
  }
  if (r->HasHeader("Content-Length")) {
    size_t len = std::strtoul(r->Header("Content-Length").c_str(), nullptr, 10);
    while (buf_.size() < len) {
      if (!fill()) {
        r->error = "truncated body";
        return false;
      }
    }
    r->body = buf_.substr(0, len);
    buf_.erase(0, len);
    return true;
  }
  // With neither chunks nor a length, the body is whatever arrives until fill() fails, and the
  // connection cannot carry another answer.
  while (fill()) {
  }
  r->body = std::move(buf_);
  buf_.clear();
  close_after_ = true;
  return true;
}

std::string HttpClient::request(std::string_view method, std::string_view target, std::string_view body,
                                const Headers& headers) const {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool has_host = false, has_length = false;
  for (const auto& [k, v] : headers) {
    if (equalFold(k, "Host")) has_host = true;
    if (equalFold(k, "Content-Length") || equalFold(k, "Transfer-Encoding")) has_length = true;
  }
  if (!has_host) out += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // An empty POST or PUT still announces a length of 0. A Content-Length or Transfer-Encoding from
  // the caller suppresses this line, so a test can choose its own framing.
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT")) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  out.append(body);
  return out;
}

HttpResponse HttpClient::ReadResponse() {
  HttpResponse r;
  if (!readHead(&r)) {
    Close();
    return r;
  }
  if (!readBody(&r)) {
    // Headers and error are kept, but the parsed status is cleared so that a cut-off body does not
    // pass for a success.
    r.status = 0;
    Close();
    return r;
  }
  if (close_after_) Close();
  return r;
}

HttpResponse HttpClient::Do(std::string_view method, std::string_view target, std::string_view body,
                            const Headers& headers) {
  std::string req = request(method, target, body, headers);
  // A kept-alive connection the server has closed meanwhile: retry once on a
  // fresh one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Must be read before SendRaw, which opens a socket when there is none. A failure on a fresh
    // connection is reported at once, since a retry is meant only for a stale one.
    bool reused = fd_ >= 0;
    if (!SendRaw(req)) {
      Close();
      if (reused) continue;
      HttpResponse r;
      r.error = "connect failed";
      return r;
    }
    HttpResponse r = ReadResponse();
    if (r.status == 0 && reused && buf_.empty()) continue;
    return r;
  }
  HttpResponse r;
  r.error = "connection closed";
  return r;
}

HttpResponse HttpClient::Start(std::string_view method, std::string_view target, std::string_view body,
                               const Headers& headers) {
  HttpResponse r;
  if (!SendRaw(request(method, target, body, headers))) {
    r.error = "connect failed";
    return r;
  }
  if (!readHead(&r)) {
    Close();
    return r;
  }
  stream_chunked_ = r.chunked;
  stream_done_ = false;
  events_.clear();
  // -1 stands for an unknown length, which makes ReadChunk go on until no more data comes.
  stream_left_ = r.HasHeader("Content-Length") ? std::strtoll(r.Header("Content-Length").c_str(), nullptr, 10) : -1;
  return r;
}

bool HttpClient::ReadChunk(std::string* data) {
  data->clear();
  if (stream_done_) return false;
  if (stream_chunked_) {
    std::string line;
    if (!readLine(&line)) return false;
    size_t size = std::strtoul(line.c_str(), nullptr, 16);
    if (size == 0) {
      while (readLine(&line) && !line.empty()) {
      }
      stream_done_ = true;
      return false;
    }
    while (buf_.size() < size + 2) {
      if (!fill()) return false;
    }
    data->assign(buf_, 0, size);
    buf_.erase(0, size + 2);
    return true;
  }
  if (stream_left_ == 0) {
    stream_done_ = true;
    return false;
  }
  if (buf_.empty() && !fill()) {
    stream_done_ = true;
    return false;
  }
  size_t take = buf_.size();
  // Bytes past the announced length stay in buf_ for the next answer: with 10 left and 25
  // buffered, 10 are handed out and 15 remain.
  if (stream_left_ > 0 && static_cast<long long>(take) > stream_left_) take = static_cast<size_t>(stream_left_);
  data->assign(buf_, 0, take);
  buf_.erase(0, take);
  if (stream_left_ > 0) stream_left_ -= static_cast<long long>(take);
  return true;
}

bool HttpClient::NextEvent(std::string* event) {
  for (;;) {
    // Buffered events are served before anything is read, because one piece may hold several
    // events and one event may span several pieces. A last block without its blank line is not
    // returned.
    size_t end = events_.find("\n\n");
    if (end != std::string::npos) {
      *event = events_.substr(0, end);
      events_.erase(0, end + 2);
      return true;
    }
    std::string piece;
    if (!ReadChunk(&piece)) return false;
    // Normalise CRLF line ends so blocks split on "\n\n".
    for (size_t i = 0; i < piece.size(); ++i) {
      if (piece[i] == '\r' && i + 1 < piece.size() && piece[i + 1] == '\n') continue;
      events_ += piece[i];
    }
  }
}

HttpResponse Fetch(int port, std::string_view method, std::string_view target, std::string_view body,
                   const Headers& headers) {
  HttpClient c(port);
  return c.Do(method, target, body, headers);
}

std::string JsonString(const std::string& body, const std::string& key) {
  // Matches compact JSON only: a space after the colon makes the lookup return "".
  std::string needle = "\"" + key + "\":\"";
  size_t p = body.find(needle);
  if (p == std::string::npos) return "";
  p += needle.size();
  return body.substr(p, body.find('"', p) - p);
}

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kHex[(c >> 4) & 15]);
      out.push_back(kHex[c & 15]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace kelvra::testing
