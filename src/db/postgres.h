#pragma once

// The PostgreSQL family (postgres, postgresql, gaussdb, opengauss, kingbase)
// over libpq: connections opened from keyword/value arrays, rows streamed in
// single-row mode, a cancel request on cancel.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "db/sql_driver.h"

namespace kelvra::db {

// Double-quoted names, PostgreSQL literals; databases are listed through
// "postgres" when the request names none; "schema.table" stays the name of a
// table (the table list shows them so).
class PostgresDriver : public SqlDriver {
 public:
  Family family() const override { return Family::kPostgres; }
  const FamilySettings& settings() const override;
  Result<std::unique_ptr<SqlConnector>> Opener(const ConnReq& req) const override;
  Result<std::vector<std::string>> ListDatabases(Context& ctx, Pool& pool) const override;
  Result<std::vector<std::string>> ListTables(Context& ctx, Pool& pool, const std::string& database) const override;
  Result<std::vector<ColumnInfo>> ListColumns(Context& ctx, Pool& pool, const std::string& database,
                                              const std::string& table) const override;
  // Assembled from the column list, each column's type as the server
  // formats it (pgColumnTypes): the list's display types ("integer(32)",
  // "numeric(12)" for numeric(12,3)) would be refused or round values.
  Result<std::string> TableDDL(Context& ctx, Pool& pool, const ConnReq& req) const override;
  // information_schema.tables outside pg_catalog and information_schema.
  Result<std::vector<ObjectHit>> SearchObjects(Context& ctx, Pool& pool, const ConnReq& req) const override;
};

// Each column's type as the server formats it (format_type of the attribute's
// type and modifier), by column name, for a table named as the column list
// names it ("schema.table" or a table of schema public).
Result<std::vector<std::pair<std::string, std::string>>> pgColumnTypes(Context& ctx, Pool& pool,
                                                                        std::string_view table);

using PqParams = std::vector<std::pair<std::string, std::string>>;

// The connection keywords of a request, in this order: host, port, user,
// password, dbname, sslmode, connect_timeout, then sslrootcert, sslcert and
// sslkey when given; followed by the session settings the driver relies on
// (client_encoding, options). The verify-ca checks fail here.
Result<PqParams> postgresParamsFrom(const ConnReq& req);

// One value quoted for a keyword/value connection string: '' when empty,
// verbatim without space, quote or backslash, else in single quotes with
// backslashes doubled and quotes escaped by a backslash.
std::string pqEscape(std::string_view v);

// The request as a keyword/value connection string ("host=... port=... user=...
// password=... dbname=... sslmode=... connect_timeout=5" and the certificate
// paths when given), every value but the numbers through pqEscape.
Result<std::string> postgresConnString(const ConnReq& req);

// The schema and table of a name as typed: split at the last "." (none, or a
// leading one, gives an empty schema and the whole trimmed name).
std::pair<std::string, std::string> splitSchemaTable(std::string_view name);

Result<std::vector<std::string>> listDatabasesPostgres(Context& ctx, Pool& pool);
Result<std::vector<std::string>> listTablesPostgres(Context& ctx, Pool& pool);
Result<std::vector<ColumnInfo>> listColumnsPostgres(Context& ctx, Pool& pool, const std::string& table);

}  // namespace kelvra::db
