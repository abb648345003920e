#include "db/service.h"

#include "db/sql_store.h"

namespace kelvra::db {

Service::Service(SessionTable::ClockFn now)
    : sessions(&drivers, &ssh, std::move(now)), sql_(std::make_unique<SqlStore>(this)) {}

Service::~Service() = default;

Store& Service::StoreFor(std::string_view driver) const {
  if (Store* s = stores.Find(driverKey(driver))) return *s;
  return *sql_;
}

}  // namespace kelvra::db
