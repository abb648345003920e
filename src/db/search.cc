#include "db/search.h"

#include "core/format.h"
#include "core/strings.h"
#include "db/driver_internal.h"
#include "db/open.h"
#include "db/pool.h"

namespace kelvra::db {

namespace {

std::string likePattern(const std::string& keyword) { return "%" + keyword + "%"; }

}  // namespace

Result<std::vector<ObjectHit>> scanObjectHits(Context& ctx, Pool& pool, std::string_view sql,
                                              std::span<const std::string> params, Family family) {
  KELVRA_ASSIGN_OR_RETURN(RowSet rs, pool.Query(ctx, sql, params));
  std::vector<ObjectHit> hits;
  hits.reserve(rs.rows.size());
  for (const auto& row : rs.rows) {
    if (row.size() < 3) {
      return Status::InvalidArgument(
          Fmt("sql: expected %d destination arguments in Scan, not %d", {static_cast<int64_t>(row.size()), 3}));
    }
    ObjectHit h{cellText(row[0]), cellText(row[1]), cellText(row[2])};
    if (family != Family::kSQLite) h.Type = Contains(ToUpperASCII(h.Type), "VIEW") ? "view" : "table";
    hits.push_back(std::move(h));
  }
  return hits;
}

Result<std::vector<ObjectHit>> searchObjectsMySQL(Context& ctx, Pool& pool, const std::string& database,
                                                  const std::string& keyword) {
  if (TrimSpace(database).empty()) {
    std::vector<std::string> params = {likePattern(keyword)};
    return scanObjectHits(ctx, pool,
                          "SELECT table_schema, table_name, table_type FROM information_schema.TABLES\n\t\t"
                          "WHERE table_schema = DATABASE() AND table_name LIKE ? LIMIT 50",
                          params, Family::kMySQL);
  }
  std::vector<std::string> params = {database, likePattern(keyword)};
  return scanObjectHits(ctx, pool,
                        "SELECT table_schema, table_name, table_type FROM information_schema.TABLES\n\t\t\t"
                        "WHERE table_schema = ? AND table_name LIKE ? LIMIT 50",
                        params, Family::kMySQL);
}

Result<std::vector<ObjectHit>> searchObjectsPostgres(Context& ctx, Pool& pool, const std::string& keyword) {
  std::vector<std::string> params = {likePattern(keyword)};
  return scanObjectHits(ctx, pool,
                        "SELECT table_schema, table_name, table_type FROM information_schema.tables\n\t\t\t"
                        "WHERE table_schema NOT IN ('pg_catalog','information_schema') AND table_name LIKE $1 "
                        "LIMIT 50",
                        params, Family::kPostgres);
}

Result<std::vector<ObjectHit>> searchObjectsMSSQL(Context& ctx, Pool& pool, const std::string& keyword) {
  std::vector<std::string> params = {likePattern(keyword)};
  return scanObjectHits(ctx, pool,
                        "SELECT TOP 50 TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES\n\t\t\t"
                        "WHERE TABLE_NAME LIKE @p1",
                        params, Family::kMSSQL);
}

Result<std::vector<ObjectHit>> searchObjectsOracle(Context& ctx, Pool& pool, const std::string& database,
                                                   const std::string& user, const std::string& keyword) {
  std::string owner = ToUpperASCII(TrimSpace(database));
  if (owner.empty()) owner = ToUpperASCII(TrimSpace(user));
  std::string pattern = likePattern(keyword);
  std::vector<std::string> params = {owner, pattern, owner, pattern};
  return scanObjectHits(ctx, pool,
                        "SELECT owner, table_name, 'table' FROM all_tables WHERE owner = :1 AND table_name LIKE :2\n"
                        "\t\t\tUNION ALL\n"
                        "\t\t\tSELECT owner, view_name, 'view' FROM all_views WHERE owner = :3 AND view_name LIKE :4\n"
                        "\t\t\tFETCH FIRST 50 ROWS ONLY",
                        params, Family::kOracle);
}

Result<std::vector<ObjectHit>> searchObjectsSQLite(Context& ctx, Pool& pool, const std::string& keyword) {
  std::vector<std::string> params = {likePattern(keyword)};
  return scanObjectHits(
      ctx, pool, "SELECT '', name, type FROM sqlite_master WHERE name LIKE ? AND type IN ('table','view') LIMIT 50",
      params, Family::kSQLite);
}

Result<std::vector<ObjectHit>> SearchObjects(Context& ctx, Service& svc, const ConnReq& req) {
  std::string key = driverKey(req.Driver);
  if (key == "redis") return std::vector<ObjectHit>{};
  Family fam = FamilyOf(key);
  std::vector<ObjectHit> hits;
  Status st = withDB(ctx, svc, req, [&](Pool& pool) -> Status {
    Result<std::vector<ObjectHit>> r = Status::InvalidArgument(
        Fmt("不支持的驱动「%s」(当前支持: mysql/mariadb/tidb、postgresql、sqlserver、oracle、sqlite、redis；agent 桥: dameng)",
            {req.Driver}));
    switch (fam) {
      case Family::kMySQL:
        r = searchObjectsMySQL(ctx, pool, req.Database, req.Keyword);
        break;
      case Family::kPostgres:
        r = searchObjectsPostgres(ctx, pool, req.Keyword);
        break;
      case Family::kMSSQL:
        r = searchObjectsMSSQL(ctx, pool, req.Keyword);
        break;
      case Family::kOracle:
        r = searchObjectsOracle(ctx, pool, req.Database, req.User, req.Keyword);
        break;
      case Family::kSQLite:
        r = searchObjectsSQLite(ctx, pool, req.Keyword);
        break;
      default:
        break;
    }
    if (!r.ok()) return r.status();
    hits = std::move(r).value();
    return Status();
  });
  if (!st.ok()) return st;
  return hits;
}

}  // namespace kelvra::db
