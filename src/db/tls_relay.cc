/*
 * Start does the slow work on the caller's thread: it dials, completes the TLS handshake and opens
 * the loopback listener, then hands the State to a thread running pump, which accepts one client
 * and copies bytes both ways. The stop event is shared by both phases: a cancelled context signals
 * it during Start, the destructor signals it later. Nothing reads the event, so once signalled it
 * stays readable for every later poll that watches it. The State must outlive the thread, which is
 * why the destructor joins before the members go.
 */
#include "db/tls_relay.h"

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

#include "core/format.h"
#include "db/tls.h"

namespace kelvra::db {

namespace {

using Clock = std::chrono::steady_clock;

// Closes its descriptor on scope exit; -1 means none, so a failed socket call can be stored as it
// is. Assigning fd directly does not close an earlier value, so it is meant for an empty holder.
struct FdOwner {
  int fd = -1;
  FdOwner() = default;
  explicit FdOwner(int f) : fd(f) {}
  FdOwner(const FdOwner&) = delete;
  FdOwner& operator=(const FdOwner&) = delete;
  ~FdOwner() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Waits for `events` on fd, the cancel event or the deadline.
Status waitFor(Context& ctx, int fd, short events, int cancel_fd, Clock::time_point deadline) {
  for (;;) {
    // Recomputed each round, so interrupted polls do not stretch the deadline. The cast truncates:
    // with 0.7 ms left the result is 0 and counts as a timeout. A poll that runs out returns 0 and
    // is reported here on the next round.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Status::Unavailable("tls relay: i/o timeout");
    pollfd p[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Unavailable(Fmt("tls relay: poll: %s", {std::strerror(errno)}));
    // Looked at before the socket, so a cancel wins when both are ready.
    if (p[1].revents != 0 && ctx.Done()) return ctx.Err();
    // Errors and hang-ups count as ready too; the caller's next call on the socket finds out which
    // it was.
    if (p[0].revents != 0) return Status();
  }
}

Result<int> dial(Context& ctx, const std::string& host, int64_t port, int cancel_fd, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) return Status::Unavailable(Fmt("dial tcp: lookup %s: %s", {host, ::gai_strerror(gai)}));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, &::freeaddrinfo);
  // Reported when no address yields even a socket; otherwise the failure of the last connection
  // attempt replaces it.
  Status last = Status::Unavailable("dial tcp: no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and waitFor can watch the deadline and the
    // cancel event. Each continue below closes this attempt's socket through FdOwner.
    FdOwner fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.fd < 0) continue;
    if (::connect(fd.fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = Status::Unavailable(Fmt("dial tcp %s:%d: %s", {host, port, std::strerror(errno)}));
        continue;
      }
      // A timeout or cancel ends the whole dial instead of moving to the next address, since all
      // addresses share the one deadline.
      KELVRA_RETURN_IF_ERROR(waitFor(ctx, fd.fd, POLLOUT, cancel_fd, deadline));
      // A refused connection also makes the socket ready, so the real outcome of connect has to be
      // fetched from SO_ERROR.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = Status::Unavailable(Fmt("dial tcp %s:%d: %s", {host, port, std::strerror(err)}));
        continue;
      }
    }
    int one = 1;
    ::setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd.fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    return fd.release();
  }
  return last;
}

}  // namespace

struct TlsRelay::State {
  std::shared_ptr<const TlsConfig> tls;  // the SSL object uses its context
  SSL* ssl = nullptr;
  FdOwner remote;
  FdOwner listener;
  // Non-blocking, so that writing to it never holds up a canceller or the destructor.
  FdOwner stop{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  ~State() {
    // Runs before the members are destroyed, so the SSL object goes while its socket is still
    // open. SSL_free leaves the descriptor alone; remote closes it.
    if (ssl != nullptr) SSL_free(ssl);
  }

  // Carries bytes both ways until either side closes or the relay stops.
  void pump() {
    // Waits on the stop event as well, so a relay that no client ever connects to can still be
    // ended.
    pollfd a[2] = {{listener.fd, POLLIN, 0}, {stop.fd, POLLIN, 0}};
    while (::poll(a, 2, -1) < 0 && errno == EINTR) {
    }
    if (a[1].revents != 0) return;
    FdOwner local(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ::close(listener.release());  // one connection only
    if (local.fd < 0) return;
    int one = 1;
    ::setsockopt(local.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[16384];
    // One thread serves both directions, because an SSL object must not be used by two threads at
    // once.
    for (;;) {
      // Bytes OpenSSL has already decrypted are invisible to poll. Waiting on the socket while
      // some are pending could leave them undelivered until the server sends more.
      if (SSL_pending(ssl) == 0) {
        pollfd p[3] = {{local.fd, POLLIN, 0}, {remote.fd, POLLIN, 0}, {stop.fd, POLLIN, 0}};
        int n = ::poll(p, 3, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || p[2].revents != 0) break;
        if (p[0].revents != 0) {
          ssize_t got = ::recv(local.fd, buf, sizeof buf, 0);
          if (got <= 0 || !writeRemote(buf, static_cast<size_t>(got))) break;
        }
        if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      }
      int got = SSL_read(ssl, buf, sizeof buf);
      if (got <= 0) {
        int e = SSL_get_error(ssl, got);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          waitPlain(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
          continue;
        }
        break;
      }
      if (!sendAll(local.fd, buf, static_cast<size_t>(got))) break;
    }
    ::shutdown(local.fd, SHUT_RDWR);
  }

  // The remote socket is non-blocking: writes wait for room (or the stop).
  bool writeRemote(const char* p, size_t n) {
    while (n > 0) {
      // After a WANT result the loop comes back with p and n unchanged, as OpenSSL requires when a
      // write is retried.
      int w = SSL_write(ssl, p, static_cast<int>(n));
      if (w > 0) {
        p += w;
        n -= static_cast<size_t>(w);
        continue;
      }
      int e = SSL_get_error(ssl, w);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
      if (!waitPlain(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return false;
    }
    return true;
  }

  // Has no time limit; returns false when the relay is stopped or poll fails. An error on the
  // remote socket gives true, and the SSL call that follows reports it.
  bool waitPlain(short events) {
    pollfd p[2] = {{remote.fd, events, 0}, {stop.fd, POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
      if (errno != EINTR) return false;
    }
    return p[1].revents == 0;
  }

  static bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      // MSG_NOSIGNAL turns a write to a closed client into an error return, where a SIGPIPE could
      // end the process.
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) {
        if (w < 0 && errno == EINTR) continue;
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
};

Result<std::unique_ptr<TlsRelay>> TlsRelay::Start(Context& ctx, const std::string& host, int64_t port,
                                                  std::shared_ptr<const TlsConfig> tls,
                                                  std::chrono::milliseconds timeout) {
  if (ctx.Done()) return ctx.Err();
  if (!tls) return Status::Internal("tls relay: no configuration");
  // From here an early return destroys r, which frees the State and its descriptors; no thread
  // exists yet to join.
  std::unique_ptr<TlsRelay> r(new TlsRelay());
  r->s_ = std::make_unique<State>();
  State& s = *r->s_;
  s.tls = std::move(tls);
  if (s.stop.fd < 0) return Status::Internal(Fmt("eventfd: %s", {std::strerror(errno)}));
  // poll cannot watch a Context, so a cancel is turned into a write on the event that waitFor
  // polls.
  CancelHandle wake = ctx.OnCancel([fd = s.stop.fd] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
  // One deadline for both steps: with a timeout of 5 s and a dial that takes 2 s, the handshake
  // has 3 s left.
  const auto deadline = Clock::now() + timeout;
  KELVRA_ASSIGN_OR_RETURN(s.remote.fd, dial(ctx, host, port, s.stop.fd, deadline));

  s.ssl = SSL_new(s.tls->ctx());
  if (s.ssl == nullptr) return Status::Internal("tls: out of memory");
  KELVRA_RETURN_IF_ERROR(s.tls->Configure(s.ssl));
  SSL_set_fd(s.ssl, s.remote.fd);
  for (;;) {
    // SSL_get_error consults the thread's error queue, so a stale entry could make a plain "want
    // read" look like a failure.
    ERR_clear_error();
    int rc = SSL_connect(s.ssl);
    if (rc == 1) break;
    int e = SSL_get_error(s.ssl, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      KELVRA_RETURN_IF_ERROR(waitFor(ctx, s.remote.fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, s.stop.fd, deadline));
      continue;
    }
    // A rejected certificate fails SSL_connect like other handshake errors; the stored verify
    // result supplies the reason for the message.
    long v = SSL_get_verify_result(s.ssl);
    if (v != X509_V_OK) {
      return Status::Unavailable(Fmt("tls: failed to verify certificate: %s", {X509_verify_cert_error_string(v)}));
    }
    return Status::Unavailable("tls: handshake failed");
  }
  wake.Release();
  // A cancel may have left the stop event signalled, and pump would then quit at its first poll.
  // The cancelled context is reported before a thread is started.
  if (ctx.Done()) return ctx.Err();

  s.listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one and getsockname reads it back. Since listen
  // precedes the return, a client may connect at once and wait in the queue until pump accepts it.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (s.listener.fd < 0 || ::bind(s.listener.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(s.listener.fd, 1) != 0 || ::getsockname(s.listener.fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return Status::Internal(Fmt("tls relay: listen: %s", {std::strerror(errno)}));
  }
  r->port_ = ntohs(sa.sin_port);
  // Started last, when nothing else in Start touches the State. The raw pointer stays valid when
  // the unique_ptr is moved to the caller, as the State itself does not move.
  r->pump_ = std::thread([st = r->s_.get()] { st->pump(); });
  return r;
}

// Also runs for a relay whose Start failed; pump_ is then not joinable and only the State is
// freed.
TlsRelay::~TlsRelay() {
  if (s_ && s_->stop.fd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(s_->stop.fd, &one, sizeof one);
  }
  if (pump_.joinable()) pump_.join();
}

}  // namespace kelvra::db
