#pragma once

// SQL Server (sqlserver, mssql) over FreeTDS db-lib: a connection URL built
// from the request and translated into the library's login settings, rows
// streamed as the server sends them, cancellation by an ATTENTION message.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/sql_driver.h"

namespace kelvra::db {

// The connection settings of one request, as the URL carries them.
struct MSSQLSettings {
  std::string user;      // "sa" when empty
  std::string password;
  std::string host;      // "127.0.0.1" when empty
  int64_t port = 1433;
  std::string database;  // "master" when empty
  int connection_timeout = 5;  // seconds
  std::string encrypt;         // "disable" or "true"
  std::string trust_server_certificate;  // "true", "false", or "" (not sent)
  std::string certificate;               // CA file to trust; "" (not sent)
  std::string hostname_in_certificate;   // "" (not sent)
};

// The settings of a request by its effective SSL mode; verify-ca without a CA
// path fails with "verify-ca 模式需要填写 CA 证书路径".
Result<MSSQLSettings> mssqlSettingsFrom(const ConnReq& req);

// The connection URL: sqlserver://user:password@host:port?query, the user
// information percent-encoded, the query parameters with their keys in byte
// order, values percent-encoded and spaces as "+".
Result<std::string> mssqlDSN(const ConnReq& req);

// The section of the library's configuration file that carries the settings
// the login record cannot: address, protocol version, encryption, trusted CA
// file and host-name check, connect timeout. Starts with "[name]", the name
// derived from the body, so equal settings share one section. Fails when the
// host or CA path holds a control character (it would end the line).
struct FreeTdsSection {
  std::string name;
  std::string text;
};
Result<FreeTdsSection> freetdsSectionFor(const MSSQLSettings& s);

// "EXEC sp_executesql" of `sql` with the parameters @p1, @p2, ... as
// nvarchar values, written as N'...' literals (quotes doubled). A parameter
// holding a NUL byte is refused.
Result<std::string> mssqlParamBatch(std::string_view sql, const std::vector<std::string>& params);

class FreeTdsHome;

// The driver owns the library's process-wide state: its initialisation, the
// message and error handlers, and the configuration file in a private
// temporary directory (removed with the driver) to which each new set of
// settings adds a section. REQUIRES: one driver at a time in a process (the
// library reads one configuration file).
class MSSQLDriver : public SqlDriver {
 public:
  // `temp_dir`: where the configuration file's private directory is made.
  explicit MSSQLDriver(std::string temp_dir = "/tmp");
  ~MSSQLDriver() override;
  Family family() const override { return Family::kMSSQL; }
  // Bracketed names, standard literals; databases are listed through
  // "master" when the request names none.
  const FamilySettings& settings() const override;
  Result<std::unique_ptr<SqlConnector>> Opener(const ConnReq& req) const override;
  Result<std::vector<std::string>> ListDatabases(Context& ctx, Pool& pool) const override;
  Result<std::vector<std::string>> ListTables(Context& ctx, Pool& pool, const std::string& database) const override;
  Result<std::vector<ColumnInfo>> ListColumns(Context& ctx, Pool& pool, const std::string& database,
                                              const std::string& table) const override;
  // The XML plan as text. SET SHOWPLAN_XML holds for the session it was set
  // on: the plan is read on one dedicated connection, which goes back to the
  // pool only when turning the option off again (whatever the request's
  // context says) succeeded.
  ExplainResult Explain(Context& ctx, Pool& pool, std::string_view stmt) const override;
  // INFORMATION_SCHEMA.TABLES, TOP 50.
  Result<std::vector<ObjectHit>> SearchObjects(Context& ctx, Pool& pool, const ConnReq& req) const override;

 private:
  std::shared_ptr<FreeTdsHome> home_;
};

Result<std::vector<std::string>> listDatabasesMSSQL(Context& ctx, Pool& pool);
Result<std::vector<std::string>> listTablesMSSQL(Context& ctx, Pool& pool);
Result<std::vector<ColumnInfo>> listColumnsMSSQL(Context& ctx, Pool& pool, const std::string& table);

}  // namespace kelvra::db
