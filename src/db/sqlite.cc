/*
 * Opens SQLite databases by URI, runs statement text on them and reads their catalog. Opener
 * builds the URI, SQLiteConnector opens it through a copy of the default VFS, and SQLiteConnection
 * prepares and steps the text, streaming rows into the sink; the catalog functions sit above that
 * and go through Pool. Cancelling reaches a running statement in three ways: sqlite3_interrupt,
 * the progress handler reading cur_ctx_, and the VFS sleep reading the thread-local tl_ctx.
 * InitSQLite has to come before any other library call.
 */
#include "db/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/format.h"
#include "db/driver_internal.h"
#include "db/ident.h"
#include "db/pool.h"

namespace kelvra::db {
namespace {

// The library ignores URI parameters it does not know. The two settings take effect through the
// calls in Connect, so a change here needs the matching change there.
constexpr std::string_view kPragmaParams = "_pragma=busy_timeout(5000)&_pragma=foreign_keys(1)";
constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kVfsName = "kelvra";

// The context of the statement running on this thread: lets the lock wait of
// the busy handler end as soon as the request does.
thread_local Context* tl_ctx = nullptr;

// Set in vfsName before the copy is registered, so interruptibleSleep finds it filled whenever the
// library calls it.
sqlite3_vfs* g_base_vfs = nullptr;

// Reports the full time as slept even when woken early. The busy handler reckons its waiting time
// from the number of its calls, so after a cancel it runs through its remaining attempts without
// pausing and gives up.
int interruptibleSleep(sqlite3_vfs* vfs, int microseconds) {
  Context* ctx = tl_ctx;
  if (ctx == nullptr) return g_base_vfs->xSleep(g_base_vfs, microseconds);
  if (ctx->Done()) return microseconds;
  // Whole milliseconds, at least one: 2500 us waits 2 ms, and 500 us, which divides to 0, waits 1
  // ms instead of spinning.
  int ms = microseconds / 1000;
  if (ms < 1) ms = 1;
  ctx->WaitFor(std::chrono::milliseconds(ms));
  return microseconds;
}

// The default file system with a sleep that a cancelled request cuts short.
const char* vfsName() {
  static std::once_flag once;
  // Static because the library keeps the pointer it is given at registration.
  static sqlite3_vfs vfs;
  std::call_once(once, [] {
    // Must precede sqlite3_vfs_find, which initialises the library by itself and would make the
    // later sqlite3_config call fail.
    InitSQLite();
    g_base_vfs = sqlite3_vfs_find(nullptr);
    vfs = *g_base_vfs;
    vfs.zName = kVfsName;
    vfs.pNext = nullptr;
    vfs.xSleep = interruptibleSleep;
    // The 0 keeps the platform's VFS the default; a connection gets this one by naming it when it
    // opens.
    sqlite3_vfs_register(&vfs, 0);
  });
  return kVfsName;
}

}  // namespace

void InitSQLite() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Refused (SQLITE_MISUSE) once the library is initialised: nothing may
    // touch it before this.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_initialize();
  });
}

namespace {

// Binds a context to the thread for one scope. It puts the previous value back rather than null,
// so a run started inside another on the same thread leaves the outer one cancellable.
class ThreadCtx {
 public:
  explicit ThreadCtx(Context* ctx) : prev_(tl_ctx) { tl_ctx = ctx; }
  ~ThreadCtx() { tl_ctx = prev_; }

 private:
  Context* prev_;
};

// The library's message, with the operating system's reason when it has one.
std::string sqliteMessage(sqlite3* db, int rc) {
  // The handle can be null when opening failed for want of memory; then the text for the code
  // alone is used.
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int sys = db ? sqlite3_system_errno(db) : 0;
  // The low byte is the primary code: an extended code such as 526 (14 + 2 * 256) still counts as
  // SQLITE_CANTOPEN, 14.
  if (sys != 0 && (rc & 0xff) == SQLITE_CANTOPEN) {
    std::string reason = std::strerror(sys);
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    msg += ": " + reason;
  }
  return msg;
}

// Finalises the statement on every way out of a scope. A returned fail() is evaluated before that,
// so it reads the error while the statement still exists.
struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtCloser>;

class SQLiteConnection : public SqlConnection {
 public:
  explicit SQLiteConnection(sqlite3* db) : db_(db) {
    // Asks for a call about every 1000 virtual machine instructions. The library keeps `this`, so
    // the object must stay at its address while the handle is open.
    sqlite3_progress_handler(db_, 1000, &SQLiteConnection::progress, this);
  }
  ~SQLiteConnection() override { sqlite3_close_v2(db_); }

  Status Ping(Context& ctx) override {
    // Reads the database header, so that a file that is not a database or a
    // locked one is reported at once.
    return Run(ctx, "PRAGMA schema_version", {}, nullptr).status();
  }

  Result<StatementOutcome> Run(Context& ctx, std::string_view sql, std::span<const std::string> params,
                               RowSink* sink) override {
    return run(ctx, sql, params, sink, false);
  }

  // The text's first statement with query_only on, under which the library
  // refuses every write; the setting goes back to what it was.
  Result<StatementOutcome> RunReadOnly(Context& ctx, std::string_view sql, RowSink* sink) override {
    if (ctx.Done()) return ctx.Err();
    // Read first, since the restoring statement depends on it: a connection that already had
    // query_only on gets 1 back, not 0.
    int was = queryOnly();
    if (was < 0) return fail(ctx, sqlite3_errcode(db_));
    return readOnlyRun(ctx, *this, "PRAGMA query_only = 1", was ? "PRAGMA query_only = 1" : "PRAGMA query_only = 0",
                       [&] { return run(ctx, sql, {}, sink, true); }, &healthy_);
  }

  bool Healthy() const override { return healthy_; }

 private:
  // `single`: the first statement only, the rest of the text left unread.
  Result<StatementOutcome> run(Context& ctx, std::string_view sql, std::span<const std::string> params, RowSink* sink,
                               bool single) {
    if (ctx.Done()) return ctx.Err();
    ThreadCtx bind_thread(&ctx);
    cur_ctx_ = &ctx;
    struct Reset {
      SQLiteConnection* c;
      ~Reset() { c->cur_ctx_ = nullptr; }
    } reset{this};
    // Declared last and so destroyed first: the cancel registration ends before cur_ctx_ and
    // tl_ctx are reset.
    CancelHandle stop = ctx.OnCancel([db = db_] { sqlite3_interrupt(db); });

    StatementOutcome out;
    const char* p = sql.data();
    const char* end = sql.data() + sql.size();
    // Counts on across the statements of the text: with "UPDATE t SET a = ?; DELETE FROM t WHERE b
    // = ?" the first value goes to the UPDATE and the second to the DELETE. Placeholders beyond
    // the last value stay NULL.
    size_t next_param = 0;
    while (p < end) {
      // sqlite3_interrupt does nothing when no statement is running, so a cancel that falls
      // between two statements is caught here.
      if (ctx.Done()) return ctx.Err();
      sqlite3_stmt* raw = nullptr;
      const char* tail = nullptr;
      // The length is passed because a string_view need not end in a NUL byte.
      int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail);
      if (rc != SQLITE_OK) return fail(ctx, rc);
      // Nothing read: the rest lies behind a NUL byte, where the library
      // stops reading.
      p = tail != nullptr && tail > p ? tail : end;
      if (raw == nullptr) continue;  // blanks or comments only
      StmtPtr st(raw);
      int n = sqlite3_bind_parameter_count(raw);
      for (int i = 1; i <= n && next_param < params.size(); ++i, ++next_param) {
        const std::string& v = params[next_param];
        sqlite3_bind_text(raw, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      }
      int cols = sqlite3_column_count(raw);
      if (sink != nullptr && cols > 0) {
        // The first statement with a result set answers the query; the rest
        // of the text is not run.
        out.has_rows = true;
        KELVRA_RETURN_IF_ERROR(stream(ctx, raw, cols, sink));
        // Changes counted for earlier statements stay in the outcome: "UPDATE ...; SELECT ..."
        // returns both affected_rows and has_rows.
        return out;
      }
      // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE. Without the
      // comparison, an UPDATE of 3 rows followed by a CREATE TABLE would add 3 twice and report 6.
      // The total only shows whether something changed; it also counts trigger changes, which are
      // not added.
      sqlite3_int64 before = sqlite3_total_changes64(db_);
      for (;;) {
        rc = sqlite3_step(raw);
        // Rows are dropped here, but stepping goes on so that the statement runs to its end.
        if (rc == SQLITE_ROW) continue;
        if (rc == SQLITE_DONE) break;
        return fail(ctx, rc);
      }
      if (sqlite3_total_changes64(db_) != before) out.affected_rows += sqlite3_changes64(db_);
      // Text holding only blanks or comments went round by `continue` above and did not count as
      // the first statement.
      if (single) break;
    }
    return out;
  }

  // The connection's query_only setting (0 or 1), -1 when it cannot be read.
  int queryOnly() {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA query_only", -1, &raw, nullptr) != SQLITE_OK) return -1;
    StmtPtr st(raw);
    return sqlite3_step(raw) == SQLITE_ROW ? sqlite3_column_int(raw, 0) : -1;
  }

  // A non-zero answer makes sqlite3_step fail with SQLITE_INTERRUPT, which fail() turns into the
  // context's error. Outside run() cur_ctx_ is null and the work goes on.
  static int progress(void* self) {
    Context* ctx = static_cast<SQLiteConnection*>(self)->cur_ctx_;
    return ctx != nullptr && ctx->Done() ? 1 : 0;
  }

  Status fail(Context& ctx, int rc) {
    // The context comes first, so that a cancelled statement reports the cancel and not the
    // library's "interrupted".
    if (ctx.Done()) return ctx.Err();
    std::string msg = sqliteMessage(db_, rc);
    int primary = rc & 0xff;
    // A lock or a file that cannot be opened may clear up later, hence Unavailable; the rest, such
    // as a syntax error, is put down to the request.
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_CANTOPEN) {
      return Status::Unavailable(msg);
    }
    return Status::InvalidArgument(msg);
  }

  Status stream(Context& ctx, sqlite3_stmt* st, int cols, RowSink* sink) {
    std::vector<std::string> names;
    names.reserve(cols);
    for (int i = 0; i < cols; ++i) {
      const char* n = sqlite3_column_name(st, i);
      names.emplace_back(n ? n : "");
    }
    // Sent before the first step, so an empty result still delivers its column names.
    KELVRA_RETURN_IF_ERROR(sink->Columns(names));
    std::vector<Cell> cells(cols);
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) return Status();
      if (rc != SQLITE_ROW) return fail(ctx, rc);
      RowSink::Next next = sink->NextRow();
      // Stopping early is a success. The caller's StmtPtr finalises the statement on return, which
      // ends it at once, so the inherited HasTail() answer of false holds.
      if (next == RowSink::Next::kStop) return Status();
      if (next == RowSink::Next::kSkip) continue;
      {
        // One hold of the connection's mutex for the whole row instead of one
        // per column call; the values are read while it is held.
        sqlite3_mutex* mu = sqlite3_db_mutex(db_);
        sqlite3_mutex_enter(mu);
        for (int i = 0; i < cols; ++i) {
          Cell& c = cells[i];
          // The cells are reused from row to row; without the reset a NULL would still carry the
          // number or text of the row before.
          c = Cell{};
          // This is an unprotected value, which may be read only under the connection's mutex.
          // That mutex is recursive, so the library can take it again inside these calls.
          sqlite3_value* v = sqlite3_column_value(st, i);
          switch (sqlite3_value_type(v)) {
            case SQLITE_INTEGER:
              c.kind = Cell::Kind::kInt;
              c.i = sqlite3_value_int64(v);
              break;
            case SQLITE_FLOAT:
              c.kind = Cell::Kind::kDouble;
              c.d = sqlite3_value_double(v);
              break;
            case SQLITE_TEXT: {
              c.kind = Cell::Kind::kText;
              // Text before length: the first call may convert the value to UTF-8, and the byte
              // count must be that of the converted form. Taking the length from the library also
              // keeps embedded NUL bytes.
              const unsigned char* t = sqlite3_value_text(v);
              int len = sqlite3_value_bytes(v);
              c.s = t ? std::string_view(reinterpret_cast<const char*>(t), static_cast<size_t>(len)) : std::string_view();
              break;
            }
            case SQLITE_BLOB: {
              c.kind = Cell::Kind::kBytes;
              // A zero-length blob comes back as a null pointer; it stays an empty kBytes cell and
              // does not become kNull.
              const void* b = sqlite3_value_blob(v);
              int len = sqlite3_value_bytes(v);
              c.s = b ? std::string_view(static_cast<const char*>(b), static_cast<size_t>(len)) : std::string_view();
              break;
            }
            default:
              c.kind = Cell::Kind::kNull;
              break;
          }
        }
        sqlite3_mutex_leave(mu);
      }
      // Called after the mutex is released, so a slow sink does not hold it, and before the next
      // step, which would invalidate the views in the cells.
      KELVRA_RETURN_IF_ERROR(sink->Row(cells));
    }
  }

  sqlite3* const db_;
  Context* cur_ctx_ = nullptr;
  // Not written by this class itself; RunReadOnly lends its address to readOnlyRun.
  bool healthy_ = true;
};

class SQLiteConnector : public SqlConnector {
 public:
  explicit SQLiteConnector(std::string uri) : uri_(std::move(uri)) {}

  Result<std::unique_ptr<SqlConnection>> Connect(Context& ctx) override {
    if (ctx.Done()) return ctx.Err();
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(uri_.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                             vfsName());
    if (rc != SQLITE_OK) {
      // A failed open usually still yields a handle. It holds the message, so it is read first and
      // closed afterwards.
      std::string msg = sqliteMessage(db, rc);
      sqlite3_close_v2(db);
      return Status::Unavailable(msg);
    }
    sqlite3_extended_result_codes(db, 0);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // From here the object owns the handle, and the error return below closes it too.
    auto conn = std::make_unique<SQLiteConnection>(db);
    // Foreign key enforcement belongs to the connection and is not stored in the file, so each new
    // connection switches it on.
    auto st = conn->Run(ctx, "PRAGMA foreign_keys = ON", {}, nullptr);
    if (!st.ok()) return st.status();
    return std::unique_ptr<SqlConnection>(std::move(conn));
  }

 private:
  const std::string uri_;
};

// Characters that a URI filename would read as a query, fragment or escape.
std::string escapeURIPath(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  // One pass, so an inserted "%" is not escaped again: "a%20b#1.db" becomes "a%2520b%231.db",
  // which the library decodes to the original name.
  for (char ch : path) {
    switch (ch) {
      case '%': out += "%25"; break;
      case '?': out += "%3f"; break;
      case '#': out += "%23"; break;
      default: out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

Result<std::string> sqliteURI(const ConnReq& req) {
  std::string path = req.Database.empty() ? req.Host : req.Database;
  if (path.empty()) return Status::InvalidArgument("SQLite 需要 database 填文件路径");
  // A NUL byte would cut the name short for the file system and the library.
  if (path.find('\0') != std::string::npos) return Status::InvalidArgument(Fmt("SQLite 文件不存在: %s", {path}));
  std::string uri;
  // Tested before the file check, which would look for a file of that name.
  if (path == ":memory:") {
    uri = "file::memory:";
  } else if (path.compare(0, 5, "file:") == 0) {
    uri = path;
  } else {
    struct stat sb;
    // The connection is opened with SQLITE_OPEN_CREATE, so without this check a mistyped path
    // would create an empty database. It uses the raw path, before escaping.
    if (::stat(path.c_str(), &sb) != 0) return Status::InvalidArgument(Fmt("SQLite 文件不存在: %s", {path}));
    uri = "file:" + escapeURIPath(path);
  }
  // "file:a.db" continues with "?", "file:a.db?mode=ro" with "&". A "?" in a plain path is already
  // escaped and cannot mislead the search.
  uri += uri.find('?') == std::string::npos ? "?" : "&";
  uri += kPragmaParams;
  return uri;
}

Result<std::unique_ptr<SqlConnector>> SQLiteDriver::Opener(const ConnReq& req) const {
  KELVRA_ASSIGN_OR_RETURN(std::string uri, sqliteURI(req));
  return std::unique_ptr<SqlConnector>(std::make_unique<SQLiteConnector>(std::move(uri)));
}

Result<std::vector<std::string>> SQLiteDriver::ListDatabases(Context& ctx, Pool& pool) const {
  return std::vector<std::string>{"main"};
}

Result<std::vector<std::string>> SQLiteDriver::ListTables(Context& ctx, Pool& pool,
                                                          const std::string& database) const {
  return listTablesSQLite(ctx, pool);
}

Result<std::vector<ColumnInfo>> SQLiteDriver::ListColumns(Context& ctx, Pool& pool, const std::string& database,
                                                          const std::string& table) const {
  return listColumnsSQLite(ctx, pool, table);
}

Result<std::vector<std::string>> listTablesSQLite(Context& ctx, Pool& pool) {
  // Views are left out by the type, and the library's own tables, such as sqlite_sequence, by the
  // name.
  KELVRA_ASSIGN_OR_RETURN(
      RowSet rs, pool.Query(ctx, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY 1"));
  std::vector<std::string> out;
  out.reserve(rs.rows.size());
  for (const auto& row : rs.rows) {
    if (!row.empty() && row[0].is_string()) out.push_back(row[0].as_string());
  }
  return out;
}

Result<std::vector<ColumnInfo>> listColumnsSQLite(Context& ctx, Pool& pool, const std::string& table) {
  KELVRA_ASSIGN_OR_RETURN(RowSet rs,
                          pool.Query(ctx, "PRAGMA table_info(" + quoteIdentFor(IdentQuoting::kDouble, table) + ")"));
  std::vector<ColumnInfo> out;
  auto asInt = [](const Value& v) -> int64_t { return v.kind() == Value::Kind::kInt ? v.as_int() : 0; };
  auto asText = [](const Value& v) -> std::string { return v.is_string() ? v.as_string() : std::string(); };
  for (const auto& row : rs.rows) {
    // The columns read are name (1), type (2), notnull (3), default (4) and pk (5), so a row needs
    // at least six.
    if (row.size() < 6) continue;
    ColumnInfo c;
    c.Name = asText(row[1]);
    c.Type = asText(row[2]);
    c.Nullable = asInt(row[3]) == 0;
    // pk is the column's place in the primary key, counted from 1: for PRIMARY KEY (a, b) it is 1
    // and 2, and both are marked; 0 means not part of it.
    if (asInt(row[5]) > 0) c.Key = "PRI";
    if (!row[4].is_null()) c.Default = row[4].is_string() ? row[4] : Value(asText(row[4]));
    out.push_back(std::move(c));
  }
  return out;
}

const FamilySettings& SQLiteDriver::settings() const {
  // Built on the first call and shared afterwards, so the returned reference stays valid.
  // plan_prefix ends in a space because the statement is appended to it.
  static const FamilySettings kSettings{
      .quoting = IdentQuoting::kDouble,
      .literals = LiteralStyle::kSQLite,
      .list_databases_bare = false,
      .list_databases_from = "",
      .default_port = 0,
      .plan_prefix = "EXPLAIN QUERY PLAN ",
      .dotted_table = DottedTable::kDatabaseWhenBlank,
      .session_keeps_database = true,
  };
  return kSettings;
}

Result<std::string> SQLiteDriver::TableDDL(Context& ctx, Pool& pool, const ConnReq& req) const {
  std::vector<std::string> params = {req.Table};
  KELVRA_ASSIGN_OR_RETURN(RowSet rs, pool.Query(ctx, "SELECT sql FROM sqlite_master WHERE name = ?", params));
  if (rs.rows.empty()) return Status::NotFound(Fmt("表 %s 不存在", {req.Table}));
  const auto& row = rs.rows.front();
  // An entry can exist without a definition: the index made for a UNIQUE constraint has a NULL sql
  // column.
  if (row.empty() || row[0].is_null()) return Status::NotFound(Fmt("表 %s 无 DDL 记录", {req.Table}));
  return cellText(row[0]);
}

Result<std::vector<ObjectHit>> SQLiteDriver::SearchObjects(Context& ctx, Pool& pool, const ConnReq& req) const {
  std::vector<std::string> params = {likePattern(req.Keyword)};
  // There is no ORDER BY, so when more than 50 names match, which of them are returned is not
  // fixed.
  return scanObjectHits(
      ctx, pool, "SELECT '', name, type FROM sqlite_master WHERE name LIKE ? AND type IN ('table','view') LIMIT 50",
      params, /*type_as_returned=*/true);
}

}  // namespace kelvra::db
