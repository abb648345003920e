#pragma once

// The MySQL family (mysql, mariadb, tidb, tdsql, polardb, oceanbase) over
// MariaDB Connector/C: text protocol, rows streamed as the server sends them,
// TLS by the effective SSL mode, KILL QUERY from a side connection on cancel.

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "db/sql_driver.h"

namespace kelvra::db {

// Backtick names and MySQL literals; databases are listed without a default
// database; "db.table" in a dump names table and database.
class MySQLDriver : public SqlDriver {
 public:
  // `temp_dir`: where inline certificate texts are written (0600 files in a
  // 0700 directory) for the time of a connect.
  explicit MySQLDriver(std::string temp_dir = "/tmp") : temp_dir_(std::move(temp_dir)) {}
  Family family() const override { return Family::kMySQL; }
  const FamilySettings& settings() const override;
  Result<std::unique_ptr<SqlConnector>> Opener(const ConnReq& req) const override;
  Result<std::vector<std::string>> ListDatabases(Context& ctx, Pool& pool) const override;
  Result<std::vector<std::string>> ListTables(Context& ctx, Pool& pool, const std::string& database) const override;
  Result<std::vector<ColumnInfo>> ListColumns(Context& ctx, Pool& pool, const std::string& database,
                                              const std::string& table) const override;
  // SHOW CREATE TABLE of `Database`.`Table` (or `Table`), as the server prints it.
  Result<std::string> TableDDL(Context& ctx, Pool& pool, const ConnReq& req) const override;
  // information_schema.TABLES of the named database, else of DATABASE().
  Result<std::vector<ObjectHit>> SearchObjects(Context& ctx, Pool& pool, const ConnReq& req) const override;

 private:
  const std::string temp_dir_;
};

// Whether any certificate field (path or inline text) is non-blank.
bool hasTLSMaterial(const ConnReq& req);

// How a connection of the family is made, as derived from one request.
struct MySQLSettings {
  enum class Tls : uint8_t {
    kNone,       // no TLS
    kVerify,     // the library's verifying profile: system roots, the dialled host
    kSkipVerify, // the library's non-verifying profile
    kNamed,      // a registered configuration (tls_name)
  };
  std::string user;      // "root" when empty
  std::string password;
  std::string host;      // "127.0.0.1" when empty
  unsigned port = 3306;
  std::string address;   // host:port, IPv6 literals in brackets
  std::string database;  // "" for none
  Tls tls = Tls::kNone;
  std::string tls_name;  // "kelvra-" + 16 hex digits, for kNamed
};

// The settings of a request; registers its TLS configuration when the mode
// needs one. Errors are the user's text (TLS material problems).
Result<MySQLSettings> mysqlSettingsFrom(const ConnReq& req);

// Builds the request's TLS configuration (tlsConfigFrom), registers it under
// its derived name (replacing an earlier one of that name) and returns the name.
Result<std::string> registerMySQLTLS(const ConnReq& req);

Result<std::vector<std::string>> listDatabasesMySQL(Context& ctx, Pool& pool);
Result<std::vector<std::string>> listTablesMySQL(Context& ctx, Pool& pool, const std::string& database);
Result<std::vector<ColumnInfo>> listColumnsMySQL(Context& ctx, Pool& pool, const std::string& database,
                                                 const std::string& table);

}  // namespace kelvra::db
