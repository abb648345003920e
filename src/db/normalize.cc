/*
 * Turns one database cell into the JSON a result row carries, by two routes that have to agree:
 * normalize builds a Value, while appendCellJson writes the text straight into a string. Both send
 * times through appendTimeText, which does the calendar arithmetic itself and falls back to
 * formatTimeCell for years that do not fit four digits. RowEncoder works out the column order
 * once, in its constructor; Append then adds one object per row to the RowSet's encoded text and
 * raises encoded_rows, which decides whether the next row starts with a comma.
 */
#include "db/normalize.h"

#include <charconv>
#include <chrono>
#include <cstdio>

#include "core/json.h"
#include "core/strings.h"

namespace kelvra::db {
namespace {

// REQUIRES 0 <= v <= 99; a larger v would give a first character past '9'.
void append2(std::string* out, int v) {
  out->push_back(static_cast<char>('0' + v / 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

void appendTimeText(std::string* out, const TimeCell& t) {
  int64_t offset = t.utc ? 0 : t.offset_seconds;
  int64_t local = t.unix_seconds + offset;
  // Days to civil date (proleptic Gregorian), valid for every int64 day count
  // that fits the years 0..9999 handled here; others take the general path.
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  // days was rounded down, not toward zero, so secs stays in 0..86399 before 1970 too: local = -1
  // gives days = -1 and secs = 86399, which prints as 23:59:59.
  int64_t secs = local - days * 86400;
  // Counts days from 0000-03-01, so the leap day falls at the end of the counted year. Day 0
  // (1970-01-01) gives z = 719468, era 4, doe 135080, yoe 369, y 1969, doy 306, mp 10, then d = 1
  // and m = 1.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next civil year: 1969
  // in the example becomes 1970.
  if (m <= 2) y++;
  // Decided before a byte reaches *out, so the fallback can append the whole text itself. put2
  // below relies on it, since it writes exactly two digits.
  if (y < 0 || y > 9999) {
    out->append(formatTimeCell(t));
    return;
  }
  // Written into a local buffer and appended once: 35 bytes at most.
  char buf[40];
  char* p = buf;
  auto put2 = [&p](int64_t v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  put2(y / 100);
  put2(y % 100);
  *p++ = '-';
  put2(m);
  *p++ = '-';
  put2(d);
  *p++ = 'T';
  put2(secs / 3600);
  *p++ = ':';
  put2(secs / 60 % 60);
  *p++ = ':';
  put2(secs % 60);
  int32_t nanos = t.nanos;
  // A value outside nine digits counts as no fraction; the digit loop below relies on a
  // non-negative number.
  if (nanos < 0 || nanos > 999999999) nanos = 0;
  if (nanos != 0) {
    char frac[9];
    // Filled from the right so that leading zeros survive: 50000000 becomes "050000000", and
    // dropping the trailing zeros leaves ".05".
    for (int i = 8; i >= 0; i--) {
      frac[i] = static_cast<char>('0' + nanos % 10);
      nanos /= 10;
    }
    int n = 9;
    while (n > 0 && frac[n - 1] == '0') --n;
    *p++ = '.';
    for (int i = 0; i < n; i++) *p++ = frac[i];
  }
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    // Hours and minutes are taken from the magnitude, with the sign written apart: -12600 gives
    // "-03:30", 19800 gives "+05:30".
    int64_t a = offset < 0 ? -offset : offset;
    *p++ = offset < 0 ? '-' : '+';
    put2(a / 3600 % 100);
    *p++ = ':';
    put2(a / 60 % 60);
  }
  out->append(buf, static_cast<size_t>(p - buf));
}

std::string formatTimeCell(const TimeCell& t) {
  using namespace std::chrono;
  int64_t offset = t.utc ? 0 : t.offset_seconds;
  int64_t local = t.unix_seconds + offset;
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secs = local - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  int year = static_cast<int>(ymd.year());
  std::string out;
  out.reserve(40);
  char buf[16];
  // The sign is written by hand so that four digits follow it: -5 becomes "-0005". Years above
  // 9999 simply take more digits.
  if (year < 0) {
    std::snprintf(buf, sizeof buf, "-%04d", -year);
  } else {
    std::snprintf(buf, sizeof buf, "%04d", year);
  }
  out += buf;
  out.push_back('-');
  append2(&out, static_cast<int>(static_cast<unsigned>(ymd.month())));
  out.push_back('-');
  append2(&out, static_cast<int>(static_cast<unsigned>(ymd.day())));
  out.push_back('T');
  append2(&out, static_cast<int>(secs / 3600));
  out.push_back(':');
  append2(&out, static_cast<int>(secs / 60 % 60));
  out.push_back(':');
  append2(&out, static_cast<int>(secs % 60));
  int32_t nanos = t.nanos;
  if (nanos < 0 || nanos > 999999999) nanos = 0;
  if (nanos != 0) {
    char frac[10];
    std::snprintf(frac, sizeof frac, "%09d", nanos);
    int n = 9;
    while (n > 0 && frac[n - 1] == '0') --n;
    out.push_back('.');
    out.append(frac, n);
  }
  if (offset == 0) {
    out.push_back('Z');
  } else {
    int64_t a = offset < 0 ? -offset : offset;
    out.push_back(offset < 0 ? '-' : '+');
    append2(&out, static_cast<int>(a / 3600 % 100));
    out.push_back(':');
    append2(&out, static_cast<int>(a / 60 % 60));
  }
  return out;
}

Value normalize(const Cell& c) {
  switch (c.kind) {
    case Cell::Kind::kNull:
      return Value();
    case Cell::Kind::kInt:
      // Text keeps every digit for readers that hold JSON numbers as doubles; appendCellJson
      // quotes under the same test.
      if (!json::IsSafeInteger(c.i)) return Value(std::to_string(c.i));
      return Value(c.i);
    case Cell::Kind::kUint:
      // Like the signed ones: a reader of JSON numbers as doubles would
      // otherwise see another number.
      if (!json::IsSafeInteger(c.u)) return Value(std::to_string(c.u));
      return Value(c.u);
    case Cell::Kind::kDouble:
      return Value(c.d);
    case Cell::Kind::kBool:
      return Value(c.b);
    case Cell::Kind::kText:
    case Cell::Kind::kDecimal:
      return Value(c.s);
    case Cell::Kind::kBytes:
      if (ValidUTF8(c.s)) return Value(c.s);
      return Value("\\x" + HexLower(c.s));
    case Cell::Kind::kTime: {
      std::string text;
      text.reserve(40);
      appendTimeText(&text, c.t);
      return Value(std::move(text));
    }
  }
  // Reached only when kind holds no listed enumerator; the result is null, as at the end of
  // appendCellJson.
  return Value();
}

void appendCellJson(std::string* out, const Cell& c) {
  // Room for the longest 64-bit integer, 20 characters with or without a sign. to_chars adds no
  // terminator, so lengths come from r.ptr.
  char digits[24];
  switch (c.kind) {
    case Cell::Kind::kNull:
      out->append("null", 4);
      return;
    case Cell::Kind::kInt: {
      auto r = std::to_chars(digits, digits + sizeof digits, c.i);
      if (!json::IsSafeInteger(c.i)) {
        out->push_back('"');
        out->append(digits, static_cast<size_t>(r.ptr - digits));
        out->push_back('"');
      } else {
        out->append(digits, static_cast<size_t>(r.ptr - digits));
      }
      return;
    }
    case Cell::Kind::kUint: {
      auto r = std::to_chars(digits, digits + sizeof digits, c.u);
      const bool text = !json::IsSafeInteger(c.u);
      if (text) out->push_back('"');
      out->append(digits, static_cast<size_t>(r.ptr - digits));
      if (text) out->push_back('"');
      return;
    }
    case Cell::Kind::kDouble: {
      // Goes through the writer itself, so the digits match what it prints for normalize's Value.
      json::Writer w(out);
      w.Double(c.d);
      return;
    }
    case Cell::Kind::kBool:
      if (c.b) {
        out->append("true", 4);
      } else {
        out->append("false", 5);
      }
      return;
    case Cell::Kind::kText:
    case Cell::Kind::kDecimal:
      json::AppendString(out, c.s);
      return;
    case Cell::Kind::kBytes:
      if (ValidUTF8(c.s)) {
        json::AppendString(out, c.s);
      } else {
        // "\x" and hex digits: nothing in them but the backslash needs escaping.
        static constexpr char kHex[] = "0123456789abcdef";
        // The 5 covers the opening quote, two backslashes, the x and the closing quote: the bytes
        // ff 00 take 9 characters.
        out->reserve(out->size() + 2 * c.s.size() + 5);
        out->append("\"\\\\x", 4);
        for (unsigned char b : c.s) {
          out->push_back(kHex[b >> 4]);
          out->push_back(kHex[b & 15]);
        }
        out->push_back('"');
      }
      return;
    case Cell::Kind::kTime:
      // Digits, "-", "T", ":", ".", "Z" and "+": nothing to escape.
      out->push_back('"');
      appendTimeText(out, c.t);
      out->push_back('"');
      return;
  }
  out->append("null", 4);
}

// keep_ receives the cell index of each written field and keys_ the text put before its value.
// Append adds no quotes, colon or comma of its own between fields, so keys_ has to carry them.
RowEncoder::RowEncoder(RowSet* rows) : rows_(rows) { rowKeyOrder(rows->names, &keep_, &keys_); }

void RowEncoder::Append(std::span<const Cell> cells) {
  std::string& out = rows_->encoded;
  // Rows are separated here, but no enclosing brackets are written.
  if (rows_->encoded_rows > 0) out.push_back(',');
  out.push_back('{');
  for (size_t k = 0; k < keep_.size(); ++k) {
    out.append(keys_[k]);
    size_t idx = keep_[k];
    // The indices come from the column names, so a row with fewer cells than columns must not be
    // read past its end.
    if (idx < cells.size()) {
      appendCellJson(&out, cells[idx]);
    } else {
      out.append("null", 4);
    }
  }
  out.push_back('}');
  ++rows_->encoded_rows;
}

}  // namespace kelvra::db
