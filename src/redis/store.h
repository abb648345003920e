#pragma once

// Redis as a store of the database operations: the dial test (PING), the
// catalog views of the key space, the command console (which checks its own
// dangerous commands), and the refusals of what Redis has no form of (plans,
// DDL). Clients come from the request's session or are opened for one call.

#include <string_view>
#include <vector>

#include "db/store.h"

namespace kelvra::db {
struct Service;
}

namespace kelvra::redis {

class RedisStore : public db::Store {
 public:
  // `svc` (its sessions) must outlive the store.
  explicit RedisStore(db::Service* svc) : svc_(svc) {}

  bool Serves(std::string_view key) const override { return key == "redis"; }
  // The standard settings with Redis's default port.
  const db::FamilySettings& Settings(const db::ConnReq& req) const override;
  Status AdmitTunnel(const db::ConnReq& req) const override;
  Status TestConnection(Context& ctx, const db::ConnReq& req) override;
  Result<std::vector<std::string>> ListDatabases(Context& ctx, const db::ConnReq& req) override;
  Result<std::vector<std::string>> ListTables(Context& ctx, const db::ConnReq& req) override;
  Result<std::vector<db::ColumnInfo>> ListColumns(Context& ctx, const db::ConnReq& req) override;
  bool GuardsItself() const override { return true; }
  db::ExecResult Exec(Context& ctx, db::SteadyTime start, const db::ConnReq& req) override;
  // "Redis 不支持执行计划".
  db::ExplainResult Explain(Context& ctx, std::string_view stmt, const db::ConnReq& req) override;
  // "该驱动不支持 DDL 查看".
  Result<std::string> TableDDL(Context& ctx, const db::ConnReq& req) override;
  // No tables, no hits.
  Result<std::vector<db::ObjectHit>> SearchObjects(Context& ctx, const db::ConnReq& req) override;

 private:
  db::Service* const svc_;
};

}  // namespace kelvra::redis
