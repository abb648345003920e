/*
 * Simulates the agent's database tools over tables kept in memory, so that a test can see which
 * tools were called, with what arguments, and which writes went through. Factory builds runtimes
 * that point back to one backend, which holds the tables and the logs and must outlive them. Call
 * logs the call, runs the before_call hook and checks the bound connection; dispatch then picks
 * the tool under mu_ and passes statements on to query. The public settings of the backend are
 * read partly without the lock, so set them before runtimes are in use.
 */
#include "testing/fake_tool_runtime.h"

#include <string>

#include "aitools/confirm_bind.h"
#include "core/json.h"
#include "core/strings.h"

namespace kelvra::testing {

namespace {

// Missing, null and blank values all read as an empty string, which callers treat as not given.
// Values of other kinds come back as JSON text, so the number 5 gives "5".
std::string argString(const Value& args, std::string_view key) {
  const Value* v = args.find(key);
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return std::string(TrimSpace(v->as_string()));
  return json::Encode(*v);
}

bool argBool(const Value& args, std::string_view key) {
  const Value* v = args.find(key);
  // Just a JSON true counts; the string "true" or the number 1 reads as false, so neither can
  // confirm a write.
  return v != nullptr && v->kind() == Value::Kind::kBool && v->as_bool();
}

// The pair {"sql", "string"} becomes "sql": {"type": "string"} under properties. With nothing
// required, the required key is left out instead of holding an empty array.
Value schemaObject(std::vector<std::pair<std::string, std::string>> props, std::vector<std::string> required) {
  Value p{Value::Object{}};
  for (auto& [name, type] : props) {
    Value prop{Value::Object{}};
    prop.set("type", type);
    p.set(name, std::move(prop));
  }
  Value s{Value::Object{}};
  s.set("type", "object");
  s.set("properties", std::move(p));
  if (!required.empty()) {
    Value::Array req;
    for (auto& r : required) req.emplace_back(r);
    s.set("required", Value(std::move(req)));
  }
  return s;
}

ai::OpenAITool tool(std::string name, std::string description, Value parameters) {
  ai::OpenAITool t;
  t.Function.Name = std::move(name);
  t.Function.Description = std::move(description);
  t.Function.Parameters = std::move(parameters);
  return t;
}

Value rowsResult(std::vector<std::string> columns, std::vector<Value> rows, bool withLimit) {
  Value r{Value::Object{}};
  Value::Array cols;
  for (auto& c : columns) cols.emplace_back(c);
  r.set("columns", Value(std::move(cols)));
  // Counted before the rows are moved away on the next line; afterwards the vector's size could no
  // longer be relied on.
  int64_t n = static_cast<int64_t>(rows.size());
  r.set("rows", Value(std::move(rows)));
  r.set("rowCount", n);
  // Time, truncated and limit are constants, so results are the same on every run and tests can
  // compare them whole.
  r.set("timeMs", int64_t{1});
  r.set("truncated", false);
  if (withLimit) r.set("limit", int64_t{100});
  return r;
}

}  // namespace

std::string FakeToolBackend::Digest(std::string_view connection_id, std::string_view database,
                                    std::string_view statement) {
  // Uses the hash function of aitools itself, so an expected digest in a test cannot drift from
  // the one computed there.
  return aitools::ConfirmAgentBindHash(connection_id, database, statement);
}

void FakeToolBackend::AddTable(const std::string& name, std::vector<std::pair<std::string, std::string>> columns,
                               const std::vector<std::string>& rows_json) {
  Table t;
  t.columns = std::move(columns);
  for (const auto& r : rows_json) {
    auto v = json::ParseWhole(r);
    // A row that is not valid JSON is skipped without an error, so a table can end up with fewer
    // rows than were passed.
    if (v.ok()) t.rows.push_back(std::move(v).value());
  }
  std::lock_guard<std::mutex> l(mu_);
  // Tables keep the order in which they were added. A repeated name adds a second entry, and
  // lookups stop at the first.
  tables_.emplace_back(name, std::move(t));
}

std::function<Result<std::unique_ptr<ai::ToolRuntime>>()> FakeToolBackend::Factory() {
  return [this]() -> Result<std::unique_ptr<ai::ToolRuntime>> {
    // Checked on every build, not when the factory is made, so a test can set or clear the error
    // in between. A failed build is not counted in built_.
    if (!policy_error.empty()) return Status::Internal(policy_error);
    {
      std::lock_guard<std::mutex> l(mu_);
      ++built_;
    }
    return std::unique_ptr<ai::ToolRuntime>(std::make_unique<FakeToolRuntime>(this));
  };
}

std::vector<FakeToolCallRecord> FakeToolBackend::calls() const {
  std::lock_guard<std::mutex> l(mu_);
  // Returns a copy made under the lock, so the caller can walk through it while further calls are
  // being logged.
  return calls_;
}

std::vector<std::string> FakeToolBackend::writes() const {
  std::lock_guard<std::mutex> l(mu_);
  return writes_;
}

size_t FakeToolBackend::runtimes_built() const {
  std::lock_guard<std::mutex> l(mu_);
  return built_;
}

bool FakeToolRuntime::WritesEnabled() const { return b_->writes_enabled; }

Status FakeToolRuntime::AllowConnection(std::string_view id) const {
  if (b_->whitelisted && TrimSpace(id) == b_->connection_id) return Status();
  return Status::PermissionDenied("connection not allowed: " + std::string(TrimSpace(id)) +
                                  " not in allowed_connection_ids");
}

std::vector<ai::OpenAITool> FakeToolRuntime::OpenAITools() const {
  // The names must match the strings compared in dispatch: a tool listed here without a branch
  // there would fail as unknown.
  return {
      tool("kelvra_list_connections", "List whitelisted Kelvra connections.", schemaObject({}, {})),
      tool("kelvra_list_databases", "List databases for a connection.",
           schemaObject({{"connection_id", "string"}}, {"connection_id"})),
      tool("kelvra_list_tables", "List tables/views (or engine equivalents) in a database.",
           schemaObject({{"connection_id", "string"}, {"database", "string"}}, {"connection_id"})),
      tool("kelvra_describe_table", "Describe columns and metadata for a table.",
           schemaObject({{"connection_id", "string"}, {"database", "string"}, {"table", "string"}},
                        {"connection_id", "table"})),
      tool("kelvra_get_schema_context", "Compact schema text for LLM context.",
           schemaObject({{"connection_id", "string"}, {"database", "string"}, {"max_tables", "integer"}},
                        {"connection_id"})),
      tool("kelvra_execute_query", "Execute SQL.",
           schemaObject({{"connection_id", "string"},
                         {"sql", "string"},
                         {"database", "string"},
                         {"limit", "integer"},
                         {"confirm_danger", "boolean"}},
                        {"connection_id", "sql"})),
      tool("kelvra_execute_redis_command", "Execute Redis command.",
           schemaObject({{"connection_id", "string"},
                         {"command", "string"},
                         {"database", "string"},
                         {"confirm_danger", "boolean"}},
                        {"connection_id", "command"})),
  };
}

Result<Value> FakeToolRuntime::Call(Context& ctx, std::string_view name, const Value& args) {
  std::string t(name);
  {
    // Logged before any check, so calls refused by the hook or by the connection check show up in
    // calls() as well. The runtime's settings are copied as they stand at this moment.
    FakeToolCallRecord rec;
    rec.tool = t;
    rec.args = args;
    rec.run_id = RunID;
    rec.source = Source;
    rec.bound_connection = BoundConnectionID;
    rec.allow_confirmed_write = AllowConfirmedWrite;
    rec.reject_caller_confirm = RejectCallerConfirm;
    std::lock_guard<std::mutex> l(b_->mu_);
    b_->calls_.push_back(std::move(rec));
  }
  // The lock was released with the block above, so the hook may block, or call calls() and
  // writes(), without deadlock. An error it returns ends the call before the tool runs.
  if (b_->before_call) KELVRA_RETURN_IF_ERROR(b_->before_call(ctx, t));
  // A bound runtime also refuses a call without connection_id, as the empty string differs from
  // the bound id. Listing connections is exempt because it takes no such argument.
  if (!BoundConnectionID.empty() && t != "kelvra_list_connections" &&
      argString(args, "connection_id") != BoundConnectionID) {
    return Status::InvalidArgument("tool connection differs from the current Agent connection");
  }
  return dispatch(t, args);
}

Result<Value> FakeToolRuntime::dispatch(const std::string& t, const Value& args) {
  // Held for the whole tool, query included, which relies on it. Neither may call a backend method
  // that locks mu_ again.
  std::lock_guard<std::mutex> l(b_->mu_);
  if (t == "kelvra_list_connections") {
    Value c{Value::Object{}};
    c.set("id", b_->connection_id);
    c.set("driver", b_->driver);
    c.set("database", b_->database);
    Value r{Value::Object{}};
    r.set("connections", Value(Value::Array{c}));
    return r;
  }
  if (t == "kelvra_list_databases") {
    Value r{Value::Object{}};
    r.set("databases", Value(Value::Array{Value(b_->database)}));
    return r;
  }
  if (t == "kelvra_list_tables") {
    Value::Array names;
    for (const auto& [n, _] : b_->tables_) names.emplace_back(n);
    Value r{Value::Object{}};
    r.set("tables", Value(std::move(names)));
    // Echoes the argument, empty if absent. The list of tables does not depend on it.
    r.set("database", argString(args, "database"));
    return r;
  }
  if (t == "kelvra_describe_table" || t == "kelvra_get_schema_context") {
    std::string want = argString(args, "table");
    if (t == "kelvra_describe_table" && want.empty()) return Status::InvalidArgument("table required");
    std::string schema;
    for (const auto& [n, table] : b_->tables_) {
      std::vector<std::string> cols;
      for (const auto& [c, type] : table.columns) cols.push_back(c + " " + type);
      // Each table adds a line such as main.users(id INTEGER, name TEXT). The text is returned
      // only if the loop runs to its end; a table matching `want` returns from inside it.
      schema += b_->database + "." + n + "(" + Join(cols, ", ") + ")\n";
      if (n != want) continue;
      Value::Array columns;
      for (const auto& [c, type] : table.columns) {
        Value col{Value::Object{}};
        col.set("name", c);
        col.set("type", type);
        columns.push_back(std::move(col));
      }
      Value r{Value::Object{}};
      r.set("table", n);
      r.set("database", argString(args, "database"));
      r.set("columns", Value(std::move(columns)));
      return r;
    }
    // Getting here means that no name was equal to `want`, compared with case.
    if (t == "kelvra_describe_table") return Status::InvalidArgument("no such table: " + want);
    Value r{Value::Object{}};
    r.set("schema", schema);
    r.set("truncated", false);
    return r;
  }
  if (t == "kelvra_execute_query") return query(args, false);
  if (t == "kelvra_execute_redis_command") return query(args, true);
  return Status::InvalidArgument("unknown tool: " + t);
}

// REQUIRES: b_->mu_ held.
Result<Value> FakeToolRuntime::query(const Value& args, bool redis) {
  std::string stmt = argString(args, redis ? "command" : "sql");
  if (stmt.empty()) return Status::InvalidArgument(redis ? "command required" : "sql required");
  std::string upper = ToUpperASCII(stmt);
  // Decided by the first characters alone. GET and TYPE need a following space, and whatever is
  // not listed counts as a write, for instance a query that starts with WITH.
  bool readOnly = redis ? (StartsWith(upper, "GET ") || StartsWith(upper, "TYPE ")) : StartsWith(upper, "SELECT");
  if (readOnly) {
    if (redis) return rowsResult({"value"}, {Value(Value::Object{{"value", Value("v")}})}, false);
    for (const auto& [n, table] : b_->tables_) {
      // Looks for the name after a space, ignoring case, so "select * from users" finds users. The
      // table added first wins if several match. Conditions and column lists are not evaluated:
      // all columns and rows come back.
      if (!Contains(upper, " " + ToUpperASCII(n))) continue;
      std::vector<std::string> cols;
      for (const auto& c : table.columns) cols.push_back(c.first);
      return rowsResult(cols, table.rows, true);
    }
    // A SELECT that names no known table gets a single row with 1, which suits probes such as
    // SELECT 1.
    return rowsResult({"1"}, {Value(Value::Object{{"1", Value(int64_t{1})}})}, true);
  }
  // Comes before the approval test, so not even AllowConfirmedWrite gets a write past a read-only
  // policy. For "delete from users" the message names DELETE.
  if (!b_->writes_enabled) {
    return Status::InvalidArgument("not a read-only statement (starts with " + Split(upper, " ")[0] +
                                   "); P0 MCP is read-only");
  }
  // Approval comes from the runtime's own flag or from confirm_danger in the arguments, and the
  // latter counts only while RejectCallerConfirm is off.
  bool approved = AllowConfirmedWrite || (!RejectCallerConfirm && argBool(args, "confirm_danger"));
  if (!approved) {
    std::string conn = argString(args, "connection_id");
    std::string db = BoundDatabase.empty() ? argString(args, "database") : BoundDatabase;
    Value r{Value::Object{}};
    // A held write is a normal result, not an error status, and leaves writes_ unchanged. Its
    // digest covers the trimmed statement in its original case, so Digest must be given the same
    // text to match.
    r.set("needConfirm", true);
    r.set(redis ? "command" : "sql", stmt);
    r.set("confirmBind", FakeToolBackend::Digest(conn, BoundConnectionID.empty() ? "" : db, stmt));
    r.set("message", redis ? "redis write requires explicit user confirmation" : "write requires explicit user confirmation");
    r.set("reason", "not a read-only statement");
    return r;
  }
  // The write is recorded but not carried out: the tables stay as they are, and a later SELECT
  // returns the same rows.
  b_->writes_.push_back(stmt);
  return rowsResult({}, {}, !redis);
}

}  // namespace kelvra::testing
