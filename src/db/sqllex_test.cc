#include "db/sqllex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvra::db {
namespace {

using Codes = std::vector<std::string>;

// A statement's code with white space runs as one blank, so the cases show
// what the server reads rather than where the blanks fell.
std::string squash(std::string_view s) {
  std::string out;
  for (char c : s) {
    bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out.push_back(blank ? ' ' : c);
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

Codes codes(const SqlReading& r) {
  Codes out;
  for (const SqlStatement& st : r.statements()) out.push_back(squash(st.code));
  return out;
}

std::vector<Codes> everyWay(SqlDialect d, std::string_view sql) {
  std::vector<Codes> out;
  for (const SqlReading& r : ReadSQLEveryWay(d, sql)) out.push_back(codes(r));
  return out;
}

struct Case {
  SqlDialect dialect;
  std::string sql;
  Codes want;  // each statement's code in the usual reading
};

void runTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SqlReading r = ReadSQL(c.dialect, c.sql);
    EXPECT_EQ(codes(r), c.want) << c.sql;
    EXPECT_EQ(r.dialect(), c.dialect);
  }
}

constexpr SqlDialect kSQLite = SqlDialect::kSQLite;
constexpr SqlDialect kMySQL = SqlDialect::kMySQL;
constexpr SqlDialect kPG = SqlDialect::kPostgres;
constexpr SqlDialect kMSSQL = SqlDialect::kMSSQL;
constexpr SqlDialect kOracle = SqlDialect::kOracle;

TEST(ReadSQL, SQLite) {
  runTable({
      {kSQLite, "SELECT 'a\\'; DROP TABLE v; --'", {"SELECT ''", "DROP TABLE V"}},
      {kSQLite, "UPDATE v AS [where] SET x = 1", {"UPDATE V AS \"\" SET X = 1"}},
      {kSQLite, "SELECT `a;b`, \"c;d\", [e;f], x'00'", {"SELECT ``, \"\", \"\", X''"}},
      // A Tcl variable's (...) suffix runs to a blank or ')', quotes included.
      {kSQLite, "SELECT $a(') ; DROP TABLE v; --'", {"SELECT $A(')", "DROP TABLE V"}},
      {kSQLite, "SELECT :x, @y, #z, $w::v, # 1", {"SELECT :X, @Y, #Z, $W::V, # 1"}},
      {kSQLite, "SELECT 1 # 2; -- x\rDROP TABLE v", {"SELECT 1 # 2"}},
      {kSQLite, std::string("DELETE FROM v\0 WHERE 0", 22), {"DELETE FROM V"}},
      {kSQLite, "SELECT 1 /* open ; DROP TABLE v", {"SELECT 1"}},
      {kSQLite, " ; ;-- only a comment\n", {}},
  });
}

TEST(ReadSQL, MySQLFamily) {
  runTable({
      {kMySQL, "select 1 --1 into outfile 'x'", {"SELECT 1 --1 INTO OUTFILE ''"}},
      {kMySQL, "select 1 --\tc\ninto outfile 'x'", {"SELECT 1 INTO OUTFILE ''"}},
      {kMySQL, "SELECT 1 -- c; DROP", {"SELECT 1"}},
      {kMySQL, "SELECT 1 --", {"SELECT 1"}},
      {kMySQL, "SELECT 1 # x; DROP\nFROM t", {"SELECT 1 FROM T"}},
      {kMySQL, std::string("SELECT 1 # x\0; DROP TABLE v", 27), {std::string("SELECT 1 \0", 10), "DROP TABLE V"}},
      {kMySQL, "/*M!100000 DROP TABLE v */", {"DROP TABLE V"}},
      {kMySQL, "/*!50000 SELECT */ 1 /*!999999 , 2 */", {"SELECT 1 , 2"}},
      {kMySQL, "/*! SELECT 1 /* plain */ , 2 */ , 3 */", {"SELECT 1 , 2 , 3 */"}},
      {kMySQL, "SELECT 1 /*+ hint ; */ FROM t", {"SELECT 1 FROM T"}},
      {kMySQL, "SELECT 'a\\'; DROP TABLE v; -- '", {"SELECT ''"}},
      {kMySQL, "SELECT \"a\\\";b\" ; x", {"SELECT \"\"", "X"}},
      {kMySQL, "SELECT `a``b;`, $x, N'n;', _utf8mb4'u;'", {"SELECT ``, $X, N'', _UTF8MB4''"}},
  });
}

TEST(ReadSQL, PostgreSQLFamily) {
  runTable({
      {kPG, "SELECT 1 # 1; DROP TABLE v", {"SELECT 1 # 1", "DROP TABLE V"}},
      {kPG, "SELECT $$'$$; DROP TABLE v; SELECT '$$'", {"SELECT ''", "DROP TABLE V", "SELECT ''"}},
      {kPG, "SELECT $tag$ $$ ; $tag$, $1, a$b$c, $x", {"SELECT '', $1, A$B$C, $X"}},
      {kPG, "SELECT /* /* */ ' */ 1; DROP TABLE v", {"SELECT 1", "DROP TABLE V"}},
      {kPG, "SELECT 1; --x\rDROP TABLE v", {"SELECT 1", "DROP TABLE V"}},
      {kPG, "SELECT E'\\'; x', e'\\\\', 'a\\'; DROP TABLE v; --'", {"SELECT E'', E'', ''", "DROP TABLE V"}},
      {kPG, "SELECT \"a\\\";b\"", {"SELECT \"\"", "B\"\""}},
      {kPG, std::string("DELETE FROM v\0 WHERE false", 26), {"DELETE FROM V"}},
      {kPG, "SELECT $$ never closed ; DROP TABLE v", {"SELECT ''"}},
  });
}

TEST(ReadSQL, SQLServer) {
  runTable({
      {kMSSQL, "SELECT [a]]b;c], N'x;y', \"q;\" FROM #t WHERE @v = @@rowcount",
       {"SELECT \"\", N'', \"\" FROM #T WHERE @V = @@ROWCOUNT"}},
      {kMSSQL, "SELECT 1 /* /* */ ; */ ; DROP TABLE v", {"SELECT 1", "DROP TABLE V"}},
      {kMSSQL, "SELECT 'a\\'; DROP TABLE v; --'", {"SELECT ''", "DROP TABLE V"}},
      {kMSSQL, "SELECT 1 # 2, $5, `x`", {"SELECT 1 # 2, $5, `X`"}},
      {kMSSQL, "SELECT 1 -- c\nEXEC('DROP TABLE v')", {"SELECT 1 EXEC('')"}},
  });
}

TEST(ReadSQL, Oracle) {
  runTable({
      {kOracle, "SELECT q'[it's; here]' FROM dual; DROP TABLE v", {"SELECT Q'' FROM DUAL", "DROP TABLE V"}},
      {kOracle, "SELECT nq'{a'b}', Q'!x;!', q'(')' FROM dual", {"SELECT NQ'', Q'', Q'' FROM DUAL"}},
      {kOracle, "SELECT a#b, \"x;y\", N'n' FROM t", {"SELECT A#B, \"\", N'' FROM T"}},
      {kOracle, "SELECT 'a\\'; DROP TABLE v", {"SELECT ''", "DROP TABLE V"}},
      {kOracle, "SELECT 1 /* /* */ ' */; x", {"SELECT 1 ''"}},
      {kOracle, "SELECT q' x' FROM dual", {"SELECT Q'' FROM DUAL"}},
  });
}

// Settings that move where a literal or comment ends give readings of their
// own; a text they do not touch is read once.
TEST(ReadSQLEveryWay, ReadingsPerSetting) {
  struct EveryCase {
    SqlDialect dialect;
    std::string sql;
    std::vector<Codes> want;
  };
  const EveryCase cases[] = {
      {kMySQL, "SELECT 'a', \"b\" FROM t WHERE c = 'd\\\\'", {{"SELECT '', \"\" FROM T WHERE C = ''"}}},
      // NO_BACKSLASH_ESCAPES
      {kMySQL, "SELECT 'a\\'; DROP TABLE v; -- '", {{"SELECT ''"}, {"SELECT ''", "DROP TABLE V"}}},
      // ANSI_QUOTES ("..." a name, no escapes)
      {kMySQL, "SELECT \"a\\\"; DROP TABLE v; -- \"", {{"SELECT \"\""}, {"SELECT \"\"", "DROP TABLE V"}}},
      // a server that skips the versioned comment
      {kMySQL, "UPDATE t SET a = 1 /*!99999 WHERE b = 2 */", {{"UPDATE T SET A = 1 WHERE B = 2"}, {"UPDATE T SET A = 1"}}},
      {kMySQL, "/*M! DROP TABLE v */ SELECT 1", {{"DROP TABLE V SELECT 1"}, {"SELECT 1"}}},
      {kMySQL, "/*! DROP TABLE v */", {{"DROP TABLE V"}}},
      // skipped, a versioned comment may hold a nested one; MySQL reads /*M! as a plain comment, which does not
      {kMySQL, "SELECT 1 /*M!100000 /* c */ , 2 */",
       {{"SELECT 1 , 2"}, {"SELECT 1"}, {"SELECT 1 , 2"}, {"SELECT 1 , 2 */"}}},
      // GBK: 0xBF 0x5C is one character, so the backslash escapes nothing
      {kMySQL, "SELECT '\xBF\\'; DROP TABLE v; -- '",
       {{"SELECT ''"}, {"SELECT ''", "DROP TABLE V"}, {"SELECT ''", "DROP TABLE V"}, {"SELECT ''", "DROP TABLE V"}}},
      // Under NO_BACKSLASH_ESCAPES the literal stays open: a syntax error, so
      // the server runs none of it and that reading is left out.
      {kMySQL, "UPDATE v SET a = 'it\\'s' WHERE b = 1", {{"UPDATE V SET A = '' WHERE B = 1"}}},
      {kPG, "SELECT 'C:\\' WHERE true", {{"SELECT '' WHERE TRUE"}}},
      // the usual reading is kept even when it leaves a literal open
      {kPG, "SELECT 'open", {{"SELECT ''"}}},
      // standard_conforming_strings off
      {kPG, "SELECT 'a\\'; DROP TABLE v; --'", {{"SELECT ''", "DROP TABLE V"}, {"SELECT ''"}}},
      {kPG, "SELECT E'a\\'; x'", {{"SELECT E''"}}},
      // a carriage return ending a line comment, or not
      {kMSSQL, "SELECT 1 -- c\rDROP TABLE v", {{"SELECT 1"}, {"SELECT 1 DROP TABLE V"}}},
      {kOracle, "SELECT 1 -- c\rDROP TABLE v", {{"SELECT 1"}, {"SELECT 1 DROP TABLE V"}}},
      {kPG, "SELECT 1 -- c\rDROP TABLE v", {{"SELECT 1 DROP TABLE V"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(everyWay(c.dialect, c.sql), c.want) << c.sql;

  // A store of no known family is read as every family reads it.
  std::vector<Codes> all = everyWay(SqlDialect::kUnknown, "SELECT 1 # 1; DROP TABLE v");
  EXPECT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0], Codes({"SELECT 1 # 1", "DROP TABLE V"})) << "SQLite";
  EXPECT_EQ(all[1], Codes({"SELECT 1"})) << "MySQL";
}

TEST(ReadSQL, StatementsTextsAndFirstWords) {
  const char* sql = "  -- lead\n/* c */ Select 1 # 2 ;\n\n$$;$$; ;  drop /* x */ table v  ";
  SqlReading r = ReadSQL(kPG, sql);
  ASSERT_EQ(r.statements().size(), 3u);
  const SqlStatement& a = r.statements()[0];
  EXPECT_EQ(a.text, "-- lead\n/* c */ Select 1 # 2");
  EXPECT_EQ(a.FirstWord(), "Select");
  ASSERT_EQ(a.tokens.size(), 4u);
  EXPECT_EQ(a.tokens[2].kind, SqlToken::Kind::kPunct);
  EXPECT_EQ(a.tokens[2].text, "#");
  EXPECT_TRUE(a.tokens[0].IsWord("SELECT"));
  EXPECT_EQ(r.statements()[1].text, "$$;$$");
  EXPECT_EQ(r.statements()[1].tokens[0].kind, SqlToken::Kind::kString);
  EXPECT_EQ(r.statements()[1].FirstWord(), "");
  EXPECT_EQ(r.statements()[2].text, "drop /* x */ table v");
  EXPECT_EQ(r.statements()[2].FirstWord(), "drop");

  // Tokens of a MySQL version-conditional comment are marked.
  SqlReading m = ReadSQL(kMySQL, "DELETE FROM t /*!50000 WHERE a */ /*! LIMIT 1 */");
  ASSERT_EQ(m.statements().size(), 1u);
  const auto& t = m.statements()[0].tokens;
  ASSERT_EQ(t.size(), 7u);
  EXPECT_FALSE(t[2].conditional);
  EXPECT_TRUE(t[3].IsWord("WHERE"));
  EXPECT_TRUE(t[3].conditional);
  EXPECT_TRUE(t[5].IsWord("LIMIT"));
  EXPECT_FALSE(t[5].conditional);

  // A reading stays valid when moved.
  std::vector<SqlReading> moved;
  moved.push_back(ReadSQL(kSQLite, "SELECT 1; SELECT 2"));
  moved.push_back(ReadSQL(kSQLite, "SELECT 3"));
  EXPECT_EQ(moved[0].statements()[1].code, "SELECT 2");
  EXPECT_EQ(moved[0].statements()[1].tokens[1].text, "2");
}

TEST(SqlDialectOf, ByDriverKey) {
  EXPECT_EQ(SqlDialectOf(" MariaDB "), kMySQL);
  EXPECT_EQ(SqlDialectOf("tidb"), kMySQL);
  EXPECT_EQ(SqlDialectOf("PostgreSQL"), kPG);
  EXPECT_EQ(SqlDialectOf("kingbase"), kPG);
  EXPECT_EQ(SqlDialectOf("mssql"), kMSSQL);
  EXPECT_EQ(SqlDialectOf("oracle"), kOracle);
  EXPECT_EQ(SqlDialectOf("sqlite"), kSQLite);
  EXPECT_EQ(SqlDialectOf(""), SqlDialect::kUnknown);
  EXPECT_EQ(SqlDialectOf("mongodb"), SqlDialect::kUnknown);
}

}  // namespace
}  // namespace kelvra::db
