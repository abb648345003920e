#include "aitools/readonly.h"

#include <string>

#include <gtest/gtest.h>

namespace kelvra::aitools {
namespace {

// One row: the inputs of IsReadOnlySQL and both fields of the verdict expected from it. The views
// point at string literals, which outlive the table.
struct Case {
  // Decides how the text is split in the second stage. After #, MySQL skips to the end of the line
  // while PostgreSQL goes on reading, so the same characters can be one statement or two.
  std::string_view driver;
  std::string_view sql;
  bool read_only;
  // Empty for an accepted statement. When the text starts with no letter, the quoted word is
  // empty: (SELECT 1) gives "starts with )", because firstWord stops at the parenthesis and
  // returns nothing.
  std::string_view reason;
};

// Uses EXPECT, so a failing row does not stop the rest of its table, and prints driver and
// statement because rows have no names. Checking the reason as well as the verdict exposes a
// statement that is refused, but by a different rule than intended.
void check(const Case& c) {
  ReadOnlyVerdict v = IsReadOnlySQL(c.driver, c.sql);
  EXPECT_EQ(v.ReadOnly, c.read_only) << c.driver << ": " << c.sql << " -> " << v.Reason;
  EXPECT_EQ(v.Reason, c.reason) << c.driver << ": " << c.sql;
}

// The accepted rows show how the word scan avoids false alarms. update_time is one token, so it is
// not UPDATE; REPLACE and INSERT before "(" count as string functions; CREATE is skipped as the
// second word after SHOW; literals and quoted names yield no words. select1 passes because
// firstWord stops at the digit and returns SELECT. t.pg_read_file is no call, as no "(" follows
// it, and u & "mask" is no escaped name, as blanks separate its tokens.
TEST(IsReadOnlySQL, StatementKinds) {
  const Case kCases[] = {
      {"sqlite", "SELECT * FROM t", true, ""},
      {"sqlite", "-- a note\nSELECT 1", true, ""},
      {"sqlite", "/* lead */ select 1;", true, ""},
      {"mysql", "SHOW TABLES", true, ""},
      {"mysql", "SHOW CREATE TABLE t", true, ""},
      {"mysql", "DESCRIBE t", true, ""},
      {"mysql", "desc t", true, ""},
      {"postgres", "EXPLAIN SELECT * FROM t WHERE id = 1", true, ""},
      {"sqlite", "PRAGMA table_info(t)", true, ""},
      {"sqlite", "PRAGMA main.index_list(t)", true, ""},
      {"sqlite", "PRAGMA journal_mode", true, ""},
      {"postgres", "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5) SELECT * FROM r", true, ""},
      {"sqlite", "select1", true, ""},  // the first word is the run of letters
      // Harmless words that only look like writes.
      {"postgres", "SELECT replace(name, 'a', 'b') FROM t", true, ""},
      {"mysql", "SELECT INSERT('abc', 1, 1, 'x')", true, ""},
      {"mysql", "SELECT update_time, create_time FROM information_schema.tables", true, ""},
      {"sqlite", "SELECT * FROM t WHERE status = 'deleted'", true, ""},
      // Comments, literals and quoted names are read as the family's server reads them.
      {"sqlite", "SELECT * FROM t WHERE action = 'delete'", true, ""},
      {"mysql", "SELECT 1 # drop the old rows later\n FROM t", true, ""},
      {"mysql", "SELECT `a;b` FROM t -- update: kept", true, ""},
      {"postgres", "SELECT 1 # 1", true, ""},
      {"postgres", "SELECT 'it''s; fine' AS note;", true, ""},
      {"mssql", "SELECT N'x; DROP TABLE t'", true, ""},
      // Qualified and quoted names that are no calls stay readable.
      {"postgres", "SELECT t.pg_read_file, \"set_config\" FROM t", true, ""},
      {"postgres", "SELECT u & \"mask\" FROM t", true, ""},

      {"sqlite", "", false, "empty sql"},
      {"sqlite", "  -- only a comment", false, "empty sql"},
      {"sqlite", "/* never closed SELECT 1", false, "empty sql"},
      {"sqlite", "DELETE FROM t WHERE id = 1", false,
       "not a read-only statement (starts with DELETE); P0 MCP is read-only"},
      {"sqlite", "(SELECT 1)", false, "not a read-only statement (starts with ); P0 MCP is read-only"},
      {"sqlite", "VALUES (1)", false, "not a read-only statement (starts with VALUES); P0 MCP is read-only"},
      {"sqlite", "WITH x AS (SELECT 1) DELETE FROM x", false, "WITH statement contains write verb (P0 read-only)"},
      {"postgres", "WITH v AS (VALUES (1)) TABLE v", false, "WITH without SELECT is not allowed in read-only mode"},
      {"sqlite", "SELECT 1; DROP TABLE t", false, "dangerous sql blocked: DROP: DROP TABLE t"},
      {"mysql", "SELECT * FROM t INTO OUTFILE '/tmp/x'", false,
       "dangerous sql blocked: INTO OUTFILE/DUMPFILE: SELECT * FROM t INTO OUTFILE '/tmp/x'"},
      {"mysql", "SELECT 1 # note\nINTO DUMPFILE '/tmp/x'", false,
       "dangerous sql blocked: INTO OUTFILE/DUMPFILE: SELECT 1 # note INTO DUMPFILE '/tmp/x'"},
      {"mysql", "SELECT 1 /*!50000 INTO OUTFILE '/tmp/x' */", false,
       "dangerous sql blocked: INTO OUTFILE/DUMPFILE: SELECT 1 /*!50000 INTO OUTFILE '/tmp/x' */"},
      {"mysql", "/*!50000 SET GLOBAL general_log = 1 */", false, "empty sql"},
      {"sqlite", "SELECT * FROM t WHERE x = 1 FOR UPDATE", false, "statement contains the write verb UPDATE; not read-only"},
  };
  for (const Case& c : kCases) check(c);
}

// Statements the text rules alone let through although they write, or reach
// the server's files or settings: each is refused.
TEST(IsReadOnlySQL, BypassesAreRefused) {
  const Case kCases[] = {
      // More than one statement, as the server counts them.
      {"postgres", "SELECT 1 #1; DROP TABLE t", false, "multiple statements are not allowed in read-only mode (the server would run 2); send one statement per call"},  // "#" is an operator there
      {"postgres", "SELECT 1; COMMIT; DELETE FROM t WHERE id = 1", false, "multiple statements are not allowed in read-only mode (the server would run 3); send one statement per call"},
      {"postgres", "COMMIT; DROP TABLE t", false, "not a read-only statement (starts with COMMIT); P0 MCP is read-only"},
      {"mysql", "SELECT /*!50000 1; SET GLOBAL general_log = 1 */", false, "multiple statements are not allowed in read-only mode (the server would run 2); send one statement per call"},
      {"sqlite", "SELECT 1; ATTACH DATABASE '/tmp/x.db' AS x", false, "multiple statements are not allowed in read-only mode (the server would run 2); send one statement per call"},
      {"postgres", "SELECT $$;$$; DELETE FROM t WHERE id = 1", false, "multiple statements are not allowed in read-only mode (the server would run 2); send one statement per call"},
      {"mysql", "SELECT 'a\\'; DELETE FROM t WHERE id = 1; -- '", false, "multiple statements are not allowed in read-only mode (the server would run 2); send one statement per call"},  // backslash escapes
      {"mysql", "SELECT * FROM t WHERE id = 1 /*M!100000 ; DELETE FROM t WHERE id = 2 */", false, "multiple statements are not allowed in read-only mode (the server would run 2); send one statement per call"},
      // Write verbs after "(", a tab or a line feed.
      {"postgres", "WITH x AS (DELETE FROM t WHERE id = 1 RETURNING *) SELECT * FROM x", false,
       "WITH statement contains write verb (P0 read-only)"},
      {"postgres", "WITH a AS (SELECT 1)\nDELETE FROM t WHERE id = 1", false,
       "WITH statement contains write verb (P0 read-only)"},
      {"postgres", "WITH a AS (SELECT 1)\tUPDATE t SET x = 1 WHERE id = 1", false,
       "WITH statement contains write verb (P0 read-only)"},
      {"postgres", "WITH a AS (SELECT 1) INSERT INTO t SELECT * FROM a", false,
       "WITH statement contains write verb (P0 read-only)"},
      {"postgres", "EXPLAIN ANALYZE DELETE FROM t WHERE id = 1", false,
       "statement contains the write verb DELETE; not read-only"},
      {"postgres", "EXPLAIN (ANALYZE)\nUPDATE t SET x = 1 WHERE id = 1", false,
       "statement contains the write verb UPDATE; not read-only"},
      {"postgres", "/* /* */ SELECT 1 */ DELETE FROM t WHERE id = 1", false,
       "not a read-only statement (starts with DELETE); P0 MCP is read-only"},  // nested comments
      // A new table, a variable or a file.
      {"postgres", "SELECT * INTO copy_t FROM t", false,
       "SELECT ... INTO writes a table, a variable or a file; not read-only"},
      {"mysql", "select 1 --1 into outfile 'x.txt'", false,
       "SELECT ... INTO writes a table, a variable or a file; not read-only"},  // "--1" is no comment there
      {"mysql", "SELECT 1 INTO @v", false, "SELECT ... INTO writes a table, a variable or a file; not read-only"},
      // The server's or the host's files and settings.
      {"postgres", "SELECT lo_export(12345, '/tmp/x')", false,
       "LO_EXPORT reaches the server's files, settings or other sessions; not read-only"},
      {"postgres", "SELECT pg_read_file('/etc/passwd')", false,
       "PG_READ_FILE reaches the server's files, settings or other sessions; not read-only"},
      {"postgres", "SELECT set_config('default_transaction_read_only', 'off', false)", false,
       "SET_CONFIG reaches the server's files, settings or other sessions; not read-only"},
      {"postgres", "SELECT * FROM dblink('dbname=x', 'SELECT 1') AS r(x int)", false,
       "DBLINK reaches the server's files, settings or other sessions; not read-only"},
      {"mysql", "SELECT LOAD_FILE('/etc/passwd')", false,
       "LOAD_FILE reaches the server's files, settings or other sessions; not read-only"},
      {"sqlite", "SELECT load_extension('/tmp/evil.so')", false,
       "LOAD_EXTENSION reaches the server's files, settings or other sessions; not read-only"},
      {"mssql", "SELECT * FROM OPENROWSET(BULK 'c:/x.txt', SINGLE_CLOB) AS t", false,
       "OPENROWSET reaches the server's files, settings or other sessions; not read-only"},
      {"sqlite", "EXPLAIN VACUUM INTO '/tmp/copy.db'", false, "statement contains the write verb VACUUM; not read-only"},
      {"postgres", "EXPLAIN COPY t TO '/tmp/x'", false, "statement contains the write verb COPY; not read-only"},
      {"sqlite", "PRAGMA query_only = 0", false, "PRAGMA QUERY_ONLY may change the database or its settings; not read-only"},
      {"sqlite", "PRAGMA user_version=7", false, "PRAGMA USER_VERSION may change the database or its settings; not read-only"},
      {"sqlite", "PRAGMA cache_size(10)", false, "PRAGMA CACHE_SIZE may change the database or its settings; not read-only"},
      {"sqlite", "PRAGMA wal_checkpoint(PASSIVE)", false,
       "PRAGMA WAL_CHECKPOINT may change the database or its settings; not read-only"},
      {"sqlite", "PRAGMA optimize", false, "PRAGMA OPTIMIZE may change the database or its settings; not read-only"},
      // A function is known by its own name however it is written: qualified by
      // its schema, as a quoted name, or both; a name spelt with Unicode
      // escapes cannot be told and is refused.
      {"postgres", "SELECT pg_catalog.pg_read_file('/etc/passwd')", false,
       "PG_READ_FILE reaches the server's files, settings or other sessions; not read-only"},
      {"postgres", "SELECT pg_catalog.pg_terminate_backend(4242)", false,
       "PG_TERMINATE_BACKEND reaches the server's files, settings or other sessions; not read-only"},
      {"postgres", "SELECT \"pg_read_file\"('/etc/passwd')", false,
       "PG_READ_FILE reaches the server's files, settings or other sessions; not read-only"},
      {"postgres", "SELECT pg_catalog.\"set_config\" ('a.b', 'c', false)", false,
       "SET_CONFIG reaches the server's files, settings or other sessions; not read-only"},
      {"postgres", "SELECT * FROM public.dblink_exec('dbname=kdb', 'DROP TABLE t')", false,
       "DBLINK_EXEC reaches the server's files, settings or other sessions; not read-only"},
      {"mysql", "SELECT `load_file`('/etc/passwd')", false,
       "LOAD_FILE reaches the server's files, settings or other sessions; not read-only"},
      {"postgres", "SELECT U&\"\\0070g_read_file\"('/etc/passwd')", false,
       "names written with Unicode escapes (U&\"...\") are not accepted in read-only mode"},
      {"postgres", "SELECT U&\"!0070g_ls_dir\" UESCAPE '!' ('.')", false,
       "names written with Unicode escapes (U&\"...\") are not accepted in read-only mode"},
      // Server state that no rollback undoes.
      {"postgres", "SELECT pg_create_physical_replication_slot('s')", false,
       "PG_CREATE_PHYSICAL_REPLICATION_SLOT reaches the server's files, settings or other sessions; not read-only"},
      {"postgres", "SELECT * FROM pg_logical_slot_get_changes('s', NULL, NULL)", false,
       "PG_LOGICAL_SLOT_GET_CHANGES reaches the server's files, settings or other sessions; not read-only"},
      {"postgres", "SELECT pg_stat_reset()", false,
       "PG_STAT_RESET reaches the server's files, settings or other sessions; not read-only"},
      {"postgres", "SELECT pg_switch_wal()", false,
       "PG_SWITCH_WAL reaches the server's files, settings or other sessions; not read-only"},
      {"postgres", "SELECT pg_backup_start('x')", false,
       "PG_BACKUP_START reaches the server's files, settings or other sessions; not read-only"},
      // The most cautious reading for a family without rules of its own.
      {"nosuchdb", "SELECT 1; SELECT 2", false, "multiple statements are not allowed in read-only mode (the server would run 2); send one statement per call"},
  };
  // One refused reading is enough. In the MySQL row with the backslash, the whole text is a single
  // literal if the backslash escapes the quote; if it does not, the literal ends there and DELETE
  // is a second statement, hence the 2 in the reason. A semicolon between $$ marks splits nothing
  // in PostgreSQL, so that row also counts 2, not 3. The two SELECTs for nosuchdb write nothing,
  // yet fail because the count is checked before the words.
  for (const Case& c : kCases) check(c);
}

// Only the first word of a line is judged; arguments play no part. INFO memory passes as INFO, and
// CONFIG GET * is denied although it only reads. The denied list is consulted before the allowed
// one, and a verb on neither, such as SET or EVAL, gets the other refusal text.
TEST(CheckRedisReadOnly, AllowDenyAndWrites) {
  const struct {
    // The verb is expected even when the command is refused; it stays empty when the line holds no
    // words.
    std::string_view line, verb, error;
  } kCases[] = {
      {"get k", "GET", ""},
      {"  hgetall  h ", "HGETALL", ""},
      {"INFO memory", "INFO", ""},
      {"keys user:*", "KEYS", "redis command denied in P0 read-only: KEYS"},
      {"flushall", "FLUSHALL", "redis command denied in P0 read-only: FLUSHALL"},
      {"CONFIG GET *", "CONFIG", "redis command denied in P0 read-only: CONFIG"},
      // Quotes and backslashes are read as the console reads them.
      {"\"FLUSHDB\"", "FLUSHDB", "redis command denied in P0 read-only: FLUSHDB"},
      {"FLUSH\\ALL", "FLUSHALL", "redis command denied in P0 read-only: FLUSHALL"},
      {"set k v", "SET", "redis command not allowed in P0 read-only: SET (writes require P1)"},
      {"eval \"return 1\" 0", "EVAL", "redis command not allowed in P0 read-only: EVAL (writes require P1)"},
      {"", "", "empty redis command"},
      {" \t\n", "", "empty redis command"},
  };
  for (const auto& c : kCases) {
    RedisVerdict v = CheckRedisReadOnly(c.line);
    EXPECT_EQ(v.Verb, c.verb) << c.line;
    EXPECT_EQ(v.Error.message(), c.error) << c.line;
    // An empty error column stands for an OK status, so message and status must agree.
    EXPECT_EQ(v.Error.ok(), c.error.empty()) << c.line;
  }
  // The comparison is exact, so the caller must upper-case the verb first, as CheckRedisReadOnly
  // does. False does not mean allowed: SET is not on the denied list, yet CheckRedisReadOnly
  // refuses it.
  EXPECT_TRUE(IsDeniedRedisVerb("KEYS"));
  EXPECT_FALSE(IsDeniedRedisVerb("SET"));
}

}  // namespace
}  // namespace kelvra::aitools
