#pragma once

// The database core's process-wide objects, built once in main: the SQL
// drivers, the SSH settings, the session table and the in-flight table.

#include <string_view>

#include "db/drivers.h"
#include "db/inflight.h"
#include "db/session.h"
#include "db/ssh_tunnel.h"

namespace kelvra::db {

struct Service {
  explicit Service(SessionTable::ClockFn now = nullptr) : sessions(&drivers, &ssh, std::move(now)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Drivers drivers;
  SSHSettings ssh;
  SessionTable sessions;
  Inflight inflight;
};

// Registers the SQL families' drivers (SQLite, MySQL, PostgreSQL, SQL Server,
// Oracle) and, when the home directory is known, points SSH at the user's
// known-hosts file under it. Both executables set up their service this way.
void SetUpService(Service& svc, std::string_view home);

}  // namespace kelvra::db
