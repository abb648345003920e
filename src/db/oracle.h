#pragma once

// Oracle (oracle) through the user's own Oracle client library, loaded at
// run time (db/oci_loader.h): a connection URL built from the request and
// translated into the library's connect descriptor, rows fetched one at a
// time as text, a break on cancel. Each connection's library calls run on a
// thread of its own, so that a statement the server never lets go of can be
// left behind once its stop's grace has passed. Without the library every operation
// answers the message that names what to install.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "db/sql_driver.h"

namespace kelvra::db {

namespace oci {
class Loader;
}

struct OracleSettings {
  std::string user;      // "system" when empty
  std::string password;
  std::string host;      // "127.0.0.1" when empty
  int64_t port = 1521;
  std::string service;   // Service, else Database, else "XEPDB1"
  std::string mode;      // the effective SSL mode
};

OracleSettings oracleSettingsFrom(const ConnReq& req);

// "oracle://user:password@host:port/service", user and password encoded as
// URL path segments; unless the mode is "disable" followed by
// "?SSL=true&SSL+VERIFY=true" ("false" for skip-verify).
std::string oracleURL(const ConnReq& req);

// The connect descriptor given to the client library: TCP to host:port, the
// 5-second connect timeout and the service name. Fails when the host or
// service holds a character that would change the descriptor's structure.
// With TLS the library is pointed at a loopback relay (db/tls_relay.h) that
// carries the connection to the server over TLS made from the request.
Result<std::string> oracleDescriptor(const std::string& host, int64_t port, const std::string& service);

class OracleDriver : public SqlDriver {
 public:
  // `library_names`: the client library candidates (file names looked up by
  // the dynamic loader, or paths), tried in order.
  OracleDriver();
  explicit OracleDriver(std::vector<std::string> library_names);
  ~OracleDriver() override;
  Family family() const override { return Family::kOracle; }
  // Names unquoted, standard literals.
  const FamilySettings& settings() const override;
  Result<std::unique_ptr<SqlConnector>> Opener(const ConnReq& req) const override;
  Result<std::vector<std::string>> ListDatabases(Context& ctx, Pool& pool) const override;
  Result<std::vector<std::string>> ListTables(Context& ctx, Pool& pool, const std::string& database) const override;
  Result<std::vector<ColumnInfo>> ListColumns(Context& ctx, Pool& pool, const std::string& database,
                                              const std::string& table) const override;
  // EXPLAIN PLAN FOR the statement, then the lines of DBMS_XPLAN.DISPLAY,
  // each ending in a line feed. The plan table is per session: both run on
  // one connection.
  ExplainResult Explain(Context& ctx, Pool& pool, std::string_view stmt) const override;
  // all_tables and all_views of the owner: the upper-cased Database, else
  // the upper-cased User.
  Result<std::vector<ObjectHit>> SearchObjects(Context& ctx, Pool& pool, const ConnReq& req) const override;

  // Keeps the connections whose call was left running (a statement cut after
  // the stop's grace) until the call ends, then closes them.
  class Graveyard;

 private:
  std::shared_ptr<oci::Loader> loader_;
  std::shared_ptr<Graveyard> graveyard_;
};

Result<std::vector<std::string>> listDatabasesOracle(Context& ctx, Pool& pool);
Result<std::vector<std::string>> listTablesOracle(Context& ctx, Pool& pool, const std::string& database);
Result<std::vector<ColumnInfo>> listColumnsOracle(Context& ctx, Pool& pool, const std::string& database,
                                                  const std::string& table);

}  // namespace kelvra::db
