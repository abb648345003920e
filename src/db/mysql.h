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

// The TLS configurations of a driver's connections, one per distinct set of
// the request's TLS inputs, under a name derived from them; kept for the
// driver's life. The client library takes certificate material only as file
// paths on each connection handle, so a configuration holds the paths it
// hands over, the inline texts (written to private temporary files for the
// time of one connect), and what checks the server. Thread-safe.
class MySQLTlsRegistry {
 public:
  MySQLTlsRegistry();
  ~MySQLTlsRegistry();
  MySQLTlsRegistry(const MySQLTlsRegistry&) = delete;
  MySQLTlsRegistry& operator=(const MySQLTlsRegistry&) = delete;

  // Builds the request's TLS configuration (tlsConfigFrom) and keeps it
  // under its name ("kelvra-" + 16 hex digits; replacing an earlier one of
  // that name), which it returns. Errors are the TLS material's.
  Result<std::string> Register(const ConnReq& req);

 private:
  friend class MySQLDriver;
  std::shared_ptr<const void> find(const std::string& name) const;  // the driver's configuration, or null
  struct State;
  std::unique_ptr<State> s_;
};

// Backtick names and MySQL literals; databases are listed without a default
// database; "db.table" in a dump names table and database.
class MySQLDriver : public SqlDriver {
 public:
  // `temp_dir`: where inline certificate texts are written (0600 files in a
  // 0700 directory) for the time of a connect.
  explicit MySQLDriver(std::string temp_dir = "/tmp")
      : temp_dir_(std::move(temp_dir)), tls_(std::make_unique<MySQLTlsRegistry>()) {}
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
  const std::unique_ptr<MySQLTlsRegistry> tls_;
};

// Whether any certificate field (path or inline text) is non-blank.
bool hasTLSMaterial(const ConnReq& req);

// How a connection of the family is made, as derived from one request.
struct MySQLSettings {
  enum class Tls : uint8_t {
    kNone,       // no TLS
    kVerify,     // the library's verifying profile: system roots, the dialled host
    kSkipVerify, // the library's non-verifying profile
    kNamed,      // a configuration of the driver's registry (tls_name)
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

// The settings of a request; registers its TLS configuration in `tls` when
// the mode needs one. Errors are the user's text (TLS material problems).
Result<MySQLSettings> mysqlSettingsFrom(const ConnReq& req, MySQLTlsRegistry* tls);

// The session's sql_select_limit for running `sql` with a reader that looks
// at no more than `cap` rows (RowSink::RowCap, 0: no cap): `cap`, or 0 (the
// server's default) when there is none or the server would cut more than
// the rows sent to the reader with it (SELECT ... INTO a file or variables)
// or the text deals with the setting itself.
int64_t mysqlSelectLimit(std::string_view sql, int64_t cap);
// Whether running `sql` may leave the session's sql_select_limit other than
// it was: the text names the setting, or runs statements it does not show
// (CALL, EXECUTE).
bool mysqlSelectLimitInDoubt(std::string_view sql);

Result<std::vector<std::string>> listDatabasesMySQL(Context& ctx, Pool& pool);
Result<std::vector<std::string>> listTablesMySQL(Context& ctx, Pool& pool, const std::string& database);
Result<std::vector<ColumnInfo>> listColumnsMySQL(Context& ctx, Pool& pool, const std::string& database,
                                                 const std::string& table);

}  // namespace kelvra::db
