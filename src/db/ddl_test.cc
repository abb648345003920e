/*
 * Compares whole generated texts, so one changed blank, comma or line break fails. The column
 * lists are written by hand and only the quoting comes from a driver's settings; the dump header
 * is tested here as well.
 */
#include "db/ddl.h"

#include <gtest/gtest.h>

#include "db/dump.h"
#include "testing/assert_ok.h"
#include "testing/sql_families.h"

namespace kelvra::db {
namespace {

using kelvra::testing::SettingsOf;

// With the default empty key a column stays out of the PRIMARY KEY line; "PRI" puts it in.
ColumnInfo col(const char* name, const char* type, bool nullable, const char* key = "") {
  ColumnInfo c;
  c.Name = name;
  c.Type = type;
  c.Nullable = nullable;
  c.Key = key;
  return c;
}

TEST(BuildDDLFromColumns, PrimaryKeyLineAndCommas) {
  std::vector<ColumnInfo> cols = {col("id", "integer", false, "PRI"), col("name", "character varying(50)", false),
                                  col("note", "text", true)};
  auto ddl = buildDDLFromColumns(SettingsOf("postgres").quoting, "users", cols);
  ASSERT_OK(ddl);
  EXPECT_EQ(ddl.value(),
            "CREATE TABLE \"users\" (\n"
            "  \"id\" integer NOT NULL,\n"
            "  \"name\" character varying(50) NOT NULL,\n"
            "  \"note\" text,\n"
            "  PRIMARY KEY (\"id\")\n"
            ");\n");
}

// The name dbo.t is split at its dot and each part quoted by itself, giving [dbo].[t]. The Oracle
// names come out bare, and its two key columns share one PRIMARY KEY line in column order.
TEST(BuildDDLFromColumns, NoKeyNoTrailingCommaAndDriverQuoting) {
  std::vector<ColumnInfo> cols = {col("a", "int", true), col("b", "nvarchar(10)", false)};
  EXPECT_EQ(buildDDLFromColumns(SettingsOf("sqlserver").quoting, "dbo.t", cols).value(),
            "CREATE TABLE [dbo].[t] (\n  [a] int,\n  [b] nvarchar(10) NOT NULL\n);\n");
  std::vector<ColumnInfo> ora = {col("ID", "NUMBER", false, "PRI"), col("K", "NUMBER", false, "PRI")};
  EXPECT_EQ(buildDDLFromColumns(SettingsOf("oracle").quoting, "HR.EMP", ora).value(),
            "CREATE TABLE HR.EMP (\n  ID NUMBER NOT NULL,\n  K NUMBER NOT NULL,\n  PRIMARY KEY (ID, K)\n);\n");
}

TEST(BuildDDLFromColumns, EmptyListIsAnError) {
  auto ddl = buildDDLFromColumns(SettingsOf("postgres").quoting, "nope", {});
  EXPECT_EQ(ddl.status().message(), "表 nope 不存在或无列");
}

// The time is passed in as text, which keeps the expected header fixed.
TEST(DumpHeader, LabelsPerMode) {
  EXPECT_EQ(dumpHeader("structure", "orders", "2026-01-02 03:04:05"),
            "-- Kelvra 表转储 · 仅结构\n-- 表: orders\n-- 时间: 2026-01-02 03:04:05\n\n");
  EXPECT_EQ(dumpHeader("structure_data", "订单", "2026-01-02 03:04:05"),
            "-- Kelvra 表转储 · 结构和数据\n-- 表: 订单\n-- 时间: 2026-01-02 03:04:05\n\n");
}

}  // namespace
}  // namespace kelvra::db
