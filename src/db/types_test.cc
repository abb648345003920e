#include "db/types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/normalize.h"

namespace kelvra::db {
namespace {

TEST(DriverKeyTest, TrimsAndLowerCases) {
  struct Case {
    std::string in, key;
    Family family;
  } cases[] = {
      {" PostgreSQL ", "postgresql", Family::kPostgres},
      {"MSSQL", "mssql", Family::kMSSQL},
      {"\u3000SQLite\u00a0", "sqlite", Family::kSQLite},
      {"\tMariaDB\n", "mariadb", Family::kMySQL},
      {"\u212Aingbase", "kingbase", Family::kPostgres},  // Kelvin sign folds to k
      {"DaMeng", "dameng", Family::kAgent},
      {"ElasticSearch", "elasticsearch", Family::kElasticsearch},
      {"sqlite3", "sqlite3", Family::kUnknown},
      {"", "", Family::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(driverKey(c.in), c.key) << c.in;
    EXPECT_EQ(FamilyOf(driverKey(c.in)), c.family) << c.in;
  }
  EXPECT_TRUE(IsSQLFamily(Family::kOracle));
  EXPECT_FALSE(IsSQLFamily(Family::kRedis));
  EXPECT_FALSE(IsSQLFamily(Family::kAgent));
}

Cell IntCell(int64_t i) {
  Cell c;
  c.kind = Cell::Kind::kInt;
  c.i = i;
  return c;
}
Cell BytesCell(std::string_view s, Cell::Kind k = Cell::Kind::kBytes) {
  Cell c;
  c.kind = k;
  c.s = s;
  return c;
}
Cell TimeAt(int64_t secs, int32_t nanos, int32_t offset, bool utc) {
  Cell c;
  c.kind = Cell::Kind::kTime;
  c.t = TimeCell{secs, nanos, offset, utc};
  return c;
}

TEST(NormalizeTest, Table) {
  constexpr int64_t kNoon = 1704196800;  // 2024-01-02T12:00:00Z
  Cell uint_cell;
  uint_cell.kind = Cell::Kind::kUint;
  uint_cell.u = std::numeric_limits<uint64_t>::max();
  Cell dbl;
  dbl.kind = Cell::Kind::kDouble;
  dbl.d = 1.5;
  Cell boolean;
  boolean.kind = Cell::Kind::kBool;
  boolean.b = true;
  struct Case {
    const char* name;
    Cell in;
    Value want;
  } cases[] = {
      {"null", Cell{}, Value()},
      {"small int", IntCell(42), Value(int64_t{42})},
      {"max safe", IntCell(9007199254740991), Value(int64_t{9007199254740991})},
      {"min safe", IntCell(-9007199254740991), Value(int64_t{-9007199254740991})},
      {"2^53", IntCell(9007199254740992), Value("9007199254740992")},
      {"-2^53", IntCell(-9007199254740992), Value("-9007199254740992")},
      {"int64 min", IntCell(std::numeric_limits<int64_t>::min()), Value("-9223372036854775808")},
      {"uint max passes", uint_cell, Value(std::numeric_limits<uint64_t>::max())},
      {"double", dbl, Value(1.5)},
      {"bool", boolean, Value(true)},
      {"bytes 00 ff", BytesCell(std::string_view("\x00\xff", 2)), Value("\\x00ff")},
      {"bytes abc", BytesCell("abc"), Value("abc")},
      {"bytes empty", BytesCell(""), Value("")},
      {"bytes utf8", BytesCell("中文"), Value("中文")},
      {"decimal digits", BytesCell("12345678901234567890.50", Cell::Kind::kDecimal), Value("12345678901234567890.50")},
      {"text", BytesCell("x", Cell::Kind::kText), Value("x")},
      {"noon .5 UTC", TimeAt(kNoon, 500000000, 0, true), Value("2024-01-02T12:00:00.5Z")},
      {"noon UTC", TimeAt(kNoon, 0, 0, true), Value("2024-01-02T12:00:00Z")},
      {"nanos", TimeAt(kNoon, 123456789, 0, true), Value("2024-01-02T12:00:00.123456789Z")},
      {"+08:00", TimeAt(kNoon, 0, 8 * 3600, false), Value("2024-01-02T20:00:00+08:00")},
      {"-05:30", TimeAt(kNoon, 10000000, -(5 * 3600 + 1800), false), Value("2024-01-02T06:30:00.01-05:30")},
      {"zero offset local", TimeAt(kNoon, 0, 0, false), Value("2024-01-02T12:00:00Z")},
      {"before 1970", TimeAt(-1, 0, 0, true), Value("1969-12-31T23:59:59Z")},
      {"year 1", TimeAt(-62135596800, 0, 0, true), Value("0001-01-01T00:00:00Z")},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.in), c.want) << c.name;
}

TEST(RowSetTest, WritesSortedKeysLastDuplicateWinsAndNullForNaN) {
  RowSet rs;
  rs.names = {"b", "a", "b", "<x>"};
  rs.rows = {{Value(int64_t{1}), Value("one"), Value(int64_t{2}), Value(std::nan(""))},
             {Value(), Value("two"), Value(int64_t{3}), Value(std::numeric_limits<double>::infinity())}};
  std::string out;
  json::Writer w(&out);
  rs.WriteJson(w);
  EXPECT_EQ(out,
            R"([{"\u003cx\u003e":null,"a":"one","b":2},{"\u003cx\u003e":null,"a":"two","b":3}])");

  RowSet empty;
  out.clear();
  json::Writer w2(&out);
  empty.WriteJson(w2);
  EXPECT_EQ(out, "[]");
}

TEST(RowSetTest, ExecResultShape) {
  ExecResult r;
  r.Columns = {"affected_rows"};
  r.Rows.names = r.Columns;
  r.Rows.rows.push_back({Value(int64_t{3})});
  r.RowCount = 1;
  EXPECT_EQ(json::Encode(r), R"({"columns":["affected_rows"],"rows":[{"affected_rows":3}],"rowCount":1,"timeMs":0})");
  ExecResult fail;
  fail.Error = "已取消";
  EXPECT_EQ(json::Encode(fail), R"({"columns":[],"rows":[],"rowCount":0,"timeMs":0,"error":"已取消"})");
}

}  // namespace
}  // namespace kelvra::db
