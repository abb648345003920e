/*
 * Pins down the guard's findings as exact lists of text: which statements are reported, in what
 * order and with what excerpt. The tables pass a text and a driver name to CheckDangerousSQL and
 * compare the whole result, so an extra finding fails just like a missing one. The first table
 * goes through the MySQL driver, later ones show what another server's reading adds, and one test
 * holds the result against checkDangerousNeutral. The helpers truncateSQL and needConfirm are
 * tested on their own, without a database.
 */
#include "db/danger.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace kelvra::db {
namespace {

using List = std::vector<std::string>;

// Findings follow the statements, and a kind already reported is not repeated: in "TRUNCATE a;
// DROP b; TRUNCATE c" the third statement adds nothing, which leaves TRUNCATE, then DROP. Inside
// one statement the position of the words does not decide: "EXEC xp_cmdshell 'dir'" gives
// xp_cmdshell before EXEC.
TEST(CheckDangerousSQL, Table) {
  struct Case {
    std::string sql;
    // The complete list in order; an empty one means that the text runs without a question.
    List want;
  };
  // The word UPDATE counts wherever it stands as code, so FOR UPDATE, ON DUPLICATE KEY UPDATE and
  // ON UPDATE CURRENT_TIMESTAMP are findings as long as the statement has no WHERE. A WHERE inside
  // a string or a comment does not count, yet the excerpt still shows the comment, because it is
  // taken from the text as typed. Literals such as "\xff" "drop" are split because a hexadecimal
  // escape takes in every hex digit that follows, and the d of drop is one.
  const Case cases[] = {
      {"", {}},
      {"  \n ", {}},
      {"-- drop table x\n/* truncate t */", {}},
      {"SELECT 1 -- drop table x", {}},
      {"SELECT * FROM t WHERE a = 'drop table'", {}},
      {"SELECT \"DROP\", `truncate` FROM t", {}},
      {"CREATE TABLE t (a int)", {}},
      {"SELECT dropped, my_drop, drop_x FROM t", {}},
      {"INSERT INTO t VALUES (1)", {}},
      {"DELETE FROM t WHERE id = 1", {}},
      {"DROP TABLE a; DROP TABLE b", {"DROP: DROP TABLE a"}},
      {"drop table a; truncate b", {"DROP: drop table a", "TRUNCATE: truncate b"}},
      {"delete from Users", {"DELETE 无 WHERE: delete from Users"}},
      {"UPDATE t SET a = 'where'", {"UPDATE 无 WHERE: UPDATE t SET a = 'where'"}},
      {"UPDATE t SET a = 1 -- where\n", {"UPDATE 无 WHERE: UPDATE t SET a = 1 -- where"}},
      {"update t set a = 1 WHERE b = 2", {}},
      {"SELECT * FROM t FOR UPDATE", {"UPDATE 无 WHERE: SELECT * FROM t FOR UPDATE"}},
      {"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE a = 1",
       {"UPDATE 无 WHERE: INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE a = 1"}},
      {"CREATE TABLE t (ts TIMESTAMP ON UPDATE CURRENT_TIMESTAMP)",
       {"UPDATE 无 WHERE: CREATE TABLE t (ts TIMESTAMP ON UPDATE CURRENT_TIMESTAMP)"}},
      {"DELETE t FROM t JOIN u ON 1 FOR UPDATE", {"DELETE 无 WHERE: DELETE t FROM t JOIN u ON 1 FOR UPDATE"}},
      {"CREATE USER bob", {"CREATE USER/ROLE: CREATE USER bob"}},
      {"create\n\trole r", {"CREATE USER/ROLE: create role r"}},
      {"CREATE USERS_TABLE", {}},
      {"ALTER TABLE t ADD c int", {"ALTER: ALTER TABLE t ADD c int"}},
      {"GRANT ALL ON *.* TO x; REVOKE ALL ON *.* FROM x",
       {"GRANT: GRANT ALL ON *.* TO x", "REVOKE: REVOKE ALL ON *.* FROM x"}},
      {"RENAME TABLE a TO b", {"RENAME TABLE: RENAME TABLE a TO b"}},
      {"REPLACE INTO t VALUES (1)", {"REPLACE INTO: REPLACE INTO t VALUES (1)"}},
      {"SELECT REPLACE(a, 'x', 'y') FROM t", {}},
      {"LOAD DATA INFILE '/etc/passwd' INTO TABLE t", {"LOAD DATA: LOAD DATA INFILE '/etc/passwd' INTO TABLE t"}},
      {"LOAD\vDATA INFILE 'f' INTO TABLE t", {"LOAD DATA: LOAD DATA INFILE 'f' INTO TABLE t"}},
      {"SELECT * FROM t INTO OUTFILE '/tmp/x'", {"INTO OUTFILE/DUMPFILE: SELECT * FROM t INTO OUTFILE '/tmp/x'"}},
      {"select 1 into dumpfile 'x'", {"INTO OUTFILE/DUMPFILE: select 1 into dumpfile 'x'"}},
      {"EXEC xp_cmdshell 'dir'", {"xp_cmdshell: EXEC xp_cmdshell 'dir'", "EXEC: EXEC xp_cmdshell 'dir'"}},
      {"SELECT XP_CmdShell", {"xp_cmdshell: SELECT XP_CmdShell"}},
      {"COPY t TO PROGRAM 'gzip > /tmp/x'", {"COPY FROM/TO PROGRAM: COPY t TO PROGRAM 'gzip > /tmp/x'"}},
      {"copy t (a, b) from\nprogram 'curl x'", {"COPY FROM/TO PROGRAM: copy t (a, b) from program 'curl x'"}},
      {"COPY t FROM '/tmp/x'", {}},
      {"EXECUTE stmt USING @a", {"EXECUTE: EXECUTE stmt USING @a"}},
      {"exec sp_who", {"EXEC: exec sp_who"}},
      {"SELECT 1; CALL p(1)", {"CALL: CALL p(1)"}},
      {"  /* lead */ call p()", {"CALL: /* lead */ call p()"}},
      {"SELECT exec FROM t", {}},
      {"EXECUTED", {}},
      {"DROP TABLE a; delete from b; DROP TABLE c; update d set x=1",
       {"DROP: DROP TABLE a", "DELETE 无 WHERE: delete from b", "UPDATE 无 WHERE: update d set x=1"}},
      {"TRUNCATE a; DROP b; TRUNCATE c", {"TRUNCATE: TRUNCATE a", "DROP: DROP b"}},
      {"éDROP TABLE x", {"DROP: éDROP TABLE x"}},  // é is not a word character
      {"删除drop table x", {"DROP: 删除drop table x"}},
      {"SELECT 1 /*! DROP TABLE t */", {"DROP: SELECT 1 /*! DROP TABLE t */"}},
      {"\xff" "drop \xfe table", {"DROP: \xff" "drop \xfe table"}},  // invalid UTF-8 does not hide a keyword
      {"create u\xC5\xBF" "er bob", {"CREATE USER/ROLE: create u\xC5\xBF" "er bob"}},  // long s upper-cases to S
  };
  // The result joins the neutral and the MySQL reading, so a row with an empty list proves that
  // both stay quiet. A failing row prints its text and the loop goes on to the next.
  for (const auto& c : cases) EXPECT_EQ(CheckDangerousSQL("mysql", c.sql), c.want) << c.sql;
}

// Holds only for a text that every family reads alike. This one has no quotes, comments, # or
// brackets, so each server's reading finds what the neutral one already found and must not report
// it a second time.
TEST(CheckDangerousSQL, SameForEveryDriver) {
  const char* sql = "delete from t; DROP TABLE x";
  List want = CheckDangerousSQL("mysql", sql);
  // Without this check, a guard that found nothing for any driver would pass the comparison below.
  EXPECT_EQ(want.size(), 2u);
  // The empty name belongs to no known family and is read in every family's way, so here several
  // readings repeat the same two findings and the list must still hold two.
  for (const char* d : {"", "postgres", "sqlite", "sqlserver", "oracle", "unknown"})
    EXPECT_EQ(CheckDangerousSQL(d, sql), want) << d;
}

// Each family's server reads the text its own way; the guard reports what
// that reading matches, after every finding of the neutral reading.
TEST(CheckDangerousSQL, AsTheDriversServerReadsIt) {
  struct Case {
    // One family may go by several names, as mssql and sqlserver do here, and each must lead to
    // the same rules.
    const char* driver;
    // A std::string with an explicit length, because one row has a NUL byte inside: 13 bytes of
    // DELETE FROM v, the NUL and 12 more bytes make 26. A plain char pointer would lose the WHERE
    // behind the NUL before the guard saw it.
    std::string sql;
    // An excerpt ends where the reading ends the statement. Semicolons inside a block cut it too,
    // so "DECLARE n NUMBER; BEGIN NULL; END;" gives one finding for DECLARE and another for BEGIN.
    List want;
  };
  // The neutral findings lead even when the text has them later. In "SELECT 1 # ; DELETE FROM t\n;
  // DROP TABLE x" the neutral reading takes # as a comment up to the line break and reports only
  // DROP; PostgreSQL takes # as an operator, sees the DELETE as well, and that finding goes behind
  // DROP. For the same reason the harmless FOR UPDATE rows carry a WHERE: without one the neutral
  // reading reports UPDATE for any driver.
  const Case cases[] = {
      // PostgreSQL: # is an operator, dollar quotes, nested comments, -- ends at a carriage return
      {"postgres", "SELECT 1 # 1; DROP TABLE v", {"DROP: DROP TABLE v"}},
      {"postgres", "DROP TABLE a; SELECT 1 # 1; TRUNCATE b", {"DROP: DROP TABLE a", "TRUNCATE: TRUNCATE b"}},
      {"postgres", "SELECT 1 # ; DELETE FROM t\n; DROP TABLE x",
       {"DROP: DROP TABLE x", "DELETE 无 WHERE: DELETE FROM t"}},
      {"postgres", "SELECT $$'$$; DROP TABLE v; SELECT '$$'", {"DROP: DROP TABLE v"}},
      {"postgres", "SELECT 1 /* /* */ ' */; DROP TABLE v; -- '", {"DROP: DROP TABLE v"}},
      {"postgres", "SELECT 1; --x\rDROP TABLE v", {"DROP: --x DROP TABLE v"}},
      {"postgres", "UPDATE v SET a = 'C:\\' || ' WHERE '", {"UPDATE 无 WHERE: UPDATE v SET a = 'C:\\' || ' WHERE '"}},
      {"postgres", std::string("DELETE FROM v\0 WHERE false", 26), {"DELETE 无 WHERE: DELETE FROM v"}},
      {"postgres", "CREATE FUNCTION f() RETURNS void LANGUAGE sql AS $$ DELETE FROM v WHERE a = -1 $$", {}},
      {"postgres", "CREATE FUNCTION f() RETURNS void LANGUAGE sql AS $$ DELETE FROM v $$",
       {"DELETE 无 WHERE: CREATE FUNCTION f() RETURNS void LANGUAGE sql AS $$ DELETE FROM v $$"}},
      // anonymous blocks and dynamic SQL
      {"postgres", "DO $$ BEGIN PERFORM 1; END $$", {"DO: DO $$ BEGIN PERFORM 1; END $$"}},
      {"postgres", "do language plpgsql 'begin null; end'", {"DO: do language plpgsql 'begin null; end'"}},
      {"postgres", "EXPLAIN (ANALYZE) EXECUTE p", {"EXECUTE: EXPLAIN (ANALYZE) EXECUTE p"}},
      {"postgres", "CREATE TABLE c AS EXECUTE p", {"EXECUTE: CREATE TABLE c AS EXECUTE p"}},
      {"postgres", "SELECT call, exec, execute FROM t", {}},
      {"postgres", "CREATE GROUP g", {"CREATE USER/ROLE: CREATE GROUP g"}},
      // the WHERE that counts is the statement's own
      {"postgres", "WITH w AS (SELECT 1 WHERE true) DELETE FROM v",
       {"DELETE 无 WHERE: WITH w AS (SELECT 1 WHERE true) DELETE FROM v"}},
      {"postgres", "UPDATE v SET a = (SELECT 1 WHERE true)", {"UPDATE 无 WHERE: UPDATE v SET a = (SELECT 1 WHERE true)"}},
      {"postgres", "DELETE FROM v RETURNING (SELECT 1 WHERE true)",
       {"DELETE 无 WHERE: DELETE FROM v RETURNING (SELECT 1 WHERE true)"}},
      {"postgres", "WITH d AS (DELETE FROM v RETURNING *) SELECT * FROM d WHERE true",
       {"DELETE 无 WHERE: WITH d AS (DELETE FROM v RETURNING *) SELECT * FROM d WHERE true"}},
      {"postgres", "UPDATE v SET a = 1 FROM (SELECT 1 WHERE true) s",
       {"UPDATE 无 WHERE: UPDATE v SET a = 1 FROM (SELECT 1 WHERE true) s"}},
      {"postgres", "UPDATE v SET a = CASE WHEN b THEN 1 ELSE 2 END WHERE id = 1", {}},
      {"postgres", "UPDATE v SET a = 1 FROM u WHERE v.id = u.id RETURNING (SELECT 1 WHERE true)", {}},
      {"postgres", "WITH w AS (SELECT 1) DELETE FROM v WHERE a IN (SELECT * FROM w)", {}},
      {"postgres", "SELECT * FROM t WHERE id = 1 FOR UPDATE", {}},
      {"postgres", "SELECT * FROM t WHERE id = 1 FOR NO KEY UPDATE", {}},
      {"postgres", "INSERT INTO t SELECT * FROM s WHERE s.x ON CONFLICT (id) DO UPDATE SET a = 1 WHERE t.a < 1", {}},
      {"postgres", "SELECT 'C:\\' WHERE true", {}},
      // the MySQL family: -- needs a blank after it, executable comments are code
      {"mysql", "select 1 --1 into outfile 'x.txt'", {"INTO OUTFILE/DUMPFILE: select 1 --1 into outfile 'x.txt'"}},
      {"mariadb", "/*M!100000 DROP TABLE v */", {"DROP: /*M!100000 DROP TABLE v */"}},
      {"mysql", "UPDATE v SET a = 0 /*!99999 WHERE b = 1 */", {"UPDATE 无 WHERE: UPDATE v SET a = 0 /*!99999 WHERE b = 1 */"}},
      {"mysql", "/*!50000 DELETE FROM v */ /*!99999 WHERE a = 1 */",
       {"DELETE 无 WHERE: /*!50000 DELETE FROM v */ /*!99999 WHERE a = 1 */"}},
      {"mysql", "DELETE FROM v WHERE a = 1 # drop it", {}},
      {"mysql", "SELECT * FROM v /* # */ WHERE a = 1", {}},
      {"mysql", "UPDATE v SET a = 'x\\', b = ' WHERE '", {"UPDATE 无 WHERE: UPDATE v SET a = 'x\\', b = ' WHERE '"}},
      {"mysql", "UPDATE v SET a = 'it\\'s' WHERE b = 1", {}},
      {"mysql", "REPLACE v VALUES (1)", {"REPLACE INTO: REPLACE v VALUES (1)"}},
      {"mysql", "replace low_priority into v values (1)", {"REPLACE INTO: replace low_priority into v values (1)"}},
      {"mysql", "CREATE OR REPLACE ROLE r", {"CREATE USER/ROLE: CREATE OR REPLACE ROLE r"}},
      {"mysql", "LOAD XML LOCAL INFILE 'f' INTO TABLE t", {"LOAD DATA: LOAD XML LOCAL INFILE 'f' INTO TABLE t"}},
      {"mysql", "BEGIN NOT ATOMIC SELECT 1; END", {"BEGIN: BEGIN NOT ATOMIC SELECT 1"}},
      {"mysql", "IF 1 THEN EXECUTE IMMEDIATE 'x'; END IF", {"EXECUTE: IF 1 THEN EXECUTE IMMEDIATE 'x'"}},
      {"mysql", "CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO CALL p()",
       {"CALL: CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO CALL p()"}},
      {"mysql", "BEGIN; SELECT 1", {}},
      // SQLite: [names] and Tcl variables
      {"sqlite", "UPDATE v AS [where] SET a = 0", {"UPDATE 无 WHERE: UPDATE v AS [where] SET a = 0"}},
      {"sqlite", "DELETE FROM v WHERE a = $x(') ; DROP TABLE v; --'", {"DROP: DROP TABLE v"}},
      {"sqlite", "UPDATE v SET [where] = 1 WHERE a = 2", {}},
      // SQL Server: statements without semicolons, a procedure named first in a batch
      {"mssql", "sp_executesql N'DROP TABLE v'", {"EXEC: sp_executesql N'DROP TABLE v'"}},
      {"sqlserver", "[dbo].[purge]", {"EXEC: [dbo].[purge]"}},
      {"mssql", "SELECT 1 EXEC('DROP TABLE v')", {"EXEC: SELECT 1 EXEC('DROP TABLE v')"}},
      {"mssql", "DELETE FROM v SELECT * FROM u WHERE id = 1",
       {"DELETE 无 WHERE: DELETE FROM v SELECT * FROM u WHERE id = 1"}},
      {"mssql", "SELECT [a;b] FROM v WHERE @x = 1; DECLARE @y int", {}},
      {"mssql", "UPDATE v SET a = 1 FROM v JOIN u ON u.id = v.id WHERE u.b = 2", {}},
      {"mssql", "GRANT EXECUTE ON p TO r", {"GRANT: GRANT EXECUTE ON p TO r"}},
      {"mssql", "CREATE LOGIN l WITH PASSWORD = 'x'", {"CREATE USER/ROLE: CREATE LOGIN l WITH PASSWORD = 'x'"}},
      // Oracle: q-quotes and PL/SQL blocks
      {"oracle", "SELECT q'[it's; here]' FROM dual; DROP TABLE v", {"DROP: DROP TABLE v"}},
      {"oracle", "BEGIN EXECUTE IMMEDIATE 'DROP TABLE v'; END;", {"BEGIN: BEGIN EXECUTE IMMEDIATE 'DROP TABLE v'"}},
      {"oracle", "DECLARE n NUMBER; BEGIN NULL; END;", {"DECLARE: DECLARE n NUMBER", "BEGIN: BEGIN NULL"}},
      // a store of no known family: every family's reading
      {"", "SELECT 1 # 1; DROP TABLE v", {"DROP: DROP TABLE v"}},
      {"elasticsearch", "UPDATE v AS [where] SET a = 0", {"UPDATE 无 WHERE: UPDATE v AS [where] SET a = 0"}},
  };
  // The driver belongs in the message, since some texts occur under two drivers, such as "SELECT 1
  // # 1; DROP TABLE v" under postgres and under the empty name.
  for (const auto& c : cases) EXPECT_EQ(CheckDangerousSQL(c.driver, c.sql), c.want) << c.driver << ": " << c.sql;
}

// Texts that reach no SQL server are read with the neutral rules only: a
// Flux pipeline is no procedure call, and the rules still see its words.
TEST(CheckDangerousSQL, TextsOfStoresWithoutASQLServerGetTheNeutralReading) {
  // The SQL Server reading reports EXEC for a batch that opens with a procedure name, and a text
  // like "get /a/b" also opens with a bare name, so the empty lists show that this reading is not
  // applied. The words drop and delete are still reported by the neutral rules. InfluxDB appears
  // in two spellings because the case of the driver name must not matter.
  const struct {
    const char* driver;
    const char* sql;
    List want;
  } kCases[] = {
      {"InfluxDB", "from(bucket: \"b\") |> range(start: -1h) |> filter(fn: (r) => r._field == \"x\")", {}},
      {"influxdb", "from(bucket: \"b\") |> drop(columns: [\"a\"])",
       {"DROP: from(bucket: \"b\") |> drop(columns: [\"a\"])"}},
      {"zookeeper", "get /a/b", {}},
      {"zookeeper", "delete /a", {"DELETE 无 WHERE: delete /a"}},
      {"mongodb", "db.users.find({\"a\": 1})", {}},
  };
  for (const auto& c : kCases) EXPECT_EQ(CheckDangerousSQL(c.driver, c.sql), c.want) << c.driver << ": " << c.sql;
}

// The sound guard never reports less than the neutral reading, and keeps its
// findings first and unchanged.
TEST(CheckDangerousSQL, NeutralFindingsComeFirstUnchanged) {
  // Each text has something the neutral reading reports and something that servers read
  // differently: a # comment, an executable comment, dollar quotes, or a WHERE that stands only in
  // a sub-select.
  const char* texts[] = {
      "DELETE FROM t; SELECT 1 # x\n; DROP TABLE y",
      "UPDATE t SET a = 1 -- where\n; /*! GRANT ALL ON *.* TO u */",
      "DROP TABLE a; SELECT $$'$$; TRUNCATE t; CALL p()",
      "DELETE FROM v RETURNING (SELECT 1 WHERE true); ALTER TABLE x ADD y int",
  };
  for (const char* sql : texts) {
    List neutral = checkDangerousNeutral(sql);
    // An empty list is the start of any list, so the comparison below would then prove nothing.
    ASSERT_FALSE(neutral.empty()) << sql;
    for (const char* d : {"", "mysql", "postgres", "sqlite", "mssql", "oracle"}) {
      List got = CheckDangerousSQL(d, sql);
      // Must stop the test on failure: the next check copies the first neutral.size() findings,
      // and with fewer of them it would read past the end of the list.
      ASSERT_GE(got.size(), neutral.size()) << d << ": " << sql;
      EXPECT_EQ(List(got.begin(), got.begin() + static_cast<ptrdiff_t>(neutral.size())), neutral) << d << ": " << sql;
    }
  }
}

// The excerpt is limited to 80 bytes, counted after white space is collapsed and without the
// label. The two runs of white space shrink to one blank each, so "DROP TABLE " takes 11 bytes and
// 69 of the 200 x remain.
TEST(CheckDangerousSQL, LongStatementsAreShortened) {
  std::string sql = "DROP   TABLE\n\n\t" + std::string(200, 'x');
  List got = CheckDangerousSQL("mysql", sql);
  // Ends the test before got[0] is read from an empty list.
  ASSERT_EQ(got.size(), 1u);
  std::string excerpt = "DROP TABLE " + std::string(69, 'x');
  EXPECT_EQ(got[0], "DROP: " + excerpt + "…");
}

TEST(TruncateSQL, Table) {
  struct Case {
    std::string in;
    // A limit in bytes, which does not include the "…" added after a cut.
    size_t max;
    std::string want;
  };
  // White space is collapsed before the length is measured: "a      b      c" becomes the 5 bytes
  // "a b c", and a limit of 3 leaves "a b". A text of exactly the limit stays whole. The
  // ideographic space and the no-break space count as white space too. A cut may split a
  // character: with 4 bytes, the first character keeps its 3 and the second only its first, \xE6.
  const Case cases[] = {
      {"  a \n\t b  ", 80, "a b"},
      {"\xE3\x80\x80" "a\xC2\xA0\xC2\xA0" "b\xE3\x80\x80", 80, "a b"},
      {"", 80, ""},
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef…"},
      {"a      b      c", 3, "a b…"},
      {"中文字", 4, "中\xE6…"},  // the cut counts bytes
  };
  for (const auto& c : cases) EXPECT_EQ(truncateSQL(c.in, c.max), c.want) << c.in;
  std::string s200(200, 'y');
  std::string got = truncateSQL(s200, 80);
  EXPECT_EQ(got, std::string(80, 'y') + "…");
}

TEST(NeedConfirm, AsksWithTheFindings) {
  // A start 1.5 seconds in the past gives a known elapsed time without sleeping.
  auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
  ExecResult r = needConfirm(start, {"DROP: DROP TABLE a", "DELETE 无 WHERE: delete from b"});
  EXPECT_TRUE(r.NeedConfirm);
  // Only a lower bound, since more time passes before needConfirm reads the clock.
  EXPECT_GE(r.TimeMs, 1500);
  EXPECT_EQ(r.Error, "检测到危险语句: DROP: DROP TABLE a; DELETE 无 WHERE: delete from b");
  EXPECT_EQ(r.Columns, std::vector<std::string>{});
  // Rows must be present and empty, not absent, so that the client gets an empty array.
  EXPECT_TRUE(r.Rows.has_value() && r.Rows->empty());
  EXPECT_EQ(r.RowCount, 0);
  // The measured time differs from run to run; a fixed value lets the whole JSON text be compared.
  r.TimeMs = 3;
  EXPECT_EQ(json::Encode(r),
            "{\"columns\":[],\"rows\":[],\"rowCount\":0,\"timeMs\":3,"
            "\"error\":\"检测到危险语句: DROP: DROP TABLE a; DELETE 无 WHERE: delete from b\",\"needConfirm\":true}");
}

}  // namespace
}  // namespace kelvra::db
