#pragma once

// The SQL families the process knows, by family. Built once at start-up
// (main registers each driver), then read-only.

#include <memory>
#include <string_view>
#include <vector>

#include "db/sql_driver.h"
#include "db/types.h"

namespace kelvra::db {

class Drivers {
 public:
  // Adds a driver; a second driver of the same family replaces the first.
  void Add(std::unique_ptr<SqlDriver> driver);
  // The driver of that family, or nullptr.
  const SqlDriver* Find(Family family) const;
  // The driver of a driver name as sent (any case, blanks around), or nullptr.
  const SqlDriver* For(std::string_view driver) const;
  // The settings of that driver's family; StandardSettings without one.
  const FamilySettings& SettingsFor(std::string_view driver) const;

 private:
  std::vector<std::unique_ptr<SqlDriver>> drivers_;
};

}  // namespace kelvra::db
