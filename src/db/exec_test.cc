/*
 * Pins the rules around running a statement with tables of inputs and exact results: which texts
 * count as queries, how a status becomes user text, how limit and offset are clamped, and the JSON
 * of a failed result. The functions are called directly, without a database.
 */
#include <gtest/gtest.h>

#include "db/ops.h"

namespace kelvra::db {
namespace {

// A keyword counts only when the text ends there or a space, tab or newline follows, so
// "SELECT\r\n1" fails on the carriage return and "SELECT(1)" on the bracket.
TEST(IsQuerySQLTest, Table) {
  struct Case {
    const char* sql;
    bool query;
  } cases[] = {
      {"SELECT 1", true},
      {"select\t1", true},
      {"  \n SELECT", true},
      {"-- note\nSELECT 1", true},
      {"/* a */ -- b\n  with x as (select 1) select * from x", true},
      {"SHOW TABLES", true},
      {"describe t", true},
      {"DESC t", true},
      {"EXPLAIN SELECT 1", true},
      {"PRAGMA table_info(t)", true},
      {"", true},
      {"   ", true},
      {"-- only a comment", true},
      {"SELECT\r\n1", false},
      {"SELECT(1)", false},
      {"(SELECT 1)", false},
      {"VALUES (1)", false},
      {"INSERT INTO t VALUES (1) RETURNING id", false},
      {"UPDATE t SET a = 1", false},
      {"SELECTED", false},
      {"DESCRIBEX", false},
      {"# hash comment\nSELECT 1", false},
      {"\u3000SELECT 1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isQuerySQL(c.sql), c.query) << c.sql;
}

// "context canceled" inside a longer message still gives the user text, even under Unavailable; a
// deadline keeps its own message.
TEST(ErrMsgTest, Table) {
  struct Case {
    Status in;
    std::string want;
  } cases[] = {
      {Status(), ""},
      {Status::Cancelled("context canceled"), "已取消"},
      {Status::Cancelled("数据库: context canceled"), "已取消"},
      {Status::DeadlineExceeded("context deadline exceeded"), "context deadline exceeded"},
      {Status::Unavailable("driver: context canceled while reading"), "已取消"},
      {Status::InvalidArgument("no such table: t"), "no such table: t"},
  };
  for (const auto& c : cases) EXPECT_EQ(errMsg(c.in), c.want) << c.in.message();
}

// Zero and negative limits take 1000, larger ones stop at 10000.
TEST(ExecLimitsTest, LimitAndOffsetInForce) {
  EXPECT_EQ(effectiveLimit(0), 1000);
  EXPECT_EQ(effectiveLimit(-3), 1000);
  EXPECT_EQ(effectiveLimit(1), 1);
  EXPECT_EQ(effectiveLimit(10000), 10000);
  EXPECT_EQ(effectiveLimit(20000), 10000);
  EXPECT_EQ(effectiveOffset(-5), 0);
  EXPECT_EQ(effectiveOffset(7), 7);
}

TEST(ExecFailTest, AlwaysArraysAndTheUserText) {
  auto r = execFail(std::chrono::steady_clock::now(), Status::Cancelled("context canceled"));
  EXPECT_EQ(json::Encode(r), R"({"columns":[],"rows":[],"rowCount":0,"timeMs":0,"error":"已取消"})");
}

}  // namespace
}  // namespace kelvra::db
