#include "db/mysql.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <mysql.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/fd.h"
#include "core/format.h"
#include "core/mutex.h"
#include "core/strings.h"
#include "db/driver_internal.h"
#include "db/ident.h"
#include "db/pool.h"
#include "db/tls.h"
#include "db/wall_time.h"

// The TLS session of a connection is reachable only through the library's
// plugin structures; these headers need HAVE_TLS and the uchar type.
#define HAVE_TLS
typedef unsigned char uchar;
#include <ma_pvio.h>
#include <ma_tls.h>

namespace kelvra::db {

namespace {

constexpr unsigned kConnectTimeoutSec = 5;
constexpr unsigned kReadTimeoutSec = 30;
constexpr unsigned kWriteTimeoutSec = 30;
constexpr unsigned long kMaxPacket = 64UL << 20;
constexpr unsigned kBinaryCharset = 63;

void libraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// ---------------------------------------------------------------------------
// TLS registrations. The client library takes certificate material only as
// file paths on each connection handle, so a registration holds the paths it
// hands over, the inline PEM texts (written to private temporary files for
// the time of one connect), and the configuration that checks the server.

struct TlsMaterial {
  std::shared_ptr<TlsConfig> cfg;
  std::string ca;    // file paths passed to the library; "" for none
  std::string cert;
  std::string key;
  std::string ca_pem;  // inline texts, used instead of the paths when set
  std::string cert_pem;
  std::string key_pem;
  bool library_checks_host = false;  // the server name is the dialled host
  // "require" for a name other than the dialled host: the certificate is
  // verified on a probe connection first and pinned for the real one.
  bool probe_before_login = false;
  bool check_after_handshake = false;
};

std::string mysqlTLSName(const ConnReq& req) {
  const std::string joined = Join({EffectiveSSLMode(req), req.SSLCA, req.SSLCert, req.SSLKey, req.SSLCAContent,
                                   req.SSLCertContent, req.SSLKeyContent, req.TLSServerName, req.Host},
                                  "|");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(joined.data(), joined.size(), md, &len, EVP_sha256(), nullptr);
  return "kelvra-" + HexLower(std::string_view(reinterpret_cast<const char*>(md), 8));
}

Status writePrivate(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Internal(Fmt("open %s: %s", {path, std::strerror(errno)}));
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Status::Internal(Fmt("write %s: %s", {path, std::strerror(err)}));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
  return Status();
}

// Inline PEM texts as files for one connect: a fresh 0700 directory with 0600
// files, removed when the connect is over.
class PemFiles {
 public:
  // The files go into a new directory under `temp_dir`.
  explicit PemFiles(std::string temp_dir) : temp_dir_(std::move(temp_dir)) {}
  PemFiles(const PemFiles&) = delete;
  PemFiles& operator=(const PemFiles&) = delete;
  ~PemFiles() {
    for (const std::string& f : files_) ::unlink(f.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  // The path of a new file holding `text`.
  Result<std::string> Add(const char* name, const std::string& text) {
    if (dir_.empty()) {
      std::string tmpl = temp_dir_ + "/kelvra-mytls-XXXXXX";
      if (::mkdtemp(tmpl.data()) == nullptr) return Status::Internal(Fmt("mkdtemp: %s", {std::strerror(errno)}));
      dir_ = tmpl;
    }
    std::string path = dir_ + "/" + name;
    KELVRA_RETURN_IF_ERROR(writePrivate(path, text));
    files_.push_back(path);
    return path;
  }

 private:
  const std::string temp_dir_;
  std::string dir_;
  std::vector<std::string> files_;
};

std::string dialHost(const ConnReq& req) {
  std::string h(TrimSpace(req.Host));
  return h.empty() ? "127.0.0.1" : h;
}

Result<std::shared_ptr<TlsMaterial>> buildMaterial(const ConnReq& req) {
  KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<TlsConfig> cfg, tlsConfigFrom(withDefaultHost(req, dialHost(req))));
  auto m = std::make_shared<TlsMaterial>();
  m->cfg = cfg;
  const std::string mode = cfg->mode();
  std::string_view ca_text = TrimSpace(req.SSLCAContent);
  std::string_view cert_text = TrimSpace(req.SSLCertContent);
  std::string_view key_text = TrimSpace(req.SSLKeyContent);
  // The CA goes to the library except in skip-verify, where the library would
  // check the chain against it.
  if (mode != "skip-verify") {
    if (!ca_text.empty()) {
      m->ca_pem = std::string(ca_text);
    } else {
      m->ca = std::string(TrimSpace(req.SSLCA));
    }
  }
  if (!cert_text.empty()) {
    m->cert_pem = std::string(cert_text);
    m->key_pem = std::string(key_text);
  } else {
    m->cert = std::string(TrimSpace(req.SSLCert));
    m->key = std::string(TrimSpace(req.SSLKey));
  }
  m->library_checks_host = mode == "require" && cfg->server_name() == dialHost(req);
  m->probe_before_login = mode == "require" && !m->library_checks_host;
  m->check_after_handshake = mode != "skip-verify";
  return m;
}

// Checks the server's certificate of an established TLS session against the
// registration: the chain against its roots and, for "require", the server
// name. Runs before the connection is handed out.
Status verifyPeer(MYSQL* m, const TlsMaterial& tls) {
  if (m->net.pvio == nullptr || m->net.pvio->ctls == nullptr || m->net.pvio->ctls->ssl == nullptr) {
    return Status::Unavailable("tls: the server did not start TLS");
  }
  SSL* ssl = static_cast<SSL*>(m->net.pvio->ctls->ssl);
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return Status::Unavailable("服务端未提供证书");
  X509_STORE_CTX* v = X509_STORE_CTX_new();
  if (v == nullptr) return Status::Internal("tls: out of memory");
  int ok = X509_STORE_CTX_init(v, SSL_CTX_get_cert_store(tls.cfg->ctx()), leaf, SSL_get_peer_cert_chain(ssl));
  if (ok == 1) {
    X509_STORE_CTX_set_default(v, "ssl_server");
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(v);
    if (tls.cfg->mode() == "require") {
      const std::string& name = tls.cfg->server_name();
      unsigned char buf[16];
      bool ip = inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
      if (ip) {
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
      }
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
    ok = X509_verify_cert(v);
  }
  int err = X509_STORE_CTX_get_error(v);
  X509_STORE_CTX_free(v);
  if (ok == 1) return Status();
  return Status::Unavailable(Fmt("tls: failed to verify certificate: %s", {X509_verify_cert_error_string(err)}));
}

// ---------------------------------------------------------------------------
// Connections.

struct Conf {
  MySQLSettings s;
  std::shared_ptr<const TlsMaterial> tls;  // for Tls::kNamed
  std::string temp_dir;                    // where inline certificates are written for a connect
};

std::string mysqlError(MYSQL* m) {
  unsigned int no = mysql_errno(m);
  if (no > 0 && no < 2000) return Fmt("Error %d (%s): %s", {no, mysql_sqlstate(m), mysql_error(m)});
  return mysql_error(m);
}

// Waits for the library's non-blocking step: its socket, its timeout, or the
// cancel event. Returns the library's event mask, or -1 when cancelled.
int waitStep(MYSQL* m, int status, int cancel_fd) {
  pollfd fds[2];
  fds[0].fd = mysql_get_socket(m);
  fds[0].events = static_cast<short>(((status & MYSQL_WAIT_READ) ? POLLIN : 0) |
                                     ((status & MYSQL_WAIT_WRITE) ? POLLOUT : 0) |
                                     ((status & MYSQL_WAIT_EXCEPT) ? POLLPRI : 0));
  fds[0].revents = 0;
  fds[1].fd = cancel_fd;
  fds[1].events = POLLIN;
  fds[1].revents = 0;
  int timeout = (status & MYSQL_WAIT_TIMEOUT) ? static_cast<int>(mysql_get_timeout_value_ms(m)) : -1;
  int n;
  do {
    n = ::poll(fds, 2, timeout);
  } while (n < 0 && errno == EINTR);
  if (fds[1].revents != 0) return -1;
  if (n == 0) return MYSQL_WAIT_TIMEOUT;
  int ev = 0;
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) ev |= MYSQL_WAIT_READ;
  if (fds[0].revents & (POLLOUT | POLLHUP | POLLERR)) ev |= MYSQL_WAIT_WRITE;
  if (fds[0].revents & POLLPRI) ev |= MYSQL_WAIT_EXCEPT;
  return ev;
}

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;


// The library checks names only against the host it dials, and only before
// it logs in. To verify another name before any credential is sent, a probe
// connection asks the server for TLS (the protocol's SSL request), verifies
// the certificate against the registration (chain and server name), and
// answers the certificate's SHA-1 fingerprint, which the real connection then
// pins (the library compares it before logging in).
Result<std::string> probeCertificate(Context& ctx, const std::string& host, unsigned port, const TlsConfig& cfg) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (gai != 0) return Status::Unavailable(Fmt("dial tcp %s: %s", {host, gai_strerror(gai)}));
  int fd = -1;
  int last_err = 0;
  for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    timeval tv{static_cast<time_t>(kConnectTimeoutSec), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      last_err = errno;
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) return Status::Unavailable(Fmt("dial tcp %s:%d: %s", {host, port, std::strerror(last_err)}));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  CancelHandle stop = ctx.OnCancel([fd] { ::shutdown(fd, SHUT_RDWR); });

  auto readAll = [fd](unsigned char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd, buf + got, n - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  unsigned char head[4];
  if (!readAll(head, 4)) return ctx.Done() ? ctx.Err() : Status::Unavailable("tls: no greeting from the server");
  size_t len = head[0] | (head[1] << 8) | (head[2] << 16);
  std::string greet(len, '\0');
  if (len == 0 || !readAll(reinterpret_cast<unsigned char*>(greet.data()), len)) {
    return ctx.Done() ? ctx.Err() : Status::Unavailable("tls: no greeting from the server");
  }
  if (static_cast<unsigned char>(greet[0]) == 0xff) {
    std::string msg = greet.size() > 3 ? greet.substr(3) : "";
    int code = static_cast<unsigned char>(greet[1]) | (static_cast<unsigned char>(greet[2]) << 8);
    return Status::Unavailable(Fmt("Error %d: %s", {code, msg}));
  }
  // Protocol 10: version, server version text, thread id (4), scramble (8),
  // filler (1), capability flags (2).
  size_t nul = greet.find('\0', 1);
  if (greet[0] != 10 || nul == std::string::npos || nul + 1 + 4 + 8 + 1 + 2 > greet.size()) {
    return Status::Unavailable("tls: unexpected greeting from the server");
  }
  size_t cap_at = nul + 1 + 4 + 8 + 1;
  unsigned caps = static_cast<unsigned char>(greet[cap_at]) | (static_cast<unsigned char>(greet[cap_at + 1]) << 8);
  if ((caps & CLIENT_SSL) == 0) return Status::Unavailable("SSL connection error: the server does not support TLS");
  unsigned char req[4 + 32] = {32, 0, 0, 1};
  const uint32_t flags = CLIENT_MYSQL | CLIENT_PROTOCOL_41 | CLIENT_SSL | CLIENT_SECURE_CONNECTION;
  for (int i = 0; i < 4; ++i) req[4 + i] = static_cast<unsigned char>(flags >> (8 * i));
  const uint32_t max_packet = kMaxPacket;
  for (int i = 0; i < 4; ++i) req[8 + i] = static_cast<unsigned char>(max_packet >> (8 * i));
  req[12] = 45;  // utf8mb4_general_ci
  if (::send(fd, req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req)) {
    return ctx.Done() ? ctx.Err() : Status::Unavailable("tls: the server closed the connection");
  }
  SSL* ssl = SSL_new(cfg.ctx());
  if (ssl == nullptr) return Status::Internal("tls: out of memory");
  struct SslFree {
    SSL* s;
    ~SslFree() { SSL_free(s); }
  } free_ssl{ssl};
  KELVRA_RETURN_IF_ERROR(cfg.Configure(ssl));
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    ERR_clear_error();
    if (ctx.Done()) return ctx.Err();
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) {
      return Status::Unavailable(Fmt("tls: failed to verify certificate: %s", {X509_verify_cert_error_string(v)}));
    }
    return Status::Unavailable("tls: handshake failed");
  }
  X509* cert = SSL_get0_peer_certificate(ssl);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (cert == nullptr || X509_digest(cert, EVP_sha1(), md, &md_len) != 1) return Status::Unavailable("服务端未提供证书");
  return HexLower(std::string_view(reinterpret_cast<const char*>(md), md_len));
}

// Opens one connection; interrupted by ctx.
Result<MysqlPtr> dial(Context& ctx, const Conf& conf) {
  libraryInit();
  if (ctx.Done()) return ctx.Err();
  MysqlPtr m(mysql_init(nullptr));
  if (!m) return Status::Internal("mysql: out of memory");
  MYSQL* h = m.get();
  unsigned connect_timeout = kConnectTimeoutSec, read_timeout = kReadTimeoutSec, write_timeout = kWriteTimeoutSec;
  unsigned long max_packet = kMaxPacket;
  my_bool off = 0, on = 1;
  mysql_optionsv(h, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_optionsv(h, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  mysql_optionsv(h, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
  mysql_optionsv(h, MYSQL_OPT_MAX_ALLOWED_PACKET, &max_packet);
  mysql_optionsv(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(h, MYSQL_OPT_LOCAL_INFILE, &off);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(h, MYSQL_OPT_PROTOCOL, &protocol);
  const MySQLSettings& s = conf.s;
  PemFiles pem(conf.temp_dir);  // lives until the connect is over
  switch (s.tls) {
    case MySQLSettings::Tls::kNone:
      break;
    case MySQLSettings::Tls::kVerify:
      mysql_optionsv(h, MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_optionsv(h, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
      mysql_optionsv(h, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
      break;
    case MySQLSettings::Tls::kSkipVerify:
      mysql_optionsv(h, MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_optionsv(h, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
      mysql_optionsv(h, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
      break;
    case MySQLSettings::Tls::kNamed: {
      if (!conf.tls) return Status::Internal("注册 MySQL TLS 配置失败: not registered");
      const TlsMaterial& t = *conf.tls;
      mysql_optionsv(h, MYSQL_OPT_SSL_ENFORCE, &on);
      my_bool verify = t.library_checks_host ? 1 : 0;
      mysql_optionsv(h, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
      std::string ca = t.ca, cert = t.cert, key = t.key;
      if (!t.ca_pem.empty()) {
        KELVRA_ASSIGN_OR_RETURN(ca, pem.Add("ca.pem", t.ca_pem));
      }
      if (!t.cert_pem.empty()) {
        KELVRA_ASSIGN_OR_RETURN(cert, pem.Add("cert.pem", t.cert_pem));
        KELVRA_ASSIGN_OR_RETURN(key, pem.Add("key.pem", t.key_pem));
      }
      if (!ca.empty()) mysql_optionsv(h, MYSQL_OPT_SSL_CA, ca.c_str());
      if (!cert.empty()) mysql_optionsv(h, MYSQL_OPT_SSL_CERT, cert.c_str());
      if (!key.empty()) mysql_optionsv(h, MYSQL_OPT_SSL_KEY, key.c_str());
      mysql_optionsv(h, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
      if (t.probe_before_login) {
        KELVRA_ASSIGN_OR_RETURN(std::string fp, probeCertificate(ctx, s.host, s.port, *t.cfg));
        mysql_optionsv(h, MARIADB_OPT_TLS_PEER_FP, fp.c_str());
      }
      break;
    }
  }
  mysql_optionsv(h, MYSQL_OPT_NONBLOCK, 0);

  CancelEvent cancel(ctx);
  if (!cancel.ok()) return cancel.error();
  const int cancel_fd = cancel.fd();

  MYSQL* ret = nullptr;
  int status = mysql_real_connect_start(&ret, h, s.host.c_str(), s.user.c_str(), s.password.c_str(),
                                        s.database.empty() ? nullptr : s.database.c_str(), s.port, nullptr,
                                        CLIENT_MULTI_RESULTS);
  while (status != 0) {
    int ev = waitStep(h, status, cancel_fd);
    if (ev < 0) return ctx.Err();
    status = mysql_real_connect_cont(&ret, h, ev);
  }
  cancel.Release();
  if (ctx.Done()) return ctx.Err();
  if (ret == nullptr) return Status::Unavailable(mysqlError(h));
  if (s.tls == MySQLSettings::Tls::kNamed && conf.tls->check_after_handshake) {
    KELVRA_RETURN_IF_ERROR(verifyPeer(h, *conf.tls));
  }
  return m;
}

// Runs one statement on a connection of the non-blocking kind that dial
// opens, giving up when the context ends. True when the server accepted it.
bool queryUntil(Context& ctx, MYSQL* m, const std::string& text) {
  CancelEvent cancel(ctx);
  if (!cancel.ok()) return false;
  int err = 0;
  int status = mysql_real_query_start(&err, m, text.data(), text.size());
  while (status != 0) {
    int ev = waitStep(m, status, cancel.fd());
    if (ev < 0) return false;
    status = mysql_real_query_cont(&err, m, ev);
  }
  return err == 0;
}

// KILL QUERY for connection `id` from a side connection, all of it done by
// `deadline`.
bool killQuery(const Conf& conf, unsigned long id, std::chrono::steady_clock::time_point deadline) {
  auto ctx = Context::WithDeadline(deadline);
  Conf side = conf;
  side.s.database.clear();
  Result<MysqlPtr> k = dial(*ctx, side);
  if (!k.ok()) return false;
  return queryUntil(*ctx, k.value().get(), "KILL QUERY " + std::to_string(id));
}

// Whether a '?' at text[i] is a placeholder: outside quotes and comments.
std::string interpolate(MYSQL* m, std::string_view sql, std::span<const std::string> params, Status* st) {
  if (params.empty()) return std::string(sql);
  std::string out;
  out.reserve(sql.size() + 32 * params.size());
  size_t next = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      size_t j = i + 1;
      while (j < sql.size()) {
        if (sql[j] == '\\' && c != '`') {
          j += 2;
          continue;
        }
        if (sql[j] == c) {
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      size_t end = j < sql.size() ? j + 1 : sql.size();
      out.append(sql.substr(i, end - i));
      i = end - 1;
      continue;
    }
    if ((c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') || c == '#') {
      size_t end = sql.find('\n', i);
      end = end == std::string_view::npos ? sql.size() : end;
      out.append(sql.substr(i, end - i));
      i = end - 1;
      continue;
    }
    if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      size_t end = sql.find("*/", i + 2);
      end = end == std::string_view::npos ? sql.size() : end + 2;
      out.append(sql.substr(i, end - i));
      i = end - 1;
      continue;
    }
    if (c == '?') {
      if (next >= params.size()) {
        *st = Status::InvalidArgument("sql: not enough arguments for the placeholders");
        return {};
      }
      const std::string& p = params[next++];
      std::string esc(p.size() * 2 + 1, '\0');
      unsigned long n = mysql_real_escape_string(m, esc.data(), p.data(), p.size());
      out.push_back('\'');
      out.append(esc.data(), n);
      out.push_back('\'');
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// The wall time of a DATE/DATETIME/TIMESTAMP text, read in the machine's
// local zone. The zero date becomes the zero time (0001-01-01T00:00:00Z).
bool parseLocalTime(std::string_view s, LocalZoneCache* zone, TimeCell* out) {
  WallFields f;
  if (ReadWallFields(s, /*clock=*/s.size() > 10, &f) != s.size()) return false;
  if (f.y == 0 && f.mo == 0 && f.d == 0) {
    if (f.h != 0 || f.mi != 0 || f.s != 0 || f.nanos != 0) return false;
    *out = TimeCell{-62135596800, 0, 0, true};
    return true;
  }
  if (f.mo < 1 || f.mo > 12 || f.d < 1 || f.d > 31) return false;
  int32_t offset = 0;
  int64_t t = zone->UnixFromWall(f.y, f.mo, f.d, f.h, f.mi, f.s, &offset);
  *out = TimeCell{t, f.nanos, offset, false};
  return true;
}

enum class ColKind : uint8_t { kInt, kUint, kDouble, kDecimal, kTime, kBytes, kText };

ColKind kindOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return (f.flags & UNSIGNED_FLAG) ? ColKind::kUint : ColKind::kInt;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return ColKind::kDouble;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return ColKind::kDecimal;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      return ColKind::kTime;
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY:
      return ColKind::kBytes;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VARCHAR:
      return f.charsetnr == kBinaryCharset ? ColKind::kBytes : ColKind::kText;
    default:
      return ColKind::kText;
  }
}

// Decodes one cell; `zone` serves the time cells of one result set.
void decode(ColKind k, const char* p, unsigned long len, LocalZoneCache* zone, Cell* c) {
  *c = Cell{};
  if (p == nullptr) return;  // NULL
  std::string_view s(p, len);
  switch (k) {
    case ColKind::kInt: {
      auto r = std::from_chars(p, p + len, c->i);
      if (r.ec == std::errc() && r.ptr == p + len) {
        c->kind = Cell::Kind::kInt;
        return;
      }
      break;
    }
    case ColKind::kUint: {
      auto r = std::from_chars(p, p + len, c->u);
      if (r.ec == std::errc() && r.ptr == p + len) {
        if (c->u <= static_cast<uint64_t>(INT64_MAX)) {
          c->kind = Cell::Kind::kInt;
          c->i = static_cast<int64_t>(c->u);
        } else {
          c->kind = Cell::Kind::kUint;
        }
        return;
      }
      break;
    }
    case ColKind::kDouble: {
      auto r = std::from_chars(p, p + len, c->d);
      if (r.ec == std::errc() && r.ptr == p + len) {
        c->kind = Cell::Kind::kDouble;
        return;
      }
      break;
    }
    case ColKind::kDecimal:
      c->kind = Cell::Kind::kDecimal;
      c->s = s;
      return;
    case ColKind::kTime:
      if (parseLocalTime(s, zone, &c->t)) {
        c->kind = Cell::Kind::kTime;
        return;
      }
      break;
    case ColKind::kBytes:
      c->kind = Cell::Kind::kBytes;
      c->s = s;
      return;
    case ColKind::kText:
      break;
  }
  c->kind = Cell::Kind::kText;
  c->s = s;
}

// The server's answer to a statement ended by KILL QUERY ("Query execution
// was interrupted"): the end of a read this connection stopped itself.
constexpr unsigned int kQueryInterrupted = 1317;

bool identByte(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '$' ||
         u >= 0x80;
}

// Whether `upper` (ASCII upper case) occurs in `text` in any letter case;
// with `whole`, only where no name character touches it on either side.
// Comments and literals are searched as well: a caller that must not miss a
// word accepts finding one that the server would not read.
bool containsFold(std::string_view text, std::string_view upper, bool whole) {
  auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  if (upper.empty() || text.size() < upper.size()) return false;
  for (size_t i = 0; i + upper.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < upper.size() && up(text[i + k]) == upper[k]) ++k;
    if (k != upper.size()) continue;
    if (!whole) return true;
    const bool left_free = i == 0 || !identByte(text[i - 1]);
    const bool right_free = i + k == text.size() || !identByte(text[i + k]);
    if (left_free && right_free) return true;
  }
  return false;
}

// What the connection knows of its session's sql_select_limit: a number of
// rows, 0 for the server's default (as a new session starts), or unknown.
constexpr int64_t kSelectLimitUnknown = -1;

class MySQLConnection : public ClientConnection {
 public:
  MySQLConnection(std::shared_ptr<const Conf> conf, MysqlPtr m) : conf_(std::move(conf)), m_(std::move(m)) {}
  ~MySQLConnection() override { FinishTail(); }

  // One row whatever the session's row cap: it is left as it is.
  Status Ping(Context& ctx) override { return run(ctx, "SELECT 1", {}, nullptr, std::nullopt).status(); }

  // A statement in a read-only transaction; without CLIENT_MULTI_STATEMENTS
  // the server runs one statement per call. The statement's row cap is put
  // in place with the start of the transaction; the transaction's own
  // statements send no rows and leave it as it is.
  Result<StatementOutcome> RunReadOnly(Context& ctx, std::string_view sql, RowSink* sink) override {
    if (ctx.Done()) return ctx.Err();
    KELVRA_RETURN_IF_ERROR(ensureLive(ctx));
    if (m_->server_status & SERVER_STATUS_IN_TRANS) return Status::InvalidArgument(std::string(kOpenTransactionText));
    const int64_t limit = selectLimitFor(sql, sink);
    return readOnlyRun(
        ctx, *this, [&] { return run(ctx, "START TRANSACTION READ ONLY", {}, nullptr, limit).status(); },
        [&](Context& own) { return run(own, "ROLLBACK", {}, nullptr, std::nullopt).status(); },
        [&] { return run(ctx, sql, {}, sink, limit); }, healthyFlag());
  }

  Result<StatementOutcome> Run(Context& ctx, std::string_view sql, std::span<const std::string> params,
                               RowSink* sink) override {
    return run(ctx, sql, params, sink, selectLimitFor(sql, sink));
  }

 protected:
  // KILL QUERY from a side connection; the socket is shut should that not
  // end the statement in time.
  Stop stopFor() override {
    return Stop{[conf = conf_, id = mysql_thread_id(m_.get())](std::chrono::steady_clock::time_point d) {
                  return killQuery(*conf, id, d);
                },
                socketCut(mysql_get_socket(m_.get()))};
  }
  // A pooled connection the server has closed (idle timeout, restart) is
  // replaced before use.
  bool ended() override { return IdleSocketEnded(mysql_get_socket(m_.get())); }
  Status reconnect(Context& ctx) override {
    KELVRA_ASSIGN_OR_RETURN(MysqlPtr fresh, dial(ctx, *conf_));
    m_ = std::move(fresh);
    select_limit_ = 0;
    return Status();
  }

 private:
  // The sql_select_limit a statement for `sink` runs with: the reader's row
  // cap where the server may apply it, so that a page's statement ends by
  // itself once it has sent the page (as with a LIMIT clause, which, when
  // the statement has one, the server follows instead).
  static int64_t selectLimitFor(std::string_view sql, const RowSink* sink) {
    return sink == nullptr ? 0 : mysqlSelectLimit(sql, sink->RowCap());
  }

  // Runs `sql` with the session's sql_select_limit at `select_limit` rows (0:
  // the server's default), or as it is when none is given.
  Result<StatementOutcome> run(Context& ctx, std::string_view sql, std::span<const std::string> params,
                               RowSink* sink, std::optional<int64_t> select_limit) {
    return guarded(ctx, [&](StatementStopper& stopper) -> Result<StatementOutcome> {
      Status bad;
      std::string text = interpolate(m_.get(), sql, params, &bad);
      if (!bad.ok()) return bad;
      if (select_limit) KELVRA_RETURN_IF_ERROR(useSelectLimit(*select_limit));
      Result<StatementOutcome> out = runLocked(text, sink, stopper);
      if (mysqlSelectLimitInDoubt(sql)) select_limit_ = kSelectLimitUnknown;
      return out;
    });
  }

  // Sets the session's sql_select_limit to `rows` (0: the server's default)
  // unless it is known to be that already: one round trip when it changes.
  Status useSelectLimit(int64_t rows) {
    if (select_limit_ == rows) return Status();
    select_limit_ = kSelectLimitUnknown;  // until the server has taken it
    const std::string set =
        "SET SESSION sql_select_limit = " + (rows > 0 ? std::to_string(rows) : std::string("DEFAULT"));
    if (mysql_real_query(m_.get(), set.data(), set.size()) != 0) return failure().status();
    select_limit_ = rows;
    return Status();
  }

  Result<StatementOutcome> runLocked(const std::string& text, RowSink* sink, StatementStopper& stopper) {
    MYSQL* m = m_.get();
    if (mysql_real_query(m, text.data(), text.size()) != 0) return failure();
    MYSQL_RES* res = mysql_use_result(m);
    StatementOutcome out;
    if (res == nullptr) {
      if (mysql_field_count(m) != 0) return failure();
      my_ulonglong n = mysql_affected_rows(m);
      out.affected_rows = n == static_cast<my_ulonglong>(-1) ? 0 : static_cast<int64_t>(n);
      KELVRA_RETURN_IF_ERROR(skipMoreResults());
      return out;
    }
    out.has_rows = true;
    Status st = stream(res, sink);
    if (!st.ok()) {
      abandon(res);
      return st;
    }
    if (stopped_early_) {
      // The reader has what it wants: the statement is ended on the server
      // (KILL QUERY) and what is already on its way is read and dropped off
      // the request's path; the stopper cuts a server that stops answering
      // meanwhile.
      deferRest([this, res] {
        if (!drain(res)) {
          abandon(res);
          return;
        }
        mysql_free_result(res);
        if (!skipMoreResults().ok()) retire();
      });
      return out;
    }
    if (mysql_errno(m) != 0) {
      Status err = failure().status();
      mysql_free_result(res);
      return err;
    }
    mysql_free_result(res);
    KELVRA_RETURN_IF_ERROR(skipMoreResults());
    return out;
  }

  Status stream(MYSQL_RES* res, RowSink* sink) {
    stopped_early_ = false;
    unsigned int n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    std::vector<std::string> names;
    std::vector<ColKind> kinds;
    names.reserve(n);
    kinds.reserve(n);
    for (unsigned int i = 0; i < n; ++i) {
      names.emplace_back(fields[i].name, fields[i].name_length);
      kinds.push_back(kindOf(fields[i]));
    }
    if (sink != nullptr) KELVRA_RETURN_IF_ERROR(sink->Columns(names));
    std::vector<Cell> cells(n);
    LocalZoneCache zone;  // the zone stays as it is for one result set
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      if (sink == nullptr) continue;
      RowSink::Next next = sink->NextRow();
      if (next == RowSink::Next::kStop) {
        stopped_early_ = true;
        return Status();
      }
      if (next == RowSink::Next::kSkip) continue;
      unsigned long* lens = mysql_fetch_lengths(res);
      for (unsigned int i = 0; i < n; ++i) decode(kinds[i], row[i], lens[i], &zone, &cells[i]);
      KELVRA_RETURN_IF_ERROR(sink->Row(cells));
    }
    return Status();
  }

  // Reads (without decoding) what remains of a result the sink stopped. True
  // when the result ended cleanly: at its end, or interrupted by the stop.
  bool drain(MYSQL_RES* res) {
    while (mysql_fetch_row(res) != nullptr) {
    }
    const unsigned int err = mysql_errno(m_.get());
    return err == 0 || err == kQueryInterrupted;
  }

  // Leaves the rest of a result unread: the connection is shut so that
  // freeing the result does not read the remainder, and then retired.
  void abandon(MYSQL_RES* res) {
    retire();
    int fd = mysql_get_socket(m_.get());
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    mysql_free_result(res);
  }

  Status skipMoreResults() {
    MYSQL* m = m_.get();
    while (mysql_more_results(m)) {
      if (mysql_next_result(m) > 0) return failure().status();
      if (MYSQL_RES* r = mysql_use_result(m)) mysql_free_result(r);
    }
    return Status();
  }

  Result<StatementOutcome> failure() {
    unsigned int no = mysql_errno(m_.get());
    if (no >= 2000) retire();  // client-side errors: the connection is in doubt
    return Status::InvalidArgument(mysqlError(m_.get()));
  }

  std::shared_ptr<const Conf> conf_;
  MysqlPtr m_;
  bool stopped_early_ = false;
  int64_t select_limit_ = 0;  // a new session has the server's default
};

class MySQLConnector : public SqlConnector {
 public:
  explicit MySQLConnector(std::shared_ptr<const Conf> conf) : conf_(std::move(conf)) {}
  Result<std::unique_ptr<SqlConnection>> Connect(Context& ctx) override {
    KELVRA_ASSIGN_OR_RETURN(MysqlPtr m, dial(ctx, *conf_));
    return std::unique_ptr<SqlConnection>(std::make_unique<MySQLConnection>(conf_, std::move(m)));
  }

 private:
  std::shared_ptr<const Conf> conf_;
};

}  // namespace

bool hasTLSMaterial(const ConnReq& req) {
  for (const std::string* f : {&req.SSLCA, &req.SSLCert, &req.SSLKey, &req.SSLCAContent, &req.SSLCertContent,
                               &req.SSLKeyContent}) {
    if (!TrimSpace(*f).empty()) return true;
  }
  return false;
}

struct MySQLTlsRegistry::State {
  Mutex mu;
  std::map<std::string, std::shared_ptr<const TlsMaterial>> by_name GUARDED_BY(mu);
};

MySQLTlsRegistry::MySQLTlsRegistry() : s_(std::make_unique<State>()) {}
MySQLTlsRegistry::~MySQLTlsRegistry() = default;

Result<std::string> MySQLTlsRegistry::Register(const ConnReq& req) {
  KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<TlsMaterial> m, buildMaterial(req));
  std::string name = mysqlTLSName(req);
  MutexLock lock(&s_->mu);
  s_->by_name[name] = std::move(m);
  return name;
}

std::shared_ptr<const void> MySQLTlsRegistry::find(const std::string& name) const {
  MutexLock lock(&s_->mu);
  auto it = s_->by_name.find(name);
  return it == s_->by_name.end() ? nullptr : it->second;
}

Result<MySQLSettings> mysqlSettingsFrom(const ConnReq& req, MySQLTlsRegistry* tls) {
  MySQLSettings s;
  s.user = req.User.empty() ? "root" : req.User;
  s.password = req.Password;
  s.host = dialHost(req);
  // 0 chooses the default; anything else outside the port range is refused
  // rather than replaced, which could reach another local server.
  if (req.Port < 0 || req.Port > 65535) {
    return Status::InvalidArgument(Fmt("invalid port number: \"%d\"", {req.Port}));
  }
  s.port = req.Port == 0 ? 3306 : static_cast<unsigned>(req.Port);
  s.address = JoinHostPort(s.host, s.port);
  s.database = req.Database;
  const std::string mode = EffectiveSSLMode(req);
  const bool material = hasTLSMaterial(req);
  if (mode == "disable") {
    s.tls = MySQLSettings::Tls::kNone;
  } else if (mode == "require" && !material && tlsServerNameFor(withDefaultHost(req, s.host)) == s.host) {
    s.tls = MySQLSettings::Tls::kVerify;
  } else if (mode == "skip-verify" && !material) {
    s.tls = MySQLSettings::Tls::kSkipVerify;
  } else {
    // "require" with material or with a server name other than the dialled
    // host (a tunnel), "verify-ca" always, "skip-verify" with material.
    KELVRA_ASSIGN_OR_RETURN(s.tls_name, tls->Register(req));
    s.tls = MySQLSettings::Tls::kNamed;
  }
  return s;
}

Result<std::unique_ptr<SqlConnector>> MySQLDriver::Opener(const ConnReq& req) const {
  KELVRA_ASSIGN_OR_RETURN(MySQLSettings s, mysqlSettingsFrom(req, tls_.get()));
  auto conf = std::make_shared<Conf>();
  conf->s = std::move(s);
  conf->temp_dir = temp_dir_;
  if (conf->s.tls == MySQLSettings::Tls::kNamed) {
    conf->tls = std::static_pointer_cast<const TlsMaterial>(tls_->find(conf->s.tls_name));
    if (!conf->tls) return Status::Internal("注册 MySQL TLS 配置失败: not registered");
  }
  return std::unique_ptr<SqlConnector>(std::make_unique<MySQLConnector>(std::move(conf)));
}

// The server applies sql_select_limit to what a SELECT (also one in a WITH
// statement, SHOW, EXPLAIN, a prepared statement) sends to the client, and
// not to INSERT ... SELECT, CREATE TABLE ... SELECT, UPDATE, DELETE,
// subqueries or the statements of a stored procedure; but SELECT ... INTO
// OUTFILE, DUMPFILE or variables is cut by it too, so a text with the word
// INTO runs without a cap. A text that names the setting runs without one
// as well: it sees and sets the session's own value.
int64_t mysqlSelectLimit(std::string_view sql, int64_t cap) {
  if (cap <= 0 || containsFold(sql, "INTO", true) || containsFold(sql, "SQL_SELECT_LIMIT", false)) return 0;
  return cap;
}

// A stored function that sets the variable from inside a SELECT goes unseen:
// the value it set then holds, as the function asked, until the connection
// next sets a value other than the one it believes in force.
bool mysqlSelectLimitInDoubt(std::string_view sql) {
  return containsFold(sql, "SQL_SELECT_LIMIT", false) || containsFold(sql, "CALL", true) ||
         containsFold(sql, "EXECUTE", true);
}

Result<std::vector<std::string>> listDatabasesMySQL(Context& ctx, Pool& pool) {
  return firstColumn(ctx, pool, "SHOW DATABASES");
}

Result<std::vector<std::string>> listTablesMySQL(Context& ctx, Pool& pool, const std::string& database) {
  if (database.empty()) return firstColumn(ctx, pool, "SHOW TABLES");
  return firstColumn(ctx, pool, "SHOW TABLES FROM " + quoteIdentFor(IdentQuoting::kBacktick, database));
}

Result<std::vector<ColumnInfo>> listColumnsMySQL(Context& ctx, Pool& pool, const std::string& database,
                                                 const std::string& table) {
  std::string target;
  if (!database.empty()) {
    appendQuotedIdent(&target, IdentQuoting::kBacktick, database);
    target.push_back('.');
  }
  appendQuotedIdent(&target, IdentQuoting::kBacktick, table);
  KELVRA_ASSIGN_OR_RETURN(RowSet rs, pool.Query(ctx, "SHOW FULL COLUMNS FROM " + target));
  std::vector<ColumnInfo> out;
  out.reserve(rs.rows.size());
  for (const auto& row : rs.rows) {
    if (row.size() < 9) {
      return Status::InvalidArgument(
          Fmt("sql: expected %d destination arguments in Scan, not %d", {static_cast<int64_t>(row.size()), 9}));
    }
    ColumnInfo c;
    c.Name = cellText(row[0]);
    c.Type = cellText(row[1]);
    c.Nullable = cellText(row[3]) == "YES";
    c.Key = cellText(row[4]);
    if (!row[5].is_null()) c.Default = Value(cellText(row[5]));
    c.Extra = cellText(row[6]);
    c.Comment = cellText(row[8]);
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<std::string>> MySQLDriver::ListDatabases(Context& ctx, Pool& pool) const {
  return listDatabasesMySQL(ctx, pool);
}

Result<std::vector<std::string>> MySQLDriver::ListTables(Context& ctx, Pool& pool, const std::string& database) const {
  return listTablesMySQL(ctx, pool, database);
}

Result<std::vector<ColumnInfo>> MySQLDriver::ListColumns(Context& ctx, Pool& pool, const std::string& database,
                                                         const std::string& table) const {
  return listColumnsMySQL(ctx, pool, database, table);
}

const FamilySettings& MySQLDriver::settings() const {
  static const FamilySettings kSettings{
      .quoting = IdentQuoting::kBacktick,
      .literals = LiteralStyle::kMySQL,
      .list_databases_bare = true,
      .list_databases_from = "",
      .default_port = 3306,
      .plan_prefix = "EXPLAIN ",
      .dotted_table = DottedTable::kDatabaseAndTable,
      .session_keeps_database = false,
  };
  return kSettings;
}

Result<std::string> MySQLDriver::TableDDL(Context& ctx, Pool& pool, const ConnReq& req) const {
  std::string target;
  if (!req.Database.empty()) {
    appendQuotedIdent(&target, IdentQuoting::kBacktick, req.Database);
    target.push_back('.');
  }
  appendQuotedIdent(&target, IdentQuoting::kBacktick, req.Table);
  KELVRA_ASSIGN_OR_RETURN(RowSet rs, pool.Query(ctx, "SHOW CREATE TABLE " + target));
  if (rs.rows.empty()) return Status::NotFound(Fmt("表 %s 不存在", {req.Table}));
  const auto& row = rs.rows.front();
  // A view answers with four columns (name, statement, character set, collation).
  if (row.size() != 2) {
    return Status::InvalidArgument(
        Fmt("sql: expected %d destination arguments in Scan, not %d", {static_cast<int64_t>(row.size()), 2}));
  }
  if (row[1].is_null()) return Status::NotFound(Fmt("无法读取 %s 的 DDL", {req.Table}));
  return cellText(row[1]);
}

Result<std::vector<ObjectHit>> MySQLDriver::SearchObjects(Context& ctx, Pool& pool, const ConnReq& req) const {
  if (TrimSpace(req.Database).empty()) {
    std::vector<std::string> params = {likePattern(req.Keyword)};
    return scanObjectHits(ctx, pool,
                          "SELECT table_schema, table_name, table_type FROM information_schema.TABLES\n\t\t"
                          "WHERE table_schema = DATABASE() AND table_name LIKE ? LIMIT 50",
                          params, false);
  }
  std::vector<std::string> params = {req.Database, likePattern(req.Keyword)};
  return scanObjectHits(ctx, pool,
                        "SELECT table_schema, table_name, table_type FROM information_schema.TABLES\n\t\t\t"
                        "WHERE table_schema = ? AND table_name LIKE ? LIMIT 50",
                        params, false);
}

}  // namespace kelvra::db
