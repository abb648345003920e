/*
 * Pins down the shared database records: driver names and families, the conversion of single
 * cells, and the JSON of row sets and results. Small builders make driver cells, which reach JSON
 * by two routes, either through normalize and the value rows or straight through RowEncoder. The
 * central test runs the same cells down both and demands identical bytes, so a change to one route
 * has to be matched in the other. The expected strings also fix key order, escaping and which
 * empty members are omitted.
 */
#include "db/types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/normalize.h"

namespace kelvra::db {
namespace {

// Each name is checked twice, for its key and for the family that key leads to. "sqlite3" is
// normalised without trouble but is no known alias, so it ends as kUnknown, as does the empty
// name.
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
// Takes a string_view so that a test can pass bytes containing NUL together with their length.
Cell BytesCell(std::string_view s, Cell::Kind k = Cell::Kind::kBytes) {
  Cell c;
  c.kind = k;
  c.s = s;
  return c;
}
// `secs` counts from 1970 in UTC, and `offset` is in seconds east of it. The offset changes only
// how the moment is shown: noon UTC with 8 * 3600 reads 20:00:00+08:00.
Cell TimeAt(int64_t secs, int32_t nanos, int32_t offset, bool utc) {
  Cell c;
  c.kind = Cell::Kind::kTime;
  c.t = TimeCell{secs, nanos, offset, utc};
  return c;
}

Cell UintCell(uint64_t u) {
  Cell c;
  c.kind = Cell::Kind::kUint;
  c.u = u;
  return c;
}

// Integers stay numbers up to 2^53 - 1 in either direction and become text from 2^53 on, since a
// reader that holds numbers as doubles could no longer tell neighbours apart. Decimals are kept as
// text, trailing zero included. The bytes 00 ff, which are not valid UTF-8, turn into a hex
// string. In times, trailing zeros of the fraction are dropped, so 10000000 ns reads .01, and a
// zero offset is written as Z whether or not the cell is marked UTC.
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
      {"uint max as text", uint_cell, Value("18446744073709551615")},
      {"uint max safe", UintCell(9007199254740991), Value(uint64_t{9007199254740991})},
      {"uint 2^53", UintCell(9007199254740992), Value("9007199254740992")},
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

// The first "b" holds 1 and must vanish in favour of the third column's 2. "<x>" sorts first
// because "<" precedes the letters in byte order. NaN and infinity have no JSON number, so both
// come out as null.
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

  // No names and no rows still give a list, not null.
  RowSet empty;
  out.clear();
  json::Writer w2(&out);
  empty.WriteJson(w2);
  EXPECT_EQ(out, "[]");
}

Cell DoubleCell(double d) {
  Cell c;
  c.kind = Cell::Kind::kDouble;
  c.d = d;
  return c;
}

// The result path encodes rows straight from the cells; it must give the
// bytes of normalising every cell and writing the values.
TEST(RowSetTest, EncodedRowsEqualTheValuePath) {
  Cell uint_cell;
  uint_cell.kind = Cell::Kind::kUint;
  uint_cell.u = std::numeric_limits<uint64_t>::max();
  Cell yes, no;
  yes.kind = no.kind = Cell::Kind::kBool;
  yes.b = true;
  // Chosen for the edges where the two routes could drift apart: both sides of the safe integer
  // range, negative zero, exponents, non-finite doubles, characters that need escaping, broken
  // UTF-8, and years outside 1 to 9999.
  const std::vector<Cell> kinds = {
      Cell{},
      IntCell(0),
      IntCell(-9007199254740991),
      IntCell(9007199254740992),
      IntCell(std::numeric_limits<int64_t>::min()),
      uint_cell,
      UintCell(7),
      DoubleCell(1.5),
      DoubleCell(-0.0),
      DoubleCell(1.0 / 3),
      DoubleCell(1e-7),
      DoubleCell(1e21),
      DoubleCell(std::nan("")),
      DoubleCell(-std::numeric_limits<double>::infinity()),
      yes,
      no,
      BytesCell("<a & b> \"q\" \\ \n\t\x01 \u2028 中文", Cell::Kind::kText),
      BytesCell("bad \xff utf8", Cell::Kind::kText),
      BytesCell(std::string_view("\x00\xff\\", 3)),
      BytesCell(""),
      BytesCell("雪"),
      BytesCell("-12.50", Cell::Kind::kDecimal),
      TimeAt(1704196800, 120000000, -(9 * 3600 + 30 * 60), false),
      TimeAt(1704196800, 999999999, 0, true),
      TimeAt(-62135596801, 0, 0, true),  // the year before 1: the general writer
      TimeAt(253402300800, 5, 3600, false),  // year 10000
      TimeAt(-1, 1, 0, true),
  };
  // Each kind under its own name, then duplicate names (the later column
  // wins) and a row with fewer cells than names.
  RowSet by_value, encoded;
  // Counting from 100 keeps the numbers at three digits, so byte order of the names equals column
  // order.
  for (size_t i = 0; i < kinds.size(); ++i) by_value.names.push_back("c" + std::to_string(100 + i));
  by_value.names.insert(by_value.names.end(), {"dup", "<k>", "dup", "c100"});
  encoded.names = by_value.names;
  RowEncoder enc(&encoded);
  for (size_t shift = 0; shift < 3; ++shift) {
    std::vector<Cell> row;
    // The 31 names outnumber the 27 kinds, so the index wraps. In the first round column 0 and the
    // last column, both named "c100", get kinds 0 and 3; as these differ, keeping the wrong
    // duplicate would show. Each further round moves the kinds on by one column.
    for (size_t i = 0; i < by_value.names.size(); ++i) row.push_back(kinds[(i + shift) % kinds.size()]);
    std::vector<Value> values;
    for (const Cell& c : row) values.push_back(normalize(c));
    by_value.rows.push_back(values);
    enc.Append(row);
  }
  // Five cells for 31 names: both routes have to fill the rest with null.
  std::vector<Cell> short_row(kinds.begin(), kinds.begin() + 5);
  std::vector<Value> short_values;
  for (const Cell& c : short_row) short_values.push_back(normalize(c));
  by_value.rows.push_back(short_values);
  enc.Append(short_row);

  // The encoded set has no value rows yet, so its size comes from encoded_rows alone.
  ASSERT_EQ(encoded.size(), by_value.size());
  EXPECT_EQ(json::Encode(encoded), json::Encode(by_value));
  std::string one_cell;
  // Compares cell by cell as well, without the keys and commas of a row around them.
  for (const Cell& c : kinds) {
    one_cell.clear();
    appendCellJson(&one_cell, c);
    EXPECT_EQ(one_cell, json::Encode(normalize(c)));
  }

  // Encoded rows come before value rows; Values() gives both back per column.
  encoded.rows.push_back(by_value.rows.back());
  std::string both = json::Encode(encoded);
  std::string want = json::Encode(by_value);
  // Builds the expected text by hand: the closing bracket goes, then the last row's object is
  // appended again. The search finds the last ",{" and steps past the comma, so the copied piece
  // runs from the brace through the final bracket.
  want.pop_back();
  want += "," + json::Encode(by_value).substr(json::Encode(by_value).rfind(",{") + 1);
  EXPECT_EQ(both, want);
  // Shows where the two forms differ. The encoded object kept a single "a", so its 1 is lost and
  // both "a" columns read 2, while the value row gives back 7 and 8 separately.
  RowSet small;
  small.names = {"a", "b", "a"};
  RowEncoder small_enc(&small);
  small_enc.Append(std::vector<Cell>{IntCell(1), BytesCell("x", Cell::Kind::kText), IntCell(2)});
  small.rows.push_back({Value(int64_t{7}), Value(), Value(int64_t{8})});
  auto values = small.Values();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], (std::vector<Value>{Value(int64_t{2}), Value("x"), Value(int64_t{2})}));
  EXPECT_EQ(values[1], (std::vector<Value>{Value(int64_t{7}), Value(), Value(int64_t{8})}));
}

// rowCount and timeMs are written even when zero, whereas an empty error, a zero limit and the
// like are left out.
TEST(RowSetTest, ExecResultShape) {
  ExecResult r;
  r.Columns = std::vector<std::string>{"affected_rows"};
  // The row objects take their keys from the row set's own names, not from Columns, so both have
  // to be filled.
  r.Rows->names = *r.Columns;
  r.Rows->rows.push_back({Value(int64_t{3})});
  r.RowCount = 1;
  EXPECT_EQ(json::Encode(r), R"({"columns":["affected_rows"],"rows":[{"affected_rows":3}],"rowCount":1,"timeMs":0})");
  ExecResult fail;
  fail.Error = "已取消";
  EXPECT_EQ(json::Encode(fail), R"({"columns":[],"rows":[],"rowCount":0,"timeMs":0,"error":"已取消"})");
  // After this the lists are null instead of empty, and the remaining members are unchanged.
  fail.DropGrid();
  EXPECT_EQ(json::Encode(fail), R"({"columns":null,"rows":null,"rowCount":0,"timeMs":0,"error":"已取消"})");
}

}  // namespace
}  // namespace kelvra::db
