#pragma once

// The SQL families the process knows, by family. Built once at start-up
// (main registers each driver), then read-only.

#include <memory>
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

 private:
  std::vector<std::unique_ptr<SqlDriver>> drivers_;
};

}  // namespace kelvra::db
