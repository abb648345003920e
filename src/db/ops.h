#pragma once

// The database operations the endpoints call, dispatched by driver key in one
// fixed order: Redis, Elasticsearch, InfluxDB and the agent-backed drivers
// first, then the SQL families through withDB.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/status.h"
#include "db/pool.h"
#include "db/types.h"

namespace kelvra::db {

struct Service;

// ---- opening and testing (ops.cc) -----------------------------------------

// The dial test without tunnel handling: the store's own test, or for the SQL
// families Open, one ping, close.
Status testDial(Context& ctx, Service& svc, const ConnReq& req);
// Proves that the settings reach the database (through the SSH tunnel when
// enabled); failures read "数据库: %w" except the tunnel's own.
Status TestConnection(Context& ctx, Service& svc, const ConnReq& req);
// Opens a session after a successful dial test; returns its id.
Result<std::string> OpenSession(Context& ctx, Service& svc, const ConnReq& req);

// "%s 暂不可用" for agent-backed drivers until their agent exists.
std::string agentUnavailableMessage(const std::string& driver_as_sent);

// ---- catalog (catalog.cc) -------------------------------------------------

Result<std::vector<std::string>> ListDatabases(Context& ctx, Service& svc, const ConnReq& req);
Result<std::vector<std::string>> ListTables(Context& ctx, Service& svc, const ConnReq& req);
// "缺少表名" without a table.
Result<std::vector<ColumnInfo>> ListColumns(Context& ctx, Service& svc, const ConnReq& req);

// ---- execution (exec.cc) --------------------------------------------------

// Runs the request's text and returns its rows, affected count or failure;
// never fails outside the result.
ExecResult ExecSQL(Context& ctx, Service& svc, const ConnReq& req);
ExecResult execOnDB(Context& ctx, Pool& pool, SteadyTime start, const ConnReq& req);
// Runs the request's text so that it cannot write, with the limit, offset and
// answers of ExecSQL: through the SQL family's read-only execution
// (SqlConnection::RunReadOnly: a read-only transaction or setting, and at most
// the text's first statement reaches the server). Stores without such a mode
// (Redis, the HTTP stores, the agent-backed drivers) are refused; the
// dangerous-statement guard applies as in ExecSQL.
ExecResult ExecReadOnlySQL(Context& ctx, Service& svc, const ConnReq& req);
ExecResult execOnDBReadOnly(Context& ctx, Pool& pool, SteadyTime start, const ConnReq& req);
// Whether the text returns rows: after leading comments, SELECT, SHOW,
// DESCRIBE, DESC, EXPLAIN, WITH or PRAGMA followed by a blank, tab, line feed
// or the end.
bool isQuerySQL(std::string_view sql);

// ---- plans (explain.cc) ---------------------------------------------------

ExplainResult ExplainSQL(Context& ctx, Service& svc, const ConnReq& req);
ExplainResult explainOnDB(Context& ctx, Pool& pool, std::string_view stmt, const ConnReq& req);
ExplainResult explainRows(Context& ctx, Pool& pool, std::string_view plan_sql);

}  // namespace kelvra::db
