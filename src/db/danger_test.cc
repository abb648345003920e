#include "db/danger.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace kelvra::db {
namespace {

using List = std::vector<std::string>;

TEST(CheckDangerousSQL, Table) {
  struct Case {
    std::string sql;
    List want;
  };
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
  for (const auto& c : cases) EXPECT_EQ(CheckDangerousSQL("mysql", c.sql), c.want) << c.sql;
}

TEST(CheckDangerousSQL, SameForEveryDriver) {
  const char* sql = "delete from t; DROP TABLE x";
  List want = CheckDangerousSQL("mysql", sql);
  EXPECT_EQ(want.size(), 2u);
  for (const char* d : {"", "postgres", "sqlite", "sqlserver", "oracle", "unknown"})
    EXPECT_EQ(CheckDangerousSQL(d, sql), want) << d;
}

TEST(CheckDangerousSQL, LongStatementsAreShortened) {
  std::string sql = "DROP   TABLE\n\n\t" + std::string(200, 'x');
  List got = CheckDangerousSQL("mysql", sql);
  ASSERT_EQ(got.size(), 1u);
  std::string excerpt = "DROP TABLE " + std::string(69, 'x');
  EXPECT_EQ(got[0], "DROP: " + excerpt + "…");
}

TEST(TruncateSQL, Table) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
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
  auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
  ExecResult r = needConfirm(start, {"DROP: DROP TABLE a", "DELETE 无 WHERE: delete from b"});
  EXPECT_TRUE(r.NeedConfirm);
  EXPECT_GE(r.TimeMs, 1500);
  EXPECT_EQ(r.Error, "检测到危险语句: DROP: DROP TABLE a; DELETE 无 WHERE: delete from b");
  EXPECT_EQ(r.Columns, std::vector<std::string>{});
  EXPECT_TRUE(r.Rows.has_value() && r.Rows->empty());
  EXPECT_EQ(r.RowCount, 0);
  r.TimeMs = 3;
  EXPECT_EQ(json::Encode(r),
            "{\"columns\":[],\"rows\":[],\"rowCount\":0,\"timeMs\":3,"
            "\"error\":\"检测到危险语句: DROP: DROP TABLE a; DELETE 无 WHERE: delete from b\",\"needConfirm\":true}");
}

}  // namespace
}  // namespace kelvra::db
