#include "db/ident.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/sql_families.h"

namespace kelvra::db {
namespace {

using kelvra::testing::SettingsOf;

struct QuoteCase {
  const char* driver;
  const char* name;
  const char* ident;  // quoteIdentFor
  const char* table;  // quoteTableNameFor
};

TEST(IdentQuoting, PerDriverFamily) {
  const QuoteCase cases[] = {
      {"mysql", "a`b", "`a``b`", "`a``b`"},
      {" MariaDB ", "shop.orders", "`shop.orders`", "`shop`.`orders`"},
      {"oceanbase", "t", "`t`", "`t`"},
      {"sqlserver", "dbo.orders", "[dbo.orders]", "[dbo].[orders]"},
      {"mssql", "a]b", "[a]]b]", "[a]]b]"},
      {"oracle", "HR.EMP\"X", "HR.EMP\"X", "HR.EMP\"X"},
      {"postgres", "sales.orders", "\"sales.orders\"", "\"sales\".\"orders\""},
      {"kingbase", "a\"b", "\"a\"\"b\"", "\"a\"\"b\""},
      {"sqlite", "a..b", "\"a..b\"", "\"a\".\"\".\"b\""},
      {"whatever", "x", "\"x\"", "\"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.driver) + " " + c.name);
    EXPECT_EQ(quoteIdentFor(SettingsOf(c.driver).quoting, c.name), c.ident);
    EXPECT_EQ(quoteTableNameFor(SettingsOf(c.driver).quoting, c.name), c.table);
  }
}

TEST(SqlLiteral, ValuesPerDriver) {
  struct Case {
    Value v;
    const char* driver;
    const char* want;
  };
  const Case cases[] = {
      {Value(), "mysql", "NULL"},
      {Value(true), "mysql", "1"},
      {Value(false), "sqlite", "0"},
      {Value(true), "sqlserver", "1"},
      // PostgreSQL refuses 1/0 for a boolean column.
      {Value(true), "postgres", "TRUE"},
      {Value(false), "opengauss", "FALSE"},
      {Value("O'Brien"), "postgres", "'O''Brien'"},
      {Value("O'Brien"), "mysql", "'O''Brien'"},
      {Value(""), "sqlite", "''"},
      // Backslashes are plain characters in standard SQL strings...
      {Value("C:\\new\\"), "postgres", "'C:\\new\\'"},
      {Value("C:\\new\\"), "sqlite", "'C:\\new\\'"},
      // ...but escapes in MySQL ones: a trailing backslash would swallow the
      // closing quote and let the rest of the value run as SQL on reload.
      {Value("C:\\new\\"), "mariadb", "'C:\\\\new\\\\'"},
      {Value("\\'); DROP TABLE t; --"), "mysql", "'\\\\''); DROP TABLE t; --'"},
      {Value(std::string("a\0b", 3)), "mysql", "'a\\0b'"},
      // The mysql client would drop the carriage return of a CR LF inside the
      // literal while reading the script, and stop at a Ctrl-Z on some systems.
      {Value("one\r\ntwo\x1a"), "mysql", "'one\\r\ntwo\\Z'"},
      {Value("one\r\ntwo"), "postgres", "'one\r\ntwo'"},
      {Value(int64_t{42}), "mysql", "42"},
      {Value(int64_t{-7}), "postgres", "-7"},
      {Value(uint64_t{18446744073709551615u}), "mysql", "18446744073709551615"},
      {Value("9007199254740992"), "postgres", "'9007199254740992'"},
      {Value(1.5), "postgres", "1.5"},
      {Value(1234567.0), "sqlite", "1.234567e+06"},
      {Value("2024-01-02T03:04:05.5Z"), "postgres", "'2024-01-02T03:04:05.5Z'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(sqlLiteral(c.v, SettingsOf(c.driver).literals), c.want);
  }
}

// MySQL refuses RFC 3339 text for DATE and DATETIME columns ("Incorrect date
// value"), so its INSERT literals carry the delivered wall-clock time.
TEST(TimeLiteral, WallClockForMySQLRfc3339Elsewhere) {
  struct Case {
    const char* driver;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"mysql", "2024-01-02T03:04:05.123456Z", "'2024-01-02 03:04:05.123456'"},
      {"tidb", "2024-02-29T00:00:00Z", "'2024-02-29 00:00:00'"},
      {"mariadb", "2024-01-02T03:04:05+08:00", "'2024-01-02 03:04:05'"},
      {"mariadb", "1999-12-31T23:59:59.5-03:30", "'1999-12-31 23:59:59.5'"},
      {"postgres", "2024-01-02T03:04:05.5+08:00", "'2024-01-02T03:04:05.5+08:00'"},
      {"sqlite", "2024-01-02T03:04:05Z", "'2024-01-02T03:04:05Z'"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendTimeLiteral(&out, SettingsOf(c.driver).literals, c.in);
    EXPECT_EQ(out, c.want) << c.driver << " " << c.in;
  }
}

}  // namespace
}  // namespace kelvra::db
