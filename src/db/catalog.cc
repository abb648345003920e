#include "db/ops.h"

#include "db/open.h"
#include "db/service.h"
#include "redis/reply.h"

namespace kelvra::db {

Result<std::vector<std::string>> ListDatabases(Context& ctx, Service& svc, const ConnReq& req) {
  const Family family = FamilyOf(driverKey(req.Driver));
  if (family == Family::kRedis) return redis::listDatabasesRedis(ctx, svc, req);
  if (family == Family::kElasticsearch) return std::vector<std::string>{"default"};
  if (family == Family::kAgent) return Status::Unavailable(agentUnavailableMessage(req.Driver));
  ConnReq r = req;
  switch (family) {
    case Family::kMySQL:
      r.Database.clear();  // the server's databases, from no default database
      break;
    case Family::kPostgres:
      if (r.Database.empty()) r.Database = "postgres";
      break;
    case Family::kMSSQL:
      if (r.Database.empty()) r.Database = "master";
      break;
    default:
      break;
  }
  std::vector<std::string> out;
  Status st = withDB(ctx, svc, r, [&](Pool& pool) -> Status {
    if (family == Family::kSQLite) {
      out = {"main"};
      return Status();
    }
    const SqlDriver* d = svc.drivers.Find(family);
    if (!d) return Status::InvalidArgument(unknownDriverMessage(req.Driver));
    KELVRA_ASSIGN_OR_RETURN(out, d->ListDatabases(ctx, pool));
    return Status();
  });
  if (!st.ok()) return st;
  return out;
}

Result<std::vector<std::string>> ListTables(Context& ctx, Service& svc, const ConnReq& req) {
  const Family family = FamilyOf(driverKey(req.Driver));
  if (family == Family::kRedis) return redis::listTablesRedis(ctx, svc, req);
  if (family == Family::kAgent) return Status::Unavailable(agentUnavailableMessage(req.Driver));
  std::vector<std::string> out;
  Status st = withDB(ctx, svc, req, [&](Pool& pool) -> Status {
    const SqlDriver* d = svc.drivers.Find(family);
    if (!d) return Status::InvalidArgument(unknownDriverMessage(req.Driver));
    KELVRA_ASSIGN_OR_RETURN(out, d->ListTables(ctx, pool, req.Database));
    return Status();
  });
  if (!st.ok()) return st;
  return out;
}

Result<std::vector<ColumnInfo>> ListColumns(Context& ctx, Service& svc, const ConnReq& req) {
  if (req.Table.empty()) return Status::InvalidArgument("缺少表名");
  const Family family = FamilyOf(driverKey(req.Driver));
  if (family == Family::kRedis) {
    KELVRA_ASSIGN_OR_RETURN(ColumnInfo col, redis::listColumnsRedis(ctx, svc, req.Table, req));
    return std::vector<ColumnInfo>{std::move(col)};
  }
  if (family == Family::kAgent) return Status::Unavailable(agentUnavailableMessage(req.Driver));
  std::vector<ColumnInfo> out;
  Status st = withDB(ctx, svc, req, [&](Pool& pool) -> Status {
    const SqlDriver* d = svc.drivers.Find(family);
    if (!d) return Status::InvalidArgument(unknownDriverMessage(req.Driver));
    KELVRA_ASSIGN_OR_RETURN(out, d->ListColumns(ctx, pool, req.Database, req.Table));
    return Status();
  });
  if (!st.ok()) return st;
  return out;
}

}  // namespace kelvra::db
