#pragma once

// The tool runtime: the one place where the AI reaches the user's databases.
// It runs the seven tools of schema.h for the built-in agent (source "agent")
// and for the external MCP server (source "mcp"), checks every call against
// the policy (mcp.json) and the saved connections (connections.json), runs
// the catalog and query operations of the database core, holds every write
// for an explicit user confirmation, and writes one audit line per call.
//
// What a call classified read-only sends can never write: exactly one
// statement, as the connection's family reads the text, run through the
// family's read-only execution (a read-only transaction or setting), with
// the policy's row limit. Redis calls run only verbs of the read-only allow
// list unless a write was approved; the deny list never runs. A connection
// off the whitelist is never opened. A runtime bound to a connection (and a
// database) keeps every call there, whatever the arguments say.
//
//   auto rt = aitools::DefaultRuntime(home, &dbsvc);   // loads mcp.json
//   if (!rt.ok()) ...;                                 // "mcp.json: ..."
//   (*rt)->Source = "mcp";
//   auto res = (*rt)->Call(ctx, "kelvra_execute_query", args);
//   // res: the result object, a {"needConfirm": true, ...} object for a
//   // write held for confirmation, or the error text the model is shown.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tool_runtime.h"
#include "aitools/audit.h"
#include "aitools/connections.h"
#include "aitools/policy.h"
#include "core/context.h"
#include "core/result.h"
#include "core/status.h"
#include "core/value.h"
#include "db/types.h"

namespace kelvra::db {
struct Service;
}  // namespace kelvra::db

namespace kelvra::aitools {

// One request's tool executor (an agent run, a confirmation, one MCP call):
// it holds the policy loaded when it was built and reads the saved
// connections again on every call. Used by one thread at a time. The
// settings of ai::ToolRuntime (BoundConnectionID, BoundDatabase,
// RejectCallerConfirm, AllowConfirmedWrite, Source, RunID) apply to every
// Call.
class Runtime : public ai::ToolRuntime {
 public:
  // `home`: the user's home directory (empty when unknown). `svc`: the
  // database core the default operations run on; it must outlive the
  // runtime (may be null when every operation below is supplied).
  Runtime(std::string home, db::Service* svc, aitools::Policy policy);

  aitools::Policy Policy;

  // The operations the tools run. Each one left empty uses its default:
  // LoadConnections and FindConnection under `home`; ExecSQL, ExecReadOnlySQL,
  // ListDatabases, ListTables and ListColumns of the database core; the
  // audit file under `home`.
  std::function<Result<std::vector<SavedConnection>>()> LoadConns;
  std::function<Result<SavedConnection>(std::string_view id)> FindConn;
  std::function<db::ExecResult(Context&, const db::ConnReq&)> ExecSQL;       // approved writes, Redis
  std::function<db::ExecResult(Context&, const db::ConnReq&)> ExecReadOnly;  // read-only statements
  std::function<Result<std::vector<std::string>>(Context&, const db::ConnReq&)> ListDB;
  std::function<Result<std::vector<std::string>>(Context&, const db::ConnReq&)> ListTbl;
  std::function<Result<std::vector<db::ColumnInfo>>(Context&, const db::ConnReq&)> ListCol;
  // Receives each audit entry, completed (mode, source, run id), in place of
  // the audit file.
  std::function<void(AuditEntry)> Audit;

  bool WritesEnabled() const override;
  Status AllowConnection(std::string_view id) const override;
  std::vector<ai::OpenAITool> OpenAITools() const override;

  // Runs the tool `name` with the argument object `args`. Failures are
  // errors carrying the text the model is shown; a write that the policy
  // allows but nobody approved is a result object with "needConfirm" true,
  // the statement in "sql" (a Redis command in "command"), its digest in
  // "confirmBind", "message" and "reason", and nothing has run. Every tool
  // call writes one audit line, except the bound-connection and
  // bound-database refusals, an unknown tool, and the two answers a bound
  // runtime gives without asking a database (the connection list and the
  // database list).
  Result<Value> Call(Context& ctx, std::string_view name, const Value& args) override;

 private:
  class ToolCall;

  Result<SavedConnection> resolveAllowed(std::string_view id) const;
  void audit(AuditEntry e) const;
  // The operations: the caller's when supplied, else the database core's.
  Result<std::vector<std::string>> listDB(Context& ctx, const db::ConnReq& req) const;
  Result<std::vector<std::string>> listTbl(Context& ctx, const db::ConnReq& req) const;
  Result<std::vector<db::ColumnInfo>> listCol(Context& ctx, const db::ConnReq& req) const;
  db::ExecResult execSQL(Context& ctx, const db::ConnReq& req) const;
  db::ExecResult execReadOnly(Context& ctx, const db::ConnReq& req) const;

  Result<Value> listConnections(ToolCall& call);
  Result<Value> listDatabases(Context& ctx, ToolCall& call, const Value& args);
  Result<Value> listTables(Context& ctx, ToolCall& call, const Value& args);
  Result<Value> describeTable(Context& ctx, ToolCall& call, const Value& args);
  Result<Value> schemaContext(Context& ctx, ToolCall& call, const Value& args);
  Result<Value> executeQuery(Context& ctx, ToolCall& call, const Value& args);
  Result<Value> executeRedis(Context& ctx, ToolCall& call, const Value& args);
  Value heldForConfirm(std::string_view key, const std::string& statement, const std::string& connection_id,
                       const std::string& database, std::string_view message, const std::string& reason) const;

  const std::string home_;
  db::Service* const svc_;
};

// Loads the policy of `home` (its error is returned, and no runtime) and
// builds a runtime with it and every other setting empty.
Result<std::unique_ptr<Runtime>> DefaultRuntime(std::string_view home, db::Service* svc);

// A tool argument as text: a missing or null value gives ""; a text is
// trimmed; any other value is written in its plain form (a number 3 gives
// "3") and trimmed.
std::string ArgString(const Value& args, std::string_view name);

// Makes a runtime over `home` and `svc` for each agent run, confirmation or
// MCP session (DefaultRuntime as a ToolRuntime).
std::function<Result<std::unique_ptr<ai::ToolRuntime>>()> RuntimeFactory(std::string home, db::Service* svc);

// A tool result as indented JSON (two spaces per level), keys in byte order.
std::string ResultJSON(const Value& v);

}  // namespace kelvra::aitools
