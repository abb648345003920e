#include "db/normalize.h"

#include <chrono>
#include <cstdio>

#include "core/strings.h"

namespace kelvra::db {
namespace {

constexpr int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

void append2(std::string* out, int v) {
  out->push_back(static_cast<char>('0' + v / 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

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
      if (c.i > kMaxSafeInteger || c.i < -kMaxSafeInteger) return Value(std::to_string(c.i));
      return Value(c.i);
    case Cell::Kind::kUint:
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
    case Cell::Kind::kTime:
      return Value(formatTimeCell(c.t));
  }
  return Value();
}

}  // namespace kelvra::db
