#pragma once

// How a database cell becomes the JSON value of a result row.

#include <string>

#include "core/value.h"
#include "db/sql_driver.h"

namespace kelvra::db {

// Integers beyond ±(2^53−1) become their decimal text; times RFC 3339 text
// with up to nine fraction digits (trailing zeros dropped) and "Z" or ±hh:mm;
// bytes their text when valid UTF-8, else "\x" and lower-case hex; decimals
// the server's digits as text; everything else passes unchanged.
Value normalize(const Cell& c);

// The RFC 3339 text of a time as normalize writes it.
std::string formatTimeCell(const TimeCell& t);

}  // namespace kelvra::db
