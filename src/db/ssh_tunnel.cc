#include "db/ssh_tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <openssl/evp.h>

#include "core/context.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/format.h"
#include "core/strings.h"

namespace kelvra::db {

struct SSHKey {
  explicit SSHKey(ssh_key k) : key(k) {}
  ~SSHKey() { ssh_key_free(key); }
  SSHKey(const SSHKey&) = delete;
  SSHKey& operator=(const SSHKey&) = delete;
  ssh_key key;
};

namespace {

using Clock = std::chrono::steady_clock;

// Connecting, the SSH handshake and the login together get this long.
constexpr std::chrono::seconds kConnectTimeout{12};
// Bytes moved per read or write on either side of a forwarded connection.
constexpr size_t kChunk = 256 * 1024;
// Rounds of reading the SSH socket before the other sockets get their turn.
constexpr int kPumpRounds = 512;

void initLibSSH() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// The system's text for an errno value, starting in lower case like the rest of a cause.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}


Result<std::string> homeDir(const SSHSettings& settings) {
  if (!settings.home.empty()) return settings.home;
  return Status::InvalidArgument("$HOME is not defined");
}

std::string knownHostsPath(const SSHSettings& settings) {
  if (!settings.known_hosts.empty()) return settings.known_hosts;
  auto home = homeDir(settings);
  if (!home.ok()) return "/dev/null";
  return *home + "/.ssh/known_hosts";
}

// Whether a PEM or OpenSSH key text is protected by a passphrase.
bool keyIsEncrypted(std::string_view text) {
  if (Contains(text, "ENCRYPTED")) return true;  // PKCS#8 and traditional PEM headers
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
  size_t b = text.find(kBegin);
  if (b == std::string_view::npos) return false;
  size_t e = text.find(kEnd, b);
  if (e == std::string_view::npos) return false;
  std::string b64;
  for (char c : text.substr(b + kBegin.size(), e - b - kBegin.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64.push_back(c);
  }
  // "openssh-key-v1\0", then the cipher name as a length-prefixed string.
  std::string raw(b64.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 19) return false;
  raw.resize(static_cast<size_t>(n));
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (std::string_view(raw).substr(0, 15) != kMagic) return false;
  auto* p = reinterpret_cast<const unsigned char*>(raw.data()) + 15;
  uint32_t len = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
  if (19 + static_cast<size_t>(len) > raw.size()) return false;
  return std::string_view(raw).substr(19, len) != "none";
}

// Never asks anyone for a passphrase: a key that needs one and got none fails.
int noPrompt(const char*, char*, size_t, int, int, void*) { return -1; }

Result<std::shared_ptr<SSHKey>> parsePrivateKey(const std::string& text, const std::string& passphrase) {
  initLibSSH();
  bool encrypted = keyIsEncrypted(text);
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(text.c_str(), passphrase.empty() ? nullptr : passphrase.c_str(), noPrompt,
                                         nullptr, &key);
  if (rc == SSH_OK && key != nullptr) return std::make_shared<SSHKey>(key);
  if (key != nullptr) ssh_key_free(key);
  if (encrypted && passphrase.empty()) return Status::InvalidArgument("ssh: this private key is passphrase protected");
  if (encrypted) return Status::InvalidArgument("x509: decryption password incorrect");
  if (!Contains(text, "BEGIN")) return Status::InvalidArgument("ssh: no key found");
  return Status::InvalidArgument("ssh: unsupported or malformed private key");
}

using Fd = UniqueFd;

void wake(int efd) {
  uint64_t one = 1;
  ssize_t n = ::write(efd, &one, sizeof one);
  (void)n;
}

void drain(int efd) {
  uint64_t v;
  ssize_t n = ::read(efd, &v, sizeof v);
  (void)n;
}

// Waits until fd is ready for `events`, the context ends or the deadline
// passes. OK when ready.
Status waitReady(Context& ctx, int fd, short events, int cancel_fd, Clock::time_point deadline) {
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto now = Clock::now();
    if (now >= deadline) return Status::DeadlineExceeded("i/o timeout");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd fds[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    int rc = ::poll(fds, 2, static_cast<int>(left));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Status::Unavailable("poll: " + errnoText(errno));
    }
    if (fds[1].revents != 0 && ctx.Done()) return ctx.Err();
    if (fds[0].revents != 0) return Status();
  }
}

// A TCP connection to host:port, tried address by address until the deadline.
Result<Fd> dialTCP(Context& ctx, const std::string& host, int64_t port, int cancel_fd, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) {
    return Status::Unavailable("dial tcp: lookup " + host + ": " + ::gai_strerror(gai));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, &::freeaddrinfo);
  Status last = Status::Unavailable("dial tcp: no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) {
      last = Status::Unavailable("dial tcp: socket: " + errnoText(errno));
      continue;
    }
    int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = Status::Unavailable("dial tcp " + JoinHostPort(host, port) + ": connect: " + errnoText(errno));
      continue;
    }
    if (rc != 0) {
      Status st = waitReady(ctx, fd.get(), POLLOUT, cancel_fd, deadline);
      if (!st.ok()) {
        if (st.code() == Code::kDeadlineExceeded && !ctx.Done()) {
          return Status::DeadlineExceeded("dial tcp " + JoinHostPort(host, port) + ": i/o timeout");
        }
        return st;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = Status::Unavailable("dial tcp " + JoinHostPort(host, port) + ": connect: " + errnoText(err));
        continue;
      }
    }
    // A jump host that vanishes without closing the connection is noticed
    // within about a minute: the tunnel then ends its forwarded connections.
    int one = 1, idle = 30, interval = 10, count = 3;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    return fd;
  }
  return last;
}

// A libssh session and the socket it runs on. libssh closes a socket it was
// given with SSH_OPTIONS_FD only when the connection fails under it (an end of
// stream or an error while it reads or writes: the jump host went away), and
// then reports no descriptor any more; ssh_disconnect and ssh_free leave the
// socket open. The socket is thus closed here, after the session is gone,
// unless libssh has closed it: its number may belong to another file of the
// process by then (a client's connection, a database's), which closing it
// again would cut.
class SSHConn {
 public:
  SSHConn(ssh_session s, Fd fd) : s_(s), fd_(std::move(fd)) {}
  ~SSHConn() {
    if (s_ != nullptr) {
      if (handed_ && ssh_get_fd(s_) != fd_.get()) fd_.release();
      if (ssh_is_connected(s_)) ssh_disconnect(s_);
      ssh_free(s_);
    }
  }
  SSHConn(const SSHConn&) = delete;
  SSHConn& operator=(const SSHConn&) = delete;
  ssh_session get() const { return s_; }
  // Called before the first ssh_connect: from then on libssh holds the socket.
  void Handed() { handed_ = true; }

 private:
  ssh_session s_;
  Fd fd_;  // declared after s_: closed after the session is freed
  bool handed_ = false;
};
using SessionPtr = std::unique_ptr<SSHConn>;

// Drives one non-blocking libssh call to completion: `step` returns
// SSH_AGAIN (or SSH_AUTH_AGAIN) while it waits for the server.
template <typename Step>
Result<int> driveSSH(Context& ctx, ssh_session s, int cancel_fd, Clock::time_point deadline, int again, Step step) {
  for (;;) {
    int rc = step();
    if (rc != again) return rc;
    short events = POLLIN;
    if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) events |= POLLOUT;
    Status st = waitReady(ctx, ssh_get_fd(s), events, cancel_fd, deadline);
    if (!st.ok()) {
      if (st.code() == Code::kDeadlineExceeded && !ctx.Done()) {
        return Status::DeadlineExceeded("ssh: handshake failed: i/o timeout");
      }
      return st;
    }
  }
}

// Connects, checks the host key and logs in. Errors are the causes that
// "无法连接跳板机 %s: %w" wraps.
Result<SessionPtr> connectJumpHost(Context& ctx, const std::string& host, int64_t port, const std::string& user,
                                   const SSHAuthMethod& method, const SSHSettings& settings) {
  initLibSSH();
  Fd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (cancel.get() < 0) return Status::Internal("eventfd: " + errnoText(errno));
  CancelHandle on_cancel = ctx.OnCancel([fd = cancel.get()] { wake(fd); });
  const auto deadline = std::min(Clock::now() + kConnectTimeout, ctx.deadline());

  KELVRA_ASSIGN_OR_RETURN(Fd sock, dialTCP(ctx, host, port, cancel.get(), deadline));

  ssh_session raw = ssh_new();
  if (raw == nullptr) return Status::Internal("ssh: out of memory");
  const int fdv = sock.get();
  auto s = std::make_unique<SSHConn>(raw, std::move(sock));
  const std::string known_hosts = knownHostsPath(settings);
  unsigned int uport = static_cast<unsigned int>(port);
  long timeout = kConnectTimeout.count();
  int no = 0;
  bool ok = ssh_options_set(s->get(), SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
            ssh_options_set(s->get(), SSH_OPTIONS_HOST, host.c_str()) == SSH_OK &&
            ssh_options_set(s->get(), SSH_OPTIONS_PORT, &uport) == SSH_OK &&
            ssh_options_set(s->get(), SSH_OPTIONS_USER, user.c_str()) == SSH_OK &&
            ssh_options_set(s->get(), SSH_OPTIONS_TIMEOUT, &timeout) == SSH_OK &&
            ssh_options_set(s->get(), SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str()) == SSH_OK &&
            ssh_options_set(s->get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK &&
            // AES-GCM first: with AES-NI it is the cheapest authenticated cipher per byte.
            ssh_options_set(s->get(), SSH_OPTIONS_CIPHERS_C_S,
                            "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
                            "aes128-ctr,aes256-ctr") == SSH_OK &&
            ssh_options_set(s->get(), SSH_OPTIONS_CIPHERS_S_C,
                            "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
                            "aes128-ctr,aes256-ctr") == SSH_OK &&
            ssh_options_set(s->get(), SSH_OPTIONS_FD, &fdv) == SSH_OK;
  if (!ok) return Status::InvalidArgument(std::string("ssh: ") + ssh_get_error(s->get()));
  ssh_set_blocking(s->get(), 0);

  s->Handed();
  KELVRA_ASSIGN_OR_RETURN(int rc, driveSSH(ctx, s->get(), cancel.get(), deadline, SSH_AGAIN,
                                           [&] { return ssh_connect(s->get()); }));
  if (rc != SSH_OK) return Status::Unavailable(std::string("ssh: handshake failed: ") + ssh_get_error(s->get()));

  switch (ssh_session_is_known_server(s->get())) {
    case SSH_KNOWN_HOSTS_OK:
      break;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return Status::PermissionDenied("ssh: handshake failed: knownhosts: key mismatch (the host key differs from " +
                                      known_hosts + ")");
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return Status::PermissionDenied("ssh: handshake failed: knownhosts: key is unknown (not listed in " +
                                      known_hosts + ")");
    default:
      return Status::PermissionDenied(std::string("ssh: handshake failed: knownhosts: ") + ssh_get_error(s->get()));
  }

  const char* what = "password";
  if (method.kind == SSHAuthMethod::Kind::kPassword) {
    KELVRA_ASSIGN_OR_RETURN(rc, driveSSH(ctx, s->get(), cancel.get(), deadline, SSH_AUTH_AGAIN, [&] {
                              return ssh_userauth_password(s->get(), nullptr, method.password.c_str());
                            }));
  } else {
    what = "publickey";
    KELVRA_ASSIGN_OR_RETURN(rc, driveSSH(ctx, s->get(), cancel.get(), deadline, SSH_AUTH_AGAIN, [&] {
                              return ssh_userauth_publickey(s->get(), nullptr, method.key->key);
                            }));
  }
  if (rc == SSH_AUTH_SUCCESS) return s;
  if (rc == SSH_AUTH_ERROR) {
    return Status::Unavailable(std::string("ssh: handshake failed: ") + ssh_get_error(s->get()));
  }
  return Status::Unauthenticated(std::string("ssh: handshake failed: ssh: unable to authenticate, attempted methods [") +
                                 what + "], no supported methods remain");
}

// One forwarded connection: the accepted local socket and its channel, with
// what could not be written yet in either direction.
struct Forward {
  Fd fd;
  ssh_channel ch = nullptr;
  bool open = false;         // the channel open request was answered
  std::string to_remote;     // read locally, not yet taken by the channel window
  size_t to_remote_off = 0;
  std::string to_local;      // read from the channel, not yet taken by the socket
  size_t to_local_off = 0;
  bool local_eof = false;    // the local side will send nothing more
  bool eof_sent = false;
  bool remote_eof = false;   // the channel will deliver nothing more
  bool local_shut = false;
  bool closed = false;       // the channel is closed: nothing more goes to the jump host
  bool dead = false;
  // Set by libssh (from any call that processes packets) when the channel got
  // data, an EOF or a close; cleared once the channel's buffer is drained. Idle
  // channels thus cost nothing per loop round.
  bool remote_ready = true;
  bool local_ready = true;  // the socket may have data (poll said so, or not asked yet)
  ssh_channel_callbacks_struct cb{};

  bool remotePending() const { return to_remote_off < to_remote.size(); }
  bool localPending() const { return to_local_off < to_local.size(); }
};

int onChannelData(ssh_session, ssh_channel, void*, uint32_t, int, void* userdata) {
  static_cast<Forward*>(userdata)->remote_ready = true;
  return 0;  // leave the bytes in the channel's buffer for ssh_channel_read
}

void onChannelEnd(ssh_session, ssh_channel, void* userdata) { static_cast<Forward*>(userdata)->remote_ready = true; }

class TunnelImpl final : public SSHTunnel {
 public:
  TunnelImpl(SessionPtr session, Fd listener, int local_port, std::string target_host, int64_t target_port, Fd wake)
      : session_(std::move(session)),
        listener_(std::move(listener)),
        wake_(std::move(wake)),
        local_port_(local_port),
        target_host_(std::move(target_host)),
        target_port_(static_cast<int>(target_port)) {
    thread_ = std::thread([this] { run(); });
  }
  ~TunnelImpl() override { Close(); }

  int LocalPort() const override { return local_port_; }

  void Close() override {
    std::call_once(close_once_, [this] {
      stop_.store(true, std::memory_order_release);
      wake(wake_.get());
      if (thread_.joinable()) thread_.join();
    });
  }

 private:
  void run();
  void acceptAll();
  void service(Forward& f);
  void finish(Forward& f);
  void pump();
  void sessionLost();

  SessionPtr session_;
  Fd listener_;
  Fd wake_;
  const int local_port_;
  const std::string target_host_;
  const int target_port_;
  std::atomic<bool> stop_{false};
  std::once_flag close_once_;
  std::thread thread_;
  // Owned by the loop thread only.
  ssh_event event_ = nullptr;
  bool session_ok_ = true;
  std::list<Forward> forwards_;
  std::string buf_ = std::string(kChunk, '\0');
};

void TunnelImpl::sessionLost() {
  session_ok_ = false;
  for (Forward& f : forwards_) f.dead = true;
}

// Lets libssh read what the SSH socket holds (4 KB per call) and send what it
// has queued, until the socket has nothing more or the round budget is spent.
void TunnelImpl::pump() {
  for (int i = 0; i < kPumpRounds; ++i) {
    int rc = ssh_event_dopoll(event_, 0);
    if (rc == SSH_ERROR) {
      sessionLost();
      return;
    }
    if (rc == SSH_AGAIN) break;
  }
  int status = ssh_get_status(session_->get());
  if ((status & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || !ssh_is_connected(session_->get())) sessionLost();
}

void TunnelImpl::acceptAll() {
  for (;;) {
    int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
      listener_.reset();  // accepting failed for good: the tunnel stops taking connections
      return;
    }
    Fd local(c);
    if (!session_ok_) continue;  // closes the local connection
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ssh_channel ch = ssh_channel_new(session_->get());
    if (ch == nullptr) continue;
    Forward& f = forwards_.emplace_back();  // list nodes stay put: the callbacks keep &f
    f.fd = std::move(local);
    f.ch = ch;
    ssh_callbacks_init(&f.cb);
    f.cb.userdata = &f;
    f.cb.channel_data_function = onChannelData;
    f.cb.channel_eof_function = onChannelEnd;
    f.cb.channel_close_function = onChannelEnd;
    ssh_set_channel_callbacks(ch, &f.cb);
  }
}

void TunnelImpl::finish(Forward& f) {
  if (f.ch != nullptr) {
    // A freed channel may linger in libssh until the server's close arrives.
    ssh_remove_channel_callbacks(f.ch, &f.cb);
    if (session_ok_ && ssh_channel_is_open(f.ch)) ssh_channel_close(f.ch);
    ssh_channel_free(f.ch);
    f.ch = nullptr;
  }
  f.fd.reset();
}

void TunnelImpl::service(Forward& f) {
  if (f.dead) return;
  if (!f.open) {
    int rc = ssh_channel_open_forward(f.ch, target_host_.c_str(), target_port_, "127.0.0.1", local_port_);
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) {
      f.dead = true;  // the jump host refused or could not reach the target
      return;
    }
    f.open = true;
  }
  char* buf = buf_.data();

  // Channel to local socket.
  for (int round = 0; round < 64; ++round) {
    if (f.localPending()) {
      ssize_t n = ::send(f.fd.get(), f.to_local.data() + f.to_local_off, f.to_local.size() - f.to_local_off,
                         MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        f.dead = true;
        return;
      }
      f.to_local_off += static_cast<size_t>(n);
      if (f.localPending()) break;
      f.to_local.clear();
      f.to_local_off = 0;
    }
    if (f.remote_eof || !f.remote_ready) break;
    int r = ssh_channel_read_nonblocking(f.ch, buf, static_cast<uint32_t>(kChunk), 0);
    if (r >= 0 && static_cast<size_t>(r) < kChunk && !ssh_channel_is_eof(f.ch)) f.remote_ready = false;
    if (r == SSH_EOF || (r == 0 && ssh_channel_is_eof(f.ch))) {
      f.remote_eof = true;
      break;
    }
    if (r < 0) {
      if (ssh_channel_is_closed(f.ch)) {
        f.remote_eof = true;
        break;
      }
      f.dead = true;
      return;
    }
    if (r == 0) break;
    ssize_t n = ::send(f.fd.get(), buf, static_cast<size_t>(r), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        f.dead = true;
        return;
      }
      n = 0;
    }
    if (n < r) {
      f.to_local.assign(buf + n, static_cast<size_t>(r - n));
      f.to_local_off = 0;
      break;
    }
  }
  if (f.remote_eof && !f.localPending() && !f.local_shut) {
    ::shutdown(f.fd.get(), SHUT_WR);
    f.local_shut = true;
  }

  // Local socket to channel.
  f.closed = ssh_channel_is_closed(f.ch) != 0;
  if (!f.closed) {
    for (int round = 0; round < 64; ++round) {
      if (f.remotePending()) {
        int w = ssh_channel_write(f.ch, f.to_remote.data() + f.to_remote_off,
                                  static_cast<uint32_t>(f.to_remote.size() - f.to_remote_off));
        if (w < 0) {
          f.dead = true;
          return;
        }
        f.to_remote_off += static_cast<size_t>(w);
        if (f.remotePending()) break;  // the channel window is full: wait for the server
        f.to_remote.clear();
        f.to_remote_off = 0;
      }
      if (f.local_eof || !f.local_ready) break;
      ssize_t n = ::recv(f.fd.get(), buf, kChunk, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          f.local_ready = false;
          break;
        }
        f.dead = true;
        return;
      }
      if (n == 0) {
        f.local_eof = true;
        break;
      }
      int w = ssh_channel_write(f.ch, buf, static_cast<uint32_t>(n));
      if (w < 0) {
        f.dead = true;
        return;
      }
      if (w < n) {
        f.to_remote.assign(buf + w, static_cast<size_t>(n - w));
        f.to_remote_off = 0;
        break;
      }
    }
    if (f.local_eof && !f.remotePending() && !f.eof_sent) {
      ssh_channel_send_eof(f.ch);
      f.eof_sent = true;
    }
  }

  const bool closed = ssh_channel_is_closed(f.ch) != 0;
  // Done when everything from the jump host reached the socket and the other
  // direction has ended too (our EOF sent, or the channel closed by the server).
  if (f.remote_eof && !f.localPending() && (f.eof_sent || closed)) f.dead = true;
}

void TunnelImpl::run() {
  event_ = ssh_event_new();
  const bool in_event = event_ != nullptr && ssh_event_add_session(event_, session_->get()) == SSH_OK;
  if (!in_event) sessionLost();
  std::vector<pollfd> fds;
  std::vector<Forward*> polled;  // polled[i] owns fds[kFixed + i]
  constexpr size_t kFixed = 3;
  bool more = false;  // a forward has work that no socket will announce
  while (!stop_.load(std::memory_order_acquire)) {
    fds.clear();
    polled.clear();
    fds.push_back({wake_.get(), POLLIN, 0});
    fds.push_back({listener_.get(), static_cast<short>(listener_.get() >= 0 ? POLLIN : 0), 0});
    const int sfd = session_ok_ ? ssh_get_fd(session_->get()) : -1;
    short sev = POLLIN;
    if (session_ok_ && (ssh_get_poll_flags(session_->get()) & SSH_WRITE_PENDING)) sev |= POLLOUT;
    fds.push_back({sfd, sev, 0});
    for (Forward& f : forwards_) {
      short ev = 0;
      if (f.open && !f.closed && !f.local_eof && !f.remotePending()) ev |= POLLIN;
      if (f.localPending()) ev |= POLLOUT;
      // A socket we wait on for nothing stays out of the set: poll reports
      // hang-ups and errors unasked, which would spin the loop.
      fds.push_back({ev != 0 ? f.fd.get() : -1, ev, 0});
      polled.push_back(&f);
    }
    int rc = ::poll(fds.data(), fds.size(), more ? 0 : 1000);
    if (rc < 0 && errno != EINTR) break;
    for (size_t i = 0; i < polled.size(); ++i) {
      if (fds[kFixed + i].revents & (POLLIN | POLLHUP | POLLERR)) polled[i]->local_ready = true;
    }
    if (fds[0].revents != 0) drain(wake_.get());
    if (stop_.load(std::memory_order_acquire)) break;
    if (session_ok_ && (fds[2].revents != 0 || rc == 0)) pump();
    if (fds[1].revents != 0) acceptAll();
    for (Forward& f : forwards_) service(f);
    // A second pass lets writes queued by the first one leave at once.
    if (session_ok_ && (ssh_get_poll_flags(session_->get()) & SSH_WRITE_PENDING)) ssh_blocking_flush(session_->get(), 0);
    more = false;
    for (auto it = forwards_.begin(); it != forwards_.end();) {
      if (it->dead) {
        finish(*it);
        it = forwards_.erase(it);
        continue;
      }
      // Data that libssh took from the socket for a channel serviced earlier
      // in this round, or a round budget spent: poll would not report either.
      const Forward& f = *it;
      if (f.open && ((f.remote_ready && !f.remote_eof && !f.localPending()) ||
                     (f.local_ready && !f.closed && !f.local_eof && !f.remotePending()))) {
        more = true;
      }
      ++it;
    }
  }
  listener_.reset();
  for (Forward& f : forwards_) finish(f);
  forwards_.clear();
  if (event_ != nullptr) {
    // Hands the socket's poll handle back to the session before the event goes.
    if (in_event) ssh_event_remove_session(event_, session_->get());
    ssh_event_free(event_);
    event_ = nullptr;
  }
  session_.reset();  // disconnects
}

}  // namespace

ConnReq rewriteHostForTunnel(int local_port, const ConnReq& req) {
  ConnReq out = req;
  if (TrimSpace(out.TLSServerName).empty()) out.TLSServerName = req.Host;
  out.Host = "127.0.0.1";
  out.Port = local_port;
  out.SSHEnabled = false;
  return out;
}

Result<std::string> loadSSHPrivateKey(std::string_view text, const SSHSettings& settings) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return Status::InvalidArgument("请填写私钥 PEM 或路径");
  if (Contains(t, "BEGIN") && Contains(t, "PRIVATE KEY")) return std::string(t);
  std::string path(t);
  if (StartsWith(path, "~/")) {
    auto home = homeDir(settings);
    if (!home.ok()) return Wrapf(home.status(), "展开 ~ 失败: %w", {home.status()});
    path = *home + path.substr(1);
  }
  auto data = ReadFile(path);
  if (!data.ok()) return Wrapf(data.status(), "读取私钥文件失败: %w", {data.status()});
  return std::move(data).value();
}

Result<std::vector<SSHAuthMethod>> sshAuthMethods(const ConnReq& req, const SSHSettings& settings) {
  std::string kind = ToLowerASCII(TrimSpace(req.SSHAuth));
  if (kind.empty() || kind == "password") {
    if (req.SSHPassword.empty()) return Status::InvalidArgument("请填写 SSH 密码");
    SSHAuthMethod m;
    m.kind = SSHAuthMethod::Kind::kPassword;
    m.password = req.SSHPassword;
    return std::vector<SSHAuthMethod>{std::move(m)};
  }
  if (kind == "key" || kind == "privatekey" || kind == "private_key") {
    KELVRA_ASSIGN_OR_RETURN(std::string pem, loadSSHPrivateKey(req.SSHPrivateKey, settings));
    std::string passphrase = TrimSpace(req.SSHPassphrase).empty() ? std::string() : req.SSHPassphrase;
    auto key = parsePrivateKey(pem, passphrase);
    if (!key.ok()) return Wrapf(key.status(), "解析私钥失败: %w", {key.status()});
    SSHAuthMethod m;
    m.kind = SSHAuthMethod::Kind::kPublicKey;
    m.key = std::move(key).value();
    const char* type = ssh_key_type_to_char(ssh_key_type(m.key->key));
    m.key_type = type != nullptr ? type : "";
    if (ssh_key_type(m.key->key) == SSH_KEYTYPE_ECDSA_P256 || ssh_key_type(m.key->key) == SSH_KEYTYPE_ECDSA_P384 ||
        ssh_key_type(m.key->key) == SSH_KEYTYPE_ECDSA_P521) {
      const char* name = ssh_pki_key_ecdsa_name(m.key->key);
      if (name != nullptr) m.key_type = name;
    }
    return std::vector<SSHAuthMethod>{std::move(m)};
  }
  return Status::InvalidArgument(Fmt("不支持的 SSH 认证方式: %s", {req.SSHAuth}));
}

Result<std::unique_ptr<SSHTunnel>> StartLocalForward(Context& ctx, const ConnReq& req, const SSHSettings& settings) {
  std::string host(TrimSpace(req.SSHHost));
  if (host.empty()) return Status::InvalidArgument("请填写 SSH 主机");
  std::string user(TrimSpace(req.SSHUser));
  if (user.empty()) return Status::InvalidArgument("请填写 SSH 用户");
  KELVRA_ASSIGN_OR_RETURN(std::vector<SSHAuthMethod> methods, sshAuthMethods(req, settings));
  const int64_t port = req.SSHPort > 0 ? req.SSHPort : 22;
  const std::string addr = JoinHostPort(host, port);

  auto session = connectJumpHost(ctx, host, port, user, methods.front(), settings);
  if (!session.ok()) return Wrapf(session.status(), "无法连接跳板机 %s: %w", {addr, session.status()});

  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  socklen_t len = sizeof sa;
  if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listener.get(), 128) != 0 || ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return Status::Unavailable("本地监听失败: listen tcp 127.0.0.1:0: " + errnoText(errno));
  }
  Fd wakefd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wakefd.get() < 0) return Status::Unavailable("本地监听失败: eventfd: " + errnoText(errno));

  std::string target_host(TrimSpace(req.Host));
  if (target_host.empty()) target_host = "127.0.0.1";
  const int64_t target_port = req.Port;
  std::unique_ptr<SSHTunnel> t = std::make_unique<TunnelImpl>(std::move(session).value(), std::move(listener),
                                                              ntohs(sa.sin_port), target_host, target_port,
                                                              std::move(wakefd));
  return t;
}

ConnReq withTunnelPort(const ConnReq& req, int64_t default_port) {
  ConnReq out = req;
  if (out.SSHEnabled && out.Port == 0) out.Port = default_port;
  return out;
}

Result<TunnelAndReq> ApplySSHTunnel(Context& ctx, const ConnReq& req, const SSHSettings& settings) {
  if (!req.SSHEnabled) return TunnelAndReq{nullptr, req};
  auto tunnel = StartLocalForward(ctx, req, settings);
  if (!tunnel.ok()) return Wrapf(tunnel.status(), "SSH: %w", {tunnel.status()});
  int port = (*tunnel)->LocalPort();
  return TunnelAndReq{std::move(tunnel).value(), rewriteHostForTunnel(port, req)};
}

}  // namespace kelvra::db
