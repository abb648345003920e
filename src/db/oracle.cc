#include "db/oracle.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <thread>
#include <deque>

#include "core/format.h"
#include "core/mutex.h"
#include "core/strings.h"
#include "db/driver_internal.h"
#include "db/oci_loader.h"
#include "db/pool.h"
#include "db/postgres.h"
#include "db/tls.h"
#include "db/tls_relay.h"
#include "db/wall_time.h"

namespace kelvra::db {

namespace {

constexpr int kConnectTimeoutSec = 5;

// Column buffers: text of a value (bytes in the database character set,
// up to four bytes each in UTF-8), and long values up to what a fetch length
// can report.
constexpr size_t kMinTextBuffer = 128;
constexpr size_t kLongBuffer = 65535;

// The session's formats for the values that are read as text.
constexpr const char* kSessionSetup =
    "ALTER SESSION SET NLS_DATE_FORMAT = 'YYYY-MM-DD HH24:MI:SS' "
    "NLS_TIMESTAMP_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF9' "
    "NLS_TIMESTAMP_TZ_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF9 TZH:TZM' "
    "NLS_NUMERIC_CHARACTERS = '.,'";

using oci::sword;
using oci::ub2;
using oci::ub4;

bool ok(sword rc) { return rc == oci::kSuccess || rc == oci::kSuccessWithInfo; }

std::string errorText(const oci::Api* api, void* err, sword rc) {
  if (rc == oci::kInvalidHandle) return "ORA: invalid handle";
  char buf[3072] = {0};
  oci::sb4 code = 0;
  if (api->ErrorGet(err, 1, nullptr, &code, reinterpret_cast<oci::text*>(buf), sizeof buf, oci::kHtypeError) !=
      oci::kSuccess) {
    return Fmt("ORA: call failed (%d)", {static_cast<int64_t>(rc)});
  }
  std::string msg(buf);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg;
}

// The handles of one session. The environment owns every other handle.
struct Handles {
  const oci::Api* api = nullptr;
  void* env = nullptr;
  void* err = nullptr;
  void* break_err = nullptr;  // used only by the cancelling thread
  void* srv = nullptr;
  void* svc = nullptr;
  void* sess = nullptr;
  bool attached = false;
  bool session = false;

  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    if (api == nullptr || env == nullptr) return;
    if (session) api->SessionEnd(svc, err, sess, oci::kDefault);
    if (attached) api->ServerDetach(srv, err, oci::kDefault);
    api->HandleFree(env, oci::kHtypeEnv);
  }
};

struct Prepared {
  std::shared_ptr<oci::Loader> loader;  // keeps the library loaded
  const oci::Api* api = nullptr;
  OracleSettings settings;
  std::shared_ptr<const TlsConfig> tls;  // null for "disable"
  std::weak_ptr<OracleDriver::Graveyard> graveyard;  // the driver's
};

Result<std::unique_ptr<Handles>> logIn(Context& ctx, const Prepared& p, const std::string& descriptor) {
  if (ctx.Done()) return ctx.Err();
  const oci::Api* api = p.api;
  auto h = std::make_unique<Handles>();
  h->api = api;
  if (!ok(api->EnvNlsCreate(&h->env, oci::kThreaded, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                            oci::kCharsetUtf8, oci::kCharsetUtf8)) ||
      h->env == nullptr) {
    h->env = nullptr;
    return Status::Internal("Oracle: 无法创建客户端环境");
  }
  if (!ok(api->HandleAlloc(h->env, &h->err, oci::kHtypeError, 0, nullptr)) ||
      !ok(api->HandleAlloc(h->env, &h->break_err, oci::kHtypeError, 0, nullptr)) ||
      !ok(api->HandleAlloc(h->env, &h->srv, oci::kHtypeServer, 0, nullptr)) ||
      !ok(api->HandleAlloc(h->env, &h->svc, oci::kHtypeSvcCtx, 0, nullptr)) ||
      !ok(api->HandleAlloc(h->env, &h->sess, oci::kHtypeSession, 0, nullptr))) {
    return Status::Internal("Oracle: 无法分配客户端句柄");
  }
  const std::string& d = descriptor;
  sword rc = api->ServerAttach(h->srv, h->err, reinterpret_cast<const oci::text*>(d.data()),
                               static_cast<oci::sb4>(d.size()), oci::kDefault);
  if (!ok(rc)) return Status::Unavailable(errorText(api, h->err, rc));
  h->attached = true;
  const OracleSettings& s = p.settings;
  api->AttrSet(h->svc, oci::kHtypeSvcCtx, h->srv, 0, oci::kAttrServer, h->err);
  api->AttrSet(h->sess, oci::kHtypeSession, const_cast<char*>(s.user.data()), static_cast<ub4>(s.user.size()),
               oci::kAttrUsername, h->err);
  api->AttrSet(h->sess, oci::kHtypeSession, const_cast<char*>(s.password.data()),
               static_cast<ub4>(s.password.size()), oci::kAttrPassword, h->err);
  rc = api->SessionBegin(h->svc, h->err, h->sess, oci::kCredRdbms, oci::kDefault);
  if (!ok(rc)) return Status::Unavailable(errorText(api, h->err, rc));
  h->session = true;
  api->AttrSet(h->svc, oci::kHtypeSvcCtx, h->sess, 0, oci::kAttrSession, h->err);
  if (ctx.Done()) return ctx.Err();
  return h;
}

enum class ColKind : uint8_t { kNumber, kDouble, kDate, kTimestamp, kTimestampTz, kBytes, kText };

struct Column {
  std::string name;
  ColKind kind = ColKind::kText;
  std::vector<char> buf;
  oci::sb2 ind = 0;
  ub2 len = 0;
  ub2 rcode = 0;
};

ColKind kindOf(ub2 t) {
  switch (t) {
    case oci::kSqltNum: return ColKind::kNumber;
    case oci::kSqltIBFloat:
    case oci::kSqltIBDouble: return ColKind::kDouble;
    case oci::kSqltDate: return ColKind::kDate;
    case oci::kSqltTimestamp:
    case oci::kSqltTimestampLtz: return ColKind::kTimestamp;
    case oci::kSqltTimestampTz: return ColKind::kTimestampTz;
    case oci::kSqltBin:
    case oci::kSqltLongBin:
    case oci::kSqltBlob: return ColKind::kBytes;
    default: return ColKind::kText;
  }
}

// "YYYY-MM-DD HH:MM:SS[.f][ ±HH:MM]" in the session's formats. Values without
// a zone are delivered as UTC.
bool parseTime(std::string_view s, bool with_zone, TimeCell* out) {
  WallFields f;
  size_t pos = ReadWallFields(s, true, &f);
  if (pos == 0) return false;
  int offset = 0;
  if (with_zone) {
    if (pos + 7 > s.size() || s[pos] != ' ' || (s[pos + 1] != '+' && s[pos + 1] != '-')) return false;
    int oh = 0, om = 0;
    if (!ReadFixedDigits(s, pos + 2, 2, &oh) || s[pos + 4] != ':' || !ReadFixedDigits(s, pos + 5, 2, &om)) {
      return false;
    }
    offset = (s[pos + 1] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 7;
  }
  if (pos != s.size()) return false;
  int64_t t = unixFromUTCWall(f.y, f.mo, f.d, f.h, f.mi, f.s) - offset;
  *out = TimeCell{t, f.nanos, offset, !with_zone};
  return true;
}

void decode(const Column& c, Cell* cell) {
  *cell = Cell{};
  if (c.ind == -1) return;
  const char* p = c.buf.data();
  if (c.kind == ColKind::kDouble) {
    cell->kind = Cell::Kind::kDouble;
    std::memcpy(&cell->d, p, sizeof(double));
    return;
  }
  if (c.kind == ColKind::kBytes) {
    cell->kind = Cell::Kind::kBytes;
    cell->s = std::string_view(p, c.len);
    return;
  }
  std::string_view s(p, strnlen(p, c.buf.size()));
  switch (c.kind) {
    case ColKind::kNumber: {
      auto r = std::from_chars(s.data(), s.data() + s.size(), cell->i);
      if (r.ec == std::errc() && r.ptr == s.data() + s.size()) {
        cell->kind = Cell::Kind::kInt;
        return;
      }
      bool integral = s.find_first_of(".eE") == std::string_view::npos;
      if (!integral) {
        auto d = std::from_chars(s.data(), s.data() + s.size(), cell->d);
        if (d.ec == std::errc() && d.ptr == s.data() + s.size()) {
          cell->kind = Cell::Kind::kDouble;
          return;
        }
      }
      cell->kind = Cell::Kind::kDecimal;  // an integer past 64 bits keeps its digits
      cell->s = s;
      return;
    }
    case ColKind::kDate:
    case ColKind::kTimestamp:
    case ColKind::kTimestampTz:
      if (parseTime(s, c.kind == ColKind::kTimestampTz, &cell->t)) {
        cell->kind = Cell::Kind::kTime;
        return;
      }
      break;
    default:
      break;
  }
  cell->kind = Cell::Kind::kText;
  cell->s = s;
}

// Runs the library calls of one connection on a thread of its own. A call
// that does not return in time (a server that answers neither the statement
// nor its break) is left behind: Cut makes the waiting caller return at
// once, and the thread finishes the call in its own time.
class CallThread {
 public:
  CallThread() : thread_([this](std::stop_token stop) { loop(stop); }) {}
  // Waits for a call in progress, then stops the thread.
  ~CallThread() {
    thread_.request_stop();
    {
      MutexLock lock(&mu_);
      cv_.SignalAll();
    }
  }
  CallThread(const CallThread&) = delete;
  CallThread& operator=(const CallThread&) = delete;

  // Runs `call` on the thread; true once it returned, false when Cut came
  // first. One caller at a time.
  bool Run(std::function<void()> call) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    job_ = std::move(call);
    cut_ = false;
    cv_.SignalAll();
    while ((job_ || running_) && !cut_) cv_.Wait(&mu_);
    return !cut_;
  }
  // From any thread: the waiting Run returns false at once.
  void Cut() LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    cut_ = true;
    cv_.SignalAll();
  }
  // Whether a call is still running (one left behind by a cut).
  bool Busy() const LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    return job_ != nullptr || running_;
  }
  // Waits until no call runs.
  void WaitIdle() LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    while (job_ != nullptr || running_) cv_.Wait(&mu_);
  }

 private:
  void loop(std::stop_token stop) LOCKS_EXCLUDED(mu_) {
    for (;;) {
      std::function<void()> job;
      {
        MutexLock lock(&mu_);
        while (!job_ && !stop.stop_requested()) cv_.Wait(&mu_);
        if (!job_) return;
        job = std::move(job_);
        job_ = nullptr;
        running_ = true;
      }
      job();
      // What the call holds goes first: once the caller sees the call
      // ended, this thread owns nothing of it (the last owner of the
      // connection never is this thread, which cannot join itself).
      job = nullptr;
      MutexLock lock(&mu_);
      running_ = false;
      cv_.SignalAll();
    }
  }

  mutable Mutex mu_;
  CondVar cv_;
  std::function<void()> job_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  bool cut_ GUARDED_BY(mu_) = false;
  std::jthread thread_;  // last: started once the fields above exist
};

// What the library calls of a connection use: the handles, the relay its
// session goes through and the thread the calls run on. Shared with a call
// in progress, which may outlive the connection (see Graveyard).
struct Live {
  std::shared_ptr<const Prepared> p;
  std::unique_ptr<TlsRelay> relay;  // outlives the session, which ends through it
  std::unique_ptr<Handles> h;
  bool broken = false;  // an error that ends the session was seen (call thread)
  CallThread calls;     // last: its thread is joined before the handles go
};

}  // namespace

// Keeps connections whose call was left running until the call ends, then
// closes them, on a thread of its own. Owned by the driver; its destructor
// waits for the calls still left.
class OracleDriver::Graveyard {
 public:
  Graveyard() : thread_([this](std::stop_token stop) { loop(stop); }) {}
  ~Graveyard() {
    thread_.request_stop();
    {
      MutexLock lock(&mu_);
      cv_.SignalAll();
    }
    thread_.join();
    MutexLock lock(&mu_);
    dead_.clear();
  }
  Graveyard(const Graveyard&) = delete;
  Graveyard& operator=(const Graveyard&) = delete;

  void Bury(std::shared_ptr<Live> live) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    dead_.push_back(std::move(live));
    cv_.SignalAll();
  }

 private:
  void loop(std::stop_token stop) LOCKS_EXCLUDED(mu_) {
    for (;;) {
      std::shared_ptr<Live> next;
      {
        MutexLock lock(&mu_);
        while (dead_.empty() && !stop.stop_requested()) cv_.Wait(&mu_);
        if (dead_.empty()) return;
        next = std::move(dead_.front());
        dead_.pop_front();
      }
      next->calls.WaitIdle();
      next.reset();  // the last owner: ends the session
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::deque<std::shared_ptr<Live>> dead_ GUARDED_BY(mu_);
  std::jthread thread_;  // last
};

namespace {

// The caller's side of one call: a call left behind must not touch the
// caller's sink (gone once the caller returned). Sink calls pass the gate;
// closing it waits for one in progress.
struct Gate {
  Mutex mu;
  bool open GUARDED_BY(mu) = true;
};

// A sink that reaches the caller's sink only while the gate is open.
class GatedSink : public RowSink {
 public:
  GatedSink(std::shared_ptr<Gate> gate, RowSink* sink) : gate_(std::move(gate)), sink_(sink) {}
  Status Columns(std::span<const std::string> names) override {
    MutexLock lock(&gate_->mu);
    return gate_->open ? sink_->Columns(names) : Status::Cancelled(std::string(kCancelledText));
  }
  Next NextRow() override {
    MutexLock lock(&gate_->mu);
    return gate_->open ? sink_->NextRow() : Next::kStop;
  }
  Status Row(std::span<const Cell> cells) override {
    MutexLock lock(&gate_->mu);
    return gate_->open ? sink_->Row(cells) : Status::Cancelled(std::string(kCancelledText));
  }

 private:
  const std::shared_ptr<Gate> gate_;
  RowSink* const sink_;
};

// How a statement other than a query ends: committed (the driver's
// autocommit), left open, or refused before it runs.
enum class Commit : uint8_t { kAfterWrites, kNever, kQueriesOnly };

struct StmtRelease {
  const oci::Api* api;
  void* err;
  void operator()(void* stmt) const { api->StmtRelease(stmt, err, nullptr, 0, oci::kDefault); }
};

Status fail(Live& l, sword rc) {
  std::string msg = errorText(l.p->api, l.h->err, rc);
  // Errors that end the session (ORA-03113, ORA-03114, ORA-03135, ORA-12537...)
  // retire the connection.
  if (Contains(msg, "ORA-031") || Contains(msg, "ORA-0254") || Contains(msg, "ORA-125")) l.broken = true;
  return Status::InvalidArgument(msg);
}

// Describes the select list and defines one output buffer per column.
Status describe(Live& l, void* stmt, std::vector<Column>* cols) {
  const oci::Api* api = l.p->api;
  ub4 n = 0;
  api->AttrGet(stmt, oci::kHtypeStmt, &n, nullptr, oci::kAttrParamCount, l.h->err);
  cols->resize(n);
  for (ub4 i = 0; i < n; ++i) {
    Column& c = (*cols)[i];
    void* param = nullptr;
    sword rc = api->ParamGet(stmt, oci::kHtypeStmt, l.h->err, &param, i + 1);
    if (!ok(rc)) return fail(l, rc);
    oci::text* name = nullptr;
    ub4 name_len = 0;
    ub2 type = 0, size = 0;
    api->AttrGet(param, oci::kDtypeParam, &name, &name_len, oci::kAttrName, l.h->err);
    api->AttrGet(param, oci::kDtypeParam, &type, nullptr, oci::kAttrDataType, l.h->err);
    api->AttrGet(param, oci::kDtypeParam, &size, nullptr, oci::kAttrDataSize, l.h->err);
    if (name != nullptr) c.name.assign(reinterpret_cast<const char*>(name), name_len);
    api->DescriptorFree(param, oci::kDtypeParam);
    c.kind = kindOf(type);
    ub2 define_as = oci::kSqltStr;
    size_t cap = std::max(kMinTextBuffer, static_cast<size_t>(size) * 4 + 1);
    switch (c.kind) {
      case ColKind::kDouble:
        define_as = oci::kSqltBDouble;
        cap = sizeof(double);
        break;
      case ColKind::kBytes:
        define_as = oci::kSqltBin;
        cap = type == oci::kSqltBin ? std::max<size_t>(size, 1) : kLongBuffer;
        break;
      default:
        if (type == oci::kSqltLong || type == oci::kSqltClob || cap > kLongBuffer) cap = kLongBuffer;
        break;
    }
    c.buf.assign(cap, '\0');
    void* def = nullptr;
    rc = api->DefineByPos(stmt, &def, l.h->err, i + 1, c.buf.data(), static_cast<oci::sb4>(cap), define_as, &c.ind,
                          &c.len, &c.rcode, oci::kDefault);
    if (!ok(rc)) return fail(l, rc);
  }
  return Status();
}

// One statement, on the connection's call thread.
Result<StatementOutcome> runText(Context& ctx, Live& l, const std::string& sql, const std::vector<std::string>& params,
                                 RowSink* sink, Commit commit) {
  const oci::Api* api = l.p->api;
  void* raw = nullptr;
  sword rc = api->StmtPrepare2(l.h->svc, &raw, l.h->err, reinterpret_cast<const oci::text*>(sql.data()),
                               static_cast<ub4>(sql.size()), nullptr, 0, oci::kNativeSyntax, oci::kDefault);
  if (!ok(rc)) return fail(l, rc);
  std::unique_ptr<void, StmtRelease> stmt(raw, StmtRelease{api, l.h->err});
  // Parameters are bound by position as text.
  std::vector<std::string> values = params;
  for (size_t i = 0; i < values.size(); ++i) {
    void* bind = nullptr;
    rc = api->BindByPos(stmt.get(), &bind, l.h->err, static_cast<ub4>(i + 1), values[i].data(),
                        static_cast<oci::sb4>(values[i].size() + 1), oci::kSqltStr, nullptr, nullptr, nullptr, 0,
                        nullptr, oci::kDefault);
    if (!ok(rc)) return fail(l, rc);
  }
  ub2 type = 0;
  api->AttrGet(stmt.get(), oci::kHtypeStmt, &type, nullptr, oci::kAttrStmtType, l.h->err);
  const bool select = type == oci::kStmtSelect;
  if (!select && commit == Commit::kQueriesOnly) return Status::InvalidArgument("Oracle: 只读执行只接受查询语句");
  rc = api->StmtExecute(l.h->svc, stmt.get(), l.h->err, select ? 0 : 1, 0, nullptr, nullptr,
                        select || commit == Commit::kNever ? oci::kDefault : oci::kCommitOnSuccess);
  if (!ok(rc)) return fail(l, rc);
  StatementOutcome out;
  if (!select) {
    ub4 rows = 0;
    api->AttrGet(stmt.get(), oci::kHtypeStmt, &rows, nullptr, oci::kAttrRowCount, l.h->err);
    out.affected_rows = rows;
    return out;
  }
  out.has_rows = true;
  std::vector<Column> cols;
  KELVRA_RETURN_IF_ERROR(describe(l, stmt.get(), &cols));
  std::vector<std::string> names;
  for (const auto& c : cols) names.push_back(c.name);
  if (sink != nullptr) KELVRA_RETURN_IF_ERROR(sink->Columns(names));
  std::vector<Cell> cells(cols.size());
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    rc = api->StmtFetch2(stmt.get(), l.h->err, 1, oci::kFetchNext, 0, oci::kDefault);
    if (rc == oci::kNoData) break;
    if (!ok(rc)) return fail(l, rc);
    for (const auto& c : cols) {
      if (c.ind != -1 && c.rcode == 1406) {
        return Status::InvalidArgument(
            Fmt("Oracle: 列 %s 的值超过 %d 字节，无法完整读取", {c.name, static_cast<int64_t>(kLongBuffer - 1)}));
      }
    }
    if (sink == nullptr) continue;
    RowSink::Next next = sink->NextRow();
    if (next == RowSink::Next::kStop) break;
    if (next == RowSink::Next::kSkip) continue;
    for (size_t i = 0; i < cols.size(); ++i) decode(cols[i], &cells[i]);
    KELVRA_RETURN_IF_ERROR(sink->Row(cells));
  }
  return out;
}

class OracleConnection : public ClientConnection {
 public:
  explicit OracleConnection(std::shared_ptr<Live> live) : live_(std::move(live)), gate_(std::make_shared<Gate>()) {}
  // A connection whose call was left running is closed once the call ends,
  // by the driver's graveyard: closing waits for the call.
  ~OracleConnection() override {
    if (!live_->calls.Busy()) return;
    if (auto graveyard = live_->p->graveyard.lock()) {
      graveyard->Bury(std::move(live_));
    } else {
      live_->calls.WaitIdle();  // the driver is gone: nobody else can wait
    }
  }

  Status Ping(Context& ctx) override {
    return guarded(ctx, [&](StatementStopper&) -> Result<StatementOutcome> {
      Status st;
      std::shared_ptr<Live> l = live_;
      if (!live_->calls.Run([l, &st] {
            sword rc = l->p->api->Ping(l->h->svc, l->h->err, oci::kDefault);
            if (!ok(rc)) {
              l->broken = true;
              st = Status::Unavailable(errorText(l->p->api, l->h->err, rc));
            }
          })) {
        return StatementOutcome{};  // cut: the context's error follows
      }
      if (!st.ok()) return st;
      return StatementOutcome{};
    }).status();
  }

  Result<StatementOutcome> Run(Context& ctx, std::string_view sql, std::span<const std::string> params,
                               RowSink* sink) override {
    return call(ctx, sql, params, sink, Commit::kAfterWrites);
  }

  // In a read-only transaction: SET TRANSACTION READ ONLY, left uncommitted
  // (a commit would end the transaction at once), then the statement, which
  // the server must parse as a query (anything else could commit on its
  // own), then ROLLBACK.
  Result<StatementOutcome> RunReadOnly(Context& ctx, std::string_view sql, RowSink* sink) override {
    return readOnlyRun(
        ctx, *this, [&] { return call(ctx, "SET TRANSACTION READ ONLY", {}, nullptr, Commit::kNever).status(); },
        "ROLLBACK", [&] { return call(ctx, sql, {}, sink, Commit::kQueriesOnly); }, healthyFlag());
  }

  // Sets the session's value formats; run once after the login.
  Status Setup(Context& ctx) { return Run(ctx, kSessionSetup, {}, nullptr).status(); }

 protected:
  // A break from the cancelling thread; the call is left behind, should the
  // server answer neither, within the grace.
  Stop stopFor() override {
    return Stop{[l = live_](std::chrono::steady_clock::time_point) {
                  l->p->api->Break(l->h->svc, l->h->break_err);
                  return true;
                },
                [l = live_, gate = gate_] {
                  {
                    MutexLock lock(&gate->mu);
                    gate->open = false;
                  }
                  l->calls.Cut();
                }};
  }
  bool ended() override { return false; }
  Status reconnect(Context&) override { return Status::Unavailable("Oracle: 连接已断开"); }
  bool usable() const override { return !live_->broken && !live_->calls.Busy(); }

 private:
  // One statement on the call thread. Its text and parameters are copied
  // into the call, and its rows reach `sink` through the gate, which a cut
  // closes.
  Result<StatementOutcome> call(Context& ctx, std::string_view sql, std::span<const std::string> params, RowSink* sink,
                                Commit commit) {
    return guarded(ctx, [&](StatementStopper&) -> Result<StatementOutcome> {
      auto result = std::make_shared<Result<StatementOutcome>>(StatementOutcome{});
      std::shared_ptr<Context> c = ctx.shared_from_this();
      std::shared_ptr<Live> l = live_;
      auto gated = sink != nullptr ? std::make_shared<GatedSink>(gate_, sink) : nullptr;
      bool returned = live_->calls.Run(
          [c, l, gated, result, text = std::string(sql), values = std::vector<std::string>(params.begin(), params.end()),
           commit] {
            *result = runText(*c, *l, text, values, gated.get(), commit);
            // The break that stopped the call leaves the session to be reset.
            if (c->Done()) l->p->api->Reset(l->h->svc, l->h->err);
          });
      if (!returned) return StatementOutcome{};  // cut: the context's error follows
      return *result;
    });
  }

  std::shared_ptr<Live> live_;
  std::shared_ptr<Gate> gate_;
};

class OracleConnector : public SqlConnector {
 public:
  explicit OracleConnector(std::shared_ptr<const Prepared> p) : p_(std::move(p)) {}
  Result<std::unique_ptr<SqlConnection>> Connect(Context& ctx) override {
    const OracleSettings& s = p_->settings;
    auto live = std::make_shared<Live>();
    live->p = p_;
    std::string host = s.host;
    int64_t port = s.port;
    if (p_->tls) {
      KELVRA_ASSIGN_OR_RETURN(live->relay, TlsRelay::Start(ctx, s.host, s.port, p_->tls,
                                                           std::chrono::seconds(kConnectTimeoutSec)));
      host = "127.0.0.1";
      port = live->relay->port();
    }
    KELVRA_ASSIGN_OR_RETURN(std::string descriptor, oracleDescriptor(host, port, s.service));
    KELVRA_ASSIGN_OR_RETURN(live->h, logIn(ctx, *p_, descriptor));
    auto conn = std::make_unique<OracleConnection>(std::move(live));
    KELVRA_RETURN_IF_ERROR(conn->Setup(ctx));
    return std::unique_ptr<SqlConnection>(std::move(conn));
  }

 private:
  std::shared_ptr<const Prepared> p_;
};

// Characters that would end a value or open a new part of a connect descriptor.
bool descriptorSafe(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '(' || c == ')' || c == '=' || c == '"' || c == '\'' || c == '\\' ||
        c == '#') {
      return false;
    }
  }
  return true;
}

}  // namespace

OracleSettings oracleSettingsFrom(const ConnReq& req) {
  OracleSettings s;
  s.user = req.User.empty() ? "system" : req.User;
  s.password = req.Password;
  s.host = req.Host.empty() ? "127.0.0.1" : req.Host;
  s.port = req.Port == 0 ? 1521 : req.Port;
  s.service = !req.Service.empty() ? req.Service : (!req.Database.empty() ? req.Database : "XEPDB1");
  s.mode = EffectiveSSLMode(req);
  return s;
}

std::string oracleURL(const ConnReq& req) {
  OracleSettings s = oracleSettingsFrom(req);
  // A path segment keeps the sub-delimiters "$&+=" and ":" "@".
  constexpr std::string_view kSegment = "$&+=:@";
  std::string url = "oracle://" + percentEncode(s.user, kSegment) + ":" + percentEncode(s.password, kSegment) + "@" +
                    s.host + ":" + std::to_string(s.port) + "/" + s.service;
  if (s.mode != "disable") url += s.mode == "skip-verify" ? "?SSL=true&SSL+VERIFY=false" : "?SSL=true&SSL+VERIFY=true";
  return url;
}

Result<std::string> oracleDescriptor(const std::string& host, int64_t port, const std::string& service) {
  if (!descriptorSafe(host) || !descriptorSafe(service)) {
    return Status::InvalidArgument("Oracle 主机名或服务名中含有不允许的字符");
  }
  return Fmt(
      "(DESCRIPTION=(CONNECT_TIMEOUT=%d)(TRANSPORT_CONNECT_TIMEOUT=%d)(ADDRESS=(PROTOCOL=TCP)(HOST=%s)(PORT=%d))"
      "(CONNECT_DATA=(SERVICE_NAME=%s)))",
      {kConnectTimeoutSec, kConnectTimeoutSec, host, port, service});
}

OracleDriver::OracleDriver() : OracleDriver(oci::DefaultLibraryNames()) {}

OracleDriver::OracleDriver(std::vector<std::string> library_names)
    : loader_(std::make_shared<oci::Loader>(std::move(library_names))), graveyard_(std::make_shared<Graveyard>()) {}

OracleDriver::~OracleDriver() = default;

Result<std::unique_ptr<SqlConnector>> OracleDriver::Opener(const ConnReq& req) const {
  auto p = std::make_shared<Prepared>();
  p->settings = oracleSettingsFrom(req);
  // The TLS configuration of the request; its errors stop the open. An
  // empty host is the default one, which is then also the name verified.
  ConnReq tls_req = req;
  if (TrimSpace(tls_req.Host).empty()) tls_req.Host = p->settings.host;
  KELVRA_ASSIGN_OR_RETURN(p->tls, tlsConfigFrom(tls_req));
  KELVRA_RETURN_IF_ERROR(oracleDescriptor(p->settings.host, p->settings.port, p->settings.service).status());
  KELVRA_ASSIGN_OR_RETURN(p->api, loader_->Load());
  p->loader = loader_;
  p->graveyard = graveyard_;
  return std::unique_ptr<SqlConnector>(std::make_unique<OracleConnector>(std::move(p)));
}

Result<std::vector<std::string>> listDatabasesOracle(Context& ctx, Pool& pool) {
  return firstColumn(ctx, pool, "SELECT username FROM all_users ORDER BY username");
}

Result<std::vector<std::string>> listTablesOracle(Context& ctx, Pool& pool, const std::string& database) {
  if (!database.empty()) {
    std::vector<std::string> params = {database};
    return firstColumn(ctx, pool, "SELECT table_name FROM all_tables WHERE owner = UPPER(:1) ORDER BY table_name",
                       params);
  }
  return firstColumn(ctx, pool, "SELECT table_name FROM user_tables ORDER BY table_name");
}

Result<std::vector<ColumnInfo>> listColumnsOracle(Context& ctx, Pool& pool, const std::string& database,
                                                  const std::string& table) {
  auto [schema, name] = splitSchemaTable(table);
  const std::string owner = !schema.empty() ? schema : database;
  RowSet rs;
  if (!owner.empty()) {
    std::vector<std::string> params = {owner, name, owner, name};
    KELVRA_ASSIGN_OR_RETURN(
        rs, pool.Query(ctx,
                       "\n\t\t\tSELECT c.column_name, c.data_type, c.nullable, c.data_default,\n\t\t\t\tCASE WHEN "
                       "acc.column_name IS NOT NULL THEN 'PRI' ELSE '' END\n\t\t\tFROM all_tab_columns c\n\t\t\tLEFT "
                       "JOIN all_constraints ac ON ac.owner = UPPER(:1) AND ac.table_name = UPPER(:2) AND "
                       "ac.constraint_type = 'P'\n\t\t\tLEFT JOIN all_cons_columns acc ON acc.owner = ac.owner AND "
                       "acc.constraint_name = ac.constraint_name\n\t\t\t\tAND acc.column_name = "
                       "c.column_name\n\t\t\tWHERE c.owner = UPPER(:3) AND c.table_name = UPPER(:4)\n\t\t\tORDER BY "
                       "c.column_id",
                       params));
  } else {
    std::vector<std::string> params = {name, name};
    KELVRA_ASSIGN_OR_RETURN(
        rs, pool.Query(ctx,
                       "\n\t\t\tSELECT c.column_name, c.data_type, c.nullable, c.data_default,\n\t\t\t\tCASE WHEN "
                       "acc.column_name IS NOT NULL THEN 'PRI' ELSE '' END\n\t\t\tFROM user_tab_columns c\n\t\t\tLEFT "
                       "JOIN user_constraints ac ON ac.table_name = UPPER(:1) AND ac.constraint_type = "
                       "'P'\n\t\t\tLEFT JOIN user_cons_columns acc ON acc.constraint_name = "
                       "ac.constraint_name\n\t\t\t\tAND acc.table_name = ac.table_name AND acc.column_name = "
                       "c.column_name\n\t\t\tWHERE c.table_name = UPPER(:2)\n\t\t\tORDER BY c.column_id",
                       params));
  }
  std::vector<ColumnInfo> out;
  out.reserve(rs.rows.size());
  for (const auto& row : rs.rows) {
    if (row.size() < 5) {
      return Status::InvalidArgument(
          Fmt("sql: expected %d destination arguments in Scan, not %d", {static_cast<int64_t>(row.size()), 5}));
    }
    ColumnInfo c;
    c.Name = cellText(row[0]);
    c.Type = cellText(row[1]);
    c.Nullable = cellText(row[2]) == "Y";
    if (!row[3].is_null()) c.Default = Value(cellText(row[3]));
    c.Key = cellText(row[4]) == "PRI" ? "PRI" : "";
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<std::string>> OracleDriver::ListDatabases(Context& ctx, Pool& pool) const {
  return listDatabasesOracle(ctx, pool);
}

Result<std::vector<std::string>> OracleDriver::ListTables(Context& ctx, Pool& pool,
                                                          const std::string& database) const {
  return listTablesOracle(ctx, pool, database);
}

Result<std::vector<ColumnInfo>> OracleDriver::ListColumns(Context& ctx, Pool& pool, const std::string& database,
                                                          const std::string& table) const {
  return listColumnsOracle(ctx, pool, database, table);
}

const FamilySettings& OracleDriver::settings() const {
  static const FamilySettings kSettings{
      .quoting = IdentQuoting::kNone,
      .literals = LiteralStyle::kOracle,
      .list_databases_bare = false,
      .list_databases_from = "",
      .default_port = 1521,
      .plan_prefix = "EXPLAIN ",
      .dotted_table = DottedTable::kDatabaseWhenBlank,
      .session_keeps_database = false,
  };
  return kSettings;
}

ExplainResult OracleDriver::Explain(Context& ctx, Pool& pool, std::string_view stmt) const {
  auto lease = pool.Acquire(ctx);
  if (!lease.ok()) return explainFailure(lease.status());
  SqlConnection& conn = *lease.value();
  auto st = conn.Run(ctx, "EXPLAIN PLAN FOR " + std::string(stmt), {}, nullptr);
  if (!st.ok()) return explainFailure(st.status());
  ExplainResult r;
  TextSink sink(&r.Text, "\n");
  auto q = conn.Run(ctx, "SELECT plan_table_output FROM TABLE(DBMS_XPLAN.DISPLAY())", {}, &sink);
  if (!q.ok()) return explainFailure(q.status());
  return r;
}

Result<std::vector<ObjectHit>> OracleDriver::SearchObjects(Context& ctx, Pool& pool, const ConnReq& req) const {
  std::string owner = ToUpperASCII(TrimSpace(req.Database));
  if (owner.empty()) owner = ToUpperASCII(TrimSpace(req.User));
  std::string pattern = likePattern(req.Keyword);
  std::vector<std::string> params = {owner, pattern, owner, pattern};
  return scanObjectHits(ctx, pool,
                        "SELECT owner, table_name, 'table' FROM all_tables WHERE owner = :1 AND table_name LIKE :2\n"
                        "\t\t\tUNION ALL\n"
                        "\t\t\tSELECT owner, view_name, 'view' FROM all_views WHERE owner = :3 AND view_name LIKE :4\n"
                        "\t\t\tFETCH FIRST 50 ROWS ONLY",
                        params, false);
}

}  // namespace kelvra::db
