/*
 * Answers a table's CREATE TABLE text. GetDDL refuses an empty table name and hands the request to
 * the driver's store; SqlDriver::TableDDL, the default for SQL drivers, lists the columns and lets
 * buildDDLFromColumns turn them into text, which needs no connection.
 */
#include "db/ddl.h"

#include "core/format.h"
#include "core/strings.h"
#include "db/ident.h"
#include "db/service.h"
#include "db/sql_driver.h"

namespace kelvra::db {

Result<std::string> buildDDLFromColumns(IdentQuoting quoting, std::string_view table,
                                        const std::vector<ColumnInfo>& columns) {
  // A table without columns cannot be told from a missing one here, so both get the same error.
  if (columns.empty()) return Status::NotFound(Fmt("表 %s 不存在或无列", {table}));
  std::vector<std::string> pk;
  for (const auto& c : columns) {
    if (c.Key == "PRI") pk.push_back(quoteIdentFor(quoting, c.Name));
  }
  std::string out = "CREATE TABLE ";
  appendQuotedTableName(&out, quoting, table);
  out.append(" (\n");
  for (size_t i = 0; i < columns.size(); i++) {
    const auto& c = columns[i];
    out.append("  ");
    appendQuotedIdent(&out, quoting, c.Name);
    out.push_back(' ');
    out.append(c.Type);
    if (!c.Nullable) out.append(" NOT NULL");
    // The last column takes a comma only when a PRIMARY KEY line follows: for a and b without a
    // key, only a has one.
    if (i + 1 < columns.size() || !pk.empty()) out.push_back(',');
    out.push_back('\n');
  }
  if (!pk.empty()) out.append("  PRIMARY KEY (" + Join(pk, ", ") + ")\n");
  out.append(");\n");
  return out;
}

Result<std::string> SqlDriver::TableDDL(Context& ctx, Pool& pool, const ConnReq& req) const {
  KELVRA_ASSIGN_OR_RETURN(std::vector<ColumnInfo> cols, ListColumns(ctx, pool, req.Database, req.Table));
  return buildDDLFromColumns(settings().quoting, req.Table, cols);
}

Result<std::string> GetDDL(Context& ctx, Service& svc, const ConnReq& req) {
  if (req.Table.empty()) return Status::InvalidArgument("缺少表名");
  return svc.StoreFor(req.Driver).TableDDL(ctx, req);
}

}  // namespace kelvra::db
