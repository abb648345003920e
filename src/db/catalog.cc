/*
 * Forwards each catalog listing to the store chosen by the request's driver and returns its result
 * unchanged.
 */
#include "db/ops.h"
#include "db/service.h"

namespace kelvra::db {

Result<std::vector<std::string>> ListDatabases(Context& ctx, Service& svc, const ConnReq& req) {
  return svc.StoreFor(req.Driver).ListDatabases(ctx, req);
}

Result<std::vector<std::string>> ListTables(Context& ctx, Service& svc, const ConnReq& req) {
  return svc.StoreFor(req.Driver).ListTables(ctx, req);
}

Result<std::vector<ColumnInfo>> ListColumns(Context& ctx, Service& svc, const ConnReq& req) {
  // Refused before a store is chosen; the other listings need no table.
  if (req.Table.empty()) return Status::InvalidArgument("缺少表名");
  return svc.StoreFor(req.Driver).ListColumns(ctx, req);
}

}  // namespace kelvra::db
