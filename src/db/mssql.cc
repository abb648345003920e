#include "db/mssql.h"

#include <stdlib.h>
#include <sybdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "core/fd.h"
#include "core/format.h"
#include "core/mutex.h"
#include "core/strings.h"
#include "db/driver_internal.h"
#include "db/pool.h"
#include "db/postgres.h"
#include "db/tls.h"
#include "db/wall_time.h"

namespace kelvra::db {

namespace {

// Types the library reports that its header does not name.
constexpr int kXml = 241;
constexpr int kWideVarChar = 231;
constexpr int kWideChar = 239;
constexpr int kBigVarChar = 167;
constexpr int kBigChar = 175;
constexpr int kBigVarBinary = 165;
constexpr int kBigBinary = 173;

// Errors of the server at this severity and above fail the statement; lower
// ones are informational ("Changed database context to ...").
constexpr int kErrorSeverity = 11;

// The connection timeout, in seconds.
constexpr int kLoginSeconds = 5;

// The library waits this long for data before it asks the error handler
// whether to go on, so a cancelled statement is stopped within this time.
constexpr int kCancelPollSeconds = 1;

// What the library's handlers report about one connection. The handlers run
// on the thread that called into the library, except `cancel`, which the
// context's callback sets from any thread.
struct TdsState {
  std::atomic<bool> cancel{false};
  bool in_login = false;
  std::chrono::steady_clock::time_point login_deadline;
  bool attention_sent = false;  // the library was told to send an ATTENTION
  std::string server_error;  // the first server message of error severity
  std::string lib_error;     // the first error of the library itself

  void Reset() {
    attention_sent = false;
    server_error.clear();
    lib_error.clear();
  }
  bool Failed() const { return !server_error.empty() || !lib_error.empty(); }
  std::string Message(std::string_view fallback) const {
    if (!server_error.empty()) return "mssql: " + server_error;
    if (!lib_error.empty()) return lib_error;
    return std::string(fallback);
  }
};

// The login in progress on this thread: during dbopen the connection has no
// user data yet, and the handlers find the state here.
thread_local TdsState* tl_login = nullptr;

TdsState* stateOf(DBPROCESS* proc) {
  if (proc != nullptr) {
    if (auto* st = reinterpret_cast<TdsState*>(dbgetuserdata(proc))) return st;
  }
  return tl_login;
}

int onError(DBPROCESS* proc, int severity, int dberr, int oserr, char* dberrstr, char* oserrstr) {
  TdsState* st = stateOf(proc);
  if (dberr == SYBETIME) {
    // A login ends at its deadline or once cancelled. A running statement waits on unless its
    // request was cancelled: then the library sends an ATTENTION and waits
    // for the server to acknowledge it; a server that does not within one
    // more period loses the connection.
    if (st == nullptr) return INT_CANCEL;
    if (st->in_login) {
      bool over = st->cancel.load(std::memory_order_acquire) || std::chrono::steady_clock::now() >= st->login_deadline;
      return over ? INT_CANCEL : INT_CONTINUE;
    }
    if (!st->cancel.load(std::memory_order_acquire)) return INT_CONTINUE;
    if (st->attention_sent) return INT_CANCEL;
    st->attention_sent = true;
    return INT_TIMEOUT;
  }
  if (st != nullptr && st->lib_error.empty()) {
    std::string msg = dberrstr != nullptr ? dberrstr : "SQL Server error";
    if (oserr != DBNOERR && oserrstr != nullptr && *oserrstr != '\0') msg += Fmt(" (%s)", {oserrstr});
    st->lib_error = msg;
  }
  return INT_CANCEL;
}

int onMessage(DBPROCESS* proc, DBINT msgno, int msgstate, int severity, char* msgtext, char* srvname, char* procname,
              int line) {
  TdsState* st = stateOf(proc);
  if (st != nullptr && severity >= kErrorSeverity && st->server_error.empty() && msgtext != nullptr) {
    st->server_error = msgtext;
  }
  return 0;
}

struct LoginFree {
  void operator()(LOGINREC* l) const { dbloginfree(l); }
};
struct ProcClose {
  void operator()(DBPROCESS* p) const { dbclose(p); }
};
using ProcPtr = std::unique_ptr<DBPROCESS, ProcClose>;

bool hasControl(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

// The library's process-wide state: set up on first use, the configuration
// file rewritten (temporary file, then rename) whenever a new section is
// added, so a login on another thread reads either the old or the new file.
class FreeTdsHome {
 public:
  // The configuration file goes into a new directory under `temp_dir`.
  explicit FreeTdsHome(std::string temp_dir) : temp_dir_(std::move(temp_dir)) {}
  ~FreeTdsHome() {
    MutexLock l(&mu_);
    if (!ready_) return;
    dbexit();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FreeTdsHome(const FreeTdsHome&) = delete;
  FreeTdsHome& operator=(const FreeTdsHome&) = delete;

  // Makes sure the library is set up and the file holds `section`.
  Status Ensure(const FreeTdsSection& section) {
    MutexLock l(&mu_);
    KELVRA_RETURN_IF_ERROR(setUpLocked());
    if (sections_.count(section.name) != 0) return Status();
    sections_[section.name] = section.text;
    return writeLocked();
  }

 private:
  Status setUpLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (ready_) return Status();
    std::string tmpl = temp_dir_ + "/kelvra-tds-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return Status::Internal(Fmt("SQL Server 驱动初始化失败: %s", {std::strerror(errno)}));
    }
    dir_ = tmpl;
    path_ = dir_ + "/freetds.conf";
    if (dbinit() == FAIL) return Status::Internal("SQL Server 驱动初始化失败");
    dberrhandle(onError);
    dbmsghandle(onMessage);
    // The login time is also the library's TCP connect timeout (the handler
    // is not asked while connecting), so it is the whole connection timeout;
    // a cancelled login ends when it expires.
    dbsetlogintime(kLoginSeconds);
    dbsettime(kCancelPollSeconds);
    ready_ = true;
    KELVRA_RETURN_IF_ERROR(writeLocked());
    dbsetifile(path_.data());
    return Status();
  }

  Status writeLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    std::string text = "[global]\n\ttds version = 7.4\n\tclient charset = UTF-8\n";
    for (const auto& [name, body] : sections_) text += body;
    std::string tmp = path_ + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return Status::Internal(Fmt("SQL Server 驱动配置写入失败: %s", {std::strerror(errno)}));
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path_.c_str()) != 0) {
      return Status::Internal(Fmt("SQL Server 驱动配置写入失败: %s", {std::strerror(errno)}));
    }
    return Status();
  }

  const std::string temp_dir_;
  Mutex mu_;
  bool ready_ GUARDED_BY(mu_) = false;
  std::string dir_ GUARDED_BY(mu_);
  std::string path_ GUARDED_BY(mu_);
  std::map<std::string, std::string> sections_ GUARDED_BY(mu_);
};

namespace {

// What a connection needs to log in, shared by the pool's connections.
struct Prepared {
  MSSQLSettings settings;
  FreeTdsSection section;  // the configuration section naming the server
  std::shared_ptr<FreeTdsHome> home;
};

enum class ColKind : uint8_t { kInt1, kInt2, kInt4, kInt8, kBit, kReal, kFloat, kText, kBytes, kTime, kDecimal, kOther };

ColKind kindOf(int t) {
  switch (t) {
    case SYBINT1: return ColKind::kInt1;
    case SYBINT2: return ColKind::kInt2;
    case SYBINT4: return ColKind::kInt4;
    case SYBINT8: return ColKind::kInt8;
    case SYBBIT:
    case SYBBITN: return ColKind::kBit;
    case SYBREAL: return ColKind::kReal;
    case SYBFLT8: return ColKind::kFloat;
    case SYBCHAR:
    case SYBVARCHAR:
    case SYBTEXT:
    case SYBNTEXT:
    case SYBNVARCHAR:
    case kWideVarChar:
    case kWideChar:
    case kBigVarChar:
    case kBigChar:
    case kXml: return ColKind::kText;
    case SYBBINARY:
    case SYBVARBINARY:
    case SYBIMAGE:
    case kBigVarBinary:
    case kBigBinary: return ColKind::kBytes;
    case SYBDATETIME:
    case SYBDATETIME4:
    case SYBDATETIMN:
    case SYBMSDATE:
    case SYBMSTIME:
    case SYBMSDATETIME2:
    case SYBMSDATETIMEOFFSET: return ColKind::kTime;
    case SYBDECIMAL:
    case SYBNUMERIC:
    case SYBMONEY:
    case SYBMONEY4:
    case SYBMONEYN: return ColKind::kDecimal;
    default: return ColKind::kOther;
  }
}

template <typename T>
T load(const BYTE* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The value as the library converts it to text, trailing blanks removed.
bool asText(DBPROCESS* proc, int type, const BYTE* p, DBINT len, std::string* scratch) {
  scratch->assign(static_cast<size_t>(len) * 4 + 64, '\0');
  DBINT n = dbconvert(proc, type, p, len, SYBCHAR, reinterpret_cast<BYTE*>(scratch->data()),
                      static_cast<DBINT>(scratch->size()));
  if (n < 0) return false;
  scratch->resize(static_cast<size_t>(n));
  while (!scratch->empty() && (scratch->back() == ' ' || scratch->back() == '\0')) scratch->pop_back();
  return true;
}

// Date-time values without a zone are delivered as UTC; a datetimeoffset
// keeps its offset.
bool asTime(DBPROCESS* proc, int type, const BYTE* p, TimeCell* out) {
  DBDATEREC2 d{};
  if (dbanydatecrack(proc, &d, type, p) == FAIL) return false;
  int y = d.dateyear, mo = d.datemonth + 1, day = d.datedmonth;
  if (type == SYBMSTIME) {
    y = 1;
    mo = 1;
    day = 1;
  }
  int64_t t = unixFromUTCWall(y, mo, day, d.datehour, d.dateminute, d.datesecond);
  *out = TimeCell{t, d.datensecond, 0, true};
  if (type == SYBMSDATETIMEOFFSET) {
    // The fields are the local wall time of the value's own offset.
    int32_t offset = d.datetzone * 60;
    *out = TimeCell{t - offset, d.datensecond, offset, false};
  }
  return true;
}

void decode(DBPROCESS* proc, int type, ColKind k, const BYTE* p, DBINT len, std::string* scratch, Cell* c) {
  *c = Cell{};
  if (p == nullptr) return;  // NULL
  switch (k) {
    case ColKind::kInt1:
      c->kind = Cell::Kind::kInt;
      c->i = load<uint8_t>(p);
      return;
    case ColKind::kInt2:
      c->kind = Cell::Kind::kInt;
      c->i = load<int16_t>(p);
      return;
    case ColKind::kInt4:
      c->kind = Cell::Kind::kInt;
      c->i = load<int32_t>(p);
      return;
    case ColKind::kInt8:
      c->kind = Cell::Kind::kInt;
      c->i = load<int64_t>(p);
      return;
    case ColKind::kBit:
      c->kind = Cell::Kind::kBool;
      c->b = p[0] != 0;
      return;
    case ColKind::kReal:
      c->kind = Cell::Kind::kDouble;
      c->d = load<float>(p);
      return;
    case ColKind::kFloat:
      c->kind = Cell::Kind::kDouble;
      c->d = load<double>(p);
      return;
    case ColKind::kText:
      c->kind = Cell::Kind::kText;
      c->s = std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
      return;
    case ColKind::kBytes:
      c->kind = Cell::Kind::kBytes;
      c->s = std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
      return;
    case ColKind::kTime:
      if (asTime(proc, type, p, &c->t)) {
        c->kind = Cell::Kind::kTime;
        return;
      }
      break;
    case ColKind::kDecimal:
      if (asText(proc, type, p, len, scratch)) {
        c->kind = Cell::Kind::kDecimal;
        c->s = *scratch;
        return;
      }
      break;
    case ColKind::kOther:
      break;
  }
  if (asText(proc, type, p, len, scratch)) {
    c->kind = Cell::Kind::kText;
  } else {
    c->kind = Cell::Kind::kBytes;
    scratch->assign(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
  }
  c->s = *scratch;
}

// Marks the thread's login for the handlers for as long as it lives.
class LoginScope {
 public:
  explicit LoginScope(TdsState* st) : st_(st) {
    st_->in_login = true;
    tl_login = st_;
  }
  ~LoginScope() {
    st_->in_login = false;
    tl_login = nullptr;
  }
  LoginScope(const LoginScope&) = delete;
  LoginScope& operator=(const LoginScope&) = delete;

 private:
  TdsState* st_;
};

Result<ProcPtr> logIn(Context& ctx, const Prepared& p, TdsState* st) {
  if (ctx.Done()) return ctx.Err();
  std::unique_ptr<LOGINREC, LoginFree> login(dblogin());
  if (!login) return Status::Internal("SQL Server: out of memory");
  const MSSQLSettings& s = p.settings;
  DBSETLUSER(login.get(), s.user.c_str());
  DBSETLPWD(login.get(), s.password.c_str());
  DBSETLAPP(login.get(), "kelvra");
  DBSETLDBNAME(login.get(), s.database.c_str());
  DBSETLCHARSET(login.get(), "UTF-8");
  DBSETLVERSION(login.get(), DBVERSION_74);
  st->Reset();
  st->cancel.store(false);
  // Slightly early, so that the library's first timeout tick ends the login.
  st->login_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s.connection_timeout) -
                       std::chrono::milliseconds(500);
  DBPROCESS* proc = nullptr;
  {
    CancelHandle stop = ctx.OnCancel([st] { st->cancel.store(true, std::memory_order_release); });
    LoginScope scope(st);
    proc = dbopen(login.get(), p.section.name.c_str());
  }
  if (proc == nullptr) {
    if (ctx.Done()) return ctx.Err();
    return Status::Unavailable(st->Message("SQL Server 登录失败"));
  }
  dbsetuserdata(proc, reinterpret_cast<BYTE*>(st));
  ProcPtr out(proc);
  if (ctx.Done()) return ctx.Err();
  return out;
}

class MSSQLConnection : public ClientConnection {
 public:
  MSSQLConnection(std::shared_ptr<const Prepared> p, std::unique_ptr<TdsState> st, ProcPtr proc)
      : p_(std::move(p)), st_(std::move(st)), proc_(std::move(proc)) {}
  ~MSSQLConnection() override { FinishTail(); }

  Status Ping(Context& ctx) override { return Run(ctx, "SELECT 1", {}, nullptr).status(); }

  // SQL Server has no read-only transaction: the statement runs inside one
  // that is always rolled back, so nothing it writes lasts. A transaction of
  // the session's own would be rolled back with it, so it is refused.
  Result<StatementOutcome> RunReadOnly(Context& ctx, std::string_view sql, RowSink* sink) override {
    FirstIntSink open;
    KELVRA_RETURN_IF_ERROR(Run(ctx, "SELECT @@TRANCOUNT", {}, &open).status());
    if (open.value != 0) return Status::InvalidArgument(std::string(kOpenTransactionText));
    return readOnlyRun(ctx, *this, "BEGIN TRANSACTION", "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION",
                       [&] { return Run(ctx, sql, {}, sink); }, healthyFlag());
  }

  Result<StatementOutcome> Run(Context& ctx, std::string_view sql, std::span<const std::string> params,
                               RowSink* sink) override {
    if (ctx.Done()) return ctx.Err();
    std::string text;
    if (params.empty()) {
      // The library takes the text as a C string: a NUL would cut it short.
      if (sql.find('\0') != std::string_view::npos) return Status::InvalidArgument("mssql: 语句中含有 NUL 字符");
      text = std::string(sql);
    } else {
      KELVRA_ASSIGN_OR_RETURN(text, mssqlParamBatch(sql, std::vector<std::string>(params.begin(), params.end())));
    }
    return guarded(ctx, [&](StatementStopper& stopper) {
      st_->Reset();
      st_->cancel.store(false);
      Result<StatementOutcome> out = runText(ctx, text, sink, stopper);
      // The statement was stopped part-way: the connection is not reused.
      if (st_->cancel.load() || dbdead(proc_.get())) retire();
      return out;
    });
  }

 protected:
  // The library sends an ATTENTION once told to (at its next one-second
  // look); the socket is shut should the server not end the batch in time.
  Stop stopFor() override {
    return Stop{[st = st_.get()](std::chrono::steady_clock::time_point) {
                  st->cancel.store(true, std::memory_order_release);
                  return true;
                },
                socketCut(dbiordesc(proc_.get()))};
  }
  // A pooled connection that is broken or that the server has ended is
  // replaced before use.
  bool ended() override { return !proc_ || dbdead(proc_.get()) || IdleSocketEnded(dbiordesc(proc_.get())); }
  Status reconnect(Context& ctx) override {
    proc_.reset();
    KELVRA_ASSIGN_OR_RETURN(ProcPtr fresh, logIn(ctx, *p_, st_.get()));
    proc_ = std::move(fresh);
    return Status();
  }
  bool usable() const override { return proc_ && !dbdead(proc_.get()); }

 private:
  Result<StatementOutcome> runText(Context& ctx, const std::string& text, RowSink* sink, StatementStopper& stopper) {
    DBPROCESS* proc = proc_.get();
    dbfreebuf(proc);
    if (dbcmd(proc, text.c_str()) == FAIL || dbsqlexec(proc) == FAIL) {
      Status st = Status::InvalidArgument(st_->Message("mssql: 语句执行失败"));
      drain(proc);
      return st;
    }
    StatementOutcome out;
    Status first_error;
    bool delivered = false;
    RETCODE rc;
    while ((rc = dbresults(proc)) != NO_MORE_RESULTS) {
      if (rc == FAIL) {
        // A failed statement: what is left of the batch is cancelled, so the
        // connection is back in step for its next use.
        if (first_error.ok()) first_error = Status::InvalidArgument(st_->Message("mssql: 语句执行失败"));
        drain(proc);
        break;
      }
      int n = dbnumcols(proc);
      if (n > 0 && !delivered) {
        delivered = true;
        out.has_rows = true;
        bool cancelled = false;
        Status s = stream(ctx, proc, n, sink, stopper, &cancelled);
        if (!s.ok() && first_error.ok()) first_error = s;
        // A reader that stopped early has all it wanted, even when the
        // server did not acknowledge the cancel and the socket was shut.
        if (cancelled && s.ok()) return out;
        if (cancelled) break;
        continue;
      }
      while (true) {
        STATUS r = dbnextrow(proc);
        if (r == NO_MORE_ROWS || r == FAIL) break;
      }
      if (n == 0 && DBCOUNT(proc) >= 0) out.affected_rows = DBCOUNT(proc);
    }
    if (first_error.ok() && st_->Failed()) first_error = Status::InvalidArgument(st_->Message(""));
    if (!first_error.ok()) return first_error;
    return out;
  }

  // Reads the current result set into the sink. A sink that stops or fails,
  // or a cancelled context, cancels the rest of the batch (*cancelled).
  Status stream(Context& ctx, DBPROCESS* proc, int n, RowSink* sink, StatementStopper& stopper, bool* cancelled) {
    std::vector<std::string> names;
    std::vector<int> types;
    std::vector<ColKind> kinds;
    names.reserve(n);
    for (int i = 1; i <= n; ++i) {
      const char* name = dbcolname(proc, i);
      names.emplace_back(name != nullptr ? name : "");
      types.push_back(dbcoltype(proc, i));
      kinds.push_back(kindOf(types.back()));
    }
    // The ATTENTION that cancels the rest waits for the server's
    // acknowledgement: a server that gives none has its socket shut.
    auto stop = [&](Status s) {
      stopper.Stop(/*ask=*/false);
      drain(proc);
      *cancelled = true;
      return s;
    };
    if (sink != nullptr) {
      Status s = sink->Columns(names);
      if (!s.ok()) return stop(s);
    }
    std::vector<Cell> cells(n);
    std::vector<std::string> scratch(n);
    for (;;) {
      if (ctx.Done()) return stop(ctx.Err());
      STATUS r = dbnextrow(proc);
      if (r == NO_MORE_ROWS) return Status();
      if (r == FAIL) {
        Status s = ctx.Done() ? ctx.Err() : Status::InvalidArgument(st_->Message("mssql: 读取结果失败"));
        return stop(s);
      }
      if (r != REG_ROW || sink == nullptr) continue;
      RowSink::Next next = sink->NextRow();
      if (next == RowSink::Next::kStop) {
        // The reader has its rows: the ATTENTION that cancels the rest is
        // sent and waited for off the request's path.
        deferRest([this, proc] {
          drain(proc);
          if (dbdead(proc)) retire();
        }, /*ask=*/false);
        *cancelled = true;
        return Status();
      }
      if (next == RowSink::Next::kSkip) continue;
      for (int i = 0; i < n; ++i) {
        decode(proc, types[i], kinds[i], dbdata(proc, i + 1), dbdatlen(proc, i + 1), &scratch[i], &cells[i]);
      }
      Status s = sink->Row(cells);
      if (!s.ok()) return stop(s);
    }
  }

  // Cancels what is left of the current batch (an ATTENTION), so the
  // connection stays in step.
  void drain(DBPROCESS* proc) {
    if (dbdead(proc)) return;
    dbcancel(proc);
  }

  std::shared_ptr<const Prepared> p_;
  std::unique_ptr<TdsState> st_;  // outlives proc_: the handlers may read it until the close
  ProcPtr proc_;
};

class MSSQLConnector : public SqlConnector {
 public:
  explicit MSSQLConnector(std::shared_ptr<const Prepared> p) : p_(std::move(p)) {}
  Result<std::unique_ptr<SqlConnection>> Connect(Context& ctx) override {
    KELVRA_RETURN_IF_ERROR(p_->home->Ensure(p_->section));
    auto st = std::make_unique<TdsState>();
    KELVRA_ASSIGN_OR_RETURN(ProcPtr proc, logIn(ctx, *p_, st.get()));
    return std::unique_ptr<SqlConnection>(std::make_unique<MSSQLConnection>(p_, std::move(st), std::move(proc)));
  }

 private:
  std::shared_ptr<const Prepared> p_;
};

}  // namespace

Result<MSSQLSettings> mssqlSettingsFrom(const ConnReq& req) {
  MSSQLSettings s;
  s.user = req.User.empty() ? "sa" : req.User;
  s.password = req.Password;
  s.host = req.Host.empty() ? "127.0.0.1" : req.Host;
  s.port = req.Port == 0 ? 1433 : req.Port;
  s.connection_timeout = kLoginSeconds;
  s.database = req.Database.empty() ? "master" : req.Database;
  const std::string mode = EffectiveSSLMode(req);
  const std::string ca(TrimSpace(req.SSLCA));
  if (mode == "disable") {
    s.encrypt = "disable";
    return s;
  }
  s.encrypt = "true";
  if (mode == "skip-verify") {
    s.trust_server_certificate = "true";
    s.certificate = ca;
    return s;
  }
  if (mode == "verify-ca" && ca.empty()) return Status::InvalidArgument("verify-ca 模式需要填写 CA 证书路径");
  s.trust_server_certificate = "false";
  s.certificate = ca;
  s.hostname_in_certificate = s.host;
  return s;
}

Result<std::string> mssqlDSN(const ConnReq& req) {
  KELVRA_ASSIGN_OR_RETURN(MSSQLSettings s, mssqlSettingsFrom(req));
  // Keys in byte order; values as query components.
  std::vector<std::pair<std::string, std::string>> q;
  if (!s.trust_server_certificate.empty()) q.emplace_back("TrustServerCertificate", s.trust_server_certificate);
  if (!s.certificate.empty()) q.emplace_back("certificate", s.certificate);
  q.emplace_back("connection timeout", std::to_string(s.connection_timeout));
  q.emplace_back("database", s.database);
  q.emplace_back("encrypt", s.encrypt);
  if (!s.hostname_in_certificate.empty()) q.emplace_back("hostnameincertificate", s.hostname_in_certificate);
  // The user information keeps the sub-delimiters the URL syntax allows there,
  // and escapes ":" (it separates the password), "@", "/" and "?".
  constexpr std::string_view kUserInfo = "$&+,;=";
  std::string url = "sqlserver://" + percentEncode(s.user, kUserInfo) + ":" + percentEncode(s.password, kUserInfo) +
                    "@" + s.host + ":" + std::to_string(s.port);
  char sep = '?';
  for (const auto& [k, v] : q) {
    url.push_back(sep);
    url += percentEncode(k, "", true) + "=" + percentEncode(v, "", true);
    sep = '&';
  }
  return url;
}

Result<FreeTdsSection> freetdsSectionFor(const MSSQLSettings& s) {
  if (hasControl(s.host) || hasControl(s.certificate)) {
    return Status::InvalidArgument("SQL Server 连接参数中不能含有换行等控制字符");
  }
  std::string body;
  body += "\thost = " + s.host + "\n";
  body += "\tport = " + std::to_string(s.port) + "\n";
  body += "\ttds version = 7.4\n";
  body += "\tclient charset = UTF-8\n";
  body += "\ttext size = 2147483647\n";
  body += "\tconnect timeout = " + std::to_string(s.connection_timeout) + "\n";
  if (s.encrypt == "disable") {
    body += "\tencryption = off\n";
  } else {
    body += "\tencryption = require\n";
    if (s.trust_server_certificate == "true") {
      // Any server certificate is accepted: the library checks only with a CA file.
      body += "\tcheck certificate hostname = no\n";
    } else {
      body += "\tca file = " + (s.certificate.empty() ? std::string("system") : s.certificate) + "\n";
      body += std::string("\tcheck certificate hostname = ") + (s.hostname_in_certificate.empty() ? "no" : "yes") +
              "\n";
    }
  }
  char name[32];
  std::snprintf(name, sizeof name, "kelvra-%016llx", static_cast<unsigned long long>(fnv1a(body)));
  return FreeTdsSection{name, "[" + std::string(name) + "]\n" + body};
}

Result<std::string> mssqlParamBatch(std::string_view sql, const std::vector<std::string>& params) {
  auto literal = [](std::string_view v) -> Result<std::string> {
    if (v.find('\0') != std::string_view::npos) return Status::InvalidArgument("mssql: 参数中含有 NUL 字符");
    return "N'" + ReplaceAll(v, "'", "''") + "'";
  };
  KELVRA_ASSIGN_OR_RETURN(std::string text, literal(sql));
  std::string decl, values;
  for (size_t i = 0; i < params.size(); ++i) {
    std::string name = "@p" + std::to_string(i + 1);
    if (i > 0) decl += ", ";
    decl += name + " nvarchar(max)";
    KELVRA_ASSIGN_OR_RETURN(std::string v, literal(params[i]));
    values += ", " + name + " = " + v;
  }
  return "EXEC sp_executesql " + text + ", N'" + decl + "'" + values;
}

MSSQLDriver::MSSQLDriver(std::string temp_dir) : home_(std::make_shared<FreeTdsHome>(std::move(temp_dir))) {}
MSSQLDriver::~MSSQLDriver() = default;

Result<std::unique_ptr<SqlConnector>> MSSQLDriver::Opener(const ConnReq& req) const {
  KELVRA_ASSIGN_OR_RETURN(MSSQLSettings s, mssqlSettingsFrom(req));
  KELVRA_ASSIGN_OR_RETURN(FreeTdsSection section, freetdsSectionFor(s));
  auto p = std::make_shared<Prepared>();
  p->settings = std::move(s);
  p->section = std::move(section);
  p->home = home_;
  return std::unique_ptr<SqlConnector>(std::make_unique<MSSQLConnector>(std::move(p)));
}

Result<std::vector<std::string>> listDatabasesMSSQL(Context& ctx, Pool& pool) {
  return firstColumn(ctx, pool,
                     "SELECT name FROM sys.databases WHERE name NOT IN ('master','tempdb','model','msdb') ORDER BY "
                     "name");
}

Result<std::vector<std::string>> listTablesMSSQL(Context& ctx, Pool& pool) {
  return firstColumn(ctx, pool,
                     "\n\t\tSELECT TABLE_SCHEMA + '.' + TABLE_NAME\n\t\tFROM INFORMATION_SCHEMA.TABLES\n\t\tWHERE "
                     "TABLE_TYPE = 'BASE TABLE'\n\t\tORDER BY 1");
}

Result<std::vector<ColumnInfo>> listColumnsMSSQL(Context& ctx, Pool& pool, const std::string& table) {
  auto [schema, name] = splitSchemaTable(table);
  if (schema.empty()) schema = "dbo";
  std::vector<std::string> params = {schema, name};
  KELVRA_ASSIGN_OR_RETURN(
      RowSet rs,
      pool.Query(ctx,
                 "\n\t\tSELECT c.COLUMN_NAME, c.DATA_TYPE,\n\t\t\tISNULL(CAST(c.CHARACTER_MAXIMUM_LENGTH AS varchar), "
                 "''),\n\t\t\tc.IS_NULLABLE, c.COLUMN_DEFAULT,\n\t\t\tCASE WHEN pk.name IS NOT NULL THEN 'PRI' ELSE '' "
                 "END\n\t\tFROM INFORMATION_SCHEMA.COLUMNS c\n\t\tLEFT JOIN sys.tables t ON t.name = c.TABLE_NAME AND "
                 "SCHEMA_NAME(t.schema_id) = c.TABLE_SCHEMA\n\t\tLEFT JOIN sys.indexes i ON i.object_id = t.object_id "
                 "AND i.is_primary_key = 1\n\t\tLEFT JOIN sys.index_columns ic ON ic.object_id = i.object_id AND "
                 "ic.index_id = i.index_id\n\t\tLEFT JOIN sys.columns pk ON pk.object_id = ic.object_id AND "
                 "pk.column_id = ic.column_id AND pk.name = c.COLUMN_NAME\n\t\tWHERE c.TABLE_SCHEMA = @p1 AND "
                 "c.TABLE_NAME = @p2\n\t\tORDER BY c.ORDINAL_POSITION",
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
    if (!len.empty() && len != "-1") c.Type += "(" + len + ")";
    c.Nullable = cellText(row[3]) == "YES";
    if (!row[4].is_null()) c.Default = Value(cellText(row[4]));
    c.Key = cellText(row[5]) == "PRI" ? "PRI" : "";
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<std::string>> MSSQLDriver::ListDatabases(Context& ctx, Pool& pool) const {
  return listDatabasesMSSQL(ctx, pool);
}

Result<std::vector<std::string>> MSSQLDriver::ListTables(Context& ctx, Pool& pool, const std::string&) const {
  return listTablesMSSQL(ctx, pool);
}

Result<std::vector<ColumnInfo>> MSSQLDriver::ListColumns(Context& ctx, Pool& pool, const std::string&,
                                                         const std::string& table) const {
  return listColumnsMSSQL(ctx, pool, table);
}

const FamilySettings& MSSQLDriver::settings() const {
  static const FamilySettings kSettings{
      .quoting = IdentQuoting::kBracket,
      .literals = LiteralStyle::kSQLServer,
      .list_databases_bare = false,
      .list_databases_from = "master",
      .default_port = 1433,
      .plan_prefix = "EXPLAIN ",
      .dotted_table = DottedTable::kDatabaseWhenBlank,
      .session_keeps_database = false,
  };
  return kSettings;
}

ExplainResult MSSQLDriver::Explain(Context& ctx, Pool& pool, std::string_view stmt) const {
  auto lease = pool.Acquire(ctx);
  if (!lease.ok()) return explainFailure(lease.status());
  SqlConnection& conn = *lease.value();
  auto on = conn.Run(ctx, "SET SHOWPLAN_XML ON", {}, nullptr);
  if (!on.ok()) return explainFailure(on.status());
  ExplainResult r;
  TextSink sink(&r.Text, "");
  auto plan = conn.Run(ctx, stmt, {}, &sink);
  if (!plan.ok()) r = explainFailure(plan.status());
  auto background = Context::Background();
  auto off = conn.Run(*background, "SET SHOWPLAN_XML OFF", {}, nullptr);
  if (!off.ok()) lease.value().Retire();
  return r;
}

Result<std::vector<ObjectHit>> MSSQLDriver::SearchObjects(Context& ctx, Pool& pool, const ConnReq& req) const {
  std::vector<std::string> params = {likePattern(req.Keyword)};
  return scanObjectHits(ctx, pool,
                        "SELECT TOP 50 TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES\n\t\t\t"
                        "WHERE TABLE_NAME LIKE @p1",
                        params, false);
}

}  // namespace kelvra::db
