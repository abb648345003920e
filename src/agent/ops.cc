/*
 * Turns database requests into calls on an agent process and turns the replies back into the
 * database layer's results. AgentStore forwards to the free functions, which go through
 * Agents::withAgent to obtain a client and the handle of an open connection, then send one
 * operation such as "query", "exec" or "metaTables". Replies are decoded inside the callback into
 * a local that is returned only when the whole call succeeded. For a statement, agentIsQuery first
 * decides between a page of rows and an affected-row count.
 */
#include "agent/ops.h"

#include <algorithm>

#include "core/format.h"
#include "core/json.h"
#include "core/strings.h"
#include "db/danger.h"
#include "db/open.h"
#include "db/ops.h"

namespace kelvra::agent {
namespace {

constexpr int64_t kExecTimeoutSec = 60;
constexpr int64_t kCatalogTimeoutSec = 30;
// Bounds offset + limit, not the limit alone: the "query" operation takes no offset, so skipped
// rows are fetched as well and cost as much as returned ones.
constexpr int64_t kMaxPage = 20000;
constexpr int64_t kTablesMaxRows = 10000;
constexpr int64_t kPlanMaxRows = 200;
constexpr auto kPingLimit = std::chrono::seconds(10);

// {"names": [strings]}; an absent or null list is empty.
Result<std::vector<std::string>> decodeNames(Value v) {
  KELVRA_RETURN_IF_ERROR(asObject(v, "result"));
  std::vector<std::string> names;
  if (const Value* n = v.find("names"); n != nullptr && !n->is_null()) {
    if (Status st = json::BindField(*n, "names", &names); !st.ok()) return decodeFailure(st);
  }
  return names;
}

Value handleArgs(const std::string& handle) {
  Value args(Value::Object{});
  args.set("handle", Value(handle));
  return args;
}

// Used directly by agentExecSQL, which has to report an unknown driver inside an ExecResult.
// Callers that return a Result go through specFor, which turns the null into an error.
const AgentSpec* specOrNull(Agents& agents, const db::ConnReq& req) { return agents.Find(req.Driver); }

Result<const AgentSpec*> specFor(Agents& agents, const db::ConnReq& req) {
  const AgentSpec* spec = specOrNull(agents, req);
  if (spec == nullptr) return Status::InvalidArgument(db::unsupportedDriverMessage(req.Driver));
  return spec;
}

// The arguments of "query"; "db" only where the caller sends it.
Value queryArgs(const std::string& handle, const std::string& sql, int64_t max_rows, int64_t timeout_sec,
                const std::string* db) {
  Value args = handleArgs(handle);
  args.set("sql", Value(sql));
  args.set("maxRows", Value(max_rows));
  args.set("timeoutSec", Value(timeout_sec));
  if (db != nullptr) args.set("db", Value(*db));
  return args;
}

// One "query" call through withAgent.
Result<QueryReply> runQuery(Context& ctx, Agents& agents, const db::ConnReq& req, const std::string& sql,
                            int64_t max_rows, int64_t timeout_sec, bool send_db) {
  QueryReply out;
  Status st = agents.withAgent(ctx, req, [&](AgentClient& client, const std::string& handle) -> Status {
    // The arguments are built inside the callback because the handle is known only there. The
    // pointer to req.Database is needed just while they are built.
    Value args = queryArgs(handle, sql, max_rows, timeout_sec, send_db ? &req.Database : nullptr);
    KELVRA_ASSIGN_OR_RETURN(Value result, client.call(ctx, "query", &args));
    KELVRA_ASSIGN_OR_RETURN(out, decodeQuery(std::move(result)));
    return Status();
  });
  if (!st.ok()) return st;
  return out;
}

// One "query" call through withAgent, its rows (from the `skip`-th on) as
// result rows.
Result<QueryRows> runQueryRows(Context& ctx, Agents& agents, const db::ConnReq& req, const std::string& sql,
                               int64_t max_rows, int64_t timeout_sec, bool send_db, size_t skip) {
  QueryRows out;
  Status st = agents.withAgent(ctx, req, [&](AgentClient& client, const std::string& handle) -> Status {
    Value args = queryArgs(handle, sql, max_rows, timeout_sec, send_db ? &req.Database : nullptr);
    // Takes the raw response line instead of a decoded Value, so queryRowsOf can build the result
    // rows straight from the text and drop the first `skip` of them.
    KELVRA_ASSIGN_OR_RETURN(std::string line, client.callLine(ctx, "query", &args));
    KELVRA_ASSIGN_OR_RETURN(out, queryRowsOf(line, skip));
    return Status();
  });
  if (!st.ok()) return st;
  return out;
}

// An operation answering {"names": [...]}, through withAgent; `args` gets the handle.
Result<std::vector<std::string>> callNames(Context& ctx, Agents& agents, const db::ConnReq& req, std::string_view op,
                                           Value args) {
  std::vector<std::string> names;
  Status st = agents.withAgent(ctx, req, [&](AgentClient& client, const std::string& handle) -> Status {
    // The handle goes into a copy, which leaves `args` as the caller built it however often the
    // callback runs.
    Value a = args;
    a.set("handle", Value(handle));
    KELVRA_ASSIGN_OR_RETURN(Value result, client.call(ctx, op, &a));
    KELVRA_ASSIGN_OR_RETURN(names, decodeNames(std::move(result)));
    return Status();
  });
  if (!st.ok()) return st;
  return names;
}

// `i` must not be past the end of `s`, or substr throws.
bool isSpaceAt(std::string_view s, size_t i, size_t* len) { return IsSpaceAt(s.substr(i), len); }

}  // namespace

// Extracts the upper-case command word of a statement. "ls /a" gives LS. For "db.users.find({})"
// the first word is the whole text, the part up to the second dot is dropped, and the bracket cut
// leaves FIND. With no second dot the prefix stays, so "db.stats()" gives DB.STATS; blank input
// gives an empty string.
std::string agentVerb(std::string_view stmt) {
  std::string_view s = TrimSpace(stmt);
  size_t end = 0;
  while (end < s.size()) {
    size_t len = 0;
    if (isSpaceAt(s, end, &len)) break;
    ++end;
  }
  std::string word(s.substr(0, end));
  if (StartsWith(word, "db.")) {
    size_t first = word.find('.');
    size_t second = word.find('.', first + 1);
    if (second != std::string::npos) word = word.substr(second + 1);
  }
  size_t cut = word.find_first_of("({");
  if (cut != std::string::npos) word.resize(cut);
  return ToUpperASCII(word);
}

// Rewrites the write verbs so that a check made for SQL recognises them: "db.u.deleteMany({})"
// becomes "db.u.DELETE({})". The match is case-sensitive and applies anywhere in the text,
// including inside strings. The result serves the danger check alone; the agent is sent the
// original statement.
std::string mongoVerbAsSQL(std::string_view stmt) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"deleteOne", "DELETE"}, {"deleteMany", "DELETE"}, {"updateOne", "UPDATE"}, {"updateMany", "UPDATE"}};
  std::string out;
  out.reserve(stmt.size());
  size_t i = 0;
  while (i < stmt.size()) {
    bool replaced = false;
    for (const auto& [from, to] : kWords) {
      // compare shortens the range at the end of the text, so a partial word there cannot match or
      // read too far. Each pass moves `i` on by a whole word or by one byte, which ends the loop.
      if (stmt.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += stmt[i++];
  }
  return out;
}

// Decides whether a statement returns rows. ZooKeeper and MongoDB statements are not SQL, so they
// are judged by their verb, and a verb not listed here goes to "exec".
bool agentIsQuery(const AgentSpec& spec, std::string_view sql) {
  if (spec.DriverKey == "zookeeper" || spec.DriverKey == "mongodb") {
    const std::string verb = agentVerb(sql);
    if (spec.DriverKey == "zookeeper") return verb == "GET" || verb == "LS";
    return verb == "FIND" || verb == "COUNT";
  }
  return db::isQuerySQL(sql);
}

Result<std::vector<std::string>> agentListDatabases(Context& ctx, Agents& agents, const db::ConnReq& req) {
  KELVRA_ASSIGN_OR_RETURN(const AgentSpec* spec, specFor(agents, req));
  // Answered from the spec alone, so this list is available even when the agent cannot be started.
  if (!spec->DefaultDatabase.empty()) return std::vector<std::string>{spec->DefaultDatabase};
  return callNames(ctx, agents, req, "metaDatabases", Value(Value::Object{}));
}

Result<std::vector<std::string>> agentListTables(Context& ctx, Agents& agents, const db::ConnReq& req) {
  KELVRA_ASSIGN_OR_RETURN(const AgentSpec* spec, specFor(agents, req));
  // A spec with its own listing statement has it sent as written, without "db". Other specs use
  // "metaTables", with the request's database as the schema.
  if (!spec->TablesSQL.empty()) {
    KELVRA_ASSIGN_OR_RETURN(QueryReply q, runQuery(ctx, agents, req, spec->TablesSQL, kTablesMaxRows,
                                                   agentTimeoutSec(ctx, kCatalogTimeoutSec), false));
    std::vector<std::string> names;
    // A reply without columns has no first cell, so row[0] must not be read.
    if (q.columns.empty()) return names;
    // A row's first cell is its member under the first column's name.
    for (auto& row : q.rows) {
      // Cells that are null, empty or not strings are left out of the list.
      if (row[0].is_string() && !row[0].as_string().empty()) names.push_back(std::move(row[0].as_string()));
    }
    return names;
  }
  Value args(Value::Object{});
  args.set("schema", Value(req.Database));
  return callNames(ctx, agents, req, "metaTables", std::move(args));
}

Result<std::vector<db::ColumnInfo>> agentListColumns(Context& ctx, Agents& agents, const db::ConnReq& req) {
  // Only the error matters here: it rejects an unknown driver before an agent is involved. A reply
  // with no "columns", or a null one, later counts as an empty list, not as a failure.
  KELVRA_RETURN_IF_ERROR(specFor(agents, req).status());
  std::vector<db::ColumnInfo> cols;
  Status st = agents.withAgent(ctx, req, [&](AgentClient& client, const std::string& handle) -> Status {
    Value args = handleArgs(handle);
    args.set("schema", Value(req.Database));
    args.set("table", Value(req.Table));
    KELVRA_ASSIGN_OR_RETURN(Value result, client.call(ctx, "metaColumns", &args));
    KELVRA_RETURN_IF_ERROR(asObject(result, "result"));
    if (const Value* c = result.find("columns"); c != nullptr && !c->is_null()) {
      if (Status b = json::BindField(*c, "columns", &cols); !b.ok()) return decodeFailure(b);
    }
    return Status();
  });
  if (!st.ok()) return st;
  return cols;
}

// Failures are returned inside the result, not as a Status. `start` comes from the caller, so
// TimeMs also covers the work done before this call.
db::ExecResult agentExecSQL(Context& ctx, Agents& agents, SteadyTime start, const db::ConnReq& req) {
  const AgentSpec* spec = specOrNull(agents, req);
  if (spec == nullptr) return db::execFail(start, Status::InvalidArgument(db::unsupportedDriverMessage(req.Driver)));
  const int64_t timeout_sec = agentTimeoutSec(ctx, kExecTimeoutSec);
  if (agentIsQuery(*spec, req.SQL)) {
    const int64_t offset = db::effectiveOffset(req.Offset);
    const int64_t limit = db::effectiveLimit(req.Limit);
    // Offset 19990 with limit 10 is the last page of that size allowed, at exactly 20000; limit 11
    // is refused before anything is sent.
    if (offset + limit > kMaxPage) {
      return db::execFail(start, Status::InvalidArgument(Fmt("agent 驱动暂不支持深分页（offset+limit ≤ %d）", {kMaxPage})));
    }
    // The agent is asked for every row up to the end of the page, and the first `offset` are then
    // dropped. Offset 27 with limit 5 fetches up to 32 rows and keeps at most 5.
    auto q = runQueryRows(ctx, agents, req, req.SQL, offset + limit, timeout_sec, true, static_cast<size_t>(offset));
    if (!q.ok()) return db::execFail(start, q.status());
    db::ExecResult r;
    r.Columns = std::move(q->columns);
    r.Rows = std::move(q->rows);
    r.RowCount = static_cast<int64_t>(r.Rows->size());
    r.TimeMs = db::elapsedMs(start);
    r.Truncated = q->truncated;
    r.Limit = limit;
    r.Offset = offset;
    return r;
  }
  int64_t affected = 0;
  Status st = agents.withAgent(ctx, req, [&](AgentClient& client, const std::string& handle) -> Status {
    Value args = handleArgs(handle);
    args.set("sql", Value(req.SQL));
    args.set("timeoutSec", Value(timeout_sec));
    args.set("db", Value(req.Database));
    KELVRA_ASSIGN_OR_RETURN(Value result, client.call(ctx, "exec", &args));
    KELVRA_RETURN_IF_ERROR(asObject(result, "result"));
    // When the reply has no "affectedRows", the count stays 0 and the statement still succeeds.
    if (const Value* n = result.find("affectedRows")) {
      if (Status b = json::BindField(*n, "affectedRows", &affected); !b.ok()) return decodeFailure(b);
    }
    return Status();
  });
  if (!st.ok()) return db::execFail(start, st);
  db::ExecResult r;
  // The count is presented as an ordinary result of one row and one column, so the row set's names
  // have to match Columns.
  r.Columns = std::vector<std::string>{"affected_rows"};
  r.Rows->names = *r.Columns;
  r.Rows->rows.push_back({Value(affected)});
  r.RowCount = 1;
  r.TimeMs = db::elapsedMs(start);
  return r;
}

// A failure is stored in Error with the time taken, leaving the columns and rows unset. The plan
// is capped at 200 rows, and a cut is not reported.
db::ExplainResult agentExplain(Context& ctx, Agents& agents, std::string_view stmt, const db::ConnReq& req) {
  const SteadyTime start = std::chrono::steady_clock::now();
  db::ExplainResult r;
  auto q = runQueryRows(ctx, agents, req, "EXPLAIN " + std::string(stmt), kPlanMaxRows,
                        agentTimeoutSec(ctx, kCatalogTimeoutSec), false, 0);
  if (!q.ok()) {
    r.Error = db::errMsg(q.status());
  } else {
    r.Columns = std::move(q->columns);
    r.Rows = std::move(q->rows);
  }
  r.TimeMs = db::elapsedMs(start);
  return r;
}

Status agentPing(Context& ctx, Agents& agents, const db::ConnReq& req) {
  return agents.withAgent(ctx, req, [&](AgentClient& client, const std::string& handle) -> Status {
    // The ten seconds start once withAgent has supplied a handle, so they limit the ping and not
    // the work of obtaining that handle. shared_from_this requires that the caller's context is
    // owned by a shared_ptr.
    auto ping_ctx = Context::Child(ctx.shared_from_this(), kPingLimit);
    Value args = handleArgs(handle);
    return client.call(*ping_ctx, "ping", &args).status();
  });
}

std::vector<std::string> agentDangerFindings(const db::ConnReq& req) {
  if (db::driverKey(req.Driver) == "mongodb") return db::CheckDangerousSQL(req.Driver, mongoVerbAsSQL(req.SQL));
  return db::CheckDangerousSQL(req.Driver, req.SQL);
}

Status AgentStore::AdmitTunnel(const db::ConnReq& req) const {
  // Requests that ask for an SSH tunnel are refused with a message naming the driver; all others
  // are admitted.
  if (req.SSHEnabled) return Status::InvalidArgument(agentSSHMessage(req.Driver));
  return Status();
}

Status AgentStore::TestConnection(Context& ctx, const db::ConnReq& req) { return agentPing(ctx, *agents_, req); }

Result<std::vector<std::string>> AgentStore::ListDatabases(Context& ctx, const db::ConnReq& req) {
  return agentListDatabases(ctx, *agents_, req);
}

Result<std::vector<std::string>> AgentStore::ListTables(Context& ctx, const db::ConnReq& req) {
  return agentListTables(ctx, *agents_, req);
}

Result<std::vector<db::ColumnInfo>> AgentStore::ListColumns(Context& ctx, const db::ConnReq& req) {
  return agentListColumns(ctx, *agents_, req);
}

std::vector<std::string> AgentStore::DangerFindings(const db::ConnReq& req) const { return agentDangerFindings(req); }

db::ExecResult AgentStore::Exec(Context& ctx, db::SteadyTime start, const db::ConnReq& req) {
  return agentExecSQL(ctx, *agents_, start, req);
}

db::ExplainResult AgentStore::Explain(Context& ctx, std::string_view stmt, const db::ConnReq& req) {
  return agentExplain(ctx, *agents_, stmt, req);
}

}  // namespace kelvra::agent
