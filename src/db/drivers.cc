/*
 * Keeps one driver per family in a vector that is scanned linearly; lookups by name and for
 * settings both end in Find, and a miss gives nullptr or StandardSettings.
 */
#include "db/drivers.h"

namespace kelvra::db {

void Drivers::Add(std::unique_ptr<SqlDriver> driver) {
  if (!driver) return;
  for (auto& d : drivers_) {
    if (d->family() == driver->family()) {
      // Frees the old driver, so pointers Find gave out for it dangle.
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

const SqlDriver* Drivers::For(std::string_view driver) const {
  const Family f = FamilyOf(driverKey(driver));
  return IsSQLFamily(f) ? Find(f) : nullptr;
}

const FamilySettings& Drivers::SettingsFor(std::string_view driver) const {
  const SqlDriver* d = For(driver);
  return d != nullptr ? d->settings() : StandardSettings();
}

}  // namespace kelvra::db
