/*
 * Wires the database core together: the session table borrows the service's own drivers and SSH
 * settings by address, and the SQL store, built with a pointer to the service, answers for every
 * driver name the registered stores do not claim.
 */
#include "db/service.h"

#include <memory>
#include <string>

#include "db/mssql.h"
#include "db/mysql.h"
#include "db/oracle.h"
#include "db/postgres.h"
#include "db/sql_store.h"
#include "db/sqlite.h"

namespace kelvra::db {

Service::Service(SessionTable::ClockFn now)
    : sessions(&drivers, &ssh, std::move(now)), sql_(std::make_unique<SqlStore>(this)) {}

Service::~Service() = default;

// Returns a reference in every case: a null lookup falls through to the SQL store.
Store& Service::StoreFor(std::string_view driver) const {
  if (Store* s = stores.Find(driverKey(driver))) return *s;
  return *sql_;
}

void SetUpService(Service& svc, const Config& cfg) {
  svc.drivers.Add(std::make_unique<SQLiteDriver>());
  svc.drivers.Add(std::make_unique<MySQLDriver>(cfg.temp_dir));
  svc.drivers.Add(std::make_unique<PostgresDriver>());
  svc.drivers.Add(std::make_unique<MSSQLDriver>(cfg.temp_dir));
  svc.drivers.Add(std::make_unique<OracleDriver>());
  svc.ssh.home = cfg.home;  // known hosts: ~/.ssh/known_hosts under it
}

}  // namespace kelvra::db
