#include "db/postgres.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ctime>
#include <optional>

#include "core/fd.h"
#include "core/format.h"
#include "core/strings.h"
#include "db/ddl.h"
#include "db/driver_internal.h"
#include "db/pool.h"
#include "db/tls.h"
#include "db/wall_time.h"

namespace kelvra::db {

namespace {

constexpr int kConnectTimeoutSec = 5;

// Without an sslrootcert (or sslcert) keyword libpq reads the user's
// ~/.postgresql/root.crt (postgresql.crt), which would silently turn
// "require" and "skip-verify" into chain checks (or present a certificate the
// user did not choose). A path that does not exist is skipped by libpq, so
// naming one keeps the modes as the request states them.
constexpr const char* kNoFile = "/nonexistent/kelvra-none";

// Type OIDs of the built-in types read into typed cells.
enum : Oid {
  kBoolOid = 16,
  kByteaOid = 17,
  kInt8Oid = 20,
  kInt2Oid = 21,
  kInt4Oid = 23,
  kFloat4Oid = 700,
  kFloat8Oid = 701,
  kDateOid = 1082,
  kTimestampOid = 1114,
  kTimestampTzOid = 1184,
  kNumericOid = 1700,
};

std::string trimmed(const std::string& s) { return std::string(TrimSpace(s)); }

struct PGconnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, PGconnCloser>;
struct PGresultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, PGresultCloser>;

std::string connError(PGconn* c) {
  std::string msg = c ? PQerrorMessage(c) : "out of memory";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg;
}

std::string resultError(const PGresult* r, PGconn* c) {
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (primary != nullptr) return Fmt("pq: %s", {primary});
  std::string msg = PQresultErrorMessage(r);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg.empty() ? connError(c) : msg;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Where and for whom a cancel request goes.
struct CancelTarget {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int32_t pid = 0;
  int32_t key = 0;
};

// The leading fields of libpq's PGcancel: the server's address and the
// backend's process id and secret key. libpq before version 17 sends a cancel
// request only through PQcancel, which waits without any limit for the server
// to close the request's connection (for ever when the server is stopped), so
// the request is sent here instead; the fields are checked against
// PQbackendPID before they are used.
struct PgCancelHead {
  struct {
    sockaddr_storage addr;
    socklen_t salen;
  } raddr;  // a struct of its own there, padded as such
  int be_pid;
  int be_key;
};

// Taken on the connection's own thread; nullopt when libpq's record does not
// look as expected (then a stop only shuts the socket).
std::optional<CancelTarget> cancelTargetOf(PGconn* c) {
  PGcancel* pc = PQgetCancel(c);
  if (pc == nullptr) return std::nullopt;
  PgCancelHead head;
  std::memcpy(&head, pc, sizeof head);
  PQfreeCancel(pc);
  const int family = head.raddr.addr.ss_family;
  if (head.be_pid != PQbackendPID(c) || head.be_pid == 0 || head.raddr.salen == 0 ||
      head.raddr.salen > sizeof(sockaddr_storage) || (family != AF_INET && family != AF_INET6 && family != AF_UNIX)) {
    return std::nullopt;
  }
  CancelTarget t;
  t.addr = head.raddr.addr;
  t.len = head.raddr.salen;
  t.pid = head.be_pid;
  t.key = head.be_key;
  return t;
}

// Waits until fd is ready for `events` or the deadline passes.
bool waitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// Sends the protocol's CancelRequest (length 16, code 80877102, process id,
// key) on a connection of its own and waits, until `deadline`, for the server
// to close it, which it does once it has passed the request on. True when the
// request was delivered.
bool sendCancelRequest(const CancelTarget& t, std::chrono::steady_clock::time_point deadline) {
  FdCloser fd{::socket(t.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0) return false;
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&t.addr), t.len) != 0) {
    if (errno != EINPROGRESS || !waitFd(fd.fd, POLLOUT, deadline)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  unsigned char packet[16];
  auto put = [&packet](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) packet[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  };
  put(0, 16);
  put(4, 80877102);
  put(8, static_cast<uint32_t>(t.pid));
  put(12, static_cast<uint32_t>(t.key));
  size_t sent = 0;
  while (sent < sizeof packet) {
    ssize_t n = ::send(fd.fd, packet + sent, sizeof packet - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFd(fd.fd, POLLOUT, deadline)) continue;
    return false;
  }
  char byte;
  while (waitFd(fd.fd, POLLIN, deadline)) {
    ssize_t n = ::recv(fd.fd, &byte, 1, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return true;  // reset: the server is done with it
  }
  return false;
}

// Opens a connection without blocking the thread beyond the context: the
// handshake is driven with PQconnectPoll, waiting on the socket, the cancel
// event and the 5-second connect limit.
Result<ConnPtr> dial(Context& ctx, const PqParams& params) {
  if (ctx.Done()) return ctx.Err();
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // expand_dbname 0: no value is ever read as a connection string.
  ConnPtr c(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!c) return Status::Internal("pq: out of memory");
  if (PQstatus(c.get()) == CONNECTION_BAD) return Status::Unavailable(connError(c.get()));

  CancelEvent cancel(ctx);
  if (!cancel.ok()) return cancel.error();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(kConnectTimeoutSec);
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return Status::Unavailable(connError(c.get()));
    pollfd fds[2] = {{PQsocket(c.get()), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
                     {cancel.fd(), POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Status::Unavailable("timeout expired");
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (fds[1].revents != 0) return ctx.Err();
    if (n == 0) return Status::Unavailable("timeout expired");
    st = PQconnectPoll(c.get());
  }
  cancel.Release();
  if (ctx.Done()) return ctx.Err();
  // Notices (for example "table does not exist, skipping") are not printed.
  PQsetNoticeProcessor(c.get(), [](void*, const char*) {}, nullptr);
  return c;
}

enum class ColKind : uint8_t { kBool, kInt, kDouble, kDecimal, kDate, kTimestamp, kTimestampTz, kBytes, kText };

ColKind kindOf(Oid t) {
  switch (t) {
    case kBoolOid: return ColKind::kBool;
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid: return ColKind::kInt;
    case kFloat4Oid:
    case kFloat8Oid: return ColKind::kDouble;
    case kNumericOid: return ColKind::kDecimal;
    case kDateOid: return ColKind::kDate;
    case kTimestampOid: return ColKind::kTimestamp;
    case kTimestampTzOid: return ColKind::kTimestampTz;
    case kByteaOid: return ColKind::kBytes;
    default: return ColKind::kText;
  }
}

// "YYYY-MM-DD[ HH:MM:SS[.f...]][±HH[:MM[:SS]]]" as the server writes it with
// DateStyle ISO. The wall time of a value without zone is read in the
// machine's local zone; every value is delivered in that zone.
bool parseTime(std::string_view s, bool with_zone, bool date_only, LocalZoneCache* zone, TimeCell* out) {
  WallFields f;
  size_t pos = ReadWallFields(s, /*clock=*/!date_only, &f);
  if (pos == 0) return false;
  int offset = 0;
  if (with_zone) {
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
    int sign = s[pos] == '-' ? -1 : 1;
    int oh = 0, om = 0, os = 0;
    if (!ReadFixedDigits(s, pos + 1, 2, &oh)) return false;
    pos += 3;
    if (pos < s.size() && s[pos] == ':') {
      if (!ReadFixedDigits(s, pos + 1, 2, &om)) return false;
      pos += 3;
      if (pos < s.size() && s[pos] == ':') {
        if (!ReadFixedDigits(s, pos + 1, 2, &os)) return false;
        pos += 3;
      }
    }
    offset = sign * (oh * 3600 + om * 60 + os);
  }
  if (pos != s.size()) return false;  // " BC", years past 9999, other forms stay text
  if (f.mo < 1 || f.mo > 12 || f.d < 1 || f.d > 31) return false;
  int64_t t;
  int32_t local_offset = 0;
  if (with_zone) {
    t = unixFromUTCWall(f.y, f.mo, f.d, f.h, f.mi, f.s) - offset;
    local_offset = zone->OffsetAt(t);
  } else {
    t = zone->UnixFromWall(f.y, f.mo, f.d, f.h, f.mi, f.s, &local_offset);
  }
  *out = TimeCell{t, f.nanos, local_offset, false};
  return true;
}

// Decodes one cell. `scratch` holds decoded bytea until the row is delivered.
void decode(ColKind k, const char* p, int len, std::string* scratch, LocalZoneCache* zone, Cell* c) {
  *c = Cell{};
  std::string_view s(p, static_cast<size_t>(len));
  switch (k) {
    case ColKind::kBool:
      c->kind = Cell::Kind::kBool;
      c->b = s == "t";
      return;
    case ColKind::kInt: {
      auto r = std::from_chars(p, p + len, c->i);
      if (r.ec == std::errc() && r.ptr == p + len) {
        c->kind = Cell::Kind::kInt;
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
      // "NaN", "Infinity" and "-Infinity" are the server's words for these.
      if (s == "NaN" || s == "Infinity" || s == "-Infinity") {
        c->kind = Cell::Kind::kDouble;
        c->d = s == "NaN" ? std::numeric_limits<double>::quiet_NaN()
                          : (s[0] == '-' ? -std::numeric_limits<double>::infinity()
                                         : std::numeric_limits<double>::infinity());
        return;
      }
      break;
    }
    case ColKind::kDecimal:
      c->kind = Cell::Kind::kDecimal;
      c->s = s;
      return;
    case ColKind::kDate:
    case ColKind::kTimestamp:
    case ColKind::kTimestampTz:
      if (parseTime(s, k == ColKind::kTimestampTz, k == ColKind::kDate, zone, &c->t)) {
        c->kind = Cell::Kind::kTime;
        return;
      }
      break;
    case ColKind::kBytes:
      if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x' && s.size() % 2 == 0) {
        scratch->clear();
        scratch->reserve((s.size() - 2) / 2);
        bool ok = true;
        for (size_t i = 2; i < s.size(); i += 2) {
          int hi = HexDigitValue(s[i]), lo = HexDigitValue(s[i + 1]);
          if (hi < 0 || lo < 0) {
            ok = false;
            break;
          }
          scratch->push_back(static_cast<char>(hi << 4 | lo));
        }
        if (ok) {
          c->kind = Cell::Kind::kBytes;
          c->s = *scratch;
          return;
        }
      }
      break;
    case ColKind::kText:
      break;
  }
  c->kind = Cell::Kind::kText;
  c->s = s;
}

class PostgresConnection : public ClientConnection {
 public:
  PostgresConnection(std::shared_ptr<const PqParams> params, ConnPtr c) : params_(std::move(params)), c_(std::move(c)) {}
  ~PostgresConnection() override { FinishTail(); }

  Status Ping(Context& ctx) override { return Run(ctx, "SELECT 1", {}, nullptr).status(); }

  Result<StatementOutcome> Run(Context& ctx, std::string_view sql, std::span<const std::string> params,
                               RowSink* sink) override {
    return guarded(ctx, [&](StatementStopper& s) { return runLocked(sql, params, sink, false, s); });
  }

  Result<StatementOutcome> RunReadOnly(Context& ctx, std::string_view sql, RowSink* sink) override {
    if (ctx.Done()) return ctx.Err();
    KELVRA_RETURN_IF_ERROR(ensureLive(ctx));
    if (PQtransactionStatus(c_.get()) != PQTRANS_IDLE) return Status::InvalidArgument(std::string(kOpenTransactionText));
    return readOnlyRun(
        ctx, *this, "BEGIN READ ONLY", "ROLLBACK",
        [&] { return guarded(ctx, [&](StatementStopper& s) { return runLocked(sql, {}, sink, true, s); }); },
        healthyFlag());
  }

 protected:
  // A cancel request of our own; the socket is shut should that not end the
  // statement in time. The cancel key is taken here: libpq's connection is
  // not to be read from the cancelling thread.
  Stop stopFor() override {
    std::optional<CancelTarget> target = cancelTargetOf(c_.get());
    return Stop{[target](std::chrono::steady_clock::time_point deadline) {
                  return target && sendCancelRequest(*target, deadline);
                },
                socketCut(PQsocket(c_.get()))};
  }
  // A pooled connection that is broken or that the server has ended (a FATAL
  // message, then the close) is replaced before use.
  bool ended() override { return PQstatus(c_.get()) != CONNECTION_OK || IdleSocketEnded(PQsocket(c_.get())); }
  Status reconnect(Context& ctx) override {
    KELVRA_ASSIGN_OR_RETURN(ConnPtr fresh, dial(ctx, *params_));
    c_ = std::move(fresh);
    return Status();
  }
  bool usable() const override { return PQstatus(c_.get()) == CONNECTION_OK; }

 private:
  // `single`: the extended protocol, in which the server refuses a text of
  // more than one statement.
  Result<StatementOutcome> runLocked(std::string_view sql, std::span<const std::string> params, RowSink* sink,
                                     bool single, StatementStopper& stopper) {
    PGconn* c = c_.get();
    std::string text(sql);
    int sent;
    if (params.empty() && !single) {
      // The simple query protocol: one text may hold several statements.
      sent = PQsendQuery(c, text.c_str());
    } else {
      std::vector<const char*> values;
      values.reserve(params.size());
      for (const auto& p : params) values.push_back(p.c_str());
      sent = PQsendQueryParams(c, text.c_str(), static_cast<int>(params.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
    }
    if (sent != 1) {
      retire();
      return Status::Unavailable(connError(c));
    }
    PQsetSingleRowMode(c);
    // The sink failed: the server is asked to stop, and the rest that is
    // already on its way is read and dropped.
    auto stopCurrent = [&stopper] { stopper.Stop(); };

    StatementOutcome out;
    Status first_error;
    bool streaming = false;  // the first result set goes to the sink, later ones are dropped
    bool delivered = false;
    std::vector<ColKind> kinds;
    std::vector<Cell> cells;
    std::vector<std::string> scratch;
    LocalZoneCache zone;  // the zone stays as it is for one statement
    while (PGresult* raw = PQgetResult(c)) {
      ResultPtr r(raw);
      ExecStatusType st = PQresultStatus(raw);
      if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK) {
        if (!first_error.ok() || (delivered && !streaming)) continue;
        if (!streaming) {
          if (delivered) continue;
          streaming = true;
          out.has_rows = true;
          int n = PQnfields(raw);
          std::vector<std::string> names;
          names.reserve(n);
          kinds.clear();
          for (int i = 0; i < n; ++i) {
            names.emplace_back(PQfname(raw, i));
            kinds.push_back(kindOf(PQftype(raw, i)));
          }
          cells.assign(n, Cell{});
          scratch.assign(n, std::string());
          if (sink != nullptr) {
            Status s = sink->Columns(names);
            if (!s.ok()) {
              first_error = s;
              stopCurrent();
              continue;
            }
          }
        }
        if (st == PGRES_TUPLES_OK) {  // the end of this result set
          streaming = false;
          delivered = true;
          continue;
        }
        if (sink == nullptr) continue;
        RowSink::Next next = sink->NextRow();
        if (next == RowSink::Next::kStop) {
          // The reader has its rows: the server is asked to stop, and what
          // is already on its way is read and dropped off the request's path.
          deferRest([this] { readOffRest(); });
          return out;
        }
        if (next == RowSink::Next::kSkip) continue;
        for (size_t i = 0; i < kinds.size(); ++i) {
          int ci = static_cast<int>(i);
          if (PQgetisnull(raw, 0, ci)) {
            cells[i] = Cell{};
          } else {
            decode(kinds[i], PQgetvalue(raw, 0, ci), PQgetlength(raw, 0, ci), &scratch[i], &zone, &cells[i]);
          }
        }
        Status s = sink->Row(cells);
        if (!s.ok()) {
          first_error = s;
          stopCurrent();
        }
        continue;
      }
      if (st == PGRES_COMMAND_OK) {
        const char* n = PQcmdTuples(raw);
        int64_t v = 0;
        if (n != nullptr && *n != '\0') std::from_chars(n, n + std::strlen(n), v);
        out.affected_rows = v;
        continue;
      }
      if (st == PGRES_EMPTY_QUERY || endCopy(st)) continue;
      // An error ends the text.
      if (first_error.ok()) first_error = Status::InvalidArgument(resultError(raw, c));
    }
    if (PQstatus(c) != CONNECTION_OK) {
      retire();
      if (first_error.ok()) first_error = Status::Unavailable(connError(c));
    }
    if (!first_error.ok()) return first_error;
    return out;
  }

  // A COPY the text started is ended (no data is sent, what the server sends
  // is dropped); false for any other status.
  bool endCopy(ExecStatusType st) {
    PGconn* c = c_.get();
    if (st == PGRES_COPY_IN) {
      PQputCopyEnd(c, "COPY is not supported");
      return true;
    }
    if (st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      char* buf = nullptr;
      while (PQgetCopyData(c, &buf, 0) > 0) PQfreemem(buf);
      return true;
    }
    return false;
  }

  // What remains of a statement whose reader stopped early, read and
  // dropped: the rest of its rows, the cancel's error, later statements of
  // the text. A connection the stopper had to cut is retired.
  void readOffRest() {
    PGconn* c = c_.get();
    while (PGresult* raw = PQgetResult(c)) {
      ResultPtr r(raw);
      endCopy(PQresultStatus(raw));
    }
    if (PQstatus(c) != CONNECTION_OK) retire();
  }

  std::shared_ptr<const PqParams> params_;
  ConnPtr c_;
};

class PostgresConnector : public SqlConnector {
 public:
  explicit PostgresConnector(std::shared_ptr<const PqParams> params) : params_(std::move(params)) {}
  Result<std::unique_ptr<SqlConnection>> Connect(Context& ctx) override {
    KELVRA_ASSIGN_OR_RETURN(ConnPtr c, dial(ctx, *params_));
    return std::unique_ptr<SqlConnection>(std::make_unique<PostgresConnection>(params_, std::move(c)));
  }

 private:
  std::shared_ptr<const PqParams> params_;
};

// The keywords of the connection proper, as the connection string writes them.
Result<PqParams> coreParams(const ConnReq& req) {
  const std::string mode = EffectiveSSLMode(req);
  std::string sslmode = mode;
  if (mode == "skip-verify") sslmode = "require";
  const std::string ca = trimmed(req.SSLCA);
  if (mode == "verify-ca" && ca.empty()) {
    if (!TrimSpace(req.SSLCAContent).empty()) {
      return Status::InvalidArgument("verify-ca 模式需要 CA 证书路径(pg 驱动暂不支持证书内容,请改用 sslCA)");
    }
    return Status::InvalidArgument("verify-ca 模式需要填写 CA 证书路径");
  }
  std::string host = trimmed(req.Host);
  PqParams p = {
      {"host", host.empty() ? "127.0.0.1" : host},
      {"port", std::to_string(req.Port == 0 ? 5432 : req.Port)},
      {"user", req.User.empty() ? "postgres" : req.User},
      {"password", req.Password},
      {"dbname", req.Database.empty() ? "postgres" : req.Database},
      {"sslmode", sslmode},
      {"connect_timeout", std::to_string(kConnectTimeoutSec)},
  };
  if (!ca.empty()) p.emplace_back("sslrootcert", ca);
  if (std::string cert = trimmed(req.SSLCert); !cert.empty()) p.emplace_back("sslcert", cert);
  if (std::string key = trimmed(req.SSLKey); !key.empty()) p.emplace_back("sslkey", key);
  return p;
}

}  // namespace

std::string pqEscape(std::string_view v) {
  if (v.empty()) return "''";
  if (v.find_first_of(" '\\") == std::string_view::npos) return std::string(v);
  std::string out = "'";
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

Result<std::string> postgresConnString(const ConnReq& req) {
  KELVRA_ASSIGN_OR_RETURN(PqParams p, coreParams(req));
  std::string out;
  for (const auto& [k, v] : p) {
    if (!out.empty()) out.push_back(' ');
    out += k + "=" + (k == "port" || k == "connect_timeout" ? v : pqEscape(v));
  }
  return out;
}

Result<PqParams> postgresParamsFrom(const ConnReq& req) {
  KELVRA_ASSIGN_OR_RETURN(PqParams p, coreParams(req));
  auto has = [&](std::string_view k) {
    for (const auto& kv : p) {
      if (kv.first == k) return true;
    }
    return false;
  };
  if (EffectiveSSLMode(req) != "disable") {
    if (!has("sslrootcert")) p.emplace_back("sslrootcert", kNoFile);
    if (!has("sslcert") && !has("sslkey")) p.emplace_back("sslcert", kNoFile);
  }
  // Values are decoded as UTF-8 text and ISO dates.
  p.emplace_back("client_encoding", "UTF8");
  p.emplace_back("options", "-c DateStyle=ISO,MDY -c bytea_output=hex");
  return p;
}

std::pair<std::string, std::string> splitSchemaTable(std::string_view name) {
  std::string_view t = TrimSpace(name);
  size_t dot = t.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {"", std::string(t)};
  return {std::string(t.substr(0, dot)), std::string(t.substr(dot + 1))};
}

Result<std::unique_ptr<SqlConnector>> PostgresDriver::Opener(const ConnReq& req) const {
  KELVRA_ASSIGN_OR_RETURN(PqParams p, postgresParamsFrom(req));
  return std::unique_ptr<SqlConnector>(
      std::make_unique<PostgresConnector>(std::make_shared<const PqParams>(std::move(p))));
}

Result<std::vector<std::string>> listDatabasesPostgres(Context& ctx, Pool& pool) {
  return firstColumn(ctx, pool, "SELECT datname FROM pg_database WHERE datistemplate = false ORDER BY 1");
}

Result<std::vector<std::string>> listTablesPostgres(Context& ctx, Pool& pool) {
  return firstColumn(ctx, pool,
                     "\n\t\tSELECT CASE WHEN schemaname = 'public' THEN tablename ELSE schemaname || '.' || tablename "
                     "END\n\t\tFROM pg_catalog.pg_tables\n\t\tWHERE schemaname NOT IN "
                     "('pg_catalog','information_schema')\n\t\tORDER BY 1");
}

Result<std::vector<ColumnInfo>> listColumnsPostgres(Context& ctx, Pool& pool, const std::string& table) {
  auto [schema, name] = splitSchemaTable(table);
  if (schema.empty()) schema = "public";
  std::vector<std::string> params = {schema, name};
  KELVRA_ASSIGN_OR_RETURN(
      RowSet rs,
      pool.Query(ctx,
                 "\n\t\tSELECT c.column_name, c.data_type,\n\t\t\tCOALESCE(c.character_maximum_length::text, "
                 "c.numeric_precision::text, ''),\n\t\t\tc.is_nullable, c.column_default,\n\t\t\tCASE WHEN a.attname "
                 "IS NOT NULL THEN 'PRI' ELSE '' END\n\t\tFROM information_schema.columns c\n\t\tLEFT JOIN pg_index "
                 "i ON i.indrelid = to_regclass(quote_ident($1)||'.'||quote_ident($2)) AND i.indisprimary\n\t\tLEFT "
                 "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attname = c.column_name AND a.attnum = "
                 "ANY(i.indkey)\n\t\tWHERE c.table_schema = $1 AND c.table_name = $2\n\t\tORDER BY "
                 "c.ordinal_position",
                 params));
  std::vector<ColumnInfo> out;
  out.reserve(rs.rows.size());
  for (const auto& row : rs.rows) {
    if (row.size() < 6) {
      return Status::InvalidArgument(
          Fmt("sql: expected %d destination arguments in Scan, not %d", {static_cast<int64_t>(row.size()), 6}));
    }
    ColumnInfo c;
    c.Name = cellText(row[0]);
    c.Type = cellText(row[1]);
    std::string len = cellText(row[2]);
    if (!len.empty()) c.Type += "(" + len + ")";
    c.Nullable = cellText(row[3]) == "YES";
    if (!row[4].is_null()) c.Default = Value(cellText(row[4]));
    c.Key = cellText(row[5]);
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<std::string>> PostgresDriver::ListDatabases(Context& ctx, Pool& pool) const {
  return listDatabasesPostgres(ctx, pool);
}

Result<std::vector<std::string>> PostgresDriver::ListTables(Context& ctx, Pool& pool, const std::string&) const {
  return listTablesPostgres(ctx, pool);
}

Result<std::vector<ColumnInfo>> PostgresDriver::ListColumns(Context& ctx, Pool& pool, const std::string&,
                                                            const std::string& table) const {
  return listColumnsPostgres(ctx, pool, table);
}

const FamilySettings& PostgresDriver::settings() const {
  static const FamilySettings kSettings{
      .quoting = IdentQuoting::kDouble,
      .literals = LiteralStyle::kPostgres,
      .list_databases_bare = false,
      .list_databases_from = "postgres",
      .default_port = 5432,
      .plan_prefix = "EXPLAIN ",
      .dotted_table = DottedTable::kSchemaInName,
      .session_keeps_database = false,
  };
  return kSettings;
}

Result<std::vector<std::pair<std::string, std::string>>> pgColumnTypes(Context& ctx, Pool& pool,
                                                                        std::string_view table) {
  auto [schema, name] = splitSchemaTable(table);
  if (schema.empty()) schema = "public";
  std::vector<std::string> params = {schema, name};
  KELVRA_ASSIGN_OR_RETURN(
      RowSet rs,
      pool.Query(ctx,
                 "SELECT a.attname, format_type(a.atttypid, a.atttypmod) FROM pg_catalog.pg_attribute a "
                 "WHERE a.attrelid = to_regclass(quote_ident($1)||'.'||quote_ident($2)) "
                 "AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
                 params));
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& row : rs.rows) {
    if (row.size() < 2) continue;
    out.emplace_back(cellText(row[0]), cellText(row[1]));
  }
  return out;
}

Result<std::string> PostgresDriver::TableDDL(Context& ctx, Pool& pool, const ConnReq& req) const {
  KELVRA_ASSIGN_OR_RETURN(std::vector<ColumnInfo> cols, ListColumns(ctx, pool, req.Database, req.Table));
  if (!cols.empty()) {
    KELVRA_ASSIGN_OR_RETURN(auto types, pgColumnTypes(ctx, pool, req.Table));
    for (auto& c : cols) {
      for (const auto& [n, t] : types) {
        if (n == c.Name) {
          c.Type = t;
          break;
        }
      }
    }
  }
  return buildDDLFromColumns(settings().quoting, req.Table, cols);
}

Result<std::vector<ObjectHit>> PostgresDriver::SearchObjects(Context& ctx, Pool& pool, const ConnReq& req) const {
  std::vector<std::string> params = {likePattern(req.Keyword)};
  return scanObjectHits(ctx, pool,
                        "SELECT table_schema, table_name, table_type FROM information_schema.tables\n\t\t\t"
                        "WHERE table_schema NOT IN ('pg_catalog','information_schema') AND table_name LIKE $1 "
                        "LIMIT 50",
                        params, false);
}

}  // namespace kelvra::db
