#pragma once

// SQLite: database files opened by URI filename, read-write, created only for
// an explicit "file:" URI, serialized threading; every connection waits up to
// 5000 ms for a lock (busy_timeout) and enforces foreign keys.

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "db/sql_driver.h"

namespace kelvra::db {

// Process-wide set-up of the library, before any other use of it: memory
// statistics off (their one global mutex would be taken by every allocation
// of every connection, which serialises concurrent queries), then the
// library initialised. Runs once; the driver's constructor calls it, so that
// building the driver list at start-up does it first.
void InitSQLite();

// Double-quoted names, SQLite literals, plans by EXPLAIN QUERY PLAN; the
// database is the file itself, which a session keeps.
class SQLiteDriver : public SqlDriver {
 public:
  SQLiteDriver() { InitSQLite(); }
  Family family() const override { return Family::kSQLite; }
  const FamilySettings& settings() const override;
  Result<std::unique_ptr<SqlConnector>> Opener(const ConnReq& req) const override;
  // ["main"], without a query.
  Result<std::vector<std::string>> ListDatabases(Context& ctx, Pool& pool) const override;
  Result<std::vector<std::string>> ListTables(Context& ctx, Pool& pool, const std::string& database) const override;
  Result<std::vector<ColumnInfo>> ListColumns(Context& ctx, Pool& pool, const std::string& database,
                                              const std::string& table) const override;
  // The stored definition of the object of that name in sqlite_master.
  Result<std::string> TableDDL(Context& ctx, Pool& pool, const ConnReq& req) const override;
  // sqlite_master's tables and views, with the type it stores.
  Result<std::vector<ObjectHit>> SearchObjects(Context& ctx, Pool& pool, const ConnReq& req) const override;
};

// The URI filename a request opens: the path from Database (else Host),
// ":memory:" as "file::memory:", a plain path checked on the file system and
// prefixed with "file:", an explicit "file:" URI as it is; then the pragma
// parameters "_pragma=busy_timeout(5000)&_pragma=foreign_keys(1)".
Result<std::string> sqliteURI(const ConnReq& req);

Result<std::vector<std::string>> listTablesSQLite(Context& ctx, Pool& pool);
Result<std::vector<ColumnInfo>> listColumnsSQLite(Context& ctx, Pool& pool, const std::string& table);

}  // namespace kelvra::db
