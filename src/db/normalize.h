#pragma once

// How a database cell becomes the JSON value of a result row.

#include <span>
#include <string>
#include <vector>

#include "core/value.h"
#include "db/sql_driver.h"

namespace kelvra::db {

// Integers beyond ±(2^53−1) become their decimal text; times RFC 3339 text
// with up to nine fraction digits (trailing zeros dropped) and "Z" or ±hh:mm;
// bytes their text when valid UTF-8, else "\x" and lower-case hex; decimals
// the server's digits as text; everything else passes unchanged.
Value normalize(const Cell& c);

// The RFC 3339 text of a time as normalize writes it (the general form, for
// every year).
std::string formatTimeCell(const TimeCell& t);

// The same text appended to *out without the formatting library calls (the
// hot path of result rows and exports); years outside 0..9999 take
// formatTimeCell.
void appendTimeText(std::string* out, const TimeCell& t);

// The JSON text of normalize(c), appended to *out: the same bytes as
// json::Writer writes for that value, without building it.
void appendCellJson(std::string* out, const Cell& c);

// Encodes result rows straight from the driver's cells into a RowSet's
// encoded form: every row the same bytes as normalising its cells into
// `rows` and writing the set with RowSet::WriteJson.
class RowEncoder {
 public:
  // REQUIRES: rows->names is set and stays as it is.
  explicit RowEncoder(RowSet* rows);
  // One row, one cell per column (missing cells are written as null).
  void Append(std::span<const Cell> cells);

 private:
  RowSet* const rows_;
  std::vector<size_t> keep_;
  std::vector<std::string> keys_;
};

}  // namespace kelvra::db
