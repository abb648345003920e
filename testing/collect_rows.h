#pragma once

// A row sink for driver tests: keeps the column names and the normalised rows.
// Header only, for tests that link the db libraries (kelvra_testing does not).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/status.h"
#include "core/value.h"
#include "db/normalize.h"
#include "db/sql_driver.h"

namespace kelvra::testing {

// Collects normalised rows; answers kStop once `stop_after` rows were taken.
class CollectRows : public db::RowSink {
 public:
  explicit CollectRows(size_t stop_after = SIZE_MAX) : stop_after_(stop_after) {}
  Status Columns(std::span<const std::string> n) override {
    names.assign(n.begin(), n.end());
    return Status();
  }
  Next NextRow() override { return rows.size() >= stop_after_ ? Next::kStop : Next::kTake; }
  Status Row(std::span<const db::Cell> cells) override {
    std::vector<Value> r;
    for (const db::Cell& c : cells) r.push_back(db::normalize(c));
    rows.push_back(std::move(r));
    return Status();
  }
  std::vector<std::string> names;
  std::vector<std::vector<Value>> rows;

 private:
  size_t stop_after_;
};

}  // namespace kelvra::testing
