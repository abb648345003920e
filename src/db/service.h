#pragma once

// The database core's process-wide objects, built once in main: the SQL
// drivers, the stores asked before them, the SSH settings, the session table
// and the in-flight table.

#include <memory>
#include <string_view>

#include "core/config.h"
#include "db/drivers.h"
#include "db/inflight.h"
#include "db/session.h"
#include "db/ssh_tunnel.h"
#include "db/store.h"

namespace kelvra::db {

class SqlStore;

struct Service {
  explicit Service(SessionTable::ClockFn now = nullptr);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The store that serves a driver name as sent: the first of `stores` that
  // serves its key, else the SQL families (which answer a key of no family
  // with the "尚未实现" message).
  Store& StoreFor(std::string_view driver) const;

  Drivers drivers;
  // The stores asked before the SQL families, in dispatch order: Redis,
  // Elasticsearch, InfluxDB, the agent-backed drivers (main adds them).
  Stores stores;
  SSHSettings ssh;
  SessionTable sessions;
  Inflight inflight;

 private:
  const std::unique_ptr<SqlStore> sql_;
};

// Registers the SQL families' drivers (SQLite, MySQL, PostgreSQL, SQL Server,
// Oracle; temporary files under cfg.temp_dir) and, when the home directory is
// known, points SSH at the user's known-hosts file under it. Both executables
// set up their service this way, then add the stores they reach.
void SetUpService(Service& svc, const Config& cfg);

}  // namespace kelvra::db
