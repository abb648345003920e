#pragma once

// The CREATE TABLE statement of one table: the server's own text where it can
// print one (MySQL family, SQLite), otherwise assembled from the column list
// (PostgreSQL family, SQL Server, Oracle).

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "db/types.h"

namespace kelvra::db {

class Pool;
struct Service;

// req.Table (and req.Database, the driver and the connection or session
// fields) name the table. Errors are the user's text: "缺少表名",
// "该驱动不支持 DDL 查看" (Redis), the catalog's and the server's messages.
Result<std::string> GetDDL(Context& ctx, Service& svc, const ConnReq& req);

// SHOW CREATE TABLE of `Database`.`Table` (or `Table`), as the server prints it.
Result<std::string> getDDLMySQL(Context& ctx, Pool& pool, const ConnReq& req);
// The stored definition of the object of that name in sqlite_master.
Result<std::string> getDDLSQLite(Context& ctx, Pool& pool, const std::string& table);
// CREATE TABLE with one line per column (quoted name, type, NOT NULL) and a
// PRIMARY KEY line for the columns whose Key is "PRI".
Result<std::string> buildDDLFromColumns(std::string_view driver, std::string_view table,
                                        const std::vector<ColumnInfo>& columns);

// PostgreSQL: each column's type as the server formats it (format_type of the
// attribute's type and modifier), by column name, for a table named as the
// column list names it ("schema.table" or a table of schema public).
Result<std::vector<std::pair<std::string, std::string>>> pgColumnTypes(Context& ctx, Pool& pool,
                                                                        std::string_view table);

}  // namespace kelvra::db
