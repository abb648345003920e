/*
 * Answers the model's tool calls on saved database connections: it lists them, explores their
 * schema and runs SQL or Redis commands. Call first holds the arguments to the bound connection
 * and database, if set, then creates a ToolCall and picks a handler by tool name. The handlers
 * read their arguments, resolve the connection through the policy whitelist, turn it into a
 * ConnReq and hand that to a wrapper that prefers a supplied operation to the database core. A
 * write must pass the policy and then the approval test before it is sent. Outcomes flow through
 * ToolCall to Runtime::audit, which completes the entry from the runtime's settings.
 */
#include "aitools/runtime.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "aitools/confirm_bind.h"
#include "aitools/readonly.h"
#include "aitools/runtime_internal.h"
#include "aitools/schema.h"
#include "core/format.h"
#include "core/json.h"
#include "core/strings.h"
#include "db/danger.h"
#include "db/ops.h"
#include "db/service.h"
#include "db/sqllex.h"

namespace kelvra::aitools {
namespace {

// Used by schemaContext when max_tables is missing, zero or negative.
constexpr int64_t kDefaultSchemaTables = 40;
constexpr int64_t kMaxSchemaTables = 200;
// Limits the whole schema text, counted in bytes over all table lines together, not per table.
constexpr size_t kMaxSchemaBytes = 4000;

// A record (or list of records) as a JSON value.
template <typename T>
Value toValue(const T& v) {
  // The record goes through JSON text and back, so its encoder alone decides the member names and
  // there is no second mapping to maintain. A text that does not parse gives a null value rather
  // than an error.
  auto parsed = json::ParseWhole(json::Encode(v));
  return parsed.ok() ? std::move(parsed).value() : Value();
}

Value object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Value out{Value::Object{}};
  // The members of an initializer list are const, so each value is copied into the object, not
  // moved.
  for (const auto& [k, v] : members) out.set(std::string(k), v);
  return out;
}

Value names(const std::vector<std::string>& list) {
  // An empty list gives an empty JSON array, not null, so a reader can loop over the answer
  // without a test.
  Value::Array out;
  out.reserve(list.size());
  for (const std::string& n : list) out.emplace_back(n);
  return Value(std::move(out));
}

bool isFamily(const std::string& driver, db::Family f) { return db::FamilyOf(db::driverKey(driver)) == f; }

// Puts the database the call names into the request and returns the name
// the result reports. A SQLite connection's database is its file, which a
// call never replaces: it has the one database "main".
std::string applyDatabase(db::ConnReq* req, const std::string& database) {
  // Returns before the request is touched, so a database argument on a SQLite connection is
  // ignored rather than refused.
  if (isFamily(req->Driver, db::Family::kSQLite)) return "main";
  // An empty argument keeps the database that ToConnReq put in the request. The returned name can
  // therefore be empty when neither names one.
  if (!database.empty()) req->Database = database;
  return req->Database;
}

// The grid of an execution as the tools answer it.
Value gridOf(const db::ExecResult& r) {
  Value out{Value::Object{}};
  // Columns and Rows are optional in an ExecResult. Both keys are still written, as empty arrays
  // when there is no value, so the shape of the answer does not depend on the statement.
  out.set("columns", names(r.Columns.value_or(std::vector<std::string>{})));
  out.set("rows", r.Rows ? toValue(*r.Rows) : Value(Value::Array{}));
  out.set("rowCount", r.RowCount);
  out.set("timeMs", r.TimeMs);
  out.set("truncated", r.Truncated);
  return out;
}

Status noService() { return Status::Unavailable("database service unavailable"); }

// The leading decimal integer of a text after blanks, with an optional
// sign; false when there is none or it does not fit.
bool leadingInt(std::string_view s, int64_t* out) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  bool neg = false;
  // The sign is consumed here, and the next test demands a digit right after it: "-12 rows" reads
  // as -12, while "-" and "+ 5" give false.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  uint64_t v = 0;
  const uint64_t cap = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > cap) return false;
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

// ---- argument readers ----------------------------------------------------------

std::string ArgString(const Value& args, std::string_view name) {
  const Value* v = args.find(name);
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return std::string(TrimSpace(v->as_string()));
  return std::string(TrimSpace(json::Encode(*v)));
}

int64_t argInt(const Value& args, std::string_view name, int64_t def) {
  const Value* v = args.find(name);
  // The default stands for a missing argument and for kinds that hold no number, such as null or a
  // list. A number that is present is taken as it is, so a given 0 stays 0 and the caller must
  // handle it.
  if (v == nullptr) return def;
  switch (v->kind()) {
    case Value::Kind::kInt:
      return v->as_int();
    case Value::Kind::kUint:
      // A value above the int64 range becomes 0, not the maximum; for max_tables that means the
      // default of 40.
      return v->as_uint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0
                                                                                         : static_cast<int64_t>(v->as_uint());
    case Value::Kind::kDouble: {
      // Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2.
      double d = std::trunc(v->as_double());
      // NaN and values outside the int64 range are dealt with before the cast, since converting
      // them to an integer is undefined in C++. The constant is 2^63 as a double, one more than
      // the largest int64, hence the >= test.
      if (std::isnan(d)) return 0;
      if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
      if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    case Value::Kind::kString: {
      int64_t n = 0;
      // A text is read by its leading digits, so "25 rows" gives 25. Unlike the number 0, the text
      // "0" gives the default, as does a text with no number.
      return leadingInt(v->as_string(), &n) && n != 0 ? n : def;
    }
    default:
      return def;
  }
}

bool argBool(const Value& args, std::string_view name) {
  const Value* v = args.find(name);
  if (v == nullptr) return false;
  switch (v->kind()) {
    case Value::Kind::kBool:
      return v->as_bool();
    case Value::Kind::kInt:
      return v->as_int() != 0;
    case Value::Kind::kUint:
      return v->as_uint() != 0;
    case Value::Kind::kDouble:
      return v->as_double() != 0;
    case Value::Kind::kString:
      // Of the texts, "true" in either letter case and "1" count as true. Others, such as "yes",
      // are false, so an unclear confirmation is not taken as one.
      return EqualFoldASCII(v->as_string(), "true") || v->as_string() == "1";
    default:
      return false;
  }
}

std::string truncate(std::string_view text, size_t n) { return db::truncateSQL(text, n); }

std::string ResultJSON(const Value& v) { return json::Encode(v, 2); }

// ---- one call's audit ------------------------------------------------------------

// The audit line of one tool call: its name and connection, and the summary
// a failure is recorded with.
class Runtime::ToolCall {
 public:
  ToolCall(const Runtime* rt, std::string tool, std::string connection_id)
      : rt_(rt), tool_(std::move(tool)), connection_id_(std::move(connection_id)) {}

  // Has to be set before the first Fail or Held that should carry it; until then the summary is
  // empty. The two execute handlers set it to the shortened statement.
  void set_failure_summary(std::string s) { failure_summary_ = std::move(s); }

  // Records the failure and returns it.
  Status Fail(Status st) const {
    // The same message goes to the audit line and, through the returned status, to the caller, so
    // handlers can write "return call.Fail(...)" and keep the two in step.
    record(false, failure_summary_, st.message());
    return st;
  }
  void OK(std::string summary) const { record(true, std::move(summary), ""); }
  // A held write is recorded as not OK, with "needConfirm" in place of an error text, which keeps
  // it apart from a statement that ran and from one that was refused.
  void Held() const { record(false, failure_summary_, "needConfirm"); }

 private:
  void record(bool ok, std::string summary, std::string error) const {
    // Mode, Source and RunID are left empty here on purpose of the split: Runtime::audit fills
    // them in.
    AuditEntry e;
    e.Tool = tool_;
    e.ConnectionID = connection_id_;
    e.OK = ok;
    e.Summary = std::move(summary);
    e.Error = std::move(error);
    rt_->audit(std::move(e));
  }

  // A plain pointer is enough because Call creates the object on its own stack and it ends before
  // Call returns.
  const Runtime* const rt_;
  const std::string tool_;
  const std::string connection_id_;
  std::string failure_summary_;
};

// ---- the runtime -----------------------------------------------------------------

Runtime::Runtime(std::string home, db::Service* svc, aitools::Policy policy)
    : Policy(std::move(policy)), home_(std::move(home)), svc_(svc) {}

Result<std::unique_ptr<Runtime>> DefaultRuntime(std::string_view home, db::Service* svc) {
  KELVRA_ASSIGN_OR_RETURN(aitools::Policy p, LoadPolicy(home));
  return std::make_unique<Runtime>(std::string(home), svc, std::move(p));
}

std::function<Result<std::unique_ptr<ai::ToolRuntime>>()> RuntimeFactory(std::string home, db::Service* svc) {
  // The lambda owns its copy of home but keeps only the pointer to the service, so the service
  // must outlive the factory and the runtimes it makes. The policy is loaded on each invocation,
  // so a changed policy file takes effect with the next runtime, not in one already built.
  return [home = std::move(home), svc]() -> Result<std::unique_ptr<ai::ToolRuntime>> {
    KELVRA_ASSIGN_OR_RETURN(std::unique_ptr<Runtime> rt, DefaultRuntime(home, svc));
    return std::unique_ptr<ai::ToolRuntime>(std::move(rt));
  };
}

bool Runtime::WritesEnabled() const { return Policy.WritesEnabled(); }

Status Runtime::AllowConnection(std::string_view id) const { return Policy.AllowConnection(id); }

std::vector<ai::OpenAITool> Runtime::OpenAITools() const { return aitools::OpenAITools(); }

void Runtime::audit(AuditEntry e) const {
  // Only empty fields are filled, so an entry that already names its mode, source or run keeps it.
  // A policy without a mode is recorded as read-only.
  if (e.Mode.empty()) e.Mode = Policy.Mode.empty() ? std::string(kModeReadOnly) : Policy.Mode;
  if (e.Source.empty()) e.Source = Source;
  if (e.RunID.empty()) e.RunID = RunID;
  if (Audit) {
    Audit(std::move(e));
  } else {
    AppendAudit(home_, std::move(e));
  }
}

Result<std::vector<std::string>> Runtime::listDB(Context& ctx, const db::ConnReq& req) const {
  // The supplied operation is tried before the service is tested. That order lets a runtime with a
  // null service work when its operations are supplied; the other wrappers below follow it too.
  if (ListDB) return ListDB(ctx, req);
  if (svc_ == nullptr) return noService();
  return db::ListDatabases(ctx, *svc_, req);
}

Result<std::vector<std::string>> Runtime::listTbl(Context& ctx, const db::ConnReq& req) const {
  if (ListTbl) return ListTbl(ctx, req);
  if (svc_ == nullptr) return noService();
  return db::ListTables(ctx, *svc_, req);
}

Result<std::vector<db::ColumnInfo>> Runtime::listCol(Context& ctx, const db::ConnReq& req) const {
  if (ListCol) return ListCol(ctx, req);
  if (svc_ == nullptr) return noService();
  return db::ListColumns(ctx, *svc_, req);
}

db::ExecResult Runtime::execSQL(Context& ctx, const db::ConnReq& req) const {
  if (ExecSQL) return ExecSQL(ctx, req);
  // This function has no Status to return, so a missing service is reported inside the ExecResult,
  // where the handlers look for failures.
  if (svc_ == nullptr) return db::execFail(std::chrono::steady_clock::now(), noService());
  return db::ExecSQL(ctx, *svc_, req);
}

db::ExecResult Runtime::execReadOnly(Context& ctx, const db::ConnReq& req) const {
  if (ExecReadOnly) return ExecReadOnly(ctx, req);
  if (svc_ == nullptr) return db::execFail(std::chrono::steady_clock::now(), noService());
  return db::ExecReadOnlySQL(ctx, *svc_, req);
}

// The whitelist first: a connection off it is not even looked up.
Result<SavedConnection> Runtime::resolveAllowed(std::string_view id) const {
  KELVRA_RETURN_IF_ERROR(Policy.AllowConnection(id));
  if (FindConn) return FindConn(id);
  return FindConnection(home_, id);
}

Result<Value> Runtime::Call(Context& ctx, std::string_view name, const Value& in) {
  const std::string tool(name);
  // A working copy, because the bound database may be written into it below. Input that is not an
  // object becomes an empty one, so the argument readers find nothing and the usual "required"
  // errors follow.
  Value args = in.is_object() ? in : Value(Value::Object{});
  if (!BoundConnectionID.empty()) {
    if (tool == kToolListConnections) {
      // The bound connection is still resolved through the whitelist, so binding a runtime to a
      // connection does not get it past the policy.
      KELVRA_ASSIGN_OR_RETURN(SavedConnection c, resolveAllowed(BoundConnectionID));
      return object({{"connections", Value(Value::Array{toValue(c.Summary())})}});
    }
    // A missing connection_id reads as "" and is refused too: the bound connection is never filled
    // in for the caller, unlike the bound database.
    if (ArgString(args, "connection_id") != BoundConnectionID) {
      return Status::PermissionDenied("tool connection differs from the current Agent connection");
    }
    if (tool == kToolListDatabases && !BoundDatabase.empty()) {
      // The answer needs no database, but the connection must still exist and be allowed, so it is
      // resolved just for its status.
      KELVRA_RETURN_IF_ERROR(resolveAllowed(BoundConnectionID).status());
      return object({{"databases", names({BoundDatabase})}});
    }
    std::string database = ArgString(args, "database");
    // With "shop" bound, "crm" is refused, while an empty argument and "shop" both go on as
    // "shop". When no database is bound, the caller's choice passes through.
    if (!database.empty() && !BoundDatabase.empty() && database != BoundDatabase) {
      return Status::PermissionDenied("tool database differs from the current Agent database");
    }
    // Writing the bound name into the arguments means the handlers need not know about binding;
    // they read "database" as usual.
    if (!BoundDatabase.empty()) args.set("database", BoundDatabase);
  }

  // Created after the binding checks, so whatever returned above leaves no audit line. The
  // connection list belongs to no single connection and is recorded with an empty id.
  ToolCall call(this, tool, tool == kToolListConnections ? std::string() : ArgString(args, "connection_id"));
  if (tool == kToolListConnections) return listConnections(call);
  if (tool == kToolListDatabases) return listDatabases(ctx, call, args);
  if (tool == kToolListTables) return listTables(ctx, call, args);
  if (tool == kToolDescribeTable) return describeTable(ctx, call, args);
  if (tool == kToolSchemaContext) return schemaContext(ctx, call, args);
  if (tool == kToolExecuteQuery) return executeQuery(ctx, call, args);
  if (tool == kToolExecuteRedis) return executeRedis(ctx, call, args);
  return Status::InvalidArgument(Fmt("unknown tool: %s", {tool}));
}

Result<Value> Runtime::listConnections(ToolCall& call) {
  auto list = LoadConns ? LoadConns() : LoadConnections(home_);
  if (!list.ok()) return call.Fail(list.status());
  Value::Array out;
  for (const SavedConnection& c : list.value()) {
    // Connections off the whitelist are left out silently instead of failing the call. The count
    // recorded below is taken after this filter: five saved with two allowed gives "2
    // connections".
    if (Policy.AllowConnection(c.ID).ok()) out.push_back(toValue(c.Summary()));
  }
  call.OK(Fmt("%d connections", {out.size()}));
  return object({{"connections", Value(std::move(out))}});
}

Result<Value> Runtime::listDatabases(Context& ctx, ToolCall& call, const Value& args) {
  auto conn = resolveAllowed(ArgString(args, "connection_id"));
  if (!conn.ok()) return call.Fail(conn.status());
  // The saved connection is used as it stands; a database argument plays no part in listing the
  // databases.
  db::ConnReq req = conn->ToConnReq();
  auto list = listDB(ctx, req);
  if (!list.ok()) return call.Fail(list.status());
  call.OK(Fmt("%d databases", {list->size()}));
  return object({{"databases", names(list.value())}});
}

Result<Value> Runtime::listTables(Context& ctx, ToolCall& call, const Value& args) {
  auto conn = resolveAllowed(ArgString(args, "connection_id"));
  if (!conn.ok()) return call.Fail(conn.status());
  db::ConnReq req = conn->ToConnReq();
  // Must come before listTbl, because it changes the request as well as returning the name to
  // report.
  std::string database = applyDatabase(&req, ArgString(args, "database"));
  auto list = listTbl(ctx, req);
  if (!list.ok()) return call.Fail(list.status());
  call.OK(Fmt("%d tables", {list->size()}));
  return object({{"tables", names(list.value())}, {"database", database}});
}

Result<Value> Runtime::describeTable(Context& ctx, ToolCall& call, const Value& args) {
  std::string table = ArgString(args, "table");
  // Checked before the connection is resolved, so a call without a table costs no lookup.
  if (table.empty()) return call.Fail(Status::InvalidArgument("table required"));
  auto conn = resolveAllowed(ArgString(args, "connection_id"));
  if (!conn.ok()) return call.Fail(conn.status());
  db::ConnReq req = conn->ToConnReq();
  std::string database = applyDatabase(&req, ArgString(args, "database"));
  req.Table = table;
  auto cols = listCol(ctx, req);
  if (!cols.ok()) return call.Fail(cols.status());
  call.OK(table + Fmt(" (%d cols)", {cols->size()}));
  return object({{"table", table}, {"database", database}, {"columns", toValue(cols.value())}});
}

Result<Value> Runtime::schemaContext(Context& ctx, ToolCall& call, const Value& args) {
  int64_t limit = argInt(args, "max_tables", kDefaultSchemaTables);
  // Zero and negative values mean the default, and the cap comes after: -5 gives 40, 12 stays 12
  // and 500 becomes 200.
  if (limit <= 0) limit = kDefaultSchemaTables;
  limit = std::min(limit, kMaxSchemaTables);
  auto conn = resolveAllowed(ArgString(args, "connection_id"));
  if (!conn.ok()) return call.Fail(conn.status());
  db::ConnReq req = conn->ToConnReq();
  std::string database = applyDatabase(&req, ArgString(args, "database"));
  // One session carries the whole listing: every table's columns come over
  // the connection (and tunnel) the table list used, not a new one each.
  // Should it not open, each listing connects by itself as before.
  std::string session;
  // A session is of use only to the database core's own listings, so supplied ones go without.
  // Redis connections are left out as well.
  if (svc_ != nullptr && !ListTbl && !ListCol && !isFamily(conn->Driver, db::Family::kRedis)) {
    if (auto opened = db::OpenSession(ctx, *svc_, req); opened.ok()) {
      session = std::move(opened).value();
      // Set on the shared request, so the table list and each per-table copy made in the loop
      // carry the same session.
      req.SessionID = session;
    }
  }
  // Closes the session on every way out, including the early returns for a failed listing or a
  // cancelled request. It refers to the session string, which is declared earlier and so is
  // destroyed later. When no session was opened the id is empty and the service pointer, which may
  // then be null, is not used.
  struct SessionCloser {
    db::Service* svc;
    const std::string& id;
    ~SessionCloser() {
      if (!id.empty()) svc->sessions.CloseSession(id);
    }
  } closer{svc_, session};
  auto tables = listTbl(ctx, req);
  if (!tables.ok()) return call.Fail(tables.status());
  // Each line names its table in full, as in "shop.orders(id int, total decimal)"; without a
  // database name the prefix is "default.".
  const std::string prefix = (database.empty() ? std::string("default") : database) + ".";
  std::string text;
  int64_t included = 0;
  for (const std::string& table : tables.value()) {
    if (included >= limit) break;
    // Each table is one more round trip: a request that went away stops here.
    if (ctx.Done()) return call.Fail(ctx.Err());
    // A copy per table, so the table name does not stay behind in the shared request.
    db::ConnReq treq = req;
    treq.Table = table;
    auto cols = listCol(ctx, treq);
    // A table whose columns cannot be read is skipped and the rest go on. It does not count toward
    // the limit, but it does make the result report truncated.
    if (!cols.ok()) continue;
    std::vector<std::string> parts;
    parts.reserve(cols->size());
    // Trimming drops the blank left at the end when a column has no type: "id " becomes "id".
    for (const db::ColumnInfo& c : cols.value()) parts.emplace_back(TrimSpace(c.Name + " " + c.Type));
    std::string line = prefix + table + "(" + Join(parts, ", ") + ")\n";
    // Lines are added whole or not at all. With 3950 bytes written, a 60-byte line would reach
    // 4010, so the listing ends there, even if a later table were short enough to fit. A first
    // line longer than the limit leaves the text empty.
    if (text.size() + line.size() > kMaxSchemaBytes) break;
    text += line;
    included++;
  }
  // Comparing with the full table list covers the table limit, the size limit and skipped tables
  // at once: 50 tables with a limit of 40 gives 40 < 50, so true. A text of exactly 4000 bytes is
  // reported as truncated as well.
  bool truncated = included < static_cast<int64_t>(tables->size()) || text.size() >= kMaxSchemaBytes;
  call.OK(Fmt("%d tables, %d chars", {included, text.size()}));
  return object({{"schema", text}, {"truncated", truncated}});
}

Value Runtime::heldForConfirm(std::string_view key, const std::string& statement, const std::string& connection_id,
                              const std::string& database, std::string_view message, const std::string& reason) const {
  // A bound runtime puts the database into the digest as well, so the same statement held for two
  // databases is hashed over different input. Whoever compares the digest must use the same form
  // and the same trimmed statement.
  std::string bind = BoundConnectionID.empty() ? ConfirmBindHash(connection_id, statement)
                                               : ConfirmAgentBindHash(connection_id, database, statement);
  return object({{"needConfirm", true},
                 {key, statement},
                 {"confirmBind", bind},
                 {"message", message},
                 {"reason", reason}});
}

Result<Value> Runtime::executeQuery(Context& ctx, ToolCall& call, const Value& args) {
  const std::string id = ArgString(args, "connection_id");
  const std::string sql = ArgString(args, "sql");
  const std::string database = ArgString(args, "database");
  // A missing limit is passed to the policy as 0, and ClampLimit decides the number that applies.
  const int64_t limit = Policy.ClampLimit(argInt(args, "limit", 0));
  // Set before the first check, so that refusals are recorded with the statement they refer to.
  call.set_failure_summary(truncate(sql, 80));
  if (sql.empty()) return call.Fail(Status::InvalidArgument("sql required"));
  // Approval comes from the runtime's own setting or, unless RejectCallerConfirm is set, from the
  // caller's flag in either spelling. It only answers the last question below; the policy checks
  // before it apply to approved writes as well.
  const bool approved = AllowConfirmedWrite || (!RejectCallerConfirm && (argBool(args, "confirm_danger") ||
                                                                         argBool(args, "confirmDanger")));
  // The statement is read as the connection's family reads it; a connection
  // that cannot be used is read every family's way, and refused below.
  auto conn = resolveAllowed(id);
  const std::string driver = conn.ok() ? conn->Driver : std::string();
  const ReadOnlyVerdict verdict = IsReadOnlySQL(driver, sql);
  if (!verdict.ReadOnly) {
    // The policy is asked first, so with writes disabled the model gets the reason the statement
    // is not read-only and is not invited to confirm something that could not run.
    if (!Policy.WritesEnabled()) return call.Fail(Status::PermissionDenied(verdict.Reason));
    std::vector<std::string> hits = db::CheckDangerousSQL("", sql);
    // Refused even when approved: a confirmation does not replace the policy's separate permission
    // for dangerous statements.
    if (!hits.empty() && !Policy.AllowsDangerousDDL()) {
      return call.Fail(Status::PermissionDenied(
          "dangerous sql disabled: enable allow_dangerous in Settings → MCP (or mcp.json); hits: " + Join(hits, "; ")));
    }
    if (!approved) {
      // Nothing has been sent at this point. The held result is a success value, not an error, so
      // the caller must look for needConfirm in it.
      call.Held();
      return heldForConfirm("sql", sql, id, database, "write requires explicit user confirmation", verdict.Reason);
    }
  }
  if (!conn.ok()) return call.Fail(conn.status());
  if (isFamily(conn->Driver, db::Family::kRedis)) {
    return call.Fail(Status::InvalidArgument("redis connections do not accept SQL; use kelvra_execute_redis_command"));
  }
  db::ConnReq req = conn->ToConnReq();
  // The returned name is not needed, as the answer does not report a database; the call is made
  // for its change to the request.
  applyDatabase(&req, database);
  req.Limit = limit;
  db::ExecResult res;
  if (verdict.ReadOnly) {
    // Exactly the one statement the family's server reads; nothing after it
    // is sent.
    db::SqlReading reading = db::ReadSQL(db::SqlDialectOf(req.Driver), sql);
    // Zero statements are refused along with two or more, which also keeps the index below within
    // bounds.
    if (reading.statements().size() != 1) {
      return call.Fail(Status::PermissionDenied("send one statement per call"));
    }
    req.SQL = std::string(reading.statements()[0].text);
    res = execReadOnly(ctx, req);
  } else {
    req.SQL = sql;
    // Safe to set without a further test, since an unapproved write has already returned above.
    req.ConfirmDanger = true;
    res = execSQL(ctx, req);
  }
  // Tested before the plain error, so that a blocked statement is reported as a permission failure
  // and not as an invalid argument.
  if (res.NeedConfirm) return call.Fail(Status::PermissionDenied("dangerous sql blocked (needConfirm): " + res.Error));
  if (!res.Error.empty()) return call.Fail(Status::InvalidArgument(res.Error));
  call.OK(Fmt("rows=%d truncated=%v sql=%s", {res.RowCount, res.Truncated, truncate(sql, 60)}));
  Value out = gridOf(res);
  // Reports the limit after clamping, so the model can see which one applied when it differs from
  // what it asked for.
  out.set("limit", limit);
  return out;
}

Result<Value> Runtime::executeRedis(Context& ctx, ToolCall& call, const Value& args) {
  const std::string id = ArgString(args, "connection_id");
  const std::string command = ArgString(args, "command");
  const std::string database = ArgString(args, "database");
  call.set_failure_summary(truncate(command, 80));
  if (command.empty()) return call.Fail(Status::InvalidArgument("command required"));
  const bool approved = AllowConfirmedWrite || (!RejectCallerConfirm && (argBool(args, "confirm_danger") ||
                                                                         argBool(args, "confirmDanger")));
  const RedisVerdict verdict = CheckRedisReadOnly(command);
  // A write here means whatever the read-only check turned down, so a command it does not accept
  // is treated with the same caution as a known write.
  const bool write = !verdict.Error.ok();
  if (write) {
    // Comes before both the policy and the approval, so neither can let a denied verb through.
    if (IsDeniedRedisVerb(verdict.Verb)) return call.Fail(verdict.Error);
    if (!Policy.WritesEnabled()) return call.Fail(verdict.Error);
    if (!approved) {
      call.Held();
      return heldForConfirm("command", command, id, database, "redis write requires explicit user confirmation",
                            verdict.Error.message());
    }
  }
  // Resolved after the classification, which depends on the command alone; in executeQuery the
  // driver is needed first to read the SQL.
  auto conn = resolveAllowed(id);
  if (!conn.ok()) return call.Fail(conn.status());
  if (!isFamily(conn->Driver, db::Family::kRedis)) return call.Fail(Status::InvalidArgument("connection is not redis"));
  db::ConnReq req = conn->ToConnReq();
  applyDatabase(&req, database);
  req.SQL = command;
  // Stays false for a read-only command even if the caller sent a confirmation, so the flag
  // reaches the database core only with an approved write.
  req.ConfirmDanger = write && approved;
  // Reads go through execSQL as well, not execReadOnly, so for Redis the verb check above is what
  // separates reads from writes in this handler.
  db::ExecResult res = execSQL(ctx, req);
  if (res.NeedConfirm) return call.Fail(Status::PermissionDenied("dangerous redis command blocked: " + res.Error));
  if (!res.Error.empty()) return call.Fail(Status::InvalidArgument(res.Error));
  call.OK(Fmt("cmd=%s rows=%d", {verdict.Verb, res.RowCount}));
  return gridOf(res);
}

}  // namespace kelvra::aitools
