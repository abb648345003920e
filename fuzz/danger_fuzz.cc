// The dangerous-statement guard. The first byte picks the driver, the rest is
// the text. Checks: with a driver the guard finds at least what the neutral
// reading finds, those findings first and in the same order; every finding
// is "<label>: <excerpt>"; the excerpt helper stays within its bound.

#include <string>
#include <vector>

#include "check.h"
#include "db/danger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra;
  if (size == 0) return 0;
  static constexpr std::string_view kDrivers[] = {"sqlite",    "mysql",  "mariadb", "postgres", "kingbase",
                                                  "sqlserver", "oracle", "dameng",  "mongodb",  "unknown"};
  std::string_view driver = kDrivers[data[0] % std::size(kDrivers)];
  std::string_view sql = fuzz::Text(data + 1, size - 1);
  std::vector<std::string> neutral = db::checkDangerousNeutral(sql);
  std::vector<std::string> found = db::CheckDangerousSQL(driver, sql);
  FUZZ_CHECK(found.size() >= neutral.size(), "%s: the driver's guard finds less (%zu < %zu)", driver.data(),
             found.size(), neutral.size());
  for (size_t i = 0; i < neutral.size(); ++i) {
    FUZZ_CHECK(found[i] == neutral[i], "%s: finding %zu differs: [%s] vs [%s]", driver.data(), i, found[i].c_str(),
               neutral[i].c_str());
  }
  for (const std::string& f : found) {
    FUZZ_CHECK(f.find(": ") != std::string::npos, "a finding without its label: [%s]", f.c_str());
  }
  const size_t max = data[0] % 64;
  std::string cut = db::truncateSQL(sql, max);
  FUZZ_CHECK(cut.size() <= max + 3, "truncateSQL(%zu) gave %zu bytes", max, cut.size());
  return 0;
}
