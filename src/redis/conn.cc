/*
 * Opens a non-blocking socket to a Redis server, wraps it in TLS when asked, and exchanges
 * commands and replies under time limits and a cancellable context. Dial tries the resolved
 * addresses in turn, then runs the TLS and Redis handshakes. Do goes through Pipeline, which sends
 * with writeAll and lets readMore feed the parser until each command has its reply. When a
 * transfer would block, waitFd polls the socket together with an eventfd that the cancel callback
 * writes to. A failure in mid-exchange clears healthy_, because leftover replies would be matched
 * to the wrong commands, and Pipeline refuses such a connection.
 */
#include "redis/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fd.h"
#include "core/strings.h"
#include "db/tls.h"

namespace kelvra::redis {
namespace {

using Clock = std::chrono::steady_clock;

// The OS error text as Go's net package words it ("connection refused").
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // The cast matters because tolower is undefined for negative char values.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Empties this thread's OpenSSL error queue, oldest entry first, joined by "; ". An empty result
// means nothing was queued.
std::string sslErrorText() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// Clamped at zero because poll takes a negative time-out as waiting without end.
std::chrono::milliseconds remainingUntil(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return left.count() < 0 ? std::chrono::milliseconds(0) : left;
}

// Shared by the connection and its cancel callback: the callback may run on
// another thread while a call is blocked in poll, so it only writes to the
// eventfd, which stays open until the connection is destroyed.
void signalEvent(int efd) {
  // An eventfd write takes exactly eight bytes. The counter is not read back here, so the
  // descriptor stays readable and a signal that lands just before poll is still seen.
  uint64_t one = 1;
  ssize_t n = ::write(efd, &one, sizeof(one));
  (void)n;
}

}  // namespace

Conn::~Conn() {
  // The TLS object goes first, while its socket is still open; SSL_free does not close a
  // descriptor set with SSL_set_fd. The -1 and nullptr defaults let a half-finished dial be
  // destroyed the same way.
  if (ssl_ != nullptr) {
    SSL_free(static_cast<SSL*>(ssl_));
  }
  if (fd_ >= 0) ::close(fd_);
  if (efd_ >= 0) ::close(efd_);
}

bool Conn::IdleEnded() const { return IdleSocketEnded(fd_); }

Status Conn::ioError(const char* op, const std::string& why) {
  healthy_ = false;
  return Status::Unavailable(std::string(op) + " tcp " + addr_ + ": " + why);
}

// OK means only that something happened on the socket, which may be an error or a hang-up; the
// caller repeats its own call to learn which. The limit covers one wait, not a whole transfer.
Status Conn::waitFd(Context& ctx, short events, std::chrono::milliseconds limit, const char* op) {
  pollfd fds[2];
  fds[0] = {fd_, events, 0};
  fds[1] = {efd_, POLLIN, 0};
  for (;;) {
    if (ctx.Done()) {
      healthy_ = false;
      return ctx.Err();
    }
    // Capped at 2^30 ms, about 12 days, so that the conversion to int cannot overflow.
    int ms = static_cast<int>(std::min<int64_t>(limit.count(), 1 << 30));
    int rc = ::poll(fds, 2, ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return ioError(op, errnoText(errno));
    }
    // Tested before the socket's own result, so a cancel wins over data that arrived at the same
    // moment. If the context reports no error despite the signal, the call still ends as
    // cancelled.
    if (fds[1].revents != 0 || ctx.Done()) {
      healthy_ = false;
      Status err = ctx.Err();
      return err.ok() ? Status::Cancelled(std::string(kCancelledText)) : err;
    }
    if (rc == 0) return ioError(op, "i/o timeout");
    return Status();
  }
}

Result<std::unique_ptr<Conn>> Conn::Dial(Context& ctx, const ConnOptions& opts) {
  std::unique_ptr<Conn> c(new Conn());
  c->addr_ = opts.host + ":" + std::to_string(opts.port);
  c->read_timeout_ = opts.read_timeout;
  c->write_timeout_ = opts.write_timeout;
  // Non-blocking, so the cancelling thread cannot get stuck in its write. It must exist before the
  // callback below is registered.
  c->efd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->efd_ < 0) return Status::Internal("redis: eventfd: " + errnoText(errno));
  if (ctx.Done()) return ctx.Err();
  int efd = c->efd_;
  CancelHandle stop = ctx.OnCancel([efd] { signalEvent(efd); });

  // One deadline for the address attempts and the TLS handshake together: with 5000 ms, a first
  // address that uses up 3000 leaves at most 2000 for the rest. The Redis handshake runs on the
  // read and write time-outs instead.
  const auto end = Clock::now() + opts.dial_timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port = std::to_string(opts.port);
  int gai = ::getaddrinfo(opts.host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    return Status::Unavailable("dial tcp: lookup " + opts.host + ": " + ::gai_strerror(gai));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  // Holds the latest attempt's error and turns OK only on success, so when no address works the
  // caller sees why the last one failed.
  Status last = Status::Unavailable("dial tcp " + c->addr_ + ": no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Status::Unavailable("dial tcp " + c->addr_ + ": socket: " + errnoText(errno));
      continue;
    }
    // Drops the socket of the previous failed attempt. The new one is stored at once because
    // waitFd polls fd_ and the destructor closes it.
    if (c->fd_ >= 0) ::close(c->fd_);
    c->fd_ = fd;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = Status::Unavailable("dial tcp " + c->addr_ + ": connect: " + errnoText(errno));
      continue;
    }
    if (rc != 0) {
      Status w = c->waitFd(ctx, POLLOUT, remainingUntil(end), "dial");
      if (!w.ok()) {
        // Cancellation ends the whole dial. A time-out from waitFd arrives as Unavailable and
        // moves on to the next address.
        if (w.code() == Code::kCancelled || w.code() == Code::kDeadlineExceeded) return w;
        last = w;
        continue;
      }
      // A writable socket does not yet mean a connected one; SO_ERROR carries the outcome of the
      // background connect.
      int err = 0;
      socklen_t len = sizeof(err);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = Status::Unavailable("dial tcp " + c->addr_ + ": connect: " + errnoText(err));
        continue;
      }
    }
    // A failed wait on an earlier address may have cleared the flag, and Pipeline would then
    // refuse the handshake.
    c->healthy_ = true;
    last = Status();
    break;
  }
  if (!last.ok()) return last;

  if (opts.tls) {
    SSL* ssl = SSL_new(opts.tls->ctx());
    if (ssl == nullptr) return Status::Internal("tls: " + sslErrorText());
    // Stored before Configure, so the destructor frees it on any of the early returns below.
    c->ssl_ = ssl;
    KELVRA_RETURN_IF_ERROR(opts.tls->Configure(ssl));
    SSL_set_fd(ssl, c->fd_);
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so an old entry would distort its
      // answer.
      ERR_clear_error();
      int rc = SSL_connect(ssl);
      if (rc == 1) break;
      int e = SSL_get_error(ssl, rc);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        KELVRA_RETURN_IF_ERROR(c->waitFd(ctx, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, remainingUntil(end), "dial"));
        continue;
      }
      // A failed certificate check gives the most useful reason, so it is preferred to the queued
      // errors.
      long verify = SSL_get_verify_result(ssl);
      std::string why = verify != X509_V_OK ? std::string("certificate verify failed: ") +
                                                  X509_verify_cert_error_string(verify)
                                            : sslErrorText();
      if (why.empty()) why = e == SSL_ERROR_SYSCALL ? "connection reset during handshake" : "handshake failed";
      return Status::Unavailable("tls: " + why);
    }
  }
  KELVRA_RETURN_IF_ERROR(c->handshake(ctx, opts));
  return c;
}

// Asks for RESP3 and logs in with one HELLO. If that is refused and a password is set, plain AUTH
// decides and the connection stays on RESP2. Without a password only NOAUTH and WRONGPASS are
// fatal; another error, such as an unknown command, just means RESP2.
Status Conn::handshake(Context& ctx, const ConnOptions& opts) {
  Command hello = {"HELLO", "3"};
  if (!opts.password.empty()) {
    hello.push_back("AUTH");
    // AUTH inside HELLO requires a user name, whereas the older AUTH below also takes a password
    // alone.
    hello.push_back(opts.user.empty() ? "default" : opts.user);
    hello.push_back(opts.password);
  }
  KELVRA_ASSIGN_OR_RETURN(Reply r, Do(ctx, hello));
  if (!r.is_error()) {
    resp3_ = true;
  } else if (!opts.password.empty()) {
    // A server without HELLO (or one refusing it): RESP2 with AUTH.
    Command auth = {"AUTH"};
    if (!opts.user.empty()) auth.push_back(opts.user);
    auth.push_back(opts.password);
    KELVRA_ASSIGN_OR_RETURN(Reply a, Do(ctx, auth));
    if (a.is_error()) return Status::Unauthenticated(a.str);
  } else if (StartsWith(r.str, "NOAUTH") || StartsWith(r.str, "WRONGPASS")) {
    return Status::Unauthenticated(r.str);
  }
  if (opts.db != 0) {
    KELVRA_ASSIGN_OR_RETURN(Reply s, Do(ctx, Command{"SELECT", std::to_string(opts.db)}));
    if (s.is_error()) return Status::InvalidArgument(s.str);
  }
  return Status();
}

Status Conn::writeAll(Context& ctx, const std::string& data) {
  size_t off = 0;
  SSL* ssl = static_cast<SSL*>(ssl_);
  while (off < data.size()) {
    if (ssl != nullptr) {
      ERR_clear_error();
      size_t n = 0;
      // After a wait the call is repeated with the same pointer and length, as OpenSSL expects by
      // default; off moves only on success.
      int rc = SSL_write_ex(ssl, data.data() + off, data.size() - off, &n);
      if (rc == 1) {
        off += n;
        continue;
      }
      int e = SSL_get_error(ssl, rc);
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        KELVRA_RETURN_IF_ERROR(waitFd(ctx, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, write_timeout_, "write"));
        continue;
      }
      if (ctx.Done()) return healthy_ = false, ctx.Err();
      return ioError("write", "tls: " + sslErrorText());
    }
    // Without MSG_NOSIGNAL, writing to a socket the server has closed would raise SIGPIPE and
    // could end the process.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      KELVRA_RETURN_IF_ERROR(waitFd(ctx, POLLOUT, write_timeout_, "write"));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (ctx.Done()) return healthy_ = false, ctx.Err();
    return ioError("write", errnoText(errno));
  }
  return Status();
}

// Returns after one successful read of up to 64 KiB so that Pipeline can try to parse. Each wait
// gets the full read time-out, so a long reply that keeps arriving is not cut off.
Status Conn::readMore(Context& ctx) {
  char buf[64 * 1024];
  SSL* ssl = static_cast<SSL*>(ssl_);
  for (;;) {
    if (ssl != nullptr) {
      ERR_clear_error();
      size_t n = 0;
      int rc = SSL_read_ex(ssl, buf, sizeof(buf), &n);
      if (rc == 1) {
        parser_.Feed(buf, n);
        return Status();
      }
      int e = SSL_get_error(ssl, rc);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        KELVRA_RETURN_IF_ERROR(waitFd(ctx, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, read_timeout_, "read"));
        continue;
      }
      if (ctx.Done()) return healthy_ = false, ctx.Err();
      if (e == SSL_ERROR_ZERO_RETURN) return ioError("read", "EOF");
      std::string why = sslErrorText();
      return ioError("read", why.empty() ? "EOF" : "tls: " + why);
    }
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n > 0) {
      parser_.Feed(buf, static_cast<size_t>(n));
      return Status();
    }
    if (n == 0) {
      if (ctx.Done()) return healthy_ = false, ctx.Err();
      return ioError("read", "EOF");
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      KELVRA_RETURN_IF_ERROR(waitFd(ctx, POLLIN, read_timeout_, "read"));
      continue;
    }
    if (errno == EINTR) continue;
    if (ctx.Done()) return healthy_ = false, ctx.Err();
    return ioError("read", errnoText(errno));
  }
}

Result<std::vector<Reply>> Conn::Pipeline(Context& ctx, const std::vector<Command>& cmds) {
  if (!healthy_) return Status::Unavailable("redis: connection is closed");
  if (ctx.Done()) return ctx.Err();
  int efd = efd_;
  CancelHandle stop = ctx.OnCancel([efd] { signalEvent(efd); });
  std::string out;
  for (const auto& c : cmds) AppendCommand(&out, c);
  KELVRA_RETURN_IF_ERROR(writeAll(ctx, out));
  std::vector<Reply> replies;
  replies.reserve(cmds.size());
  // Parses before reading, since one read can bring several replies: if two of three arrive
  // together, both are taken before the next readMore.
  while (replies.size() < cmds.size()) {
    Reply r;
    auto got = parser_.Next(&r);
    if (!got.ok()) {
      // After a protocol error the start of the next reply is unknown, so the connection cannot be
      // used further.
      healthy_ = false;
      return got.status();
    }
    if (got.value()) {
      replies.push_back(std::move(r));
      continue;
    }
    KELVRA_RETURN_IF_ERROR(readMore(ctx));
  }
  return replies;
}

Result<Reply> Conn::Do(Context& ctx, const Command& cmd) {
  KELVRA_ASSIGN_OR_RETURN(std::vector<Reply> r, Pipeline(ctx, std::vector<Command>{cmd}));
  // An OK result holds one reply per command, so the first element exists.
  return std::move(r[0]);
}

}  // namespace kelvra::redis
