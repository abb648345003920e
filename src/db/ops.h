#pragma once

// The database operations the endpoints (and the AI tools) call. Each checks
// what is common to every store once, then hands the request to the store
// that serves its driver key (Service::StoreFor: Redis, Elasticsearch,
// InfluxDB and the agent-backed drivers first, then the SQL families).

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/status.h"
#include "db/types.h"

namespace kelvra::db {

class Pool;
struct Service;

// ---- opening and testing (ops.cc) -----------------------------------------

// Proves that the settings reach the database, through the SSH tunnel when
// enabled: the store's refusal of a tunnel and the tunnel's own failures as
// they are, the dial test's as "数据库: %w".
Status TestConnection(Context& ctx, Service& svc, const ConnReq& req);
// Opens a session after a successful dial test; returns its id.
Result<std::string> OpenSession(Context& ctx, Service& svc, const ConnReq& req);

// ---- catalog (catalog.cc) -------------------------------------------------

Result<std::vector<std::string>> ListDatabases(Context& ctx, Service& svc, const ConnReq& req);
Result<std::vector<std::string>> ListTables(Context& ctx, Service& svc, const ConnReq& req);
// "缺少表名" without a table, before any store is asked.
Result<std::vector<ColumnInfo>> ListColumns(Context& ctx, Service& svc, const ConnReq& req);

// ---- execution (exec.cc) --------------------------------------------------

// Runs the request's text and returns its rows, affected count or failure;
// never fails outside the result. An ended context, a blank text ("empty
// sql") and, unless confirmed or the store guards itself, a dangerous
// statement (needConfirm) are answered before the store is asked.
ExecResult ExecSQL(Context& ctx, Service& svc, const ConnReq& req);
// The SQL families' execution on a pool: rows (paged by limit and offset)
// when isQuerySQL holds, else the affected count.
ExecResult execOnDB(Context& ctx, Pool& pool, SteadyTime start, const ConnReq& req);
// Runs the request's text so that it cannot write, with the limit, offset and
// answers of ExecSQL: through the SQL family's read-only execution
// (SqlConnection::RunReadOnly: a read-only transaction or setting, and at most
// the text's first statement reaches the server). A store without such a
// mode (Redis, the HTTP stores, the agent-backed drivers) refuses it
// (Store::AdmitReadOnly) before the dangerous-statement guard, which applies
// as in ExecSQL.
ExecResult ExecReadOnlySQL(Context& ctx, Service& svc, const ConnReq& req);
ExecResult execOnDBReadOnly(Context& ctx, Pool& pool, SteadyTime start, const ConnReq& req);
// Whether the text returns rows: after leading comments, SELECT, SHOW,
// DESCRIBE, DESC, EXPLAIN, WITH or PRAGMA followed by a blank, tab, line feed
// or the end.
bool isQuerySQL(std::string_view sql);

// ---- plans (explain.cc) ---------------------------------------------------

// "empty sql" for a blank text; one trailing ";" dropped; then the store's
// plan or refusal, with the time since the start.
ExplainResult ExplainSQL(Context& ctx, Service& svc, const ConnReq& req);

}  // namespace kelvra::db
