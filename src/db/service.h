#pragma once

// The database core's process-wide objects, built once in main: the SQL
// drivers, the SSH settings, the session table and the in-flight table.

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

}  // namespace kelvra::db
