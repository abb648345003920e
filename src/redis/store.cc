/*
 * Adapts the store interface to the Redis functions, passing the shared service on to those that
 * need a client. Plans and DDL are answered with a fixed error text and searches with an empty
 * list, so these three contact no server.
 */
#include "redis/store.h"

#include "db/family.h"
#include "redis/command.h"
#include "redis/open.h"
#include "redis/reply.h"

namespace kelvra::redis {

const db::FamilySettings& RedisStore::Settings(const db::ConnReq&) const {
  // Static, because the function returns a reference that must outlive the call.
  static constexpr db::FamilySettings kSettings = db::StandardSettingsWithPort(kDefaultPort);
  return kSettings;
}

Status RedisStore::AdmitTunnel(const db::ConnReq& req) const { return admitRedisTunnel(req); }

Status RedisStore::TestConnection(Context&, const db::ConnReq& req) { return testRedis(req); }

Result<std::vector<std::string>> RedisStore::ListDatabases(Context& ctx, const db::ConnReq& req) {
  return listDatabasesRedis(ctx, *svc_, req);
}

Result<std::vector<std::string>> RedisStore::ListTables(Context& ctx, const db::ConnReq& req) {
  return listTablesRedis(ctx, *svc_, req);
}

Result<std::vector<db::ColumnInfo>> RedisStore::ListColumns(Context& ctx, const db::ConnReq& req) {
  // The table name of the request carries the key, and the single description becomes a list of
  // one.
  KELVRA_ASSIGN_OR_RETURN(db::ColumnInfo col, listColumnsRedis(ctx, *svc_, req.Table, req));
  return std::vector<db::ColumnInfo>{std::move(col)};
}

db::ExecResult RedisStore::Exec(Context& ctx, db::SteadyTime, const db::ConnReq& req) {
  return execRedis(ctx, *svc_, req);
}

db::ExplainResult RedisStore::Explain(Context&, std::string_view, const db::ConnReq&) {
  db::ExplainResult r;
  r.Error = "Redis 不支持执行计划";
  return r;
}

Result<std::string> RedisStore::TableDDL(Context&, const db::ConnReq&) {
  return Status::InvalidArgument("该驱动不支持 DDL 查看");
}

Result<std::vector<db::ObjectHit>> RedisStore::SearchObjects(Context&, const db::ConnReq&) {
  // An empty success rather than a refusal, so callers see no hits instead of an error.
  return std::vector<db::ObjectHit>{};
}

}  // namespace kelvra::redis
