#include "db/service.h"

#include <memory>
#include <string>

#include "db/mssql.h"
#include "db/mysql.h"
#include "db/oracle.h"
#include "db/postgres.h"
#include "db/sqlite.h"

namespace kelvra::db {

void SetUpService(Service& svc, std::string_view home) {
  svc.drivers.Add(std::make_unique<SQLiteDriver>());
  svc.drivers.Add(std::make_unique<MySQLDriver>());
  svc.drivers.Add(std::make_unique<PostgresDriver>());
  svc.drivers.Add(std::make_unique<MSSQLDriver>());
  svc.drivers.Add(std::make_unique<OracleDriver>());
  if (!home.empty()) {
    svc.ssh.home = std::string(home);
    svc.ssh.known_hosts = svc.ssh.home + "/.ssh/known_hosts";
  }
}

}  // namespace kelvra::db
