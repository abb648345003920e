#include "db/drivers.h"

namespace kelvra::db {

void Drivers::Add(std::unique_ptr<SqlDriver> driver) {
  if (!driver) return;
  for (auto& d : drivers_) {
    if (d->family() == driver->family()) {
      d = std::move(driver);
      return;
    }
  }
  drivers_.push_back(std::move(driver));
}

const SqlDriver* Drivers::Find(Family family) const {
  for (const auto& d : drivers_) {
    if (d->family() == family) return d.get();
  }
  return nullptr;
}

}  // namespace kelvra::db
