#pragma once

// The database operations of the agent-backed drivers: catalog, execution
// with paging limits, plans and the connection test, each translated into
// agent operations through Agents::withAgent and shaped into the back end's
// usual records. Also which MongoDB and ZooKeeper statements count as queries,
// and the SQL form of MongoDB statements for the dangerous-statement guard.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agents.h"
#include "core/context.h"
#include "core/result.h"
#include "db/store.h"
#include "db/types.h"

namespace kelvra::agent {

using SteadyTime = std::chrono::steady_clock::time_point;

// The upper-cased command word: the first word of the trimmed statement (for
// db.collection.method(...) the method), cut before "(" or "{".
std::string agentVerb(std::string_view stmt);
// The statement with deleteOne/deleteMany written as DELETE and
// updateOne/updateMany as UPDATE (one left-to-right pass).
std::string mongoVerbAsSQL(std::string_view stmt);
// zookeeper: GET and LS; mongodb: FIND and COUNT; others: the SQL rule.
bool agentIsQuery(const AgentSpec& spec, std::string_view sql);

Result<std::vector<std::string>> agentListDatabases(Context& ctx, Agents& agents, const db::ConnReq& req);
Result<std::vector<std::string>> agentListTables(Context& ctx, Agents& agents, const db::ConnReq& req);
Result<std::vector<db::ColumnInfo>> agentListColumns(Context& ctx, Agents& agents, const db::ConnReq& req);
// Failures are carried in the result ("已取消" for a cancelled context).
db::ExecResult agentExecSQL(Context& ctx, Agents& agents, SteadyTime start, const db::ConnReq& req);
db::ExplainResult agentExplain(Context& ctx, Agents& agents, std::string_view stmt, const db::ConnReq& req);
// "ping" through withAgent with a 10-second limit.
Status agentPing(Context& ctx, Agents& agents, const db::ConnReq& req);

// The agent-backed drivers as one store of the database operations.
// Thread-safe.
class AgentStore : public db::Store {
 public:
  // `agents` must outlive the store.
  explicit AgentStore(Agents* agents) : agents_(agents) {}

  // The drivers of the agents' registry.
  bool Serves(std::string_view key) const override { return agents_->IsAgentDriver(key); }
  // "%s 走 JDBC agent，暂不支持 SSH 隧道" for an SSH-enabled request, before
  // any agent starts.
  Status AdmitTunnel(const db::ConnReq& req) const override;
  // The agent ping (10 s).
  Status TestConnection(Context& ctx, const db::ConnReq& req) override;
  Result<std::vector<std::string>> ListDatabases(Context& ctx, const db::ConnReq& req) override;
  Result<std::vector<std::string>> ListTables(Context& ctx, const db::ConnReq& req) override;
  Result<std::vector<db::ColumnInfo>> ListColumns(Context& ctx, const db::ConnReq& req) override;
  // agentDangerFindings: MongoDB statements in their SQL form.
  std::vector<std::string> DangerFindings(const db::ConnReq& req) const override;
  // agentExecSQL.
  db::ExecResult Exec(Context& ctx, db::SteadyTime start, const db::ConnReq& req) override;
  // agentExplain.
  db::ExplainResult Explain(Context& ctx, std::string_view stmt, const db::ConnReq& req) override;

 private:
  Agents* const agents_;
};

// The guard's findings for an agent driver's statement (MongoDB statements
// in their SQL form).
std::vector<std::string> agentDangerFindings(const db::ConnReq& req);

}  // namespace kelvra::agent
