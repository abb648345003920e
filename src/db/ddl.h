#pragma once

// The CREATE TABLE statement of one table: the server's own text where it can
// print one (MySQL family, SQLite), otherwise assembled from the column list
// (the default of SqlDriver::TableDDL: PostgreSQL family, SQL Server, Oracle).

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "db/family.h"
#include "db/types.h"

namespace kelvra::db {

struct Service;

// req.Table (and req.Database, the driver and the connection or session
// fields) name the table. Errors are the user's text: "缺少表名",
// "该驱动不支持 DDL 查看" (Redis), the catalog's and the server's messages.
Result<std::string> GetDDL(Context& ctx, Service& svc, const ConnReq& req);

// CREATE TABLE with one line per column (name quoted as `quoting` says, type,
// NOT NULL) and a PRIMARY KEY line for the columns whose Key is "PRI".
Result<std::string> buildDDLFromColumns(IdentQuoting quoting, std::string_view table,
                                        const std::vector<ColumnInfo>& columns);

}  // namespace kelvra::db
