#include "db/ddl.h"

#include "core/format.h"
#include "core/strings.h"
#include "db/driver_internal.h"
#include "db/drivers.h"
#include "db/ident.h"
#include "db/open.h"
#include "db/pool.h"
#include "db/service.h"

namespace kelvra::db {

namespace {

// The schema and table of a PostgreSQL table name, split at the last "."
// (a leading dot or none: schema public), as the column list splits it.
std::pair<std::string, std::string> pgSplit(std::string_view name) {
  std::string_view t = TrimSpace(name);
  size_t dot = t.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {"public", std::string(t)};
  std::string schema(t.substr(0, dot));
  return {schema.empty() ? "public" : schema, std::string(t.substr(dot + 1))};
}

}  // namespace

Result<std::string> getDDLMySQL(Context& ctx, Pool& pool, const ConnReq& req) {
  std::string target;
  if (!req.Database.empty()) {
    appendQuotedIdent(&target, "mysql", req.Database);
    target.push_back('.');
  }
  appendQuotedIdent(&target, "mysql", req.Table);
  KELVRA_ASSIGN_OR_RETURN(RowSet rs, pool.Query(ctx, "SHOW CREATE TABLE " + target));
  if (rs.rows.empty()) return Status::NotFound(Fmt("表 %s 不存在", {req.Table}));
  const auto& row = rs.rows.front();
  // A view answers with four columns (name, statement, character set, collation).
  if (row.size() != 2) {
    return Status::InvalidArgument(
        Fmt("sql: expected %d destination arguments in Scan, not %d", {static_cast<int64_t>(row.size()), 2}));
  }
  if (row[1].is_null()) return Status::NotFound(Fmt("无法读取 %s 的 DDL", {req.Table}));
  return cellText(row[1]);
}

Result<std::string> getDDLSQLite(Context& ctx, Pool& pool, const std::string& table) {
  std::vector<std::string> params = {table};
  KELVRA_ASSIGN_OR_RETURN(RowSet rs, pool.Query(ctx, "SELECT sql FROM sqlite_master WHERE name = ?", params));
  if (rs.rows.empty()) return Status::NotFound(Fmt("表 %s 不存在", {table}));
  const auto& row = rs.rows.front();
  if (row.empty() || row[0].is_null()) return Status::NotFound(Fmt("表 %s 无 DDL 记录", {table}));
  return cellText(row[0]);
}

Result<std::string> buildDDLFromColumns(std::string_view driver, std::string_view table,
                                        const std::vector<ColumnInfo>& columns) {
  if (columns.empty()) return Status::NotFound(Fmt("表 %s 不存在或无列", {table}));
  std::vector<std::string> pk;
  for (const auto& c : columns) {
    if (c.Key == "PRI") pk.push_back(quoteIdentFor(driver, c.Name));
  }
  std::string out = "CREATE TABLE ";
  appendQuotedTableName(&out, driver, table);
  out.append(" (\n");
  for (size_t i = 0; i < columns.size(); i++) {
    const auto& c = columns[i];
    out.append("  ");
    appendQuotedIdent(&out, driver, c.Name);
    out.push_back(' ');
    out.append(c.Type);
    if (!c.Nullable) out.append(" NOT NULL");
    if (i + 1 < columns.size() || !pk.empty()) out.push_back(',');
    out.push_back('\n');
  }
  if (!pk.empty()) out.append("  PRIMARY KEY (" + Join(pk, ", ") + ")\n");
  out.append(");\n");
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> pgColumnTypes(Context& ctx, Pool& pool,
                                                                        std::string_view table) {
  auto [schema, name] = pgSplit(table);
  std::vector<std::string> params = {schema, name};
  KELVRA_ASSIGN_OR_RETURN(
      RowSet rs,
      pool.Query(ctx,
                 "SELECT a.attname, format_type(a.atttypid, a.atttypmod) FROM pg_catalog.pg_attribute a "
                 "WHERE a.attrelid = to_regclass(quote_ident($1)||'.'||quote_ident($2)) "
                 "AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
                 params));
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& row : rs.rows) {
    if (row.size() < 2) continue;
    out.emplace_back(cellText(row[0]), cellText(row[1]));
  }
  return out;
}

Result<std::string> GetDDL(Context& ctx, Service& svc, const ConnReq& req) {
  if (req.Table.empty()) return Status::InvalidArgument("缺少表名");
  std::string key = driverKey(req.Driver);
  if (key == "redis") return Status::InvalidArgument("该驱动不支持 DDL 查看");
  Family fam = FamilyOf(key);
  std::string ddl;
  Status st = withDB(ctx, svc, req, [&](Pool& pool) -> Status {
    const SqlDriver* driver = svc.drivers.Find(fam);
    switch (fam) {
      case Family::kMySQL: {
        KELVRA_ASSIGN_OR_RETURN(ddl, getDDLMySQL(ctx, pool, req));
        return Status();
      }
      case Family::kSQLite: {
        KELVRA_ASSIGN_OR_RETURN(ddl, getDDLSQLite(ctx, pool, req.Table));
        return Status();
      }
      case Family::kPostgres:
      case Family::kMSSQL:
      case Family::kOracle: {
        if (driver == nullptr) return Status::InvalidArgument(unknownDriverMessage(req.Driver));
        KELVRA_ASSIGN_OR_RETURN(std::vector<ColumnInfo> cols,
                                driver->ListColumns(ctx, pool, req.Database, req.Table));
        if (fam == Family::kPostgres && !cols.empty()) {
          // The column list shows display types ("integer(32)", "numeric(12)"
          // for numeric(12,3)) that a CREATE TABLE would refuse or round with;
          // the statement takes each type as the server formats it.
          KELVRA_ASSIGN_OR_RETURN(auto types, pgColumnTypes(ctx, pool, req.Table));
          for (auto& c : cols) {
            for (const auto& [n, t] : types) {
              if (n == c.Name) {
                c.Type = t;
                break;
              }
            }
          }
        }
        KELVRA_ASSIGN_OR_RETURN(ddl, buildDDLFromColumns(req.Driver, req.Table, cols));
        return Status();
      }
      default:
        return Status::InvalidArgument(unknownDriverMessage(req.Driver));
    }
  });
  if (!st.ok()) return st;
  return ddl;
}

}  // namespace kelvra::db
