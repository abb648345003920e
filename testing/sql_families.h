#pragma once

// The five SQL drivers as main registers them, for tests that look a
// family's settings up by driver name. Header only, for tests that link the
// db library (kelvra_testing does not).

#include <memory>
#include <string_view>

#include "db/drivers.h"
#include "db/mssql.h"
#include "db/mysql.h"
#include "db/oracle.h"
#include "db/postgres.h"
#include "db/sqlite.h"

namespace kelvra::testing {

// Built once, never destroyed (the drivers hold process-wide library state).
inline const db::Drivers& AllDrivers() {
  static const db::Drivers* drivers = [] {
    auto* d = new db::Drivers();
    d->Add(std::make_unique<db::SQLiteDriver>());
    d->Add(std::make_unique<db::MySQLDriver>());
    d->Add(std::make_unique<db::PostgresDriver>());
    d->Add(std::make_unique<db::MSSQLDriver>());
    d->Add(std::make_unique<db::OracleDriver>());
    return d;
  }();
  return *drivers;
}

// The settings of a driver name's family (StandardSettings for none).
inline const db::FamilySettings& SettingsOf(std::string_view driver) { return AllDrivers().SettingsFor(driver); }

}  // namespace kelvra::testing
